// vxgsmd: the gateway daemon (run) and the commands that queue and inspect
// messages through its store, which work whether or not the daemon runs.
// Exit status 0 for success, 1 when the operation failed, 2 for bad usage
// (arguments or configuration); every failure is one sentence on stderr.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <vxcommlib/gateway/vxgateway_api.h>
#include <vxcommlib/gateway/vxgateway_config.h>
#include <vxcommlib/gateway/vxgateway_http.h>
#include <vxcommlib/gateway/vxgateway_httpserver.h>
#include <vxcommlib/gateway/vxgateway_metrics.h>
#include <vxcommlib/gateway/vxgateway_store.h>
#include <vxcommlib/gateway/vxgateway_webhooks.h>
#include <vxcommlib/gateway/vxgateway_worker.h>
#include <vxcommlib/platform/program.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/sim/vxsim.h>
#include <vxcommlib/sim/vxsim_pty.h>

#include "vxgateway_message_p.h"

namespace vx::gateway {
namespace {

// The text --help prints as it stands; each command's own usage error repeats only its line,
// through CommandArgs::Words or a UsageError.
constexpr char kUsage[] =
    "usage: vxgsmd [--config FILE] [--database URL] [--json] COMMAND ...\n"
    "       vxgsmd --check-config | --help | --version\n"
    "\n"
    "  run [--modem PORT]... [--sim N] [--log FILE] [--listen ADDR:PORT]\n"
    "      [--token-file FILE]\n"
    "                         run the gateway on every configured modem, or on each\n"
    "                         --modem PORT (which then replace the file's modems);\n"
    "                         --sim N adds N simulated phones, modems sim1 to simN;\n"
    "                         --log FILE writes every line exchanged with them;\n"
    "                         --listen serves HTTP there (default 127.0.0.1:8080,\n"
    "                         port 0: none), to clients showing a token of FILE\n"
    "  send NUMBER TEXT [--report] [--flash] [--priority N] [--not-before TIME]\n"
    "       [--ttl DURATION] [--modem NAME | --group NAME] [--idempotency-key KEY]\n"
    "       [--on-doubt hold|resend]\n"
    "                         queue a message and print its id\n"
    "  outbox [--state S]     the outgoing messages (queued, claimed, submitting, sent,\n"
    "                         failed, in_doubt, cancelled, expired)\n"
    "  inbox [--since ID]     the received messages after ID\n"
    "  show ID                one outgoing message with its parts and its history\n"
    "  cancel ID              cancel a queued, claimed or in-doubt message\n"
    "  status                 each modem's health, identity and queue\n"
    "  forget NAME            let modem NAME take up the next device and SIM on its port\n"
    "  migrate --from URL --to URL\n"
    "                         copy the whole store into an empty one, such as a\n"
    "                         SQLite file into PostgreSQL, ids and all\n"
    "\n"
    "  --config FILE   default $XDG_CONFIG_HOME/vxgsmd.conf (read when it exists)\n"
    "  --database URL  sqlite:PATH or PATH, or postgresql://...; default\n"
    "                  $XDG_STATE_HOME/vxgsmd/vxgsmd.db\n"
    "  TIME is ISO 8601 (2026-01-31T18:00, local unless it names a zone);\n"
    "  DURATION is 90, 90s, 15m, 2h or 7d.\n";

// Filled by Run from the options around the command word. The run-only fields are taken there only
// once "run" is the first word, so "vxgsmd --modem X run" is refused as an unknown option.
struct Options {
  std::string config;
  // Passed on as LoadConfig's second argument, so a default path that was not asked for is treated
  // apart from one given with --config; CheckConfig passes true in its place.
  bool configGiven = false;
  std::string database;
  bool json = false;
  bool checkConfig = false;
  std::vector<std::string> modemPorts;  // run only
  int simPhones = 0;                    // run only
  std::string logFile;                  // run only
  std::string listen;                   // run only
  std::string tokenFile;                // run only
};

// A command's own arguments: flags, options with a value, and words.
class CommandArgs {
 public:
  // One pass over the arguments. A word is anything not starting with '-', a lone "-", and
  // everything after "--". Flags are kept with an empty value. A valued option takes the next
  // argument whatever it looks like: "send 123 hi --priority -5" gives the words {123, hi} and the
  // value ("--priority", "-5"). Any other option throws a UsageError naming the command.
  CommandArgs(const std::string& command, const std::vector<std::string>& args,
              const std::vector<std::string>& flags, const std::vector<std::string>& valued) {
    bool ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // The size test keeps "-" a word; "-5" in a word's place counts as an option and must be one
      // of the command's.
      if (ended || a.size() < 2 || a[0] != '-') {
        words_.push_back(a);
      } else if (a == "--") {
        ended = true;
      } else if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
        values_.emplace_back(a, std::string());
      } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
        if (i + 1 >= args.size()) throw UsageError(a + " needs a value.");
        // The pre-increment consumes the value, so the loop does not see it again as an argument.
        values_.emplace_back(a, args[++i]);
      } else {
        throw UsageError("unknown option " + a + " for " + command + ".");
      }
    }
  }
  // Flags and valued options are both found here; a flag's value is the empty string.
  bool Has(const std::string& o) const { return Find(o) != nullptr; }
  // Find searches from the end, so a repeated option's last value wins: "--priority 1 --priority
  // 2" gives "2".
  std::optional<std::string> Value(const std::string& o) const {
    const std::string* v = Find(o);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  // The whole vector is returned once its size is checked, so callers index it directly; any other
  // count throws the command's usage line.
  const std::vector<std::string>& Words(size_t count, const std::string& usage) const {
    if (words_.size() != count) throw UsageError("usage: vxgsmd " + usage);
    return words_;
  }

 private:
  const std::string* Find(const std::string& o) const {
    for (auto it = values_.rbegin(); it != values_.rend(); ++it)
      if (it->first == o) return &it->second;
    return nullptr;
  }
  std::vector<std::string> words_;
  std::vector<std::pair<std::string, std::string>> values_;
};

