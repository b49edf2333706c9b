#include "vxgateway_worker.h"

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <utility>

#include <vxcommlib/framework/vxlogfile.h>
#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/portinfo.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/serial/vxcomm.h>

extern char** environ;

namespace vx::gateway {
namespace {

// The longest the loop sleeps without being woken: a bound for what no file
// change announces (a lease lapsing, a not-before time coming).
constexpr int64_t kLongestSleepMs = 30000;
// How long a modem with errors in a row leaves due work to healthy ones.
constexpr int64_t kHesitateMs = 1000;
// How long a port that went away or would not open is left before the next try.
constexpr uint32_t kReopenPauseMs = 2000;
// A port that holds another device or SIM is initialised at every look: it
// is looked at less often, and left in peace meanwhile.
constexpr uint32_t kForeignDevicePauseMs = 10000;
// The longest a message waits for a modem that took nothing of the last ones.
constexpr int64_t kLongestIdlePauseMs = 300000;
// The longest one part of a message keeps the modem: its line's time-out and
// the wait for its confirmation.
constexpr int64_t kPartBoundMs = 20000;
// How often the health of the modem is written while nothing else happens.
constexpr int64_t kHealthEveryMs = 60000;
// How long a part written and not answered in time may still be confirmed.
constexpr int64_t kLateConfirmationMs = 10000;
// How soon a modem looks again when its component had a line of its own out.
constexpr int64_t kBusyRetryMs = 20;
// How long a stop waits for the exchanges under way to end.
constexpr uint32_t kStopGraceMs = 30000;

// The host's own name, as the system knows it.
std::string MachineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

std::string Utf8(const std::u16string& s) {
  return vx::Utf16ToUtf8(s);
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
  Hooks(const ModemConfig& modem, int64_t timeoutMs, Store& store, std::function<void()> wake,
        std::function<void(const std::string&)> log)
      : modem_(modem),
        timeoutMs_(timeoutMs),
        store_(store),
        wake_(std::move(wake)),
        log_(std::move(log)) {}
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
                         wake_();
                       });
    }
    running_.push_back(std::move(r));
  }

  const ModemConfig& modem_;
  const int64_t timeoutMs_;
  Store& store_;
  std::function<void()> wake_;
  std::function<void(const std::string&)> log_;
  std::vector<Running> running_;
};

// The component, with what it lacks for the gateway: word of its port closing.
class GatewayGsm : public TvxGsm {
 public:
  using TvxGsm::TvxGsm;
  bool LineOut() const { return !IsIdle(); }
  void DoMediumClosed() override {
    TvxGsm::DoMediumClosed();
    if (onClosed) onClosed();
  }
  std::function<void()> onClosed;
};

