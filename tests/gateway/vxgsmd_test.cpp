// vxgsmd run as a program: bad input and database faults as one sentence and
// an exit status, and the daemon against a simulated phone on a pseudo-terminal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vxcommlib/gateway/vxgateway_store.h>
#include "http_client.h"
#include "postgres_server.h"
#include "run_program.h"
#include "scratch_folder.h"
#include "sim_process.h"
#include "socket_proxy.h"

namespace vx::test {
namespace {

Outcome Vxgsmd(const std::string& db, std::vector<std::string> args) {
  args.insert(args.begin(), {"--database", db});
  return RunProgram(VXGSMD_PROGRAM, std::move(args));
}

bool IsOneSentence(const std::string& err) {
  return err.rfind("vxgsmd: ", 0) == 0 && err.size() > 10 && err.find('\n') == err.size() - 1 &&
         err[err.size() - 2] == '.';
}

TEST(Vxgsmd, RefusesBadInputWithOneSentence) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("g.db"), conf = dir.File("vxgsmd.conf");
  std::ofstream(conf) << "[modem a]\nport = /dev/ttyUSB0\n[modem usb]\nport = auto\n";
  const std::string openTokens = dir.File("open-tokens"), noTokens = dir.File("no-tokens");
  std::ofstream(openTokens) << "a-token\n";
  std::ofstream(noTokens) << "# none yet\n";
  ::chmod(openTokens.c_str(), 0644);
  ::chmod(noTokens.c_str(), 0600);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"send", "+49 123", "hi"}, "NUMBER must be up to 20 digits"},
      {{"send", "+491234567", ""}, "TEXT is empty"},
      {{"send", "+491234567", "\xC3\x28"}, "TEXT is not valid UTF-8."},
      {{"send", "+491234567", "hi", "--ttl", "soon"}, "--ttl must be a duration"},
      {{"send", "+491234567", "hi", "--not-before", "tomorrow"}, "--not-before must be a time"},
      {{"send", "+491234567", "hi", "--on-doubt", "maybe"}, "--on-doubt must be hold or resend"},
      {{"send", "+491234567", "hi", "--priority", "x"}, "--priority must be a whole number"},
      {{"--config", conf, "send", "+491234567", "hi", "--modem", "b"}, "no modem b is configured."},
      {{"--config", conf, "send", "+491234567", "hi", "--group", "a"},
       "no modem is configured in the group a."},
      {{"--config", conf, "send", "+491234567", "hi", "--modem", "a", "--group", "eu"},
       "--modem and --group exclude each other; give one."},
      {{"--config", conf, "send", "+491234567", "hi", "--modem", "usb"},
       "the modem section usb finds its modems itself; name one as usb-IMEI"},
      {{"outbox", "--state", "lost"}, "--state must be queued"},
      {{"show", "abc"}, "ID must be a whole number"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"run"}, "no modem to run"},
      {{"run", "--sim", "0"}, "--sim must be a whole number from 1 to 64"},
      {{"run", "--modem", "/dev/null", "--log", "/nonexistent/lib.log"},
       "cannot write the log file /nonexistent/lib.log"},
      {{"run", "--modem", "/dev/null", "--listen", "localhost:8080"},
       "--listen must be ADDRESS:PORT such as 127.0.0.1:8080"},
      {{"run", "--modem", "/dev/null", "--listen", "0.0.0.0:8080"},
       "without a token file the HTTP side answers on a loopback address only"},
      {{"run", "--modem", "/dev/null", "--token-file", openTokens},
       "the token file " + openTokens + " can be read by others; make it private with chmod 600"},
      {{"run", "--modem", "/dev/null", "--token-file", noTokens},
       "the token file " + noTokens + " holds no token."},
  };
  for (const Case& c : cases) {
    const Outcome run = Vxgsmd(db, c.args);
    EXPECT_EQ(run.status, 2) << c.says << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_TRUE(IsOneSentence(run.err)) << run.err;
  }
  // A modem an auto section found is named after it.
  const Outcome pinned =
      Vxgsmd(db, {"--config", conf, "send", "+491234567", "hi", "--modem", "usb-356789001000007"});
  EXPECT_EQ(pinned.status, 0) << pinned.err;
  // A text of 10 000 characters is many parts, but one message.
  const Outcome longText = Vxgsmd(db, {"send", "+491234567", std::string(10000, 'x')});
  EXPECT_EQ(longText.status, 0) << longText.err;
  EXPECT_NE(Vxgsmd(db, {"outbox"}).out.find("2  queued  +491234567  xxx"), std::string::npos);
  const Outcome gone = Vxgsmd(db, {"show", "99"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "vxgsmd: there is no message 99.\n");
}

TEST(Vxgsmd, CheckConfigListsEveryFault) {
  ScratchFolder dir("vxgsmd");
  const std::string conf = dir.File("vxgsmd.conf");
  std::ofstream(conf) << "[gateway]\nlease = 1x\n[modem a]\nport = /dev/ttyUSB0\nspeed = 1\n";
  const Outcome check = RunProgram(VXGSMD_PROGRAM, {"--config", conf, "--check-config"});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(
      check.out,
      conf + " line 2: lease must be a duration such as 90, 90s, 15m, 2h or 7d, " +
          "not \"1x\".\n" + conf +
          " line 5: unknown key speed in [modem a]; the keys are port, pin, " +
          "driver, baud, line_gap, on_receive, incoming, auto_ports, group, max_per_minute and "
          "max_per_day.\n");
  // Any other command refuses to run on it, naming the first fault.
  const Outcome send = RunProgram(VXGSMD_PROGRAM, {"--config", conf, "send", "+4912345", "hi"});
  EXPECT_EQ(send.status, 2);
  EXPECT_TRUE(IsOneSentence(send.err)) << send.err;
  EXPECT_NE(send.err.find("--check-config lists all 2 faults"), std::string::npos) << send.err;
  std::ofstream(conf) << "[modem a]\nport = /dev/ttyUSB0\n";
  const Outcome fine = RunProgram(VXGSMD_PROGRAM, {"--config", conf, "--check-config"});
  EXPECT_EQ(fine.status, 0) << fine.out;
  // What run would refuse of the HTTP side is a fault too.
  const std::string tokens = dir.File("tokens");
  std::ofstream(tokens) << "a-token\n";
  ::chmod(tokens.c_str(), 0604);
  for (const auto& [keys, fault] : std::vector<std::pair<std::string, std::string>>{
           {"listen = 0.0.0.0:8080\n",
            ": without a token file the HTTP side answers on a loopback address only"},
           {"token_file = " + tokens + "\n",
            ": the token file " + tokens + " can be read by others"},
       }) {
    std::ofstream(conf) << "[gateway]\n" << keys << "[modem a]\nport = /dev/ttyUSB0\n";
    const Outcome http = RunProgram(VXGSMD_PROGRAM, {"--config", conf, "--check-config"});
    EXPECT_EQ(http.status, 1);
    EXPECT_EQ(http.out.rfind(conf + fault, 0), 0u) << http.out;
  }
}

// Runs the program as an unprivileged user where the test runs as root, for
// whom no file is read-only.
Outcome VxgsmdAsUser(const std::string& db, std::vector<std::string> args) {
  if (::geteuid() != 0) return Vxgsmd(db, std::move(args));
  args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", VXGSMD_PROGRAM,
                             "--database", db});
  return RunProgram("/usr/bin/setpriv", std::move(args));
}

TEST(Vxgsmd, DatabaseFaultsAreSaidAndNothingIsHalfStored) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("g.db");
  ASSERT_EQ(Vxgsmd(db, {"send", "+491234567", "first"}).status, 0);

  {  // Another program holds the write lock past the wait.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const Outcome locked = Vxgsmd(db, {"send", "+491234567", "second"});
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.err, "vxgsmd: the database " + db +
                              " is locked by another program and stayed locked for 5 s.\n");
  }
  {  // Readable, not writable.
    std::filesystem::permissions(dir.File(""), std::filesystem::perms(0755));
    for (const char* suffix : {"", "-wal", "-shm"})
      if (std::filesystem::exists(db + suffix))
        std::filesystem::permissions(db + suffix, std::filesystem::perms(0444));
    const Outcome readOnly = VxgsmdAsUser(db, {"send", "+491234567", "third"});
    EXPECT_EQ(readOnly.status, 1) << readOnly.err;
    EXPECT_NE(readOnly.err.find("is read-only"), std::string::npos) << readOnly.err;
    EXPECT_TRUE(IsOneSentence(readOnly.err)) << readOnly.err;
  }
  const Outcome outbox = Vxgsmd(db, {"outbox"});
  EXPECT_EQ(outbox.out, "1  queued  +491234567  first\n") << "nothing but the first was taken";

  {  // A full disk: a small file system of its own, in a mount namespace.
    const std::string script = dir.File("full.sh"), mount = dir.File("full");
    std::filesystem::create_directory(mount);
    std::ofstream(script) << "mount -t tmpfs -o size=240k tmpfs \"$2\" 2>/dev/null || exit 77\n"
                             "\"$1\" --database \"$2/g.db\" send +491234567 first >/dev/null\n"
                             "\"$1\" --database \"$2/g.db\" send +491234567 "
                             "\"$(printf '%10000s' | tr ' ' z)\"\n"
                             "echo \"status $?\"\n"
                             "\"$1\" --database \"$2/g.db\" outbox\n";
    const Outcome full =
        RunProgram("/usr/bin/unshare", {"-rm", "/bin/sh", script, VXGSMD_PROGRAM, mount});
    if (full.status != 0) {
      std::printf("no mount namespace here (%s); the full disk is not tried\n", full.err.c_str());
    } else {
      EXPECT_EQ(full.out, "status 1\n1  queued  +491234567  first\n");
      EXPECT_EQ(full.err, "vxgsmd: the disk holding the database " + mount +
                              "/g.db is full; nothing new was stored.\n");
    }
  }

  const std::string damaged = dir.File("damaged.db");
  std::ofstream(damaged) << std::string(8192, 'Z');
  const Outcome corrupt = Vxgsmd(damaged, {"outbox"});
  EXPECT_EQ(corrupt.status, 1);
  EXPECT_NE(corrupt.err.find("is damaged or is not a vxgsmd database"), std::string::npos)
      << corrupt.err;
  EXPECT_TRUE(IsOneSentence(corrupt.err)) << corrupt.err;
}

