// The daemon's routes over a store in a temporary folder, called without a
// socket; posted messages are answered from the event loop, which runs here.
// What the server answers before any route is asked of it on a loopback port.
#include <sqlite3.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vxcommlib/gateway/vxgateway_api.h>
#include <vxcommlib/gateway/vxgateway_httpserver.h>
#include "gateway/vxgateway_message_p.h"
#include "http_client.h"
#include "store_fixture.h"

namespace vx::gateway {
namespace {

// Start of the routes' clock in milliseconds; each read of the clock advances it by one.
constexpr int64_t kT0 = 1'800'000'000'000;

// The default header makes a JSON post valid; passing {} in its place sends no content type, which
// is how the 415 cases are built.
struct Call {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/json"}};
  std::vector<std::pair<std::string, std::string>> query = {};
};

// A body that is not a JSON object gives an empty object, so field lookups on it give null rather
// than failing.
QJsonObject Object(const HttpResponse& r) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
}

// Empty when the answer has no error or its error names no field, so a success matches an expected
// field of "".
std::string ErrorField(const HttpResponse& r) {
  return Object(r)["error"].toObject()["field"].toString().toStdString();
}

class ApiTest : public StoreTest {
 protected:
  // m1 is a named port in group "eu"; usb has port "auto", and the cases below refuse "usb" as a
  // modem to ask for.
  ApiTest() {
    ModemConfig m1, usb;
    m1.name = "m1";
    m1.port = "/dev/ttyUSB0";
    m1.groups = {"eu"};
    usb.name = "usb";
    usb.port = "auto";
    config_.modems = {m1, usb};
    // Kicks count how often the routes wake the modems. The clock lambda returns now_ and then
    // adds one, so two equal times in answers mean one read of the clock.
    routes_ = GatewayRoutes(
        *store_, [this] { ++kicks_; }, config_, metrics_, [this] { return now_++; });
  }

  // Dispatches them all in one turn of the event loop, then runs it until
  // every one is answered.
  std::vector<HttpResponse> Many(const std::vector<Call>& calls) {
    // Answers are stored by the index of their call, so the result keeps the call order whatever
    // order they arrive in.
    std::vector<std::optional<HttpResponse>> answers(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      HttpRequest request;
      request.method = calls[i].method;
      request.path = calls[i].path;
      request.body = calls[i].body;
      request.headers = calls[i].headers;
      request.query = calls[i].query;
      routes_.Dispatch(request, [&answers, i](HttpResponse r) { answers[i] = std::move(r); });
    }
    // Up to 1000 turns of the event loop; a call still unanswered then fails the test and yields
    // an empty HttpResponse.
    for (int spin = 0; spin < 1000; ++spin) {
      if (std::all_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); }))
        break;
      QCoreApplication::processEvents();
    }
    std::vector<HttpResponse> out;
    for (auto& a : answers) {
      EXPECT_TRUE(a.has_value()) << "never answered";
      out.push_back(a.value_or(HttpResponse{}));
    }
    return out;
  }
  HttpResponse One(const Call& call) { return Many({call})[0]; }
  HttpResponse Post(const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {
                        {"content-type", "application/json"}}) {
    return One({"POST", "/v1/messages", body, std::move(headers)});
  }
  HttpResponse Get(const std::string& path,
                   std::vector<std::pair<std::string, std::string>> query = {}) {
    return One({"GET", path, "", {}, std::move(query)});
  }

  // A message that went out, so that it can no longer be cancelled.
  int64_t SentMessage() {
    OutgoingRequest r;
    r.number = "+4917";
    r.text = "gone";
    r.priority = 1000;  // claimed before anything else queued
    const int64_t id = store_->Submit(r, kT0).id;
    // Claimed by m1 with a 60000 ms lease, then its one part is submitted and recorded as sent
    // with reference 42, which later tests read back.
    store_->Claim("m1", kT0, 60000);
    store_->BeginSubmitting(id, "m1", 1, 1, kT0, 60000);
    store_->RecordSent(id, "m1", {{"sent", 42}}, kT0);
    return id;
  }

  // Another program took the tables away: every use of the store fails.
  void BreakStore() {
    // Opens the store's file through a second connection and drops every table. With foreign keys
    // off, the tables can be dropped in this order despite their links. The routes' own store then
    // fails on every use, which the routes answer with 503.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA foreign_keys = OFF; DROP TABLE history; DROP TABLE "
                           "outgoing_part; DROP TABLE outgoing; DROP TABLE inbox; DROP TABLE modem",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }

  // Handed by reference to GatewayRoutes in the constructor, so these fields must outlive routes_.
  GatewayConfig config_;
  GatewayMetrics metrics_;
  HttpRoutes routes_;
  int kicks_ = 0;
  int64_t now_ = kT0;
};

