// ExtractField on any bytes and any field number: no fault, and a field never
// holds more than the text or keeps blanks at its ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vxcommlib/at/vxatcmd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int n = static_cast<int8_t>(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string field = ExtractField(text, n);
  if (field.size() > text.size()) std::abort();
  if (!field.empty() && (static_cast<unsigned char>(field.front()) <= ' ' ||
                         static_cast<unsigned char>(field.back()) <= ' '))
    std::abort();
  return 0;
}
