// The memory state reply on any bytes, in the form the first byte picks: no
// fault, the set form names no memory, and a name is never longer than the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vxcommlib/gsm/vxgsm_parse.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool queryForm = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const vx::gsm::MemoryState state = vx::gsm::ParseCpms(text, queryForm);
  for (const vx::gsm::MemoryUse& memory : state.memories) {
    if (!queryForm && !memory.name.empty()) std::abort();
    if (memory.name.size() > text.size()) std::abort();
  }
  return 0;
}
