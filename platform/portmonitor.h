// Hot-plug of serial ports: the kernel's device manager (udev) reports terminals
// that come and go, and the monitor turns its reports into device-change messages
// for the device lists.
//
// The monitor lives on the thread that creates it (the main thread) and is woken
// by that thread's event loop when a report is readable: no thread of its own and
// no polling, so an idle monitor costs nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <vxcommlib/platform/devicechange.h>

namespace vx {

// One report of the device manager about a terminal.
struct PortEvent {
  std::string Action;   // "add", "remove", "move", "change", ...
  std::string DevPath;  // /devices/...; terminals without hardware are under /devices/virtual/
  std::string Node;     // /dev/ttyUSB0
};

// What a report means to a device list; nothing for terminals without hardware
// (consoles, pseudo-terminals) and for changes that leave the set of ports as it is.
std::optional<DeviceChange> ToDeviceChange(const PortEvent& Event);

// Where reports come from: the udev monitor, or a test's fake.
class PortEventSource {
 public:
  virtual ~PortEventSource() = default;
  // Readable while reports wait.
  virtual int Fd() const = 0;
  // The next waiting report, or nothing when none waits; never blocks.
  virtual std::optional<PortEvent> Receive() = 0;
};

// The udev monitor of the tty subsystem; nullptr when udev cannot be reached.
std::unique_ptr<PortEventSource> OpenUdevPortEvents();
// Ports appearing in and vanishing from sys/class/tty below Root, a recorded
// machine (see portinfo.h): trying the hot-plug path without hardware. nullptr
// when the folder cannot be watched.
std::unique_ptr<PortEventSource> OpenFolderPortEvents(const std::string& Root);

class PortMonitor {
 public:
  using Handler = std::function<void(const DeviceChange&)>;
  // One modem brings several terminals, and its links and properties come a moment
  // after the first report: arrivals are passed on once the reports have settled
  // for this long. A removal is passed on at once.
  static constexpr uint32_t kSettleMs = 300;

  // Watches udev; without it (a container without the device manager's socket)
  // the monitor stays quiet.
  explicit PortMonitor(Handler OnChange);
  // Watches Source (tests give a fake).
  PortMonitor(Handler OnChange, std::unique_ptr<PortEventSource> Source,
              uint32_t SettleMs = kSettleMs);
  ~PortMonitor();
  PortMonitor(const PortMonitor&) = delete;
  PortMonitor& operator=(const PortMonitor&) = delete;

  // Whether a source is watched.
  bool Watching() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace vx