// Each line goes to standard output, so a script reads the results there while failures go to
// stderr.
void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
}

// Compact JSON keeps one object on one line, so commands that list (outbox, inbox, status) print
// one JSON object per line.
void PrintJson(const QJsonObject& o) {
  PrintLine(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString());
}

// --- configuration

GatewayConfig LoadConfiguration(const Options& o) {
  // With no --config, the default path is used; LoadConfig is told whether the path was given.
  const std::string path = o.configGiven ? o.config : DefaultConfigPath();
  ConfigResult r = LoadConfig(path, o.configGiven);
  // Only the first fault is thrown, with a hint when there are more. With faults {"f: x is bad.",
  // "f: y"}, the message is "f: x is bad (vxgsmd --check-config lists all 2 faults)."
  if (!r.faults.empty()) {
    const std::string more = r.faults.size() > 1 ? " (vxgsmd --check-config lists all " +
                                                       std::to_string(r.faults.size()) + " faults)"
                                                 : "";
    std::string first = r.faults.front();
    // The first fault's trailing period is dropped only when the hint follows, so the sentence
    // ends once.
    if (!more.empty() && first.back() == '.') first.pop_back();
    throw UsageError(first + (more.empty() ? "" : more + "."));
  }
  // Command-line values override the file's. libraryLog is always replaced by --log, so it is
  // empty whenever --log was not given, whatever the file says.
  if (!o.database.empty()) r.config.database = o.database;
  r.config.libraryLog = o.logFile;
  if (!o.listen.empty()) r.config.listen = o.listen;
  if (!o.tokenFile.empty()) r.config.tokenFile = o.tokenFile;
  // The default store is applied last, after both the file and --database had their turn.
  if (r.config.database.empty()) r.config.database = DefaultDatabasePath();
  // Any --modem port (and each simulated phone's link) replaces every modem from the file. A modem
  // is named after the port's last path element.
  if (!o.modemPorts.empty()) {
    r.config.modems.clear();
    for (const std::string& port : o.modemPorts) {
      const std::filesystem::path p(port);
      std::string name = p.filename().string();
      // An all-digit name takes its folder's name in front: "/dev/pts/3" becomes "pts3", while
      // "/dev/ttyUSB0" stays "ttyUSB0".
      if (name.find_first_not_of("0123456789") == std::string::npos)
        name = p.parent_path().filename().string() + name;
      // A clashing name gets the count of modems so far plus one: "/dev/ttyUSB0" given twice
      // yields "ttyUSB0" and "ttyUSB0-2".
      for (const ModemConfig& m : r.config.modems)
        if (m.name == name) name += "-" + std::to_string(r.config.modems.size() + 1);
      // Only the name and port are set; every other field keeps ModemConfig's defaults.
      ModemConfig m;
      m.name = name;
      m.port = port;
      r.config.modems.push_back(m);
    }
  }
  return r.config;
}

// Held by a daemon for as long as it runs on a SQLite file: two daemons on one
// store would claim each other's leases as lapsed, and a copy of the store
// made meanwhile would miss what it goes on to change.
class DatabaseLock {
 public:
  DatabaseLock() = default;
  // Closing the descriptor drops the flock, so the lock lasts exactly as long as this object.
  ~DatabaseLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  // False while another process holds it; true also for a store that has no
  // lock (not SQLite, or a read-only folder: the store says so next).
  bool Take(const std::string& url) {
    // An empty path means the URL names no SQLite file, and no lock is taken.
    const std::string path = SqlitePathOf(url);
    if (path.empty()) return true;
    std::error_code ec;
    const std::filesystem::path file(path);
    // Making the folder first lets the lock file be created beside a store that does not exist
    // yet; any error is left for open to show.
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    // A separate ".lock" file next to the store, not the store itself, carries the lock.
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes a held lock return false at once instead of waiting. A lock file that cannot
    // be opened counts as taken, as the comment above says.
    return fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }

 private:
  int fd_ = -1;
};

// A StoreError is rethrown as a Failure, so opening the store is reported as a failed operation
// with the store's own message.
std::unique_ptr<Store> Open(const GatewayConfig& c) {
  try {
    return OpenStore(c.database);
  } catch (const StoreError& e) {
    throw Failure(e.what());
  }
}