TEST_F(ApiTest, PostedMessageIsQueuedShownAndCancelled) {
  const HttpResponse posted =
      Post(R"({"number":"+4912345678","text":"hello","report":true,"priority":5,"modem":"m1"})");
  ASSERT_EQ(posted.status, 201) << posted.body;
  // A post wakes the modems once.
  EXPECT_EQ(kicks_, 1);
  const QJsonObject m = Object(posted);
  EXPECT_EQ(m["state"], "queued");
  EXPECT_EQ(m["number"], "+4912345678");
  EXPECT_EQ(m["asked_modem"], "m1");
  EXPECT_EQ(m["report"], true);
  EXPECT_EQ(m["priority"], 5);
  // A new message's history holds just its queued state.
  ASSERT_EQ(m["history"].toArray().size(), 1);
  EXPECT_EQ(m["history"][0].toObject()["state"], "queued");
  const std::string id = std::to_string(m["id"].toInteger());

  const HttpResponse shown = Get("/v1/messages/" + id);
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(Object(shown), m);

  // Cancelling adds a second history entry, in state cancelled.
  const HttpResponse cancelled = One({"DELETE", "/v1/messages/" + id, ""});
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(Object(cancelled)["state"], "cancelled");
  EXPECT_EQ(Object(cancelled)["history"].toArray().size(), 2);

  // A sent message can no longer be cancelled: the answer is 409 with code not_cancellable.
  const std::string sent = std::to_string(SentMessage());
  const HttpResponse refused = One({"DELETE", "/v1/messages/" + sent, ""});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Object(refused)["error"].toObject()["code"], "not_cancellable");
  EXPECT_EQ(Object(Get("/v1/messages/" + sent))["parts"][0].toObject()["reference"], 42);
  // Cancelling an id the store does not know gives 404.
  EXPECT_EQ(One({"DELETE", "/v1/messages/999", ""}).status, 404);
}

// Every request of one turn is one transaction: they share its time, and the
// modems are woken once for all of them.
TEST_F(ApiTest, PostsOfOneTurnAreCommittedTogether) {
  // One post before measuring, so the -wal file exists and has a size to start from.
  const Call post{"POST", "/v1/messages", R"({"number":"123","text":"a"})"};
  One(post);
  // Each commit appends the pages it changed to the write-ahead log.
  auto logged = [this] { return std::filesystem::file_size(path_ + "-wal"); };
  const auto start = logged();
  const std::vector<HttpResponse> together = Many({post, post, post});
  // Growth of the log for three posts answered in one turn.
  const auto oneCommit = logged() - start;
  for (const HttpResponse& r : together) ASSERT_EQ(r.status, 201) << r.body;
  // One kick for the first post and one for the whole turn, not three.
  EXPECT_EQ(kicks_, 2);
  // The clock advances on every read, so equal created_at values show that the turn read it once
  // for all three posts.
  EXPECT_EQ(Object(together[0])["created_at"], Object(together[2])["created_at"]);
  EXPECT_LT(Object(together[0])["id"].toInteger(), Object(together[2])["id"].toInteger());
  for (int i = 0; i < 3; ++i) One(post);
  const auto threeCommits = logged() - start - oneCommit;
  // Three separate commits must log more than twice what one shared commit did.
  EXPECT_LT(oneCommit * 2, threeCommits);
  // Each separate post kicks once: 2 + 3.
  EXPECT_EQ(kicks_, 5);
}

TEST_F(ApiTest, IdempotencyKeyGivesTheFirstMessageOrAConflict) {
  const std::string body = R"({"number":"123","text":"a","idempotency_key":"k1"})";
  const HttpResponse first = Post(body);
  ASSERT_EQ(first.status, 201);
  // The same body with the same key returns the first message with 200 instead of creating
  // another.
  const HttpResponse again = Post(body);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(Object(again)["id"], Object(first)["id"]);
  // The header names the same key; the order of the fields is no difference.
  const HttpResponse byHeader =
      Post(R"({"text":"a","number":"123"})",
           {{"content-type", "application/json"}, {"idempotency-key", "k1"}});
  EXPECT_EQ(byHeader.status, 200);
  EXPECT_EQ(Object(byHeader)["id"], Object(first)["id"]);
  // The same key with different content is a conflict, not a replay.
  const HttpResponse other = Post(R"({"number":"123","text":"b","idempotency_key":"k1"})");
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(Object(other)["error"].toObject()["code"], "idempotency_conflict");
  // Within one transaction the second names the first.
  const Call post{"POST", "/v1/messages", R"({"number":"123","text":"c","idempotency_key":"k2"})"};
  // In one transaction the second post already sees the first, so it gets 200 and the same id.
  const auto both = Many({post, post});
  EXPECT_EQ(both[0].status, 201);
  EXPECT_EQ(both[1].status, 200);
  EXPECT_EQ(Object(both[1])["id"], Object(both[0])["id"]);
  // Only two messages exist: one for key k1 and one for key k2.
  EXPECT_EQ(store_->Outbox(std::nullopt).size(), 2u);
}

