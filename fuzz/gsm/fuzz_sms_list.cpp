// One collected entry of a message listing, on any bytes: no fault, and its
// PDU is trimmed and no longer than the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vxcommlib/gsm/vxgsm_parse.h>
#include <vxcommlib/platform/bytetext.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vx::gsm::StoredSmsRecord record = vx::gsm::ParseCmglItem(text);
  if (record.pdu.size() > text.size()) std::abort();
  if (vx::Trim(record.pdu).size() != record.pdu.size()) std::abort();
  return 0;
}
