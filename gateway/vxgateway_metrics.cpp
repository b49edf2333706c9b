/*
 * Builds the Prometheus text exposition and serves /metrics and /healthz. GatewayMetrics gathers
 * per-modem send latencies and refusal counts in memory through Sent and Refused. Exposition
 * writes the database's state first, then the store's modem and queue figures if the store
 * answered, then its own figures. Every family goes through TextFormat, which writes a family's
 * HELP and TYPE header before its samples. Both routes turn a StoreError into a 503 JSON answer.
 */
#include <vxcommlib/gateway/vxgateway_metrics.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <charconv>
#include <vector>

namespace vx::gateway {
namespace {

// A label value as the text format wants it: backslash, quote and line end escaped.
std::string Escaped(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Backslash and quote each get a backslash put before them, and a line end becomes the two
    // characters \n: a"b turns into a\"b.
    if (c == '\\' || c == '"')
      out += {'\\', c};
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// The shortest text that reads back as the same value: counts stay whole numbers.
std::string Number(double value) {
  char text[32];
  // The shortest round-trip form: 0.05 prints as "0.05" and 3.0 as "3", so counts carry no
  // decimals.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Writes metric families: each its help and type, then its samples.
class TextFormat {
 public:
  // Sets the name that each later Sample prefixes, so every sample must follow its own family's
  // header.
  void Family(const char* name, const char* type, const char* help) {
    name_ = name;
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // labels: already written as name="value",...
  void Sample(const std::string& suffix, const std::string& labels, double value) {
    text_ += name_ + suffix;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += " " + Number(value) + "\n";
  }
  const std::string& Text() const { return text_; }

 private:
  std::string name_, text_;
};

std::string ModemLabel(const std::string& modem) {
  return "modem=\"" + Escaped(modem) + "\"";
}

// The figures the store keeps: the modems' health and counts, and the queue.
void StoreFigures(TextFormat& out, const std::vector<ModemHealth>& modems,
                  const QueueSummary& queue, int64_t now) {
  out.Family("vxgsmd_modem_up", "gauge", "Whether the modem is open and initialised.");
  for (const ModemHealth& m : modems) out.Sample("", ModemLabel(m.name), m.online ? 1 : 0);
  out.Family("vxgsmd_modem_registered", "gauge",
             "Whether the modem is registered with a network (absent while unknown).");
  // registered and signal are optional; a modem whose value is unknown gets no sample rather than
  // a false 0.
  for (const ModemHealth& m : modems)
    if (m.registered) out.Sample("", ModemLabel(m.name), *m.registered ? 1 : 0);
  out.Family("vxgsmd_modem_signal", "gauge",
             "The signal quality the modem last reported (0-31, 99 unknown).");
  for (const ModemHealth& m : modems)
    if (m.signal) out.Sample("", ModemLabel(m.name), *m.signal);

  out.Family("vxgsmd_messages_total", "counter", "Messages by modem and outcome.");
  for (const ModemHealth& m : modems) {
    // Three samples per modem, one for each outcome, each labelled with modem and outcome.
    const std::pair<const char*, int64_t> outcomes[] = {
        {"sent", m.sent}, {"received", m.received}, {"failed", m.failed}};
    for (const auto& [outcome, count] : outcomes)
      out.Sample("", ModemLabel(m.name) + ",outcome=\"" + outcome + "\"",
                 static_cast<double>(count));
  }
  out.Family("vxgsmd_messages_in_doubt", "gauge",
             "Messages in doubt by the modem that had them: sent or not, nobody knows.");
  for (const ModemHealth& m : modems)
    out.Sample("", ModemLabel(m.name), static_cast<double>(m.inDoubt));

  out.Family("vxgsmd_queue_depth", "gauge", "Messages queued, claimed or being submitted.");
  out.Sample("", "", static_cast<double>(queue.waiting));
  out.Family("vxgsmd_queue_oldest_age_seconds", "gauge",
             "How long the oldest queued message has been due (0 when none waits).");
  // Times are in milliseconds; a due time later than now is held at 0. With now 10000 and
  // oldestDueAt 7500, the sample is 2.5 seconds.
  const int64_t age = queue.oldestDueAt ? std::max<int64_t>(now - *queue.oldestDueAt, 0) : 0;
  out.Sample("", "", static_cast<double>(age) / 1000.0);
  out.Family("vxgsmd_webhook_deliveries", "gauge",
             "Webhook deliveries still to be made (pending) and given up (failed).");
  out.Sample("", "state=\"pending\"", static_cast<double>(queue.webhooksPending));
  out.Sample("", "state=\"failed\"", static_cast<double>(queue.webhooksFailed));
}

}  // namespace

void GatewayMetrics::Sent(const std::string& modem, int64_t ms) {
  Histogram& h = latency_[modem];
  const double seconds = static_cast<double>(std::max<int64_t>(ms, 0)) / 1000.0;
  // lower_bound finds the first bound not below the value, so a value equal to a bound falls in
  // that bucket, matching an inclusive le. A 250 ms send gives 0.25, which is index 2. Anything
  // above 60 s finds no bucket and is counted only in count and sum.
  const auto bucket = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds);
  if (bucket != kLatencyBounds.end()) ++h.buckets[bucket - kLatencyBounds.begin()];
  ++h.count;
  h.sum += seconds;
}

void GatewayMetrics::Refused(const std::string& modem, std::optional<int> code) {
  // A refusal with no code is kept under -1, which Exposition prints as code="none".
  ++refusals_[{modem, code.value_or(-1)}];
}

std::string GatewayMetrics::Exposition(Store& store, int64_t now) const {
  // Without its database the store's figures are left out, not given as
  // zeros; what this process saw itself is still told.
  std::vector<ModemHealth> modems;
  QueueSummary queue;
  bool stored = true;
  try {
    modems = store.Modems();
    queue = store.Queue();
  } catch (const StoreError&) {
    // If the link still reports up, the failure is not a lost database, so it is rethrown and
    // /metrics answers 503. Only when the link is down are the store's figures left out.
    if (store.Link().up) throw;
    stored = false;
  }
  // Read after the attempt, so it reflects any loss that the attempt just ran into.
  const StoreLink link = store.Link();
  TextFormat out;
  out.Family("vxgsmd_database_up", "gauge", "Whether the database answers.");
  out.Sample("", "", link.up ? 1 : 0);
  out.Family("vxgsmd_database_reconnects_total", "counter",
             "Connections to the database made again after one was lost.");
  out.Sample("", "", static_cast<double>(link.reconnects));
  if (stored) StoreFigures(out, modems, queue, now);

  out.Family("vxgsmd_refusals_total", "counter",
             "Refusals since the start by modem and +CMS ERROR code (none: no code given).");
  for (const auto& [key, count] : refusals_)
    out.Sample("",
               ModemLabel(key.first) + ",code=\"" +
                   (key.second < 0 ? std::string("none") : std::to_string(key.second)) + "\"",
               static_cast<double>(count));

  out.Family("vxgsmd_send_latency_seconds", "histogram",
             "From a modem beginning to send a message to its last part confirmed.");
  for (const auto& [modem, h] : latency_) {
    uint64_t cumulative = 0;
    // Buckets are stored per range, and this running sum makes them cumulative. Counts of 2 and 3
    // in the first two buckets give le="0.05" 2 and le="0.1" 5.
    for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
      cumulative += h.buckets[i];
      out.Sample("_bucket", ModemLabel(modem) + ",le=\"" + Number(kLatencyBounds[i]) + "\"",
                 static_cast<double>(cumulative));
    }
    // Equals the total count, so sends longer than the last bound are counted here.
    out.Sample("_bucket", ModemLabel(modem) + ",le=\"+Inf\"", static_cast<double>(h.count));
    out.Sample("_sum", ModemLabel(modem), h.sum);
    out.Sample("_count", ModemLabel(modem), static_cast<double>(h.count));
  }

  return out.Text();
}

void AddMetricsRoutes(HttpRoutes& routes, Store& store, const GatewayMetrics& metrics) {
  routes.Add(
      "GET", "/metrics",
      [&store, &metrics](const HttpRequest&, const HttpParams&, const HttpResponder& respond) {
        HttpResponse response;
        try {
          response.body = metrics.Exposition(store, NowMs());
        } catch (const StoreError& e) {
          respond(JsonError(503, "store_unavailable", e.what()));
          return;
        }
        // The content type of the Prometheus text format, version 0.0.4.
        response.contentType = "text/plain; version=0.0.4; charset=utf-8";
        respond(std::move(response));
      });
  routes.Add("GET", "/healthz",
             [&store](const HttpRequest&, const HttpParams&, const HttpResponder& respond) {
               std::vector<ModemHealth> modems;
               try {
                 modems = store.Modems();
                 // The result is dropped; the call only makes a failing queue query answer 503 as
                 // well.
                 store.Queue();
               } catch (const StoreError& e) {
                 respond(JsonError(503, "store_unavailable", e.what()));
                 return;
               }
               int up = 0;
               for (const ModemHealth& m : modems) up += m.online ? 1 : 0;
               // Health needs at least one online modem. The message tells an empty store apart
               // from modems that are all down, for example "None of the 3 modems is up."
               if (up == 0) {
                 respond(JsonError(503, "no_modem_up",
                                   modems.empty() ? "No modem has been opened yet."
                                                  : "None of the " + std::to_string(modems.size()) +
                                                        " modems is up."));
                 return;
               }
               HttpResponse response;
               response.body = QJsonDocument(QJsonObject{{"status", "ok"}, {"modems_up", up}})
                                   .toJson(QJsonDocument::Compact)
                                   .toStdString();
               respond(std::move(response));
             });
}

}  // namespace vx::gateway
