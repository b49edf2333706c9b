// Reading a full SIM phone book through the GSM component on the in-process
// simulated phone. The reading is one round trip per location, so its bound is
// locations x (the phone's latency + the pause a device needs after each final
// result); "overhead_us_per_record" is what the component adds to each, which
// should neither grow with the size of the book nor be large.
#include <benchmark/benchmark.h>

#include <chrono>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/sim/vxsim_device.h>
#include "select_driver.h"

namespace {

// A Siemens modem, whose texts read every location up to the memory's size,
// with a SIM of `records` locations, all used.
vx::sim::Profile FullSimProfile(int records) {
  vx::sim::Profile p = *vx::sim::FindProfile("siemens-mc35i");
  for (vx::sim::PhoneBookDef& book : p.phoneBooks)
    if (book.name == "SM") book.capacity = records;
  return p;
}

void PhoneBookRead(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const auto latency = static_cast<uint32_t>(state.range(1));
  TvxGsm gsm(nullptr);
  vx::sim::Device device(nullptr, FullSimProfile(records));
  vx::Event initDone{true};
  vx::Event finished{false};
  gsm.SetAutodetect(false);
  vxtest::SelectDriver(gsm, u"Siemens M35i[t]");
  gsm.SetActive(true);
  gsm.SetOnAfterInit([&](vx::Object*) { initDone.Set(); });
  gsm.SetOnPhoneListFinish([&](vx::Object*) { finished.Set(); });
  device.SetDataProcessor(&gsm);
  device.SetActive(true);
  if (vx::WaitProcessing(initDone, 30000) != vx::WaitResult::Signaled) {
    state.SkipWithError("the initialisation did not finish");
    return;
  }
  for (int i = 1; i <= records; ++i)
    device.GetPhone().WritePhoneBook("SM", i, "+49301234" + std::to_string(i), u"Name Surname");
  device.GetPhone().SetLatency({latency, 0});
  gsm.SetPhoneListType(pltSim);

  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    gsm.PhoneBookRead();
    if (vx::WaitProcessing(finished, 600000) != vx::WaitResult::Signaled ||
        gsm.PhoneList().Count() != records) {
      state.SkipWithError("the phone book was not read whole");
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  device.SetActive(false);
  if (state.iterations() == 0) return;
  const double boundMs = static_cast<double>(records) * (latency + gsm.LineGap());
  const double msEach = seconds * 1000 / static_cast<double>(state.iterations());
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["bound_ms"] = boundMs;
  state.counters["overhead_us_per_record"] = (msEach - boundMs) * 1000 / records;
}
BENCHMARK(PhoneBookRead)
    ->ArgsProduct({{50, 250}, {0, 5}})
    ->ArgNames({"records", "latency_ms"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
