// The window against the simulated phone on a pseudo-terminal with no latency:
// how long from ticking Open to the device info shown, and how late the window's
// event loop gets to its work while a 250-record phone book is read.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/mainthread.h>
#include <vxcommlib/serial/vxcomm.h>
#include <vxcommlib/sim/vxsim_pty.h>
#include "unit1.h"

namespace {

// Runs the event loop until done() holds, checked after every event; false after
// the time-out.
bool Await(const std::function<bool()>& done, uint32_t ms = 60000) {
  if (done()) return true;
  vx::Event never;
  return vx::WaitProcessing(never, ms, done) == vx::WaitResult::Stopped;
}

// The window on a phone whose SIM phone book holds `records` entries.
struct Rig {
  explicit Rig(int records) {
    vx::sim::Profile profile = *vx::sim::FindProfile("nokia-6230i");
    for (vx::sim::PhoneBookDef& book : profile.phoneBooks)
      if (book.name == "SM") book.capacity = std::max(book.capacity, records);
    phone = std::make_unique<vx::sim::PtyPhone>(profile);
    phone->With([&](vx::sim::Phone& p) {
      p.SetPin(form.vxGsm1->PIN());
      for (int i = 1; i <= records; ++i)
        p.WritePhoneBook("SM", i, "+49301234" + std::to_string(i), u"Name Surname");
    });
    phone->Start();
    form.vxComm1->SetPortName(phone->Path());
    form.ShowMessage = [](const QString&) {};
    form.show();
  }
  bool Connected() const {
    return form.lvInfo->rowCount() > 0 && form.lvInfo->item(0, 0)->text() == "Manufacturer" &&
           form.lvInfo->item(0, 1)->text() != "...";
  }
  bool Open() {
    form.CheckBox1->click();
    return Await([&] { return Connected(); }) && Await([&] { return !form.vxGsm1->IsBusy(); });
  }

  TForm1 form{false};
  std::unique_ptr<vx::sim::PtyPhone> phone;
};

void OpenToDeviceInfo(benchmark::State& state) {
  Rig rig(0);
  for (auto _ : state) {
    rig.form.CheckBox1->click();
    if (!Await([&] { return rig.Connected(); })) {
      state.SkipWithError("the device info did not come");
      break;
    }
    state.PauseTiming();
    Await([&] { return !rig.form.vxGsm1->IsBusy(); });
    rig.form.CheckBox1->click();
    rig.form.lvInfo->setRowCount(0);
    state.ResumeTiming();
  }
}
BENCHMARK(OpenToDeviceInfo)->UseRealTime()->Unit(benchmark::kMillisecond);

// A timer that should fire every kTickMs: how late each tick is tells how long the
// window's event loop was kept from its work.
constexpr int kTickMs = 5;

void EventLoopDuringPhoneBookRead(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  Rig rig(records);
  if (!rig.Open()) {
    state.SkipWithError("the device did not connect");
    return;
  }
  rig.form.ePhoneBookType->setCurrentIndex(pltSim);
  std::vector<double> late;
  for (auto _ : state) {
    QElapsedTimer clock;
    QTimer tick;
    qint64 last = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      late.push_back(static_cast<double>(now - last) / 1e6 - kTickMs);
      last = now;
    });
    clock.start();
    tick.start(kTickMs);
    rig.form.Button7->click();
    const bool read = Await([&] { return rig.form.Label8->text().startsWith("Ready."); }, 600000);
    tick.stop();
    if (!read || rig.form.Label8->text() != QString("Ready. Total:%1").arg(records)) {
      state.SkipWithError("the phone book was not read whole");
      break;
    }
  }
  rig.form.CheckBox1->click();
  if (late.empty()) return;
  std::sort(late.begin(), late.end());
  state.counters["ticks"] = static_cast<double>(late.size());
  state.counters["late_ms_median"] = late[late.size() / 2];
  state.counters["late_ms_p99"] = late[late.size() * 99 / 100];
  state.counters["late_ms_max"] = late.back();
}
BENCHMARK(EventLoopDuringPhoneBookRead)
    ->Arg(250)
    ->ArgNames({"records"})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
