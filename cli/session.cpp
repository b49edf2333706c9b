#include "session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>

namespace vx::cli {
namespace {

// Said before anything is done: a log that cannot be written would only fail
// at the end, with the device's work already done and not kept.
void CheckWritable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    throw UsageError("cannot write the log file " + path + ": " + std::strerror(errno) + ".");
  ::close(fd);
}

// How long the first "AT" waits for any answer, and how often it is tried: a
// device that has just woken up may miss the first one.
constexpr uint32_t kProbeTimeOutMs = 1500;
constexpr int kProbeTries = 2;

// One line for stderr: the port's two-line reasons joined.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace

std::string QuotedReply(std::string_view reply) {
  std::string out;
  for (const std::string& line : vx::SplitLines(reply)) {
    const std::string_view text = vx::Trim(line);
    if (text.empty() || text == "OK") continue;
    out += (out.empty() ? "" : " ") + std::string(text);
  }
  return out;
}

namespace {

// Throws UsageError naming the valid captions.
int DriverIndexByCaption(const TvxGsm& gsm, const std::string& caption) {
  for (int i = 0; i < gsm.DriverCount(); ++i) {
    const std::string c = vx::Utf16ToUtf8(gsm.GetDriver(i)->Caption());
    if (vx::EqualNoCase(c, caption)) return i;
  }
  throw UsageError("unknown driver \"" + caption + "\"; vxgsm drivers lists the captions.");
}

}  // namespace

void ToolGsm::DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R) {
  if (Len) heard_ = true;
  TvxGsm::DoProcessing(Data, Len, R);
}

bool ToolGsm::DoReplyOK() {
  // With initialisation errors ignored an error reply also passes here, and
  // the component then keeps its default for the value.
  if (GetState() == gsInit && IsQueuedLineWaiting() && !IsErrorReply(ReplyInProgress())) {
    if (const TATCommand* line = QueuedLine(CommandIndex() - 1)) {
      if (line->idCmd == gsmGetBatteryStatus) batteryGiven_ = true;
      if (line->idCmd == gsmGetSignalStatus) signalGiven_ = true;
    }
  }
  return TvxGsm::DoReplyOK();
}

Session::Session(const GlobalOptions& options) : comm_(nullptr), gsm_(nullptr) {
  if (options.sim) {
    vx::sim::PtyPhoneStart started = vx::sim::StartPtyPhone(options.simProfile, options.pin);
    if (started.unknownProfile) throw UsageError(started.error);
    if (!started.phone) throw Failure(started.error);
    phone_ = std::move(started.phone);
    comm_.SetPortName(phone_->Path());
  } else if (!options.port.empty()) {
    comm_.SetPortName(PortPathFor(options.port));
  } else {
    throw UsageError("this command needs a device: --port PATH or --sim [PROFILE].");
  }
  if (options.baud) comm_.SetBaudRate(static_cast<uint32_t>(options.baud));
  if (!options.logFile.empty()) {
    log_ = std::make_unique<TvxLogFile>(nullptr);
    const std::string logFile = CommandLineFile(options.logFile);
    CheckWritable(logFile);
    log_->SetFileName(logFile);
    log_->SetOptions({loSafeMode, loDate, loTime, loMSec});
    log_->SetDetailLevel(dlDebug);
    comm_.SetLog(log_.get());
    gsm_.SetLog(log_.get());
  }
  gsm_.SetPIN(options.pin);
  // As the desktop window runs it: a line a device does not know is no
  // reason to give up on it.
  gsm_.SetIgnoreInitErrors(true);
  gsm_.SetTimeOut(static_cast<uint32_t>(options.timeoutMs));
  if (options.lineGapMs) gsm_.SetLineGap(static_cast<uint32_t>(*options.lineGapMs));
  if (!options.driver.empty()) {
    gsm_.SetAutodetect(false);
    gsm_.SetDriverIndex(DriverIndexByCaption(gsm_, options.driver));
  }
  gsm_.SetOnAfterInit([this](vx::Object*) { initDone_.Set(); });
  comm_.SetDataProcessor(&gsm_);
}

