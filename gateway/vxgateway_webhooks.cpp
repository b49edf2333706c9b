// The sender works on the main thread's event loop like the modems: each post
// is started and goes on from its reply's signal, nothing waits. Which delivery
// may go next is the store's to say (one subject's events in order), the sender
// only keeps a few posts in flight per URL and times the retries.
#include "vxgateway_webhooks.h"

#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <map>
#include <optional>

#include "vxgateway_message_p.h"

namespace vx::gateway {
namespace {

constexpr int kInFlightPerUrl = 4;
constexpr int kTimeOutMs = 10000;
// A delivery about to be posted is this host's for so long, well past the
// post's time-out: no other host sharing the store posts it meanwhile. One
// left unanswered (the host stopped) goes again once it is over.
constexpr int64_t kClaimMs = 60000;
constexpr int64_t kMaxBackOffMs = 600000;
// A store that did not answer is asked again after this long.
constexpr int64_t kStoreRetryMs = 1000;
// Ended deliveries are pruned this often.
constexpr int64_t kPruneEveryMs = 3600000;

class WebhookSender final : public Service {
 public:
  WebhookSender(const GatewayConfig& config, Store& store, LogFn log)
      : store_(store),
        log_(std::move(log)),
        maxAgeMs_(config.webhookMaxAgeMs),
        retryAfterMs_(config.webhookRetryAfterMs) {
    for (const WebhookConfig& w : config.webhooks) targets_.push_back({w, {}, {}});
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Pump(); });
    timer_.start(0);
  }

  // What is in flight is left as it is: it was not marked delivered, so it
  // goes again once its claim is over, and a receiver sees it twice at worst.
  ~WebhookSender() override {
    for (Target& t : targets_)
      for (auto& [id, reply] : t.inFlight) {
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        reply->abort();
        delete reply;
      }
  }

  // A change may have recorded an event: the sender looks once this turn of
  // the event loop is over, so that a burst of changes is one look.
  void StoreChanged() override {
    if (!stopping_) timer_.start(0);
  }

  void BeginStop() override {
    stopping_ = true;
    timer_.stop();
  }

 private:
  struct Target {
    WebhookConfig config;
    std::map<int64_t, QNetworkReply*> inFlight;
    // Why the last post failed, said once until another reason or a success.
    std::string failing;
  };

  void Pump() {
    if (stopping_) return;
    const int64_t now = NowMs();
    // The soonest retry due later; none: the next change or answer wakes it.
    std::optional<int64_t> next;
    try {
      for (Target& t : targets_) {
        const int free = kInFlightPerUrl - static_cast<int>(t.inFlight.size());
        if (free <= 0) continue;
        // Only as many are claimed as can be posted now: one claimed and not
        // posted would wait for its claim to end.
        for (const WebhookDelivery& d : store_.NextDeliveries(t.config.url, now, kClaimMs, free)) {
          if (t.inFlight.contains(d.eventId)) continue;
          if (d.nextTry > now) {
            next = std::min(next.value_or(d.nextTry), d.nextTry);
            break;
          }
          Post(t, d);
          if (static_cast<int>(t.inFlight.size()) >= kInFlightPerUrl) break;
        }
      }
      if (now >= nextPrune_) {
        store_.PruneEvents(now - maxAgeMs_);
        nextPrune_ = now + kPruneEveryMs;
      }
      storeFailing_ = false;
    } catch (const StoreError& e) {
      if (!storeFailing_) log_(std::string("webhooks: ") + e.what());
      storeFailing_ = true;
    }
    if (storeFailing_) next = now + kStoreRetryMs;
    if (next) timer_.start(static_cast<int>(std::clamp<int64_t>(*next - now, 0, INT32_MAX)));
  }

