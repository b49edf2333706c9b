// The signal reply on any bytes, with the driver's quality column and scale
// from the first two bytes: no fault, and a quality never exceeds the scale.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vxcommlib/gsm/vxgsm_parse.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int qualityColumn = data[0];
  const int maxQuality = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const vx::gsm::SignalInfo info = vx::gsm::ParseCsq(text, qualityColumn, maxQuality);
  if (info.quality.asked != (qualityColumn != 0)) std::abort();
  if (info.maxQuality <= 0) std::abort();
  if (info.quality.value && *info.quality.value > info.maxQuality) std::abort();
  return 0;
}
