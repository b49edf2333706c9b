#include "vxgateway_worker.h"

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/serial/vxcomm.h>

extern char** environ;

namespace vx::gateway {
namespace {

// The longest the loop sleeps without being woken: a bound for what no file
// change announces (a lease lapsing, a not-before time coming).
constexpr int64_t kLongestSleepMs = 30000;
// How long a port that went away or would not open is left before the next try.
constexpr uint32_t kReopenPauseMs = 2000;
// The longest a message waits for a modem that took nothing of the last ones.
constexpr int64_t kLongestIdlePauseMs = 300000;
// The longest one part of a message keeps the modem: its line's time-out and
// the wait for its confirmation.
constexpr int64_t kPartBoundMs = 20000;
// How often the health of the modem is written while nothing else happens.
constexpr int64_t kHealthEveryMs = 60000;

std::string Utf8(const std::u16string& s) {
  return vx::Utf16ToUtf8(s);
}

std::string TimeStamp(TDateTime value) {
  const vx::DateTimeParts p = vx::DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour,
                p.Minute, p.Second);
  return text;
}

// The code of a "+CMS ERROR: 500" or a bare "500"; nullopt for a text.
std::optional<int> ErrorCode(const std::string& reply) {
  const size_t colon = reply.rfind(':');
  const std::string tail = colon == std::string::npos ? reply : reply.substr(colon + 1);
  int code = 0;
  bool digits = false;
  for (char c : tail) {
    if (c >= '0' && c <= '9') {
      code = code * 10 + (c - '0');
      digits = true;
    } else if (c != ' ' && c != '\r' && c != '\n') {
      return std::nullopt;
    }
  }
  return digits ? std::optional<int>(code) : std::nullopt;
}

struct Refusal {
  const char* meaning;
  bool final;  // trying again cannot help: the number or the message is wrong
};

// 3GPP TS 24.011 and 27.005 causes a modem gives for a refused submit.
Refusal RefusalOf(std::optional<int> code) {
  if (!code) return {"refused", false};
  switch (*code) {
    case 1:
      return {"unassigned (unallocated) number", true};
    case 8:
      return {"operator determined barring", true};
    case 10:
      return {"call barred", true};
    case 21:
      return {"short message transfer rejected", true};
    case 27:
      return {"destination out of service", false};
    case 28:
      return {"unidentified subscriber", true};
    case 29:
      return {"facility rejected", true};
    case 30:
      return {"unknown subscriber", true};
    case 38:
      return {"network out of order", false};
    case 41:
      return {"temporary failure", false};
    case 42:
      return {"congestion", false};
    case 47:
      return {"resources unavailable", false};
    case 50:
      return {"requested facility not subscribed", true};
    case 69:
      return {"requested facility not implemented", true};
    case 96:
      return {"invalid mandatory information", true};
    case 304:
      return {"invalid PDU mode parameter", true};
    case 305:
      return {"invalid text mode parameter", true};
    case 310:
      return {"SIM not inserted", false};
    case 330:
      return {"SMSC address unknown", false};
    case 331:
      return {"no network service", false};
    case 332:
      return {"network timeout", false};
    case 500:
      return {"unknown error", false};
    default:
      return {"refused", false};
  }
}

// The on_receive program: run for every message received, with its fields in
// the environment and its text on standard input, while the modem goes on. A
// message counts as handed over once its program has ended (or was stopped
// for taking too long); one cut short by a crash or a stop runs again.
class Hooks {
 public:
  Hooks(const ModemConfig& modem, int64_t timeoutMs, Store& store, vx::Event& wake,
        std::function<void(const std::string&)> log)
      : modem_(modem), timeoutMs_(timeoutMs), store_(store), wake_(wake), log_(std::move(log)) {}
  ~Hooks() {
    // Cut short, they run again at the next start.
    for (auto& r : running_) {
      ::kill(r.pid, SIGKILL);
      ::waitpid(r.pid, nullptr, 0);
      if (r.pidfd >= 0) ::close(r.pidfd);
    }
  }

