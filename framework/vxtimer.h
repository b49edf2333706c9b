// The component timer, which calls its handler on the thread that created it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <vxcommlib/framework/vxcomponent.h>

namespace vx {
class Timer;
}

// A periodic timer that calls OnTimer on the thread that created it, while that
// thread runs its event loop. No system timer runs without OnTimer or with
// Interval 0. Exceptions of the handler are dropped. The properties may be set
// from any thread: a processor on the serial message thread restarts its timer
// there; the change takes effect on the timer's own thread.
class TvxTimer : public vx::Object {
 public:
  TvxTimer();
  ~TvxTimer() override;

  bool Enabled() const;
  void SetEnabled(bool Value);
  uint32_t Interval() const;
  void SetInterval(uint32_t Value);
  TNotifyEvent OnTimer() const;
  void SetOnTimer(TNotifyEvent Value);

 private:
  void UpdateTimer();
  void DoTimer();

  // Guards the fields below between the thread that sets them and the timer's
  // own thread, which reads them on every tick.
  mutable std::mutex mutex_;
  uint32_t FInterval = 1000;
  TNotifyEvent FOnTimer;
  bool FEnabled = true;
  std::unique_ptr<vx::Timer> timer_;
};