TEST(Vxgsmd, SendsFromManyProcessesOnANewDatabaseAllLand) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("new.db");
  constexpr int kSenders = 8;
  std::vector<Outcome> outcomes(kSenders);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&, i] {
      outcomes[i] = Vxgsmd(db, {"send", "+491234567", "m" + std::to_string(i)});
    });
  for (auto& t : senders) t.join();
  for (const Outcome& o : outcomes) EXPECT_EQ(o.status, 0) << o.err;
  const Outcome outbox = Vxgsmd(db, {"outbox"});
  int lines = 0;
  for (char c : outbox.out) lines += c == '\n';
  EXPECT_EQ(lines, kSenders) << outbox.out;
}

QJsonObject ShowJson(const std::string& db, const std::string& id) {
  const Outcome show = Vxgsmd(db, {"--json", "show", id});
  return QJsonDocument::fromJson(QByteArray::fromStdString(show.out)).object();
}

// Asks again until `done` holds or 30 s have passed.
template <typename Fn>
bool Eventually(Fn done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

std::vector<std::string> States(const QJsonObject& shown) {
  std::vector<std::string> states;
  for (const auto& h : shown["history"].toArray())
    states.push_back(h.toObject()["state"].toString().toStdString());
  return states;
}

// Daemons run side by side: the HTTP side, on one port for all, only where a
// test asks for it.
std::vector<std::string> WithoutHttpUnlessAsked(std::vector<std::string> args) {
  if (std::find(args.begin(), args.end(), "--listen") == args.end())
    args.insert(args.end(), {"--listen", "127.0.0.1:0"});
  return args;
}

class Daemon {
 public:
  Daemon(const std::string& db, const std::string& port, const std::string& log)
      : Daemon(log, {"--database", db, "run", "--modem", port}) {}
  Daemon(const std::string& log, std::vector<std::string> args)
      : logFd_(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
        child_(VXGSMD_PROGRAM, WithoutHttpUnlessAsked(std::move(args)), {logFd_, logFd_}) {}
  ~Daemon() { ::close(logFd_); }
  // SIGTERM, and the exit status.
  int Stop() {
    child_.Signal(SIGTERM);
    return child_.Reap(30000);
  }
  void Kill() {
    child_.Signal(SIGKILL);
    child_.Reap(30000);
  }

 private:
  int logFd_;
  ChildProcess child_;
};

// A port nothing listens on just now.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The whole answer to a request on a connection of its own; empty when none came.
std::string HttpAsk(uint16_t port, const std::string& request) {
  vx::gateway::Client client(port);
  return client.Connected() && client.Send(request) ? client.Answer() : std::string();
}

std::string HttpRequestText(const std::string& method, const std::string& path,
                            const std::string& token, const std::string& body = {}) {
  return method + " " + path + " HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n" +
         (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") +
         (body.empty() ? ""
                       : "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n") +
         "\r\n" + body;
}

std::string HttpGet(uint16_t port, const std::string& path, const std::string& token) {
  return HttpAsk(port, HttpRequestText("GET", path, token));
}

TEST(Vxgsmd, AnswersOverHttpToItsTokensAndStopsWhenItsPortIsTaken) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log"),
                    tokens = dir.File("tokens");
  std::ofstream(tokens) << "# the monitoring\nsecret-1\n";
  ::chmod(tokens.c_str(), 0600);
  SimProcess sim("nokia-6230i");
  ASSERT_TRUE(sim.Started()) << sim.Path();
  const uint16_t port = FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
  Daemon daemon(log, {"--database", db, "run", "--modem", sim.Path(), "--listen", listen,
                      "--token-file", tokens});
  ASSERT_TRUE(Eventually([&] {
    return daemonLog().find("listening on http://" + listen + " for 1 token(s)\n") !=
           std::string::npos;
  })) << daemonLog();
  // Healthy once its modem is up.
  std::string healthy;
  ASSERT_TRUE(Eventually([&] {
    healthy = HttpGet(port, "/healthz", "secret-1");
    return healthy.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
  })) << healthy;
  EXPECT_TRUE(healthy.ends_with("\r\n\r\n{\"modems_up\":1,\"status\":\"ok\"}")) << healthy;
  // A message posted goes out through the modem.
  const std::string posted =
      HttpAsk(port, HttpRequestText("POST", "/v1/messages", "secret-1",
                                    R"({"number":"+4912345678","text":"over http"})"));
  ASSERT_EQ(posted.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << posted;
  const size_t idAt = posted.find("\"id\":");
  ASSERT_NE(idAt, std::string::npos) << posted;
  const std::string id = std::to_string(std::stoll(posted.substr(idAt + 5)));
  EXPECT_TRUE(Eventually([&] { return ShowJson(db, id)["state"] == "sent"; })) << daemonLog();
  EXPECT_EQ(sim.Line(), "sent +4912345678 1 over http");
  const std::string metrics = HttpGet(port, "/metrics", "secret-1");
  EXPECT_NE(metrics.find("\nvxgsmd_send_latency_seconds_count{modem="), std::string::npos)
      << metrics;
  const std::string stranger = HttpGet(port, "/healthz", "");
  EXPECT_EQ(stranger.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << stranger;
  // A message the phone receives is in the inbox.
  ASSERT_EQ(sim.Say("sms +4911 from the network").rfind("ok sms", 0), 0u);
  EXPECT_TRUE(Eventually([&] {
    return HttpGet(port, "/v1/inbox", "secret-1").find("from the network") != std::string::npos;
  }));
  // Every route answers on the running daemon, bad input with its status.
  const struct {
    const char* method;
    std::string path, body;
    int status;
  } calls[] = {
      {"GET", "/v1/messages/" + id, "", 200},
      {"GET", "/v1/messages?state=sent&limit=10", "", 200},
      {"DELETE", "/v1/messages/" + id, "", 409},
      {"GET", "/v1/modems", "", 200},
      {"GET", "/v1/modems/nobody", "", 404},
      {"GET", "/v1/openapi.json", "", 200},
      {"POST", "/v1/messages", R"({"number":"+49abc","text":"x"})", 400},
      // Many parts, but one message, as from the command line.
      {"POST", "/v1/messages",
       R"({"number":"+4912345678","text":")" + std::string(10000, 'a') + "\"}", 201},
      {"POST", "/v1/messages", R"({"number":)", 400},
  };
  for (const auto& c : calls) {
    const std::string answer = HttpAsk(port, HttpRequestText(c.method, c.path, "secret-1", c.body));
    EXPECT_EQ(vx::gateway::StatusOf(answer), c.status) << c.method << " " << c.path << "\n"
                                                       << answer;
  }

  const Outcome taken = Vxgsmd(dir.File("other.db"), {"run", "--modem", "/dev/null", "--listen",
                                                      listen, "--token-file", tokens});
  EXPECT_EQ(taken.status, 1) << taken.err;
  EXPECT_NE(taken.err.find("vxgsmd: cannot listen on " + listen + ": the port is in use.\n"),
            std::string::npos)
      << taken.err;
  EXPECT_EQ(daemon.Stop(), 0) << daemonLog();
}

TEST(Vxgsmd, SendsQueuedMessagesAndStoresReceivedOnesOnce) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log");
  SimProcess sim("nokia-6230i");
  ASSERT_TRUE(sim.Started()) << sim.Path();
  const std::string text(200, 'a');  // two parts
  // Stored before the start: what the phone received is taken, what was
  // written on it stays.
  ASSERT_EQ(sim.Say("store SM unread +4911 waiting"), "ok stored SM 1");
  ASSERT_EQ(sim.Say("store SM unsent +4922 draft"), "ok stored SM 2");
  ASSERT_EQ(sim.Say("store SM sent +4933 gone"), "ok stored SM 3");
  {
    Daemon daemon(db, sim.Path(), log);
    const Outcome sent = Vxgsmd(db, {"send", "+4912345678", text, "--report"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const std::string id = sent.out.substr(0, sent.out.find('\n'));
    ASSERT_TRUE(Eventually([&] { return ShowJson(db, id)["state"] == "sent"; }))
        << ReadAllAndClose(::open(log.c_str(), O_RDONLY));
    const QJsonObject shown = ShowJson(db, id);
    // The phone saw each part once, with the reference the store keeps.
    const std::string first = sim.Line(), second = sim.Line();
    const QJsonArray refs = shown["references"].toArray();
    ASSERT_EQ(refs.size(), 2);
    EXPECT_EQ(first.rfind("sent +4912345678 " + std::to_string(refs[0].toInt()) + " ", 0), 0u)
        << first;
    EXPECT_EQ(second.rfind("sent +4912345678 " + std::to_string(refs[1].toInt()) + " ", 0), 0u)
        << second;
    EXPECT_EQ(States(shown), (std::vector<std::string>{"queued", "claimed", "submitting", "sent"}));

    // The message is delivered once both parts are.
    EXPECT_EQ(shown["delivery"], "pending");
    ASSERT_EQ(sim.Say("report " + std::to_string(refs[0].toInt()) + " 0").rfind("ok", 0), 0u);
    ASSERT_EQ(sim.Say("report " + std::to_string(refs[1].toInt()) + " 0").rfind("ok", 0), 0u);
    EXPECT_TRUE(Eventually([&] { return ShowJson(db, id)["delivery"] == "delivered"; }))
        << ReadAllAndClose(::open(log.c_str(), O_RDONLY));

    // A second daemon on the same store is refused while this one runs.
    const Outcome second_daemon = Vxgsmd(db, {"run", "--modem", "/dev/null"});
    EXPECT_EQ(second_daemon.status, 1);
    EXPECT_EQ(second_daemon.err, "vxgsmd: another vxgsmd runs on the database " + db + ".\n");

    // A long one, read part by part from the phone's memory and joined in the store.
    const std::string incoming = "hello gateway " + std::string(200, 'b');
    ASSERT_EQ(sim.Say("sms +4955 " + incoming).rfind("ok sms stored", 0), 0u);
    QJsonObject received;
    ASSERT_TRUE(Eventually([&] {
      const Outcome inbox = Vxgsmd(db, {"--json", "inbox", "--since", "1"});
      received = QJsonDocument::fromJson(QByteArray::fromStdString(inbox.out)).object();
      return !received.isEmpty();
    })) << ReadAllAndClose(::open(log.c_str(), O_RDONLY));
    EXPECT_EQ(received["text"].toString().toStdString(), incoming);
    EXPECT_EQ(received["parts"], 2);
    EXPECT_EQ(received["complete"], true);
    EXPECT_EQ(received["sender"].toString().toStdString(), "+4955");
    EXPECT_EQ(daemon.Stop(), 0) << "a stop is clean";
  }
  {
    // Started again, the daemon finds nothing left on the phone to store twice,
    // and numbers long messages on from where it was.
    Daemon daemon(db, sim.Path(), log);
    const Outcome sent = Vxgsmd(db, {"send", "+4912345678", text});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const std::string id = sent.out.substr(0, sent.out.find('\n'));
    ASSERT_TRUE(Eventually([&] { return ShowJson(db, id)["state"] == "sent"; }));
    EXPECT_EQ(ShowJson(db, id)["concat_ref"].toInt(),
              (ShowJson(db, "1")["concat_ref"].toInt() + 1) % 256);
    for (int part = 0; part < 2; ++part) EXPECT_EQ(sim.Line().rfind("sent ", 0), 0u);
    ASSERT_EQ(sim.Say("sms +4966 after the restart").rfind("ok sms stored", 0), 0u);
    ASSERT_TRUE(Eventually(
        [&] { return Vxgsmd(db, {"inbox"}).out.find("after the restart") != std::string::npos; }));
    EXPECT_EQ(daemon.Stop(), 0);
  }
  const Outcome inbox = Vxgsmd(db, {"inbox"});
  int lines = 0;
  for (char c : inbox.out) lines += c == '\n';
  EXPECT_EQ(lines, 3) << inbox.out;
  EXPECT_EQ(inbox.out.rfind("1  +4911  ", 0), 0u) << inbox.out;
  const Outcome left = RunProgram(VXGSM_PROGRAM, {"--port", sim.Path(), "list"});
  EXPECT_EQ(left.out,
            "SM 2  unsent  to +4922  draft\n"
            "SM 3  sent  to +4933  gone\n")
      << left.err;
}

// Each part of a long message asks for its report; the message is delivered
// once every part is, failed once one failed for good, pending otherwise. The
// reports come as each driver has the phone route them: stored and announced
// (+CDSI, in the phone's own memory or its report memory) or on the line
// (+CDS, acknowledged). A driver that cannot refuse what is routed to the line
// leaves a direct modem storing them.
TEST(Vxgsmd, DeliveryReportsOfALongMessageCombine) {
  struct Case {
    const char* profile;
    const char* incoming;
    const char* arrives;  // the phone's answer to a report coming in
  };
  const Case cases[] = {
      {"nokia-6230i", "notify", "ok report stored MT "},
      {"wavecom-cpu", "notify", "ok report stored SR "},
      {"nokia-6230i", "direct", "ok report stored MT "},
      {"siemens-mc35i", "direct", "ok report delivered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.incoming);
    ScratchFolder dir("vxgsmd");
    const std::string db = dir.File("g.db"), log = dir.File("daemon.log"),
                      conf = dir.File("vxgsmd.conf");
    auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
    SimProcess sim(c.profile);
    ASSERT_TRUE(sim.Started()) << sim.Path();
    std::ofstream(conf) << "[modem phone]\nport = " << sim.Path() << "\nincoming = " << c.incoming
                        << "\n";
    Daemon daemon(log, {"--config", conf, "--database", db, "run"});
    auto send = [&](const std::string& text) {
      const Outcome sent = Vxgsmd(db, {"send", "+4912345678", text, "--report"});
      EXPECT_EQ(sent.status, 0) << sent.err;
      return sent.out.substr(0, sent.out.find('\n'));
    };
    const std::string three = send(std::string(400, 't')), two = send(std::string(200, 'w'));
    for (const std::string& id : {three, two})
      ASSERT_TRUE(Eventually([&] { return ShowJson(db, id)["state"] == "sent"; })) << daemonLog();
    for (int part = 0; part < 5; ++part) ASSERT_EQ(sim.Line().rfind("sent ", 0), 0u);
    auto part = [&](const std::string& id, int k) {
      return ShowJson(db, id)["parts"].toArray()[k].toObject();
    };
    // The phone reports on part k of message id; the report is in the store
    // once that part shows it.
    auto report = [&](const std::string& id, int k, int status, const char* delivery) {
      const int ref = part(id, k)["reference"].toInt(-1);
      EXPECT_EQ(sim.Say("report " + std::to_string(ref) + " " + std::to_string(status))
                    .rfind(c.arrives, 0),
                0u);
      EXPECT_TRUE(Eventually([&] { return part(id, k)["delivery"] == delivery; }))
          << "part " << k + 1 << " of " << id << "\n"
          << daemonLog();
    };
    EXPECT_EQ(ShowJson(db, three)["delivery"], "pending");
    report(three, 0, 0, "delivered");
    report(three, 1, 48, "pending");  // the centre still tries
    report(three, 2, 0, "delivered");
    EXPECT_EQ(ShowJson(db, three)["delivery"], "pending");
    report(three, 1, 0, "delivered");
    EXPECT_EQ(ShowJson(db, three)["delivery"], "delivered");
    report(two, 0, 0, "delivered");
    report(two, 1, 70, "failed");
    EXPECT_EQ(ShowJson(db, two)["delivery"], "failed");
    const std::string shown = Vxgsmd(db, {"show", three}).out;
    EXPECT_NE(shown.find("\n  delivery: delivered\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\n  part 3: sent, reference " +
                         std::to_string(part(three, 2)["reference"].toInt()) + ", delivered\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(daemon.Stop(), 0);
  }
}

// A report can overtake the confirmation that gives its part's reference: it
// is kept and matched once the reference is known, to that part, and not to
// an older part to the same number that had the same reference before the
// phone started again and numbered from 1 anew.
TEST(Vxgsmd, AReportBeforeItsPartsConfirmationReachesThatPart) {
  struct Case {
    const char* profile;
    const char* incoming;
  };
  const Case cases[] = {{"nokia-6230i", "notify"}, {"siemens-mc35i", "direct"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.incoming);
    ScratchFolder dir("vxgsmd");
    const std::string db = dir.File("g.db"), log = dir.File("daemon.log"),
                      conf = dir.File("vxgsmd.conf"), port = dir.File("phone");
    auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
    auto sim = std::make_unique<SimProcess>(c.profile);
    ASSERT_TRUE(sim->Started()) << sim->Path();
    ASSERT_EQ(::symlink(sim->Path().c_str(), port.c_str()), 0);
    std::ofstream(conf) << "[modem phone]\nport = " << port << "\nincoming = " << c.incoming
                        << "\n";
    Daemon daemon(log, {"--config", conf, "--database", db, "run"});
    auto send = [&](const std::string& text) {
      const Outcome sent = Vxgsmd(db, {"send", "+4912345678", text, "--report"});
      EXPECT_EQ(sent.status, 0) << sent.err;
      const std::string id = sent.out.substr(0, sent.out.find('\n'));
      EXPECT_TRUE(Eventually([&] { return ShowJson(db, id)["state"] == "sent"; })) << daemonLog();
      return id;
    };
    const std::string before = send("before the restart");
    ASSERT_EQ(sim->Line().rfind("sent +4912345678 1 ", 0), 0u);

    auto restarted = std::make_unique<SimProcess>(c.profile);
    ASSERT_TRUE(restarted->Started()) << restarted->Path();
    ASSERT_EQ(restarted->Say("early-report 0"), "ok");
    std::filesystem::remove(port);
    ASSERT_EQ(::symlink(restarted->Path().c_str(), port.c_str()), 0);
    sim.reset();
    const std::string after = send(std::string(200, 'a'));
    EXPECT_EQ(ShowJson(db, after)["references"].toArray(), (QJsonArray{1, 2}));
    EXPECT_TRUE(Eventually([&] { return ShowJson(db, after)["delivery"] == "delivered"; }))
        << Vxgsmd(db, {"show", after}).out << daemonLog();
    EXPECT_EQ(ShowJson(db, before)["delivery"], "pending");
    EXPECT_EQ(daemon.Stop(), 0);
  }
}

TEST(Vxgsmd, RefusalsFailWithTheirMeaningAndAPartUnansweredIsInDoubt) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log");
  SimProcess sim("nokia-6230i", /*linked=*/true);
  ASSERT_TRUE(sim.Started()) << sim.Path();
  Daemon daemon(db, sim.Link(), log);
  auto send = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"send", "+4912345678"});
    const Outcome sent = Vxgsmd(db, args);
    return sent.out.substr(0, sent.out.find('\n'));
  };
  auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
  auto reaches = [&](const std::string& id, const char* state) {
    return Eventually([&] { return ShowJson(db, id)["state"] == state; });
  };
  auto online = [&](bool is) {
    return Eventually([&] {
      const Outcome status = Vxgsmd(db, {"--json", "status"});
      const auto j = QJsonDocument::fromJson(
                         QByteArray::fromStdString(status.out.substr(0, status.out.find('\n'))))
                         .object();
      return j["online"] == is;
    });
  };
  // The phone takes the part and is pulled out before its answer comes.
  auto sendAndUnplugAfterThePart = [&](std::vector<std::string> args) {
    [&] { ASSERT_EQ(sim.Say("latency 2000"), "ok"); }();
    const std::string id = send(std::move(args));
    [&] {
      const std::string part = sim.Line();
      ASSERT_EQ(part.rfind("sent +4912345678 ", 0), 0u) << part << daemonLog();
      ASSERT_EQ(sim.Say("unplug"), "ok");
      ASSERT_TRUE(Eventually([&] {
        const auto states = States(ShowJson(db, id));
        return std::find(states.begin(), states.end(), "in_doubt") != states.end();
      })) << daemonLog();
      ASSERT_TRUE(online(false));
      ASSERT_EQ(sim.Say("replug"), "ok");
      ASSERT_EQ(sim.Say("latency 0"), "ok");
      ASSERT_TRUE(online(true)) << daemonLog();
    }();
    return id;
  };

  // An unassigned number cannot become assigned by trying again.
  ASSERT_EQ(sim.Say("send-error 1"), "ok");
  const std::string refused = send({"refused"});
  ASSERT_TRUE(reaches(refused, "failed")) << daemonLog();
  const QJsonObject failed = ShowJson(db, refused);
  EXPECT_EQ(failed["error_code"], 1);
  EXPECT_EQ(failed["error"], "unassigned (unallocated) number");
  EXPECT_EQ(failed["attempts"], 1);
  ASSERT_EQ(sim.Say("send-error 0"), "ok");

  // It may have gone out: held, never sent twice unasked ...
  const std::string held = sendAndUnplugAfterThePart({"held"});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(ShowJson(db, held)["state"], "in_doubt");
  // ... or sent again when it asked for that.
  const std::string resent = sendAndUnplugAfterThePart({"resent", "--on-doubt", "resend"});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(reaches(resent, "sent")) << daemonLog();
  const std::string again = sim.Line();
  EXPECT_EQ(again.substr(0, 17), "sent +4912345678 ") << again;
  EXPECT_EQ(again.substr(again.size() - 7), " resent") << again;
  EXPECT_EQ(States(ShowJson(db, resent)),
            (std::vector<std::string>{"queued", "claimed", "submitting", "in_doubt", "queued",
                                      "claimed", "submitting", "sent"}));
  EXPECT_EQ(ShowJson(db, held)["state"], "in_doubt");

  // A phone that answers nothing takes no part: the message waits for it,
  // longer each time.
  ASSERT_EQ(sim.Say("silence on"), "ok");
  const std::string unheard = send({"unheard"});
  ASSERT_TRUE(Eventually([&] {
    const QJsonArray history = ShowJson(db, unheard)["history"].toArray();
    return !history.isEmpty() &&
           history.last().toObject()["detail"].toString().endsWith("tried again in 4 s");
  })) << daemonLog();
  EXPECT_EQ(Vxgsmd(db, {"cancel", unheard}).status, 0);
  ASSERT_EQ(sim.Say("silence off"), "ok");

  const Outcome cancel = Vxgsmd(db, {"cancel", held});
  EXPECT_EQ(cancel.status, 0) << cancel.err;
  const Outcome notCancelled = Vxgsmd(db, {"cancel", resent});
  EXPECT_EQ(notCancelled.status, 1);
  EXPECT_EQ(notCancelled.err, "vxgsmd: message " + resent +
                                  " is sent; only queued, claimed or in-doubt messages can be "
                                  "cancelled.\n");
  EXPECT_EQ(daemon.Stop(), 0);
}

QJsonObject FirstModem(const std::string& db) {
  const Outcome status = Vxgsmd(db, {"--json", "status"});
  return QJsonDocument::fromJson(
             QByteArray::fromStdString(status.out.substr(0, status.out.find('\n'))))
      .object();
}

QJsonObject ModemNamed(const std::string& db, const std::string& conf, const std::string& name) {
  const Outcome status = Vxgsmd(db, {"--config", conf, "--json", "status"});
  for (const QString& line : QString::fromStdString(status.out).split('\n')) {
    const QJsonObject j = QJsonDocument::fromJson(line.toUtf8()).object();
    if (j["modem"] == name.c_str()) return j;
  }
  return QJsonObject();
}

// A second daemon on its own store, pointed at a port the first one holds:
// it says who is in the way, and takes the modem once the port is free.
TEST(Vxgsmd, APortInUseByAnotherProgramIsSaidAndTakenOnceFree) {
  ScratchFolder dir("vxgsmd");
  const std::string first = dir.File("first.db"), second = dir.File("second.db"),
                    firstLog = dir.File("first.log"), secondLog = dir.File("second.log");
  SimProcess sim("nokia-6230i");
  ASSERT_TRUE(sim.Started()) << sim.Path();
  auto logOf = [](const std::string& log) {
    return ReadAllAndClose(::open(log.c_str(), O_RDONLY));
  };
  Daemon holder(first, sim.Path(), firstLog);
  ASSERT_TRUE(Eventually([&] { return FirstModem(first)["online"] == true; })) << logOf(firstLog);
  Daemon waiting(second, sim.Path(), secondLog);
  const std::string inUse = "the port " + sim.Path() + " is in use by another program";
  ASSERT_TRUE(Eventually([&] { return FirstModem(second)["last_error"] == inUse.c_str(); }))
      << logOf(secondLog);
  EXPECT_EQ(FirstModem(second)["online"], false);
  EXPECT_NE(logOf(secondLog).find(inUse + "; trying again\n"), std::string::npos)
      << logOf(secondLog);
  EXPECT_EQ(holder.Stop(), 0);
  ASSERT_TRUE(Eventually([&] { return FirstModem(second)["online"] == true; })) << logOf(secondLog);
  EXPECT_EQ(waiting.Stop(), 0);
}

// A modem is its device and its SIM: back on its link after an unplug it goes
// on with what it had, and is shown by its IMEI and IMSI also while it is away.
// Another phone on that link is not sent through under the modem's name until
// the name is forgotten.
TEST(Vxgsmd, AModemIsKnownByItsImeiAndImsiWhicheverPhoneItsPortLeadsTo) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log");
  const std::string imei = "490154203237518", otherImei = "356938035643809";
  auto imsiOf = [](const std::string& imei) { return "00101" + imei.substr(5, 10); };
  SimProcess sim("nokia-6230i", /*linked=*/true, {"--imei", imei});
  ASSERT_TRUE(sim.Started()) << sim.Path();
  auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
  auto send = [&](const std::string& text) {
    const Outcome sent = Vxgsmd(db, {"send", "+4912345678", text, "--modem", "phone"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    return sent.out.substr(0, sent.out.find('\n'));
  };
  auto sent = [&](const std::string& id) {
    return Eventually([&] { return ShowJson(db, id)["state"] == "sent"; });
  };
  auto online = [&](bool is) { return Eventually([&] { return FirstModem(db)["online"] == is; }); };
  auto knownAs = [&](const std::string& expected) {
    const QJsonObject m = FirstModem(db);
    EXPECT_EQ(m["imei"].toString().toStdString(), expected);
    EXPECT_EQ(m["imsi"].toString().toStdString(), imsiOf(expected));
  };
  Daemon daemon(db, sim.Link(), log);
  // Each part sent is a line of the phone's, read before its next control line's answer.
  ASSERT_TRUE(sent(send("first"))) << daemonLog();
  EXPECT_EQ(sim.Line(), "sent +4912345678 1 first");
  knownAs(imei);
  ASSERT_EQ(sim.Say("unplug"), "ok");
  ASSERT_TRUE(online(false)) << daemonLog();
  knownAs(imei);
  EXPECT_NE(Vxgsmd(db, {"status"}).out.find("  IMEI " + imei + "  IMSI " + imsiOf(imei)),
            std::string::npos);
  ASSERT_EQ(sim.Say("replug"), "ok");
  ASSERT_TRUE(sent(send("after the replug"))) << daemonLog();
  EXPECT_EQ(sim.Line(), "sent +4912345678 2 after the replug");
  EXPECT_EQ(FirstModem(db)["sent"], 2);

  ASSERT_EQ(sim.Say("unplug"), "ok");
  ASSERT_TRUE(online(false)) << daemonLog();
  SimProcess other("nokia-6230i", /*linked=*/false, {"--imei", otherImei, "--link", sim.Link()});
  ASSERT_TRUE(other.Started()) << other.Path();
  const std::string held = send("not from another SIM");
  const std::string said = "phone: the port " + sim.Link() + " now holds IMEI " + otherImei +
                           ", IMSI " + imsiOf(otherImei) + ", not this modem's IMEI " + imei +
                           ", IMSI " + imsiOf(imei) +
                           "; it is taken up only after 'vxgsmd forget phone'; trying again\n";
  ASSERT_TRUE(Eventually([&] { return daemonLog().find(said) != std::string::npos; }))
      << daemonLog();
  EXPECT_EQ(FirstModem(db)["last_error"].toString().toStdString() + "; trying again\n",
            said.substr(7));
  EXPECT_EQ(FirstModem(db)["online"], false);
  knownAs(imei);
  // Opened again and again meanwhile, it is said once and sends nothing.
  EXPECT_EQ(other.Line(2500), "");
  EXPECT_EQ(ShowJson(db, held)["state"], "queued");
  const std::string log1 = daemonLog();
  EXPECT_EQ(log1.find(said), log1.rfind(said)) << log1;

  const Outcome forgot = Vxgsmd(db, {"forget", "phone"});
  EXPECT_EQ(forgot.status, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "Modem phone forgot IMEI " + imei + " and IMSI " + imsiOf(imei) +
                            "; it takes up the next device on its port.\n");
  ASSERT_TRUE(sent(held)) << daemonLog();
  EXPECT_EQ(other.Line().rfind("sent +4912345678 ", 0), 0u);
  knownAs(otherImei);
  const Outcome unknown = Vxgsmd(db, {"forget", "nobody"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "vxgsmd: there is no modem nobody in the database.\n");
  EXPECT_EQ(daemon.Stop(), 0);
}

// port = auto: every listed port that answers as a phone is a modem named
// after its IMEI; one a configured modem has is not taken twice, nor one that
// is no phone. A port that goes is dropped, and the phone back on another path
// is the same modem, with its counts.
TEST(Vxgsmd, PortAutoTakesUpEveryPhoneListedOnceByItsImei) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log"),
                    conf = dir.File("vxgsmd.conf"), ports = dir.File("ports");
  std::filesystem::create_directories(ports);
  const std::string imeiA = "490154203237518", imeiB = "356938035643809", imeiC = "352099001761481";
  SimProcess a("nokia-6230i", /*linked=*/false, {"--imei", imeiA, "--link", ports + "/a"});
  // Reached through a link of the phone's own outside the folder, so that the
  // folder's entry for it can be moved while it is unplugged.
  SimProcess b("nokia-6230i", /*linked=*/false, {"--imei", imeiB, "--link", dir.File("b")});
  SimProcess office("nokia-6230i", /*linked=*/false, {"--imei", imeiC});
  ASSERT_TRUE(a.Started() && b.Started() && office.Started());
  std::filesystem::create_symlink(dir.File("b"), ports + "/b");
  std::filesystem::create_symlink(office.Path(), ports + "/c");
  std::filesystem::create_symlink("/dev/null", ports + "/null");
  std::ofstream(conf) << "[modem office]\nport = " << office.Path()
                      << "\n[modem usb]\nport = auto\nauto_ports = " << ports << "\n";
  auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
  auto modems = [&] {
    std::map<std::string, QJsonObject> byName;
    const Outcome status = Vxgsmd(db, {"--json", "status"});
    std::istringstream lines(status.out);
    for (std::string line; std::getline(lines, line);) {
      const QJsonObject m = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
      if (m["modem"].isString()) byName[m["modem"].toString().toStdString()] = m;
    }
    return byName;
  };
  auto online = [&](const std::string& name, const std::string& port) {
    return Eventually([&] {
      const auto all = modems();
      const auto it = all.find(name);
      return it != all.end() && it->second["online"] == true &&
             it->second["port"].toString().toStdString() == port;
    });
  };
  auto sendThrough = [&](const std::string& name) {
    const Outcome sent = Vxgsmd(db, {"send", "+4912345678", "via " + name, "--modem", name});
    const std::string id = sent.out.substr(0, sent.out.find('\n'));
    return Eventually([&] { return ShowJson(db, id)["state"] == "sent"; });
  };
  const std::string usbA = "usb-" + imeiA, usbB = "usb-" + imeiB;
  Daemon daemon(log, {"--config", conf, "--database", db, "run"});
  ASSERT_TRUE(online(usbA, ports + "/a")) << daemonLog();
  ASSERT_TRUE(online(usbB, ports + "/b")) << daemonLog();
  ASSERT_TRUE(online("office", office.Path())) << daemonLog();
  EXPECT_EQ(modems().size(), 3u) << daemonLog();
  EXPECT_EQ(modems()[usbA]["imei"].toString().toStdString(), imeiA);
  ASSERT_TRUE(sendThrough(usbB)) << daemonLog();
  EXPECT_EQ(b.Line().rfind("sent +4912345678 ", 0), 0u);

  ASSERT_EQ(b.Say("unplug"), "ok");
  ASSERT_TRUE(Eventually([&] {
    return daemonLog().find(usbB + ": the port " + ports + "/b is gone; the modem is dropped\n") !=
           std::string::npos;
  })) << daemonLog();
  std::filesystem::remove(ports + "/b");
  std::filesystem::create_symlink(dir.File("b"), ports + "/b2");
  ASSERT_EQ(b.Say("replug"), "ok");
  ASSERT_TRUE(online(usbB, ports + "/b2")) << daemonLog();
  ASSERT_TRUE(sendThrough(usbB)) << daemonLog();
  EXPECT_EQ(b.Line().rfind("sent +4912345678 ", 0), 0u);
  EXPECT_EQ(modems()[usbB]["sent"], 2);
  EXPECT_EQ(modems().size(), 3u);
  EXPECT_EQ(daemonLog().find("usb-" + imeiC), std::string::npos) << daemonLog();
  EXPECT_EQ(daemon.Stop(), 0);
}

// Killed while the phone has a part and has not answered: the store knows
// that part may have gone out, and that the next one never left.
TEST(Vxgsmd, APartHandedToTheModemIsKnownAsWrittenAfterACrash) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log");
  SimProcess sim("nokia-6230i");
  ASSERT_TRUE(sim.Started()) << sim.Path();
  Daemon daemon(db, sim.Path(), log);
  ASSERT_TRUE(Eventually([&] { return FirstModem(db)["online"] == true; }))
      << ReadAllAndClose(::open(log.c_str(), O_RDONLY));
  ASSERT_EQ(sim.Say("latency 3000"), "ok");
  const Outcome sent = Vxgsmd(db, {"send", "+4912345678", std::string(200, 'k')});
  const std::string id = sent.out.substr(0, sent.out.find('\n'));
  ASSERT_EQ(sim.Line().rfind("sent +4912345678 ", 0), 0u);
  daemon.Kill();
  const QJsonObject shown = ShowJson(db, id);
  EXPECT_EQ(shown["state"], "submitting");
  const QJsonArray parts = shown["parts"].toArray();
  ASSERT_EQ(parts.size(), 2);
  EXPECT_EQ(parts[0].toObject()["state"], "written");
  EXPECT_EQ(parts[1].toObject()["state"], "pending");
}

// Stored on the phone and announced, or routed to the line: either way each
// message lands in the inbox once. A phone that waits for the acknowledgement
// of a message on the line turns the routing off when none comes in time, so
// the second message, past that time, still coming on the line shows the
// first was acknowledged once kept.
TEST(Vxgsmd, IncomingIsKeptInNotifyAndInDirectRouting) {
  struct Case {
    const char* incoming;
    const char* profile;
    const char* arrives;  // the phone's answer to a message coming in
  };
  const Case cases[] = {
      {"notify", "nokia-6230i", "ok sms stored "},
      {"direct", "siemens-mc35i", "ok sms delivered"},
      // A driver that cannot refuse a message keeps it on the phone instead.
      {"direct", "nokia-6230i", "ok sms stored "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.incoming);
    ScratchFolder dir("vxgsmd");
    const std::string db = dir.File("g.db"), log = dir.File("daemon.log"),
                      conf = dir.File("vxgsmd.conf");
    auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
    SimProcess sim(c.profile);
    ASSERT_TRUE(sim.Started()) << sim.Path();
    std::ofstream(conf) << "[modem phone]\nport = " << sim.Path() << "\nincoming = " << c.incoming
                        << "\n";
    Daemon daemon(log, {"--config", conf, "--database", db, "run"});
    ASSERT_TRUE(Eventually([&] { return FirstModem(db)["online"] == true; })) << daemonLog();
    auto inboxHas = [&](const std::string& text) {
      return Eventually([&] { return Vxgsmd(db, {"inbox"}).out.find(text) != std::string::npos; });
    };
    EXPECT_EQ(sim.Say("sms +4977 first in").rfind(c.arrives, 0), 0u);
    ASSERT_TRUE(inboxHas("first in")) << daemonLog();
    if (std::string(c.incoming) == "direct") {
      std::this_thread::sleep_for(std::chrono::milliseconds(10500));
      EXPECT_EQ(sim.Say("sms +4977 second in").rfind(c.arrives, 0), 0u);
      ASSERT_TRUE(inboxHas("second in")) << daemonLog();
    }
    EXPECT_EQ(daemon.Stop(), 0);
    const Outcome inbox = Vxgsmd(db, {"inbox"});
    EXPECT_EQ(std::count(inbox.out.begin(), inbox.out.end(), '\n'),
              std::string(c.incoming) == "direct" ? 2 : 1)
        << inbox.out;
    EXPECT_EQ(daemonLog().find("stored once"), std::string::npos) << daemonLog();
  }
}

// A modem whose radio went off is reset one step further each time it fails
// again, until the radio cycle brings it back. Meanwhile it takes nothing: a
// message for any modem goes through the healthy one, one for it waits.
TEST(Vxgsmd, ASickModemIsHealedStepByStepAndLeavesItsWorkToTheHealthy) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log"),
                    conf = dir.File("vxgsmd.conf");
  SimProcess sick("siemens-mc35i"), well("nokia-6230i");
  ASSERT_TRUE(sick.Started() && well.Started());
  std::ofstream(conf) << "[gateway]\nhealth_every = 1s\nreset_after = 2\n[modem sick]\nport = "
                      << sick.Path() << "\n[modem well]\nport = " << well.Path() << "\n";
  Daemon daemon(log, {"--config", conf, "--database", db, "run"});
  auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
  auto modem = [&](const std::string& name) { return ModemNamed(db, conf, name); };
  ASSERT_TRUE(Eventually([&] {
    return modem("sick")["registered"] == true && modem("well")["registered"] == true;
  })) << daemonLog();
  EXPECT_EQ(modem("sick")["operator"], "Test Network");
  // Asked again while the modem runs, not only when its port opens.
  ASSERT_EQ(sick.Say("signal 9"), "ok");
  ASSERT_TRUE(Eventually([&] { return modem("sick")["signal"] == 9; })) << daemonLog();
  const std::string text = Vxgsmd(db, {"--config", conf, "status"}).out;
  EXPECT_NE(text.find("sick  " + sick.Path() + "  online  IMEI "), std::string::npos) << text;
  EXPECT_NE(text.find("  registered  Test Network  signal 9  queued 0"), std::string::npos) << text;

  ASSERT_EQ(sick.Say("radio off"), "ok");
  const std::string firstStep =
      "sick: 2 errors in a row, the last: the modem is not registered on the network; reset "
      "step 1 of 3: the port is opened again";
  ASSERT_TRUE(Eventually([&] { return daemonLog().find(firstStep) != std::string::npos; }))
      << daemonLog();
  auto send = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", conf, "send", "+4912345678"});
    const Outcome sent = Vxgsmd(db, args);
    return sent.out.substr(0, sent.out.find('\n'));
  };
  const std::string forAny = send({"for any modem"});
  const std::string forSick = send({"for the sick one", "--modem", "sick"});
  ASSERT_TRUE(Eventually([&] { return ShowJson(db, forAny)["state"] == "sent"; })) << daemonLog();
  EXPECT_EQ(ShowJson(db, forAny)["modem"], "well");
  ASSERT_TRUE(Eventually([&] { return ShowJson(db, forSick)["state"] == "sent"; })) << daemonLog();
  EXPECT_EQ(ShowJson(db, forSick)["modem"], "sick");
  EXPECT_EQ(ShowJson(db, forSick)["attempts"], 1) << "it waited, and was not refused meanwhile";
  const std::string said = daemonLog();
  const size_t one = said.find(firstStep),
               two = said.find("reset step 2 of 3: the modem is reset (ATZ) and initialised again"),
               three = said.find("reset step 3 of 3: the radio is turned off and on"),
               healed = said.find("sick: healthy again");
  EXPECT_LT(one, two) << said;
  EXPECT_LT(two, three) << said;
  EXPECT_LT(three, healed) << said;
  EXPECT_NE(healed, std::string::npos) << said;
  EXPECT_EQ(modem("sick")["registered"], true);
  EXPECT_EQ(daemon.Stop(), 0);
}

// Two modems under one name on one database would share one queue and one
// count: a name another live host runs is left to it, while a host silent for
// longer than a lease holds its names no more.
TEST(Vxgsmd, AModemNameAnotherLiveHostRunsIsLeftToIt) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log"),
                    conf = dir.File("vxgsmd.conf");
  SimProcess taken("nokia-6230i"), freed("nokia-6230i");
  ASSERT_TRUE(taken.Started() && freed.Started());
  {
    auto store = gateway::OpenStore(db);
    const int64_t now = gateway::NowMs();
    store->Heartbeat({"alive", now, R"([{"name":"dup","state":"online"}])"}, {}, now, 60000);
    store->Heartbeat({"gone", now - 120000, R"([{"name":"back","state":"online"}])"}, {}, now,
                     60000);
  }
  std::ofstream(conf) << "[gateway]\nhost = me\nlease = 60s\n[modem dup]\nport = " << taken.Path()
                      << "\n[modem back]\nport = " << freed.Path() << "\n";
  Daemon daemon(log, {"--config", conf, "--database", db, "run"});
  auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
  ASSERT_TRUE(Eventually([&] { return ModemNamed(db, conf, "back")["registered"] == true; }))
      << daemonLog();
  EXPECT_NE(daemonLog().find("dup: not run: the host alive runs a modem of this name on the "
                             "same database; give one of them another name"),
            std::string::npos)
      << daemonLog();
  std::string mine;
  for (const gateway::HostBeat& h : gateway::OpenStore(db)->Hosts())
    if (h.name == "me") mine = h.modems;
  EXPECT_EQ(mine.find("\"dup\""), std::string::npos) << mine;
  EXPECT_NE(mine.find("\"back\""), std::string::npos) << mine;
  EXPECT_EQ(daemon.Stop(), 0);
}