  void Start() {
    if (modem_.onReceive.empty()) return;
    for (const IncomingMessage& m : store_.HookPending(modem_.name)) {
      if (running_.size() >= kMaxRunning) break;
      if (std::any_of(running_.begin(), running_.end(),
                      [&](const auto& r) { return r.id == m.id; }))
        continue;
      Launch(m);
    }
  }

  // Takes up the programs that ended and stops those past their time; the
  // time until the next deadline, or nullopt when none runs.
  std::optional<int64_t> Poll() {
    const int64_t now = NowMs();
    std::optional<int64_t> next;
    for (auto it = running_.begin(); it != running_.end();) {
      int status = 0;
      const pid_t ended = ::waitpid(it->pid, &status, WNOHANG);
      if (ended == 0 && now >= it->deadline) {
        ::kill(it->pid, SIGKILL);
        ::waitpid(it->pid, &status, 0);
        log_("the on_receive program ran longer than " + std::to_string(timeoutMs_ / 1000) +
             " s for message " + std::to_string(it->id) + " and was stopped");
      } else if (ended == 0) {
        next = std::min(next.value_or(it->deadline), it->deadline);
        ++it;
        continue;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        log_("the on_receive program ended with " +
             (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status))) +
             " for message " + std::to_string(it->id));
      }
      store_.HookDone(it->id);
      if (it->pidfd >= 0) ::close(it->pidfd);
      it = running_.erase(it);
    }
    return next ? std::optional<int64_t>(std::max<int64_t>(*next - now, 0)) : std::nullopt;
  }

 private:
  static constexpr size_t kMaxRunning = 4;

  struct Running {
    pid_t pid;
    int64_t id;
    int64_t deadline;
    int pidfd;
    std::shared_ptr<QSocketNotifier> ended;
  };

  void Launch(const IncomingMessage& m) {
    // The text from a memory file: no pipe to feed, however long it is.
    const int text = ::memfd_create("vxgsmd-text", MFD_CLOEXEC);
    if (text < 0 ||
        ::write(text, m.text.data(), m.text.size()) != static_cast<ssize_t>(m.text.size()) ||
        ::lseek(text, 0, SEEK_SET) != 0) {
      if (text >= 0) ::close(text);
      log_("cannot hand message " + std::to_string(m.id) + " to the on_receive program");
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("VXGSMD_ID=" + std::to_string(m.id));
    env.push_back("VXGSMD_MODEM=" + m.modem);
    env.push_back("VXGSMD_SENDER=" + m.sender);
    env.push_back("VXGSMD_SC_TIME=" + m.scTime);
    env.push_back("VXGSMD_PARTS=" + std::to_string(m.partCount));
    env.push_back(std::string("VXGSMD_COMPLETE=") + (m.complete ? "1" : "0"));
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string shell = "/bin/sh", dashC = "-c", command = modem_.onReceive;
    char* argv[] = {shell.data(), dashC.data(), command.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, text, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(text);
    if (rc != 0) {
      log_("cannot start the on_receive program: " + std::string(std::strerror(rc)));
      return;
    }
    Running r{pid, m.id, NowMs() + timeoutMs_, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)),
              nullptr};
    // Its end wakes the loop; without a process descriptor the loop looks now and then.
    if (r.pidfd >= 0) {
      r.ended = std::make_shared<QSocketNotifier>(r.pidfd, QSocketNotifier::Read);
      // Readable until reaped: heard once, not at every turn of the loop meanwhile.
      QObject::connect(r.ended.get(), &QSocketNotifier::activated,
                       [this, notifier = r.ended.get()] {
                         notifier->setEnabled(false);
                         wake_.Set();
                       });
    }
    running_.push_back(std::move(r));
  }

  const ModemConfig& modem_;
  const int64_t timeoutMs_;
  Store& store_;
  vx::Event& wake_;
  std::function<void(const std::string&)> log_;
  std::vector<Running> running_;
};