// What the HTTP side would refuse to start with, as a sentence; empty when
// nothing. Reads the token file.
std::string HttpFault(const GatewayConfig& c, std::vector<TokenHash>* tokens) {
  // A listen text that does not parse, or port 0, means no HTTP side and so nothing to refuse.
  const std::optional<ListenAddress> address = ParseListen(c.listen);
  if (!address || address->port == 0) return {};
  if (c.tokenFile.empty()) {
    if (IsLoopback(address->host)) return {};
    return "without a token file the HTTP side answers on a loopback address only; give "
           "token_file or --token-file FILE, or listen on 127.0.0.1, not " +
           c.listen + ".";
  }
  try {
    // The tokens are handed over only when the whole file was read; its reading error becomes the
    // fault sentence. CheckConfig passes no vector and keeps none.
    std::vector<TokenHash> read = ReadTokenFile(c.tokenFile);
    if (tokens) *tokens = std::move(read);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

// Reports every fault at once, unlike LoadConfiguration, which throws only the first.
int CheckConfig(const Options& o) {
  const std::string path = o.configGiven ? o.config : DefaultConfigPath();
  // Passes true where LoadConfiguration passes configGiven.
  ConfigResult r = LoadConfig(path, true);
  // The HTTP check runs only on a configuration without faults of its own; its sentence is
  // prefixed with the path, as the file's faults are.
  if (r.faults.empty())
    if (std::string fault = HttpFault(r.config, nullptr); !fault.empty())
      r.faults.push_back(path + ": " + fault);
  if (o.json) {
    QJsonArray faults;
    for (const auto& f : r.faults) faults.append(JsonString(f));
    PrintJson({{"config", JsonString(path)},
               {"valid", r.faults.empty()},
               {"modems", static_cast<int>(r.config.modems.size())},
               {"faults", faults}});
  } else if (r.faults.empty()) {
    PrintLine("The configuration " + path + " is valid: " + std::to_string(r.config.modems.size()) +
              (r.config.modems.size() == 1 ? " modem." : " modems."));
  } else {
    for (const auto& f : r.faults) PrintLine(f);
  }
  // Invalid configuration counts as a failed operation here, not bad usage, since checking it is
  // the command.
  return r.faults.empty() ? kExitOk : kExitFailed;
}

// --- send

int64_t ParseTime(const std::string& text) {
  // Qt::ISODate accepts a zone suffix such as Z or +01:00; a time without one is local, as the
  // usage says.
  QDateTime t = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
  if (!t.isValid())
    throw UsageError(
        "--not-before must be a time such as 2026-01-31T18:00 or "
        "2026-01-31T18:00:00Z, not \"" +
        text + "\".");
  return t.toMSecsSinceEpoch();
}

// The fault text comes whole from ModemNameFault and is thrown as bad usage.
void CheckModemName(const GatewayConfig& c, const std::string& name) {
  if (auto fault = ModemNameFault(c, name)) throw UsageError(*fault);
}

// Every argument is checked before the configuration is loaded; only --modem and --group need the
// configuration, so they come after it.
int Send(const Options& o, const std::vector<std::string>& raw) {
  const CommandArgs a("send", raw, {"--report", "--flash"},
                      {"--priority", "--not-before", "--ttl", "--modem", "--group",
                       "--idempotency-key", "--on-doubt"});
  const auto& w = a.Words(2,
                          "send NUMBER TEXT [--report] [--flash] [--priority N] "
                          "[--not-before TIME] [--ttl DURATION] [--modem NAME | --group NAME] "
                          "[--idempotency-key KEY] [--on-doubt hold|resend]");
  const std::string& number = w[0];
  const std::string& text = w[1];
  if (auto fault = CheckNumberAndText(number, text, "NUMBER", "TEXT"))
    throw UsageError(fault->message);

  OutgoingRequest r;
  r.number = number;
  r.text = text;
  r.report = a.Has("--report");
  r.flash = a.Has("--flash");
  // The priority is limited to -1000..1000; ParseWholeNumber throws for anything outside or
  // non-numeric.
  if (auto p = a.Value("--priority"))
    r.priority = static_cast<int>(ParseWholeNumber(*p, -1000, 1000, "--priority"));
  // One clock reading serves both the expiry and Submit, so the two agree.
  const int64_t now = NowMs();
  if (auto t = a.Value("--not-before")) r.notBefore = ParseTime(*t);
  if (auto t = a.Value("--ttl")) {
    const auto ms = ParseDuration(*t);
    // A duration that does not parse and one of zero are both refused.
    if (!ms || *ms <= 0)
      throw UsageError("--ttl must be a duration such as 90, 90s, 15m, 2h or 7d, not \"" + *t +
                       "\".");
    // The lifetime counts from the later of now and --not-before. With now at 1000 ms,
    // --not-before at 5000 ms and --ttl 90s, expiresAt is 5000 + 90000 = 95000.
    r.expiresAt = std::max(now, r.notBefore) + *ms;
  }
  if (auto k = a.Value("--idempotency-key")) {
    if (k->empty()) throw UsageError("--idempotency-key needs a non-empty KEY.");
    r.idempotencyKey = *k;
  }
  if (auto d = a.Value("--on-doubt")) {
    if (*d != "hold" && *d != "resend")
      throw UsageError("--on-doubt must be hold or resend, not \"" + *d + "\".");
    // Without --on-doubt, the request keeps its own default.
    r.onDoubt = *d == "resend" ? OnDoubt::Resend : OnDoubt::Hold;
  }
  const GatewayConfig c = LoadConfiguration(o);
  if (auto m = a.Value("--modem")) {
    CheckModemName(c, *m);
    r.modem = *m;
  }
  if (auto g = a.Value("--group")) {
    // The two are checked against each other only once both are given; --modem was already checked
    // by name above.
    if (!r.modem.empty()) throw UsageError("--modem and --group exclude each other; give one.");
    if (auto fault = GroupNameFault(c, *g)) throw UsageError(*fault);
    r.group = *g;
  }
  auto store = Open(c);
  Submitted s;
  std::optional<OutgoingMessage> m;
  try {
    // The message is read back after Submit to print its state. The print falls back to "queued"
    // when no message is read back.
    s = store->Submit(r, now);
    m = store->Outgoing(s.id);
  } catch (const StoreError& e) {
    throw Failure(e.what());
  }
  if (o.json)
    PrintJson({{"id", static_cast<qint64>(s.id)},
               {"created", s.created},
               {"state", m ? OutStateName(m->state) : "queued"}});
  else
    PrintLine(std::to_string(s.id));
  return kExitOk;
}

// --- outbox, show, cancel

QJsonObject MessageJson(const OutgoingMessage& m, Store& store) {
  // The delivery state is read separately from the message, one store query per message printed.
  return OutgoingJson(m, store.DeliveryState(m.id));
}

// Works on UTF-16 units, so the 40 counts units, not bytes. Control characters, newlines and tabs
// among them, become spaces to keep each message on one line. A 50-unit text becomes its first 39
// units followed by "…", 40 in all.
std::string Shortened(const std::string& text) {
  std::u16string t = vx::Utf8ToUtf16(text);
  for (char16_t& c : t)
    if (c < 0x20) c = u' ';
  if (t.size() > 40) t = t.substr(0, 39) + u"…";
  return vx::Utf16ToUtf8(t);
}

// The --state name is checked before the store is opened, so a typo costs no store access.
int Outbox(const Options& o, const std::vector<std::string>& raw) {
  const CommandArgs a("outbox", raw, {}, {"--state"});
  a.Words(0, "outbox [--state S]");
  std::optional<OutState> state;
  if (auto s = a.Value("--state")) {
    state = OutStateByName(*s);
    if (!state)
      throw UsageError(
          "--state must be queued, claimed, submitting, sent, failed, in_doubt, "
          "cancelled or expired, not \"" +
          *s + "\".");
  }
  auto store = Open(LoadConfiguration(o));
  // With no --state, the optional is empty and Outbox gets no filter.
  for (const OutgoingMessage& m : store->Outbox(state)) {
    if (o.json) {
      PrintJson(MessageJson(m, *store));
      continue;
    }
    // Columns: id, state, number and the shortened text, two spaces apart.
    PrintLine(std::to_string(m.id) + "  " + OutStateName(m.state) + "  " + m.request.number + "  " +
              Shortened(m.request.text));
  }
  return kExitOk;
}

// Ids start at 1; the upper bound stays within int64_t.
int64_t ParseId(const std::string& text) {
  return ParseWholeNumber(text, 1, 9000000000000000000LL, "ID");
}

// The message and its history are read before any output, so a missing message prints nothing but
// the failure.
int Show(const Options& o, const std::vector<std::string>& raw) {
  const CommandArgs a("show", raw, {}, {});
  const int64_t id = ParseId(a.Words(1, "show ID")[0]);
  auto store = Open(LoadConfiguration(o));
  const auto m = store->Outgoing(id);
  if (!m) throw Failure("there is no message " + std::to_string(id) + ".");
  const auto history = store->History(id);
  if (o.json) {
    const QJsonObject j = OutgoingDetailJson(*m, store->DeliveryState(id), history);
    PrintJson(j);
    return kExitOk;
  }
  PrintLine("Message " + std::to_string(id) + " to " + m->request.number + ": " +
            OutStateName(m->state) + (m->claimedBy.empty() ? "" : " (modem " + m->claimedBy + ")"));
  PrintLine("  text: " + Shortened(m->request.text));
  // The error line appears when either a code or a text is set; the code goes first when there is
  // one.
  if (m->errorCode || !m->errorText.empty())
    PrintLine("  error: " + (m->errorCode ? std::to_string(*m->errorCode) + " " : "") +
              m->errorText);
  if (const std::string delivery = store->DeliveryState(id); !delivery.empty())
    PrintLine("  delivery: " + delivery);
  // Each part shows its number and state, then its reference and delivery when known.
  for (const auto& p : m->parts)
    PrintLine("  part " + std::to_string(p.number) + ": " + p.state +
              (p.reference ? ", reference " + std::to_string(*p.reference) : "") +
              (p.delivery.empty() ? "" : ", " + p.delivery));
  for (const auto& h : history)
    PrintLine("  " + IsoTime(h.at) + "  " + h.state + (h.detail.empty() ? "" : "  " + h.detail));
  return kExitOk;
}

// Cancel returns no state for an unknown id. Otherwise it returns the message's state after the
// attempt, and any state but Cancelled means it could not be cancelled: a sent message 7 gives
// "message 7 is sent; only queued, claimed or in-doubt messages can be cancelled."
int Cancel(const Options& o, const std::vector<std::string>& raw) {
  const CommandArgs a("cancel", raw, {}, {});
  const int64_t id = ParseId(a.Words(1, "cancel ID")[0]);
  auto store = Open(LoadConfiguration(o));
  const auto state = store->Cancel(id, NowMs());
  if (!state) throw Failure("there is no message " + std::to_string(id) + ".");
  if (*state != OutState::Cancelled)
    throw Failure("message " + std::to_string(id) + " is " + OutStateName(*state) +
                  "; only queued, claimed or in-doubt messages can be cancelled.");
  if (o.json)
    PrintJson({{"id", static_cast<qint64>(id)}, {"state", "cancelled"}});
  else
    PrintLine("Message " + std::to_string(id) + " cancelled.");
  return kExitOk;
}

// A modem is held when its port shows another device or SIM than the one
// its counts and queue belong to; a person who means the change says so here.
int Forget(const Options& o, const std::vector<std::string>& raw) {
  // The name must already be a modem the store knows; a name only in the configuration is refused.
  const CommandArgs a("forget", raw, {}, {});
  const std::string name = a.Words(1, "forget NAME")[0];
  const GatewayConfig c = LoadConfiguration(o);
  auto store = Open(c);
  // The old identity is kept to tell the user what was forgotten.
  std::optional<ModemHealth> known;
  for (ModemHealth& h : store->Modems())
    if (h.name == name) known = std::move(h);
  if (!known) throw Failure("there is no modem " + name + " in the database.");
  // Empty IMEI and IMSI are stored as the modem's identity.
  store->SetModemIdentity(name, "", "");
  if (o.json)
    PrintJson({{"modem", JsonString(name)},
               {"imei", JsonStringOrNull(known->imei)},
               {"imsi", JsonStringOrNull(known->imsi)}});
  else
    PrintLine("Modem " + name + " forgot IMEI " + (known->imei.empty() ? "-" : known->imei) +
              " and IMSI " + (known->imsi.empty() ? "-" : known->imsi) +
              "; it takes up the next device on its port.");
  return kExitOk;
}

// --- inbox, status

int Inbox(const Options& o, const std::vector<std::string>& raw) {
  // Without --since, the value is 0. Has is checked first, so the dereference of Value always has
  // a value.
  const CommandArgs a("inbox", raw, {}, {"--since"});
  a.Words(0, "inbox [--since ID]");
  const int64_t since =
      a.Has("--since") ? ParseWholeNumber(*a.Value("--since"), 0, 9000000000000000000LL, "--since")
                       : 0;
  auto store = Open(LoadConfiguration(o));
  for (const IncomingMessage& m : store->Inbox(since)) {
    if (o.json) {
      PrintJson(IncomingJson(m));
      continue;
    }
    // "(incomplete)" marks messages whose complete flag is false, ahead of their text.
    PrintLine(std::to_string(m.id) + "  " + m.sender + "  " + m.scTime + "  " +
              (m.complete ? "" : "(incomplete) ") + Shortened(m.text));
  }
  return kExitOk;
}

// Prints each modem's line, then the queue open to any modem, then each host's last heartbeat.
int Status(const Options& o, const std::vector<std::string>& raw) {
  const CommandArgs a("status", raw, {}, {});
  a.Words(0, "status");
  const GatewayConfig c = LoadConfiguration(o);
  auto store = Open(c);
  const std::map<std::string, ModemHealth> known = KnownModems(*store, c);
  // The empty name asks for the depth of the queue open to any modem, shown on its own line below.
  const int64_t anyModem = store->QueueDepth("");
  for (const auto& [name, h] : known) {
    const int64_t depth = store->QueueDepth(name);
    // Known only while the modem is there to be asked: 1 yes, 0 no, -1 not known.
    const int registered = h.online && h.registered ? int{*h.registered} : -1;
    if (o.json) {
      PrintJson(ModemJson(h, depth));
      continue;
    }
    PrintLine(name + "  " + (h.port.empty() ? "-" : h.port) + "  " +
              (h.updatedAt == 0 ? "never opened"
               : h.online       ? "online"
                                : "offline") +
              (h.imei.empty() ? "" : "  IMEI " + h.imei) +
              (h.imsi.empty() ? "" : "  IMSI " + h.imsi) +
              (registered < 0 ? ""
               : registered   ? "  registered"
                              : "  not registered") +
              (h.operatorName.empty() ? "" : "  " + h.operatorName) +
              (h.signal ? "  signal " + std::to_string(*h.signal) : "") + "  queued " +
              std::to_string(depth) + "  sent " + std::to_string(h.sent) + "  received " +
              std::to_string(h.received) + "  failed " + std::to_string(h.failed) +
              (h.lastError.empty() ? "" : "  last error: " + h.lastError));
  }
  if (o.json)
    PrintJson({{"modem", QJsonValue()}, {"queued", static_cast<qint64>(anyModem)}});
  else
    PrintLine("any modem  queued " + std::to_string(anyModem));
  // The hosts sharing the store, each with its modems as it last told them.
  for (const HostBeat& h : store->Hosts()) {
    // The host's modem list is stored as JSON text. Text that does not parse as an array gives an
    // empty array, so the host is listed with no modems.
    const QJsonArray modems = QJsonDocument::fromJson(QByteArray::fromStdString(h.modems)).array();
    if (o.json) {
      PrintJson({{"host", QString::fromStdString(h.name)},
                 {"heartbeat", QString::fromStdString(IsoTime(h.heartbeat))},
                 {"modems", modems}});
      continue;
    }
    std::string said;
    for (const auto& m : modems)
      said += "  " + m.toObject()["name"].toString().toStdString() + " " +
              m.toObject()["state"].toString().toStdString();
    PrintLine("host " + h.name + "  last heartbeat " + IsoTime(h.heartbeat) + said);
  }
  return kExitOk;
}

// --- run

void Log(const std::string& line) {
  // Flushed at once, so each line reaches stderr or the journal as it happens.
  std::fprintf(stderr, "vxgsmd: %s\n", line.c_str());
  std::fflush(stderr);
}

// SIGTERM and SIGINT as a stop seen on the event loop: the handler only writes
// a byte to a pipe.
class StopOnSignals {
 public:
  // The self-pipe turns a signal into an event-loop callback. Both ends are non-blocking, so the
  // handler's write never blocks on a full pipe, and the drain loop ends when the pipe is empty.
  explicit StopOnSignals(vx::Event& stop, vx::Event& wake) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw Failure("cannot make a pipe.");
    writeFd_ = fds_[1];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    // The callback drains every byte, so several signals at once set stop and wake just once.
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this, &stop, &wake] {
      char drained[16];
      while (::read(fds_[0], drained, sizeof drained) > 0) {
      }
      stop.Set();
      wake.Set();
    });
    struct sigaction action {};
    // The handler captures nothing, so the write end lives in a static. That static is shared, so
    // one instance is meant to be alive at a time.
    action.sa_handler = [](int) {
      const char byte = 1;
      if (writeFd_ >= 0) (void)!::write(writeFd_, &byte, 1);
    };
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes system calls the signal interrupted.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }
  // writeFd_ is cleared first, so a late signal writes to no closed descriptor. The notifier goes
  // before the read end it watches. The handlers stay installed and from then on write nothing.
  ~StopOnSignals() {
    writeFd_ = -1;
    notifier_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

 private:
  static inline volatile sig_atomic_t writeFd_ = -1;
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

class HttpService : public Service {
 public:
  // The server listens as soon as the service is made, so an address in use fails the start.
  HttpService(HttpRoutes routes, const HttpServerOptions& options)
      : server_(std::move(routes), options) {
    const uint16_t port = server_.Listen();
    const std::string& host = options.address.host;
    Log("listening on http://" + (host.find(':') == std::string::npos ? host : "[" + host + "]") +
        ":" + std::to_string(port) +
        (options.tokens.empty() ? "; with no token file, only this machine can reach it"
                                : " for " + std::to_string(options.tokens.size()) + " token(s)"));
  }
  // Both calls go straight to the server, so a stop waits on its requests under way.
  void BeginStop() override { server_.BeginStop(); }
  bool Settled() const override { return server_.Settled(); }

 private:
  HttpServer server_;
};

class Daemon {
 public:
  explicit Daemon(GatewayConfig c) : config_(std::move(c)) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The order matters. Modems, lock, log file, store and HTTP settings are all checked before the
  // signal handlers are installed and any port is opened, so a bad setting stops the start with
  // nothing begun.
  int Run() {
    if (config_.modems.empty())
      throw UsageError("no modem to run: configure [modem NAME] sections or give --modem PORT.");
    // lock_ keeps the lock for the Daemon's lifetime, through RunModems and its stop.
    LockDatabase();
    if (!config_.libraryLog.empty()) CheckWritable(config_.libraryLog);
    // Opened once here, so that a bad file is said before any port is opened.
    Open(config_);
    std::vector<TokenHash> tokens;
    if (std::string fault = HttpFault(config_, &tokens); !fault.empty()) throw UsageError(fault);
    vx::Event stop(true), wake(false);
    StopOnSignals stopOnSignals(stop, wake);
    Log("running with " + std::to_string(config_.modems.size()) + " modem(s) on " +
        StoreName(config_.database));
    std::vector<ServiceFactory> services;
    const ListenAddress address = *ParseListen(config_.listen);
    if (address.port == 0) {
      Log("no HTTP side (listen port 0)");
    } else {
      // The options are copied into the factory. It also captures this, for config_ and metrics_,
      // which holds because RunModems returns before Run does.
      HttpServerOptions options{address, config_.http, std::move(tokens)};
      services.push_back([this, options](Store& store, const std::function<void()>& kick) {
        return std::make_unique<HttpService>(GatewayRoutes(store, kick, config_, metrics_),
                                             options);
      });
    }
    if (!config_.webhooks.empty())
      Log("posting events to " + std::to_string(config_.webhooks.size()) + " webhook(s)");
    // The webhook service is added even without webhooks; only the log line depends on them.
    services.push_back(WebhookService(config_, Log));
    const int status = RunModems(config_, config_.database, stop, Log, services, &metrics_);
    Log("stopped");
    // Any nonzero status from RunModems becomes a failed operation.
    return status == 0 ? kExitOk : kExitFailed;
  }

 private:
  // O_CREAT|O_APPEND makes the file if needed (mode 0600) without truncating an existing one; the
  // descriptor is closed at once.
  static void CheckWritable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
      throw UsageError("cannot write the log file " + path + ": " + std::strerror(errno) + ".");
    ::close(fd);
  }

  // Take returns false only while another process holds the lock.
  void LockDatabase() {
    if (!lock_.Take(config_.database))
      throw Failure("another vxgsmd runs on the database " + SqlitePathOf(config_.database) + ".");
  }

  GatewayConfig config_;
  // The HTTP routes get these figures while RunModems fills them.
  GatewayMetrics metrics_;
  DatabaseLock lock_;
};

