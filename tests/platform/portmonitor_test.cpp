/*
 * Tests of port change detection. ToDeviceChange maps one report (action, device path, node) to a
 * port change or to nothing. PortMonitor takes reports from a source, such as the fake
 * FakePortEvents, and calls its handler with removals at once and with arrivals only after the
 * settle time. The handler may destroy the monitor. The last test runs the monitor on the
 * machine's own udev source.
 */
#include <gtest/gtest.h>
#include <chrono>
#include <ctime>
#include <memory>

#include <vector>

#include <vxcommlib/platform/portmonitor.h>
#include "fake_port_events.h"
#include "wait_until.h"

namespace {

using vx::DeviceChange;
using vx::DeviceChangeEvent;

// add, remove and move map to Arrival, RemoveComplete and NodesChanged. change and bind are
// dropped, and so are devices under /devices/virtual/tty.
TEST(PortMonitor, ReportsBecomeChangesOfThePortSet) {
  const struct {
    const char* action;
    const char* devPath;
    std::optional<DeviceChangeEvent> event;
  } cases[] = {
      {"add", "/devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0",
       DeviceChangeEvent::Arrival},
      {"remove", "/devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0",
       DeviceChangeEvent::RemoveComplete},
      {"move", "/devices/platform/serial8250/tty/ttyS1", DeviceChangeEvent::NodesChanged},
      {"change", "/devices/pnp0/00:00/tty/ttyS0", std::nullopt},
      {"bind", "/devices/pnp0/00:00/tty/ttyS0", std::nullopt},
      // Consoles and pseudo-terminals are no ports.
      {"add", "/devices/virtual/tty/tty7", std::nullopt},
      {"remove", "/devices/virtual/tty/ptmx", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto change = vx::ToDeviceChange({c.action, c.devPath, "/dev/x"});
    ASSERT_EQ(change.has_value(), c.event.has_value()) << c.action << " " << c.devPath;
    if (!change) continue;
    EXPECT_EQ(change->Event, *c.event);
    EXPECT_EQ(change->Type, vx::DeviceChangeType::Port);
    EXPECT_EQ(change->Node, "/dev/x");
  }
}

struct Seen {
  DeviceChangeEvent event;
  std::string node;
  bool operator==(const Seen&) const = default;
};

// ttyACM0 arrives and leaves within the settle time, so only its removal is reported. ttyS4 is
// reported removed though it never arrived. The console tty9 gives nothing.
TEST(PortMonitor, RemovalsComeAtOnceAndArrivalsOnceSettled) {
  vxtest::FakePortEvents events;
  std::vector<Seen> seen;
  const uint32_t settleMs = 150;
  vx::PortMonitor monitor(
      [&](const DeviceChange& c) {
        seen.push_back({c.Event, c.Node});
      },
      events.Source(), settleMs);
  ASSERT_TRUE(monitor.Watching());

  // A modem with two terminals, a console, and a port that is pulled at once.
  events.Push("add", "ttyUSB0");
  events.Push("add", "ttyUSB1");
  events.Push({"add", "/devices/virtual/tty/tty9", "/dev/tty9"});
  events.Push("add", "ttyACM0");
  events.Push("remove", "ttyACM0");
  events.Push("remove", "ttyS4");
  ASSERT_TRUE(vxtest::WaitUntil([&] { return seen.size() >= 2; }, 10000, 0));
  EXPECT_EQ(seen, (std::vector<Seen>{{DeviceChangeEvent::RemoveComplete, "/dev/ttyACM0"},
                                     {DeviceChangeEvent::RemoveComplete, "/dev/ttyS4"}}));
  // The two arrivals come after the settle time, in the order they were pushed.
  ASSERT_TRUE(vxtest::WaitUntil([&] { return seen.size() == 4; }, 10000, 0));
  EXPECT_EQ(seen[2], (Seen{DeviceChangeEvent::Arrival, "/dev/ttyUSB0"}));
  EXPECT_EQ(seen[3], (Seen{DeviceChangeEvent::Arrival, "/dev/ttyUSB1"}));

  // Nothing more comes of it.
  vxtest::WaitUntil([] { return false; }, 2 * settleMs, 0);
  EXPECT_EQ(seen.size(), 4u);
}

TEST(PortMonitor, AHandlerMayEndTheMonitor) {
  // Arrivals come from the settling timer, removals straight from the reports.
  for (const char* action : {"add", "remove"}) {
    SCOPED_TRACE(action);
    vxtest::FakePortEvents events;
    int calls = 0;
    std::unique_ptr<vx::PortMonitor> monitor;
    monitor = std::make_unique<vx::PortMonitor>(
        [&](const DeviceChange&) {
          ++calls;
          monitor.reset();
        },
        events.Source(), 10);
    events.Push(action, "ttyUSB0");
    events.Push(action, "ttyUSB1");
    ASSERT_TRUE(vxtest::WaitUntil([&] { return !monitor; }, 10000, 0));
    EXPECT_EQ(calls, 1);
  }
}

TEST(PortMonitor, TheUdevMonitorStartsAndStopsOnThisMachine) {
  // Whether udev can be reached here or not: it watches exactly when udev is
  // there, uses no processor time while nothing happens, and ends at once.
  const bool reachable = vx::OpenUdevPortEvents() != nullptr;
  const std::clock_t cpuBefore = std::clock();
  auto monitor = std::make_unique<vx::PortMonitor>([](const DeviceChange&) {});
  EXPECT_EQ(monitor->Watching(), reachable);
  // The monitor stays idle for 300 ms, during which std::clock's process CPU time must stay under
  // 50 ms.
  vxtest::WaitUntil([] { return false; }, 300, 0);
  const auto ending = std::chrono::steady_clock::now();
  monitor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - ending, std::chrono::milliseconds(500));
  EXPECT_LT(double(std::clock() - cpuBefore) / CLOCKS_PER_SEC, 0.05);
}

}  // namespace
