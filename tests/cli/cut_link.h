// A link between the tool and the simulated phone that the test cuts at an
// exact line: the tool opens the link's terminal, the link passes bytes both
// ways to the phone's, until the tool writes the line that cuts it. From then
// on the phone is silent (nothing passes) or gone (the tool's end hangs up).
// A control line to the phone could only silence it at about the right time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "pty.h"

namespace vx::test {

class CutLink {
 public:
  enum class Cut { Silent, Gone };

  // Cut at the `nth` line the tool writes that starts with `line`.
  CutLink(const std::string& phonePath, std::string line, int nth, Cut cut)
      : line_(std::move(line)), nth_(nth), cut_(cut) {
    phone_ = ::open(phonePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw, as the tool sets its port: no line discipline between the two.
    struct termios2 raw {};
    if (phone_ >= 0 && ::ioctl(phone_, TCGETS2, &raw) == 0) {
      raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
      raw.c_oflag &= ~OPOST;
      raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
      raw.c_cflag = (raw.c_cflag & ~(CSIZE | PARENB)) | CS8;
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      ::ioctl(phone_, TCSETS2, &raw);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~CutLink() {
    stop_ = true;
    thread_.join();
    if (phone_ >= 0) ::close(phone_);
  }
  CutLink(const CutLink&) = delete;
  CutLink& operator=(const CutLink&) = delete;

  const std::string& Path() const { return pty_.Path(); }
  bool IsCut() const { return cut_done_; }

 private:
  void Run() {
    char buffer[4096];
    while (!stop_) {
      struct pollfd fds[2] = {{cut_done_ ? -1 : pty_.Master(), POLLIN, 0}, {phone_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(pty_.Master(), buffer, sizeof buffer);
        if (n > 0) FromTool(std::string(buffer, static_cast<size_t>(n)));
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::read(phone_, buffer, sizeof buffer);
        if (n > 0 && !cut_done_) pty_.Write(std::string_view(buffer, static_cast<size_t>(n)));
      }
    }
  }

  // Passes the tool's bytes up to the cutting line; the line itself never
  // reaches the phone.
  void FromTool(const std::string& bytes) {
    if (cut_done_) return;
    const size_t start = written_.size();
    written_ += bytes;
    const std::string key = "\r" + line_;
    for (size_t at; (at = written_.find(key, seen_)) != std::string::npos;) {
      seen_ = at + 1;
      if (++count_ < nth_) continue;
      WriteToPhone(bytes.substr(0, at + 1 > start ? at + 1 - start : 0));
      cut_done_ = true;
      if (cut_ == Cut::Gone) pty_.CloseMaster();
      return;
    }
    WriteToPhone(bytes);
  }

  void WriteToPhone(const std::string& bytes) const {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(phone_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  vxtest::Pty pty_;
  int phone_ = -1;
  const std::string line_;
  const int nth_;
  const Cut cut_;
  // The tool's stream so far, with a CR in front so that the first line is
  // found as the others are; the search goes on after the last line found.
  std::string written_ = "\r";
  size_t seen_ = 0;
  int count_ = 0;
  std::atomic<bool> cut_done_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vx::test
