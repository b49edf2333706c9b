// How far a device operation is from what its exchanges allow. The floor is
// one simulated reply latency per AT exchange (a line out, its reply back) and
// per message the phone announces by itself: "x_floor" is the time over that
// floor, so what it exceeds 1 by is the component's own cost with its pauses.
// With no latency there is no floor; "ms_per_exchange" then is that cost alone.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace vxbench {

// The pause after a final result: none, as a device that needs none is driven,
// and the library's default, which some phones need.
inline const std::vector<int64_t> kLineGapsMs = {0, 20};

// Counts the lines the component writes, each one exchange with the device.
class ExchangeCount {
 public:
  template <class Gsm>
  void Watch(Gsm& gsm) {
    gsm.SetOnDataSend([this](auto*, const char*, uint32_t, bool, bool&) { ++lines_; });
  }
  int64_t Lines() const { return lines_; }

 private:
  int64_t lines_ = 0;
};

// Time spent inside the iterations only, the setup left out.
class Stopwatch {
 public:
  void Start() { start_ = std::chrono::steady_clock::now(); }
  void Stop() {
    seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  double Seconds() const { return seconds_; }

 private:
  std::chrono::steady_clock::time_point start_;
  double seconds_ = 0;
};

// exchanges, arrivals and seconds are totals over the iterations.
inline void ReportFloor(benchmark::State& state, double exchanges, double seconds,
                        uint32_t latencyMs, double arrivals = 0) {
  if (state.iterations() == 0) return;
  const double runs = static_cast<double>(state.iterations());
  state.counters["exchanges"] = exchanges / runs;
  if (exchanges > 0) state.counters["ms_per_exchange"] = seconds * 1000 / exchanges;
  const double floorMs = (exchanges + arrivals) / runs * latencyMs;
  if (floorMs > 0) {
    state.counters["floor_ms"] = floorMs;
    state.counters["x_floor"] = seconds * 1000 / runs / floorMs;
  }
}

}  // namespace vxbench
