// vxgsmd killed at random moments: three simulated phones send and receive
// while the daemon is killed with SIGKILL again and again and started anew.
// Afterwards every outgoing message went out once or is in doubt (more than
// once only where it asked to be sent again), every incoming one is in the
// inbox once, and no message left a phone before it was in the store.
//
// The run prints its seed. VXGSMD_CRASH_SEED replays one; VXGSMD_CRASH_OUT,
// VXGSMD_CRASH_IN and VXGSMD_CRASH_KILLS set its size for a longer run by hand,
// and VXGSMD_STORM the number of messages in the storm on one modem.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_phones.h"
#include "run_program.h"

namespace vx::test {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Reads the store beside the daemon, as any other program may.
Rows Query(const std::string& db, const std::string& sql) {
  Rows rows;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    sqlite3_close(h);
    return rows;
  }
  sqlite3_busy_timeout(h, 10000);
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
  } else {
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(q); ++c) {
        const auto* text = sqlite3_column_text(q, c);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
  }
  sqlite3_finalize(q);
  sqlite3_close(h);
  return rows;
}

struct Incoming {
  std::string sender, text;
  int parts = 1;
  size_t phone = 0;
};

TEST(VxgsmdCrash, KilledAtRandomItLosesAndDoublesNothing) {
  const unsigned seed = static_cast<unsigned>(
      EnvInt("VXGSMD_CRASH_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
  const int outCount = EnvInt("VXGSMD_CRASH_OUT", 300), inCount = EnvInt("VXGSMD_CRASH_IN", 300),
            kills = EnvInt("VXGSMD_CRASH_KILLS", 20);
  std::printf("crash harness: VXGSMD_CRASH_SEED=%u, %d out, %d in, %d kills\n", seed, outCount,
              inCount, kills);
  std::fflush(stdout);
  SCOPED_TRACE("VXGSMD_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  ScratchFolder dir("vxgsmd_crash");
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log"),
                    conf = dir.File("vxgsmd.conf"), lib = dir.File("lib.log");
  std::vector<std::unique_ptr<Phone>> phones;
  for (int i = 0; i < 3; ++i) {
    phones.push_back(std::make_unique<Phone>());
    ASSERT_TRUE(phones.back()->Started());
  }
  {
    // A short lease, so that the parts of killed runs are settled within the run.
    std::ofstream c(conf);
    c << "[gateway]\nlease = 3s\nretry_after = 1s\n";
    for (size_t i = 0; i < phones.size(); ++i)
      c << "[modem m" << i + 1 << "]\nport = " << phones[i]->Path() << "\n";
  }
  auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto start = [&] {
    return std::make_unique<ChildProcess>(
        VXGSMD_PROGRAM,
        std::vector<std::string>{"--config", conf, "--database", db, "run", "--listen",
                                 "127.0.0.1:0", "--log", lib},
        Redirect{logFd, logFd});
  };

  // What goes out: one in six long, one in four with a report, one in five
  // sent again when in doubt.
  int queued = 0;
  auto queueSome = [&](int n) {
    for (; n > 0 && queued < outCount; --n, ++queued) {
      const int i = queued;
      std::vector<std::string> args = {"--database", db, "send", "+4915550" + std::to_string(i),
                                       OutText(i, i % 6 == 0 ? 400 : 60)};
      if (i % 4 == 0) args.push_back("--report");
      if (i % 5 == 0) args.insert(args.end(), {"--on-doubt", "resend"});
      const Outcome sent = RunProgram(VXGSMD_PROGRAM, args);
      ASSERT_EQ(sent.status, 0) << sent.err;
    }
  };
  // What comes in: one in five long, on the phones in turn, each phone given
  // more only while it holds little, so that its memory never fills.
  std::vector<Incoming> incoming;
  auto feedSome = [&](int n) {
    for (; n > 0 && static_cast<int>(incoming.size()) < inCount; --n) {
      const int i = static_cast<int>(incoming.size());
      Incoming in;
      in.sender = "+4970" + std::to_string(10000 + i);
      in.parts = i % 5 == 0 ? 3 : 1;
      in.text = "i" + std::to_string(i);
      while (in.text.size() < (in.parts == 3 ? 400u : 50u)) in.text += " w" + std::to_string(i);
      in.phone = static_cast<size_t>(i) % phones.size();
      Phone& phone = *phones[in.phone];
      if (phone.Held().size() > 10) return;
      const std::vector<std::string> answer = phone.Ask("sms " + in.sender + " " + in.text);
      ASSERT_FALSE(answer.empty());
      ASSERT_EQ(answer[0].rfind("ok sms stored", 0), 0u) << answer[0];
      incoming.push_back(std::move(in));
    }
  };
  // With the daemon dead: every part fed and no longer on its phone is stored,
  // and none twice.
  auto checkNothingLeftUnstored = [&] {
    std::map<std::pair<std::string, int>, int> stored;
    for (const auto& row : Query(db, "SELECT sender, part_number FROM incoming_part"))
      ++stored[{row[0], std::stoi(row[1])}];
    for (const auto& [part, times] : stored)
      EXPECT_EQ(times, 1) << "part " << part.second << " from " << part.first << " stored twice";
    std::vector<std::multiset<std::pair<std::string, int>>> held;
    for (auto& phone : phones) held.push_back(phone->Held());
    for (const Incoming& in : incoming)
      for (int k = 1; k <= in.parts; ++k)
        if (!held[in.phone].count({in.sender, k})) {
          EXPECT_TRUE(stored.count({in.sender, k}))
              << "part " << k << " from " << in.sender << " left the phone but is not stored";
        }
  };

  for (int kill = 0; kill < kills && !HasFatalFailure(); ++kill) {
    auto daemon = start();
    ASSERT_TRUE(daemon->Started());
    SleepMs(uniform(0, 800));
    const int left = kills - kill;
    queueSome((outCount - queued) / left + uniform(0, 3));
    feedSome((inCount - static_cast<int>(incoming.size())) / left + uniform(0, 3));
    SleepMs(uniform(0, 1500));
    daemon->Signal(SIGKILL);
    daemon->Reap();
    checkNothingLeftUnstored();
  }
  ASSERT_FALSE(HasFatalFailure());

  // The last run sees everything through. Its stop at the end is a SIGTERM,
  // which ends the daemon cleanly only once it is running: it may find
  // nothing left to do and be told to stop at once.
  auto runs = [&] {
    const std::string text = daemonLog();
    int count = 0;
    for (size_t at = 0; (at = text.find("vxgsmd: running with ", at)) != std::string::npos; ++at)
      ++count;
    return count;
  };
  const int runsBefore = runs();
  auto daemon = start();
  ASSERT_TRUE(daemon->Started());
  for (int waited = 0; runs() == runsBefore && waited < 60000; waited += 50) SleepMs(50);
  ASSERT_GT(runs(), runsBefore) << "the last run did not start\n" << daemonLog();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::minutes(kSanitizerSlowdown > 1 ? 8 : 4);
  auto settled = [&] {
    if (queued < outCount || static_cast<int>(incoming.size()) < inCount) return false;
    const Rows open = Query(db,
                            "SELECT count(*) FROM outgoing WHERE state IN "
                            "('queued', 'claimed', 'submitting')");
    const Rows inbox = Query(db, "SELECT count(*) FROM inbox");
    if (open[0][0] != "0" || std::stoi(inbox[0][0]) < inCount) return false;
    // What an earlier run stored and did not live to delete is deleted once
    // the last run lists the phone again: the inbox may be whole before that.
    return std::all_of(phones.begin(), phones.end(),
                       [](const auto& phone) { return phone->Held().empty(); });
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline && !HasFatalFailure()) {
    queueSome(20);
    feedSome(6);
    SleepMs(300);
  }
  if (!settled()) {
    // What is missing, and where it is.
    std::string missing;
    const Rows inbox = Query(db, "SELECT sender FROM inbox");
    std::set<std::string> in;
    for (const auto& row : inbox) in.insert(row[0]);
    for (const Incoming& i : incoming)
      if (!in.count(i.sender)) missing += " " + i.sender + " on phone " + std::to_string(i.phone);
    for (size_t p = 0; p < phones.size(); ++p)
      for (const auto& h : phones[p]->Held())
        missing += "\nphone " + std::to_string(p) + " holds " + h.first + " part " +
                   std::to_string(h.second);
    for (const auto& row : Query(db, "SELECT state, count(*) FROM outgoing GROUP BY state"))
      missing += "\noutgoing " + row[0] + ": " + row[1];
    // The last run's own lines but the routine ones, and each modem's last
    // exchanges with its phone: what a stuck modem waits for. Short, so that
    // a cut-down copy of the output still holds it.
    const std::string all = daemonLog();
    const size_t lastRun = all.rfind("vxgsmd: running with ");
    std::istringstream run(all.substr(lastRun == std::string::npos ? 0 : lastRun));
    std::string said;
    for (std::string line; std::getline(run, line);)
      if (line.find(": received message ") == std::string::npos &&
          line.find(" sent to ") == std::string::npos)
        said += line + "\n";
    std::string exchanges;
    for (size_t i = 1; i <= phones.size(); ++i)
      exchanges += "\n" + LastLines(lib, "] m" + std::to_string(i) + " ", 15);
    FAIL() << queued << " queued, " << incoming.size() << " fed; not in the inbox:" << missing
           << "\nthe last run, without its received and sent lines:\n"
           << said << exchanges;
  }
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Reap(30000), 0) << "a stop is clean";
  ::close(logFd);
  checkNothingLeftUnstored();

  // Incoming: each message in the inbox once, joined, and none left on a phone.
  std::map<std::string, std::vector<std::vector<std::string>>> inbox;
  for (auto& row : Query(db, "SELECT sender, text, part_count, complete FROM inbox"))
    inbox[row[0]].push_back(row);
  for (const Incoming& in : incoming) {
    const auto& got = inbox[in.sender];
    ASSERT_EQ(got.size(), 1u) << "message from " << in.sender << " in the inbox " << got.size()
                              << " times";
    EXPECT_EQ(got[0][1], in.text);
    EXPECT_EQ(got[0][2], std::to_string(in.parts));
    EXPECT_EQ(got[0][3], "1");
  }
  EXPECT_EQ(inbox.size(), incoming.size());
  for (auto& phone : phones) EXPECT_TRUE(phone->Held().empty()) << "messages left on a phone";

  // Outgoing: what every phone sent, by message and part.
  std::map<int, std::map<int, int>> copies;  // message -> first mark of a part -> times sent
  std::map<int, std::string> sentTo;
  const std::regex mark("<o([0-9]+)\\.([0-9]+)>");
  for (auto& phone : phones) {
    for (const SentPart& part : phone->Sent()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(part.text, m, mark)) << part.text;
      const int message = std::stoi(m[1]);
      ++copies[message][std::stoi(m[2])];
      EXPECT_EQ(part.number, "+4915550" + std::to_string(message)) << part.text;
    }
  }
  const Rows out = Query(db,
                         "SELECT o.text, o.state, o.on_doubt, "
                         "(SELECT count(*) FROM outgoing_part p WHERE p.message_id = o.id) "
                         "FROM outgoing o");
  ASSERT_EQ(static_cast<int>(out.size()), outCount);
  std::map<std::string, int> states;
  for (const auto& row : out) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(row[0], m, mark));
    const int message = std::stoi(m[1]);
    const std::string& state = row[1];
    const bool resend = row[2] == "resend";
    const size_t parts = std::stoul(row[3]);
    ++states[state + (resend ? " (resend)" : "")];
    SCOPED_TRACE("message <o" + std::to_string(message) + "> " + state);
    const auto& sent = copies[message];
    ASSERT_TRUE(state == "sent" || state == "in_doubt");
    if (state == "sent") {
      EXPECT_EQ(sent.size(), parts) << "every part reached the phone";
    }
    for (const auto& [part, times] : sent) {
      EXPECT_TRUE(resend || times == 1)
          << "part from mark " << part << " sent " << times << " times";
    }
  }
  for (const auto& [state, n] : states) std::printf("  %s: %d\n", state.c_str(), n);
}

