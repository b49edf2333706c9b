// Three vxgsmd hosts on one PostgreSQL database, two simulated phones each,
// sharing one queue. Every message leaves a phone once: also when one host is
// killed midway, whose claimed messages the others take once its lease lapses
// and whose messages being handed to a modem end in doubt, and when another
// loses the database for a while, which sends nothing meanwhile and records
// what it had under way once it is back.
//
// VXGSMD_HOSTS_OUT sets the number of messages for a longer run by hand.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vxcommlib/gateway/vxgateway_store.h>
#include "daemon_phones.h"
#include "postgres_server.h"
#include "run_program.h"
#include "socket_proxy.h"

namespace vx::test {
namespace {

using gateway::OutgoingMessage;
using gateway::OutState;

constexpr int kHosts = 3, kModemsPerHost = 2;
constexpr int64_t kLeaseMs = 3000;

std::string HostName(int host) {
  return "h" + std::to_string(host + 1);
}
std::string ModemName(int host, int modem) {
  return HostName(host) + "m" + std::to_string(modem + 1);
}

class ThreeHosts : public testing::Test {
 protected:
  void SetUp() override {
    gateway::PostgresServer& server = gateway::PostgresServer::Shared();
    if (!server.Start()) GTEST_SKIP() << server.Reason();
    url_ = server.CreateDatabase(testing::UnitTest::GetInstance()->current_test_info()->name());
    store_ = gateway::OpenStore(url_);
    for (int h = 0; h < kHosts; ++h) {
      // A short lease, so that a killed host's messages are settled within the run.
      std::ofstream c(Conf(h));
      c << "[gateway]\nhost = " << HostName(h) << "\nlease = " << kLeaseMs / 1000
        << "s\nretry_after = 1s\nclaim_batch = 5\n";
      for (int m = 0; m < kModemsPerHost; ++m) {
        phones_.push_back(std::make_unique<Phone>());
        ASSERT_TRUE(phones_.back()->Started());
        modemPhone_[ModemName(h, m)] = phones_.size() - 1;
        c << "[modem " << ModemName(h, m) << "]\nport = " << phones_.back()->Path()
          << "\nline_gap = 0\n";
      }
    }
  }
  // A failure shows what the hosts said, less their sends.
  void TearDown() override {
    if (!HasFailure()) return;
    for (int h = 0; h < kHosts; ++h) {
      std::istringstream log(Log(h));
      for (std::string line; std::getline(log, line);)
        if (line.find(" sent to ") == std::string::npos) std::printf("%s\n", line.c_str());
    }
  }

  std::string Conf(int host) const { return dir_.File(HostName(host) + ".conf"); }
  std::string LogFile(int host) const { return dir_.File(HostName(host) + ".log"); }
  std::string Log(int host) const {
    return HostName(host) + ":\n" + ReadAllAndClose(::open(LogFile(host).c_str(), O_RDONLY));
  }

  // Starts a host on the store at `url`: the test's own, or another way to
  // the same database.
  void Start(int host, const std::string& url) {
    const int fd = ::open(LogFile(host).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    hosts_[host] = std::make_unique<ChildProcess>(
        VXGSMD_PROGRAM,
        std::vector<std::string>{"--config", Conf(host), "--database", url, "run", "--listen",
                                 "127.0.0.1:0", "--log", dir_.File(HostName(host) + ".lib.log")},
        Redirect{fd, fd});
    ::close(fd);
    ASSERT_TRUE(hosts_[host]->Started());
  }

  // Waits until every host runs.
  void AwaitRunning() {
    for (int h = 0; h < kHosts; ++h) {
      for (int waited = 0; Log(h).find("vxgsmd: running with ") == std::string::npos;
           waited += 50) {
        ASSERT_LT(waited, 60000) << HostName(h) << " did not start";
        SleepMs(50);
      }
    }
  }

  void StartAll() {
    for (int h = 0; h < kHosts; ++h) Start(h, url_);
    AwaitRunning();
  }

  // Queued while the hosts wait: they hear of it from the store.
  void Queue(int count) {
    std::vector<gateway::OutgoingRequest> requests;
    for (int i = 0; i < count; ++i) {
      gateway::OutgoingRequest r;
      r.number = "+4915550" + std::to_string(i);
      // One in ten in three parts.
      r.text = OutText(i, i % 10 == 0 ? 400 : 60);
      requests.push_back(std::move(r));
    }
    store_->SubmitMany(requests, gateway::NowMs());
  }

  // Waits until at most `left` messages are queued, claimed or submitting.
  bool WaitFor(int64_t left, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (store_->Queue().waiting > left) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      for (auto& phone : phones_) phone->Drain();
      SleepMs(20);
    }
    return true;
  }

  void StopAll() {
    for (auto& host : hosts_) {
      if (host && host->Signal(SIGTERM)) {
        EXPECT_EQ(host->Reap(30000), 0) << "a stop is clean";
      }
    }
  }