// One modem as a state machine on the main thread. Every exchange with the
// device is a queued operation whose end comes back as an event; the modem
// never waits, so another modem's events run meanwhile and one that is slow,
// silent or gone holds up none of the others. Events only take note and
// schedule the next step: the component is never started again from inside
// its own handler.
class Modem {
 public:
  Modem(const GatewayConfig& config, const ModemConfig& modem, Store& store,
        GatewayMetrics& metrics, LogFn log)
      : config_(config),
        modem_(modem),
        store_(store),
        metrics_(metrics),
        log_(std::move(log)),
        comm_(nullptr),
        gsm_(nullptr) {
    hooks_ = std::make_unique<Hooks>(
        modem, config.onReceiveTimeoutMs, store_, [this] { Kick(); },
        [this](const std::string& line) { Log(line); });
    comm_.SetPortName(modem.port);
    if (modem.baud) comm_.SetBaudRate(static_cast<uint32_t>(modem.baud));
    gsm_.SetPIN(modem.pin);
    gsm_.SetIgnoreInitErrors(true);
    gsm_.SetNewSmsMode(modem.direct ? nsmSkipSave : nsmNotifyOnly);
    // A message or report routed to the line is committed while the device
    // waits for its acknowledgement: one the store cannot take is refused to
    // the network, which delivers it again, rather than acknowledged and lost.
    gsm_.SetOnSmsDirectCommit([this](vx::Object*, TvxPduSms* sms) {
      try {
        Keep(*sms);
      } catch (const StoreError& e) {
        Log(std::string(e.what()) + "; a message routed to the line is refused to the network");
        return false;
      }
      ++directKept_;
      return true;
    });
    if (modem.lineGapMs) gsm_.SetLineGap(static_cast<uint32_t>(*modem.lineGapMs));
    if (!modem.driver.empty()) {
      for (int i = 0; i < gsm_.DriverCount(); ++i)
        if (vx::EqualNoCase(Utf8(gsm_.GetDriver(i)->Caption()), modem.driver)) {
          gsm_.SetAutodetect(false);
          gsm_.SetDriverIndex(i);
        }
    }
    gsm_.SetOnAfterInit([this](vx::Object*) { initOk_ = true; });
    // An initialisation that stops short gives no OnAfterInit: the component
    // falling idle without it says so.
    gsm_.SetOnGsmChangeState([this](vx::Object*) {
      if (busy_ == Busy::Init && !gsm_.IsBusy()) Later([this] { InitEnded(); });
    });
    gsm_.SetOnSmsReceived([this](vx::Object*, const std::string& memory, int index,
                                 TvxPduSms* sms) { OnReceived(memory, index, sms); });
    gsm_.SetOnSmsListItem([this](vx::Object*, const std::string&, int index, TvxPduSms* sms) {
      // Only what the phone received (unread or read): messages written or
      // sent from the phone stay where they are.
      const int32_t status = gsm_.LastSmsStatus();
      if (sms && index > 0 && (status == 0 || status == 1))
        listed_.push_back({gsm_.MemoryRead(), index});
    });
    gsm_.SetOnSequenceEnd(
        [this](vx::Object*, TvxGsmState s, TvxSequenceEnd end) { OnSequenceEnd(s, end); });
    gsm_.SetOnSmsSent([this](vx::Object*, const std::string&, int, TvxPduSms*) {
      if (busy_ == Busy::LateConfirmation) Later([this] { LateConfirmation(false); });
    });
    gsm_.SetOnGsmError([this](vx::Object*, const std::string& text) { lastRefusal_ = text; });
    // Kept before the PDU goes out, so that a crash from here on leaves the
    // part written (it may have gone), not pending. Nothing may be closed or
    // started from inside the send: a store fault is only said, and the
    // message then stays submitting and goes in doubt at worst.
    gsm_.SetOnSmsPartWrite([this](vx::Object*, int32_t part) {
      if (busy_ != Busy::Send) return;
      try {
        store_.RecordPartWritten(sending_.id, part, NowMs());
      } catch (const StoreError& e) {
        Log("part " + std::to_string(part) + " of message " + std::to_string(sending_.id) +
            " is not recorded as written: " + e.what());
      }
    });
    gsm_.onClosed = [this] {
      if (!closing_) Later([this] { PortGone(); });
    };
    comm_.SetDataProcessor(&gsm_);
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Step(); });
  }

  ~Modem() {
    *alive_ = false;
    gsm_.onClosed = nullptr;
    gsm_.SetOnGsmChangeState(nullptr);
    gsm_.SetOnSequenceEnd(nullptr);
  }
  Modem(const Modem&) = delete;
  Modem& operator=(const Modem&) = delete;

  // One log for every modem: each line names its modem.
  void SetLibraryLog(TvxCustomLogFile* log) {
    comm_.SetLog(log);
    gsm_.SetLog(log);
    comm_.SetLogPrefix(modem_.name + " " + comm_.LogPrefix());
    gsm_.SetLogPrefix(modem_.name + " " + gsm_.LogPrefix());
  }

  void Start() {
    Guarded([this] {
      store_.SetModemRoute(modem_.name,
                           ModemRoute{modem_.groups, modem_.maxPerMinute, modem_.maxPerDay});
      if (const auto last = store_.LastConcatRef(modem_.name))
        gsm_.SetIdMultiPartPDU((*last + 1) & 0xff);
    });
    Kick();
  }

  // Something may be due: the next step runs from the event loop.
  void Kick() {
    if (stepPosted_) return;
    stepPosted_ = true;
    Later([this] {
      stepPosted_ = false;
      Step();
    });
  }

  // No new exchange starts; the one under way may end.
  void BeginStop() {
    stopping_ = true;
    timer_.stop();
    // Those the database cannot take now lapse as their leases say.
    try {
      PayOwed();
    } catch (const StoreError&) {
    }
    GiveBack("the gateway stopped before it was sent");
  }
  // Nothing of its own under way, not even a line of the component's: it may
  // be closed and destroyed from outside its events.
  bool Droppable() const { return busy_ == Busy::None && !gsm_.LineOut(); }
  // A message or part handed to the device is seen to its end first, and
  // messages the component holds are handed over.
  bool Settled() const {
    return busy_ != Busy::Send && busy_ != Busy::LateConfirmation && busy_ != Busy::Read &&
           busy_ != Busy::Delete && !(open_ && gsm_.MessagesWaiting());
  }
  const std::string& Name() const { return modem_.name; }
  // As its host's heartbeat tells it.
  const char* State() const { return !open_ ? "offline" : sick_ ? "sick" : "online"; }

  // The database is back: what the device received meanwhile is still on it
  // (nothing is deleted before it is stored), and is listed again.
  void DatabaseBack() {
    if (open_ && known_) QueueListings();
    Kick();
  }

  // Messages announced and not yet read stay on the device for the next start.
  void Close() {
    GiveBack("its modem closed before it was sent");
    open_ = false;
    known_ = false;
    // The next opening is a first reset step in itself.
    resetDue_ = false;
    closing_ = true;
    comm_.SetActive(false);
    closing_ = false;
    Guarded([this] { WriteHealth(false, ""); });
  }

 private:
  enum class Busy { None, Init, List, Read, Delete, Send, LateConfirmation, Health, Radio };
  struct Announced {
    std::string memory;
    int index = 0;
  };

  void Log(const std::string& line) { log_(modem_.name + ": " + line); }

  // Runs fn from the event loop, unless the modem is gone by then.
  void Later(std::function<void()> fn) {
    vx::MainThread::Post([alive = alive_, fn = std::move(fn)] {
      if (*alive) fn();
    });
  }

  // A store fault ends nothing but this modem's turn: the port is left and
  // opened again after the pause, when the store may answer again. While the
  // database is gone (said once for all modems) a modem that knows its device
  // keeps it and waits, to be kicked once the database is back.
  template <typename Fn>
  void Guarded(Fn&& fn) {
    try {
      fn();
    } catch (const StoreError& e) {
      if (!store_.Link().up) {
        busy_ = Busy::None;
        if (open_ && !known_) Close();
        Arm(kLongestSleepMs);
        return;
      }
      Log(e.what());
      if (open_) Close();
      busy_ = Busy::None;
      reopenAt_ = NowMs() + kReopenPauseMs;
      Arm(kReopenPauseMs);
    }
  }

  void Arm(int64_t ms) {
    if (stopping_) return;
    timer_.start(static_cast<int>(std::clamp<int64_t>(ms, 10, kLongestSleepMs)));
  }

  void Step() {
    if (stopping_ || busy_ != Busy::None) return;
    Guarded([this] { Next(); });
  }

  void Next() {
    const int64_t now = NowMs();
    if (!store_.Link().up) {
      // Parked: the daemon kicks every modem once the database is back.
      if (!open_) return Arm(kLongestSleepMs);
    } else {
      // What the store is owed goes first, whatever the port does.
      PayOwed();
    }
    if (!open_) {
      if (now >= reopenAt_)
        Open();
      else
        Arm(reopenAt_ - now);
      return;
    }
    // A line of the component's own is out (a notification's handler asks
    // the device something and waits): a queued operation now would write
    // between its line and its reply.
    if (gsm_.LineOut()) {
      Arm(kBusyRetryMs);
      return;
    }
    if (std::exchange(resetDue_, false)) return ResetStep();
    if (deleteNext_) {
      deleteNext_ = false;
      busy_ = Busy::Delete;
      gsm_.SetMemoryRead(reading_.memory);
      gsm_.SmsDeleteQueued(reading_.index);
      return;
    }
    // Nothing is read that could not be stored, and nothing new claimed,
    // until the database is back.
    if (!store_.Link().up) return Arm(kLongestSleepMs);
    // Read, committed, and only then deleted: a crash in between leaves the
    // message on the device, and its second sighting is recognised.
    if (!pending_.empty()) {
      const Announced a = pending_.front();
      pending_.pop_front();
      reading_ = a;
      busy_ = Busy::Read;
      gsm_.SetMemoryRead(a.memory);
      gsm_.SmsReadQueued(a.index);
      return;
    }
    if (!toList_.empty()) {
      busy_ = Busy::List;
      listed_.clear();
      gsm_.SetMemoryRead(toList_.front());
      toList_.pop_front();
      gsm_.SmsList(false, ssAll);
      return;
    }
    if (now >= healthDue_) {
      healthDue_ = now + config_.healthEveryMs;
      busy_ = Busy::Health;
      gsm_.UpdateHealthQueued();
      return;
    }
    if (std::exchange(sayOnline_, false)) WriteHealth(true, "");
    hooks_->Start();
    Housekeeping(now);
    // A sick modem takes no message: those for any modem go to the healthy
    // ones, those for it alone wait until it is well again.
    if (!sick_ && !Hesitating(now) && StartSend(now)) return;
    int64_t due = store_.NextDue(modem_.name, now).value_or(now + kLongestSleepMs);
    if (hesitateUntil_ > now) due = std::max(due, hesitateUntil_);
    if (const auto hookDue = hooks_->Poll())
      due = std::min(due, now + std::max<int64_t>(*hookDue, 50));
    if (healthAt_ + kHealthEveryMs < due) due = healthAt_ + kHealthEveryMs;
    if (healthDue_ < due) due = healthDue_;
    Arm(due - now);
  }

  // --- opening and closing

  void Open() {
    initOk_ = false;
    directKept_ = 0;
    // Busy from here: finding the driver waits for the device's answers, and
    // nothing of this modem may start meanwhile.
    busy_ = Busy::Init;
    open_ = true;
    std::string refused;
    try {
      comm_.SetActive(true);
    } catch (const EvxError& e) {
      refused = e.what();
    }
    if (!comm_.IsOpen()) {
      busy_ = Busy::None;
      open_ = false;
      // Another daemon or a terminal program has it: said so plainly, since
      // only the person running both can settle it.
      if (comm_.OpenError() == EBUSY)
        return Unavailable("the port " + modem_.port + " is in use by another program");
      return Unavailable(refused.empty() ? "the port " + modem_.port + " cannot be opened"
                                         : refused);
    }
    // An active component initialises the device as its port opens.
    if (!gsm_.Active()) {
      gsm_.SetActive(true);
      gsm_.Update();
    }
    Later([this] { InitEnded(); });
  }

  void InitEnded() {
    if (busy_ != Busy::Init || gsm_.IsBusy()) return;
    busy_ = Busy::None;
    if (!open_) return;
    Guarded([this] {
      if (!comm_.IsOpen() || !initOk_ || gsm_.PINRefused()) {
        const std::string why = gsm_.PINRefused() ? "the SIM refused the PIN"
                                                  : "the device at " + modem_.port +
                                                        " did not finish its initialisation";
        Close();
        return Unavailable(why);
      }
      if (!KnowsIdentity()) return;
      known_ = true;
      unavailableSaid_.clear();
      // The driver found is kept: finding it again waits for the device's
      // answers, and a port that comes back holds the same modem.
      gsm_.SetAutodetect(false);
      Log("opened " + modem_.port + " (" + IdentityText(imei_, imsi_) + ")");
      // Online once what arrived while no one listened is read, and its
      // health asked.
      QueueListings();
      healthDue_ = 0;
      sayOnline_ = true;
      Kick();
    });
  }

  static std::string IdentityText(const std::string& imei, const std::string& imsi) {
    return "IMEI " + (imei.empty() ? std::string("unknown") : imei) + ", IMSI " +
           (imsi.empty() ? std::string("unknown") : imsi);
  }

  // The device and SIM on the port are the ones this modem's counts, history
  // and queue belong to, wherever the port now leads. Another one is not taken
  // under this name: it would send what was queued for a SIM from another
  // number, and its counts would run on as the old one's. It is left alone
  // until the right one comes back or `vxgsmd forget` lets the name go. A
  // part either side does not know (a SIM not ready, a driver with no IMEI
  // line) tells nothing apart.
  // The parts this modem is known by, read back as such: an IMEI of 14 to 17
  // digits, an IMSI of 5 to 15, and not one for the other.
  static bool ClearIdentity(const std::string& imei, const std::string& imsi,
                            const std::string& boundImei, const std::string& boundImsi) {
    auto digits = [](const std::string& s, size_t min, size_t max) {
      return s.size() >= min && s.size() <= max &&
             s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!boundImei.empty() && (!digits(imei, 14, 17) || imei == boundImsi)) return false;
    if (!boundImsi.empty() && (!digits(imsi, 5, 15) || imsi == boundImei)) return false;
    return true;
  }

  bool KnowsIdentity() {
    const std::string imei = Utf8(gsm_.DeviceIMEI()), imsi = Utf8(gsm_.DeviceIMSI());
    std::string boundImei, boundImsi;
    for (const ModemHealth& h : store_.Modems())
      if (h.name == modem_.name) boundImei = h.imei, boundImsi = h.imsi;
    auto differ = [](const std::string& a, const std::string& b) {
      return !a.empty() && !b.empty() && a != b;
    };
    // A reply left over from before (a program killed in the middle of an
    // exchange) shifts the answers by a line: what the device said is then no
    // identity, neither this modem's nor another's, and the port is looked at
    // again soon.
    if (!ClearIdentity(imei, imsi, boundImei, boundImsi)) {
      Close();
      Unavailable("the device at " + modem_.port + " did not tell a clear IMEI and IMSI (" +
                  IdentityText(imei, imsi) + ")");
      return false;
    }
    if (differ(imei, boundImei) || differ(imsi, boundImsi)) {
      imei_ = boundImei;
      imsi_ = boundImsi;
      Close();
      Unavailable("the port " + modem_.port + " now holds " + IdentityText(imei, imsi) +
                      ", not this modem's " + IdentityText(boundImei, boundImsi) +
                      "; it is taken up only after 'vxgsmd forget " + modem_.name + "'",
                  kForeignDevicePauseMs);
      return false;
    }
    imei_ = boundImei.empty() ? imei : boundImei;
    imsi_ = boundImsi.empty() ? imsi : boundImsi;
    if (imei_ != boundImei || imsi_ != boundImsi)
      store_.SetModemIdentity(modem_.name, imei_, imsi_);
    return true;
  }

  // The port went away under the modem: what was under way has ended with it
  // (its end came first), and the port is opened again after the pause.
  void PortGone() {
    if (!open_) return;
    if (busy_ == Busy::Send || busy_ == Busy::LateConfirmation) Guarded([this] { SendEnded(); });
    busy_ = Busy::None;
    pending_.clear();
    toList_.clear();
    deleteNext_ = false;
    sayOnline_ = false;
    Close();
    Guarded([this] { Unavailable("the port " + modem_.port + " went away"); });
  }

  void Unavailable(std::string why, uint32_t pauseMs = kReopenPauseMs) {
    // The port's reasons come in two lines; the log takes one per event.
    for (size_t nl; (nl = why.find('\n')) != std::string::npos;) why.replace(nl, 1, ": ");
    if (why != unavailableSaid_) Log(why + "; trying again");
    unavailableSaid_ = why;
    WriteHealth(false, why);
    reopenAt_ = NowMs() + pauseMs;
    Arm(pauseMs);
  }

  void WriteHealth(bool online, const std::string& error) {
    ModemHealth h;
    h.name = modem_.name;
    h.port = modem_.port;
    h.imei = imei_;
    h.imsi = imsi_;
    if (online) {
      h.signal = gsm_.SignalQuality();
      if (gsm_.NetworkRegistration() >= 0) h.registered = gsm_.Registered();
      h.operatorName = gsm_.OperatorName();
    }
    h.online = online;
    h.lastError = error.empty() ? lastError_ : error;
    h.updatedAt = NowMs();
    store_.UpdateModem(h);
    healthAt_ = h.updatedAt;
  }

  void Housekeeping(int64_t now) {
    for (int64_t id : store_.ReleaseIncomplete(now - config_.incompleteAfterMs, now))
      Log("message " + std::to_string(id) + " released incomplete");
    if (now - healthAt_ >= kHealthEveryMs) WriteHealth(true, "");
  }

  // --- health and healing

  // A modem with errors in a row claims a moment after it could have, so
  // that a healthy one, here or on another host, takes the work first.
  bool Hesitating(int64_t now) {
    if (errorsInRow_ == 0 || !batch_.empty()) {
      hesitateUntil_ = 0;
      return false;
    }
    // The moment begins when the modem first would have claimed; one long
    // over was for work gone meanwhile.
    if (hesitateUntil_ == 0 || now > hesitateUntil_ + kHesitateMs)
      hesitateUntil_ = now + kHesitateMs;
    if (now < hesitateUntil_) return true;
    hesitateUntil_ = 0;
    return false;
  }

  void Succeeded() {
    errorsInRow_ = 0;
    resetStep_ = 0;
    if (std::exchange(sick_, false)) Log("healthy again");
  }

  // One error more in a row; past the limit, the modem is reset one step
  // further than the last time, from the event loop.
  void Failed(const std::string& why) {
    lastError_ = why;
    ++errorsInRow_;
    if (config_.resetAfter > 0 && errorsInRow_ >= config_.resetAfter) {
      resetDue_ = true;
      Kick();
    }
  }

  void ResetStep() {
    static constexpr const char* kSteps[] = {"the port is opened again",
                                             "the modem is reset (ATZ) and initialised again",
                                             "the radio is turned off and on"};
    const int step = resetStep_;
    resetStep_ = (resetStep_ + 1) % 3;
    Log(std::to_string(errorsInRow_) + " errors in a row, the last: " + lastError_ +
        "; reset step " + std::to_string(step + 1) + " of 3: " + kSteps[step]);
    errorsInRow_ = 0;
    sick_ = true;
    GiveBack("its modem is being reset");
    lastError_ = "reset step " + std::to_string(step + 1) + " of 3 after errors in a row";
    if (step == 0) {
      Close();
      reopenAt_ = NowMs();
      Kick();
    } else if (step == 1) {
      // The initialisation begins with ATZ; the port stays open.
      initOk_ = false;
      busy_ = Busy::Init;
      gsm_.Update();
      Later([this] { InitEnded(); });
    } else {
      busy_ = Busy::Radio;
      gsm_.RadioCycleQueued();
    }
  }

  // --- receiving

  // New messages may have gone to any memory the phone reads from (a
  // phone's combined memory, say, holds them in its own): each is listed. A
  // combined one is left out where its parts are listed on their own.
  void QueueListings() {
    std::vector<std::string> memories;
    auto has = [&](const std::string& m) {
      return std::find(memories.begin(), memories.end(), m) != memories.end();
    };
    for (const std::string& m : gsm_.MemTypesRead())
      if (m.size() == 2 && !has(m)) memories.push_back(m);
    if (has("SM") && has("ME")) std::erase(memories, std::string("MT"));
    if (memories.empty()) memories.push_back(gsm_.MemoryRead().empty() ? "SM" : gsm_.MemoryRead());
    toList_.assign(memories.begin(), memories.end());
  }

  void OnReceived(const std::string& memory, int index, TvxPduSms* sms) {
    if (sms && !sms->IsEmpty()) {
      // Routed to the line: kept before its acknowledgement, unless it could
      // not be read then.
      if (directKept_ > 0)
        --directKept_;
      else
        Guarded([&] { Keep(*sms); });
      return;
    }
    pending_.push_back({memory, index});
    Kick();
  }

  void OnSequenceEnd(TvxGsmState s, TvxSequenceEnd end) {
    if (s == gsSmsRead && busy_ == Busy::Read && end == seTimedOut)
      Failed("the modem did not answer a read");
    if (s == gsSmsList && busy_ == Busy::List) {
      // What was listed is read one by one, each then deleted.
      // An index already announced is read once.
      for (const Announced& a : listed_)
        if (std::none_of(pending_.begin(), pending_.end(), [&](const Announced& p) {
              return p.memory == a.memory && p.index == a.index;
            }))
          pending_.push_back(a);
      listed_.clear();
      Done();
    } else if (s == gsSmsRead && busy_ == Busy::Read) {
      // The component's own object, used before anything replaces it: a copy
      // by Assign would lose the part numbers and the report's reference.
      TvxPduSms& sms = gsm_.PduSms();
      if (end != seFinished || sms.IsEmpty()) {
        // Left on the device, it would wait for the next opening: its memory
        // is listed again, and what it still holds is read from there.
        Log("message " + reading_.memory + " " + std::to_string(reading_.index) +
            " could not be read; its memory is listed again");
        if (std::find(toList_.begin(), toList_.end(), reading_.memory) == toList_.end())
          toList_.push_back(reading_.memory);
        return Done();
      }
      bool kept = false;
      Guarded([&] {
        Keep(sms);
        kept = true;
      });
      if (!kept) return;
      deleteNext_ = true;
      Done();
    } else if (s == gsSmsDelete && busy_ == Busy::Delete) {
      if (end != seFinished)
        Log("message " + reading_.memory + " " + std::to_string(reading_.index) +
            " is stored but could not be deleted from the device");
      Done();
    } else if (s == gsSmsSend && busy_ == Busy::Send) {
      sendEnd_ = end;
      Later([this] { Guarded([this] { SendEnded(); }); });
    } else if (s == gsHealth && busy_ == Busy::Health) {
      // A device that does not tell its registration is judged by answering.
      if (end == seTimedOut)
        Failed("the modem did not answer the health query");
      else if (gsm_.NetworkRegistration() >= 0 && !gsm_.Registered())
        Failed("the modem is not registered on the network");
      else
        Succeeded();
      Guarded([this] { WriteHealth(true, ""); });
      Done();
    } else if (s == gsRadioCycle && busy_ == Busy::Radio) {
      if (end != seFinished)
        Log(std::string("the radio could not be turned off and on: ") +
            TvxGsm::SequenceEndName(end));
      healthDue_ = 0;
      Done();
    }
  }

  void Done() {
    busy_ = Busy::None;
    Kick();
  }

  void Keep(TvxPduSms& sms) {
    const int64_t now = NowMs();
    if (sms.Report()) {
      StatusReport r{modem_.name, sms.RefId(), Utf8(sms.Phone()), sms.ReportStatus()};
      const bool matched = store_.AddStatusReport(r, config_.reportWindowMs, now);
      Log("status report for reference " + std::to_string(r.reference) +
          (matched ? "" : " matches no part confirmed so far"));
      return;
    }
    IncomingPart p;
    p.modem = modem_.name;
    p.sender = Utf8(sms.ShownPhone());
    p.scTime = vx::FormatDateTime(sms.DateTime(), ' ');
    p.partCount = std::max(sms.PartCount(), 1);
    p.concatRef = p.partCount > 1 ? sms.PartId() : -1;
    p.partNumber = sms.PartNumber();
    p.pdu = sms.GetAsPDU();
    p.text = Utf8(sms.Text());
    const IncomingResult r = store_.AddIncoming(p, now);
    if (!r.stored)
      Log("a message from " + p.sender + " came again; it is stored once");
    else if (r.completed)
      Log("received message " + std::to_string(*r.completed) + " from " + p.sender);
  }

  // --- sending

  // Hands the next message of the batch to the modem, claiming a new batch
  // when it is used up; false when none waits.
  bool StartSend(int64_t now) {
    if (batch_.empty()) {
      auto claimed = store_.ClaimMany(modem_.name, now, config_.leaseMs, config_.claimBatch);
      batch_.assign(std::make_move_iterator(claimed.begin()),
                    std::make_move_iterator(claimed.end()));
    }
    if (batch_.empty()) return false;
    const OutgoingMessage m = std::move(batch_.front());
    batch_.pop_front();
    TvxPduSms sms(false);
    sms.SetPhone(vx::Utf8ToUtf16(m.request.number));
    sms.SetAutoCutText(true);
    sms.SetAlert(m.request.flash);
    sms.SetConfirm(m.request.report);
    sms.SetDateTime(vx::Now());
    sms.SetText(vx::Utf8ToUtf16(m.request.text));
    const int parts = sms.PartCount();
    if (parts > vx::kMaxPduParts) {
      // Cancelled meanwhile: it stays so.
      if (store_.BeginSubmitting(m.id, modem_.name, 0, 0, now, config_.leaseMs))
        store_.RecordRefused(m.id, modem_.name, {}, std::nullopt,
                             "the text needs " + std::to_string(parts) + " parts, more than " +
                                 std::to_string(vx::kMaxPduParts),
                             true, config_.retry, NowMs());
      Kick();
      return true;
    }
    // The library numbers long messages itself; this is the number it uses next.
    const int concatRef = gsm_.IdMultiPartPDU() & 0xff;
    // The lease covers the longest the modem may take over every part, so that
    // a long message still going out is not taken for one left in doubt.
    const int64_t lease = config_.leaseMs + int64_t{parts} * kPartBoundMs;
    if (!store_.BeginSubmitting(m.id, modem_.name, concatRef, parts, NowMs(), lease)) {
      Kick();
      return true;
    }
    sending_ = m;
    sendBegan_ = NowMs();
    sendEnd_ = seStopped;
    lastRefusal_.clear();
    busy_ = Busy::Send;
    gsm_.SmsSend(sms);
    return true;
  }

  // The end of a send as the store is to know it. Without the database it is
  // kept and written once the database is back, as of when it happened: the
  // store then takes it or, when the message went to another modem
  // meanwhile, only notes it in the history.
  void Owe(std::function<void()> write) {
    try {
      write();
    } catch (const StoreError&) {
      if (store_.Link().up) throw;
      owed_.push_back(std::move(write));
    }
  }

  // In order; a write the store refuses for another reason than a database
  // gone is not tried again: its message lapses as its lease says.
  void PayOwed() {
    while (!owed_.empty()) {
      std::function<void()> write = std::move(owed_.front());
      owed_.pop_front();
      try {
        write();
      } catch (const StoreError& e) {
        if (!store_.Link().up) {
          owed_.push_front(std::move(write));
          throw;
        }
        Log(std::string("the end of a send is not recorded: ") + e.what());
      }
    }
  }

  // What the batch holds goes back to the queue at once, for any modem to
  // take; the store leaves alone what is no longer this modem's. Failing
  // that, the leases lapse and the sweep queues them again.
  void GiveBack(const std::string& why) {
    if (batch_.empty()) return;
    std::vector<int64_t> ids;
    for (const OutgoingMessage& m : batch_) ids.push_back(m.id);
    batch_.clear();
    try {
      store_.Unclaim(ids, modem_.name, why, NowMs());
    } catch (const StoreError& e) {
      Log(std::string("the messages claimed and not begun stay claimed until their lease "
                      "lapses: ") +
          e.what());
    }
  }

  // The send's lines are over. A part written whose answer did not come in
  // time may still be confirmed late: when it is all that is missing, the
  // confirmation is waited for a while, as a waiting send would.
  void SendEnded() {
    if (busy_ != Busy::Send && busy_ != Busy::LateConfirmation) return;
    const auto& fates = gsm_.SmsSendParts();
    const bool onlyLastOpen = !fates.empty() && fates.back().fate == TvxSmsPartFate::Written &&
                              std::all_of(fates.begin(), fates.end() - 1, [](const auto& p) {
                                return p.fate == TvxSmsPartFate::Confirmed;
                              });
    if (busy_ == Busy::Send && sendEnd_ == seTimedOut && onlyLastOpen && comm_.IsOpen()) {
      busy_ = Busy::LateConfirmation;
      const uint64_t turn = ++lateTurn_;
      QTimer::singleShot(static_cast<int>(kLateConfirmationMs), &timer_, [this, turn] {
        if (turn == lateTurn_) LateConfirmation(true);
      });
      return;
    }
    RecordSend(sendEnd_ == seFinished);
  }

  void LateConfirmation(bool over) {
    if (busy_ != Busy::LateConfirmation) return;
    const auto& fates = gsm_.SmsSendParts();
    const bool all = std::all_of(fates.begin(), fates.end(),
                                 [](const auto& p) { return p.fate == TvxSmsPartFate::Confirmed; });
    if (!all && !over) return;
    ++lateTurn_;
    Guarded([this] { RecordSend(false); });
  }

  void RecordSend(bool finished) {
    const OutgoingMessage& m = sending_;
    busy_ = Busy::None;
    std::vector<PartResult> results;
    bool mayHaveGone = false, anyConfirmed = false, anyRefused = false, allConfirmed = true;
    for (const TvxSmsPartOutcome& o : gsm_.SmsSendParts()) {
      allConfirmed = allConfirmed && o.fate == TvxSmsPartFate::Confirmed;
      switch (o.fate) {
        case TvxSmsPartFate::Confirmed:
          results.push_back({"sent", o.ref});
          anyConfirmed = true;
          break;
        case TvxSmsPartFate::Unsent:
          // Every line of a send that finished was answered: a part it did
          // not confirm went out all the same.
          if (!finished) {
            results.push_back({"pending", std::nullopt});
            break;
          }
          [[fallthrough]];
        case TvxSmsPartFate::Written:
          results.push_back({"written", std::nullopt});
          mayHaveGone = true;
          break;
        case TvxSmsPartFate::Refused:
          results.push_back({"refused", std::nullopt});
          anyRefused = true;
          break;
      }
    }
    const bool confirmed = !results.empty() && allConfirmed;
    const int64_t after = NowMs();
    if (confirmed || mayHaveGone || anyRefused || anyConfirmed) idleSends_ = 0;
    Kick();
    const int64_t id = m.id;
    if (confirmed) {
      Owe([=, this] { store_.RecordSent(id, modem_.name, results, after); });
      metrics_.Sent(modem_.name, after - sendBegan_);
      std::string refs;
      for (const PartResult& r : results)
        refs += (refs.empty() ? "" : ", ") + std::to_string(r.reference.value_or(-1));
      Log("message " + std::to_string(m.id) + " sent to " + m.request.number + ", reference " +
          refs);
      Succeeded();
      return;
    }
    if (mayHaveGone) {
      const std::string why = comm_.IsOpen() ? "the modem did not answer for a part it was given"
                                             : "the modem went away while it had a part";
      Owe([=, this] { store_.RecordInDoubt(id, modem_.name, results, why, after); });
      lastError_ = why;
      Log("message " + std::to_string(m.id) + " is in doubt: " + why);
      if (comm_.IsOpen()) Failed(why);
      return;
    }
    if (anyRefused) {
      const std::optional<int> code = ErrorCode(lastRefusal_);
      const Refusal refusal = RefusalOf(code);
      // Parts already confirmed are not sent twice: the rest is given up.
      const bool final = refusal.final || anyConfirmed;
      const std::string meaning = refusal.meaning;
      Owe([=, this] {
        store_.RecordRefused(id, modem_.name, results, code, meaning, final, config_.retry, after);
      });
      metrics_.Refused(modem_.name, code);
      lastError_ = "message " + std::to_string(m.id) + " refused: " + refusal.meaning;
      Log(lastError_);
      // No SIM, no network or no service centre is the modem's trouble; any
      // other refusal is the network answering, and the modem works.
      if (code == 310 || code == 330 || code == 331 || code == 332)
        Failed(lastError_);
      else
        Succeeded();
      return;
    }
    // Nothing reached the modem: it goes back to the queue as it was. A modem
    // that keeps taking nothing (silent, or a driver that cannot send) is
    // given the message again less and less often.
    const int64_t pause =
        std::min<int64_t>(int64_t{kReopenPauseMs} << std::min(idleSends_, 8), kLongestIdlePauseMs);
    ++idleSends_;
    lastError_ = "the modem took no part of message " + std::to_string(m.id);
    const std::string why = lastError_ + "; tried again in " + std::to_string(pause / 1000) + " s";
    Owe([=, this] { store_.Release(id, why, after + pause, after); });
    // A port gone is opened again anyway: no reset step on top of that.
    if (comm_.IsOpen()) Failed(lastError_);
  }

  const GatewayConfig& config_;
  const ModemConfig& modem_;
  Store& store_;
  GatewayMetrics& metrics_;
  LogFn log_;
  TvxComm comm_;
  GatewayGsm gsm_;
  QTimer timer_;
  std::unique_ptr<Hooks> hooks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Busy busy_ = Busy::None;
  bool open_ = false, initOk_ = false, closing_ = false, stopping_ = false, stepPosted_ = false;
  // The message read last is committed and goes from the device next.
  bool deleteNext_ = false;
  // Opened, and its health not yet written so.
  bool sayOnline_ = false;
  // Opened, and the device found to be the one this modem stands for.
  bool known_ = false;
  // Ends of sends the store could not take while its database was gone, in
  // the order they happened.
  std::deque<std::function<void()>> owed_;
  int64_t reopenAt_ = 0;
  std::deque<Announced> pending_;
  std::deque<std::string> toList_;
  std::vector<Announced> listed_;
  Announced reading_;
  OutgoingMessage sending_;
  // Claimed and not yet begun, in the order they go.
  std::deque<OutgoingMessage> batch_;
  int64_t sendBegan_ = 0;
  TvxSequenceEnd sendEnd_ = seFinished;
  uint64_t lateTurn_ = 0;
  std::string lastRefusal_, lastError_, unavailableSaid_;
  // The identity this modem's name stands for, as the store had it at the last opening.
  std::string imei_, imsi_;
  int64_t healthAt_ = 0;
  // Sends in a row of which no part reached the modem.
  int idleSends_ = 0;
  // Messages routed to the line, kept and not yet handed on by the component.
  int directKept_ = 0;
  // Health: when it is asked next, the errors in a row since the last
  // success, the next reset step, and whether the modem is being healed.
  int64_t healthDue_ = 0;
  int errorsInRow_ = 0, resetStep_ = 0;
  bool sick_ = false, resetDue_ = false;
  // Until when a modem with errors in a row leaves the work to others; 0: it
  // does not.
  int64_t hesitateUntil_ = 0;
};