TEST(ParseMessageRequest, RefusesWhatTheCommandLineRefusesNamingTheField) {
  // 256 × 153 = 39168 characters of text, which the parser refuses as too long.
  const std::string tooLong = "{\"number\":\"1\",\"text\":\"" + std::string(256 * 153, 'a') + "\"}";
  // An empty field marks an error about the whole body: JSON that does not parse, a top level that
  // is not an object, or text that is not valid UTF-8.
  const struct {
    std::string body;
    const char* field;
  } cases[] = {
      {"{", ""},
      {"[1]", ""},
      {"{\"number\":\"1\",\"text\":\"\xff\"}", ""},
      {R"({"number":"1","text":"a","flahs":true})", "flahs"},
      {R"({"text":"a"})", "number"},
      {R"({"number":12,"text":"a"})", "number"},
      {R"({"number":"12a","text":"a"})", "number"},
      {R"({"number":"+","text":"a"})", "number"},
      {R"({"number":"123456789012345678901","text":"a"})", "number"},
      {R"({"number":"1","text":""})", "text"},
      {R"({"number":"1"})", "text"},
      {tooLong, "text"},
      {R"({"number":"1","text":"a","report":"yes"})", "report"},
      {R"({"number":"1","text":"a","flash":1})", "flash"},
      {R"({"number":"1","text":"a","priority":1001})", "priority"},
      {R"({"number":"1","text":"a","priority":1.5})", "priority"},
      {R"({"number":"1","text":"a","priority":"1"})", "priority"},
      {R"({"number":"1","text":"a","not_before":"tomorrow"})", "not_before"},
      {R"({"number":"1","text":"a","not_before":-1})", "not_before"},
      {R"({"number":"1","text":"a","ttl":"0"})", "ttl"},
      {R"({"number":"1","text":"a","ttl":0})", "ttl"},
      {R"({"number":"1","text":"a","ttl":"1w"})", "ttl"},
      {R"({"number":"1","text":"a","modem":""})", "modem"},
      {R"({"number":"1","text":"a","group":""})", "group"},
      {R"({"number":"1","text":"a","modem":"m1","group":"eu"})", "group"},
      {R"({"number":"1","text":"a","idempotency_key":""})", "idempotency_key"},
      {R"({"number":"1","text":"a","on_doubt":"drop"})", "on_doubt"},
  };
  // Every case must fail with a FieldError that names the expected field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto parsed = ParseMessageRequest(c.body);
    const auto* error = std::get_if<FieldError>(&parsed);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->field, c.field);
    EXPECT_FALSE(error->message.empty());
    // When a field is named, its name must also appear in the message.
    if (*c.field) {
      EXPECT_NE(error->message.find(c.field), std::string::npos) << error->message;
    }
  }
}

TEST(ParseMessageRequest, TakesTimesAsIsoOrMillisecondsAndTtlAsDurationOrSeconds) {
  const struct {
    const char* body;
    int64_t notBefore;
    std::optional<int64_t> expiresAt;  // queued at kT0
  } cases[] = {
      {R"({"number":"1","text":"a"})", 0, std::nullopt},
      {R"({"number":"1","text":"a","not_before":"2027-01-15T08:00:00"})", 1800000000000, {}},
      {R"({"number":"1","text":"a","not_before":"2027-01-15T10:00:00+02:00"})", 1800000000000, {}},
      {R"({"number":"1","text":"a","not_before":1800000000000,"ttl":"15m"})", 1800000000000,
       kT0 + 900000},
      {R"({"number":"1","text":"a","ttl":900})", 0, kT0 + 900000},
      {R"({"number":"1","text":"a","not_before":1800000060000,"ttl":60})", 1800000060000,
       kT0 + 120000},
  };
  // An ISO time without an offset is read as UTC: 08:00 with no offset gives the same milliseconds
  // as 10:00 at +02:00. A ttl counts from not_before when that is later than the queueing time:
  // not_before of 1800000060000 plus 60 s gives kT0 + 120000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto parsed = ParseMessageRequest(c.body);
    ASSERT_TRUE(std::holds_alternative<MessageRequest>(parsed));
    // At(kT0) turns the parsed request into a store request queued at kT0, which fixes the base
    // for ttl.
    const OutgoingRequest r = std::get<MessageRequest>(parsed).At(kT0);
    EXPECT_EQ(r.notBefore, c.notBefore);
    EXPECT_EQ(r.expiresAt, c.expiresAt);
  }
  // The fingerprint is what an idempotency key is compared against.
  auto fingerprint = [](const char* body) {
    return std::get<MessageRequest>(ParseMessageRequest(body)).request.fingerprint;
  };
  // The key, the order of the fields and an explicit report:false do not change the fingerprint.
  EXPECT_EQ(fingerprint(R"({"number":"1","text":"a","idempotency_key":"x"})"),
            fingerprint(R"({"text":"a","number":"1","report":false})"));
  // A ttl does change it, so the same key with a different ttl is a conflict.
  EXPECT_NE(fingerprint(R"({"number":"1","text":"a"})"),
            fingerprint(R"({"number":"1","text":"a","ttl":60})"));
}