// A modem claims a batch and sends it most urgent first; what it has not
// begun when the daemon stops goes back to the queue at once, rather than
// staying claimed until its lease lapses.
TEST(Vxgsmd, ABatchGoesInOrderAndWhatIsNotBegunIsGivenBackAtAStop) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log"),
                    conf = dir.File("vxgsmd.conf");
  SimProcess sim("nokia-6230i");
  ASSERT_TRUE(sim.Started());
  std::ofstream(conf) << "[gateway]\nclaim_batch = 3\nhost = gw-a\n[modem m]\nport = " << sim.Path()
                      << "\n";
  std::vector<std::string> ids;
  for (const char* priority : {"0", "0", "0", "9"}) {
    const Outcome sent =
        Vxgsmd(db, {"--config", conf, "send", "+4912345678", "batch", "--priority", priority});
    ASSERT_EQ(sent.status, 0) << sent.err;
    ids.push_back(sent.out.substr(0, sent.out.find('\n')));
  }
  // Slow enough that the stop comes while the second message is under way.
  ASSERT_EQ(sim.Say("latency 300"), "ok");
  Daemon daemon(log, {"--config", conf, "--database", db, "run"});
  ASSERT_TRUE(Eventually([&] { return ShowJson(db, ids[3])["state"] == "sent"; }))
      << ReadAllAndClose(::open(log.c_str(), O_RDONLY));
  EXPECT_EQ(daemon.Stop(), 0);
  EXPECT_EQ(ShowJson(db, ids[0])["state"], "sent") << "second in the batch, under way at the stop";
  const QJsonObject givenBack = ShowJson(db, ids[1]);
  EXPECT_EQ(States(givenBack), (std::vector<std::string>{"queued", "claimed", "queued"}));
  EXPECT_EQ(givenBack["history"].toArray().last().toObject()["detail"],
            "the gateway stopped before it was sent");
  EXPECT_EQ(States(ShowJson(db, ids[2])), std::vector<std::string>{"queued"}) << "not in the batch";
  // Its host's last heartbeat says its modem went offline with the stop.
  const Outcome status = Vxgsmd(db, {"--config", conf, "--json", "status"});
  QJsonObject host;
  for (const QString& line : QString::fromStdString(status.out).split('\n'))
    if (const QJsonObject j = QJsonDocument::fromJson(line.toUtf8()).object(); j.contains("host"))
      host = j;
  EXPECT_EQ(host["host"], "gw-a") << status.out;
  EXPECT_EQ(host["modems"].toArray(),
            (QJsonArray{QJsonObject{{"name", "m"}, {"state", "offline"}}}));
  EXPECT_NE(Vxgsmd(db, {"--config", conf, "status"}).out.find("host gw-a  last heartbeat "),
            std::string::npos);
}

