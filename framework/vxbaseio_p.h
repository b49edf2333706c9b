// The generic reader thread of device kinds that read on a thread of their
// own: internals of the device base, not installed.
#pragma once

#include <atomic>
#include <thread>

#include <vxcommlib/framework/vxbaseio.h>

namespace vx {

class ReaderThread final : public TvxThreadIO {
 public:
  ReaderThread(TvxBaseIO* device, TThreadPriority priority);
  ~ReaderThread();
  // Starts the thread; the device stores this object first, so that the thread
  // finds it there.
  void Start();
  void Terminate() { terminated_.store(true); }
  bool IsCurrentThread() const { return std::this_thread::get_id() == id_.load(); }
  // Waits until the device's ThreadIOExecute has returned (dispatching events on
  // the main thread).
  void WaitFor();

 private:
  void Execute();

  TvxBaseIO* device_;
  // Set by the thread itself, so that no one reads thread_ while it is assigned.
  std::atomic<std::thread::id> id_{};
  Event finished_{true};
  std::thread thread_;
};

}  // namespace vx
