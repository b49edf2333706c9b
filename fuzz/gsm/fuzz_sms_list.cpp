// One collected entry of a message listing, on any bytes: no fault, and an
// entry found has a PDU no longer than the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vxcommlib/gsm/vxgsm_parse.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = vx::gsm::ParseCmglItem(text);
  if (!record) return 0;
  if (record->pdu.empty() || record->pdu.size() > text.size()) std::abort();
  return 0;
}
