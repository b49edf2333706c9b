// Messages per second through the GSM component: sending one-part and
// three-part messages, and a storm of incoming ones in each new-message mode,
// on the in-process simulated phone and through a pseudo-terminal and the
// serial port. Beside each rate, "bound_per_s" is what the exchanges
// themselves allow: round trips x (the phone's latency + the pause a device
// needs after each final result). The component's own cost is the distance
// between the two.
#include <benchmark/benchmark.h>

#include <memory>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/serial/vxcomm.h>
#include <vxcommlib/sim/vxsim_device.h>
#include <vxcommlib/sim/vxsim_pty.h>
#include "select_driver.h"

namespace {

enum Transport { kInProcess, kPty };

// Round trips of one part: AT+CMGF=0, AT+CMGS= (prompt), the PDU (+CMGS, OK).
constexpr int kRoundTripsPerPart = 3;
// Round trips the component makes for an incoming message, by mode: nothing
// for an indication, the three reading lines, the confirmation of a direct one.
constexpr int kRoundTripsPerIncoming[] = {0, 1, 3};  // by TgsmNewSmsMode
constexpr int kStormMessages = 100;

vx::sim::Profile StormProfile() {
  vx::sim::Profile p = *vx::sim::FindProfile("siemens-mc35i");
  // Room for every storm of a run: stored messages are not taken out.
  p.simCapacity = p.phoneCapacity = 1000;
  return p;
}

// The component on the simulated phone, initialised.
class Link {
 public:
  Link(Transport transport, uint32_t latencyMs, TgsmNewSmsMode mode = nsmNotifyOnly)
      : gsm_(nullptr) {
    const vx::sim::Profile profile = StormProfile();
    gsm_.SetAutodetect(false);
    vxtest::SelectDriver(gsm_, u"Siemens M35i[t]");
    gsm_.SetNewSmsMode(mode);
    gsm_.SetActive(true);
    gsm_.SetOnAfterInit([this](vx::Object*) { initDone_.Set(); });
    if (transport == kInProcess) {
      device_ = std::make_unique<vx::sim::Device>(nullptr, profile);
      device_->GetPhone().SetLatency({latencyMs, 0});
      device_->SetDataProcessor(&gsm_);
      device_->SetActive(true);
    } else {
      pty_ = std::make_unique<vx::sim::PtyPhone>(profile);
      pty_->With([&](vx::sim::Phone& p) { p.SetLatency({latencyMs, 0}); });
      if (!pty_->Start()) return;
      comm_ = std::make_unique<TvxComm>(nullptr);
      comm_->SetPortName(pty_->Path());
      comm_->SetDataProcessor(&gsm_);
      comm_->SetActive(true);
    }
    ready_ = vx::WaitProcessing(initDone_, 30000) == vx::WaitResult::Signaled;
  }
  ~Link() {
    if (device_) device_->SetActive(false);
    if (comm_) comm_->SetActive(false);
    if (pty_) pty_->Stop();
  }

  bool Ready() const { return ready_; }
  TvxGsm& Gsm() { return gsm_; }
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
};

void SetRates(benchmark::State& state, double messages, double roundTripsEach, uint32_t latencyMs,
              uint32_t gapMs, double latencyOnlyEach = 0) {
  state.counters["msgs_per_s"] = benchmark::Counter(messages, benchmark::Counter::kIsRate);
  const double msEach = roundTripsEach * (latencyMs + gapMs) + latencyOnlyEach * latencyMs;
  if (msEach > 0) state.counters["bound_per_s"] = 1000.0 / msEach;
}

std::u16string TextOfParts(int parts) {
  return std::u16string(parts == 1 ? 100 : 153 * (parts - 1) + 100, u'x');
}

void Send(benchmark::State& state) {
  const auto transport = static_cast<Transport>(state.range(0));
  const int parts = static_cast<int>(state.range(1));
  const auto latency = static_cast<uint32_t>(state.range(2));
  Link link(transport, latency);
  if (!link.Ready()) {
    state.SkipWithError("the initialisation did not finish");
    return;
  }
  const std::u16string text = TextOfParts(parts);
  for (auto _ : state) {
    if (link.Gsm().SmsSendWaitRefID(u"+491701234567", text, false).empty()) {
      state.SkipWithError("the message was not confirmed");
      return;
    }
  }
  SetRates(state, static_cast<double>(state.iterations()), kRoundTripsPerPart * parts, latency,
           link.Gsm().LineGap());
}
BENCHMARK(Send)
    ->ArgsProduct({{kInProcess, kPty}, {1, 3}, {0, 5}})
    ->ArgNames({"pty", "parts", "latency_ms"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void ReceiveStorm(benchmark::State& state) {
  const auto transport = static_cast<Transport>(state.range(0));
  const auto mode = static_cast<TgsmNewSmsMode>(state.range(1));
  const auto latency = static_cast<uint32_t>(state.range(2));
  Link link(transport, latency, mode);
  if (!link.Ready()) {
    state.SkipWithError("the initialisation did not finish");
    return;
  }
  int received = 0;
  link.Gsm().SetOnSmsReceived(
      [&](vx::Object*, const std::string&, int, TvxPduSms*) { ++received; });
  double messages = 0;
  for (auto _ : state) {
    received = 0;
    link.WithPhone([](vx::sim::Phone& phone) {
      for (int i = 0; i < kStormMessages; ++i) phone.DeliverSms(u"+4917012345", u"storm");
    });
    vx::Event never;
    vx::WaitProcessing(never, 120000, [&] { return received >= kStormMessages; });
    if (received < kStormMessages) {
      state.SkipWithError("messages were lost");
      return;
    }
    messages += kStormMessages;
  }
  SetRates(state, messages, kRoundTripsPerIncoming[mode], latency, link.Gsm().LineGap(), 1);
}
BENCHMARK(ReceiveStorm)
    ->ArgsProduct({{kInProcess, kPty}, {nsmNotifyOnly, nsmSkipSave, nsmRead}, {0, 5}})
    ->ArgNames({"pty", "mode", "latency_ms"})
    ->UseRealTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
