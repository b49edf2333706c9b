// The store's outgoing lifecycle and incoming joins, on a SQLite file of the
// test's own; times are given, so leases and back-off are shown without waiting.
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vxcommlib/gateway/vxgateway_store.h>
#include "socket_proxy.h"
#include "store_fixture.h"

namespace vx::gateway {
namespace {

constexpr int64_t kT0 = 1'800'000'000'000;

// The first column of each row, on either back end.
std::vector<std::string> Query(const std::string& url, const char* sql);
constexpr int64_t kLease = 60'000;
// Deliveries asked for at this time are only looked at: none is due yet, so
// none is claimed.
constexpr int64_t kLooking = kT0 - 1;

OutgoingRequest Request(const std::string& number = "+4912345678") {
  OutgoingRequest r;
  r.number = number;
  r.text = "hello";
  return r;
}

// One step of a message's life, at kT0 + at; on modem m1, but for the steps
// of m2, a modem of another host.
enum class Step {
  Claim,
  Begin,
  Sent,
  Refused,
  RefusedFinal,
  InDoubt,
  Cancel,
  Sweep,
  ClaimOnM2,
  BeginOnM2
};

struct LifeCase {
  const char* name;
  OnDoubt onDoubt;
  std::optional<int64_t> ttl;
  std::vector<std::pair<Step, int64_t>> steps;
  OutState expected;
  const char* lastHistory;
};

class Lifecycle : public StoreTest, public testing::WithParamInterface<LifeCase> {};

TEST_P(Lifecycle, EndsInItsState) {
  const LifeCase& c = GetParam();
  OutgoingRequest r = Request();
  r.onDoubt = c.onDoubt;
  if (c.ttl) r.expiresAt = kT0 + *c.ttl;
  const int64_t id = store_->Submit(r, kT0).id;
  const RetryPolicy policy{2, 1000};
  const std::vector<PartResult> sent = {{"sent", 7}}, refused = {{"refused", std::nullopt}},
                                written = {{"written", std::nullopt}};
  for (const auto& [step, at] : c.steps) {
    const int64_t now = kT0 + at;
    switch (step) {
      case Step::Claim:
        ASSERT_TRUE(store_->Claim("m1", now, kLease)) << "at " << at;
        break;
      case Step::Begin:
        store_->BeginSubmitting(id, "m1", 3, 1, now, kLease);
        break;
      case Step::Sent:
        store_->RecordSent(id, "m1", sent, now);
        break;
      case Step::Refused:
      case Step::RefusedFinal:
        store_->RecordRefused(id, "m1", refused, 42, "congestion", step == Step::RefusedFinal,
                              policy, now);
        break;
      case Step::InDoubt:
        store_->RecordInDoubt(id, "m1", written, "no answer", now);
        break;
      case Step::Cancel:
        store_->Cancel(id, now);
        break;
      case Step::Sweep:
        store_->Sweep(now);
        break;
      case Step::ClaimOnM2:
        ASSERT_TRUE(store_->Claim("m2", now, kLease)) << "at " << at;
        break;
      case Step::BeginOnM2:
        store_->BeginSubmitting(id, "m2", 4, 1, now, kLease);
        break;
    }
  }
  EXPECT_EQ(OutStateName(StateOf(id)), std::string(OutStateName(c.expected)));
  const auto history = store_->History(id);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().state, "queued");
  EXPECT_EQ(history.back().state, c.lastHistory);
}

const LifeCase kLifeCases[] = {
    {"Claimed", OnDoubt::Hold, {}, {{Step::Claim, 0}}, OutState::Claimed, "claimed"},
    {"Submitting",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0}, {Step::Begin, 1}},
     OutState::Submitting,
     "submitting"},
    {"Sent",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0}, {Step::Begin, 1}, {Step::Sent, 2}},
     OutState::Sent,
     "sent"},
    {"RefusedIsRetried",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0}, {Step::Begin, 1}, {Step::Refused, 2}},
     OutState::Queued,
     "queued"},
    {"RefusedFinalFails",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0}, {Step::Begin, 1}, {Step::RefusedFinal, 2}},
     OutState::Failed,
     "failed"},
    {"RefusedUntilAttemptsAreUsedUp",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0},
      {Step::Begin, 1},
      {Step::Refused, 2},
      {Step::Claim, 1002},
      {Step::Begin, 1003},
      {Step::Refused, 1004}},
     OutState::Failed,
     "failed"},
    {"InDoubtHeld",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0}, {Step::Begin, 1}, {Step::InDoubt, 2}},
     OutState::InDoubt,
     "in_doubt"},
    {"InDoubtResent",
     OnDoubt::Resend,
     {},
     {{Step::Claim, 0}, {Step::Begin, 1}, {Step::InDoubt, 2}},
     OutState::Queued,
     "queued"},
    {"ClaimLeaseLapsesToQueue",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0}, {Step::Sweep, kLease}},
     OutState::Queued,
     "queued"},
    {"SubmittingLeaseLapsesToInDoubt",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0}, {Step::Begin, 1}, {Step::Sweep, kLease + 1}},
     OutState::InDoubt,
     "in_doubt"},
    {"SubmittingLeaseLapsesToQueueOnResend",
     OnDoubt::Resend,
     {},
     {{Step::Claim, 0}, {Step::Begin, 1}, {Step::Sweep, kLease + 1}},
     OutState::Queued,
     "queued"},
    {"LeaseStillRunning",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0}, {Step::Begin, 1}, {Step::Sweep, kLease}},
     OutState::Submitting,
     "submitting"},
    {"CancelQueued", OnDoubt::Hold, {}, {{Step::Cancel, 0}}, OutState::Cancelled, "cancelled"},
    {"CancelClaimedStopsItsSubmission",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0}, {Step::Cancel, 1}, {Step::Begin, 2}},
     OutState::Cancelled,
     "cancelled"},
    {"CancelInDoubt",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0}, {Step::Begin, 1}, {Step::InDoubt, 2}, {Step::Cancel, 3}},
     OutState::Cancelled,
     "cancelled"},
    {"CancelSentChangesNothing",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0}, {Step::Begin, 1}, {Step::Sent, 2}, {Step::Cancel, 3}},
     OutState::Sent,
     "sent"},
    {"CancelSubmittingChangesNothing",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0}, {Step::Begin, 1}, {Step::Cancel, 2}},
     OutState::Submitting,
     "submitting"},
    {"ExpiresWhileQueued",
     OnDoubt::Hold,
     5000,
     {{Step::Sweep, 5000}},
     OutState::Expired,
     "expired"},
    // A send's result after its lease lapsed is only written in the history.
    {"SentAfterTheLeaseLapsedStaysInDoubt",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0}, {Step::Begin, 1}, {Step::Sweep, kLease + 1}, {Step::Sent, kLease + 2}},
     OutState::InDoubt,
     "late_result"},
    {"RefusedAfterTheLeaseLapsedStaysInDoubt",
     OnDoubt::Hold,
     {},
     {{Step::Claim, 0},
      {Step::Begin, 1},
      {Step::Sweep, kLease + 1},
      {Step::RefusedFinal, kLease + 2}},
     OutState::InDoubt,
     "late_result"},
    {"SentLateLeavesAnotherHostsSendAlone",
     OnDoubt::Resend,
     {},
     {{Step::Claim, 0},
      {Step::Begin, 1},
      {Step::Sweep, kLease + 1},
      {Step::ClaimOnM2, kLease + 2},
      {Step::BeginOnM2, kLease + 3},
      {Step::Sent, kLease + 4}},
     OutState::Submitting,
     "late_result"},
    {"InDoubtLateLeavesAnotherHostsClaimAlone",
     OnDoubt::Resend,
     {},
     {{Step::Claim, 0},
      {Step::Begin, 1},
      {Step::Sweep, kLease + 1},
      {Step::ClaimOnM2, kLease + 2},
      {Step::InDoubt, kLease + 3}},
     OutState::Claimed,
     "late_result"},
    {"ClaimedInTimeDoesNotExpire",
     OnDoubt::Hold,
     5000,
     {{Step::Claim, 0}, {Step::Begin, 1}, {Step::Sent, 2}, {Step::Sweep, 9000}},
     OutState::Sent,
     "sent"},
};