// The component, with a setter it lacks: the concatenation reference of the
// next long message, which otherwise starts again from 0 in every process.
class GatewayGsm : public TvxGsm {
 public:
  using TvxGsm::TvxGsm;
  void SetNextConcatRef(int32_t ref) { fIdMultiPartPDU = ref; }
};

class Worker {
 public:
  Worker(const GatewayConfig& config, const ModemConfig& modem, const std::string& url,
         vx::Event& stop, const LogFn& log)
      : config_(config),
        modem_(modem),
        stop_(stop),
        log_(log),
        store_(OpenStore(url)),
        comm_(nullptr),
        gsm_(nullptr) {
    WatchStore(SqlitePathOf(url));
    hooks_ = std::make_unique<Hooks>(modem, config.onReceiveTimeoutMs, *store_, wake_,
                                     [this](const std::string& line) { Log(line); });
    if (const auto last = store_->LastConcatRef(modem.name))
      gsm_.SetNextConcatRef((*last + 1) & 0xff);
    comm_.SetPortName(modem.port);
    if (modem.baud) comm_.SetBaudRate(static_cast<uint32_t>(modem.baud));
    gsm_.SetPIN(modem.pin);
    gsm_.SetIgnoreInitErrors(true);
    gsm_.SetNewSmsMode(nsmNotifyOnly);
    if (!modem.driver.empty()) {
      for (int i = 0; i < gsm_.DriverCount(); ++i)
        if (vx::EqualNoCase(Utf8(gsm_.GetDriver(i)->Caption()), modem.driver)) {
          gsm_.SetAutodetect(false);
          gsm_.SetDriverIndex(i);
        }
    }
    gsm_.SetOnAfterInit([this](vx::Object*) { initDone_.Set(); });
    gsm_.SetOnSmsReceived([this](vx::Object*, const std::string& memory, int index,
                                 TvxPduSms* sms) { OnReceived(memory, index, sms); });
    gsm_.SetOnGsmError([this](vx::Object*, const std::string& text) { lastRefusal_ = text; });
    comm_.SetDataProcessor(&gsm_);
  }

  ~Worker() {
    if (inotify_ >= 0) ::close(inotify_);
  }

  void Run() {
    while (!stop_.IsSet()) {
      if (!comm_.IsOpen() && !Open()) {
        vx::WaitProcessing(stop_, kReopenPauseMs);
        continue;
      }
      DrainIncoming();
      while (!stop_.IsSet() && comm_.IsOpen() && SendOne()) {
        DrainIncoming();
        hooks_->Start();
      }
      Housekeeping();
      hooks_->Start();
      const int64_t now = NowMs();
      int64_t due = store_->NextDue(modem_.name, now).value_or(now + kLongestSleepMs);
      if (const auto hookDue = hooks_->Poll())
        due = std::min(due, now + std::max<int64_t>(*hookDue, 50));
      const auto sleep = static_cast<uint32_t>(std::clamp<int64_t>(due - now, 0, kLongestSleepMs));
      if (sleep > 0 && pending_.empty())
        vx::WaitProcessing(
            wake_, sleep, [this] { return stop_.IsSet() || !pending_.empty() || !comm_.IsOpen(); });
    }
    // Messages announced and not yet read stay on the device for the next start.
    WriteHealth(false, "");
    comm_.SetActive(false);
  }

 private:
  struct Announced {
    std::string memory;
    int index;
  };

  // Changes to the store's file wake the loop: a send from the command line
  // is taken up at once, without asking the database again and again.
  void WatchStore(const std::string& path) {
    if (path.empty()) return;
    const std::filesystem::path file = std::filesystem::absolute(path);
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return;
    ::inotify_add_watch(inotify_, file.parent_path().c_str(), IN_MODIFY | IN_CLOSE_WRITE);
    watched_ = {file.filename().string(), file.filename().string() + "-wal"};
    notifier_ = std::make_unique<QSocketNotifier>(inotify_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
      alignas(inotify_event) char buffer[4096];
      bool ours = false;
      for (ssize_t n; (n = ::read(inotify_, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(p);
          if (e->len && std::find(watched_.begin(), watched_.end(), e->name) != watched_.end())
            ours = true;
          p += sizeof(inotify_event) + e->len;
        }
      }
      if (ours) wake_.Set();
    });
  }

