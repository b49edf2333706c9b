// A pseudo-terminal for the serial tests: the code under test opens its slave by
// path, like a serial port; the test is the far end on the master.
#pragma once

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "run_program.h"

namespace vxtest {

class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0)
      throw std::runtime_error("no pseudo-terminal");
    path_ = name;
    // Held open so that the terminal's settings can be read back, and so that the
    // slave outlives the component's close.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    CloseMaster();
    if (slave_ >= 0) ::close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& Path() const { return path_; }
  int Master() const { return master_; }
  int Slave() const { return slave_; }

  // The far end hangs up, as an unplugged device does.
  void CloseMaster() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // Lets the slave go too, so that its path disappears once the component closes.
  void CloseSlave() {
    if (slave_ >= 0) ::close(slave_);
    slave_ = -1;
  }

  struct termios2 Settings() const {
    struct termios2 t {};
    ::ioctl(slave_, TCGETS2, &t);
    return t;
  }

  void Write(std::string_view bytes) const {
    if (!vx::test::WriteWithin(master_, bytes))
      throw std::runtime_error("pty write failed: nobody took the bytes for 10 s");
  }

  // Reads until `count` bytes came or `timeoutMs` passed without any.
  std::string Read(size_t count, int timeoutMs = 2000) const {
    std::string result;
    char buffer[65536];
    while (result.size() < count) {
      struct pollfd p = {master_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) break;
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - result.size()));
      if (n <= 0) break;
      result.append(buffer, static_cast<size_t>(n));
    }
    return result;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A block of `size` bytes of every value, so that lost or reordered bytes show.
inline std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

}  // namespace vxtest
