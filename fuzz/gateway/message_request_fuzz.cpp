// Arbitrary bytes as the body of a posted message. Whatever is taken must be
// a message the command line would take too, with a time to live that does
// not overflow, and the same body must map to the same fingerprint; whatever
// is refused must say why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "gateway/vxgateway_message_p.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto parsed = vx::gateway::ParseMessageRequest(body);
  if (const auto* error = std::get_if<vx::gateway::FieldError>(&parsed)) {
    if (error->message.empty()) std::abort();
    return 0;
  }
  const auto& m = std::get<vx::gateway::MessageRequest>(parsed);
  if (vx::gateway::CheckNumberAndText(m.request.number, m.request.text)) std::abort();
  const vx::gateway::OutgoingRequest r = m.At(int64_t{1} << 42);
  if (r.expiresAt && *r.expiresAt <= r.notBefore) std::abort();
  const auto again = vx::gateway::ParseMessageRequest(body);
  if (std::get<vx::gateway::MessageRequest>(again).request.fingerprint != m.request.fingerprint)
    std::abort();
  return 0;
}