// Checks the answer of each case below by status and by the field its error names.
TEST_F(ApiTest, PostChecksWhatTheBodyCannotTell) {
  const struct {
    Call call;
    int status;
    const char* field;
  } cases[] = {
      {{"POST", "/v1/messages", R"({"number":"1","text":"a"})", {}}, 415, ""},
      {{"POST", "/v1/messages", R"({"number":"1","text":"a"})", {{"content-type", "text/plain"}}},
       415,
       ""},
      {{"POST", "/v1/messages", R"({"number":"1","text":"a","modem":"m9"})"}, 400, "modem"},
      {{"POST", "/v1/messages", R"({"number":"1","text":"a","modem":"usb"})"}, 400, "modem"},
      {{"POST", "/v1/messages", R"({"number":"1","text":"a","group":"m1"})"}, 400, "group"},
      {{"POST",
        "/v1/messages",
        R"({"number":"1","text":"a","idempotency_key":"a"})",
        {{"content-type", "application/json"}, {"idempotency-key", "b"}}},
       400,
       "idempotency_key"},
      {{"POST",
        "/v1/messages",
        R"({"number":"1","text":"a"})",
        {{"content-type", "application/json"}, {"idempotency-key", ""}}},
       400,
       "idempotency_key"},
      {{"POST",
        "/v1/messages",
        R"({"number":"1","text":"a","modem":"usb-356938035643809"})",
        {{"content-type", "Application/JSON; charset=utf-8"}}},
       201,
       ""},
  };
  // Each case runs through its own call, so only the last one, which gets 201, adds a message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.body);
    const HttpResponse r = One(c.call);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorField(r), c.field);
  }
  // All earlier cases were refused before anything was stored.
  EXPECT_EQ(store_->Outbox(std::nullopt).size(), 1u);
  // "eu" is a configured group (m1 belongs to it), so a post for it is accepted and keeps the
  // group.
  const HttpResponse forGroup = Post(R"({"number":"1","text":"a","group":"eu"})");
  EXPECT_EQ(forGroup.status, 201) << forGroup.body;
  EXPECT_EQ(store_->Outbox(std::nullopt).back().request.group, "eu");
}

TEST_F(ApiTest, ListsAreQueriedCheckedAndFiltered) {
  // Each query parameter with each bad value must get 400 naming that parameter. Limits of 0, -1
  // and 1001 are refused as well as non-numbers.
  for (const char* q : {"state", "cursor", "limit"}) {
    for (const char* bad : {"x", "-1", "0", "1001"}) {
      // For the cursor only "x" and "-1" are tried; 0 and 1001 are skipped.
      if (std::string(q) == "cursor" && std::string(bad) != "x" && std::string(bad) != "-1")
        continue;
      SCOPED_TRACE(std::string(q) + "=" + bad);
      const HttpResponse r = Get("/v1/messages", {{q, bad}});
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(ErrorField(r), q);
    }
  }
  // The inbox refuses a zero limit in the same way; a non-numeric message id names the field "id".
  EXPECT_EQ(ErrorField(Get("/v1/inbox", {{"limit", "0"}})), "limit");
  EXPECT_EQ(ErrorField(Get("/v1/messages/abc")), "id");
  Post(R"({"number":"1","text":"a"})");
  const int64_t sent = SentMessage();
  // The state filter returns only the sent message, with the reference recorded for its part.
  const QJsonArray only = Object(Get("/v1/messages", {{"state", "sent"}}))["messages"].toArray();
  ASSERT_EQ(only.size(), 1);
  EXPECT_EQ(only[0].toObject()["id"].toInteger(), sent);
  EXPECT_EQ(only[0].toObject()["references"].toArray(), QJsonArray{42});
  // next_cursor is null when there is nothing beyond the returned page.
  EXPECT_TRUE(Object(Get("/v1/inbox"))["next_cursor"].isNull());
}

