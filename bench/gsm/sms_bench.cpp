// Sending one-part and three-part messages, twenty sends on one open link, a
// listing of 50 stored messages, and a storm of incoming ones in each
// new-message mode, on the in-process simulated phone and through a
// pseudo-terminal and the serial port, each against the floor its exchanges
// allow (bench_floor.h).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/serial/vxcomm.h>
#include <vxcommlib/sim/vxsim_device.h>
#include <vxcommlib/sim/vxsim_pty.h>
#include "bench_floor.h"
#include "select_driver.h"

namespace {

// Each value is passed as a benchmark argument and cast back from state.range(0): 0 drives the
// in-process device, 1 a pseudo-terminal phone opened through TvxComm.
enum Transport { kInProcess, kPty };

// The messages delivered in each ReceiveStorm iteration; the iteration waits until the component
// has reported this many through OnSmsReceived.
constexpr int kStormMessages = 100;

// Every Link uses this profile, not only the storm benchmark.
vx::sim::Profile StormProfile() {
  vx::sim::Profile p = *vx::sim::FindProfile("siemens-mc35i");
  // Room for every storm of a run: stored messages are not taken out.
  p.simCapacity = p.phoneCapacity = 1000;
  return p;
}

// The component on the simulated phone, initialised.
class Link {
 public:
  // Driver, new-message mode, line gap, the OnAfterInit handler and the line counter are all set
  // before the device or port is opened, so the initialisation runs with them and its lines are
  // counted before initLines_ takes the baseline.
  Link(Transport transport, uint32_t latencyMs, uint32_t gapMs, TgsmNewSmsMode mode = nsmNotifyOnly)
      : gsm_(nullptr) {
    const vx::sim::Profile profile = StormProfile();
    gsm_.SetLineGap(gapMs);
    gsm_.SetAutodetect(false);
    vxtest::SelectDriver(gsm_, u"Siemens M35i[t]");
    gsm_.SetNewSmsMode(mode);
    gsm_.SetActive(true);
    gsm_.SetOnAfterInit([this](vx::Object*) { initDone_.Set(); });
    exchanges_.Watch(gsm_);
    if (transport == kInProcess) {
      device_ = std::make_unique<vx::sim::Device>(nullptr, profile);
      device_->GetPhone().SetLatency({latencyMs, 0});
      device_->SetDataProcessor(&gsm_);
      device_->SetActive(true);
    } else {
      pty_ = std::make_unique<vx::sim::PtyPhone>(profile);
      pty_->With([&](vx::sim::Phone& p) { p.SetLatency({latencyMs, 0}); });
      // If the pseudo-terminal cannot start, ready_ stays false and each benchmark skips.
      if (!pty_->Start()) return;
      comm_ = std::make_unique<TvxComm>(nullptr);
      comm_->SetPortName(pty_->Path());
      comm_->SetDataProcessor(&gsm_);
      comm_->SetActive(true);
    }
    // Processes events for up to 30 s until OnAfterInit sets initDone_.
    ready_ = vx::WaitProcessing(initDone_, 30000) == vx::WaitResult::Signaled;
    // The baseline that Exchanges() subtracts, so the initialisation's lines never enter a floor.
    initLines_ = exchanges_.Lines();
  }
  // Only the transport that was created is shut down; gsm_ is declared first, so it is destroyed
  // after device_, pty_ and comm_.
  ~Link() {
    if (device_) device_->SetActive(false);
    if (comm_) comm_->SetActive(false);
    if (pty_) pty_->Stop();
  }

  bool Ready() const { return ready_; }
  TvxGsm& Gsm() { return gsm_; }
  // The lines written since the initialisation.
  double Exchanges() const { return static_cast<double>(exchanges_.Lines() - initLines_); }
  // The in-process phone is called directly; the pseudo-terminal phone is reached only through
  // PtyPhone::With.
  template <class F>
  void WithPhone(F fn) {
    if (device_)
      fn(device_->GetPhone());
    else
      pty_->With(fn);
  }

