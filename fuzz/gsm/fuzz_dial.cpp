// The reply to a dial line on any bytes: no fault, and a reply with no line in
// it is the only one that reads as no reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vxcommlib/gsm/vxgsm_parse.h>
#include <vxcommlib/platform/bytetext.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vx::gsm::CallEnd end = vx::gsm::ParseDialReply(text);
  bool blank = true;
  for (char c : text) blank = blank && vx::IsBlankOrControl(c);
  if ((end == vx::gsm::CallEnd::NoReply) != blank) std::abort();
  if (vx::gsm::CallEndText(end) == nullptr) std::abort();
  return 0;
}