  // Every message is sent, or in doubt where a host died handing it over; no
  // part left a phone twice, a sent message's parts all left the phone of the
  // modem that claimed it, and no phone sent anything that was not queued.
  // Returns the messages by their final state.
  std::map<OutState, std::vector<OutgoingMessage>> Check(int count) {
    // message -> first mark of a part -> the phones that sent it
    std::map<int, std::map<int, std::vector<size_t>>> copies;
    const std::regex mark("<o([0-9]+)\\.([0-9]+)>");
    for (size_t p = 0; p < phones_.size(); ++p) {
      for (const SentPart& part : phones_[p]->Sent()) {
        std::smatch m;
        if (!std::regex_search(part.text, m, mark)) {
          ADD_FAILURE() << "phone " << p << " sent " << part.text;
          continue;
        }
        const int message = std::stoi(m[1]);
        copies[message][std::stoi(m[2])].push_back(p);
        EXPECT_EQ(part.number, "+4915550" + std::to_string(message));
      }
    }
    std::map<OutState, std::vector<OutgoingMessage>> byState;
    const std::vector<OutgoingMessage> all = store_->Outbox(std::nullopt);
    EXPECT_EQ(static_cast<int>(all.size()), count);
    std::set<int> known;
    for (const OutgoingMessage& out : all) {
      std::smatch m;
      if (!std::regex_search(out.request.text, m, mark)) continue;
      const int message = std::stoi(m[1]);
      known.insert(message);
      SCOPED_TRACE("message <o" + std::to_string(message) + "> " + OutStateName(out.state) +
                   " by " + out.claimedBy);
      const auto& sent = copies[message];
      for (const auto& [part, phones] : sent)
        EXPECT_EQ(phones.size(), 1u) << "part from mark " << part << " sent more than once";
      if (out.state == OutState::Sent) {
        EXPECT_EQ(sent.size(), out.parts.size()) << "every part reached a phone";
        for (const auto& [part, phones] : sent)
          EXPECT_EQ(phones.front(), modemPhone_[out.claimedBy]) << "sent by another phone";
      } else {
        EXPECT_EQ(out.state, OutState::InDoubt);
      }
      byState[out.state].push_back(out);
    }
    for (const auto& [message, parts] : copies)
      EXPECT_TRUE(known.count(message)) << "<o" << message << "> was never queued";
    return byState;
  }

  // The messages in `state` one of the host's modems holds.
  std::set<int64_t> HeldBy(int host, OutState state) const {
    std::set<int64_t> ids;
    for (const OutgoingMessage& out : store_->Outbox(state))
      if (out.claimedBy.rfind(HostName(host) + "m", 0) == 0) ids.insert(out.id);
    return ids;
  }

  // The messages that ended in doubt.
  static std::set<int64_t> InDoubt(
      const std::map<OutState, std::vector<OutgoingMessage>>& byState) {
    std::set<int64_t> ids;
    if (byState.count(OutState::InDoubt))
      for (const OutgoingMessage& out : byState.at(OutState::InDoubt)) ids.insert(out.id);
    return ids;
  }

