/*
 * Builds the gateway's /v1 JSON routes over a Store: each handler checks the path and query text,
 * calls the store and turns the result or the fault into a JSON response. GET and DELETE routes
 * answer at once through AtOnce, which turns a StoreError into a 503. A POST is only checked and
 * queued in Api::waiting; a zero-delay timer on the event loop then runs Commit, which submits
 * every queued message in one store call and answers each client. One Api object is shared by all
 * route lambdas, so its queue and settings live as long as the routes do.
 */
#include <vxcommlib/gateway/vxgateway_api.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "vxgateway_message_p.h"

namespace vx::gateway {
namespace {

constexpr int kDefaultPageSize = 100;
constexpr int kMaxPageSize = 1000;

// Compact JSON keeps the body on one line; the caller picks the status.
HttpResponse Json(int status, const QJsonObject& o) {
  HttpResponse r;
  r.status = status;
  r.body = QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
  return r;
}

// A 400 that names the field at fault, so that a client can point at it.
HttpResponse BadField(const std::string& field, const std::string& message) {
  QJsonObject error{{"code", "invalid_request"}, {"message", QString::fromStdString(message)}};
  if (!field.empty()) error["field"] = QString::fromStdString(field);
  return Json(400, QJsonObject{{"error", error}});
}

// Used for every StoreError, so any store failure reaches the client as 503 with the error's own
// text.
HttpResponse StoreUnavailable(const StoreError& e) {
  return JsonError(503, "store_unavailable", e.what());
}

std::string Lower(std::string s) {
  // Each char goes through unsigned char because std::tolower is undefined for negative values
  // other than EOF.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Matches the media type without case, parameters or surrounding spaces: "Application/JSON;
// charset=utf-8" becomes "application/json". A missing header reads as empty and is refused.
bool IsJson(const HttpRequest& request) {
  std::string type = Lower(request.Header("content-type").value_or(""));
  type = type.substr(0, type.find(';'));
  const size_t first = type.find_first_not_of(' ');
  if (first == std::string::npos) return false;
  return type.substr(first, type.find_last_not_of(' ') - first + 1) == "application/json";
}

std::optional<int64_t> Digits(const std::string& text, int64_t max) {
  // At most 18 digits keeps std::stoll below the int64 limit, so it cannot throw. Signs, spaces
  // and an empty string are refused; leading zeros pass, so "0010" is 10.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int64_t v = std::stoll(text);
  return v <= max ? std::optional<int64_t>(v) : std::nullopt;
}

// A page of a list: cursor is the last id the client saw.
struct Page {
  int64_t after = 0;
  int limit = kDefaultPageSize;
};

// On a bad cursor or limit it returns the 400 to send in place of a Page. A limit of "0" parses
// but fails the check for at least 1; "1000" passes and "1001" does not.
std::variant<Page, HttpResponse> ParsePage(const HttpRequest& request) {
  Page page;
  if (auto c = request.Query("cursor")) {
    auto v = Digits(*c, 9000000000000000000LL);
    if (!v) return BadField("cursor", "cursor must be a next_cursor given before.");
    page.after = *v;
  }
  if (auto l = request.Query("limit")) {
    auto v = Digits(*l, kMaxPageSize);
    if (!v || *v < 1)
      return BadField(
          "limit", "limit must be a whole number from 1 to " + std::to_string(kMaxPageSize) + ".");
    page.limit = static_cast<int>(*v);
  }
  return page;
}

// Where the next page starts: after the last item, or where this one did
// while nothing more is there, so that polling with it misses nothing.
QJsonValue NextCursor(int64_t lastId, const Page& page, const HttpRequest& request) {
  // A non-zero lastId means this page returned items.
  if (lastId > 0) return QString::number(lastId);
  // If the request had no cursor and the page is empty, next_cursor is null. Example: cursor=50
  // with nothing newer gives "50" again.
  return request.Query("cursor") ? QJsonValue(QString::number(page.after)) : QJsonValue();
}

// Keeps a checked message together with the responder that answers its POST once the batch
// commits.
struct Posted {
  MessageRequest message;
  HttpResponder respond;
};

// The POSTs waiting for the transaction that commits them together.
struct Api {
  Api(Store& s, std::function<void()> k, GatewayConfig c, std::function<int64_t()> t)
      : store(s), kick(std::move(k)), config(std::move(c)), clock(std::move(t)) {}

  Store& store;
  std::function<void()> kick;
  GatewayConfig config;
  std::function<int64_t()> clock;
  std::vector<Posted> waiting;
  QObject context;  // the pending commit goes with the routes

  QJsonObject Detail(const OutgoingMessage& m) {
    return OutgoingDetailJson(m, store.DeliveryState(m.id), store.History(m.id));
  }

  std::optional<int64_t> MessageId(const std::string& text) {
    return Digits(text, 9000000000000000000LL);
  }

  // Checks run in this order: media type (415), body fields, Idempotency-Key header, then the
  // modem and group names against the configuration. Each failure answers at once, and nothing is
  // queued.
  void Post(const HttpRequest& request, HttpResponder respond) {
    if (!IsJson(request)) {
      respond(JsonError(415, "unsupported_media_type",
                        "a message is posted as JSON, with Content-Type: application/json."));
      return;
    }
    auto parsed = ParseMessageRequest(request.body);
    if (auto* e = std::get_if<FieldError>(&parsed)) {
      respond(BadField(e->field, e->message));
      return;
    }
    MessageRequest m = std::get<MessageRequest>(std::move(parsed));
    // An empty header is refused, and so is a header that differs from a key given in the body.
    // Otherwise the header's key is used.
    if (auto key = request.Header("idempotency-key")) {
      if (key->empty()) {
        respond(BadField("idempotency_key", "the Idempotency-Key header is empty."));
        return;
      }
      if (!m.request.idempotencyKey.empty() && m.request.idempotencyKey != *key) {
        respond(BadField("idempotency_key",
                         "idempotency_key and the Idempotency-Key header name different keys."));
        return;
      }
      m.request.idempotencyKey = *key;
    }
    if (!m.request.modem.empty())
      if (auto fault = ModemNameFault(config, m.request.modem)) {
        respond(BadField("modem", *fault));
        return;
      }
    if (!m.request.group.empty())
      if (auto fault = GroupNameFault(config, m.request.group)) {
        respond(BadField("group", *fault));
        return;
      }
    waiting.push_back({std::move(m), std::move(respond)});
    // Only the first POST of a turn schedules Commit, and later ones join its batch. Because
    // Commit empties the queue, the next POST schedules again. The timer is tied to context, so
    // destroying Api drops a pending commit.
    if (waiting.size() == 1) QTimer::singleShot(0, &context, [this] { Commit(); });
  }

  void Commit() {
    // Moving leaves the vector in an unspecified state; clear makes it surely empty for the POSTs
    // of the next turn.
    std::vector<Posted> batch = std::move(waiting);
    waiting.clear();
    // One timestamp is used for every message in the batch and for the submission itself.
    const int64_t now = clock();
    std::vector<OutgoingRequest> requests;
    requests.reserve(batch.size());
    for (const Posted& p : batch) requests.push_back(p.message.At(now));
    std::vector<Submitted> results;
    try {
      results = store.SubmitMany(requests, now);
    } catch (const StoreError& e) {
      // If the batch fails to commit, every client in it gets the same 503.
      for (Posted& p : batch) p.respond(StoreUnavailable(e));
      return;
    }
    bool created = false;
    for (size_t i = 0; i < batch.size(); ++i) {
      // Results are read by position, one per request in batch order.
      const Submitted& s = results[i];
      // Only a newly created message needs the modems kicked. A repeat of an idempotent request
      // returns its existing message with 200 and triggers no kick.
      created = created || s.created;
      if (s.conflict) {
        batch[i].respond(JsonError(409, "idempotency_conflict",
                                   "the idempotency key " + requests[i].idempotencyKey +
                                       " was used for another request (message " +
                                       std::to_string(s.id) + ")."));
        continue;
      }
      // A failure while reading one message back affects only that client's answer.
      try {
        const auto m = store.Outgoing(s.id);
        batch[i].respond(m ? Json(s.created ? 201 : 200, Detail(*m))
                           : JsonError(503, "store_unavailable", "the message vanished."));
      } catch (const StoreError& e) {
        batch[i].respond(StoreUnavailable(e));
      }
    }
    if (created && kick) kick();
  }

  HttpResponse Get(const HttpParams& params) {
    // params[0] is the {id} path segment, still as raw text.
    const auto id = MessageId(params[0]);
    if (!id) return BadField("id", "a message id is a whole number, not \"" + params[0] + "\".");
    const auto m = store.Outgoing(*id);
    if (!m) return JsonError(404, "not_found", "there is no message " + params[0] + ".");
    return Json(200, Detail(*m));
  }

  HttpResponse List(const HttpRequest& request) {
    std::optional<OutState> state;
    if (auto s = request.Query("state")) {
      state = OutStateByName(*s);
      // An unknown state name is refused before any page is read.
      if (!state)
        return BadField("state",
                        "state must be queued, claimed, submitting, sent, failed, in_doubt, "
                        "cancelled or expired, not \"" +
                            *s + "\".");
    }
    auto page = ParsePage(request);
    if (auto* r = std::get_if<HttpResponse>(&page)) return *r;
    const Page& p = std::get<Page>(page);
    QJsonArray items;
    int64_t last = 0;
    for (const OutgoingMessage& m : store.OutboxPage(state, p.after, p.limit)) {
      items.append(OutgoingJson(m, store.DeliveryState(m.id)));
      // The id of the last item returned becomes the next cursor.
      last = m.id;
    }
    return Json(200, {{"messages", items}, {"next_cursor", NextCursor(last, p, request)}});
  }

  HttpResponse Cancel(const HttpParams& params) {
    const auto id = MessageId(params[0]);
    if (!id) return BadField("id", "a message id is a whole number, not \"" + params[0] + "\".");
    // The store returns no state for an unknown id. Otherwise it returns the state the message is
    // in after the attempt, which is Cancelled only if the cancel took effect.
    const auto state = store.Cancel(*id, clock());
    if (!state) return JsonError(404, "not_found", "there is no message " + params[0] + ".");
    if (*state != OutState::Cancelled)
      return JsonError(409, "not_cancellable",
                       "message " + params[0] + " is " + OutStateName(*state) +
                           "; only queued, claimed or in-doubt messages can be cancelled.");
    // The message is read again so the reply shows its state and history after cancelling.
    const auto m = store.Outgoing(*id);
    if (!m) return JsonError(404, "not_found", "there is no message " + params[0] + ".");
    return Json(200, Detail(*m));
  }

  HttpResponse Inbox(const HttpRequest& request) {
    auto page = ParsePage(request);
    if (auto* r = std::get_if<HttpResponse>(&page)) return *r;
    const Page& p = std::get<Page>(page);
    QJsonArray items;
    int64_t last = 0;
    for (const IncomingMessage& m : store.InboxPage(p.after, p.limit)) {
      items.append(IncomingJson(m));
      last = m.id;
    }
    return Json(200, {{"messages", items}, {"next_cursor", NextCursor(last, p, request)}});
  }

  HttpResponse Modems() {
    QJsonArray items;
    // Each known modem is reported with its own queue depth. The depth under the empty name is
    // reported separately as queued_any.
    for (const auto& [name, h] : KnownModems(store, config))
      items.append(ModemJson(h, store.QueueDepth(name)));
    return Json(200,
                {{"modems", items}, {"queued_any", static_cast<qint64>(store.QueueDepth(""))}});
  }

  HttpResponse Modem(const HttpParams& params) {
    const auto known = KnownModems(store, config);
    const auto it = known.find(params[0]);
    if (it == known.end())
      return JsonError(404, "not_found", "there is no modem " + params[0] + ".");
    return Json(200, ModemJson(it->second, store.QueueDepth(params[0])));
  }
};

// A handler that answers at once, with 503 when the store cannot be read.
template <typename Fn>
HttpHandler AtOnce(Fn fn) {
  // fn is copied into the handler. Only StoreError is caught; other exceptions leave the handler.
  return [fn](const HttpRequest& request, const HttpParams& params, const HttpResponder& respond) {
    HttpResponse response;
    try {
      response = fn(request, params);
    } catch (const StoreError& e) {
      response = StoreUnavailable(e);
    }
    respond(std::move(response));
  };
}

}  // namespace

void AddApiRoutes(HttpRoutes& routes, Store& store, std::function<void()> kick,
                  const GatewayConfig& config, std::function<int64_t()> clock) {
  // The shared Api is captured by every route, so the store reference, config copy, clock and
  // waiting queue stay alive as long as the routes.
  auto api = std::make_shared<Api>(store, std::move(kick), config, std::move(clock));
  // POST is not wrapped in AtOnce because its answer comes later from Commit; the responder is
  // copied into the queue.
  routes.Add("POST", "/v1/messages",
             [api](const HttpRequest& request, const HttpParams&, const HttpResponder& respond) {
               api->Post(request, respond);
             });
  routes.Add("GET", "/v1/messages",
             AtOnce([api](const HttpRequest& r, const HttpParams&) { return api->List(r); }));
  routes.Add("GET", "/v1/messages/{id}",
             AtOnce([api](const HttpRequest&, const HttpParams& p) { return api->Get(p); }));
  routes.Add("DELETE", "/v1/messages/{id}",
             AtOnce([api](const HttpRequest&, const HttpParams& p) { return api->Cancel(p); }));
  routes.Add("GET", "/v1/inbox",
             AtOnce([api](const HttpRequest& r, const HttpParams&) { return api->Inbox(r); }));
  routes.Add("GET", "/v1/modems",
             AtOnce([api](const HttpRequest&, const HttpParams&) { return api->Modems(); }));
  routes.Add("GET", "/v1/modems/{name}",
             AtOnce([api](const HttpRequest&, const HttpParams& p) { return api->Modem(p); }));
  // Serves the built-in document without touching the store.
  routes.Add("GET", "/v1/openapi.json",
             [](const HttpRequest&, const HttpParams&, const HttpResponder& respond) {
               HttpResponse r;
               r.body = OpenApiDocument();
               respond(std::move(r));
             });
}

HttpRoutes GatewayRoutes(Store& store, std::function<void()> kick, const GatewayConfig& config,
                         const GatewayMetrics& metrics, std::function<int64_t()> clock) {
  HttpRoutes routes;
  // The API routes are added first, then the metrics routes, into the same table.
  AddApiRoutes(routes, store, std::move(kick), config, std::move(clock));
  AddMetricsRoutes(routes, store, metrics);
  return routes;
}

}  // namespace vx::gateway
