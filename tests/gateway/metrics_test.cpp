// /metrics and /healthz over a store of the test's own.
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <vxcommlib/gateway/vxgateway_metrics.h>
#include "store_fixture.h"

namespace vx::gateway {
namespace {

// A fixed clock in milliseconds, so ages and latencies in the exposition come out as exact
// numbers.
constexpr int64_t kNow = 1'800'000'000'000;

class MetricsTest : public StoreTest {
 protected:
  // The routes are registered once per test, over the fixture's store_ and this fixture's
  // metrics_.
  MetricsTest() { AddMetricsRoutes(routes_, *store_, metrics_); }

  HttpResponse Get(const std::string& path) {
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    HttpResponse answer;
    answer.status = 0;
    // The answer is taken only if the responder runs during Dispatch; otherwise status stays 0.
    routes_.Dispatch(request, [&](HttpResponse r) { answer = std::move(r); });
    return answer;
  }
  void Modem(const std::string& name, bool online) {
    ModemHealth h;
    h.name = name;
    h.online = online;
    h.signal = 17;
    h.registered = true;
    store_->UpdateModem(h);
  }

  HttpRoutes routes_;
  GatewayMetrics metrics_;
};

TEST_F(MetricsTest, ShowsEachModemTheQueueAndWhatTheModemsSaw) {
  // The quote in the name checks label escaping: the name appears in the text as a\"b.
  Modem("a\"b", true);
  OutgoingRequest r;
  r.number = "+4912345";
  r.text = "hello";
  // Queued 90 s and 30 s before kNow, which gives a depth of 2 and an oldest age of 90.
  store_->Submit(r, kNow - 90'000);
  store_->Submit(r, kNow - 30'000);
  // Latencies are given in milliseconds: 40 ms is 0.04 s and falls in le 0.05, 700 ms reaches le
  // 1, and 120,000 ms is 120 s, past the 60 bucket, so only +Inf counts all three.
  metrics_.Sent("a\"b", 40);
  metrics_.Sent("a\"b", 700);
  metrics_.Sent("a\"b", 120'000);
  metrics_.Refused("a\"b", 500);
  // A refusal without a code is labelled code none.
  metrics_.Refused("a\"b", std::nullopt);

  const std::string text = metrics_.Exposition(*store_, kNow);
  for (const char* line : {
           "vxgsmd_modem_up{modem=\"a\\\"b\"} 1\n",
           "vxgsmd_modem_signal{modem=\"a\\\"b\"} 17\n",
           "vxgsmd_messages_total{modem=\"a\\\"b\",outcome=\"sent\"} 0\n",
           "vxgsmd_refusals_total{modem=\"a\\\"b\",code=\"500\"} 1\n",
           "vxgsmd_refusals_total{modem=\"a\\\"b\",code=\"none\"} 1\n",
           // Buckets count every observation at or below their bound.
           "vxgsmd_send_latency_seconds_bucket{modem=\"a\\\"b\",le=\"0.05\"} 1\n",
           "vxgsmd_send_latency_seconds_bucket{modem=\"a\\\"b\",le=\"1\"} 2\n",
           "vxgsmd_send_latency_seconds_bucket{modem=\"a\\\"b\",le=\"60\"} 2\n",
           "vxgsmd_send_latency_seconds_bucket{modem=\"a\\\"b\",le=\"+Inf\"} 3\n",
           "vxgsmd_send_latency_seconds_count{modem=\"a\\\"b\"} 3\n",
           "vxgsmd_queue_depth 2\n",
           "vxgsmd_queue_oldest_age_seconds 90\n",
           "vxgsmd_webhook_deliveries{state=\"pending\"} 0\n",
           "vxgsmd_database_up 1\n",
           "vxgsmd_database_reconnects_total 0\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  const HttpResponse served = Get("/metrics");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.contentType.rfind("text/plain; version=0.0.4", 0), 0u);
}

TEST_F(MetricsTest, HealthNeedsTheStoreAndAModemUp) {
  // With no modem known, health is 503. An offline modem still gives 503, with no_modem_up; once
  // one modem is online it is 200 and modems_up is 1.
  EXPECT_EQ(Get("/healthz").status, 503);
  Modem("one", false);
  const HttpResponse down = Get("/healthz");
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.find("no_modem_up"), std::string::npos) << down.body;
  Modem("two", true);
  const HttpResponse up = Get("/healthz");
  EXPECT_EQ(up.status, 200);
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(up.body)).object()["modems_up"], 1);
}

}  // namespace
}  // namespace vx::gateway
