// What one exchange with the simulated phone costs, so that measurements of
// the layers above can tell their own cost from the phone's: a short command
// and its OK, through the in-process device (main loop) and through the
// pseudo-terminal (a real tty and the serving thread); and the bare engine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <vxcommlib/sim/vxsim_device.h>
#include <vxcommlib/sim/vxsim_pty.h>

namespace {

const vx::sim::Profile& Generic() {
  return *vx::sim::FindProfile("generic");
}

void Engine(benchmark::State& state) {
  vx::sim::Phone phone(Generic());
  size_t bytes = 0;
  phone.SetOutput([&](std::string_view b, vx::sim::OutputKind) { bytes += b.size(); });
  phone.Receive("ATE0\r");
  for (auto _ : state) phone.Receive("AT+CSQ\r");
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(Engine);

class Waiter : public TvxCustomDataProcessor {
 public:
  using TvxCustomDataProcessor::TvxCustomDataProcessor;
  void DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R) override {
    got.append(Data, Len);
    if (got.find("OK\r\n") != std::string::npos) done.Set();
    TvxCustomDataProcessor::DoProcessing(Data, Len, R);
  }
  std::string got;
  vx::Event done{false};
};

void DeviceExchange(benchmark::State& state) {
  vx::sim::Device device(nullptr, Generic());
  Waiter host(nullptr);
  device.SetDataProcessor(&host);
  device.SetActive(true);
  device.SendString("ATE0\r");
  vx::WaitProcessing(host.done, 1000);
  for (auto _ : state) {
    host.got.clear();
    device.SendString("AT\r");
    if (vx::WaitProcessing(host.done, 1000) != vx::WaitResult::Signaled) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  device.SetDataProcessor(nullptr);
}
BENCHMARK(DeviceExchange)->UseRealTime();

void PtyExchange(benchmark::State& state) {
  vx::sim::PtyPhone pty(Generic());
  if (!pty.Start()) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  const int fd = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  auto exchange = [fd](const char* line) {
    if (::write(fd, line, std::strlen(line)) < 0) return false;
    std::string got;
    while (got.find("OK\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return false;
      char buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  exchange("ATE0\r");
  for (auto _ : state)
    if (!exchange("AT\r")) {
      state.SkipWithError("no reply");
      break;
    }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}
BENCHMARK(PtyExchange)->UseRealTime();

}  // namespace
