// The simulated phone behind a pseudo-terminal: a serial port (or any program)
// opens Path() and talks to the phone as to a modem on a real line. A thread of
// its own serves the terminal, so the phone answers whatever the opener's
// thread is doing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <vxcommlib/sim/vxsim.h>

namespace vx::sim {

class PtyPhone {
 public:
  explicit PtyPhone(const Profile& profile);
  ~PtyPhone();
  PtyPhone(const PtyPhone&) = delete;
  PtyPhone& operator=(const PtyPhone&) = delete;

  // A symbolic link at `path` follows the terminal: it is there while the
  // phone is plugged in and names the new terminal after a replug, so a port
  // opened by the link finds the phone again. Set before Start.
  void SetLink(std::string path) { link_ = std::move(path); }
  // Opens the pseudo-terminal and starts serving it; false, with the reason in
  // *error, when the system gives none or the link cannot be made.
  bool Start(std::string* error = nullptr);
  // Stops serving and closes the terminal; the opener then sees the line go.
  void Stop();
  // The path to open, e.g. /dev/pts/7; empty before Start and while unplugged.
  std::string Path() const;
  // Waits until the serving thread has acted on an unplug or a replug, so the
  // old line is gone, or the new one is there, when this returns.
  void Settle();
  // Waits while more output is queued for the opener than a line buffer
  // holds, until it has read that down, the line is unplugged or the phone
  // stops: a source of events calls it before each, so a storm keeps pace
  // with the reader instead of growing without end. Not from inside With.
  void WaitForRoom();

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
  bool OpenTerminal(std::string* error);
  void CloseTerminal();
  void CloseLine();
  bool PointLink(std::string* error);
  void RemoveLink();
  // Under mutex_: the unplug or replug asked for, done.
  void ApplyPlugChange();
  void WritePending();

  Phone phone_;
  // The phone, the schedule, the plug flags, the line and its path are shared
  // by the serving thread and the callers of With.
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  std::condition_variable room_;  // pending_ has come down to the bound
  OutputSchedule schedule_;
  std::string pending_;
  bool unplug_ = false;
  bool replug_ = false;
  int master_ = -1;
  int slave_ = -1;
  int wake_ = -1;
  std::string path_;
  std::string link_;
  bool ended_ = false;  // the serving thread has stopped
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What starting a phone of a named profile on a pseudo-terminal gave: the
// running phone, or the reason it is not running.
struct PtyPhoneStart {
  std::unique_ptr<PtyPhone> phone;
  bool unknownProfile = false;  // error then names every profile there is
  std::string error;
};
// Starts a phone of the profile; a non-empty pin locks its SIM with that PIN.
PtyPhoneStart StartPtyPhone(std::string_view profile, const std::string& pin);

}  // namespace vx::sim
