#include <vxcommlib/platform/mainthread.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <deque>
#include <stdexcept>

#include <vxcommlib/platform/ticks.h>

namespace vx {
namespace {

// The calls posted to the main thread, oldest first. Qt's own queued calls hand
// their functor over through atomics inside libQt6Core, which the thread
// sanitizer does not see: it would take every hand-over for a race, and a
// suppression broad enough to silence that hides the real races behind it. So
// the calls travel here, under a mutex it sees, and Qt only carries a wake-up
// that holds nothing of ours: one wake-up per call, each running the oldest call.
class PostedCalls : public QObject {
  Q_OBJECT

 public:
  explicit PostedCalls(QObject* application) : QObject(application) { current.store(this); }
  ~PostedCalls() override { current.store(nullptr); }

  void Push(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(fn));
    }
    QMetaObject::invokeMethod(this, "RunOldest", Qt::QueuedConnection);
  }

  // Lives as long as the application, from its construction on.
  static inline std::atomic<PostedCalls*> current{nullptr};

 private:
  // One at a time: a call may wait on the main thread and so run the next ones.
  Q_INVOKABLE void RunOldest() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mutex_);
      if (calls_.empty()) return;
      fn = std::move(calls_.front());
      calls_.pop_front();
    }
    fn();
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> calls_;
};

// Owned by the application, which runs this in its constructor, on the main thread.
void CreatePostedCalls() {
  new PostedCalls(QCoreApplication::instance());
}
Q_COREAPP_STARTUP_FUNCTION(CreatePostedCalls)

}  // namespace

void MainThread::Post(std::function<void()> fn) {
  PostedCalls* calls = PostedCalls::current.load();
  if (!calls) throw std::logic_error("vx::MainThread needs a QCoreApplication");
  calls->Push(std::move(fn));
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

namespace {

// A call posted before the running one began can wait behind it: the event
// loop counts on the pass delivering the running call to deliver it next, and
// so does not wake for it while that call waits in an inner loop. A call that
// waits here is such an inner loop; it takes those calls itself.
void DeliverPostedCalls() {
  QCoreApplication::sendPostedEvents();
}

}  // namespace

void MainThread::ProcessMessages() {
  DeliverPostedCalls();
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
    // What these calls settle wakes the dispatch below (Event::Set does).
    DeliverPostedCalls();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

void SleepProcessing(uint32_t ms) {
  Event never;
  WaitProcessing(never, ms);
}

}  // namespace vx

#include "mainthread.moc"
