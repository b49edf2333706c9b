/*
 * Turns the JSON body of a message request into a checked MessageRequest, with a fingerprint of
 * what it asks for. Unknown fields and any wrong type or range give a FieldError naming the field.
 * The checks run in a fixed order and the first fault found is returned. Stored outgoing and
 * incoming messages and modem health are also written out as JSON objects, with empty strings and
 * absent numbers as null.
 */
#include "vxgateway_message_p.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <algorithm>
#include <cmath>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include <vxcommlib/platform/text.h>

namespace vx::gateway {
namespace {

// An absent value becomes JSON null; a present one is widened to qint64.
template <typename T>
QJsonValue IntOrNull(const std::optional<T>& v) {
  return v ? QJsonValue(static_cast<qint64>(*v)) : QJsonValue();
}

// Whole numbers in JSON are doubles; beyond 2^53 they are no longer exact.
std::optional<int64_t> WholeNumber(const QJsonValue& v, int64_t min, int64_t max) {
  // Only a finite number with no fraction within [min, max] passes: 3.0 gives 3, while 2.5, "3" or
  // one past max gives nullopt.
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  if (!std::isfinite(d) || d != std::floor(d) || d < static_cast<double>(min) ||
      d > static_cast<double>(max))
    return std::nullopt;
  return static_cast<int64_t>(d);
}

// 2^53, the most a JSON number holds exactly; the latest millisecond time taken, and with /1000
// the longest TTL in seconds.
constexpr int64_t kLatestMs = int64_t{1} << 53;

// An ISO 8601 time; one that names no zone is taken as UTC, as a program
// sending to a server elsewhere would not mean the server's local time.
std::optional<int64_t> IsoToMs(const std::string& text) {
  // The form with milliseconds is tried first, then the plain one.
  QDateTime t = QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs);
  if (!t.isValid()) t = QDateTime::fromString(QString::fromStdString(text), Qt::ISODate);
  if (!t.isValid()) return std::nullopt;
  if (t.timeSpec() == Qt::LocalTime) t.setTimeSpec(Qt::UTC);
  return t.toMSecsSinceEpoch();
}

// SHA-256 in hex of the compact JSON of every field but idempotency_key. not_before goes in as
// milliseconds whatever form it came in. QJsonObject keeps its keys sorted, so the same request
// always gives the same text and hash.
std::string Fingerprint(const MessageRequest& m) {
  const OutgoingRequest& r = m.request;
  QJsonObject o{{"number", JsonString(r.number)},
                {"text", JsonString(r.text)},
                {"report", r.report},
                {"flash", r.flash},
                {"priority", r.priority},
                {"not_before", static_cast<qint64>(r.notBefore)},
                {"ttl", IntOrNull(m.ttlMs)},
                {"modem", JsonString(r.modem)},
                {"on_doubt", r.onDoubt == OnDoubt::Resend ? "resend" : "hold"}};
  // Only when named: the fingerprints of messages stored before groups were
  // known stay as they were.
  if (!r.group.empty()) o.insert("group", JsonString(r.group));
  return QCryptographicHash::hash(QJsonDocument(o).toJson(QJsonDocument::Compact),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

}  // namespace

QJsonValue JsonString(const std::string& s) {
  return QString::fromStdString(s);
}

// An empty string means unset here, so it goes out as null.
QJsonValue JsonStringOrNull(const std::string& s) {
  return s.empty() ? QJsonValue() : JsonString(s);
}

bool IsValidUtf8(const std::string& s) {
  // Indexed by the count of continuation bytes: the least code point that count may carry, so
  // anything below it is an overlong form.
  static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n is the count of continuation bytes the lead byte announces; cp starts from the lead byte's
    // own bits.
    size_t n = 0;
    uint32_t cp = c;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      // A stray continuation byte, or a lead byte of F8 or above, starts no character.
      return false;
    }
    // The last continuation byte, at i + n, must lie inside the string.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // C0 80 decodes to 0, below kLeast[1] = 0x80, and is refused; F4 90 80 80 gives 0x110000,
      // past Unicode.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and what lies past Unicode are not UTF-8.
    if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::optional<FieldError> CheckNumberAndText(const std::string& number, const std::string& text,
                                             const std::string& numberName,
                                             const std::string& textName) {
  // One leading + is dropped; "+" alone leaves no digits and is refused, as is "++1".
  const std::string digits = number.substr(number.rfind('+', 0) == 0 ? 1 : 0);
  if (digits.empty() || digits.size() > 20 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return FieldError{"number", numberName +
                                    " must be up to 20 digits, with an optional leading +, not \"" +
                                    number + "\"."};
  if (text.empty())
    return FieldError{"text", textName + " is empty; a message needs at least one character."};
  if (!IsValidUtf8(text)) return FieldError{"text", textName + " is not valid UTF-8."};
  // The text is laid out as a PDU with cutting on, only to count the parts it needs.
  TvxPduSms probe(false);
  probe.SetAutoCutText(true);
  probe.SetText(vx::Utf8ToUtf16(text));
  if (probe.PartCount() > vx::kMaxPduParts)
    return FieldError{"text", textName + " needs " + std::to_string(probe.PartCount()) +
                                  " parts, more than the " + std::to_string(vx::kMaxPduParts) +
                                  " a message can have."};
  return std::nullopt;
}

std::optional<std::string> ModemNameFault(const GatewayConfig& c, const std::string& name) {
  // With no modem configured, any name passes.
  if (c.modems.empty()) return std::nullopt;
  for (const ModemConfig& m : c.modems) {
    // A section that finds its modems itself cannot be named; the fault shows the form of a found
    // modem's name. Sections are walked in order, so this fault wins over a later section that
    // would take the name.
    if (name == m.name && m.IsAuto())
      return "the modem section " + name + " finds its modems itself; name one as " +
             m.FoundModemName("IMEI") + " (vxgsmd status lists them).";
    if (name == m.name || m.Found(name)) return std::nullopt;
  }
  return "no modem " + name + " is configured.";
}

std::optional<std::string> GroupNameFault(const GatewayConfig& c, const std::string& group) {
  // With no modem configured any group passes; otherwise some modem must list it.
  if (c.modems.empty()) return std::nullopt;
  for (const ModemConfig& m : c.modems)
    if (std::find(m.groups.begin(), m.groups.end(), group) != m.groups.end()) return std::nullopt;
  return "no modem is configured in the group " + group + ".";
}

OutgoingRequest MessageRequest::At(int64_t now) const {
  OutgoingRequest r = request;
  // The TTL counts from when the message may first go: with now 1000, notBefore 5000 and a TTL of
  // 60000, it expires at 65000. Without a TTL, expiresAt is left as it was.
  if (ttlMs) r.expiresAt = std::max(now, r.notBefore) + *ttlMs;
  return r;
}

std::variant<MessageRequest, FieldError> ParseMessageRequest(const std::string& body) {
  // Checked before parsing, so that bad bytes get a message of their own.
  if (!IsValidUtf8(body)) return FieldError{"", "the body is not valid UTF-8."};
  QJsonParseError parseError{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &parseError);
  if (parseError.error != QJsonParseError::NoError)
    return FieldError{"", "the body is not valid JSON (" + parseError.errorString().toStdString() +
                              " at offset " + std::to_string(parseError.offset) + ")."};
  if (!doc.isObject()) return FieldError{"", "the body must be a JSON object."};
  const QJsonObject o = doc.object();
  static const char* const kFields[] = {"number",          "text",       "report", "flash",
                                        "priority",        "not_before", "ttl",    "modem",
                                        "idempotency_key", "on_doubt",   "group"};
  // Every key is checked before any value, so a misspelt field is refused rather than passed over.
  for (auto it = o.begin(); it != o.end(); ++it) {
    const std::string key = it.key().toStdString();
    if (std::find(std::begin(kFields), std::end(kFields), key) == std::end(kFields))
      return FieldError{key, "\"" + key + "\" is not a field of a message."};
  }
  // A missing optional string gives empty; a present one must be a string even when optional.
  auto text = [&](const char* name, bool required) -> std::variant<std::string, FieldError> {
    const QJsonValue v = o.value(QLatin1String(name));
    if (v.isUndefined() && !required) return std::string();
    if (!v.isString()) return FieldError{name, std::string(name) + " must be a string."};
    return v.toString().toStdString();
  };
  auto flag = [&](const char* name) -> std::variant<bool, FieldError> {
    const QJsonValue v = o.value(QLatin1String(name));
    // A missing flag is false.
    if (v.isUndefined()) return false;
    if (!v.isBool()) return FieldError{name, std::string(name) + " must be true or false."};
    return v.toBool();
  };

  MessageRequest m;
  OutgoingRequest& r = m.request;
  for (auto [name, into] : {std::pair{"number", &r.number}, std::pair{"text", &r.text}}) {
    auto v = text(name, true);
    if (auto* e = std::get_if<FieldError>(&v)) return *e;
    *into = std::get<std::string>(v);
  }
  // Called once both number and text are read as strings.
  if (auto e = CheckNumberAndText(r.number, r.text)) return *e;
  for (auto [name, into] : {std::pair{"report", &r.report}, std::pair{"flash", &r.flash}}) {
    auto v = flag(name);
    if (auto* e = std::get_if<FieldError>(&v)) return *e;
    *into = std::get<bool>(v);
  }
  if (const QJsonValue v = o.value("priority"); !v.isUndefined()) {
    const auto p = WholeNumber(v, -1000, 1000);
    if (!p) return FieldError{"priority", "priority must be a whole number from -1000 to 1000."};
    r.priority = static_cast<int>(*p);
  }
  if (const QJsonValue v = o.value("not_before"); !v.isUndefined()) {
    // A string is an ISO time; a number is milliseconds since 1970, from 0 to 2^53.
    std::optional<int64_t> at =
        v.isString() ? IsoToMs(v.toString().toStdString()) : WholeNumber(v, 0, kLatestMs);
    if (!at)
      return FieldError{"not_before",
                        "not_before must be an ISO 8601 time such as 2026-01-31T18:00:00Z or "
                        "milliseconds since 1970."};
    r.notBefore = *at;
  }
  if (const QJsonValue v = o.value("ttl"); !v.isUndefined()) {
    std::optional<int64_t> ms;
    // A string is a duration; a number is whole seconds, 90 giving 90000, with the cap keeping the
    // milliseconds exact.
    if (v.isString())
      ms = ParseDuration(v.toString().toStdString());
    else if (auto s = WholeNumber(v, 1, kLatestMs / 1000))
      ms = *s * 1000;
    // A duration of zero or less is refused too.
    if (!ms || *ms <= 0)
      return FieldError{"ttl",
                        "ttl must be a duration such as \"90s\", \"15m\", \"2h\" or \"7d\", or a "
                        "number of seconds."};
    m.ttlMs = *ms;
  }
  for (auto [name, into] : {std::pair{"modem", &r.modem}, std::pair{"group", &r.group},
                            std::pair{"idempotency_key", &r.idempotencyKey}}) {
    const QJsonValue v = o.value(QLatin1String(name));
    if (v.isUndefined()) continue;
    // Present but empty is refused, as an empty value means unset.
    if (!v.isString() || v.toString().isEmpty())
      return FieldError{name, std::string(name) + " must be a non-empty string."};
    *into = v.toString().toStdString();
  }
  // Checked once both are read, so either order in the body gives the same fault.
  if (!r.modem.empty() && !r.group.empty())
    return FieldError{"group", "a message names a modem or a group, not both."};
  if (const QJsonValue v = o.value("on_doubt"); !v.isUndefined()) {
    // Compared as JSON values, so only these two exact strings pass, and no other type.
    if (v != QJsonValue("hold") && v != QJsonValue("resend"))
      return FieldError{"on_doubt", "on_doubt must be \"hold\" or \"resend\"."};
    r.onDoubt = v == QJsonValue("resend") ? OnDoubt::Resend : OnDoubt::Hold;
  }
  // Computed last, over the values as checked.
  r.fingerprint = Fingerprint(m);
  return m;
}

// Always UTC, with milliseconds.
std::string IsoTime(int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

QJsonObject OutgoingJson(const OutgoingMessage& m, const std::string& delivery) {
  QJsonArray refs;
  // One entry per part, null for a part with no reference yet, so the array keeps one place per
  // part.
  for (const auto& p : m.parts) refs.append(p.reference ? QJsonValue(*p.reference) : QJsonValue());
  return {{"id", static_cast<qint64>(m.id)},
          {"state", OutStateName(m.state)},
          {"number", JsonString(m.request.number)},
          {"text", JsonString(m.request.text)},
          {"priority", m.request.priority},
          {"modem", JsonStringOrNull(m.claimedBy)},
          {"asked_modem", JsonStringOrNull(m.request.modem)},
          {"asked_group", JsonStringOrNull(m.request.group)},
          {"on_doubt", m.request.onDoubt == OnDoubt::Resend ? "resend" : "hold"},
          {"report", m.request.report},
          {"delivery", JsonStringOrNull(delivery)},
          {"attempts", m.attempts},
          {"references", refs},
          {"error_code", IntOrNull(m.errorCode)},
          {"error", JsonStringOrNull(m.errorText)},
          {"created_at", JsonString(IsoTime(m.createdAt))},
          {"updated_at", JsonString(IsoTime(m.updatedAt))}};
}

QJsonObject OutgoingDetailJson(const OutgoingMessage& m, const std::string& delivery,
                               const std::vector<HistoryEntry>& history) {
  // Adds concat_ref, the parts and the history to the summary.
  QJsonObject j = OutgoingJson(m, delivery);
  QJsonArray parts, events;
  for (const auto& p : m.parts)
    parts.append(QJsonObject{{"part", p.number},
                             {"state", JsonString(p.state)},
                             {"reference", IntOrNull(p.reference)},
                             {"delivery", JsonStringOrNull(p.delivery)}});
  for (const auto& h : history)
    events.append(QJsonObject{{"at", JsonString(IsoTime(h.at))},
                              {"state", JsonString(h.state)},
                              {"detail", JsonStringOrNull(h.detail)}});
  j["concat_ref"] = IntOrNull(m.concatRef);
  j["parts"] = parts;
  j["history"] = events;
  return j;
}

QJsonObject IncomingJson(const IncomingMessage& m) {
  return {{"id", static_cast<qint64>(m.id)}, {"modem", JsonString(m.modem)},
          {"sender", JsonString(m.sender)},  {"sc_time", JsonStringOrNull(m.scTime)},
          {"text", JsonString(m.text)},      {"parts", m.partCount},
          {"complete", m.complete},          {"received_at", JsonString(IsoTime(m.receivedAt))}};
}

std::map<std::string, ModemHealth> KnownModems(Store& store, const GatewayConfig& config) {
  std::map<std::string, ModemHealth> known;
  // The store's entries come first and stand. A configured modem the store never saw gets an entry
  // holding only its name and port; sections that find their modems themselves add none.
  for (ModemHealth& h : store.Modems()) known[h.name] = std::move(h);
  for (const ModemConfig& m : config.modems)
    if (!m.IsAuto() && !known.count(m.name))
      known[m.name].name = m.name, known[m.name].port = m.port;
  return known;
}

QJsonObject ModemJson(const ModemHealth& h, int64_t queued) {
  // Known only while the modem is there to be asked.
  const QJsonValue registered = h.online && h.registered ? QJsonValue(*h.registered) : QJsonValue();
  // An updatedAt of zero goes out as null.
  return {{"modem", JsonString(h.name)},
          {"port", JsonStringOrNull(h.port)},
          {"online", h.online},
          {"imei", JsonStringOrNull(h.imei)},
          {"imsi", JsonStringOrNull(h.imsi)},
          {"operator", JsonStringOrNull(h.operatorName)},
          {"signal", IntOrNull(h.signal)},
          {"registered", registered},
          {"queued", static_cast<qint64>(queued)},
          {"sent", static_cast<qint64>(h.sent)},
          {"received", static_cast<qint64>(h.received)},
          {"failed", static_cast<qint64>(h.failed)},
          {"last_error", JsonStringOrNull(h.lastError)},
          {"updated_at", h.updatedAt ? JsonString(IsoTime(h.updatedAt)) : QJsonValue()}};
}

}  // namespace vx::gateway
