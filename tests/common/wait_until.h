// Waiting in tests for something to happen, with a deadline far above what any
// machine needs, so that a slow or loaded machine passes and a fault still fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include <vxcommlib/platform/mainthread.h>
#include <vxcommlib/platform/ticks.h>

namespace vxtest {

// Runs the main loop until `condition` holds or `ms` have passed; true when it
// holds. It looks at the condition after every event the loop handles and, for
// conditions that other threads change, every `lookEveryMs` as well (0: only
// after events, for conditions that only the main thread changes).
inline bool WaitUntil(const std::function<bool()>& condition, uint32_t ms = 10000,
                      uint32_t lookEveryMs = 2) {
  const uint32_t start = vx::GetTickCount();
  while (!condition()) {
    const uint32_t spent = vx::GetTickCount() - start;
    if (spent >= ms) return false;
    vx::Event never;
    const uint32_t left = ms - spent;
    vx::WaitProcessing(never, lookEveryMs ? std::min(lookEveryMs, left) : left, condition);
  }
  return true;
}

}  // namespace vxtest
