// From the medium opening to OnAfterInit on the in-process simulated phone:
// identifying the device (with the drivers tried, or the one named) and its
// initialisation, against the floor its exchanges allow.
#include <benchmark/benchmark.h>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/sim/vxsim_device.h>
#include "bench_floor.h"
#include "select_driver.h"

namespace {

void InitToAfterInit(benchmark::State& state) {
  const bool autodetect = state.range(0) != 0;
  const auto latency = static_cast<uint32_t>(state.range(1));
  const auto gap = static_cast<uint32_t>(state.range(2));
  const vx::sim::Profile& profile = *vx::sim::FindProfile("siemens-mc35i");
  vxbench::ExchangeCount exchanges;
  vxbench::Stopwatch clock;
  for (auto _ : state) {
    vx::sim::Device device(nullptr, profile);
    device.GetPhone().SetLatency({latency, 0});
    TvxGsm gsm(nullptr);
    gsm.SetLineGap(gap);
    gsm.SetActive(true);
    gsm.SetAutodetect(autodetect);
    if (!autodetect) vxtest::SelectDriver(gsm, u"Siemens M35i[t]");
    vx::Event done(true);
    exchanges.Watch(gsm);
    gsm.SetOnAfterInit([&](vx::Object*) { done.Set(); });
    device.SetDataProcessor(&gsm);
    clock.Start();
    device.SetActive(true);
    if (vx::WaitProcessing(done, 60000) != vx::WaitResult::Signaled) {
      state.SkipWithError("initialisation did not finish");
      break;
    }
    clock.Stop();
    device.SetActive(false);
  }
  vxbench::ReportFloor(state, static_cast<double>(exchanges.Lines()), clock.Seconds(), latency);
}
BENCHMARK(InitToAfterInit)
    ->ArgsProduct({{1, 0}, {0, 5, 50}, vxbench::kLineGapsMs})
    ->ArgNames({"autodetect", "latency_ms", "gap_ms"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
