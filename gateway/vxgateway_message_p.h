// What a message to send may be, checked the same way whether it comes from
// the command line or as JSON over HTTP, and the JSON that both give back for
// messages and modems, so that `vxgsmd show --json` and the API say the same.
#pragma once

#include <QJsonObject>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <vxcommlib/gateway/vxgateway_config.h>
#include <vxcommlib/gateway/vxgateway_store.h>

namespace vx::gateway {

// A value that cannot be taken: the field as the API names it, and one sentence.
struct FieldError {
  std::string field;
  std::string message;
};

bool IsValidUtf8(const std::string& text);

// The faults of a message's number and text: digits, emptiness, UTF-8, and a
// text longer than a message can be. The sentence names them as given, so
// that the command line can say NUMBER and TEXT; the field is always "number"
// or "text".
std::optional<FieldError> CheckNumberAndText(const std::string& number, const std::string& text,
                                             const std::string& numberName = "number",
                                             const std::string& textName = "text");

// Why a message cannot be pinned to that modem; nothing when it can. A modem no
// section names would never take it; an auto section names no modem itself.
std::optional<std::string> ModemNameFault(const GatewayConfig& config, const std::string& name);
// Why a message cannot name that group; nothing when it can: some modem
// section must have it.
std::optional<std::string> GroupNameFault(const GatewayConfig& config, const std::string& group);

// A message as the API's POST asked for it. The time to live runs from the
// later of not_before and the time it is queued, which the request does not know.
struct MessageRequest {
  OutgoingRequest request;  // expiresAt unset
  std::optional<int64_t> ttlMs;

  OutgoingRequest At(int64_t now) const;
};

// The JSON body of a POST /v1/messages: number and text, and the options of
// `vxgsmd send` under their names with underscores. not_before is ISO 8601
// (UTC unless it names a zone) or milliseconds since the epoch; ttl a duration
// such as "15m" or a number of seconds. Unknown fields are refused, so that a
// misspelt option is not silently dropped. The fingerprint covers every field
// but the idempotency key.
std::variant<MessageRequest, FieldError> ParseMessageRequest(const std::string& body);

std::string IsoTime(int64_t ms);

// A string as JSON; an empty one as null where a value may not be known.
QJsonValue JsonString(const std::string& s);
QJsonValue JsonStringOrNull(const std::string& s);

// One outgoing message as `vxgsmd outbox --json` lists it.
QJsonObject OutgoingJson(const OutgoingMessage& m, const std::string& delivery);
// With its parts and history, as `vxgsmd show --json` prints it.
QJsonObject OutgoingDetailJson(const OutgoingMessage& m, const std::string& delivery,
                               const std::vector<HistoryEntry>& history);
QJsonObject IncomingJson(const IncomingMessage& m);

// Every modem the store knows, and those the configuration names that never
// ran yet; modems an auto section finds are in the store under names of their own.
std::map<std::string, ModemHealth> KnownModems(Store& store, const GatewayConfig& config);
QJsonObject ModemJson(const ModemHealth& h, int64_t queued);

}  // namespace vx::gateway