// Two simulated phones, "quiet" and "talk", configured for one daemon after
// the given [gateway] lines.
struct TwoPhones {
  explicit TwoPhones(const std::string& gatewayLines = "") {
    std::ofstream(conf) << gatewayLines << "[modem quiet]\nport = " << quiet.Path()
                        << "\n[modem talk]\nport = " << talk.Path() << "\n";
  }
  std::string DaemonLog() const { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); }

  ScratchFolder dir{"vxgsmd"};
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log"),
                    conf = dir.File("vxgsmd.conf");
  SimProcess quiet{"nokia-6230i"}, talk{"nokia-6230i"};
};

// A modem with errors in a row, not yet reset, leaves work for any modem to
// a healthy one, which takes it first.
TEST(Vxgsmd, AModemWithErrorsInARowLeavesWorkForAnyModemToTheHealthy) {
  TwoPhones phones("[gateway]\nhealth_every = 1s\nreset_after = 0\n");
  const std::string &db = phones.db, &conf = phones.conf;
  ASSERT_TRUE(phones.quiet.Started() && phones.talk.Started());
  Daemon daemon(phones.log, {"--config", conf, "--database", db, "run"});
  auto daemonLog = [&] { return phones.DaemonLog(); };
  ASSERT_TRUE(Eventually([&] {
    return ModemNamed(db, conf, "quiet")["registered"] == true &&
           ModemNamed(db, conf, "talk")["registered"] == true;
  })) << daemonLog();
  ASSERT_EQ(phones.quiet.Say("radio off"), "ok");
  ASSERT_TRUE(Eventually([&] { return ModemNamed(db, conf, "quiet")["registered"] == false; }))
      << daemonLog();
  for (int i = 0; i < 3; ++i) {
    const Outcome sent =
        Vxgsmd(db, {"--config", conf, "send", "+4912345678", "for any " + std::to_string(i)});
    const std::string id = sent.out.substr(0, sent.out.find('\n'));
    ASSERT_TRUE(Eventually([&] { return ShowJson(db, id)["state"] == "sent"; })) << daemonLog();
    EXPECT_EQ(ShowJson(db, id)["modem"], "talk");
    EXPECT_EQ(ShowJson(db, id)["attempts"], 1) << "the modem off the network never tried it";
  }
  EXPECT_EQ(daemon.Stop(), 0);
}

