// Ctrl-C, SIGTERM and a hang-up as a request to stop, seen on the main thread's event loop.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <memory>

#include <vxcommlib/platform/mainthread.h>
#include "cli.h"

namespace vx::cli {

// Ctrl-C, SIGTERM and SIGHUP (the terminal or the SSH session gone) end a watch, a repeated status
// or a sweep cleanly: what is held is shown and the device is left as it should be. The handler
// only writes a byte to a pipe; the main loop watches the pipe and sets the stop event.
class StopOnSignals {
 public:
  explicit StopOnSignals(vx::Event& stop) {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw Failure("cannot make a pipe.");
    writeFd_ = fds_[1];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this, &stop] {
      char drained[16];
      while (::read(fds_[0], drained, sizeof drained) > 0) {
      }
      stop.Set();
    });
    struct sigaction action {};
    action.sa_handler = &StopOnSignals::OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGTERM, &action, &oldTerm_);
    ::sigaction(SIGHUP, &action, &oldHup_);
  }
  ~StopOnSignals() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGHUP, &oldHup_, nullptr);
    writeFd_ = -1;
    notifier_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  static void OnSignal(int) {
    const char byte = 1;
    if (writeFd_ >= 0) (void)!::write(writeFd_, &byte, 1);
  }

  static inline volatile sig_atomic_t writeFd_ = -1;
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
};

}  // namespace vx::cli
