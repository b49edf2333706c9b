#include <vxcommlib/framework/vxtimer.h>

#include <vxcommlib/platform/timer.h>

TvxTimer::TvxTimer() : timer_(std::make_unique<vx::Timer>([this] { DoTimer(); })) {}

TvxTimer::~TvxTimer() {
  std::lock_guard lock(mutex_);
  FEnabled = false;
  UpdateTimer();
}

bool TvxTimer::Enabled() const {
  std::lock_guard lock(mutex_);
  return FEnabled;
}

void TvxTimer::SetEnabled(bool Value) {
  std::lock_guard lock(mutex_);
  if (Value == FEnabled) return;
  FEnabled = Value;
  UpdateTimer();
}

uint32_t TvxTimer::Interval() const {
  std::lock_guard lock(mutex_);
  return FInterval;
}

void TvxTimer::SetInterval(uint32_t Value) {
  std::lock_guard lock(mutex_);
  if (Value == FInterval) return;
  FInterval = Value;
  UpdateTimer();
}

TNotifyEvent TvxTimer::OnTimer() const {
  std::lock_guard lock(mutex_);
  return FOnTimer;
}

void TvxTimer::SetOnTimer(TNotifyEvent Value) {
  std::lock_guard lock(mutex_);
  FOnTimer = std::move(Value);
  UpdateTimer();
}

// Under the lock, so that the system timer sees the changes in the order they were made.
void TvxTimer::UpdateTimer() {
  timer_->Stop();
  if (FInterval != 0 && FEnabled && FOnTimer) timer_->Start(FInterval);
}

void TvxTimer::DoTimer() {
  TNotifyEvent handler;
  {
    std::lock_guard lock(mutex_);
    if (!FEnabled) return;
    handler = FOnTimer;  // called outside the lock: it may change this timer
  }
  try {
    if (handler) handler(this);
  } catch (...) {
    // A failing handler must not stop the timer or reach the event loop.
  }
}