// Pages follow ids, which only grow: whatever comes between two pages comes
// on a later page, once.
TEST_F(ApiTest, PagingNeverSkipsNorRepeatsWhileMessagesArrive) {
  std::vector<int64_t> posted, seen;
  std::vector<int64_t> received, read;
  // Each incoming text is "in " followed by its index, so the reading loops parse the index back
  // with substr(3).
  auto addIncoming = [&](int k) {
    IncomingPart p;
    p.modem = "m1";
    p.sender = "+4911";
    p.pdu = "PDU" + std::to_string(k);
    p.text = "in " + std::to_string(k);
    store_->AddIncoming(p, kT0);
    received.push_back(k);
  };
  std::string outCursor, inCursor;
  // Round r adds r outgoing and r incoming messages while paging on, 15 of each in all. Pages of 2
  // and 3 fall behind, and the drain loop below catches up.
  for (int round = 0; round < 6; ++round) {
    for (int k = 0; k < round; ++k) {
      posted.push_back(Object(Post(R"({"number":"1","text":"a"})"))["id"].toInteger());
      addIncoming(static_cast<int>(received.size()));
    }
    std::vector<std::pair<std::string, std::string>> q = {{"limit", "2"}};
    // The cursor is kept from the last page that had one, so an exhausted list resumes where it
    // ended once new messages arrive.
    if (!outCursor.empty()) q.emplace_back("cursor", outCursor);
    const QJsonObject page = Object(Get("/v1/messages", q));
    for (const auto& m : page["messages"].toArray()) seen.push_back(m.toObject()["id"].toInteger());
    if (!page["next_cursor"].isNull()) outCursor = page["next_cursor"].toString().toStdString();

    q = {{"limit", "3"}};
    if (!inCursor.empty()) q.emplace_back("cursor", inCursor);
    const QJsonObject inbox = Object(Get("/v1/inbox", q));
    for (const auto& m : inbox["messages"].toArray())
      read.push_back(std::stoi(m.toObject()["text"].toString().toStdString().substr(3)));
    if (!inbox["next_cursor"].isNull()) inCursor = inbox["next_cursor"].toString().toStdString();
  }
  // Ten more rounds read out whatever the six rounds left unpaged.
  for (int drain = 0; drain < 10; ++drain) {
    const QJsonObject page = Object(Get("/v1/messages", {{"limit", "2"}, {"cursor", outCursor}}));
    for (const auto& m : page["messages"].toArray()) seen.push_back(m.toObject()["id"].toInteger());
    outCursor = page["next_cursor"].toString().toStdString();
    const QJsonObject inbox = Object(Get("/v1/inbox", {{"limit", "3"}, {"cursor", inCursor}}));
    for (const auto& m : inbox["messages"].toArray())
      read.push_back(std::stoi(m.toObject()["text"].toString().toStdString().substr(3)));
    inCursor = inbox["next_cursor"].toString().toStdString();
  }
  // Every id appears once and in posting order, so no page skipped or repeated one.
  EXPECT_EQ(seen, posted);
  EXPECT_EQ(read, received);
}

TEST_F(ApiTest, ModemsAreTheKnownAndTheConfigured) {
  ModemHealth h;
  h.name = "usb-356938035643809";
  h.port = "/dev/ttyACM0";
  h.online = true;
  h.registered = true;
  h.signal = 20;
  h.updatedAt = kT0;
  store_->UpdateModem(h);
  const QJsonObject all = Object(Get("/v1/modems"));
  const QJsonArray modems = all["modems"].toArray();
  // Lists m1, which is configured, and usb-…, which is known from its health report. The
  // configured "usb" with port "auto" is not listed.
  ASSERT_EQ(modems.size(), 2);
  EXPECT_EQ(modems[0].toObject()["modem"], "m1");
  // m1 has never reported, so it has no update time.
  EXPECT_TRUE(modems[0].toObject()["updated_at"].isNull());
  EXPECT_EQ(modems[1].toObject()["registered"], true);
  EXPECT_EQ(all["queued_any"], 0);
  const HttpResponse one = Get("/v1/modems/usb-356938035643809");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(Object(one), modems[1].toObject());
  // "usb" is not a modem that can be looked up by that name.
  EXPECT_EQ(Get("/v1/modems/usb").status, 404);
}

// --- the routes held to docs/openapi.json

QJsonObject Resolve(const QJsonObject& doc, QJsonObject node) {
  // Follows a chain of local $ref values: mid(2) strips "#/" and each step goes one level into the
  // document. A reference that leads nowhere gives an empty object and ends the loop.
  while (node.contains("$ref")) {
    QJsonValue at = doc;
    for (const QString& step : node["$ref"].toString().mid(2).split('/')) at = at[step];
    node = at.toObject();
  }
  return node;
}

// The fields of the value that the schema does not name, as paths.
void Unnamed(const QJsonObject& doc, const QJsonValue& value, const QJsonObject& schemaIn,
             const std::string& where, std::vector<std::string>& out) {
  // Collects, as paths such as ".error.extra", the fields of value that the schema does not name,
  // going into objects and arrays at any depth.
  const QJsonObject schema = Resolve(doc, schemaIn);
  // An array's items are checked against the "items" schema, and "[]" is added to the path.
  if (value.isArray()) {
    for (const auto& item : value.toArray())
      Unnamed(doc, item, schema["items"].toObject(), where + "[]", out);
    return;
  }
  if (!value.isObject()) return;
  // The properties of every allOf part are merged into those of the schema itself.
  QJsonObject properties = schema["properties"].toObject();
  for (const auto& part : schema["allOf"].toArray()) {
    const QJsonObject more = Resolve(doc, part.toObject())["properties"].toObject();
    for (auto it = more.begin(); it != more.end(); ++it) properties[it.key()] = it.value();
  }
  // A schema with no properties and no allOf places no limit on the fields, so nothing below it is
  // reported.
  const bool open = properties.isEmpty() && !schema.contains("allOf");
  if (open) return;
  const QJsonObject object = value.toObject();
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string at = where + "." + it.key().toStdString();
    // A field the schema names is checked further against its own schema.
    if (!properties.contains(it.key()))
      out.push_back(at);
    else
      Unnamed(doc, it.value(), properties[it.key()].toObject(), at, out);
  }
}

