// The main thread and its event loop, and the waits that keep that loop running.
//
// Every component lives on the main thread. Worker threads hand work to it with
// Post (fire and forget) or Synchronize (run there and wait). A wait on the main
// thread dispatches events until it is over, so that replies, timers and user
// input go on while a caller blocks; it wakes the moment the awaited event is set.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vx {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class MainThread {
 public:
  // Runs fn on the main thread, later, from its event loop.
  static void Post(std::function<void()> fn);
  // Runs fn on the main thread and returns when it has run; a direct call there.
  static void Synchronize(const std::function<void()>& fn);
  // Dispatches the events that are pending now, and returns.
  static void ProcessMessages();
  static bool IsMainThread();
  // Interrupts a main-thread wait so that it looks at its conditions again.
  static void Wake();
};

// An event object: manual reset (stays set until Reset) or auto reset (a
// successful wait clears it). Setting it from any thread also wakes the main loop.
class Event {
 public:
  explicit Event(bool manualReset = false, bool initiallySet = false);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // Blocks the calling thread (no event dispatching) until set or timed out.
  bool Wait(uint32_t timeoutMs = kInfinite);
  // True, and cleared if auto reset, when set; never blocks.
  bool TryWait();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  const bool manualReset_;
  bool set_;
};

enum class WaitResult { Signaled, TimedOut, Stopped };

// Waits for `event`. On the main thread the event loop runs meanwhile, and
// `stop` (when given) is asked after every dispatch whether to give up; off the
// main thread the event alone is waited for.
WaitResult WaitProcessing(Event& event, uint32_t timeoutMs = kInfinite,
                          const std::function<bool()>& stop = {});

// Sleeps; on the main thread the event loop runs meanwhile.
void SleepProcessing(uint32_t ms);

}  // namespace vx
