// The commands that talk to a device: a serial port by path, or the simulated
// phone on a pseudo-terminal of its own (so that the whole serial path is real).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "cli.h"
#include "cli_json.h"
#include "text.h"
#include "vxatcmd_text.h"
#include "vxcomm.h"
#include "vxgsm.h"
#include "vxlogfile.h"
#include "vxsim_pty.h"

namespace vx::cli {
namespace {

std::string Utf8(const std::u16string& s) {
  return vx::Utf16ToUtf8(s);
}

// One line for stderr: the port's two-line reasons joined.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// Throws UsageError naming the valid captions.
int DriverIndexByCaption(const TvxGsm& gsm, const std::string& caption) {
  for (int i = 0; i < gsm.DriverCount(); ++i) {
    const std::string c = Utf8(gsm.GetDriver(i)->Caption());
    if (vx::at::EqualNoCase(c, caption)) return i;
  }
  throw UsageError("unknown driver \"" + caption + "\"; vxgsm drivers lists the captions.");
}

// The component as the tool runs it: it also notes whether the device has said
// anything at all, so that a silent port is told apart from an odd device.
class ToolGsm : public TvxGsm {
 public:
  using TvxGsm::TvxGsm;
  void DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R) override {
    if (Len) heard_ = true;
    TvxGsm::DoProcessing(Data, Len, R);
  }
  bool Heard() const { return heard_; }