INSTANTIATE_TEST_SUITE_P(Store, Lifecycle, testing::ValuesIn(kLifeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, ClaimsByPriorityThenAgeAndHonoursTimesAndModems) {
  OutgoingRequest later = Request(), urgent = Request(), forM2 = Request(), old = Request();
  later.notBefore = kT0 + 10'000;
  urgent.priority = 5;
  forM2.modem = "m2";
  const int64_t idOld = store_->Submit(old, kT0).id;
  const int64_t idLater = store_->Submit(later, kT0).id;
  const int64_t idUrgent = store_->Submit(urgent, kT0 + 1).id;
  const int64_t idM2 = store_->Submit(forM2, kT0 + 2).id;
  auto claim = [&](const char* modem, int64_t at) {
    auto m = store_->Claim(modem, kT0 + at, kLease);
    return m ? m->id : 0;
  };
  EXPECT_EQ(claim("m1", 5), idUrgent);
  EXPECT_EQ(claim("m1", 5), idOld);
  EXPECT_EQ(claim("m1", 5), 0) << "not before its time, and not another modem's";
  EXPECT_EQ(store_->NextDue("m1", kT0 + 5), kT0 + 10'000) << "m2's message is not m1's work";
  EXPECT_EQ(claim("m1", 10'000), idLater);
  EXPECT_EQ(claim("m2", 10'000), idM2);
}

// The claiming modem's groups, as its host put them in the store, decide: a
// host without a modem of the group never takes its messages.
TEST_F(StoreTest, AMessageForAGroupGoesOnlyToItsModemsOnAnyHost) {
  auto beta = OpenStore(url_);
  store_->SetModemRoute("a1", {{"eu", "sales"}});
  beta->SetModemRoute("b1", {{"us"}});
  OutgoingRequest forEu = Request(), forUs = Request(), forNone = Request(), forA1 = Request();
  forEu.group = "eu";
  forUs.group = "us";
  forNone.group = "asia";
  forNone.notBefore = kT0 + 1000;
  forA1.modem = "a1";
  forA1.group = "us";
  const int64_t eu = store_->Submit(forEu, kT0).id;
  const int64_t us = store_->Submit(forUs, kT0).id;
  store_->Submit(forNone, kT0);
  const int64_t a1 = store_->Submit(forA1, kT0).id;
  const int64_t any = store_->Submit(Request(), kT0 + 1).id;
  EXPECT_EQ(store_->Outgoing(eu)->request.group, "eu");
  EXPECT_EQ(store_->QueueDepth(""), 1) << "a message for a group waits for no modem at all";
  auto ids = [](const std::vector<OutgoingMessage>& ms) {
    std::vector<int64_t> out;
    for (const OutgoingMessage& m : ms) out.push_back(m.id);
    return out;
  };
  EXPECT_EQ(ids(beta->ClaimMany("b1", kT0 + 5, kLease, 10)), (std::vector<int64_t>{us, any}));
  EXPECT_EQ(beta->NextDue("b1", kT0 + 5), kT0 + 5 + kLease) << "asia's message is not b1's";
  EXPECT_EQ(ids(store_->ClaimMany("a1", kT0 + 5, kLease, 10)), (std::vector<int64_t>{eu, a1}));
  // Taken out of a group, a modem no longer takes its messages.
  store_->SetModemRoute("a1", {});
  OutgoingRequest again = Request();
  again.group = "eu";
  store_->Submit(again, kT0 + 10);
  EXPECT_TRUE(store_->ClaimMany("a1", kT0 + 20, kLease, 10).empty());
}

// Limits count the parts begun on a SIM, by its IMSI: they hold on whichever
// modem or host the SIM is in, and a SIM at its limit is next due when its
// window lets it send again.
TEST_F(StoreTest, ASimsLimitsHoldAcrossModemsAndHostsAndSayWhenItMaySendAgain) {
  const std::string imsi = "262011234567890";
  store_->SetModemIdentity("m1", "356938035643809", imsi);
  store_->SetModemRoute("m1", {{}, 2, 3});
  for (int i = 0; i < 4; ++i) store_->Submit(Request(), kT0);
  const auto first = store_->ClaimMany("m1", kT0, kLease, 10);
  ASSERT_EQ(first.size(), 2u) << "room for two parts a minute";
  for (const OutgoingMessage& m : first) {
    ASSERT_TRUE(store_->BeginSubmitting(m.id, "m1", 0, 1, kT0, kLease));
    store_->RecordSent(m.id, "m1", {{"sent", 1}}, kT0);
  }
  EXPECT_TRUE(store_->ClaimMany("m1", kT0 + 59'999, kLease, 10).empty());
  EXPECT_EQ(store_->NextDue("m1", kT0 + 1), kT0 + 60'000) << "not at once: it would spin";
  auto beta = OpenStore(url_);
  beta->SetModemIdentity("m9", "356938035643810", imsi);
  beta->SetModemRoute("m9", {{}, 0, 2});
  EXPECT_TRUE(beta->ClaimMany("m9", kT0 + 120'000, kLease, 10).empty())
      << "the SIM took its count along to another host";
  // A minute on, one part of the day's three is left: too few for two parts.
  const auto third = store_->ClaimMany("m1", kT0 + 60'000, kLease, 10);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_FALSE(store_->BeginSubmitting(third[0].id, "m1", 0, 2, kT0 + 60'000, kLease));
  EXPECT_EQ(StateOf(third[0].id), OutState::Queued);
  EXPECT_EQ(store_->Outgoing(third[0].id)->nextTry, kT0 + 86'400'000);
  const auto fourth = store_->ClaimMany("m1", kT0 + 60'000, kLease, 10);
  ASSERT_EQ(fourth.size(), 1u);
  EXPECT_TRUE(store_->BeginSubmitting(fourth[0].id, "m1", 0, 1, kT0 + 60'000, kLease));
  // Another SIM in m1 starts from nothing.
  store_->SetModemIdentity("m1", "356938035643809", "262019999999999");
  store_->RecordSent(fourth[0].id, "m1", {{"sent", 2}}, kT0 + 60'001);
  EXPECT_EQ(store_->ClaimMany("m1", kT0 + 86'400'000, kLease, 10).size(), 1u);
}

TEST_F(StoreTest, RefusalBacksOffBeforeTheNextAttempt) {
  const int64_t id = store_->Submit(Request(), kT0).id;
  ASSERT_TRUE(store_->Claim("m1", kT0, kLease));
  ASSERT_TRUE(store_->BeginSubmitting(id, "m1", 0, 1, kT0, kLease));
  store_->RecordRefused(id, "m1", {{"refused", {}}}, 42, "congestion", false, {3, 30'000}, kT0);
  EXPECT_FALSE(store_->Claim("m1", kT0 + 29'999, kLease));
  ASSERT_TRUE(store_->Claim("m1", kT0 + 30'000, kLease));
  ASSERT_TRUE(store_->BeginSubmitting(id, "m1", 0, 1, kT0 + 30'000, kLease));
  store_->RecordRefused(id, "m1", {{"refused", {}}}, 42, "congestion", false, {3, 30'000},
                        kT0 + 30'000);
  EXPECT_FALSE(store_->Claim("m1", kT0 + 30'000 + 59'999, kLease)) << "the pause doubles";
  EXPECT_TRUE(store_->Claim("m1", kT0 + 30'000 + 60'000, kLease));
  const auto m = store_->Outgoing(id);
  EXPECT_EQ(m->errorCode, 42);
  EXPECT_EQ(m->errorText, "congestion");
}

TEST_F(StoreTest, ReleasedWhenNothingWentOutIsNoAttempt) {
  const int64_t id = store_->Submit(Request(), kT0).id;
  ASSERT_TRUE(store_->Claim("m1", kT0, kLease));
  ASSERT_TRUE(store_->BeginSubmitting(id, "m1", 0, 1, kT0, kLease));
  store_->Release(id, "nothing reached the modem", kT0 + 2000, kT0);
  EXPECT_EQ(StateOf(id), OutState::Queued);
  EXPECT_EQ(store_->Outgoing(id)->attempts, 0);
  EXPECT_FALSE(store_->Claim("m1", kT0 + 1999, kLease));
  EXPECT_TRUE(store_->Claim("m1", kT0 + 2000, kLease));
}

// A batch is claimed most urgent first; what the modem gives back is due at
// once, and only what it still holds is given back.
TEST_F(StoreTest, ABatchIsClaimedInOrderAndOnlyItsOwnIsGivenBack) {
  OutgoingRequest urgent = Request();
  urgent.priority = 5;
  const int64_t a = store_->Submit(Request(), kT0).id;
  const int64_t b = store_->Submit(Request(), kT0).id;
  const int64_t c = store_->Submit(urgent, kT0).id;
  const int64_t d = store_->Submit(Request(), kT0).id;
  std::vector<int64_t> ids;
  for (const OutgoingMessage& m : store_->ClaimMany("m1", kT0, kLease, 3)) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{c, a, b}));
  ASSERT_TRUE(store_->BeginSubmitting(c, "m1", 0, 1, kT0, kLease));
  store_->Unclaim({a, b, c}, "m2", "not m2's", kT0 + 10);
  EXPECT_EQ(StateOf(a), OutState::Claimed) << "another modem's claim";
  store_->Unclaim({a, b, c}, "m1", "the gateway stopped", kT0 + 10);
  EXPECT_EQ(StateOf(a), OutState::Queued);
  EXPECT_EQ(StateOf(c), OutState::Submitting) << "begun: no longer the batch's to give back";
  EXPECT_EQ(store_->History(b).back().detail, "the gateway stopped");
  ids.clear();
  for (const OutgoingMessage& m : store_->ClaimMany("m2", kT0 + 10, kLease, 5)) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{a, b, d})) << "given back, due again at once";
}

// A host's heartbeat keeps the leases of what its modems hold; one that goes
// silent loses them within a lease: another host's sweep queues its claimed
// messages again and puts those it was submitting in doubt.
TEST_F(StoreTest, AHostThatStopsItsHeartbeatLosesItsLeases) {
  auto beta = OpenStore(url_);
  // Claimed by a1 before alpha started again (it crashed): not this life's.
  const int64_t old = store_->Submit(Request(), kT0 - 10).id;
  ASSERT_EQ(store_->ClaimMany("a1", kT0 - 10, kLease, 1).size(), 1u);
  const int64_t a = store_->Submit(Request(), kT0).id;
  const int64_t b = store_->Submit(Request(), kT0).id;
  const int64_t c = store_->Submit(Request(), kT0).id;
  ASSERT_EQ(store_->ClaimMany("a1", kT0, kLease, 2).size(), 2u);
  ASSERT_TRUE(store_->BeginSubmitting(b, "a1", 0, 1, kT0, kLease));
  ASSERT_EQ(beta->ClaimMany("b1", kT0, kLease, 1).at(0).id, c);
  beta->Heartbeat({"beta", kT0, R"([{"name":"b1","state":"online"}])"}, {"b1"}, kT0, kLease);
  int64_t at = kT0;
  for (; at <= kT0 + 3 * kLease; at += kLease / 3) {
    store_->Heartbeat({"alpha", at, R"([{"name":"a1","state":"online"}])"}, {"a1"}, kT0, kLease);
    beta->Sweep(at + 1);
  }
  EXPECT_EQ(StateOf(a), OutState::Claimed);
  EXPECT_EQ(StateOf(b), OutState::Submitting);
  EXPECT_EQ(StateOf(c), OutState::Queued) << "beta was silent for longer than its lease";
  EXPECT_EQ(StateOf(old), OutState::Queued) << "claimed before alpha started";
  const auto hosts = store_->Hosts();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].name, "alpha");
  EXPECT_EQ(hosts[0].heartbeat, at - kLease / 3);
  EXPECT_EQ(hosts[0].modems, R"([{"name":"a1","state":"online"}])");
  EXPECT_EQ(hosts[1].heartbeat, kT0);
  // alpha falls silent in turn.
  beta->Sweep(at - kLease / 3 + kLease - 1);
  EXPECT_EQ(StateOf(a), OutState::Claimed) << "within its last lease";
  beta->Sweep(at - kLease / 3 + kLease);
  EXPECT_EQ(StateOf(a), OutState::Queued);
  EXPECT_EQ(StateOf(b), OutState::InDoubt);
  // A heartbeat does not take back a lease that lapsed: the message is no
  // longer this host's.
  store_->Heartbeat({"alpha", at + 2 * kLease, "[]"}, {"a1"}, kT0, kLease);
  EXPECT_EQ(store_->Outgoing(a)->leaseUntil, std::nullopt);
}

// What another connection commits wakes a watcher from the event loop at
// once: a message queued, and one given back to the queue.
TEST_F(StoreTest, AChangeThroughAnotherConnectionWakesAWatcher) {
  int argc = 1;
  char name[] = "gateway_tests";
  char* argv[] = {name, nullptr};
  std::unique_ptr<QCoreApplication> app;
  if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);
  QEventLoop loop;
  int woken = 0;
  const auto watcher = store_->Watch([&] {
    ++woken;
    loop.quit();
  });
  auto other = OpenStore(url_);
  // Waits for the wake, and says how long it took; a watcher that never
  // wakes takes the whole 5 s.
  auto waited = [&] {
    QElapsedTimer t;
    t.start();
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    woken = 0;
    loop.exec();
    return woken > 0 ? t.elapsed() : 5000;
  };
  const int64_t id = other->Submit(Request(), kT0).id;
  EXPECT_LT(waited(), 2000) << "queued";
  ASSERT_EQ(other->ClaimMany("m1", kT0, kLease, 1).size(), 1u);
  QCoreApplication::processEvents();
  other->Unclaim({id}, "m1", "given back", kT0 + 1);
  EXPECT_LT(waited(), 2000) << "given back";
}

// Hosts are connections of their own: claiming at once, in batches, they take
// every message, and none twice.
TEST_F(StoreTest, HostsClaimingAtOnceTakeEveryMessageOnce) {
  if (!OnPostgres()) GTEST_SKIP() << "one SQLite file has one writer at a time";
  constexpr int kMessages = 500, kHosts = 4;
  store_->SubmitMany(std::vector<OutgoingRequest>(kMessages, Request()), kT0);
  std::vector<std::vector<int64_t>> taken(kHosts);
  std::vector<std::string> faults(kHosts);
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h)
    hosts.emplace_back([&, h] {
      try {
        auto store = OpenStore(url_);
        const std::string modem = "h" + std::to_string(h);
        for (;;) {
          const auto batch = store->ClaimMany(modem, kT0, kLease, 5);
          if (batch.empty()) break;
          for (const OutgoingMessage& m : batch) taken[h].push_back(m.id);
        }
      } catch (const StoreError& e) {
        faults[h] = e.what();
      }
    });
  for (std::thread& t : hosts) t.join();
  std::vector<int64_t> all;
  for (int h = 0; h < kHosts; ++h) {
    EXPECT_EQ(faults[h], "") << "host " << h;
    all.insert(all.end(), taken[h].begin(), taken[h].end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kMessages});
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a message taken twice";
  EXPECT_EQ(Query(url_, "SELECT COUNT(*) FROM history WHERE state = 'claimed'"),
            std::vector<std::string>{std::to_string(kMessages)});
}

// A message another host holds locked (in the midst of claiming or settling
// it) is passed over: the claim takes the next one and does not wait.
TEST_F(StoreTest, AClaimPassesOverAMessageAnotherHostHolds) {
  if (!OnPostgres()) GTEST_SKIP() << "a SQLite file has no row locks";
  const int64_t first = store_->Submit(Request(), kT0).id;
  const int64_t second = store_->Submit(Request(), kT0).id;
  PGconn* other = PQconnectdb(url_.c_str());
  for (const std::string& sql : {std::string("BEGIN"), "SELECT 1 FROM outgoing WHERE id = " +
                                                           std::to_string(first) + " FOR UPDATE"}) {
    PGresult* r = PQexec(other, sql.c_str());
    EXPECT_NE(PQresultStatus(r), PGRES_FATAL_ERROR) << PQresultErrorMessage(r);
    PQclear(r);
  }
  const auto claimed = store_->Claim("m1", kT0, kLease);
  PQfinish(other);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, second);
}

// A part about to go out is written at once: a crash (the lease lapsing)
// leaves it written and the others pending. Sent again, the message goes out
// whole, and its history says which parts had been confirmed or written.
TEST_F(StoreTest, PartsWrittenSurviveACrashAndASendAgainSaysWhatWentBefore) {
  OutgoingRequest r = Request();
  r.onDoubt = OnDoubt::Resend;
  const int64_t id = store_->Submit(r, kT0).id;
  ASSERT_TRUE(store_->Claim("m1", kT0, kLease));
  ASSERT_TRUE(store_->BeginSubmitting(id, "m1", 5, 3, kT0, kLease));
  store_->RecordPartWritten(id, 1, kT0 + 1);
  Reopen();
  auto parts = store_->Outgoing(id)->parts;
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].state, "written");
  EXPECT_EQ(parts[1].state, "pending");
  store_->RecordInDoubt(id, "m1",
                        {{"sent", 41}, {"written", std::nullopt}, {"pending", std::nullopt}},
                        "the modem went away", kT0 + 2);
  store_->RecordPartWritten(id, 3, kT0 + 3);  // not this message's send any more
  EXPECT_EQ(store_->Outgoing(id)->parts[2].state, "pending");
  ASSERT_TRUE(store_->Claim("m1", kT0 + 4, kLease));
  ASSERT_TRUE(store_->BeginSubmitting(id, "m1", 6, 3, kT0 + 4, kLease));
  EXPECT_EQ(store_->History(id).back().detail,
            "on m1, 3 parts; sent again: part 1 (reference 41), confirmed before; part 2, which "
            "may have gone out before");
  parts = store_->Outgoing(id)->parts;
  EXPECT_EQ(parts[0].state, "pending");
  EXPECT_EQ(parts[0].reference, std::nullopt);
}

TEST_F(StoreTest, IdempotencyKeyReturnsTheFirstMessage) {
  OutgoingRequest r = Request();
  r.idempotencyKey = "order-17";
  const Submitted first = store_->Submit(r, kT0);
  r.text = "a different text";
  const Submitted second = store_->Submit(r, kT0 + 1);
  EXPECT_TRUE(first.created);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(store_->Outbox(std::nullopt).size(), 1u);
  EXPECT_EQ(store_->Outgoing(first.id)->request.text, "hello");
}

TEST_F(StoreTest, IdempotencyKeyTellsARetryFromAnotherRequestByItsFingerprint) {
  OutgoingRequest r = Request();
  r.idempotencyKey = "order-18";
  r.fingerprint = "f1";
  const Submitted first = store_->Submit(r, kT0);
  const Submitted retry = store_->Submit(r, kT0 + 1);
  EXPECT_FALSE(retry.created);
  EXPECT_FALSE(retry.conflict);
  EXPECT_EQ(retry.id, first.id);
  r.fingerprint = "f2";
  const Submitted other = store_->Submit(r, kT0 + 2);
  EXPECT_FALSE(other.created);
  EXPECT_TRUE(other.conflict);
  EXPECT_EQ(other.id, first.id);
  EXPECT_EQ(store_->Outbox(std::nullopt).size(), 1u);
}

TEST_F(StoreTest, SubmitManyQueuesInOrderInOneGoAndKeysNameTheFirst) {
  std::vector<OutgoingRequest> batch(4, Request());
  batch[0].idempotencyKey = batch[2].idempotencyKey = "k";
  batch[0].fingerprint = batch[2].fingerprint = "same";
  batch[1].text = "second";
  batch[3].idempotencyKey = "k";
  batch[3].fingerprint = "other";
  const std::vector<Submitted> got = store_->SubmitMany(batch, kT0);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].created);
  EXPECT_TRUE(got[1].created);
  EXPECT_LT(got[0].id, got[1].id);
  EXPECT_EQ(store_->Outgoing(got[1].id)->request.text, "second");
  EXPECT_FALSE(got[2].created);
  EXPECT_FALSE(got[2].conflict);
  EXPECT_EQ(got[2].id, got[0].id);
  EXPECT_TRUE(got[3].conflict);
  EXPECT_EQ(store_->Outbox(std::nullopt).size(), 2u);
  EXPECT_TRUE(store_->SubmitMany({}, kT0).empty());
}

TEST_F(StoreTest, PartsKeepTheirReferencesAndReportsCombinePerMessage) {
  OutgoingRequest r = Request("+4912345678");
  r.report = true;
  const int64_t id = store_->Submit(r, kT0).id;
  ASSERT_TRUE(store_->Claim("m1", kT0, kLease));
  ASSERT_TRUE(store_->BeginSubmitting(id, "m1", 9, 2, kT0, kLease));
  store_->RecordSent(id, "m1", {{"sent", 11}, {"sent", 12}}, kT0 + 1);
  const auto m = store_->Outgoing(id);
  ASSERT_EQ(m->parts.size(), 2u);
  EXPECT_EQ(m->parts[0].reference, 11);
  EXPECT_EQ(m->parts[1].reference, 12);
  EXPECT_EQ(m->concatRef, 9);
  EXPECT_EQ(store_->DeliveryState(id), "pending");
  // Another modem's reference 11, and one for another number, are not this message's.
  EXPECT_FALSE(store_->AddStatusReport({"m2", 11, "+4912345678", 0}, 60'000, kT0 + 2));
  EXPECT_FALSE(store_->AddStatusReport({"m1", 11, "+4999999999", 0}, 60'000, kT0 + 2));
  // The report may give the number without its international prefix.
  EXPECT_TRUE(store_->AddStatusReport({"m1", 11, "012345678", 0}, 60'000, kT0 + 2));
  EXPECT_EQ(store_->DeliveryState(id), "pending") << "one part of two delivered";
  EXPECT_EQ(store_->Outgoing(id)->parts[0].delivery, "delivered");
  EXPECT_EQ(store_->Outgoing(id)->parts[1].delivery, "");
  EXPECT_TRUE(store_->AddStatusReport({"m1", 12, "+4912345678", 0}, 60'000, kT0 + 3));
  EXPECT_EQ(store_->DeliveryState(id), "delivered");
  EXPECT_TRUE(store_->AddStatusReport({"m1", 12, "+4912345678", 70}, 60'000, kT0 + 4));
  EXPECT_EQ(store_->DeliveryState(id), "failed");
  EXPECT_FALSE(store_->AddStatusReport({"m1", 11, "+4912345678", 0}, 60'000, kT0 + 70'000))
      << "past the window";
}

// While a part to the same number is on its way without its reference, a
// report waits; once the send is recorded it goes to the newest part with its
// reference: the part just confirmed, or an older one.
TEST_F(StoreTest, AReportBeforeItsPartsConfirmationIsMatchedThen) {
  OutgoingRequest r = Request("+4912345678");
  r.report = true;
  auto submit = [&](int64_t at, int parts) {
    const int64_t id = store_->Submit(r, kT0 + at).id;
    EXPECT_TRUE(store_->Claim("m1", kT0 + at, kLease));
    EXPECT_TRUE(store_->BeginSubmitting(id, "m1", 9, parts, kT0 + at, kLease));
    return id;
  };
  const int64_t id = submit(0, 1);
  EXPECT_FALSE(store_->AddStatusReport({"m1", 21, "+4912345678", 0}, 60'000, kT0 + 1));
  EXPECT_FALSE(store_->AddStatusReport({"m2", 21, "+4912345678", 70}, 60'000, kT0 + 1))
      << "another modem's reference 21";
  store_->RecordSent(id, "m1", {{"sent", 21}}, kT0 + 2);
  EXPECT_EQ(store_->DeliveryState(id), "delivered");

  // A phone that numbers from 1 again gives a new part an old part's reference.
  const int64_t next = submit(3, 2);
  store_->RecordPartWritten(next, 1, kT0 + 4);
  EXPECT_FALSE(store_->AddStatusReport({"m1", 21, "+4912345678", 70}, 60'000, kT0 + 5));
  store_->RecordSent(next, "m1", {{"sent", 21}, {"sent", 22}}, kT0 + 6);
  EXPECT_EQ(store_->Outgoing(next)->parts[0].delivery, "failed");
  EXPECT_EQ(store_->DeliveryState(id), "delivered") << "the older part kept its report";

  // A report that waited for a send which did not give its reference is the
  // older part's; so is one that waited for a send left in doubt by a crash.
  const int64_t third = submit(7, 1);
  store_->RecordPartWritten(third, 1, kT0 + 8);
  EXPECT_FALSE(store_->AddStatusReport({"m1", 22, "+4912345678", 0}, 60'000, kT0 + 9));
  store_->RecordSent(third, "m1", {{"sent", 23}}, kT0 + 10);
  EXPECT_EQ(store_->Outgoing(next)->parts[1].delivery, "delivered");
  const int64_t fourth = submit(11, 1);
  store_->RecordPartWritten(fourth, 1, kT0 + 12);
  EXPECT_FALSE(store_->AddStatusReport({"m1", 23, "+4912345678", 0}, 60'000, kT0 + 13));
  EXPECT_EQ(store_->DeliveryState(third), "pending");
  store_->Sweep(kT0 + 12 + kLease);
  EXPECT_EQ(StateOf(fourth), OutState::InDoubt);
  EXPECT_EQ(store_->DeliveryState(third), "delivered");
}

IncomingPart Part(int number, int count, const std::string& text, int ref = 77) {
  IncomingPart p;
  p.modem = "m1";
  p.sender = "+4911";
  p.scTime = "2026-01-02 03:04:05";
  p.concatRef = count > 1 ? ref : -1;
  p.partNumber = number;
  p.partCount = count;
  p.pdu = "PDU" + std::to_string(ref) + "/" + std::to_string(number);
  p.text = text;
  return p;
}

TEST_F(StoreTest, PagesGoOnAfterTheLastIdSeen) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(store_->Submit(Request(), kT0).id);
  store_->Cancel(ids[1], kT0);
  auto page = store_->OutboxPage(std::nullopt, 0, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[1].id, ids[1]);
  page = store_->OutboxPage(std::nullopt, page[1].id, 10);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].id, ids[2]);
  page = store_->OutboxPage(OutState::Queued, ids[0], 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].id, ids[2]);
  EXPECT_EQ(page[1].id, ids[3]);

  for (int i = 0; i < 3; ++i) store_->AddIncoming(Part(1, 1, "m" + std::to_string(i), i), kT0);
  const auto inbox = store_->InboxPage(0, 2);
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[1].text, "m1");
  const auto rest = store_->InboxPage(inbox[1].id, 2);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].text, "m2");
}

TEST_F(StoreTest, IncomingIsStoredOnceAndJoinedAcrossRestarts) {
  EXPECT_TRUE(store_->AddIncoming(Part(1, 1, "short"), kT0).completed);
  EXPECT_FALSE(store_->AddIncoming(Part(1, 1, "short"), kT0 + 1).stored) << "seen twice";
  EXPECT_FALSE(store_->AddIncoming(Part(2, 3, "two "), kT0).completed);
  EXPECT_FALSE(store_->AddIncoming(Part(1, 3, "one "), kT0).completed);
  Reopen();
  EXPECT_FALSE(store_->AddIncoming(Part(1, 3, "one "), kT0 + 2).stored);
  const IncomingResult last = store_->AddIncoming(Part(3, 3, "three"), kT0 + 3);
  ASSERT_TRUE(last.completed);
  const auto inbox = store_->Inbox(0);
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(inbox[0].text, "short");
  EXPECT_EQ(inbox[1].text, "one two three");
  EXPECT_TRUE(inbox[1].complete);
  EXPECT_EQ(store_->Inbox(inbox[0].id).size(), 1u);
  // A later message that reuses the reference is a message of its own.
  EXPECT_FALSE(store_->AddIncoming(Part(1, 2, "again ", 77), kT0 + 4).completed);
}

TEST_F(StoreTest, IncompleteIsReleasedAfterItsTime) {
  store_->AddIncoming(Part(1, 3, "one "), kT0);
  store_->AddIncoming(Part(3, 3, "three"), kT0 + 10);
  EXPECT_TRUE(store_->ReleaseIncomplete(kT0, kT0 + 10).empty()) << "not older yet";
  const auto released = store_->ReleaseIncomplete(kT0 + 1, kT0 + 20);
  ASSERT_EQ(released.size(), 1u);
  const auto inbox = store_->Inbox(0);
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_FALSE(inbox[0].complete);
  EXPECT_EQ(inbox[0].text, "one three");
  // The missing part, coming late, is no longer joined to what was released.
  EXPECT_FALSE(store_->AddIncoming(Part(2, 3, "two "), kT0 + 30).completed);
}

// The rows of the first column of a query on the store behind the URL.
std::vector<std::string> Query(const std::string& url, const char* sql) {
  std::vector<std::string> out;
  if (url.starts_with("sqlite:")) {
    sqlite3* db = nullptr;
    if (sqlite3_open(url.substr(7).c_str(), &db) != SQLITE_OK) return out;
    sqlite3_exec(
        db, sql,
        [](void* rows, int, char** v, char**) {
          static_cast<std::vector<std::string>*>(rows)->push_back(v[0]);
          return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
  }
  PGconn* conn = PQconnectdb(url.c_str());
  PGresult* r = PQexec(conn, sql);
  for (int row = 0; row < PQntuples(r); ++row) out.emplace_back(PQgetvalue(r, row, 0));
  PQclear(r);
  PQfinish(conn);
  return out;
}

// The events recorded so far, "type subject url" each, in the order they happened.
std::vector<std::string> Events(const std::string& url) {
  return Query(url,
               "SELECT e.type || ' ' || e.subject || ' ' || d.url FROM event e JOIN event_delivery "
               "d ON d.event_id = e.id ORDER BY e.id, d.url");
}

ModemHealth Health(const std::string& name, bool online, int64_t at) {
  ModemHealth h;
  h.name = name;
  h.port = "/dev/x";
  h.online = online;
  h.updatedAt = at;
  return h;
}

void Exec(const std::string& url, const char* sql) {
  if (url.starts_with("sqlite:")) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(url.substr(7).c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    return;
  }
  PGconn* conn = PQconnectdb(url.c_str());
  PGresult* r = PQexec(conn, sql);
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(conn);
}

// A file from before requests had fingerprints: its keyed messages match any retry.
TEST_F(StoreTest, AFileOfTheFirstSchemaIsBroughtForward) {
  OutgoingRequest r = Request();
  r.idempotencyKey = "old";
  const int64_t id = store_->Submit(r, kT0).id;
  store_.reset();
  Exec(url_,
       "ALTER TABLE outgoing DROP COLUMN fingerprint;"
       "DROP TABLE event_delivery; DROP TABLE event; DROP TABLE webhook;"
       "DROP TABLE host; DROP INDEX outgoing_held;"
       "ALTER TABLE outgoing DROP COLUMN modem_group; ALTER TABLE modem DROP COLUMN groups;"
       "ALTER TABLE modem DROP COLUMN max_per_minute; ALTER TABLE modem DROP COLUMN max_per_day;"
       "DROP TABLE sim_sent;"
       "UPDATE schema_version SET version = 1");
  Reopen();
  r.fingerprint = "new";
  const Submitted again = store_->Submit(r, kT0 + 1);
  EXPECT_EQ(again.id, id);
  EXPECT_FALSE(again.conflict);
  r.idempotencyKey = "new";
  EXPECT_EQ(store_->Outgoing(store_->Submit(r, kT0 + 2).id)->request.fingerprint, "new");
  store_->Heartbeat({"gw", kT0, "[]"}, {}, kT0, kLease);
  EXPECT_EQ(store_->Hosts().size(), 1u);
}

TEST_F(StoreTest, EventsAreRecordedWithTheirChangeForEachWebhookTakingThem) {
  store_->AddIncoming(Part(1, 1, "before"), kT0);
  store_->UpdateModem(Health("m1", true, kT0));
  EXPECT_TRUE(Events(url_).empty()) << "no webhook, no events";

  store_->SetWebhooks({{"http://a/", {}}, {"http://b/", {"message.failed", "modem.down"}}});
  Reopen();  // the webhooks are the file's, not the process's
  store_->AddIncoming(Part(1, 1, "short", 78), kT0 + 1);
  OutgoingRequest r = Request();
  r.report = true;
  const int64_t sent = store_->Submit(r, kT0).id;
  ASSERT_TRUE(store_->Claim("m1", kT0, kLease));
  ASSERT_TRUE(store_->BeginSubmitting(sent, "m1", 1, 2, kT0, kLease));
  store_->RecordSent(sent, "m1", {{"sent", 5}, {"sent", 6}}, kT0 + 2);
  store_->AddStatusReport({"m1", 5, "+4912345678", 0}, 60'000, kT0 + 3);
  store_->AddStatusReport({"m1", 6, "+4912345678", 0}, 60'000, kT0 + 4);
  store_->AddStatusReport({"m1", 6, "+4912345678", 0}, 60'000, kT0 + 5);
  const int64_t refused = store_->Submit(Request(), kT0).id;
  ASSERT_TRUE(store_->Claim("m1", kT0, kLease));
  ASSERT_TRUE(store_->BeginSubmitting(refused, "m1", 2, 1, kT0, kLease));
  store_->RecordRefused(refused, "m1", {{"refused", std::nullopt}}, 21, "rejected", true, {},
                        kT0 + 6);
  const int64_t lapsed = store_->Submit(Request(), kT0).id;
  ASSERT_TRUE(store_->Claim("m1", kT0, kLease));
  ASSERT_TRUE(store_->BeginSubmitting(lapsed, "m1", 3, 1, kT0, kLease));
  store_->Sweep(kT0 + kLease);
  store_->UpdateModem(Health("m1", true, kT0 + 7));
  store_->UpdateModem(Health("m1", false, kT0 + 8));
  const std::string out = "out:", a = " http://a/", b = " http://b/";
  const auto id = [](int64_t v) { return std::to_string(v); };
  EXPECT_EQ(Events(url_), (std::vector<std::string>{
                              "message.received in:2" + a,
                              "message.sent " + out + id(sent) + a,
                              "message.delivered " + out + id(sent) + a,
                              "message.failed " + out + id(refused) + a,
                              "message.failed " + out + id(refused) + b,
                              "message.in_doubt " + out + id(lapsed) + a,
                              "modem.down modem:m1" + a,
                              "modem.down modem:m1" + b,
                          }));
  const auto next = store_->NextDeliveries("http://a/", kLooking, kLease, 10);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next[0].type, "message.received");
  EXPECT_EQ(next[0].payload,
            R"({"id":2,"modem":"m1","sender":"+4911","sc_time":"2026-01-02 03:04:05",)"
            R"("text":"short","parts":1,"complete":true})");
  const auto failed = store_->NextDeliveries("http://b/", kLooking, kLease, 10);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].payload,
            R"({"id":)" + id(refused) +
                R"(,"state":"failed","number":"+4912345678","modem":"m1","delivery":null,)"
                R"("error_code":21,"error":"rejected","parts":[{"number":1,"state":"refused",)"
                R"("reference":null,"delivery":null}]})");
}

// A receiver parses the payload: every character a text may hold comes out as
// valid JSON, escaped as JSON's own short forms where it has them, and a
// modem with neither IMEI nor error says null.
TEST_F(StoreTest, EventPayloadsEscapeWhatJsonMust) {
  store_->SetWebhooks({{"http://a/", {"message.received", "modem.up"}}});
  IncomingPart part = Part(1, 1, "say \"hi\"\\\n\t\r\b\f\x01\x1f\x7f \xc3\xbc\xf0\x9f\x98\x80");
  part.scTime = "";
  store_->AddIncoming(part, kT0);
  store_->UpdateModem(Health("m\"1", true, kT0 + 1));
  const auto next = store_->NextDeliveries("http://a/", kLooking, kLease, 10);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[0].payload, R"({"id":1,"modem":"m1","sender":"+4911","sc_time":null,)"
                             R"("text":"say \"hi\"\\\n\t\r\b\f\u0001\u001f)"
                             "\x7f \xc3\xbc\xf0\x9f\x98\x80"
                             R"(","parts":1,"complete":true})");
  EXPECT_EQ(next[1].payload,
            R"({"name":"m\"1","port":"/dev/x","imei":null,"online":true,"error":null})");
}

// A change that cannot be committed leaves no event of it behind, even one
// recorded before the step that failed.
TEST_F(StoreTest, AnEventIsGoneWithTheChangeThatFailed) {
  store_->SetWebhooks({{"http://a/", {}}});
  store_->AddIncoming(Part(1, 2, "one ", 1), kT0);
  IncomingPart other = Part(1, 2, "other ", 2);
  other.sender = "+49bad";
  store_->AddIncoming(other, kT0);
  Exec(url_, OnPostgres() ? "CREATE FUNCTION disk_full() RETURNS trigger AS $$ BEGIN "
                            "RAISE EXCEPTION 'disk full'; END $$ LANGUAGE plpgsql; "
                            "CREATE TRIGGER disk_full BEFORE INSERT ON inbox FOR EACH ROW "
                            "WHEN (NEW.sender = '+49bad') EXECUTE FUNCTION disk_full()"
                          : "CREATE TRIGGER full BEFORE INSERT ON inbox WHEN NEW.sender = '+49bad' "
                            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_THROW(store_->ReleaseIncomplete(kT0 + 1, kT0 + 2), StoreError);
  EXPECT_TRUE(store_->Inbox(0).empty());
  EXPECT_TRUE(Events(url_).empty());
}

// One subject's events go out one after the other; ended ones are pruned, and
// the ids of pruned events are never given again.
TEST_F(StoreTest, DeliveriesGoInOrderPerSubjectAndEndedOnesArePruned) {
  const std::string url = "http://a/";
  store_->SetWebhooks({{url, {}}, {"http://gone/", {}}});
  auto modem = [&](const std::string& name, bool online, int64_t at) {
    store_->UpdateModem(Health(name, online, at));
  };
  modem("m1", true, kT0);
  modem("m1", false, kT0 + 1);
  modem("m2", true, kT0 + 2);
  auto heads = [&] {
    std::vector<std::string> out;
    for (const auto& d : store_->NextDeliveries(url, kLooking, kLease, 10))
      out.push_back(d.type + " " + d.subject + " " + std::to_string(d.nextTry - kT0));
    return out;
  };
  EXPECT_EQ(heads(), (std::vector<std::string>{"modem.up modem:m1 0", "modem.up modem:m2 2"}));
  const auto first = store_->NextDeliveries(url, kLooking, kLease, 10);
  store_->DeliveryFailed(first[0].eventId, url, kT0 + 1000, "HTTP 500", kT0 + 3);
  EXPECT_EQ(heads(), (std::vector<std::string>{"modem.up modem:m2 2", "modem.up modem:m1 1000"}))
      << "retried, and what follows it waits";
  store_->DeliveryDone(first[0].eventId, url, kT0 + 1000);
  store_->DeliveryFailed(first[1].eventId, url, std::nullopt, "too old", kT0 + 1000);
  EXPECT_EQ(heads(), (std::vector<std::string>{"modem.down modem:m1 1"}));

  store_->SetWebhooks({{url, {}}});
  EXPECT_TRUE(store_->NextDeliveries("http://gone/", kLooking, kLease, 10).empty())
      << "a URL no longer configured has nothing waiting";
  const int64_t last = store_->NextDeliveries(url, kLooking, kLease, 10)[0].eventId;
  store_->DeliveryDone(last, url, kT0 + 2000);
  EXPECT_EQ(store_->PruneEvents(kT0 + 1500), 2);
  EXPECT_EQ(Events(url_), (std::vector<std::string>{"modem.down modem:m1 http://a/",
                                                    "modem.down modem:m1 http://gone/"}));
  EXPECT_EQ(store_->PruneEvents(kT0 + 2001), 1);
  modem("m1", true, kT0 + 3000);
  EXPECT_GT(store_->NextDeliveries(url, kLooking, kLease, 10)[0].eventId, last);
}

// Hosts sharing the store post each delivery once: the one that asked first
// has it until its claim is over, and only one it did not end then is due
// to the others.
TEST_F(StoreTest, ADeliveryDueIsClaimedByOneHost) {
  const std::string url = "http://a/";
  store_->SetWebhooks({{url, {}}});
  store_->UpdateModem(Health("m1", true, kT0));
  store_->UpdateModem(Health("m2", true, kT0 + 1));
  auto other = OpenStore(url_);
  auto due = [](const std::vector<WebhookDelivery>& all, int64_t now) {
    std::vector<std::string> out;
    for (const WebhookDelivery& d : all)
      if (d.nextTry <= now) out.push_back(d.subject);
    return out;
  };
  const int64_t now = kT0 + 10;
  const auto mine = store_->NextDeliveries(url, now, kLease, 10);
  EXPECT_EQ(due(mine, now), (std::vector<std::string>{"modem:m1", "modem:m2"}));
  EXPECT_EQ(due(other->NextDeliveries(url, now + 1, kLease, 10), now + 1),
            std::vector<std::string>{})
      << "claimed by the first host";
  EXPECT_EQ(due(store_->NextDeliveries(url, now + 1, kLease, 10), now + 1),
            std::vector<std::string>{})
      << "not twice to the same host either";
  store_->DeliveryDone(mine[0].eventId, url, now + 2);
  EXPECT_EQ(due(other->NextDeliveries(url, now + kLease - 1, kLease, 10), now + kLease - 1),
            std::vector<std::string>{});
  const auto lapsed = other->NextDeliveries(url, now + kLease, kLease, 10);
  EXPECT_EQ(due(lapsed, now + kLease), std::vector<std::string>{"modem:m2"})
      << "the first host's claim is over and it did not end that delivery";
  EXPECT_EQ(lapsed.at(0).attempts, 0);
}

TEST_F(StoreTest, SchemaIsVersionedAndANewerOneIsRefused) {
  store_->Submit(Request(), kT0);
  Reopen();
  EXPECT_EQ(store_->Outbox(std::nullopt).size(), 1u);
  store_.reset();
  Exec(url_, "UPDATE schema_version SET version = 99");
  try {
    OpenStore(url_);
    FAIL() << "a newer schema was opened";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("newer vxgsmd (schema 99"), std::string::npos) << e.what();
  }
}

// A connection the server dropped is made again by the next call.
TEST_F(StoreTest, AConnectionTheServerDroppedIsMadeAgain) {
  if (!OnPostgres()) GTEST_SKIP() << "a SQLite file has no connection to lose";
  store_->Submit(Request(), kT0);
  ASSERT_EQ(Query(url_,
                  "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                  "WHERE datname = current_database() AND pid <> pg_backend_pid()"),
            std::vector<std::string>{"t"});
  EXPECT_EQ(store_->Outbox(std::nullopt).size(), 1u);
  EXPECT_EQ(store_->Submit(Request(), kT0).id, 2);
}

// A connection lost between the store and its server: every call fails at
// once as unavailable, none tries to connect before its back-off has passed
// (doubled at each failure), and once the network is back the store works,
// its watcher is woken again by others' changes, and the loss and the return
// are told once each.
TEST_F(StoreTest, ALostConnectionIsUnavailableUntilItIsMadeAgain) {
  if (!OnPostgres()) GTEST_SKIP() << "a SQLite file has no connection to lose";
  int argc = 1;
  char name[] = "gateway_tests";
  char* argv[] = {name, nullptr};
  std::unique_ptr<QCoreApplication> app;
  if (!QCoreApplication::instance()) app = std::make_unique<QCoreApplication>(argc, argv);
  PostgresProxy proxy(url_);
  ASSERT_TRUE(proxy.Listening());
  store_ = OpenStore(proxy.ConnInfo());
  store_->Submit(Request(), kT0);
  int told = 0, woken = 0;
  store_->OnLinkChanged([&] { ++told; });
  const auto watcher = store_->Watch([&] { ++woken; });
  auto unavailable = [&] {
    try {
      store_->Outbox(std::nullopt);
      return false;
    } catch (const StoreError& e) {
      return e.kind() == StoreError::Kind::Unavailable;
    }
  };
  auto pause = [](int64_t ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  };

  proxy.Cut();
  EXPECT_TRUE(unavailable());
  const StoreLink lost = store_->Link();
  EXPECT_FALSE(lost.up);
  EXPECT_FALSE(lost.why.empty());
  EXPECT_GT(lost.retryInMs, 0);
  EXPECT_LE(lost.retryInMs, 500);
  EXPECT_EQ(told, 1);
  // Within the back-off nothing is tried, also once the network is back.
  proxy.Restore();
  const int accepted = proxy.Accepted();
  EXPECT_TRUE(unavailable());
  EXPECT_FALSE(store_->Reconnect());
  EXPECT_EQ(proxy.Accepted(), accepted);
  // A try that fails puts the next one off further.
  proxy.Cut();
  pause(lost.retryInMs + 50);
  EXPECT_TRUE(unavailable());
  EXPECT_GT(store_->Link().retryInMs, 500);
  EXPECT_EQ(told, 1) << "a failed try is no news";

  proxy.Restore();
  pause(store_->Link().retryInMs + 50);
  EXPECT_EQ(store_->Outbox(std::nullopt).size(), 1u);
  EXPECT_TRUE(store_->Link().up);
  EXPECT_EQ(store_->Link().reconnects, 1);
  EXPECT_EQ(told, 2);
  EXPECT_EQ(store_->Submit(Request(), kT0).id, 2);
  // The watcher listens again once its own connection is back, and is woken
  // then for what it may have missed.
  QElapsedTimer waited;
  waited.start();
  while (woken == 0 && waited.elapsed() < 40000) pause(100);
  ASSERT_GT(woken, 0) << "the watcher was not made again";
  woken = 0;
  OpenStore(url_)->Submit(Request(), kT0);
  pause(2000);
  EXPECT_GT(woken, 0) << "the watcher stayed deaf";
}

// PostgreSQL is named by URL or by libpq's keywords; a sentence about a
// server it cannot reach names it without the password.
TEST(OpenStoreTest, PostgresUrlsAreTakenAndTheirPasswordIsNeverSaid) {
  for (const char* url : {"postgresql://u:secret@/db?host=/nonexistent",
                          "postgres://u@/db?password=secret&host=/nonexistent",
                          "host=/nonexistent dbname=db password=secret"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(SqlitePathOf(url), "");
    EXPECT_EQ(StoreName(url).find("secret"), std::string::npos) << StoreName(url);
    try {
      OpenStore(url);
      FAIL() << "opened";
    } catch (const StoreError& e) {
      EXPECT_EQ(e.kind(), StoreError::Kind::Unavailable);
      const std::string said = e.what();
      EXPECT_NE(said.find("cannot be reached"), std::string::npos) << said;
      EXPECT_NE(said.find("/nonexistent"), std::string::npos) << said;
      EXPECT_EQ(said.find("secret"), std::string::npos) << said;
    }
  }
  EXPECT_EQ(SqlitePathOf("data/a=b.db"), "data/a=b.db");
}

}  // namespace
}  // namespace vx::gateway