// Keeps only the type before any parameters, trimmed and lowercased: "Application/JSON;
// charset=utf-8" gives "application/json".
std::string MediaType(const QString& type) {
  return type.section(';', 0, 0).trimmed().toLower().toStdString();
}

// What an answer's fields and headers must be by the documented response:
// its content type is listed, its JSON names no field the schema does not,
// an error carries its code and message, and each listed header is sent.
void HoldToResponse(const QJsonObject& doc, const QJsonObject& responseIn, const HttpResponse& r) {
  // An empty object means the status is not documented for this operation.
  const QJsonObject response = Resolve(doc, responseIn);
  ASSERT_FALSE(response.isEmpty()) << "status not in the document";
  const QJsonObject content = response["content"].toObject();
  QJsonObject schema;
  bool listed = false;
  // When several listed types match, the schema of the last match is used.
  for (auto it = content.begin(); it != content.end(); ++it) {
    if (MediaType(it.key()) != MediaType(QString::fromStdString(r.contentType))) continue;
    listed = true;
    schema = it.value().toObject()["schema"].toObject();
  }
  EXPECT_TRUE(listed) << r.contentType << " not listed";
  const QJsonObject headers = response["headers"].toObject();
  // Header names are compared without regard to case, as in HTTP.
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    EXPECT_TRUE(std::any_of(r.headers.begin(), r.headers.end(),
                            [&](const auto& h) {
                              return QString::fromStdString(h.first).compare(
                                         it.key(), Qt::CaseInsensitive) == 0;
                            }))
        << it.key().toStdString() << " not sent";
  }
  // Only JSON bodies are checked against the schema.
  if (MediaType(QString::fromStdString(r.contentType)) != "application/json") return;
  QJsonParseError error{};
  const QJsonDocument body = QJsonDocument::fromJson(QByteArray::fromStdString(r.body), &error);
  ASSERT_EQ(error.error, QJsonParseError::NoError) << r.body;
  std::vector<std::string> unnamed;
  Unnamed(doc, body.object(), schema, "", unnamed);
  EXPECT_EQ(unnamed, std::vector<std::string>{}) << r.body;
  // Every error answer must be documented with the shared Error schema and carry a string code and
  // a string message.
  if (r.status >= 400) {
    EXPECT_EQ(Resolve(doc, schema), Resolve(doc, doc["components"]["schemas"]["Error"].toObject()));
    EXPECT_TRUE(body["error"]["code"].isString()) << r.body;
    EXPECT_TRUE(body["error"]["message"].isString()) << r.body;
  }
}

// A raw answer off a socket as the routes would have given it.
HttpResponse Parsed(const std::string& answer) {
  // StatusOf and BodyOf read the status line and the body; the loop below splits the header lines.
  HttpResponse r;
  r.status = StatusOf(answer);
  r.body = BodyOf(answer);
  r.contentType.clear();
  // The head ends at the first blank line; the status line comes before the first CR LF, so the
  // loop starts after it.
  const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
  for (size_t at = head.find("\r\n"); at != std::string::npos;) {
    const size_t end = head.find("\r\n", at + 2);
    // On the last line end is npos, which substr takes as "to the end of the head".
    const std::string line = head.substr(at + 2, end == std::string::npos ? end : end - at - 2);
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) {
      // Content-Type is kept apart, as HttpResponse holds it; every other header goes to headers
      // as sent.
      if (QString::fromStdString(line.substr(0, colon)).toLower() == "content-type")
        r.contentType = line.substr(colon + 2);
      else
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    at = end;
  }
  return r;
}

