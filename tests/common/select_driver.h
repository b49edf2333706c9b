// Picks a driver by its caption, so that a test names the device it means and
// does not depend on where the driver stands in the list.
#pragma once

#include <stdexcept>
#include <string_view>

#include <vxcommlib/at/vxatcmd.h>
#include <vxcommlib/platform/text.h>

namespace vxtest {

// The driver of that caption; throws when the processor has none.
inline int DriverIndexOf(const TvxCustomATProcessor& Processor, std::u16string_view Caption) {
  for (int i = 0; i < Processor.DriverCount(); ++i)
    if (Processor.GetDriver(i)->Caption() == Caption) return i;
  throw std::runtime_error("no driver \"" + vx::Utf16ToUtf8(Caption) + "\"");
}

inline void SelectDriver(TvxCustomATProcessor& Processor, std::u16string_view Caption) {
  Processor.SetDriverIndex(DriverIndexOf(Processor, Caption));
}

}  // namespace vxtest