// run --sim N: phones in this process on pseudo-terminals, for a start
// without hardware. Each is reached through a link named simK in a folder of
// their own, so that the modem made of the link is named simK.
class SimulatedPhones {
 public:
  SimulatedPhones() = default;
  SimulatedPhones(const SimulatedPhones&) = delete;
  SimulatedPhones& operator=(const SimulatedPhones&) = delete;
  // The phones are destroyed before their folder and links are removed; errors in the removal are
  // ignored.
  ~SimulatedPhones() {
    phones_.clear();
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

  // The ports to open, sim1 first.
  std::vector<std::string> Start(int count) {
    // The runtime folder is used only when its path is absolute; otherwise /tmp.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder =
        std::string(runtime && *runtime == '/' ? runtime : "/tmp") + "/vxgsmd-sim.XXXXXX";
    // mkdtemp replaces the XXXXXX in the string's own buffer, so folder holds the made name
    // afterwards.
    if (!::mkdtemp(folder.data()))
      throw Failure("cannot make a folder for the simulated phones (" + folder +
                    "): " + std::strerror(errno) + ".");
    folder_ = folder;
    const vx::sim::Profile* profile = vx::sim::FindProfile("nokia-6230i");
    if (!profile) throw Failure("the simulated phone's profile nokia-6230i is missing.");
    // These signals are the daemon's main thread's to take: a phone's thread
    // that took one would be interrupted in its own work.
    sigset_t handled, before;
    sigemptyset(&handled);
    for (int s : {SIGTERM, SIGINT, SIGCHLD, SIGHUP}) sigaddset(&handled, s);
    ::pthread_sigmask(SIG_BLOCK, &handled, &before);
    std::vector<std::string> ports;
    std::string error;
    // The first failure stops the loop without throwing, so the mask below is restored before the
    // Failure leaves. Phones already started stay in phones_ and go with the object.
    for (int k = 1; k <= count && error.empty(); ++k) {
      vx::sim::Profile p = *profile;
      // Phones told apart by their IMEI (and the IMSI made of it), as real ones are.
      p.imei = WithLuhnDigit(p.imei.substr(0, 8) + std::to_string(100000 + k));
      auto phone = std::make_unique<vx::sim::PtyPhone>(p);
      const std::string link = folder + "/sim" + std::to_string(k);
      phone->SetLink(link);
      if (!phone->Start(&error)) {
        error = "the simulated phone sim" + std::to_string(k) + " cannot start: " + error + ".";
        break;
      }
      phones_.push_back(std::move(phone));
      ports.push_back(link);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!error.empty()) throw Failure(error);
    return ports;
  }

 private:
  // Doubles the digits at odd positions from the left, which matches the Luhn rule for bodies of
  // even length such as the 14 digits here. "12": 1 + (2·2 = 4) = 5, check digit (10 − 5) % 10 =
  // 5, giving "125".
  static std::string WithLuhnDigit(const std::string& digits) {
    int sum = 0;
    for (size_t i = 0; i < digits.size(); ++i) {
      int v = digits[i] - '0';
      if (i % 2 == 1) v = v * 2 > 9 ? v * 2 - 9 : v * 2;
      sum += v;
    }
    // The outer % 10 turns a sum that is already a multiple of ten into check digit 0 rather than
    // 10.
    return digits + static_cast<char>('0' + (10 - sum % 10) % 10);
  }

  std::string folder_;
  std::vector<std::unique_ptr<vx::sim::PtyPhone>> phones_;
};

// run takes no words of its own. Its options were read by Run into Options.
int RunDaemon(const Options& o, const std::vector<std::string>& raw) {
  const CommandArgs a("run", raw, {}, {});
  a.Words(0,
          "run [--modem PORT]... [--sim N] [--log FILE] [--listen ADDR:PORT] [--token-file FILE]");
  // The phones are declared before the daemon, so they outlive it; they are started before the
  // configuration so their links join modemPorts.
  SimulatedPhones phones;
  Options withPhones = o;
  if (o.simPhones > 0) {
    const std::vector<std::string> ports = phones.Start(o.simPhones);
    // The links come after any --modem ports, so they too replace the file's modems. A link
    // "…/sim1" is named "sim1".
    withPhones.modemPorts.insert(withPhones.modemPorts.end(), ports.begin(), ports.end());
  }
  Daemon daemon(LoadConfiguration(withPhones));
  return daemon.Run();
}

// --- migrate

// For those outgrowing one host: the SQLite file copied into a PostgreSQL
// database, in one transaction there, ids kept so that the ids clients hold
// name the same messages afterwards.
int Migrate(const Options& o, const std::vector<std::string>& raw) {
  const CommandArgs a("migrate", raw, {}, {"--from", "--to"});
  const char* usage = "migrate --from URL --to URL";
  a.Words(0, usage);
  const std::string from = a.Value("--from").value_or(""), to = a.Value("--to").value_or("");
  // A bare "sqlite:" names no file and is treated as missing.
  if (from.empty() || to.empty() || from == "sqlite:" || to == "sqlite:")
    throw UsageError(std::string("usage: vxgsmd ") + usage);
  const std::string fromFile = SqlitePathOf(from), toFile = SqlitePathOf(to);
  std::error_code ec;
  // Two SQLite paths naming the same file are caught too, such as a relative and an absolute path
  // to it; weakly_canonical works on paths that do not exist.
  if (from == to || (!fromFile.empty() && !toFile.empty() &&
                     std::filesystem::weakly_canonical(fromFile, ec) ==
                         std::filesystem::weakly_canonical(toFile, ec)))
    throw UsageError("--from and --to name the same database.");
  // Opening a SQLite store makes its file: a mistyped source would be copied
  // as an empty store.
  if (!fromFile.empty() && !std::filesystem::exists(fromFile, ec))
    throw Failure("there is no database " + fromFile + ".");
  // Both locks are held until Migrate returns, so a daemon starting on either store meanwhile
  // fails its LockDatabase.
  DatabaseLock fromLock, toLock;
  if (!fromLock.Take(from))
    throw Failure("a vxgsmd runs on the database " + fromFile + "; stop it before migrating.");
  if (!toLock.Take(to))
    throw Failure("a vxgsmd runs on the database " + toFile + "; stop it before migrating.");
  // Both are brought to this vxgsmd's schema as they open; the target first,
  // so that one out of reach leaves the source as it was.
  const std::unique_ptr<Store> target = OpenStore(to);
  const std::unique_ptr<Store> source = OpenStore(from);
  const std::string fromName = StoreName(from), toName = StoreName(to);
  auto rows = [](int64_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); };
  std::vector<std::pair<std::string, int64_t>> copied;
  // Inside both callbacks: same tables, every target table empty, then per table same columns,
  // copy, MoveIdsPast, and finally matching counts. Each check throws before its step goes on.
  source->WithTables([&](StoreTables& in) {
    target->WithTables([&](StoreTables& out) {
      const std::vector<std::string> tables = in.Tables();
      if (tables != out.Tables())
        throw Failure("the databases " + fromName + " and " + toName +
                      " have different tables; nothing was copied.");
      // Every table is checked for rows before any row is copied.
      for (const std::string& table : tables)
        if (const int64_t there = out.CountRows(table); there > 0)
          throw Failure("the database " + toName + " is not empty (" + rows(there) + " in " +
                        table + "); migrate copies into an empty database only.");
      for (const std::string& table : tables) {
        const std::vector<std::string> columns = in.Columns(table);
        if (columns != out.Columns(table))
          throw Failure("the table " + table + " has other columns in " + toName + " than in " +
                        fromName + "; nothing was copied.");
        in.ExportRows(table, [&](const StoreRow& row) { out.ImportRow(table, columns, row); });
        // Called after each table's rows, with the source's LastId for that table.
        out.MoveIdsPast(table, in.LastId(table));
      }
      for (const std::string& table : tables) {
        // Each table's count is compared after all tables are copied; only verified counts reach
        // the report.
        const int64_t want = in.CountRows(table), have = out.CountRows(table);
        if (have != want)
          throw Failure("the copy of " + table + " holds " + rows(have) + ", not " +
                        std::to_string(want) + "; nothing was copied.");
        copied.emplace_back(table, have);
      }
    });
  });
  if (o.json) {
    QJsonObject tables;
    for (const auto& [table, count] : copied)
      tables.insert(QString::fromStdString(table), static_cast<qint64>(count));
    PrintJson({{"from", JsonString(fromName)}, {"to", JsonString(toName)}, {"tables", tables}});
    return kExitOk;
  }
  PrintLine("Copied " + fromName + " to " + toName + ":");
  for (const auto& [table, count] : copied) PrintLine("  " + table + "  " + std::to_string(count));
  return kExitOk;
}