  void Log(const std::string& line) { log_(modem_.name + ": " + line); }

  bool Open() {
    initDone_.Reset();
    try {
      comm_.SetActive(true);
    } catch (const EvxError& e) {
      return Unavailable(std::string(e.what()));
    }
    if (!comm_.IsOpen()) return Unavailable("the port " + modem_.port + " cannot be opened");
    gsm_.SetActive(true);
    gsm_.Update();
    vx::WaitProcessing(initDone_, vx::kInfinite,
                       [this] { return !gsm_.IsBusy() || !comm_.IsOpen() || stop_.IsSet(); });
    if (stop_.IsSet()) {
      comm_.SetActive(false);
      return false;
    }
    if (!comm_.IsOpen() || !initDone_.IsSet() || gsm_.PINRefused()) {
      const std::string why =
          gsm_.PINRefused() ? "the SIM refused the PIN"
                            : "the device at " + modem_.port + " did not finish its initialisation";
      comm_.SetActive(false);
      return Unavailable(why);
    }
    unavailableSaid_.clear();
    Log("opened " + modem_.port + " (IMEI " + Utf8(gsm_.DeviceIMEI()) + ")");
    // What arrived while no one listened is on the device: read it all first.
    ReadStored();
    WriteHealth(true, "");
    return true;
  }

  bool Unavailable(std::string why) {
    // The port's reasons come in two lines; the log takes one per event.
    for (size_t nl; (nl = why.find('\n')) != std::string::npos;) why.replace(nl, 1, ": ");
    if (why != unavailableSaid_) Log(why + "; trying again");
    unavailableSaid_ = why;
    WriteHealth(false, why);
    return false;
  }

  void WriteHealth(bool online, const std::string& error) {
    ModemHealth h;
    h.name = modem_.name;
    h.port = modem_.port;
    h.imei = Utf8(gsm_.DeviceIMEI());
    h.imsi = Utf8(gsm_.DeviceIMSI());
    if (online) h.signal = gsm_.SignalQuality();
    h.online = online;
    h.lastError = error.empty() ? lastError_ : error;
    h.updatedAt = NowMs();
    store_->UpdateModem(h);
    healthAt_ = h.updatedAt;
  }

  void OnReceived(const std::string& memory, int index, TvxPduSms* sms) {
    if (sms && !sms->IsEmpty()) {
      // Routed straight to the line: the library has acknowledged it already.
      Keep(*sms);
      return;
    }
    pending_.push_back({memory, index});
    wake_.Set();
  }

  // Read, committed, and only then deleted: a crash in between leaves the
  // message on the device, and its second sighting is recognised.
  void DrainIncoming() {
    while (!pending_.empty() && comm_.IsOpen()) {
      const Announced a = pending_.front();
      pending_.pop_front();
      gsm_.SetMemoryRead(a.memory);
      TvxPduSms& sms = gsm_.SmsGet(a.index);
      if (sms.IsEmpty()) continue;
      // The component's own object, used before the next exchange replaces it:
      // a copy by Assign would lose the part numbers and the report's reference.
      Keep(sms);
      if (!gsm_.SmsDelete(a.index))
        Log("message " + a.memory + " " + std::to_string(a.index) +
            " is stored but could not be deleted from the device");
    }
  }

