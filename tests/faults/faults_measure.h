// What a stretch of waiting cost this process: processor time against the
// time that passed, and heap growth.
#pragma once

#include <malloc.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include <vxcommlib/platform/ticks.h>

#if defined(__SANITIZE_ADDRESS__)
#define VX_FAULTS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_FAULTS_ASAN 1
#endif
#endif
#ifdef VX_FAULTS_ASAN
// The address sanitizer's runtime counts what its allocator hands out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vxtest {

inline int64_t ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Bytes the program holds on the heap; the sanitizer's allocator keeps its own count.
inline int64_t HeapInUse() {
#ifdef VX_FAULTS_ASAN
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#endif
}

class Usage {
 public:
  Usage() : cpu0_(ProcessCpuMs()), wall0_(vx::GetTickCount()), heap0_(HeapInUse()) {}
  // Processor time per elapsed time: 1.0 is one core busy all along.
  double CpuShare() const {
    const uint32_t wall = vx::GetTickCount() - wall0_;
    return wall == 0 ? 0.0 : static_cast<double>(ProcessCpuMs() - cpu0_) / wall;
  }
  int64_t HeapGrowth() const { return HeapInUse() - heap0_; }

 private:
  int64_t cpu0_;
  uint32_t wall0_;
  int64_t heap0_;
};

}  // namespace vxtest
