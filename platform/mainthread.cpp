#include "mainthread.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <stdexcept>

#include "ticks.h"

namespace vx {
namespace {

QCoreApplication& Application() {
  auto* app = QCoreApplication::instance();
  if (!app) throw std::logic_error("vx::MainThread needs a QCoreApplication");
  return *app;
}

}  // namespace

void MainThread::Post(std::function<void()> fn) {
  QMetaObject::invokeMethod(&Application(), std::move(fn), Qt::QueuedConnection);
}

void MainThread::Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  Event done(true);
  std::exception_ptr error;
  Post([&] {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
    done.Set();
  });
  done.Wait();
  if (error) std::rethrow_exception(error);
}

void MainThread::ProcessMessages() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool MainThread::IsMainThread() {
  auto* app = QCoreApplication::instance();
  return !app || QThread::currentThread() == app->thread();
}

void MainThread::Wake() {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  if (auto* dispatcher = QAbstractEventDispatcher::instance(app->thread())) dispatcher->wakeUp();
}

Event::Event(bool manualReset, bool initiallySet) : manualReset_(manualReset), set_(initiallySet) {}

void Event::Set() {
  {
    // Notified under the lock: a waiter that returns may destroy the event at once
    // (Synchronize's is on the waiter's stack), so nothing here may touch it after.
    std::lock_guard lock(mutex_);
    set_ = true;
    cond_.notify_all();
  }
  MainThread::Wake();
}

void Event::Reset() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::IsSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::TryWait() {
  std::lock_guard lock(mutex_);
  if (!set_) return false;
  if (!manualReset_) set_ = false;
  return true;
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  const auto ready = [this] { return set_; };
  if (timeoutMs == kInfinite)
    cond_.wait(lock, ready);
  else if (!cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
    return false;
  if (!manualReset_) set_ = false;
  return true;
}

WaitResult WaitProcessing(Event& event, uint32_t timeoutMs, const std::function<bool()>& stop) {
  if (!MainThread::IsMainThread() || !QCoreApplication::instance())
    return event.Wait(timeoutMs) ? WaitResult::Signaled : WaitResult::TimedOut;

  // A single-shot timer at the deadline ends the blocking dispatch in time.
  QTimer deadline;
  deadline.setSingleShot(true);
  deadline.setTimerType(Qt::PreciseTimer);
  const uint32_t start = GetTickCount();
  if (timeoutMs != kInfinite)
    deadline.start(static_cast<int>(std::min<uint32_t>(timeoutMs, INT32_MAX)));
  for (;;) {
    if (event.TryWait()) return WaitResult::Signaled;
    if (stop && stop()) return WaitResult::Stopped;
    if (timeoutMs != kInfinite && GetTickCount() - start >= timeoutMs) return WaitResult::TimedOut;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

void SleepProcessing(uint32_t ms) {
  Event never;
  WaitProcessing(never, ms);
}

}  // namespace vx
