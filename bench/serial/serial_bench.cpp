// The serial port on a pseudo-terminal: how fast received bytes reach the
// processor, how long one byte takes from the far end to the main thread, and
// what an open port that has nothing to do costs. The port list: how long it
// takes to build, and what the hot-plug monitor costs while nothing is plugged.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <vxcommlib/platform/portmonitor.h>
#include <vxcommlib/serial/vxcomm.h>
#include "port_tree.h"
#include "pty.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts what arrives and says when `want` bytes are there.
class Sink : public TvxCustomDataProcessor {
 public:
  Sink() : TvxCustomDataProcessor(nullptr) {}
  void DoProcessing(const char*, uint32_t Len, TIgnoreTypes&) override {
    received += Len;
    if (received >= want) {
      arrived = Clock::now();
      done.Set();
    }
  }
  std::atomic<size_t> received{0};
  size_t want = 0;
  Clock::time_point arrived;
  vx::Event done;
};

// A component on a pseudo-terminal, its bytes going to a sink.
struct OpenPort {
  explicit OpenPort(bool useMainThread = true, TTraceStates traceStates = {}) {
    comm.SetPortName(pty.Path());
    comm.SetUseMainThread(useMainThread);
    comm.SetDataProcessor(&sink);
    comm.SetTraceStates(traceStates);
    comm.SetActive(true);
  }
  vxtest::Pty pty;
  Sink sink;
  TvxComm comm{nullptr};
};

void Throughput(benchmark::State& state) {
  const size_t size = 8 << 20;
  const std::string block = vxtest::Pattern(size);
  OpenPort port(state.range(0) != 0);
  auto& [pty, sink, comm] = port;
  for (auto _ : state) {
    sink.received = 0;
    sink.want = size;
    std::thread farEnd([&] { pty.Write(block); });
    if (vx::WaitProcessing(sink.done, 60000) != vx::WaitResult::Signaled)
      state.SkipWithError("bytes did not arrive");
    farEnd.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(Throughput)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("main_thread")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// For comparison: the same bytes read straight from the terminal by one thread.
void ThroughputRawTerminal(benchmark::State& state) {
  const size_t size = 8 << 20;
  const std::string block = vxtest::Pattern(size);
  vxtest::Pty pty;
  int error = 0;
  auto port = vx::OpenSerialPort(pty.Path(), error);
  std::vector<char> buffer(8192);
  for (auto _ : state) {
    std::thread farEnd([&] { pty.Write(block); });
    size_t received = 0;
    while (received < size) {
      struct pollfd p = {port->Handle(), POLLIN, 0};
      ::poll(&p, 1, 5000);
      uint32_t done = 0;
      port->ReadAvailable(buffer.data(), static_cast<uint32_t>(buffer.size()), done);
      received += done;
    }
    farEnd.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(ThroughputRawTerminal)->Unit(benchmark::kMillisecond)->UseRealTime();

void Latency(benchmark::State& state) {
  OpenPort port;
  auto& [pty, sink, comm] = port;
  double totalUs = 0;
  for (auto _ : state) {
    sink.received = 0;
    sink.want = 1;
    const auto sent = Clock::now();
    pty.Write("x");
    if (vx::WaitProcessing(sink.done, 5000) != vx::WaitResult::Signaled)
      state.SkipWithError("the byte did not arrive");
    const double us = std::chrono::duration<double, std::micro>(sink.arrived - sent).count();
    totalUs += us;
    state.SetIterationTime(us / 1e6);
  }
  state.counters["us_per_byte"] = totalUs / static_cast<double>(state.iterations());
}
BENCHMARK(Latency)->UseManualTime()->Unit(benchmark::kMicrosecond);

double CpuSeconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Ten seconds of an open port with nothing arriving, the main loop waiting too.
void IdleCpu(benchmark::State& state) {
  // Line events asked for too: a pseudo-terminal has no lines, so nothing polls.
  const TTraceStates lineEvents{tsCTS, tsDSR, tsRLSD, tsRing, tsErr, tsTxEmpty};
  OpenPort port(true, state.range(0) ? lineEvents : TTraceStates{});
  for (auto _ : state) {
    const double before = CpuSeconds();
    vx::SleepProcessing(10000);
    state.counters["cpu_ms_per_10s"] = (CpuSeconds() - before) * 1000;
  }
}
BENCHMARK(IdleCpu)->Arg(0)->Arg(1)->ArgName("line_events")->Iterations(1)->Unit(benchmark::kSecond);

// The list as a device box's reload builds it, in each mode (0 quick, 1 full, 2
// full and present only): on this machine, and on a recorded desktop with the
// 8250 driver's 32 UARTs (two there) and four USB modems of two terminals each.
void PortList(benchmark::State& state) {
  std::unique_ptr<vxtest::PortTree> tree;
  if (state.range(1)) {
    tree = std::make_unique<vxtest::PortTree>();
    for (int i = 0; i < 32; ++i)
      tree->Add({"ttyS" + std::to_string(i),
                 {"platform", "serial8250=platform:serial8250"},
                 i < 2 ? "4" : "0"});
    for (int i = 0; i < 8; ++i)
      tree->Add({"ttyUSB" + std::to_string(i),
                 {"pci0000:00", "1-" + std::to_string(i / 2) + ":1.0=usb:option",
                  "ttyUSB" + std::to_string(i) + "=usb-serial:option1"},
                 nullptr,
                 {"E:ID_MODEL=E220_HSDPA_Modem",
                  "E:ID_VENDOR_FROM_DATABASE=Huawei Technologies Co., Ltd.",
                  "S:serial/by-id/usb-HUAWEI_Mobile-if0" + std::to_string(i % 2) + "-port0"}});
  }
  TvxComm comm(nullptr);
  if (tree) comm.SetPortListRoot(tree->Root());
  comm.SetEnumPorts(static_cast<TvxEnumPorts>(state.range(0)));
  for (auto _ : state) comm.Update();
  state.counters["ports"] = comm.DeviceCount();
}
BENCHMARK(PortList)
    ->ArgsProduct({{epQuickAll, epFullInfo, epFullPresent}, {0, 1}})
    ->ArgNames({"mode", "recorded"})
    ->Unit(benchmark::kMicrosecond);

// Ten seconds of the udev monitor feeding a component's list, with nothing
// plugged in or out, beside the same ten seconds of the bare main loop.
void IdleHotPlugMonitor(benchmark::State& state) {
  TvxComm comm(nullptr);
  std::unique_ptr<vx::PortMonitor> monitor;
  if (state.range(0))
    monitor = std::make_unique<vx::PortMonitor>(
        [&](const vx::DeviceChange& change) { comm.WMDeviceChange(change); });
  for (auto _ : state) {
    const double before = CpuSeconds();
    vx::SleepProcessing(10000);
    state.counters["cpu_ms_per_10s"] = (CpuSeconds() - before) * 1000;
  }
  state.counters["watching"] = monitor && monitor->Watching();
}
BENCHMARK(IdleHotPlugMonitor)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("monitor")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