  // New messages may have gone to any memory the phone reads from (a
  // phone's combined memory, say, holds them in its own): each is listed. A
  // combined one is left out where its parts are listed on their own.
  void ReadStored() {
    std::vector<std::string> memories;
    auto has = [&](const std::string& m) {
      return std::find(memories.begin(), memories.end(), m) != memories.end();
    };
    for (const std::string& m : gsm_.MemTypesRead())
      if (m.size() == 2 && !has(m)) memories.push_back(m);
    if (has("SM") && has("ME")) std::erase(memories, std::string("MT"));
    if (memories.empty()) memories.push_back(gsm_.MemoryRead().empty() ? "SM" : gsm_.MemoryRead());
    for (const std::string& memory : memories) {
      std::vector<Announced> found;
      // Only what the phone received (unread or read): messages written or
      // sent from the phone stay where they are.
      gsm_.SetOnSmsListItem([&](vx::Object*, const std::string&, int index, TvxPduSms* sms) {
        const int32_t status = gsm_.LastSmsStatus();
        if (sms && index > 0 && (status == 0 || status == 1)) found.push_back({memory, index});
      });
      gsm_.SetMemoryRead(memory);
      gsm_.SmsList(true, ssAll);
      gsm_.SetOnSmsListItem(nullptr);
      for (const Announced& a : found) pending_.push_back(a);
      DrainIncoming();
    }
  }

  void Keep(TvxPduSms& sms) {
    const int64_t now = NowMs();
    if (sms.Report()) {
      StatusReport r{modem_.name, sms.RefId(), Utf8(sms.Phone()), sms.ReportStatus()};
      const bool matched = store_->AddStatusReport(r, config_.reportWindowMs, now);
      Log("status report for reference " + std::to_string(r.reference) +
          (matched ? "" : " matches no message sent"));
      return;
    }
    IncomingPart p;
    p.modem = modem_.name;
    p.sender = Utf8(sms.ShownPhone());
    p.scTime = TimeStamp(sms.DateTime());
    p.partCount = std::max(sms.PartCount(), 1);
    p.concatRef = p.partCount > 1 ? sms.PartId() : -1;
    p.partNumber = sms.PartNumber();
    p.pdu = sms.GetAsPDU();
    p.text = Utf8(sms.Text());
    const IncomingResult r = store_->AddIncoming(p, now);
    if (!r.stored)
      Log("a message from " + p.sender + " came again; it is stored once");
    else if (r.completed)
      Log("received message " + std::to_string(*r.completed) + " from " + p.sender);
  }

