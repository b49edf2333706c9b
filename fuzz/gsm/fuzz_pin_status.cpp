// The PIN status reply on any bytes: no fault, and a known status only when
// the reply holds a colon (every status and error text has one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vxcommlib/gsm/vxgsm_parse.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TGsmPinStatus status = vx::gsm::ParseCpin(text);
  if (status < pinUnknown || status > pinPhNetPIN) std::abort();
  if (status != pinUnknown && text.find(':') == std::string_view::npos) std::abort();
  return 0;
}