// A storm on one modem: the phone takes bursts of messages as fast as its
// memory has room (the network holds back what does not fit), one in four long.
TEST(VxgsmdStorm, AThousandMessagesOnOneModemAreStoredOnceAndJoined) {
  const int count = EnvInt("VXGSMD_STORM", 1000 / kSanitizerSlowdown);
  ScratchFolder dir("vxgsmd_crash");
  const std::string db = dir.File("g.db"), log = dir.File("daemon.log");
  Phone phone;
  ASSERT_TRUE(phone.Started());
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ChildProcess daemon(VXGSMD_PROGRAM,
                      {"--database", db, "run", "--modem", phone.Path(), "--listen", "127.0.0.1:0"},
                      Redirect{logFd, logFd});
  auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
  std::vector<Incoming> sent;
  int totalParts = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (static_cast<int>(sent.size()) < count && std::chrono::steady_clock::now() < deadline) {
    // Room for 18 parts: the smallest memory holds 20.
    int room = 18 - static_cast<int>(phone.Held().size());
    std::vector<std::string> burst;
    while (static_cast<int>(sent.size()) < count) {
      const int i = static_cast<int>(sent.size());
      Incoming in;
      in.sender = "+4971" + std::to_string(10000 + i);
      in.parts = i % 4 == 0 ? 3 : 1;
      if (in.parts > room) break;
      room -= in.parts;
      in.text = "s" + std::to_string(i);
      while (in.text.size() < (in.parts == 3 ? 400u : 50u)) in.text += " w" + std::to_string(i);
      burst.push_back("sms " + in.sender + " " + in.text);
      totalParts += in.parts;
      sent.push_back(std::move(in));
    }
    for (const std::string& line : burst) ASSERT_TRUE(phone.Tell(line));
    for (size_t i = 0; i < burst.size(); ++i) {
      const std::string answer = phone.Answer();
      ASSERT_EQ(answer.rfind("ok sms stored", 0), 0u) << answer << "\n" << daemonLog();
    }
    if (burst.empty()) SleepMs(20);
  }
  ASSERT_EQ(static_cast<int>(sent.size()), count) << daemonLog();
  ASSERT_TRUE([&] {
    while (std::chrono::steady_clock::now() < deadline) {
      if (Query(db, "SELECT count(*) FROM inbox")[0][0] == std::to_string(count)) return true;
      SleepMs(200);
    }
    return false;
  }()) << daemonLog();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Reap(30000), 0);
  ::close(logFd);

  std::map<std::string, Rows> inbox;
  for (auto& row : Query(db, "SELECT sender, text, part_count, complete FROM inbox"))
    inbox[row[0]].push_back(row);
  for (const Incoming& in : sent) {
    const Rows& got = inbox[in.sender];
    ASSERT_EQ(got.size(), 1u) << in.sender;
    EXPECT_EQ(got[0][1], in.text);
    EXPECT_EQ(got[0][2], std::to_string(in.parts));
    EXPECT_EQ(got[0][3], "1");
  }
  EXPECT_EQ(Query(db, "SELECT count(*) FROM incoming_part")[0][0], std::to_string(totalParts));
  EXPECT_TRUE(phone.Held().empty());
}

}  // namespace
}  // namespace vx::test