// A phone gone silent is reset and, while it does not answer, takes nothing:
// what it may have taken before it was found out goes back to the queue, the
// other modem sends every message for any modem, and one for it alone waits
// until it answers again.
TEST(Vxgsmd, WhileAModemIsSilentTheOtherSendsWhatIsNotForItAlone) {
  TwoPhones phones("[gateway]\nhealth_every = 1s\nreset_after = 2\n");
  const std::string &db = phones.db, &conf = phones.conf;
  SimProcess &quiet = phones.quiet, &talk = phones.talk;
  ASSERT_TRUE(quiet.Started() && talk.Started());
  Daemon daemon(phones.log, {"--config", conf, "--database", db, "run"});
  auto daemonLog = [&] { return phones.DaemonLog(); };
  ASSERT_TRUE(Eventually([&] {
    return ModemNamed(db, conf, "quiet")["registered"] == true &&
           ModemNamed(db, conf, "talk")["registered"] == true;
  })) << daemonLog();
  ASSERT_EQ(quiet.Say("silence on"), "ok");
  auto send = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", conf, "send", "+4912345678"});
    const Outcome sent = Vxgsmd(db, args);
    return sent.out.substr(0, sent.out.find('\n'));
  };
  std::vector<std::string> forAny;
  for (int i = 0; i < 4; ++i) forAny.push_back(send({"for any modem " + std::to_string(i)}));
  const std::string forQuiet = send({"for the quiet one", "--modem", "quiet"});
  for (const std::string& id : forAny) {
    ASSERT_TRUE(Eventually([&] { return ShowJson(db, id)["state"] == "sent"; })) << daemonLog();
    EXPECT_EQ(ShowJson(db, id)["modem"], "talk");
  }
  ASSERT_TRUE(Eventually([&] {
    return daemonLog().find("quiet: 2 errors in a row") != std::string::npos;
  })) << daemonLog();
  // Gone from the line, it is not known to be registered, nor on what.
  ASSERT_TRUE(Eventually([&] { return ModemNamed(db, conf, "quiet")["online"] == false; }))
      << daemonLog();
  const QJsonObject away = ModemNamed(db, conf, "quiet");
  EXPECT_TRUE(away["registered"].isNull())
      << away["registered"].toVariant().toString().toStdString();
  EXPECT_TRUE(away["operator"].isNull());
  EXPECT_TRUE(away["signal"].isNull());
  EXPECT_EQ(ShowJson(db, forQuiet)["state"], "queued");

  ASSERT_EQ(quiet.Say("silence off"), "ok");
  ASSERT_TRUE(Eventually([&] { return ShowJson(db, forQuiet)["state"] == "sent"; })) << daemonLog();
  EXPECT_EQ(ShowJson(db, forQuiet)["modem"], "quiet");
  EXPECT_NE(daemonLog().find("quiet: healthy again"), std::string::npos) << daemonLog();
  EXPECT_EQ(daemon.Stop(), 0);
}