 private:
  // Set on the port's data thread, read on the main thread.
  std::atomic<bool> heard_{false};
};

// How long the first "AT" waits for any answer, and how often it is tried: a
// device that has just woken up may miss the first one.
constexpr uint32_t kProbeTimeOutMs = 1500;
constexpr int kProbeTries = 2;

// The port, the component on it, its log, and the simulated phone when asked for.
class Session {
 public:
  explicit Session(const GlobalOptions& options) : comm_(nullptr), gsm_(nullptr) {
    if (options.sim) {
      const vx::sim::Profile* profile = vx::sim::FindProfile(options.simProfile);
      if (!profile)
        throw UsageError("unknown phone profile \"" + options.simProfile +
                         "\"; the profiles are: " + vx::sim::ProfileNames() + ".");
      phone_ = std::make_unique<vx::sim::PtyPhone>(*profile);
      if (options.pin.size()) phone_->With([&](vx::sim::Phone& p) { p.SetPin(options.pin); });
      std::string error;
      if (!phone_->Start(&error)) throw Failure("the simulated phone cannot start: " + error);
      comm_.SetPortName(phone_->Path());
    } else if (!options.port.empty()) {
      comm_.SetPortName(options.port);
    } else {
      throw UsageError("this command needs a device: --port PATH or --sim [PROFILE].");
    }
    if (options.baud) comm_.SetBaudRate(static_cast<uint32_t>(options.baud));
    if (!options.logFile.empty()) {
      log_ = std::make_unique<TvxLogFile>(nullptr);
      log_->SetFileName(options.logFile);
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
    if (!options.driver.empty()) {
      gsm_.SetAutodetect(false);
      gsm_.SetDriverIndex(DriverIndexByCaption(gsm_, options.driver));
    }
    gsm_.SetOnAfterInit([this](vx::Object*) { initDone_.Set(); });
    comm_.SetDataProcessor(&gsm_);
  }

  ~Session() {
    comm_.SetActive(false);
    if (phone_) phone_->Stop();
  }

  // Opens the port and runs the whole initialisation; throws Failure when the
  // port cannot be opened, nothing answers on it, or the device does not
  // finish its initialisation.
  void OpenAndInitialise() {
    OpenRaw();
    ExpectAnAnswer();
    gsm_.Update();
    vx::WaitProcessing(initDone_, vx::kInfinite,
                       [this] { return !gsm_.IsBusy() || !comm_.IsOpen(); });
    if (!initDone_.IsSet())
      throw Failure("the device at " + comm_.ComName() +
                    " did not finish its initialisation (--log FILE shows the exchange).");
  }

  // Opens the port without initialising the device: raw commands only.
  void OpenRaw() {
    Open();
    gsm_.SetActive(true);
  }

  TvxComm& Comm() { return comm_; }
  TvxGsm& Gsm() { return gsm_; }

 private:
  // Detection tries every driver with the full time-out each: on a port where
  // nothing answers that takes minutes. One short "AT" first tells in seconds.
  void ExpectAnAnswer() {
    const uint32_t timeOut = gsm_.TimeOut();
    gsm_.SetTimeOut(std::min(timeOut, kProbeTimeOutMs));
    for (int i = 0; i < kProbeTries && !gsm_.Heard() && comm_.IsOpen(); ++i)
      gsm_.CmdSendAndWaitResult("AT\r");
    gsm_.SetTimeOut(timeOut);
    if (!gsm_.Heard())
      throw Failure("no device answered on " + comm_.ComName() + " (nothing came back to AT).");
  }

  void Open() {
    try {
      comm_.SetActive(true);
    } catch (const EvxError& e) {
      throw Failure(OneLine(e.what()));
    }
    if (!comm_.IsOpen()) throw Failure("the port " + comm_.ComName() + " cannot be opened.");
  }

  std::unique_ptr<vx::sim::PtyPhone> phone_;
  std::unique_ptr<TvxLogFile> log_;
  TvxComm comm_;
  ToolGsm gsm_;
  vx::Event initDone_{true};
};

std::string MemoryText(const std::string& name, int used, int total) {
  return name.empty() ? "-" : name + " " + std::to_string(used) + "/" + std::to_string(total);
}

void PrintInfo(TvxGsm& gsm, const std::string& port, bool json) {
  const std::string driver = Utf8(gsm.Driver()->Caption());
  const std::string pin = TvxGsm::PinStatusName(gsm.PINStatus());
  if (json) {
    JsonWriter j;
    j.BeginObject();
    j.Key("port").String(port);
    j.Key("driver").String(driver);
    j.Key("manufacturer").String(gsm.DeviceManufacturer());
    j.Key("model").String(gsm.DeviceName());
    j.Key("revision").String(gsm.DeviceVersion());
    j.Key("imei").String(gsm.DeviceIMEI());
    j.Key("imsi").String(gsm.DeviceIMSI());
    j.Key("pin_status").String(pin);
    j.Key("memories").BeginObject();
    const auto memory = [&j](const char* key, const std::string& name, int used, int total) {
      j.Key(key).BeginObject();
      j.Key("name").String(name);
      j.Key("used").Int(used);
      j.Key("total").Int(total);
      j.EndObject();
    };
    memory("read", gsm.MemoryRead(), gsm.MemReadUsed(), gsm.MemReadTotal());
    memory("write", gsm.MemoryWrite(), gsm.MemWriteUsed(), gsm.MemWriteTotal());
    memory("receive", gsm.MemorySpecial(), gsm.MemSpecUsed(), gsm.MemSpecTotal());
    j.EndObject();
    j.Key("battery").BeginObject();
    j.Key("charging").Bool(gsm.BatteryIsCharging());
    j.Key("level").Int(gsm.BatteryLevel());
    j.EndObject();
    j.Key("signal").BeginObject();
    j.Key("quality").Int(gsm.SignalQuality());
    j.Key("max").Int(gsm.SignalQualityMax());
    j.EndObject();
    j.EndObject();
    std::printf("%s\n", j.Text().c_str());
    return;
  }
  const auto row = [](const char* label, const std::string& value) {
    std::printf("%-13s %s\n", label, value.empty() ? "-" : value.c_str());
  };
  row("Port:", port);
  row("Driver:", driver);
  row("Manufacturer:", Utf8(gsm.DeviceManufacturer()));
  row("Model:", Utf8(gsm.DeviceName()));
  row("Revision:", Utf8(gsm.DeviceVersion()));
  row("IMEI:", Utf8(gsm.DeviceIMEI()));
  row("IMSI:", Utf8(gsm.DeviceIMSI()));
  row("PIN status:", pin);
  row("Memories:",
      "read " + MemoryText(gsm.MemoryRead(), gsm.MemReadUsed(), gsm.MemReadTotal()) + ", write " +
          MemoryText(gsm.MemoryWrite(), gsm.MemWriteUsed(), gsm.MemWriteTotal()) + ", receive " +
          MemoryText(gsm.MemorySpecial(), gsm.MemSpecUsed(), gsm.MemSpecTotal()));
  row("Battery:", std::to_string(gsm.BatteryLevel()) + "%" +
                      (gsm.BatteryIsCharging() ? " (on external power)" : ""));
  row("Signal:",
      std::to_string(gsm.SignalQuality()) + "/" + std::to_string(gsm.SignalQualityMax()));
}

// The reply as lines: the echo of the command and the blank lines between
// result codes dropped.
std::string ReplyText(const std::string& reply, const std::string& command) {
  std::string out;
  for (const std::string& line : vx::at::SplitLines(reply))
    if (!line.empty() && line != command) out += (out.empty() ? "" : "\n") + line;
  return out;
}

}  // namespace

int RunInfo(const GlobalOptions& options, Args args) {
  if (!args.empty()) throw UsageError("info takes no arguments.");
  Session session(options);
  session.OpenAndInitialise();
  PrintInfo(session.Gsm(), session.Comm().ComName(), options.json);
  return kExitOk;
}

int RunDrivers(const GlobalOptions& options, Args args) {
  if (!args.empty()) throw UsageError("drivers takes no arguments.");
  TvxGsm gsm(nullptr);
  if (options.json) {
    JsonWriter j;
    j.BeginArray();
    for (int i = 0; i < gsm.DriverCount(); ++i) {
      j.BeginObject();
      j.Key("index").Int(i);
      j.Key("caption").String(gsm.GetDriver(i)->Caption());
      j.EndObject();
    }
    j.EndArray();
    std::printf("%s\n", j.Text().c_str());
  } else {
    for (int i = 0; i < gsm.DriverCount(); ++i)
      std::printf("%2d  %s\n", i, Utf8(gsm.GetDriver(i)->Caption()).c_str());
  }
  return kExitOk;
}

int RunAt(const GlobalOptions& options, Args args) {
  if (args.size() != 1 || args[0].empty())
    throw UsageError("at takes one command, for example: vxgsm --sim at AT+CSQ");
  const std::string& command = args[0];
  Session session(options);
  session.OpenRaw();
  TvxGsm& gsm = session.Gsm();
  const std::string reply = gsm.CmdSendAndWaitResult(command + "\r");
  const bool answered = !reply.empty();
  const bool ok = answered && !gsm.IsErrorReply(gsm.ReplyLast());
  const std::string text = ReplyText(reply, command);
  if (options.json) {
    JsonWriter j;
    j.BeginObject();
    j.Key("command").String(command);
    j.Key("reply").String(text);
    j.Key("ok").Bool(ok);
    j.Key("timed_out").Bool(!answered);
    j.EndObject();
    std::printf("%s\n", j.Text().c_str());
  } else if (answered) {
    std::printf("%s\n", text.c_str());
  }
  if (!answered)
    std::fprintf(stderr, "vxgsm: no final reply to %s within %u ms.\n", command.c_str(),
                 gsm.TimeOut());
  return ok ? kExitOk : kExitFailed;
}

}  // namespace vx::cli