// --- dispatch

using CommandFn = int (*)(const Options&, const std::vector<std::string>&);
// Looked up by exact name in Run; the first entry that matches runs.
const std::pair<const char*, CommandFn> kCommands[] = {
    {"run", RunDaemon}, {"send", Send},     {"outbox", Outbox},
    {"inbox", Inbox},   {"show", Show},     {"cancel", Cancel},
    {"status", Status}, {"forget", Forget}, {"migrate", Migrate},
};

// Reads options until "--". --help and --version end at once wherever they stand. An unknown
// option is refused only before the command word; after it, options go on to the command. "send N
// T --modem X" passes --modem to send, but "run --modem X" is taken here.
int Run(const std::vector<std::string>& args) {
  Options o;
  std::vector<std::string> rest;
  size_t i = 0;
  // Advances i past the value, so the loop does not see it as an argument.
  auto value = [&](const std::string& option) -> const std::string& {
    if (i + 1 >= args.size()) throw UsageError(option + " needs a value.");
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The "--" itself is passed on below, so the command's CommandArgs also stops taking options
    // there.
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (a == "--version") {
      std::printf("vxgsmd %s\n", VX_VERSION);
      return kExitOk;
    }
    if (a == "--config") {
      o.config = value(a);
      o.configGiven = true;
    } else if (a == "--database") {
      o.database = value(a);
      // An empty value and a bare "sqlite:" both name no file.
      if (o.database.empty() || o.database == "sqlite:")
        throw UsageError("--database needs a path or a sqlite:PATH URL.");
    } else if (a == "--modem" && !rest.empty() && rest[0] == "run") {
      o.modemPorts.push_back(value(a));
    } else if (a == "--sim" && !rest.empty() && rest[0] == "run") {
      // Between 1 and 64 phones.
      o.simPhones = static_cast<int>(ParseWholeNumber(value(a), 1, 64, "--sim"));
    } else if (a == "--log" && !rest.empty() && rest[0] == "run") {
      o.logFile = value(a);
      if (o.logFile.empty()) throw UsageError("--log needs a file name.");
      o.logFile = CommandLineFile(o.logFile);
    } else if (a == "--listen" && !rest.empty() && rest[0] == "run") {
      o.listen = value(a);
      // Parsed only to refuse bad text now; the text is kept and parsed again where it is used.
      const auto address = ParseListen(o.listen);
      if (!address)
        throw UsageError(
            "--listen must be ADDRESS:PORT such as 127.0.0.1:8080 or [::1]:8080, not \"" +
            o.listen + "\".");
    } else if (a == "--token-file" && !rest.empty() && rest[0] == "run") {
      o.tokenFile = value(a);
      if (o.tokenFile.empty()) throw UsageError("--token-file needs a file name.");
      o.tokenFile = CommandLineFile(o.tokenFile);
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--check-config") {
      o.checkConfig = true;
    } else if (rest.empty() && !a.empty() && a[0] == '-') {
      throw UsageError("unknown option " + a + "; run vxgsmd --help for the options.");
    } else {
      rest.push_back(a);
    }
  }
  // Everything from i on is appended unread.
  rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (o.checkConfig) {
    if (!rest.empty()) throw UsageError("--check-config takes no command.");
    return CheckConfig(o);
  }
  if (rest.empty()) throw UsageError("no command given; run vxgsmd --help for the commands.");
  // The command word is dropped; the command sees only its own arguments.
  const std::vector<std::string> commandArgs(rest.begin() + 1, rest.end());
  for (const auto& [name, fn] : kCommands)
    if (rest[0] == name) return fn(o, commandArgs);
  throw UsageError("unknown command " + rest[0] + "; run vxgsmd --help for the commands.");
}

}  // namespace
}  // namespace vx::gateway

int main(int argc, char** argv) {
  // The arguments are copied before QCoreApplication is made from argc and argv. The application
  // object gives the event loop the modems and the signal notifier run on.
  const std::vector<std::string> args(argv + 1, argv + argc);
  QCoreApplication app(argc, argv);
  return vx::RunReporting("vxgsmd", [&] { return vx::gateway::Run(args); });
}
