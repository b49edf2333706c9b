// The simulated phone behind a pseudo-terminal: a serial port (or any program)
// opens Path() and talks to the phone as to a modem on a real line. A thread of
// its own serves the terminal, so the phone answers whatever the opener's
// thread is doing.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "vxsim.h"

namespace vx::sim {

class PtyPhone {
 public:
  explicit PtyPhone(const Profile& profile);
  ~PtyPhone();
  PtyPhone(const PtyPhone&) = delete;
  PtyPhone& operator=(const PtyPhone&) = delete;

  // Opens the pseudo-terminal and starts serving it; false, with the reason in
  // *error, when the system gives none.
  bool Start(std::string* error = nullptr);
  // Stops serving and closes the terminal; the opener then sees the line go.
  void Stop();
  // The path to open, e.g. /dev/pts/7; empty before Start.
  const std::string& Path() const { return path_; }

  // Runs fn(phone) while the serving thread keeps off the phone; the only way
  // to reach the phone once Start has run.
  template <class F>
  decltype(auto) With(F&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return fn(phone_);
  }

 private:
  void Serve();
  void Wake();
  void CloseTerminal();
  void WritePending();

  Phone phone_;
  // The phone, the schedule and the unplug flag are shared by the serving
  // thread and the callers of With.
  std::mutex mutex_;
  OutputSchedule schedule_;
  std::string pending_;
  bool unplug_ = false;
  int master_ = -1;
  int slave_ = -1;
  int wake_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vx::sim