 private:
  TvxGsm gsm_;
  std::unique_ptr<vx::sim::Device> device_;
  std::unique_ptr<vx::sim::PtyPhone> pty_;
  std::unique_ptr<TvxComm> comm_;
  vx::Event initDone_{true};
  bool ready_ = false;
  vxbench::ExchangeCount exchanges_;
  int64_t initLines_ = 0;
};

// One part is 100 characters; otherwise 153 per extra part plus 100, e.g. 3 parts gives 153*2+100
// = 406 characters.
std::u16string TextOfParts(int parts) {
  return std::u16string(parts == 1 ? 100 : 153 * (parts - 1) + 100, u'x');
}

// `sends` messages one after the other on one open link: the link stays
// initialised, as a caller that keeps its port open would have it.
void Send(benchmark::State& state) {
  // Argument order matches the ArgNames list: pty, parts, latency_ms, sends, gap_ms.
  const auto transport = static_cast<Transport>(state.range(0));
  const int parts = static_cast<int>(state.range(1));
  const auto latency = static_cast<uint32_t>(state.range(2));
  const int sends = static_cast<int>(state.range(3));
  Link link(transport, latency, static_cast<uint32_t>(state.range(4)));
  if (!link.Ready()) {
    state.SkipWithError("the initialisation did not finish");
    return;
  }
  const std::u16string text = TextOfParts(parts);
  vxbench::Stopwatch clock;
  for (auto _ : state) {
    clock.Start();
    for (int i = 0; i < sends; ++i) {
      // An empty reference ID means the send was not confirmed; the whole benchmark stops rather
      // than timing a partial run.
      if (link.Gsm().SmsSendWaitRefID(u"+491701234567", text, false).empty()) {
        state.SkipWithError("the message was not confirmed");
        return;
      }
    }
    clock.Stop();
  }
  // kIsRate divides the total sends by the benchmark's time, real time here through UseRealTime.
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * sends,
                                                    benchmark::Counter::kIsRate);
  // Exchanges() is a total over all iterations since the initialisation, which is what ReportFloor
  // expects.
  vxbench::ReportFloor(state, link.Exchanges(), clock.Seconds(), latency);
}
// Two argument sets: single sends of one or three parts on both transports, and twenty one-part
// sends in a row on the in-process phone only.
BENCHMARK(Send)
    ->ArgsProduct({{kInProcess, kPty}, {1, 3}, {0, 5, 50}, {1}, vxbench::kLineGapsMs})
    ->ArgsProduct({{kInProcess}, {1}, {0, 5, 50}, {20}, vxbench::kLineGapsMs})
    ->ArgNames({"pty", "parts", "latency_ms", "sends", "gap_ms"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Listing 50 stored messages of the SIM.
void List(benchmark::State& state) {
  constexpr int kStored = 50;
  const auto latency = static_cast<uint32_t>(state.range(0));
  Link link(kInProcess, latency, static_cast<uint32_t>(state.range(1)));
  if (!link.Ready()) {
    state.SkipWithError("the initialisation did not finish");
    return;
  }
  // The messages are stored before timing starts, all as read records on the SIM.
  link.WithPhone([](vx::sim::Phone& phone) {
    for (int i = 0; i < kStored; ++i)
      phone.StoreText("SM", vx::sim::smsRecRead, u"+4917012345",
                      u"stored " + vx::Utf8ToUtf16(std::to_string(i)));
  });
  link.Gsm().SetMemoryRead("SM");
  int listed = 0;
  // Only items that arrive with a message object are counted.
  link.Gsm().SetOnSmsListItem(
      [&](vx::Object*, const std::string&, int, TvxPduSms* sms) { listed += sms != nullptr; });
  // Lines written before the listing loop are left out of the floor.
  const double before = link.Exchanges();
  vxbench::Stopwatch clock;
  for (auto _ : state) {
    listed = 0;
    clock.Start();
    // The listing counts as finished when SmsList returns; the count is checked only after the
    // clock stops.
    link.Gsm().SmsList(true, ssAll);
    clock.Stop();
    if (listed != kStored) {
      state.SkipWithError("the listing was not whole");
      return;
    }
  }
  vxbench::ReportFloor(state, link.Exchanges() - before, clock.Seconds(), latency);
}
BENCHMARK(List)
    ->ArgsProduct({{0, 5, 50}, vxbench::kLineGapsMs})
    ->ArgNames({"latency_ms", "gap_ms"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void ReceiveStorm(benchmark::State& state) {
  const auto transport = static_cast<Transport>(state.range(0));
  // The mode argument holds the TgsmNewSmsMode values listed in the registration.
  const auto mode = static_cast<TgsmNewSmsMode>(state.range(1));
  const auto latency = static_cast<uint32_t>(state.range(2));
  Link link(transport, latency, static_cast<uint32_t>(state.range(3)), mode);
  if (!link.Ready()) {
    state.SkipWithError("the initialisation did not finish");
    return;
  }
  int received = 0;
  link.Gsm().SetOnSmsReceived(
      [&](vx::Object*, const std::string&, int, TvxPduSms*) { ++received; });
  // Totals every delivered message, passed to ReportFloor as arrivals.
  double messages = 0;
  const double before = link.Exchanges();
  vxbench::Stopwatch clock;
  for (auto _ : state) {
    received = 0;
    clock.Start();
    link.WithPhone([](vx::sim::Phone& phone) {
      for (int i = 0; i < kStormMessages; ++i) phone.DeliverSms(u"+4917012345", u"storm");
    });
    vx::Event never;
    // never is not set, so the wait ends only when the predicate holds or after 120 s; the count
    // below tells which.
    vx::WaitProcessing(never, 120000, [&] { return received >= kStormMessages; });
    if (received < kStormMessages) {
      state.SkipWithError("messages were lost");
      return;
    }
    clock.Stop();
    messages += kStormMessages;
  }
  state.counters["msgs_per_s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
  // Each message the phone announces costs its latency too.
  vxbench::ReportFloor(state, link.Exchanges() - before, clock.Seconds(), latency, messages);
}
// One iteration per run: each run delivers a single storm of kStormMessages on a fresh Link.
BENCHMARK(ReceiveStorm)
    ->ArgsProduct({{kInProcess, kPty},
                   {nsmNotifyOnly, nsmSkipSave, nsmRead},
                   {0, 5, 50},
                   vxbench::kLineGapsMs})
    ->ArgNames({"pty", "mode", "latency_ms", "gap_ms"})
    ->UseRealTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
