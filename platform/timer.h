// A periodic timer that calls back on the main thread, which created it, while
// that thread runs its event loop (or vx::MainThread::ProcessMessages).
//
// Start and Stop may come from any thread. They take effect on the main thread
// in the order they were made: from elsewhere the change is posted there, and a
// tick that comes while a change is still on its way is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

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
  // Whether the timer runs, or will once a change from another thread arrives.
  bool IsActive() const;

 private:
  struct State;
  void Request(bool run, uint32_t intervalMs);
  void Tick();

  std::function<void()> onTick_;
  // Owned here; a change posted from another thread holds it weakly.
  std::shared_ptr<State> state_;
};

}  // namespace vx
