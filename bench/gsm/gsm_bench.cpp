// From the medium opening to OnAfterInit on the in-process simulated phone with
// no latency. The counters split the time: "pause_ms" is the component's own
// 20 ms pause after each completed line, the rest the exchanges themselves.
#include <benchmark/benchmark.h>

#include <chrono>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/sim/vxsim_device.h>
#include "select_driver.h"

namespace {

void InitToAfterInit(benchmark::State& state) {
  const bool autodetect = state.range(0) != 0;
  const vx::sim::Profile& profile = *vx::sim::FindProfile("siemens-mc35i");
  double completedLines = 0;
  for (auto _ : state) {
    vx::sim::Device device(nullptr, profile);
    TvxGsm gsm(nullptr);
    gsm.SetActive(true);
    gsm.SetAutodetect(autodetect);
    if (!autodetect) vxtest::SelectDriver(gsm, u"Siemens M35i[t]");
    vx::Event done(true);
    int sends = 0;
    gsm.SetOnDataSend([&](vx::Object*, const char*, uint32_t, bool, bool&) { ++sends; });
    gsm.SetOnAfterInit([&](vx::Object*) { done.Set(); });
    device.SetDataProcessor(&gsm);
    device.SetActive(true);
    if (vx::WaitProcessing(done, 30000) != vx::WaitResult::Signaled) {
      state.SkipWithError("initialisation did not finish");
      break;
    }
    completedLines += sends;
    device.SetActive(false);
  }
  const double perRun = completedLines / static_cast<double>(state.iterations());
  state.counters["lines"] = perRun;
  state.counters["pause_ms"] = perRun * 20;
}
BENCHMARK(InitToAfterInit)->Arg(1)->Arg(0)->ArgNames({"autodetect"})->Unit(benchmark::kMillisecond);

}  // namespace