// A port looked at for port = auto: opened with nothing initialised, asked
// its IMEI and IMSI (queued, so no other modem waits), and closed again. A
// device that gives an IMEI answers as a GSM device.
class Probe {
 public:
  Probe(const ModemConfig& like, std::string path, std::function<void()> ended)
      : path_(std::move(path)), ended_(std::move(ended)), comm_(nullptr), gsm_(nullptr) {
    comm_.SetPortName(path_);
    if (like.baud) comm_.SetBaudRate(static_cast<uint32_t>(like.baud));
    // Inactive while the port opens: the device is asked, not initialised.
    gsm_.SetActive(false);
    gsm_.SetAutodetect(false);
    gsm_.SetOnSequenceEnd([this](vx::Object*, TvxGsmState s, TvxSequenceEnd) {
      if (s == gsIdentity) End();
    });
    gsm_.onClosed = [this] { End(); };
    comm_.SetDataProcessor(&gsm_);
  }
  ~Probe() {
    *alive_ = false;
    gsm_.onClosed = nullptr;
    gsm_.SetOnSequenceEnd(nullptr);
    comm_.SetActive(false);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  void Start() {
    try {
      comm_.SetActive(true);
    } catch (const EvxError&) {
    }
    if (!comm_.IsOpen()) return End();
    gsm_.SetActive(true);
    gsm_.IdentityQueued();
  }
  bool Over() const { return over_; }
  const std::string& Path() const { return path_; }
  std::string Imei() const { return Utf8(gsm_.DeviceIMEI()); }

 private:
  void End() {
    if (over_) return;
    over_ = true;
    vx::MainThread::Post([alive = alive_, ended = ended_] {
      if (*alive) ended();
    });
  }

  std::string path_;
  std::function<void()> ended_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool over_ = false;
  TvxComm comm_;
  GatewayGsm gsm_;
};

// port = auto: every port listed (the machine's serial ports, or the entries
// of auto_ports) that no configured modem has and that answers as a GSM
// device becomes a modem of its own, named after the section and its IMEI,
// so that it keeps its name, counts and queue on whatever path it comes back.
// A port no longer listed is dropped. The list is read every 2 s: a directory
// listing, and nothing opened that was opened before.
class AutoModems {
 public:
  AutoModems(const GatewayConfig& config, const ModemConfig& like, Store& store,
             GatewayMetrics& metrics, LogFn log, TvxCustomLogFile* libraryLog)
      : config_(config),
        like_(like),
        store_(store),
        metrics_(metrics),
        log_(std::move(log)),
        libraryLog_(libraryLog) {
    for (const ModemConfig& m : config.modems)
      if (!m.IsAuto()) configured_.push_back(m.port);
    timer_.setInterval(static_cast<int>(kReopenPauseMs));
    QObject::connect(&timer_, &QTimer::timeout, [this] { Scan(); });
  }
  AutoModems(const AutoModems&) = delete;
  AutoModems& operator=(const AutoModems&) = delete;

