// vxgsmd migrate run as a program: a SQLite store with something in every
// table copied into PostgreSQL and back, read through the store on each side,
// and the copies it refuses to make.
#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vxcommlib/gateway/vxgateway_store.h>
#include "postgres_server.h"
#include "run_program.h"
#include "scratch_folder.h"

namespace vx::gateway {
namespace {

// Times are milliseconds since the epoch, and every step in Fill is an offset from kT0.
constexpr int64_t kT0 = 1'800'000'000'000;
constexpr int64_t kLease = 60'000;
// Deliveries asked for at this time are only looked at: none is due yet.
constexpr int64_t kLooking = kT0 - 1;
const std::string kHook = "http://hook/";

OutgoingRequest Request(const std::string& text) {
  OutgoingRequest r;
  r.number = "+4912345678";
  r.text = text;
  return r;
}

// ref ties the parts of one incoming message together, and number and count place each part; the
// fields are always from modem m1.
IncomingPart Part(int number, int count, const std::string& text, int ref) {
  return {"m1", "+4911", "2026-01-02 03:04:05", ref, number, count, "07914", text};
}

// A message in every state, with parts, history and reports; incoming
// messages whole, released incomplete and still waiting for a part; a modem
// in a group and with limits, so that its SIM's sends are counted; webhook
// events delivered, pending and pruned. Returns the id of the newest event,
// pruned.
int64_t Fill(Store& s) {
  s.SetWebhooks({{kHook, {}}});
  s.SetModemRoute("m1", {{"eu"}, 1000, 100000});
  // Each message is claimed right after its submit, while nothing older is unclaimed, so m1's
  // claim takes the message just submitted.
  auto claimed = [&](OutgoingRequest r) {
    const int64_t id = s.Submit(r, kT0).id;
    EXPECT_TRUE(s.Claim("m1", kT0, kLease));
    return id;
  };
  // The concatenation reference is set equal to the message id, and part 1 is recorded as written.
  auto submitting = [&](OutgoingRequest r, int parts) {
    const int64_t id = claimed(std::move(r));
    EXPECT_TRUE(s.BeginSubmitting(id, "m1", static_cast<int>(id), parts, kT0, kLease));
    s.RecordPartWritten(id, 1, kT0 + 1);
    return id;
  };
  OutgoingRequest report = Request("sent in two parts");
  report.report = true;
  // Messages are numbered in submit order: sent 1, failed 2, in doubt 3, submitting 4, claimed 5,
  // cancelled 6, expired 7, queued 8, then the 1500 others from 9 to 1508.
  const int64_t sent = submitting(report, 2);
  s.RecordPartWritten(sent, 2, kT0 + 2);
  s.RecordSent(sent, "m1", {{"sent", 5}, {"sent", 6}}, kT0 + 3);
  EXPECT_TRUE(s.AddStatusReport({"m1", 5, "+4912345678", 0}, 60'000, kT0 + 4));
  s.RecordRefused(submitting(Request("failed"), 1), "m1", {{"refused", std::nullopt}}, 21,
                  "rejected", true, {}, kT0 + 5);
  s.RecordInDoubt(submitting(Request("in doubt"), 1), "m1", {{"written", std::nullopt}},
                  "no answer", kT0 + 6);
  submitting(Request("submitting"), 1);
  claimed(Request("claimed"));
  s.Cancel(s.Submit(Request("cancelled"), kT0).id, kT0 + 7);
  OutgoingRequest expiring = Request("expired");
  expiring.expiresAt = kT0 + 8;
  s.Submit(expiring, kT0);
  s.Sweep(kT0 + 9);
  OutgoingRequest queued = Request("queued, keyed");
  queued.idempotencyKey = "k1";
  queued.fingerprint = "f1";
  queued.priority = 3;
  queued.notBefore = kT0 + 3'600'000;
  queued.modem = "m2";
  queued.onDoubt = OnDoubt::Resend;
  s.Submit(queued, kT0 + 10);
  // Enough that a table takes more than one statement to copy.
  s.SubmitMany(std::vector<OutgoingRequest>(1500, Request("one of many")), kT0 + 11);

  // Incoming messages are numbered 1 for whole, 2 for released incomplete, and 3 for still
  // waiting, which lacks its part 2 of 2.
  EXPECT_TRUE(s.AddIncoming(Part(1, 1, "whole", 1), kT0).completed);
  s.AddIncoming(Part(1, 3, "released ", 2), kT0);
  EXPECT_EQ(s.ReleaseIncomplete(kT0 + 1, kT0 + 2).size(), 1u);
  s.AddIncoming(Part(1, 2, "waiting ", 3), kT0 + 3);
  // Only message 1's webhook is marked done, so the others stay pending in HookPending.
  s.HookDone(1);

  s.SetModemIdentity("m1", "490154203237518", "262011234567890");
  ModemHealth h;
  h.name = "m1";
  h.port = "/dev/ttyUSB0";
  h.operatorName = "Net";
  h.signal = 17;
  h.registered = true;
  h.online = true;
  h.lastError = "none";
  h.updatedAt = kT0 + 11;
  s.UpdateModem(h);
  // Only the oldest event is taken and delivered. The later m2 update adds a newer event, which
  // the loop finds as the newest and delivers.
  const auto first = s.NextDeliveries(kHook, kLooking, kLease, 1);
  EXPECT_EQ(first.size(), 1u);
  if (!first.empty()) s.DeliveryDone(first[0].eventId, kHook, kT0 + 12);
  // The newest event delivered and pruned: its id must not be handed out again.
  h.name = "m2";
  h.updatedAt = kT0 + 13;
  s.UpdateModem(h);
  int64_t pruned = 0, newest = 0;
  for (const auto& d : s.NextDeliveries(kHook, kLooking, kLease, 100)) {
    newest = std::max(newest, d.eventId);
    if (d.subject == "modem:m2") s.DeliveryDone(pruned = d.eventId, kHook, kT0 + 14);
  }
  EXPECT_EQ(pruned, newest);
  // The two delivered events are pruned, so the highest event id in use is no longer in any row;
  // the copy must keep the id counter and not derive it from the remaining rows.
  EXPECT_EQ(s.PruneEvents(kT0 + 15), 2);
  return pruned;
}

// What the store's reads show of it, as text that differs where any field does.
std::string Shown(Store& s) {
  std::ostringstream o;
  // Prints an empty optional as "-", so an empty value and a zero do not look alike.
  auto opt = [](const auto& v) { return v ? std::to_string(*v) : std::string("-"); };
  for (const OutgoingMessage& m : s.Outbox(std::nullopt)) {
    const OutgoingRequest& r = m.request;
    o << "out " << m.id << ' ' << OutStateName(m.state) << ' ' << r.number << ' ' << r.text << ' '
      << r.report << r.flash << ' ' << r.priority << ' ' << r.notBefore << ' ' << opt(r.expiresAt)
      << ' ' << r.modem << ' ' << r.idempotencyKey << ' ' << static_cast<int>(r.onDoubt) << ' '
      << r.fingerprint << ' ' << m.createdAt << ' ' << m.updatedAt << ' ' << m.attempts << ' '
      << m.nextTry << ' ' << m.claimedBy << ' ' << opt(m.leaseUntil) << ' ' << opt(m.concatRef)
      << ' ' << opt(m.errorCode) << ' ' << m.errorText << " delivery " << s.DeliveryState(m.id)
      << '\n';
    for (const OutgoingPart& p : m.parts)
      o << "  part " << p.number << ' ' << p.state << ' ' << opt(p.reference) << ' ' << p.delivery
        << '\n';
    for (const HistoryEntry& h : s.History(m.id))
      o << "  at " << h.at << ' ' << h.state << ' ' << h.detail << '\n';
  }
  for (const IncomingMessage& m : s.Inbox(0))
    o << "in " << m.id << ' ' << m.modem << ' ' << m.sender << ' ' << m.scTime << ' ' << m.text
      << ' ' << m.partCount << m.complete << ' ' << m.receivedAt << '\n';
  for (const IncomingMessage& m : s.HookPending("m1")) o << "hook pending " << m.id << '\n';
  for (const ModemHealth& h : s.Modems())
    o << "modem " << h.name << ' ' << h.port << ' ' << h.imei << ' ' << h.imsi << ' '
      << h.operatorName << ' ' << opt(h.signal) << ' ' << opt(h.registered) << h.online << ' '
      << h.sent << ' ' << h.received << ' ' << h.failed << ' ' << h.inDoubt << ' ' << h.lastError
      << ' ' << h.updatedAt << '\n';
  const QueueSummary q = s.Queue();
  o << "queue " << q.waiting << ' ' << opt(q.oldestDueAt) << ' ' << q.webhooksPending << ' '
    << q.webhooksFailed << " m1 " << s.QueueDepth("m1") << " m2 " << s.QueueDepth("m2") << '\n';
  for (const WebhookDelivery& d : s.NextDeliveries(kHook, kLooking, kLease, 100))
    o << "delivery " << d.eventId << ' ' << d.type << ' ' << d.createdAt << ' ' << d.subject << ' '
      << d.payload << ' ' << d.attempts << ' ' << d.nextTry << '\n';
  return o.str();
}

test::Outcome Migrate(const std::string& from, const std::string& to) {
  // Runs the built program with --json, so a success prints its counts as JSON on standard output.
  return test::RunProgram(VXGSMD_PROGRAM, {"--json", "migrate", "--from", from, "--to", to});
}

class MigrateTest : public PostgresTest {
 protected:
  std::string File(const std::string& name) const { return folder_.File(name); }

  test::ScratchFolder folder_{"vxgw_migrate"};
};

TEST_F(MigrateTest, CopiesEveryTableWithItsIdsToPostgresAndBack) {
  const std::string sqlite = "sqlite:" + File("one.db");
  std::string before;
  int64_t pruned = 0;
  {
    auto source = OpenStore(sqlite);
    pruned = Fill(*source);
    before = Shown(*source);
  }
  const test::Outcome there = Migrate(sqlite, conninfo_);
  ASSERT_EQ(there.status, 0) << there.err;
  const QJsonObject said = QJsonDocument::fromJson(QByteArray::fromStdString(there.out)).object();
  const QJsonObject tables = said["tables"].toObject();
  // 8 single messages plus 1500 from SubmitMany.
  EXPECT_EQ(tables["outgoing"].toInt(), 1508);
  // Two parts for the sent message and one each for the failed, in-doubt and submitting messages.
  EXPECT_EQ(tables["outgoing_part"].toInt(), 5);
  EXPECT_EQ(tables["incoming_part"].toInt(), 3);
  EXPECT_EQ(tables["status_report"].toInt(), 1);
  EXPECT_EQ(tables["modem"].toInt(), 2);
  EXPECT_EQ(tables["host"].toInt(), 0);
  EXPECT_EQ(tables["sim_sent"].toInt(), 4);
  EXPECT_EQ(tables.size(), 12) << there.out;
  EXPECT_EQ(said["to"].toString().toStdString(), StoreName(conninfo_));

  // And back into a new file: either way round is the same copy.
  const std::string again = "sqlite:" + File("again.db");
  const test::Outcome back = Migrate(conninfo_, again);
  ASSERT_EQ(back.status, 0) << back.err;
  // The copy back reports the same count for every table as the copy there.
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(back.out))["tables"], tables);

  for (const std::string& url : {conninfo_, again}) {
    SCOPED_TRACE(url);
    auto target = OpenStore(url);
    EXPECT_EQ(Shown(*target), before);
    // New rows are numbered after the copied ones, events after pruned ones too.
    EXPECT_EQ(target->Submit(Request("new"), kT0 + 20).id, 1509);
    OutgoingRequest retry = Request("queued, keyed");
    retry.idempotencyKey = "k1";
    retry.fingerprint = "f2";
    // Key k1 is already used by message 8 with fingerprint f1. A submit with f2 gives back that
    // id, and the same submit reports a conflict.
    EXPECT_EQ(target->Submit(retry, kT0 + 21).id, 8);
    EXPECT_TRUE(target->Submit(retry, kT0 + 21).conflict);
    // Part 2 of 2 with ref 3 completes the message that was waiting before the copy, which proves
    // the pending part came across.
    const IncomingResult joined = target->AddIncoming(Part(2, 2, "part", 3), kT0 + 22);
    ASSERT_TRUE(joined.completed);
    EXPECT_EQ(*joined.completed, 3);
    EXPECT_EQ(target->Inbox(2).at(0).text, "waiting part");
    int64_t newest = 0;
    for (const auto& d : target->NextDeliveries(kHook, kLooking, kLease, 100))
      newest = std::max(newest, d.eventId);
    EXPECT_EQ(newest, pruned + 1) << "the pruned event's id was given again";
  }
}

bool IsOneSentence(const std::string& err) {
  // True when the message starts with "vxgsmd: ", its only newline is the last character, and a
  // full stop comes just before it. For example, "vxgsmd: x.\n" passes and "vxgsmd: x\n" does not.
  return err.rfind("vxgsmd: ", 0) == 0 && err.find('\n') == err.size() - 1 &&
         err[err.size() - 2] == '.';
}

// Each refusal leaves the target as it was: a copy is whole or not made.
TEST_F(MigrateTest, RefusesWhatWouldNotMakeAWholeCopy) {
  const std::string sqlite = "sqlite:" + File("one.db");
  Fill(*OpenStore(sqlite));
  auto exec = [&](const std::string& sql) {
    PGconn* conn = PQconnectdb(conninfo_.c_str());
    PGresult* r = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
  };
  // Lists every table with its row count, so any row a refused copy left behind shows up as a
  // difference.
  auto counts = [&] {
    std::string rows;
    OpenStore(conninfo_)->WithTables([&](StoreTables& t) {
      for (const std::string& table : t.Tables())
        rows += table + " " + std::to_string(t.CountRows(table)) + "\n";
    });
    return rows;
  };
  // An exclusive flock on one.db.lock stands for a running daemon. It is closed after its case so
  // later cases can use the file.
  int daemonLock = -1;
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string from, to;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"target not empty", [&] { OpenStore(conninfo_)->Submit(Request("there before"), kT0); },
       sqlite, conninfo_, 1,
       "is not empty (1 row in outgoing); migrate copies into an empty database only."},
      {"source in use",
       [&] {
         daemonLock =
             ::open((File("one.db") + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_EQ(::flock(daemonLock, LOCK_EX | LOCK_NB), 0);
       },
       sqlite, conninfo_, 1,
       "a vxgsmd runs on the database " + File("one.db") + "; stop it before migrating."},
      {"target unreachable", [] {}, sqlite, "host=/nonexistent dbname=db password=secret", 1,
       "host=/nonexistent cannot be reached ("},
      // Opening it would make it, and an empty store would be copied.
      {"source missing", [] {}, "sqlite:" + File("none.db"), conninfo_, 1,
       "there is no database " + File("none.db") + "."},
      {"the same file twice", [] {}, sqlite, folder_.Path().string() + "/./one.db", 2,
       "--from and --to name the same database."},
      {"a row refused half way",
       [&] {
         exec(
             "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no room'; "
             "END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT ON event_delivery "
             "FOR EACH ROW EXECUTE FUNCTION refuse()");
       },
       sqlite, conninfo_, 1, "failed (no room)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const std::string before = counts();
    const test::Outcome o = Migrate(c.from, c.to);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(IsOneSentence(o.err)) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    // The conninfo of the unreachable case carries a password, and it must not appear in the
    // error.
    EXPECT_EQ(o.err.find("secret"), std::string::npos) << o.err;
    EXPECT_TRUE(o.out.empty()) << o.out;
    EXPECT_EQ(counts(), before);
    if (daemonLock >= 0) ::close(daemonLock);
    daemonLock = -1;
    // Empties the target between cases, with CASCADE reaching the tables that depend on outgoing,
    // and client_min_messages keeping its notices quiet.
    exec("SET client_min_messages = warning; TRUNCATE outgoing CASCADE");
  }
}

}  // namespace
}  // namespace vx::gateway