  // Takes the most urgent message and hands it to the modem; false when none waits.
  bool SendOne() {
    const int64_t now = NowMs();
    auto claimed = store_->Claim(modem_.name, now, config_.leaseMs);
    if (!claimed) return false;
    const OutgoingMessage& m = *claimed;
    TvxPduSms sms(false);
    sms.SetPhone(vx::Utf8ToUtf16(m.request.number));
    sms.SetAutoCutText(true);
    sms.SetAlert(m.request.flash);
    sms.SetConfirm(m.request.report);
    sms.SetDateTime(vx::Now());
    sms.SetText(vx::Utf8ToUtf16(m.request.text));
    const int parts = sms.PartCount();
    if (parts > vx::kMaxPduParts) {
      store_->BeginSubmitting(m.id, modem_.name, 0, 0, now, config_.leaseMs);
      store_->RecordRefused(m.id, {}, std::nullopt,
                            "the text needs " + std::to_string(parts) + " parts, more than " +
                                std::to_string(vx::kMaxPduParts),
                            true, config_.retry, NowMs());
      return true;
    }
    // The library numbers long messages itself; this is the number it uses next.
    const int concatRef = gsm_.IdMultiPartPDU() & 0xff;
    // The lease covers the longest the modem may take over every part, so that
    // a long message still going out is not taken for one left in doubt.
    const int64_t lease = config_.leaseMs + int64_t{parts} * kPartBoundMs;
    if (!store_->BeginSubmitting(m.id, modem_.name, concatRef, parts, NowMs(), lease)) return true;
    lastRefusal_.clear();
    gsm_.SmsSend(sms);
    const bool confirmed = gsm_.SmsSendWait();
    std::vector<PartResult> results;
    bool mayHaveGone = false, anyConfirmed = false, anyRefused = false;
    for (const TvxSmsPartOutcome& o : gsm_.SmsSendParts()) {
      switch (o.fate) {
        case TvxSmsPartFate::Confirmed:
          results.push_back({"sent", o.ref});
          anyConfirmed = true;
          break;
        case TvxSmsPartFate::Written:
          results.push_back({"written", std::nullopt});
          mayHaveGone = true;
          break;
        case TvxSmsPartFate::Refused:
          results.push_back({"refused", std::nullopt});
          anyRefused = true;
          break;
        case TvxSmsPartFate::Unsent:
          results.push_back({"pending", std::nullopt});
          break;
      }
    }
    const int64_t after = NowMs();
    if (confirmed || mayHaveGone || anyRefused || anyConfirmed) idleSends_ = 0;
    if (confirmed) {
      store_->RecordSent(m.id, results, after);
      std::string refs;
      for (const PartResult& r : results)
        refs += (refs.empty() ? "" : ", ") + std::to_string(r.reference.value_or(-1));
      Log("message " + std::to_string(m.id) + " sent to " + m.request.number + ", reference " +
          refs);
      return true;
    }
    if (mayHaveGone) {
      const std::string why = comm_.IsOpen() ? "the modem did not answer for a part it was given"
                                             : "the modem went away while it had a part";
      store_->RecordInDoubt(m.id, results, why, after);
      lastError_ = why;
      Log("message " + std::to_string(m.id) + " is in doubt: " + why);
      return true;
    }
    if (anyRefused) {
      const std::optional<int> code = ErrorCode(lastRefusal_);
      const Refusal refusal = RefusalOf(code);
      // Parts already confirmed are not sent twice: the rest is given up.
      store_->RecordRefused(m.id, results, code, refusal.meaning, refusal.final || anyConfirmed,
                            config_.retry, after);
      lastError_ = "message " + std::to_string(m.id) + " refused: " + refusal.meaning;
      Log(lastError_);
      return true;
    }
    // Nothing reached the modem: it goes back to the queue as it was. A modem
    // that keeps taking nothing (silent, or a driver that cannot send) is
    // given the message again less and less often.
    const int64_t pause =
        std::min<int64_t>(int64_t{kReopenPauseMs} << std::min(idleSends_, 8), kLongestIdlePauseMs);
    ++idleSends_;
    lastError_ = "the modem took no part of message " + std::to_string(m.id);
    store_->Release(m.id, lastError_ + "; tried again in " + std::to_string(pause / 1000) + " s",
                    after + pause, after);
    return false;
  }

  void Housekeeping() {
    const int64_t now = NowMs();
    for (int64_t id : store_->ReleaseIncomplete(now - config_.incompleteAfterMs, now))
      Log("message " + std::to_string(id) + " released incomplete");
    if (now - healthAt_ >= kHealthEveryMs && comm_.IsOpen()) {
      gsm_.UpdateSignalInfo();
      WriteHealth(true, "");
    }
  }

  const GatewayConfig& config_;
  const ModemConfig& modem_;
  vx::Event& stop_;
  const LogFn& log_;
  std::unique_ptr<Store> store_;
  TvxComm comm_;
  GatewayGsm gsm_;
  vx::Event initDone_{true};
  vx::Event wake_{false};
  std::deque<Announced> pending_;
  std::string lastRefusal_, lastError_, unavailableSaid_;
  int64_t healthAt_ = 0;
  // Sends in a row of which no part reached the modem.
  int idleSends_ = 0;
  int inotify_ = -1;
  std::vector<std::string> watched_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<Hooks> hooks_;
};

}  // namespace

int RunModemWorker(const GatewayConfig& config, const ModemConfig& modem,
                   const std::string& databaseUrl, vx::Event& stop, const LogFn& log) {
  try {
    Worker worker(config, modem, databaseUrl, stop, log);
    worker.Run();
    return 0;
  } catch (const StoreError& e) {
    log(modem.name + ": " + e.what());
    return 1;
  }
}

}  // namespace vx::gateway
