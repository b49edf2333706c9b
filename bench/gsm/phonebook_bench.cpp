// Reading a full SIM phone book through the GSM component on the in-process
// simulated phone, against the floor its exchanges allow (bench_floor.h);
// "overhead_us_per_record" is what the component and its pauses add to each
// record, which should not grow with the size of the book.
#include <benchmark/benchmark.h>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/sim/vxsim_device.h>
#include "bench_floor.h"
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
  gsm.SetLineGap(static_cast<uint32_t>(state.range(2)));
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
  vxbench::ExchangeCount exchanges;
  exchanges.Watch(gsm);

  vxbench::Stopwatch clock;
  for (auto _ : state) {
    clock.Start();
    gsm.PhoneBookRead();
    if (vx::WaitProcessing(finished, 600000) != vx::WaitResult::Signaled ||
        gsm.PhoneList().Count() != records) {
      state.SkipWithError("the phone book was not read whole");
      break;
    }
    clock.Stop();
  }
  device.SetActive(false);
  if (state.iterations() == 0) return;
  const double runs = static_cast<double>(state.iterations());
  const double lines = static_cast<double>(exchanges.Lines());
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records) * runs, benchmark::Counter::kIsRate);
  const double floorMs = lines / runs * latency;
  state.counters["overhead_us_per_record"] =
      (clock.Seconds() * 1000 / runs - floorMs) * 1000 / records;
  vxbench::ReportFloor(state, lines, clock.Seconds(), latency);
}
BENCHMARK(PhoneBookRead)
    ->ArgsProduct({{50, 250}, {0, 5, 50}, vxbench::kLineGapsMs})
    ->ArgNames({"records", "latency_ms", "gap_ms"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