// Every modem in the one daemon: a phone that stopped answering, its part
// out and waiting for the time-out, holds up no other.
TEST(Vxgsmd, ASilentModemDelaysNoOther) {
  TwoPhones phones;
  const std::string &db = phones.db, &conf = phones.conf;
  SimProcess &quiet = phones.quiet, &talk = phones.talk;
  ASSERT_TRUE(quiet.Started() && talk.Started());
  Daemon daemon(phones.log, {"--config", conf, "--database", db, "run"});
  auto daemonLog = [&] { return phones.DaemonLog(); };
  ASSERT_TRUE(Eventually([&] {
    const Outcome status = Vxgsmd(db, {"--config", conf, "--json", "status"});
    int online = 0;
    for (const QString& line : QString::fromStdString(status.out).split('\n'))
      online += QJsonDocument::fromJson(line.toUtf8()).object()["online"] == true;
    return online == 2;
  })) << daemonLog();
  ASSERT_EQ(quiet.Say("silence on"), "ok");
  auto send = [&](const std::string& modem) {
    const Outcome sent =
        Vxgsmd(db, {"--config", conf, "send", "+4912345678", "to " + modem, "--modem", modem});
    return sent.out.substr(0, sent.out.find('\n'));
  };
  const std::string stuck = send("quiet");
  ASSERT_TRUE(Eventually([&] { return ShowJson(db, stuck)["state"] == "submitting"; }))
      << daemonLog();
  const auto start = std::chrono::steady_clock::now();
  const std::string quick = send("talk");
  ASSERT_TRUE(Eventually([&] { return ShowJson(db, quick)["state"] == "sent"; })) << daemonLog();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(ShowJson(db, stuck)["state"], "submitting") << "the quiet phone's part is still out";
  EXPECT_EQ(talk.Line().rfind("sent +4912345678 ", 0), 0u);
  ASSERT_EQ(quiet.Say("silence off"), "ok");
  EXPECT_EQ(daemon.Stop(), 0);
}

