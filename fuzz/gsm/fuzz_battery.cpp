// The battery reply on any bytes, with the driver columns from the first two
// bytes: no fault, and a value is read exactly when its column is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vxcommlib/gsm/vxgsm_parse.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int chargingColumn = data[0];
  const int levelColumn = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const vx::gsm::BatteryInfo info = vx::gsm::ParseCbc(text, chargingColumn, levelColumn);
  if (info.charging.has_value() != (chargingColumn != 0)) std::abort();
  if (info.level.asked != (levelColumn != 0) || (!info.level.asked && info.level.value))
    std::abort();
  return 0;
}
