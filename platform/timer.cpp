#include <vxcommlib/platform/timer.h>

#include <QTimer>
#include <mutex>

#include <vxcommlib/platform/mainthread.h>

namespace vx {

// What the newest Start or Stop asked for: `requested` counts them, `applied`
// says how many the QTimer has seen.
struct Timer::State {
  std::mutex mutex;
  bool run = false;
  uint32_t intervalMs = 0;
  uint64_t requested = 0;
  uint64_t applied = 0;
  QTimer timer;

  // On the main thread: the QTimer takes the newest request, unless it has
  // already (a later change came by first).
  void ApplyNewest() {
    bool start;
    uint32_t ms;
    {
      std::lock_guard lock(mutex);
      if (applied == requested) return;
      applied = requested;
      start = run;
      ms = intervalMs;
    }
    timer.stop();
    if (start) timer.start(static_cast<int>(std::min<uint32_t>(ms, INT32_MAX)));
  }
};

Timer::Timer(std::function<void()> onTick)
    : onTick_(std::move(onTick)), state_(std::make_shared<State>()) {
  state_->timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&state_->timer, &QTimer::timeout, [this] { Tick(); });
}

// The state, and with it the QTimer, goes with the timer: a change still on its
// way finds nothing left to change.
Timer::~Timer() = default;

void Timer::Start(uint32_t intervalMs) {
  Request(true, intervalMs);
}

void Timer::Stop() {
  Request(false, 0);
}

bool Timer::IsActive() const {
  std::lock_guard lock(state_->mutex);
  return state_->run;
}

// A QTimer may only be started or stopped on its own thread; Qt ignores it
// anywhere else.
void Timer::Request(bool run, uint32_t intervalMs) {
  {
    std::lock_guard lock(state_->mutex);
    state_->run = run;
    state_->intervalMs = intervalMs;
    ++state_->requested;
  }
  if (MainThread::IsMainThread())
    state_->ApplyNewest();
  else
    MainThread::Post([state = std::weak_ptr(state_)] {
      if (const auto alive = state.lock()) alive->ApplyNewest();
    });
}

void Timer::Tick() {
  bool stale;
  {
    std::lock_guard lock(state_->mutex);
    stale = state_->applied != state_->requested;
  }
  // The tick of a countdown that another thread has stopped or restarted since:
  // the change is taken up now, in place of the tick.
  if (stale) {
    state_->ApplyNewest();
    return;
  }
  onTick_();
}

}  // namespace vx