// A phone silent from the start keeps its modem trying the drivers one by one:
// the other modem opens meanwhile, and a stop ends the daemon at once.
TEST(Vxgsmd, APhoneSilentFromTheStartHoldsUpNeitherTheOtherNorTheStop) {
  TwoPhones phones;
  const std::string &db = phones.db, &conf = phones.conf;
  SimProcess &quiet = phones.quiet, &talk = phones.talk;
  ASSERT_TRUE(quiet.Started() && talk.Started());
  ASSERT_EQ(quiet.Say("silence on"), "ok");
  Daemon daemon(phones.log, {"--config", conf, "--database", db, "run"});
  auto daemonLog = [&] { return phones.DaemonLog(); };
  ASSERT_TRUE(Eventually([&] { return daemonLog().find("talk: opened") != std::string::npos; }))
      << daemonLog();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << daemonLog();
}

TEST(Vxgsmd, TheOnReceiveProgramGetsEachMessageAndHoldsNothingUp) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log"),
                    conf = dir.File("vxgsmd.conf"), hook = dir.File("hook");
  SimProcess sim("nokia-6230i");
  ASSERT_TRUE(sim.Started()) << sim.Path();
  std::ofstream(hook) << "#!/bin/sh\n{ env | grep '^VXGSMD_' | sort; echo text:; cat; } > "
                         "\"$0.$VXGSMD_ID.tmp\"\nmv \"$0.$VXGSMD_ID.tmp\" \"$0.$VXGSMD_ID\"\n"
                         "exec sleep 60\n";
  std::filesystem::permissions(hook, std::filesystem::perms(0755));
  std::ofstream(conf) << "[gateway]\non_receive_timeout = 25s\n[modem phone]\nport = " << sim.Path()
                      << "\non_receive = " << hook << "\n";
  Daemon daemon(log, {"--config", conf, "--database", db, "run"});
  auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
  ASSERT_EQ(sim.Say("sms +4955 hello hook").rfind("ok sms stored", 0), 0u);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(hook + ".1"); })) << daemonLog();
  std::ifstream out(hook + ".1");
  const std::string given((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  const std::string head =
                        "VXGSMD_COMPLETE=1\nVXGSMD_ID=1\nVXGSMD_MODEM=phone\nVXGSMD_PARTS=1\n"
                        "VXGSMD_SC_TIME=20",
                    tail = "\nVXGSMD_SENDER=+4955\ntext:\nhello hook";
  EXPECT_EQ(given.rfind(head, 0), 0u) << given;
  ASSERT_GE(given.size(), tail.size());
  EXPECT_EQ(given.substr(given.size() - tail.size()), tail) << given;
  // The program still runs; the modem sends meanwhile.
  const Outcome sent = Vxgsmd(db, {"send", "+4912345678", "while the hook runs"});
  ASSERT_TRUE(Eventually([&] { return ShowJson(db, "1")["state"] == "sent"; })) << daemonLog();
  EXPECT_EQ(daemonLog().find("on_receive program ran longer"), std::string::npos);
  EXPECT_EQ(daemon.Stop(), 0);
}

// A webhook receiver on a local port: bound but refusing connections until
// opened, then holding the first `slow` requests past the sender's time-out,
// answering the next `errors` with 500, and taking every later one.
class Receiver {
 public:
  struct Request {
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  Receiver() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~Receiver() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  void Open(int slow, int errors) {
    slow_ = slow;
    errors_ = errors;
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  int Seen() const { return seen_; }
  std::vector<Request> Taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  // Each request on a thread of its own, so that a slow one holds up no other.
  void Serve() {
    std::vector<std::thread> answering;
    for (int c; !stop_ && (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
      answering.emplace_back([this, c] { Answer(c); });
    for (std::thread& t : answering) t.join();
  }

  void Answer(int c) {
    Request r;
    const bool read = Read(c, r);
    const int n = ++seen_;
    for (int i = 0; n <= slow_ && i < 120 && !stop_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool take = read && n > slow_ + errors_;
    if (take) {
      std::lock_guard lock(mutex_);
      taken_.push_back(r);
    }
    const std::string answer = std::string(take ? "HTTP/1.1 200 OK" : "HTTP/1.1 500 Oops") +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  static bool Read(int c, Request& r) {
    std::string in;
    char buffer[4096];
    size_t end = std::string::npos, length = 0;
    while (end == std::string::npos || in.size() < end + 4 + length) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      in.append(buffer, static_cast<size_t>(n));
      if (end != std::string::npos || (end = in.find("\r\n\r\n")) == std::string::npos) continue;
      std::istringstream head(in.substr(0, end));
      std::string line;
      std::getline(head, line);
      while (std::getline(head, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        value.erase(0, value.find_first_not_of(' '));
        if (!value.empty() && value.back() == '\r') value.pop_back();
        r.headers[name] = value;
      }
      length = std::stoul(r.headers["content-length"].empty() ? "0" : r.headers["content-length"]);
    }
    r.body = in.substr(end + 4, length);
    return true;
  }

  int fd_;
  int port_ = 0;
  int slow_ = 0, errors_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> seen_ = 0;
  std::mutex mutex_;
  std::vector<Request> taken_;
  std::thread thread_;
};

struct Stored {
  std::vector<std::string> events;  // "evt_ID type subject", in the order they happened
  int waiting = 0;                  // deliveries
  int tries = 0;                    // deliveries tried and not taken
};

Stored StoredEvents(const std::string& db) {
  Stored out;
  sqlite3* h = nullptr;
  if (sqlite3_open(db.c_str(), &h) == SQLITE_OK) {
    sqlite3_exec(
        h, "SELECT 'evt_' || id || ' ' || type || ' ' || subject FROM event ORDER BY id",
        [](void* rows, int, char** v, char**) {
          static_cast<std::vector<std::string>*>(rows)->push_back(v[0]);
          return 0;
        },
        &out.events, nullptr);
    sqlite3_exec(
        h, "SELECT COUNT(*), TOTAL(attempts) FROM event_delivery WHERE state = 'pending'",
        [](void* o, int, char** v, char**) {
          static_cast<Stored*>(o)->waiting = std::atoi(v[0]);
          static_cast<Stored*>(o)->tries = std::atoi(v[1]);
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(h);
  return out;
}

// Every event reaches the receiver, signed, one message's in the order they
// happened, though it is down at first, then too slow, then failing, and the
// daemon is killed once and stopped once while deliveries wait.
TEST(Vxgsmd, WebhooksGetEveryEventInOrderAcrossRestartsAndFailures) {
  ScratchFolder dir("vxgsmd");
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log"),
                    conf = dir.File("vxgsmd.conf");
  SimProcess sim("nokia-6230i");
  ASSERT_TRUE(sim.Started()) << sim.Path();
  Receiver receiver;
  ASSERT_NE(receiver.Port(), 0);
  std::ofstream(conf) << "[gateway]\nwebhook_retry_after = 1s\n[webhook app]\nurl = "
                         "http://127.0.0.1:"
                      << receiver.Port()
                      << "/in\nsecret = s3cret\n[modem phone]\nport = " << sim.Path() << "\n";
  const std::vector<std::string> run = {"--config", conf, "--database", db, "run"};
  auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
  {
    Daemon daemon(log, run);
    const Outcome sent = Vxgsmd(db, {"send", "+4912345678", "hello", "--report"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const std::string id = sent.out.substr(0, sent.out.find('\n'));
    ASSERT_TRUE(Eventually([&] { return ShowJson(db, id)["state"] == "sent"; })) << daemonLog();
    EXPECT_EQ(sim.Line().rfind("sent +4912345678 ", 0), 0u);
    const int ref = ShowJson(db, id)["references"].toArray()[0].toInt();
    ASSERT_EQ(sim.Say("report " + std::to_string(ref) + " 0").rfind("ok", 0), 0u);
    ASSERT_EQ(sim.Say("sms +4955 hello hook").rfind("ok sms stored", 0), 0u);
    ASSERT_TRUE(Eventually([&] {
      return ShowJson(db, id)["delivery"] == "delivered" &&
             Vxgsmd(db, {"inbox"}).out.find("hello hook") != std::string::npos;
    })) << daemonLog();
    ASSERT_TRUE(Eventually([&] {
      const Stored now = StoredEvents(db);
      return now.events.size() >= 4 && now.tries > 0;
    })) << daemonLog();
    daemon.Kill();
  }
  EXPECT_GE(StoredEvents(db).waiting, 4) << "nothing could be delivered yet";
  receiver.Open(1, 2);
  {
    Daemon daemon(log, run);
    ASSERT_TRUE(Eventually([&] {
      return daemonLog().find("webhook app: no answer in 10 s") != std::string::npos;
    })) << daemonLog();
    EXPECT_NE(daemonLog().find("webhook app: HTTP 500"), std::string::npos) << daemonLog();
    EXPECT_EQ(daemon.Stop(), 0);
  }
  EXPECT_GT(StoredEvents(db).waiting, 0) << "the stop left deliveries waiting";
  Daemon daemon(log, run);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::vector<std::string> events;
  while (StoredEvents(db).waiting > 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  events = StoredEvents(db).events;
  EXPECT_EQ(StoredEvents(db).waiting, 0) << daemonLog();
  EXPECT_EQ(daemon.Stop(), 0);

  // Each stored event was taken, its first copy after the earlier ones of its subject.
  std::vector<std::string> firstCopies;
  std::set<std::string> seen;
  for (const Receiver::Request& r : receiver.Taken()) {
    const std::string expected =
        QMessageAuthenticationCode::hash(
            QByteArray::fromStdString(r.headers.at("x-vxgsmd-timestamp") + "." + r.body), "s3cret",
            QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    EXPECT_EQ(r.headers.at("x-vxgsmd-signature"), "sha256=" + expected);
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    const std::string id = o["id"].toString().toStdString();
    EXPECT_EQ(r.headers.at("x-vxgsmd-event"), id);
    if (!seen.insert(id).second) continue;
    const QJsonObject data = o["data"].toObject();
    const std::string subject = o["type"].toString().startsWith("modem.")
                                    ? "modem:" + data["name"].toString().toStdString()
                                    : (o["type"] == "message.received" ? "in:" : "out:") +
                                          std::to_string(data["id"].toInt());
    firstCopies.push_back(id + " " + o["type"].toString().toStdString() + " " + subject);
  }
  std::vector<std::string> sorted = firstCopies;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> stored = events;
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(sorted, stored) << "every event, none lost";
  std::map<std::string, int> lastOfSubject;
  for (const std::string& e : firstCopies) {
    const int id = std::stoi(e.substr(4));
    const std::string subject = e.substr(e.rfind(' ') + 1);
    EXPECT_LT(lastOfSubject[subject], id) << e << " came out of order";
    lastOfSubject[subject] = id;
  }
  for (const char* type : {" message.sent out:", " message.delivered out:", " message.received in:",
                           " modem.up modem:phone"})
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const std::string& e) {
      return e.find(type) != std::string::npos;
    })) << type;
}

// The database goes away under a daemon that is sending and receiving, for a
// few seconds. Meanwhile nothing new goes to the modem, what the phone
// receives stays on it, the HTTP side says the database is down, and the log
// says so once; once it is back, every message is sent exactly once, the
// send under way when it went is recorded as it ended, and what came in is
// stored once.
TEST(Vxgsmd, ALostDatabaseStopsTheSendsAndLosesNothing) {
  gateway::PostgresServer& server = gateway::PostgresServer::Shared();
  if (!server.Start()) GTEST_SKIP() << server.Reason();
  const std::string direct = server.CreateDatabase("lost_database");
  gateway::PostgresProxy proxy(direct);
  ASSERT_TRUE(proxy.Listening());
  ScratchFolder dir("vxgsmd");
  const std::string log = dir.File("daemon.log"), conf = dir.File("vxgsmd.conf");
  auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
  SimProcess sim("nokia-6230i");
  ASSERT_TRUE(sim.Started()) << sim.Path();
  // Batches: the modem holds claimed messages it has not begun while the database is gone.
  std::ofstream(conf) << "[gateway]\nclaim_batch = 3\n[modem m]\nport = " << sim.Path() << "\n";
  const uint16_t port = FreePort();
  Daemon daemon(log, {"--config", conf, "--database", proxy.ConnInfo(), "run", "--listen",
                      "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(Eventually([&] { return daemonLog().find(": opened ") != std::string::npos; }))
      << daemonLog();
  // Slow enough that a send is likely under way when the database goes.
  ASSERT_EQ(sim.Say("latency 150").rfind("ok", 0), 0u);
  constexpr int kMessages = 10;
  for (int i = 1; i <= kMessages; ++i)
    ASSERT_EQ(Vxgsmd(direct, {"send", "+4912345678", "message " + std::to_string(i)}).status, 0);
  // The phone's lines: one per part sent, and the answers to what it is told.
  std::vector<std::string> sent, answers;
  auto take = [&](int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const std::string line = sim.Line(100);
      if (line.rfind("sent ", 0) == 0)
        sent.push_back(line);
      else if (!line.empty())
        answers.push_back(line);
    }
  };
  ASSERT_TRUE(Eventually([&] {
    take(100);
    return sent.size() >= 2;
  })) << daemonLog();

  proxy.Cut();
  ASSERT_TRUE(sim.Tell("sms +4911 while the database is gone"));
  bool metricsDown = false, healthDown = false, postRefused = false;
  const auto cutAt = std::chrono::steady_clock::now();
  size_t sentSoonAfterCut = 0;
  while (std::chrono::steady_clock::now() - cutAt < std::chrono::seconds(6)) {
    take(300);
    if (std::chrono::steady_clock::now() - cutAt < std::chrono::seconds(2))
      sentSoonAfterCut = sent.size();
    metricsDown = metricsDown || HttpGet(port, "/metrics", "").find("\nvxgsmd_database_up 0\n") !=
                                     std::string::npos;
    const std::string health = HttpGet(port, "/healthz", "");
    healthDown = healthDown || (vx::gateway::StatusOf(health) == 503 &&
                                health.find("cannot be reached") != std::string::npos);
    const std::string posted =
        HttpAsk(port, HttpRequestText("POST", "/v1/messages", "",
                                      R"({"number":"+4912345678","text":"while down"})"));
    postRefused = postRefused || vx::gateway::StatusOf(posted) == 503;
  }
  // The send under way at the cut may end; none begins after it.
  EXPECT_EQ(sent.size(), sentSoonAfterCut) << daemonLog();
  EXPECT_TRUE(metricsDown);
  EXPECT_TRUE(healthDown);
  EXPECT_TRUE(postRefused);
  proxy.Restore();

  const auto store = gateway::OpenStore(direct);
  ASSERT_TRUE(Eventually([&] {
    take(100);
    return store->Outbox(gateway::OutState::Sent).size() == kMessages;
  })) << daemonLog();
  take(500);
  std::map<std::string, int> times;
  for (const std::string& line : sent) ++times[line.substr(line.find("message "))];
  EXPECT_EQ(times.size(), static_cast<size_t>(kMessages));
  for (const auto& [text, n] : times) EXPECT_EQ(n, 1) << text;
  ASSERT_TRUE(Eventually([&] {
    const auto inbox = store->Inbox(0);
    return inbox.size() == 1 && inbox[0].text == "while the database is gone";
  })) << daemonLog();
  const std::string said = daemonLog();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = said.find(what); at != std::string::npos; at = said.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("the database connection is lost ("), 1u) << said;
  EXPECT_EQ(count("the database connection is back"), 1u) << said;
  // Not said again at every try: at most the part under way said it once.
  EXPECT_LE(count("cannot be reached"), 1u) << said;
  const std::string metrics = HttpGet(port, "/metrics", "");
  EXPECT_NE(metrics.find("\nvxgsmd_database_up 1\n"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("\nvxgsmd_database_reconnects_total 0\n"), std::string::npos) << metrics;
  EXPECT_EQ(daemon.Stop(), 0) << said;
  EXPECT_EQ(store->Outbox(std::nullopt).size(), static_cast<size_t>(kMessages));
}

}  // namespace
}  // namespace vx::test
