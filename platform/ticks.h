// Milliseconds: a monotonic tick that wraps like a 32-bit counter, and sleeping.
#pragma once

#include <cstdint>

namespace vx {

uint32_t GetTickCount();
void Sleep(uint32_t ms);

}  // namespace vx