  void Post(Target& t, const WebhookDelivery& d) {
    const std::string id = "evt_" + std::to_string(d.eventId);
    const std::string body = R"({"id":")" + id + R"(","type":")" + d.type + R"(","created_at":")" +
                             IsoTime(d.createdAt) + R"(","data":)" + d.payload + "}";
    const std::string timestamp = std::to_string(NowMs() / 1000);
    QNetworkRequest request(QUrl(QString::fromStdString(t.config.url)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("X-Vxgsmd-Event", QByteArray::fromStdString(id));
    request.setRawHeader("X-Vxgsmd-Event-Type", QByteArray::fromStdString(d.type));
    request.setRawHeader("X-Vxgsmd-Timestamp", QByteArray::fromStdString(timestamp));
    request.setRawHeader("X-Vxgsmd-Signature", QByteArray::fromStdString(WebhookSignature(
                                                   t.config.secret, timestamp, body)));
    request.setTransferTimeout(kTimeOutMs);
    // A redirect is no answer: the body is signed for this URL.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = manager_.post(request, QByteArray::fromStdString(body));
    t.inFlight[d.eventId] = reply;
    QObject::connect(reply, &QNetworkReply::finished,
                     [this, &t, d, reply] { Finished(t, d, reply); });
  }

  void Finished(Target& t, const WebhookDelivery& d, QNetworkReply* reply) {
    t.inFlight.erase(d.eventId);
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const int64_t now = NowMs();
    try {
      if (status >= 200 && status < 300) {
        store_.DeliveryDone(d.eventId, d.url, now);
        if (!t.failing.empty()) log_("webhook " + t.config.name + ": takes events again");
        t.failing.clear();
      } else {
        const std::string why = status ? "HTTP " + std::to_string(status)
                                : reply->error() == QNetworkReply::OperationCanceledError
                                    ? "no answer in " + std::to_string(kTimeOutMs / 1000) + " s"
                                    : reply->errorString().toStdString();
        const int64_t backOff = std::min(retryAfterMs_ << std::min(d.attempts, 20), kMaxBackOffMs);
        if (now + backOff > d.createdAt + maxAgeMs_) {
          store_.DeliveryFailed(d.eventId, d.url, std::nullopt, why, now);
          log_("webhook " + t.config.name + ": gave up evt_" + std::to_string(d.eventId) + " (" +
               d.type + ") after " + std::to_string(d.attempts + 1) + " attempts: " + why);
        } else {
          store_.DeliveryFailed(d.eventId, d.url, now + backOff, why, now);
          if (t.failing != why)
            log_("webhook " + t.config.name + ": " + why + "; events wait and are retried");
          t.failing = why;
        }
      }
    } catch (const StoreError& e) {
      log_(std::string("webhooks: ") + e.what());
    }
    if (!stopping_) timer_.start(0);
  }

  Store& store_;
  LogFn log_;
  int64_t maxAgeMs_, retryAfterMs_;
  std::vector<Target> targets_;
  QNetworkAccessManager manager_;
  QTimer timer_;
  bool stopping_ = false;
  bool storeFailing_ = false;
  int64_t nextPrune_ = 0;
};

}  // namespace

ServiceFactory WebhookService(const GatewayConfig& config, const LogFn& log) {
  return [&config, log](Store& store, const std::function<void()>&) -> std::unique_ptr<Service> {
    std::vector<WebhookTarget> targets;
    for (const WebhookConfig& w : config.webhooks) targets.push_back({w.url, w.events});
    store.SetWebhooks(targets);
    if (targets.empty()) return std::make_unique<Service>();
    return std::make_unique<WebhookSender>(config, store, log);
  };
}

std::string WebhookSignature(const std::string& secret, const std::string& timestamp,
                             const std::string& body) {
  const QByteArray mac = QMessageAuthenticationCode::hash(
      QByteArray::fromStdString(timestamp + "." + body), QByteArray::fromStdString(secret),
      QCryptographicHash::Sha256);
  return "sha256=" + mac.toHex().toStdString();
}

}  // namespace vx::gateway
