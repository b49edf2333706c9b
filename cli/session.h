// A device session of the tool: the serial port (by path, or the simulated
// phone on a pseudo-terminal of its own, so that the whole serial path is
// real), the GSM component on it, and its log.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <vxcommlib/framework/vxlogfile.h>
#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/serial/vxcomm.h>
#include <vxcommlib/sim/vxsim_pty.h>
#include "cli.h"

namespace vx::cli {

// What a device answered, for a sentence: its lines without the blank ones
// and without a closing "OK", on one line.
std::string QuotedReply(std::string_view reply);

// The component as the tool runs it: it also notes whether the device has said
// anything at all, so that a silent port is told apart from an odd device.
class ToolGsm : public TvxGsm {
 public:
  using TvxGsm::TvxGsm;
  void DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R) override;
  bool DoReplyOK() override;
  bool Heard() const { return heard_; }
  // Whether the initialisation's battery or signal line drew a value: the
  // component keeps 0 for one the device did not give.
  bool BatteryGiven() const { return batteryGiven_; }
  bool SignalGiven() const { return signalGiven_; }

 private:
  // Set on the port's data thread, read on the main thread.
  std::atomic<bool> heard_{false};
  std::atomic<bool> batteryGiven_{false};
  std::atomic<bool> signalGiven_{false};
};

// Whether a command has any use for a device whose SIM is still locked: info
// shows the lock, status the battery and signal, which need no SIM.
enum class SimUse { Needed, NotNeeded };

// Whether a command has any use for the IMEI, IMSI, battery and signal the
// initialisation can read: info shows them, status and the sweep's report
// start from them; the others skip their lines.
enum class DetailUse { Needed, NotNeeded };

class Session {
 public:
  // Throws UsageError for an unknown profile or driver and when no device is
  // named; Failure when the simulated phone cannot start.
  explicit Session(const GlobalOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the port and runs the initialisation; throws Failure when the
  // port cannot be opened, nothing answers on it, the device goes away, it
  // does not finish its initialisation, the SIM refuses the PIN, or, for a
  // command that needs the SIM, the SIM is still locked.
  void OpenAndInitialise(SimUse sim = SimUse::Needed, DetailUse details = DetailUse::NotNeeded);
  // Opens the port without initialising the device: raw commands only.
  void OpenRaw();
  // Whether the driver's texts have the command set `id`.
  bool HasDriverCommand(int32_t id);
  // Throws Failure, saying the driver cannot `what`, when its texts lack the
  // command set `id`: the operation would run no line and show nothing.
  void RequireDriverCommand(int32_t id, const std::string& what);
  // Why the listing, phone book reading or sweep that just ended did not
  // finish, to end a sentence: "the device did not answer in time", ...
  std::string CutShortReason();
  // Why the single line just run drew no reply, to end a sentence ("the
  // device did not answer in time"); empty when it was answered, an error
  // included. Values read before must not pass for its answer.
  std::string NoReplyReason();
  // Whether the initialisation read a battery or signal value.
  bool InitBatteryGiven() const { return gsm_.BatteryGiven(); }
  bool InitSignalGiven() const { return gsm_.SignalGiven(); }

  TvxComm& Comm() { return comm_; }
  TvxGsm& Gsm() { return gsm_; }
  // The log of the exchange; null without --log.
  TvxLogFile* Log() { return log_.get(); }
  // The phone inside the tool with --sim; null on a real port.
  vx::sim::PtyPhone* SimulatedPhone() { return phone_.get(); }

 private:
  void Open();
  void ExpectAnAnswer();
  Failure DeviceGone();
  Failure PinRefused();

  std::unique_ptr<vx::sim::PtyPhone> phone_;
  std::unique_ptr<TvxLogFile> log_;
  TvxComm comm_;
  ToolGsm gsm_;
  vx::Event initDone_{true};
};

}  // namespace vx::cli
