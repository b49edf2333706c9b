// Hot-plug reports fed by a test instead of the device manager: the monitor
// watches a pipe that becomes readable when the test pushes a report, so its
// real path through the event loop runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <optional>

#include <vxcommlib/platform/portmonitor.h>

namespace vxtest {

class FakePortEvents {
 public:
  FakePortEvents() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
  }
  ~FakePortEvents() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  FakePortEvents(const FakePortEvents&) = delete;
  FakePortEvents& operator=(const FakePortEvents&) = delete;

  void Push(vx::PortEvent Event) {
    queue_.push_back(std::move(Event));
    const char byte = 1;
    if (::write(fds_[1], &byte, 1) != 1) throw std::runtime_error("write");
  }
  // A report of a terminal with hardware behind it.
  void Push(const std::string& Action, const std::string& KernelName) {
    Push({Action, "/devices/pci0000:00/usb1/1-1/1-1:1.0/" + KernelName + "/tty/" + KernelName,
          "/dev/" + KernelName});
  }

  // The source a monitor takes; the reports stay with this object, which must
  // outlive the monitor.
  std::unique_ptr<vx::PortEventSource> Source() { return std::make_unique<Reader>(*this); }

 private:
  class Reader : public vx::PortEventSource {
   public:
    explicit Reader(FakePortEvents& Owner) : owner_(Owner) {}
    int Fd() const override { return owner_.fds_[0]; }
    std::optional<vx::PortEvent> Receive() override {
      char byte;
      if (::read(owner_.fds_[0], &byte, 1) != 1) return std::nullopt;
      vx::PortEvent event = std::move(owner_.queue_.front());
      owner_.queue_.pop_front();
      return event;
    }

   private:
    FakePortEvents& owner_;
  };

  int fds_[2];
  std::deque<vx::PortEvent> queue_;
};

}  // namespace vxtest
