#include "timer.h"

#include <QTimer>

namespace vx {

Timer::Timer(std::function<void()> onTick) : timer_(std::make_unique<QTimer>()) {
  timer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer_.get(), &QTimer::timeout, [fn = std::move(onTick)] { fn(); });
}

Timer::~Timer() = default;

void Timer::Start(uint32_t intervalMs) {
  timer_->start(static_cast<int>(std::min<uint32_t>(intervalMs, INT32_MAX)));
}

void Timer::Stop() {
  timer_->stop();
}

bool Timer::IsActive() const {
  return timer_->isActive();
}

}  // namespace vx
