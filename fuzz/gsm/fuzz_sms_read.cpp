// The reply to reading one stored message, on any bytes: no fault, and a
// message found has a PDU that is trimmed, no final result, and no longer
// than the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vxcommlib/gsm/vxgsm_parse.h>
#include <vxcommlib/platform/bytetext.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto record = vx::gsm::ParseCmgr(reply);
  if (!record) return 0;
  if (record->pdu.empty() || record->pdu == "OK") std::abort();
  if (record->pdu.size() > reply.size()) std::abort();
  if (vx::Trim(record->pdu).size() != record->pdu.size()) std::abort();
  return 0;
}
