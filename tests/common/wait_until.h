// Waiting in tests for something to happen, with a deadline far above what any
// machine needs, so that a slow or loaded machine passes and a fault still fails.
#pragma once

#include <cstdint>
#include <functional>

#include "mainthread.h"
#include "ticks.h"

namespace vxtest {

// Runs the main loop until `condition` holds or `ms` have passed; true when it
// holds. It looks at the condition after every event the loop handles and every
// few milliseconds, for conditions that other threads change.
inline bool WaitUntil(const std::function<bool()>& condition, uint32_t ms = 10000) {
  const uint32_t start = vx::GetTickCount();
  while (!condition()) {
    if (vx::GetTickCount() - start > ms) return false;
    vx::Event never;
    vx::WaitProcessing(never, 2, condition);
  }
  return true;
}

}  // namespace vxtest