  void Start() {
    Scan();
    timer_.start();
  }
  void BeginStop() {
    timer_.stop();
    probes_.clear();
    for (auto& f : found_) f.modem->BeginStop();
  }
  bool Settled() const {
    return std::all_of(found_.begin(), found_.end(),
                       [](const Found& f) { return f.modem->Settled(); });
  }
  void Close() {
    for (auto& f : found_) f.modem->Close();
  }
  template <typename Fn>
  void Each(Fn&& fn) const {
    for (const auto& f : found_) fn(*f.modem);
  }

 private:
  // A port that did not answer is looked at again after this long, not at
  // every listing: it may be some other device, which is left in peace.
  static constexpr int64_t kNotAModemPauseMs = 60000;

  struct Found {
    std::unique_ptr<ModemConfig> config;
    std::unique_ptr<Modem> modem;
    // What its path led to when it was found: the modem holds that device
    // also when the path is gone or leads elsewhere now.
    std::string device;
  };

  static std::string DeviceOf(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path device = std::filesystem::canonical(path, ec);
    return ec ? std::string() : device.string();
  }

  std::vector<std::string> Listed() const {
    std::vector<std::string> paths;
    if (like_.autoPorts.empty()) {
      for (const vx::SerialPortInfo& p : vx::ListSerialPorts()) paths.push_back(p.Path);
      return paths;
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(like_.autoPorts, ec))
      paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  void Scan() {
    const int64_t now = NowMs();
    std::vector<std::string> listed;
    // The device each listed path leads to: a link and its target are one port.
    std::vector<std::string> devices;
    for (const std::string& path : Listed()) {
      const std::string device = DeviceOf(path);
      if (device.empty()) continue;
      listed.push_back(path);
      devices.push_back(device);
    }
    auto isListed = [&](const std::string& path) {
      return std::find(listed.begin(), listed.end(), path) != listed.end();
    };
    for (auto it = found_.begin(); it != found_.end();) {
      if (isListed(it->config->port) || !it->modem->Droppable()) {
        ++it;
        continue;
      }
      log_(it->config->name + ": the port " + it->config->port + " is gone; the modem is dropped");
      it->modem->BeginStop();
      it->modem->Close();
      it = found_.erase(it);
    }
    std::vector<std::string> taken;
    for (const std::string& port : configured_) taken.push_back(DeviceOf(port));
    for (const Found& f : found_) taken.push_back(f.device);
    for (const auto& [path, probe] : probes_) taken.push_back(DeviceOf(path));
    for (size_t i = 0; i < listed.size(); ++i) {
      const std::string& path = listed[i];
      if (std::find(taken.begin(), taken.end(), devices[i]) != taken.end()) continue;
      if (const auto later = notModem_.find(path); later != notModem_.end() && later->second > now)
        continue;
      taken.push_back(devices[i]);
      auto probe = std::make_unique<Probe>(like_, path, [this, path] { Probed(path); });
      Probe& started = *probe;
      probes_[path] = std::move(probe);
      started.Start();
    }
  }

  void Probed(const std::string& path) {
    const auto it = probes_.find(path);
    if (it == probes_.end() || !it->second->Over()) return;
    const std::string imei = it->second->Imei();
    probes_.erase(it);
    const std::string name = like_.FoundModemName(imei);
    const bool twice = std::any_of(found_.begin(), found_.end(),
                                   [&](const Found& f) { return f.config->name == name; });
    // A modem with several ports answers on each: it is one modem, on the first.
    if (imei.empty() || twice) {
      notModem_[path] = NowMs() + kNotAModemPauseMs;
      return;
    }
    notModem_.erase(path);
    auto config = std::make_unique<ModemConfig>(like_);
    config->name = name;
    config->port = path;
    config->autoPorts.clear();
    log_(name + ": found on " + path);
    auto modem = std::make_unique<Modem>(config_, *config, store_, metrics_, log_);
    if (libraryLog_) modem->SetLibraryLog(libraryLog_);
    modem->Start();
    found_.push_back({std::move(config), std::move(modem), DeviceOf(path)});
  }

  const GatewayConfig& config_;
  const ModemConfig& like_;
  Store& store_;
  GatewayMetrics& metrics_;
  LogFn log_;
  TvxCustomLogFile* libraryLog_;
  std::vector<std::string> configured_;
  std::vector<Found> found_;
  std::map<std::string, std::unique_ptr<Probe>> probes_;
  std::map<std::string, int64_t> notModem_;
  QTimer timer_;
};

// The modem names other hosts run, each with its host: those of every host
// heard from within `staleMs` (one silent for longer has lost its leases, and
// so its names).
std::map<std::string, std::string> NamesOfOtherHosts(Store& store, const std::string& host,
                                                     int64_t staleMs, const LogFn& log) {
  std::map<std::string, std::string> held;
  std::vector<HostBeat> hosts;
  try {
    hosts = store.Hosts();
  } catch (const StoreError& e) {
    log(std::string("the modems other hosts run are not known: ") + e.what());
    return held;
  }
  const int64_t since = NowMs() - staleMs;
  for (const HostBeat& h : hosts) {
    if (h.name == host || h.heartbeat < since) continue;
    const QJsonArray modems = QJsonDocument::fromJson(QByteArray::fromStdString(h.modems)).array();
    for (const auto& m : modems)
      held.emplace(m.toObject().value("name").toString().toStdString(), h.name);
  }
  return held;
}

}  // namespace

int RunModems(const GatewayConfig& config, const std::string& databaseUrl, vx::Event& stop,
              const LogFn& log, const std::vector<ServiceFactory>& services,
              GatewayMetrics* shared) {
  GatewayMetrics own;
  GatewayMetrics& metrics = shared ? *shared : own;
  std::unique_ptr<Store> store;
  try {
    store = OpenStore(databaseUrl);
  } catch (const StoreError& e) {
    log(e.what());
    return 1;
  }
  // Made before the modems, which write to it until they are gone.
  std::unique_ptr<TvxLogFile> libraryLog;
  if (!config.libraryLog.empty()) {
    libraryLog = std::make_unique<TvxLogFile>(nullptr);
    libraryLog->SetFileName(config.libraryLog);
    libraryLog->SetOptions({loSafeMode, loDate, loTime, loMSec});
    libraryLog->SetDetailLevel(dlDebug);
  }
  const std::string host = config.host.empty() ? MachineName() : config.host;
  // Two modems under one name would share one queue and one count: a name
  // another live host runs stays its own.
  const auto elsewhere = NamesOfOtherHosts(*store, host, config.leaseMs, log);
  std::vector<std::unique_ptr<Modem>> modems;
  std::unique_ptr<AutoModems> automatic;
  for (const ModemConfig& m : config.modems) {
    if (const auto other = elsewhere.find(m.name); other != elsewhere.end() && !m.IsAuto()) {
      log(m.name + ": not run: the host " + other->second +
          " runs a modem of this name on the same database; give one of them another name");
      continue;
    }
    if (m.IsAuto()) {
      automatic = std::make_unique<AutoModems>(config, m, *store, metrics, log,
                                               libraryLog ? libraryLog.get() : nullptr);
      continue;
    }
    modems.push_back(std::make_unique<Modem>(config, m, *store, metrics, log));
    if (libraryLog) modems.back()->SetLibraryLog(libraryLog.get());
  }
  // Every modem, configured or found on a port = auto section.
  auto eachModem = [&](auto&& fn) {
    for (auto& m : modems) fn(*m);
    if (automatic) automatic->Each(fn);
  };
  const std::function<void()> kick = [&] { eachModem([](Modem& m) { m.Kick(); }); };
  std::vector<std::unique_ptr<Service>> running;
  // What another process or host commits wakes the modems and services at
  // once, without asking the database again and again. Without a watch they
  // still look whenever their own timers say.
  std::unique_ptr<StoreWatcher> watch;
  try {
    watch = store->Watch([&] {
      kick();
      for (auto& s : running) s->StoreChanged();
    });
  } catch (const StoreError& e) {
    log(std::string("changes by other processes are noticed late: ") + e.what());
  }
  try {
    for (const ServiceFactory& make : services) running.push_back(make(*store, kick));
  } catch (const std::exception& e) {
    log(e.what());
    return 1;
  }
  // The heartbeat keeps the leases of what this host's modems hold; the
  // store's other hosts sweep them once it has been silent for a lease.
  const int64_t started = NowMs();
  auto beat = [&](bool renew) {
    std::vector<std::string> names;
    QJsonArray health;
    auto add = [&](const Modem& m) {
      if (renew) names.push_back(m.Name());
      health.append(QJsonObject{{"name", QString::fromStdString(m.Name())}, {"state", m.State()}});
    };
    eachModem(add);
    const std::string json = QJsonDocument(health).toJson(QJsonDocument::Compact).toStdString();
    try {
      store->Heartbeat({host, NowMs(), json}, names, started, config.leaseMs);
    } catch (const StoreError& e) {
      // A database gone is said once, below.
      if (store->Link().up)
        log(std::string("the heartbeat of ") + host + " was not written: " + e.what());
    }
  };
  // The database's connection: its loss and its return are said once each,
  // and while it is gone it is tried again as its back-off says, also when
  // no modem or request asks the store.
  bool databaseUp = true;
  QTimer reconnect;
  reconnect.setSingleShot(true);
  const std::function<void()> followLink = [&] {
    const StoreLink link = store->Link();
    if (!link.up) {
      if (std::exchange(databaseUp, false))
        log("the database connection is lost (" + link.why + "); claiming stops until it is back");
      reconnect.start(static_cast<int>(std::clamp<int64_t>(link.retryInMs, 10, kLongestSleepMs)));
      return;
    }
    reconnect.stop();
    if (std::exchange(databaseUp, true)) return;
    log("the database connection is back; claiming goes on");
    beat(true);
    eachModem([](Modem& m) { m.DatabaseBack(); });
    for (auto& s : running) s->StoreChanged();
  };
  QObject::connect(&reconnect, &QTimer::timeout, [&] {
    store->Reconnect();
    followLink();
  });
  // Told from inside the store call that noticed: looked at once it returned.
  store->OnLinkChanged([&] { QTimer::singleShot(0, &reconnect, followLink); });
  QTimer heartbeat;
  heartbeat.setInterval(static_cast<int>(std::clamp<int64_t>(config.leaseMs / 3, 1, 60000)));
  QObject::connect(&heartbeat, &QTimer::timeout, [&] { beat(true); });
  beat(true);
  heartbeat.start();
  for (auto& m : modems) m->Start();
  if (automatic) automatic->Start();
  vx::WaitProcessing(stop);
  for (auto& s : running) s->BeginStop();
  for (auto& m : modems) m->BeginStop();
  if (automatic) automatic->BeginStop();
  auto settled = [](const auto& all) {
    return std::all_of(all.begin(), all.end(), [](const auto& one) { return one->Settled(); });
  };
  vx::Event never(true);
  vx::WaitProcessing(never, kStopGraceMs, [&] {
    return settled(modems) && settled(running) && (!automatic || automatic->Settled());
  });
  running.clear();
  for (auto& m : modems) m->Close();
  if (automatic) automatic->Close();
  // Its modems are offline now: said, and nothing renewed any more.
  heartbeat.stop();
  beat(false);
  store->OnLinkChanged(nullptr);
  return 0;
}

}  // namespace vx::gateway