  ScratchFolder dir_{"vxgsmd_hosts"};
  std::string url_;
  std::unique_ptr<gateway::Store> store_;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::map<std::string, size_t> modemPhone_;
  std::array<std::unique_ptr<ChildProcess>, kHosts> hosts_;
  const int count_ = EnvInt("VXGSMD_HOSTS_OUT", 3000 / kSanitizerSlowdown);
};

TEST_F(ThreeHosts, SendEachMessageOnceBetweenThem) {
  StartAll();
  ASSERT_FALSE(HasFatalFailure());
  Queue(count_);
  ASSERT_TRUE(WaitFor(0, std::chrono::minutes(5))) << store_->Queue().waiting << " still waiting";
  StopAll();
  const auto byState = Check(count_);
  ASSERT_EQ(byState.count(OutState::Sent) ? byState.at(OutState::Sent).size() : 0u,
            static_cast<size_t>(count_));
  // Each host took its share.
  std::map<std::string, int> perHost;
  for (const OutgoingMessage& out : byState.at(OutState::Sent))
    ++perHost[out.claimedBy.substr(0, out.claimedBy.find('m'))];
  for (int h = 0; h < kHosts; ++h) EXPECT_GT(perHost[HostName(h)], 0) << HostName(h);
  EXPECT_EQ(store_->Hosts().size(), static_cast<size_t>(kHosts));
}

TEST_F(ThreeHosts, OneKilledMidwayTheOthersTakeOverItsClaims) {
  StartAll();
  ASSERT_FALSE(HasFatalFailure());
  Queue(count_);
  ASSERT_TRUE(WaitFor(count_ * 2 / 3, std::chrono::minutes(5))) << "the hosts do not send";
  constexpr int kVictim = 1;
  hosts_[kVictim]->Signal(SIGKILL);
  hosts_[kVictim]->Reap();
  const int64_t killedAt = gateway::NowMs();
  // What the killed host held: settled by the others alone from here on.
  const std::set<int64_t> claimed = HeldBy(kVictim, OutState::Claimed),
                          submitting = HeldBy(kVictim, OutState::Submitting);
  std::printf("killed %s holding %zu claimed and %zu submitting\n", HostName(kVictim).c_str(),
              claimed.size(), submitting.size());
  EXPECT_FALSE(claimed.empty() && submitting.empty()) << "the host was killed while idle";

  ASSERT_TRUE(WaitFor(0, std::chrono::minutes(5))) << store_->Queue().waiting << " still waiting";
  StopAll();
  const auto byState = Check(count_);
  for (const auto& [state, messages] : byState)
    std::printf("  %s: %zu\n", OutStateName(state), messages.size());

  // Its claimed ones went to the others once its lease lapsed; what it was
  // handing over is in doubt, and nothing else is.
  EXPECT_EQ(InDoubt(byState), submitting);
  for (int64_t id : claimed) {
    const auto out = store_->Outgoing(id);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->state, OutState::Sent) << id;
    EXPECT_NE(out->claimedBy.rfind(HostName(kVictim) + "m", 0), 0u) << id;
    int64_t requeuedAt = 0;
    for (const gateway::HistoryEntry& h : store_->History(id))
      if (h.state == "queued" && h.at >= killedAt - kLeaseMs) requeuedAt = h.at;
    EXPECT_GT(requeuedAt, 0) << id << " was not queued again";
    EXPECT_LE(requeuedAt - killedAt, kLeaseMs + 1000) << id << " waited past the lease";
  }
}

// One host killed and, at the same time, another cut off from the database for
// ten seconds: the third carries on alone. The cut-off host starts nothing
// while it is gone, and once back records how its send under way ended; only
// what the killed host was handing over ends in doubt.
TEST_F(ThreeHosts, OneKilledAndOneCutOffTheThirdCarriesOn) {
  constexpr int kVictim = 1, kCutOff = 2;
  gateway::PostgresProxy proxy(url_);
  ASSERT_TRUE(proxy.Listening());
  for (int h = 0; h < kHosts; ++h) Start(h, h == kCutOff ? proxy.ConnInfo() : url_);
  ASSERT_FALSE(HasFatalFailure());
  AwaitRunning();
  ASSERT_FALSE(HasFatalFailure());
  Queue(count_);
  ASSERT_TRUE(WaitFor(count_ * 2 / 3, std::chrono::minutes(5))) << "the hosts do not send";

  proxy.Cut();
  hosts_[kVictim]->Signal(SIGKILL);
  hosts_[kVictim]->Reap();
  const std::set<int64_t> submitting = HeldBy(kVictim, OutState::Submitting);
  auto sentBy = [&](int host) {
    int n = 0;
    for (const OutgoingMessage& out : store_->Outbox(OutState::Sent))
      n += out.claimedBy.rfind(HostName(host) + "m", 0) == 0;
    return n;
  };
  const int cutOffSentBefore = sentBy(kCutOff), aliveSentBefore = sentBy(0);
  const int64_t waitingAtCut = store_->Queue().waiting;
  const auto restoreAt = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < restoreAt) {
    for (auto& phone : phones_) phone->Drain();
    SleepMs(20);
  }
  // Meanwhile the host still connected took up the work; the one cut off
  // recorded nothing, since it could not.
  EXPECT_GT(sentBy(0), aliveSentBefore) << "the host still connected stopped";
  EXPECT_LT(store_->Queue().waiting, waitingAtCut);
  EXPECT_EQ(sentBy(kCutOff), cutOffSentBefore);
  proxy.Restore();
  // Back within its back-off, before the others may have finished the queue
  // and the hosts are stopped.
  const auto backBy = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Log(kCutOff).find("the database connection is back") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), backBy) << "the host cut off did not come back";
    for (auto& phone : phones_) phone->Drain();
    SleepMs(50);
  }

  ASSERT_TRUE(WaitFor(0, std::chrono::minutes(5))) << store_->Queue().waiting << " still waiting";
  StopAll();
  const auto byState = Check(count_);
  for (const auto& [state, messages] : byState)
    std::printf("  %s: %zu\n", OutStateName(state), messages.size());
  // A message of the host cut off ends in doubt only when its lease lapsed
  // before the host was back: its history tells.
  std::string unexpected;
  for (int64_t id : InDoubt(byState))
    if (!submitting.count(id))
      for (const gateway::HistoryEntry& h : store_->History(id))
        unexpected += "\n" + std::to_string(id) + " at " + std::to_string(h.at) + ": " + h.state +
                      " " + h.detail;
  EXPECT_EQ(InDoubt(byState), submitting) << unexpected;
  const std::string cutOffLog = Log(kCutOff);
  auto times = [&](const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = cutOffLog.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(times("the database connection is lost"), 1) << cutOffLog;
  EXPECT_EQ(times("the database connection is back"), 1) << cutOffLog;
}

}  // namespace
}  // namespace vx::test
