// The unsolicited lines' payloads, on any bytes: the stored-message
// indication, a directly delivered message and a send confirmation. No fault,
// and what they take from the text is never longer than the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vxcommlib/gsm/vxgsm_parse.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vx::gsm::SmsLocation location = vx::gsm::ParseCmti(text);
  if (location.memory.size() > text.size()) std::abort();
  if (vx::gsm::ParseDirectPdu(text).size() > text.size()) std::abort();
  vx::gsm::ParseCmgs(text);
  return 0;
}
