// The simulated phone's public face: the Phone calls that feed it, set its
// state from outside (PIN, battery, signal, latency) and raise its events.
#include <vxcommlib/platform/text.h>
#include <vxcommlib/sim/vxsim.h>
#include "vxsim_p.h"

namespace vx::sim {

Phone::Phone(const Profile& profile) : d(std::make_unique<Impl>(profile)) {}
Phone::~Phone() = default;

const Profile& Phone::GetProfile() const {
  return d->profile;
}

void Phone::SetOutput(OutputFn fn) {
  d->output = std::move(fn);
}

// Input is dropped whole while unplugged or silent. Each byte goes through Feed, and the echo
// gathered in echoPending is sent once at the end. Emit also flushes it first, so echo always
// reaches the host ahead of any reply written while these bytes were fed.
void Phone::Receive(std::string_view bytes) {
  if (d->unplugged || d->silent) return;
  for (char c : bytes) d->Feed(c);
  d->FlushEcho();
}

// An empty PIN only unlocks and keeps the stored PIN as it was. A new PIN locks the SIM and gives
// three tries again.
void Phone::SetPin(std::string pin) {
  if (pin.empty()) {
    d->pinState = PinState::Ready;
    return;
  }
  d->pin = std::move(pin);
  d->pinState = PinState::Pin;
  d->pinTries = 3;
}

// Entering a lock refills that lock's tries: three for PIN, ten for PUK. Any other state leaves
// both counts alone.
void Phone::SetPinState(PinState state) {
  d->pinState = state;
  if (state == PinState::Pin) d->pinTries = 3;
  if (state == PinState::Puk) d->pukTries = 10;
}

PinState Phone::GetPinState() const {
  return d->pinState;
}
const std::string& Phone::Pin() const {
  return d->pin;
}
const std::string& Phone::Puk() const {
  return d->puk;
}

void Phone::SetBattery(bool charging, int level) {
  d->charging = charging;
  d->batteryLevel = std::clamp(level, 0, 100);
}

void Phone::SetSignal(int rssi, int ber) {
  // 99 is kept as the not-known value and anything else is clamped to the reported range: an rssi
  // of 40 becomes 31, and -5 becomes 0.
  d->rssi = rssi == 99 ? 99 : std::clamp(rssi, 0, 31);
  d->ber = ber == 99 ? 99 : std::clamp(ber, 0, 7);
}

void Phone::SetLatency(Latency latency) {
  d->latency = latency;
}
Latency Phone::GetLatency() const {
  return d->latency;
}
void Phone::SetServiceCentre(std::string number) {
  d->serviceCentre = std::move(number);
}
void Phone::SetNextReference(int ref) {
  // Only the low eight bits are kept, so 257 becomes 1.
  d->nextRef = ref & 0xFF;
}
void Phone::SetSendError(int code) {
  d->sendError = code;
}
void Phone::SetEarlyReports(std::optional<int> status) {
  d->earlyReport = status;
}
void Phone::SetPduMode(bool on) {
  // The current +CMGF value follows the switch: PDU on means mode 0, off means mode 1.
  d->pduMode = on;
  d->cmgf = on ? 0 : 1;
}
void Phone::SetDialResult(DialResult result) {
  d->dialResult = result;
}
const std::vector<SentSms>& Phone::Sent() const {
  return d->sent;
}
void Phone::SetOnSent(std::function<void(const SentSms&)> fn) {
  d->onSent = std::move(fn);
}
int Phone::PendingAcknowledgements() const {
  // Runs the acknowledgement expiry first, so the count reflects the clock at the moment of the
  // call.
  d->ExpireAcknowledgements();
  return static_cast<int>(d->ackDeadlines.size());
}
void Phone::SetAcknowledgementTimeout(uint32_t ms) {
  d->ackTimeoutMs = ms;
}
void Phone::SetClock(std::function<uint32_t()> now) {
  d->clock = std::move(now);
}
bool Phone::Echo() const {
  return d->echo;
}
const std::string& Phone::Charset() const {
  return d->charset;
}

bool Phone::Ring(std::u16string_view number) {
  // Refused while a call is active, while +CFUN is anything but 1, or while the SIM is locked. A
  // call that is already ringing may ring again and takes the new caller.
  if (d->unplugged || d->silent || d->call == Impl::Call::Active || d->cfun != 1 ||
      d->pinState != PinState::Ready)
    return false;
  d->call = Impl::Call::Ringing;
  d->caller = Utf16ToUtf8(number);
  // Both lines go through EmitUnsolicited, so they are held back while a PDU is typed. +CLIP comes
  // after the ring.
  d->EmitUnsolicited(d->crc ? "+CRING: VOICE" : "RING", false);
  if (d->clip) {
    // 145 marks a number that starts with '+', and 129 marks any other: "+4412" gives 145, "0412"
    // gives 129.
    const int type = d->caller.rfind('+', 0) == 0 ? 145 : 129;
    d->EmitUnsolicited("+CLIP: \"" + d->caller + "\"," + std::to_string(type), false);
  }
  return true;
}

bool Phone::RemoteHangup() {
  if (d->call == Impl::Call::Idle) return false;
  // A call that only rang is recorded under "MC" and writes nothing to the line. An answered call
  // ends with NO CARRIER.
  if (d->call == Impl::Call::Ringing) {
    d->RecordCall("MC", d->caller);
  } else {
    d->EmitUnsolicited("NO CARRIER", false);
  }
  d->call = Impl::Call::Idle;
  return true;
}

void Phone::SetRadio(bool on) {
  d->cfun = on ? 1 : 0;
}

void Phone::SetSilent(bool silent) {
  d->silent = silent;
}
bool Phone::Silent() const {
  return d->silent;
}

void Phone::Unplug() {
  // The handler runs only on the first unplug; repeated calls do nothing.
  if (d->unplugged) return;
  d->unplugged = true;
  if (d->onUnplug) d->onUnplug();
}

bool Phone::Unplugged() const {
  return d->unplugged;
}

void Phone::SetOnUnplug(std::function<void()> fn) {
  d->onUnplug = std::move(fn);
}

bool Phone::Replug() {
  if (!d->unplugged) return false;
  // Drops the half-typed line, the PDU being entered and the deferred notifications, so input
  // after replugging starts fresh. Settings, stored messages, the mode-0 buffer and the call state
  // are kept.
  d->unplugged = false;
  d->line.clear();
  d->lineOverflow = false;
  d->echoPending.clear();
  d->inPdu = false;
  d->pdu.clear();
  d->deferred.clear();
  if (d->onReplug) d->onReplug();
  return true;
}

void Phone::SetOnReplug(std::function<void()> fn) {
  d->onReplug = std::move(fn);
}

}  // namespace vx::sim
