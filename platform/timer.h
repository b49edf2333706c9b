// A periodic timer that calls back on the thread that created it, while that
// thread runs its event loop (or vx::MainThread::ProcessMessages).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class QTimer;

namespace vx {

class Timer {
 public:
  explicit Timer(std::function<void()> onTick);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts a fresh countdown of `intervalMs`, stopping a running one first.
  void Start(uint32_t intervalMs);
  void Stop();
  bool IsActive() const;

 private:
  std::unique_ptr<QTimer> timer_;
};

}  // namespace vx