TEST_F(ApiTest, RoutesAnswerWhatTheOpenApiDocumentSays) {
  const HttpResponse served = Get("/v1/openapi.json");
  ASSERT_EQ(served.status, 200);
  // The document is served byte for byte as OpenApiDocument returns it.
  EXPECT_EQ(served.body, OpenApiDocument());
  QJsonParseError error{};
  const QJsonObject doc =
      QJsonDocument::fromJson(QByteArray::fromStdString(OpenApiDocument()), &error).object();
  ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
  EXPECT_TRUE(doc["openapi"].toString().startsWith("3.0"));

  // One queued and one sent message, an inbox entry and a reported modem, so every 200 case has
  // data to show.
  const int64_t queued = Object(Post(R"({"number":"1","text":"a"})"))["id"].toInteger();
  const int64_t sent = SentMessage();
  IncomingPart in;
  in.modem = "m1";
  in.sender = "+4911";
  in.pdu = "PDU";
  in.text = "hi";
  store_->AddIncoming(in, kT0);
  ModemHealth up;
  up.name = "m1";
  up.online = true;
  store_->UpdateModem(up);
  const std::string q = std::to_string(queued), s = std::to_string(sent);
  const std::string ok = R"({"number":"1","text":"a"})";

  // Each documented pattern, and a request that gets each status it lists.
  const struct {
    // The documented path that the call must be checked against.
    const char* pattern;
    Call call;
    int status;
    bool broken;
  } cases[] = {
      {"/v1/messages", {"POST", "/v1/messages", ok}, 201, false},
      {"/v1/messages",
       {"POST", "/v1/messages", R"({"number":"1","text":"a","idempotency_key":"d"})"},
       201,
       false},
      {"/v1/messages",
       {"POST", "/v1/messages", R"({"number":"1","text":"a","idempotency_key":"d"})"},
       200,
       false},
      {"/v1/messages",
       {"POST", "/v1/messages", R"({"number":"1","text":"b","idempotency_key":"d"})"},
       409,
       false},
      {"/v1/messages", {"POST", "/v1/messages", "{}"}, 400, false},
      {"/v1/messages", {"POST", "/v1/messages", ok, {}}, 415, false},
      {"/v1/messages", {"GET", "/v1/messages", ""}, 200, false},
      {"/v1/messages", {"GET", "/v1/messages", "", {}, {{"limit", "x"}}}, 400, false},
      {"/v1/messages/{id}", {"GET", "/v1/messages/" + s, ""}, 200, false},
      {"/v1/messages/{id}", {"GET", "/v1/messages/x", ""}, 400, false},
      {"/v1/messages/{id}", {"GET", "/v1/messages/99", ""}, 404, false},
      {"/v1/messages/{id}", {"DELETE", "/v1/messages/" + q, ""}, 200, false},
      {"/v1/messages/{id}", {"DELETE", "/v1/messages/x", ""}, 400, false},
      {"/v1/messages/{id}", {"DELETE", "/v1/messages/99", ""}, 404, false},
      {"/v1/messages/{id}", {"DELETE", "/v1/messages/" + s, ""}, 409, false},
      {"/v1/inbox", {"GET", "/v1/inbox", ""}, 200, false},
      {"/v1/inbox", {"GET", "/v1/inbox", "", {}, {{"cursor", "x"}}}, 400, false},
      {"/v1/modems", {"GET", "/v1/modems", ""}, 200, false},
      {"/v1/modems/{name}", {"GET", "/v1/modems/m1", ""}, 200, false},
      {"/v1/modems/{name}", {"GET", "/v1/modems/m9", ""}, 404, false},
      {"/v1/openapi.json", {"GET", "/v1/openapi.json", ""}, 200, false},
      {"/healthz", {"GET", "/healthz", ""}, 200, false},
      {"/metrics", {"GET", "/metrics", ""}, 200, false},
      {"/v1/messages", {"POST", "/v1/messages", ok}, 503, true},
      {"/v1/messages", {"GET", "/v1/messages", ""}, 503, true},
      {"/v1/messages/{id}", {"GET", "/v1/messages/1", ""}, 503, true},
      {"/v1/messages/{id}", {"DELETE", "/v1/messages/1", ""}, 503, true},
      {"/v1/inbox", {"GET", "/v1/inbox", ""}, 503, true},
      {"/v1/modems", {"GET", "/v1/modems", ""}, 503, true},
      {"/v1/modems/{name}", {"GET", "/v1/modems/m1", ""}, 503, true},
      {"/healthz", {"GET", "/healthz", ""}, 503, true},
      {"/metrics", {"GET", "/metrics", ""}, 503, true},
  };
  // Names take the form "post /v1/messages 201", the same as the documented set built at the end,
  // so the two can be compared.
  std::set<std::string> produced, documented;
  bool broken = false;
  for (const auto& c : cases) {
    const std::string method = QString::fromStdString(c.call.method).toLower().toStdString();
    const std::string name = method + " " + c.pattern + " " + std::to_string(c.status);
    SCOPED_TRACE(name);
    // BreakStore cannot be undone, so the broken cases must stay at the end of the list; the store
    // is broken once, at the first of them.
    if (c.broken && !broken) BreakStore(), broken = true;
    const HttpResponse r = One(c.call);
    ASSERT_EQ(r.status, c.status) << r.body;
    produced.insert(name);
    const QJsonObject operation =
        doc["paths"][c.pattern][QString::fromStdString(method)].toObject();
    ASSERT_FALSE(operation.isEmpty()) << "not in the document";
    // The answer must match the response documented for this method, path and status.
    HoldToResponse(doc, operation["responses"].toObject()[QString::number(c.status)].toObject(), r);
    // Every route answers a failed store with the same code.
    if (c.status == 503) {
      EXPECT_EQ(Object(r)["error"].toObject()["code"], "store_unavailable");
    }
  }
  // What the server answers before any route, on every one: a real server
  // with a token and small limits.
  HttpServerOptions options;
  // Port 0 lets the system choose a free port, which Listen returns.
  options.address = {"127.0.0.1", 0};
  // The small limits let short requests trip each refusal: a 600-byte header exceeds 512, and a
  // Content-Length of 65 exceeds 64.
  options.limits.maxHeaderBytes = 512;
  options.limits.maxBodyBytes = 64;
  options.limits.maxConnections = 1;
  options.limits.rateLimit = 2;
  // Only the token "t" is accepted: a missing header or "Bearer u" gives 401.
  options.tokens = {HashOfToken("t")};
  HttpServer server(routes_, options);
  const uint16_t port = server.Listen();
  const std::string token = "Authorization: Bearer t\r\n";
  const std::string openapi = "GET /v1/openapi.json HTTP/1.1\r\nHost: gw\r\n";
  const struct {
    std::string request;
    int status;
    const char* component;
    bool everyOperation;  // else only on a request no operation takes
  } refusals[] = {
      {openapi + "\r\n", 401, "Unauthorized", true},
      {openapi + "Authorization: Bearer u\r\n\r\n", 401, "Unauthorized", true},
      {"POST /v1/messages HTTP/1.1\r\nHost: gw\r\n" + token + "Content-Length: 65\r\n\r\n", 413,
       "BodyTooLarge", true},
      {openapi + "X-Pad: " + std::string(600, 'a') + "\r\n\r\n", 431, "HeaderTooLarge", true},
      // The third of a second: past the rate limit.
      {openapi + token + "\r\n" + openapi + token + "\r\n" + openapi + token + "\r\n", 429,
       "RateLimited", true},
      // While the only connection has a request under way.
      {openapi + token + "\r\n", 503, "StoreUnavailable", true},
      {"GET /v1/modems\r\n\r\n", 400, "BadHttpRequest", false},
      {"POST /v1/messages HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n", 411,
       "LengthRequired", false},
      {"GET /v1/modems HTTP/1.2\r\n\r\n", 505, "VersionNotSupported", false},
  };
  // Refusals marked everyOperation come before routing, so each counts as produced for every
  // documented method and path; the rest are checked only against their response component.
  const QJsonObject paths = doc["paths"].toObject();
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.request.substr(0, 40) + " " + std::to_string(c.status));
    std::string answer;
    EXPECT_TRUE(WithClients([&] {
      std::unique_ptr<Client> busy;
      // With one connection allowed, a client holding an unfinished request (openapi ends without
      // its blank line) leaves the next client to get 503.
      if (c.status == 503) {
        busy = std::make_unique<Client>(port);
        busy->Send(openapi);
        // Long enough for the server to have read the partial request.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
      Client client(port);
      client.Send(c.request);
      // Three requests go in one write; with a rate limit of 2 only the third answer is the 429,
      // so the first two are read and discarded.
      for (int i = 0; i < (c.status == 429 ? 3 : 1); ++i) answer = client.Answer();
    }));
    const HttpResponse r = Parsed(answer);
    ASSERT_EQ(r.status, c.status) << answer;
    HoldToResponse(doc, QJsonObject{{"$ref", QString("#/components/responses/") + c.component}}, r);
    if (!c.everyOperation) continue;
    for (auto path = paths.begin(); path != paths.end(); ++path)
      for (const QString& method : path.value().toObject().keys())
        if (method != "parameters")
          produced.insert(method.toStdString() + " " + path.key().toStdString() + " " +
                          std::to_string(c.status));
  }
  // Afterwards an unknown path must still get a NotFound answer from the routes, although the
  // store is broken.
  server.BeginStop();
  HoldToResponse(doc, QJsonObject{{"$ref", "#/components/responses/NotFound"}},
                 One({"GET", "/v1/nowhere", ""}));

  for (auto path = paths.begin(); path != paths.end(); ++path) {
    const QJsonObject item = path.value().toObject();
    std::set<QString> methods;
    for (auto method = item.begin(); method != item.end(); ++method) {
      // "parameters" in a path item is not a method.
      if (method.key() == "parameters") continue;
      methods.insert(method.key().toUpper());
      for (const QString& status : method.value().toObject()["responses"].toObject().keys())
        documented.insert(method.key().toStdString() + " " + path.key().toStdString() + " " +
                          status.toStdString());
    }
    // A method the path is not documented with is refused, naming those it is.
    SCOPED_TRACE(path.key().toStdString());
    // PUT is not documented on any path here, so each path must answer 405 with an Allow header
    // listing exactly its documented methods.
    const HttpResponse r = One({"PUT", path.key().toStdString(), ""});
    ASSERT_EQ(r.status, 405) << r.body;
    HoldToResponse(doc, QJsonObject{{"$ref", "#/components/responses/MethodNotAllowed"}}, r);
    std::set<QString> allowed;
    for (const auto& [name, value] : r.headers)
      if (name == "Allow")
        for (const QString& m : QString::fromStdString(value).split(", ")) allowed.insert(m);
    EXPECT_EQ(allowed, methods);
  }
  // Every documented status was produced, and nothing was produced that is not documented.
  EXPECT_EQ(produced, documented);
}

}  // namespace
}  // namespace vx::gateway