Session::~Session() {
  comm_.SetActive(false);
  if (phone_) phone_->Stop();
}

void Session::OpenAndInitialise(SimUse sim, DetailUse details) {
  gsm_.SetInitDeviceDetails(details == DetailUse::Needed);
  OpenRaw();
  ExpectAnAnswer();
  gsm_.Update();
  vx::WaitProcessing(initDone_, vx::kInfinite,
                     [this] { return !gsm_.IsBusy() || !comm_.IsOpen(); });
  if (!comm_.IsOpen()) throw DeviceGone();
  if (gsm_.PINRefused()) throw PinRefused();
  if (!initDone_.IsSet())
    throw Failure("the device at " + comm_.ComName() +
                  " did not finish its initialisation (--log FILE shows the exchange).");
  if (sim == SimUse::NotNeeded) return;
  switch (gsm_.PINStatus()) {
    case pinPIN:
      throw Failure("the SIM is locked: it asks for its PIN (--pin PIN enters it).");
    case pinPUK:
      throw Failure("the SIM is locked: it asks for its PUK.");
    case pinPhSimPIN:
    case pinPhNetPIN:
      throw Failure(std::string("the device is locked: it asks for its ") +
                    TvxGsm::PinStatusName(gsm_.PINStatus()) + ".");
    default:
      return;
  }
}

// Only the status is asked again: the PIN is never entered twice in a run,
// as each refusal costs one of the SIM's few tries.
Failure Session::PinRefused() {
  gsm_.PINGetStatus();
  const bool puk = gsm_.PINStatus() == pinPUK;
  return Failure(std::string("the SIM refused the PIN") + (puk ? "; it now asks for its PUK" : "") +
                 ".");
}

// The port closed under the component: the device was unplugged or switched off.
Failure Session::DeviceGone() {
  return Failure("the device at " + comm_.ComName() + " went away.");
}

std::string Session::CutShortReason() {
  if (!comm_.IsOpen()) return "the device went away";
  switch (gsm_.SequenceEnd()) {
    case seTimedOut:
      return "the device did not answer in time";
    case seError: {
      const std::string reply = QuotedReply(gsm_.ReplyLast().sData);
      return reply.empty() ? "the device answered with an error" : "the device answered " + reply;
    }
    default:
      return "it was stopped";
  }
}

std::string Session::NoReplyReason() {
  if (!comm_.IsOpen()) return "the device went away";
  // A line not answered in time leaves no last reply behind.
  if (gsm_.ReplyLast().sData.empty()) return "the device did not answer in time";
  return {};
}

void Session::OpenRaw() {
  Open();
  gsm_.SetActive(true);
}

bool Session::HasDriverCommand(int32_t id) {
  return TvxCustomATDriver::IndexOfCommand(gsm_.Driver()->slCommands(), id, 1) >= 0;
}

void Session::RequireDriverCommand(int32_t id, const std::string& what) {
  if (!HasDriverCommand(id))
    throw Failure("the driver " + vx::Utf16ToUtf8(gsm_.Driver()->Caption()) + " cannot " + what +
                  ".");
}

// Detection tries every driver with the full time-out each: on a port where
// nothing answers that takes minutes. One short "AT" first tells in seconds.
void Session::ExpectAnAnswer() {
  const uint32_t timeOut = gsm_.TimeOut();
  gsm_.SetTimeOut(std::min(timeOut, kProbeTimeOutMs));
  for (int i = 0; i < kProbeTries && !gsm_.Heard() && comm_.IsOpen(); ++i)
    gsm_.CmdSendAndWaitResult("AT\r");
  gsm_.SetTimeOut(timeOut);
  if (gsm_.Heard()) return;
  if (!comm_.IsOpen()) throw DeviceGone();
  throw Failure("no device answered on " + comm_.ComName() + " (nothing came back to AT).");
}

void Session::Open() {
  try {
    comm_.SetActive(true);
  } catch (const EvxError& e) {
    throw Failure(OneLine(e.what()));
  }
  if (!comm_.IsOpen()) throw Failure("the port " + comm_.ComName() + " cannot be opened.");
}

}  // namespace vx::cli
