#include <vxcommlib/platform/serialport.h>

// termios2 (any baud rate) comes from the kernel's header, which cannot live next
// to the C library's <termios.h>: this file uses the ioctls directly.
#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace vx {
namespace {

// While unread bytes sit in the input queue, readiness cannot tell that more came:
// the queue is looked at this often instead.
constexpr int kUnreadPollMs = 50;
// Modem lines and error counters have no readiness either; looked at this often,
// and only while their events are asked for.
constexpr int kLinePollMs = 10;
constexpr uint32_t kLineEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_ERR | EV_BREAK;
// An output queue that does not move is looked at no more often than this at last.
constexpr int kHeldLookMaxMs = 200;
// What a device may hold back the output beyond the time the line needs, when no
// write time-out says otherwise.
constexpr uint32_t kWriteGraceMs = 2000;

uint64_t NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Milliseconds left until `deadline`, or -1 (for poll: no limit) without one.
int Remaining(uint64_t deadline) {
  if (deadline == 0) return -1;
  const uint64_t now = NowMs();
  return now >= deadline ? 0 : static_cast<int>(std::min<uint64_t>(deadline - now, INT32_MAX));
}

int MinTimeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// The termios speed codes; other rates go through BOTHER.
tcflag_t SpeedCode(uint32_t baud) {
  static constexpr struct {
    uint32_t rate;
    tcflag_t code;
  } kSpeeds[] = {{50, B50},           {75, B75},           {110, B110},         {134, B134},
                 {150, B150},         {200, B200},         {300, B300},         {600, B600},
                 {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
                 {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
                 {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
                 {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
                 {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
                 {3500000, B3500000}, {4000000, B4000000}};
  for (const auto& s : kSpeeds)
    if (s.rate == baud) return s.code;
  return BOTHER;
}

// The MS_ bits of the kernel's modem line bits.
uint32_t ModemStatusOf(int bits) {
  uint32_t status = 0;
  if (bits & TIOCM_CTS) status |= MS_CTS_ON;
  if (bits & TIOCM_DSR) status |= MS_DSR_ON;
  if (bits & TIOCM_RI) status |= MS_RING_ON;
  if (bits & TIOCM_CD) status |= MS_RLSD_ON;
  return status;
}

// Keeps errno across calls that may change it on the way out of a failure.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }

 private:
  int saved_;
};

class TermiosPort final : public SerialPort {
 public:
  explicit TermiosPort(int fd) : fd_(fd), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    struct termios2 t;
    foundSaved_ = ::ioctl(fd_, TCGETS2, &found_) == 0;
    if (::ioctl(fd_, TCGETS2, &t) == 0) {
      // Raw from the start, so that nothing is echoed or translated before the
      // settings arrive.
      t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
      t.c_oflag &= ~OPOST;
      t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
      t.c_cflag |= CREAD | CLOCAL;
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      ::ioctl(fd_, TCSETS2, &t);
    }
    int bits = 0;
    hasModem_ = ::ioctl(fd_, TIOCMGET, &bits) == 0;
    struct serial_icounter_struct ic {};
    hasCounters_ = ::ioctl(fd_, TIOCGICOUNT, &ic) == 0;
    if (hasCounters_) errorCounts_ = ic;
    // Every serial-core UART answers the query; only a driver that can switch the
    // mode takes its own settings back.
    struct serial_rs485 rs {};
    hasRS485_ = ::ioctl(fd_, TIOCGRS485, &rs) == 0 && ::ioctl(fd_, TIOCSRS485, &rs) == 0;
  }

  ~TermiosPort() override { Close(); }

  int Handle() const override { return fd_; }

  bool SetState(const CommState& s) override {
    if (s.BaudRate == 0 || s.ByteSize < 5 || s.ByteSize > 8 || s.Parity > CommParity::Space ||
        s.StopBits > 2) {
      errno = EINVAL;
      return false;
    }
    struct termios2 t;
    if (::ioctl(fd_, TCGETS2, &t) != 0) return false;
    const uint32_t rts = (s.Flags & commflag::RtsControlMask) >> commflag::RtsControlShift;
    const uint32_t dtr = (s.Flags & commflag::DtrControlMask) >> commflag::DtrControlShift;
    const TermiosFlags flags = TermiosFlagsFor(s);
    const bool ctsFlow = flags.cflag & CRTSCTS;
    t.c_iflag = flags.iflag;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = flags.cflag;
    t.c_ispeed = t.c_ospeed = s.BaudRate;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSTART] = static_cast<cc_t>(s.XonChar ? s.XonChar : kXonChar);
    t.c_cc[VSTOP] = static_cast<cc_t>(s.XoffChar ? s.XoffChar : kXoffChar);
    if (::ioctl(fd_, TCSETS2, &t) != 0) return false;

    {
      std::lock_guard lock(mutex_);
      state_ = s;
      ctsFlow_ = ctsFlow;
    }
    baud_.store(s.BaudRate);
    // The lines follow the new settings; a driver without modem lines just says no.
    SetDtr(dtr != 0);
    if (rts == kRtsControlToggle) {
      if (hasRS485_) {
        struct serial_rs485 rs {};
        rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        rs485On_ = ::ioctl(fd_, TIOCSRS485, &rs) == 0;
        // Refused after all: RTS is switched by hand, as without the mode.
        hasRS485_ = rs485On_;
      }
      if (!rs485On_) SetRts(false);  // idle means listening; the sender raises RTS by hand
    } else {
      DisableRS485();
      if (rts != kRtsControlHandshake) SetRts(rts != 0);
    }
    return true;
  }

  bool GetState(CommState& s) override {
    struct termios2 t;
    if (::ioctl(fd_, TCGETS2, &t) != 0) return false;
    std::lock_guard lock(mutex_);
    s = state_;
    s.BaudRate = t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
      case CS5:
        s.ByteSize = 5;
        break;
      case CS6:
        s.ByteSize = 6;
        break;
      case CS7:
        s.ByteSize = 7;
        break;
      default:
        s.ByteSize = 8;
        break;
    }
    if (!(t.c_cflag & PARENB))
      s.Parity = CommParity::None;
    else if (t.c_cflag & CMSPAR)
      s.Parity = (t.c_cflag & PARODD) ? CommParity::Mark : CommParity::Space;
    else
      s.Parity = (t.c_cflag & PARODD) ? CommParity::Odd : CommParity::Even;
    if (!(t.c_cflag & CSTOPB))
      s.StopBits = 0;
    else if (s.StopBits == 0)
      s.StopBits = 2;
    auto setFlag = [&s](uint32_t flag, bool on) {
      s.Flags = on ? s.Flags | flag : s.Flags & ~flag;
    };
    setFlag(commflag::Parity, t.c_iflag & INPCK);
    setFlag(commflag::OutX, t.c_iflag & IXON);
    setFlag(commflag::InX, t.c_iflag & IXOFF);
    setFlag(commflag::OutxCtsFlow, t.c_cflag & CRTSCTS);
    const uint32_t rts = (s.Flags & commflag::RtsControlMask) >> commflag::RtsControlShift;
    uint32_t newRts = rts;
    if (t.c_cflag & CRTSCTS)
      newRts = kRtsControlHandshake;
    else if (rts == kRtsControlHandshake)
      newRts = kRtsControlEnable;
    s.Flags = (s.Flags & ~commflag::RtsControlMask) | (newRts << commflag::RtsControlShift);
    s.XonChar = static_cast<char>(t.c_cc[VSTART]);
    s.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
    return true;
  }

  bool SetTimeouts(const CommTimeouts& timeouts) override {
    std::lock_guard lock(mutex_);
    timeouts_ = timeouts;
    return true;
  }

  // The kernel's queues have fixed sizes.
  bool SetQueues(uint32_t, uint32_t) override { return true; }

  bool SetMask(uint32_t mask) override {
    mask_.store(mask);
    Wake();
    return true;
  }

  WaitResult WaitEvent(uint32_t& events) override {
    events = 0;
    for (;;) {
      const uint32_t mask = mask_.load();
      if (mask != lastMask_) {
        // Line changes from before they were asked for are not news.
        LineEvents();
        lastMask_ = mask;
      }
      int timeout = -1;
      bool pollIn = false;

      int inq = 0;
      // A descriptor that cannot count its input (a hung-up terminal) is gone;
      // waiting on it again would only find it readable at once, for ever.
      if (::ioctl(fd_, FIONREAD, &inq) != 0) return WaitResult::Lost;
      // A read since the last report makes whatever is there now news.
      int seen = std::min(rxSeen_.load(), inq);
      if (mask & EV_RXCHAR) {
        if (inq > seen) {
          events |= EV_RXCHAR;
          seen = inq;
        } else if (inq == 0) {
          pollIn = true;
        } else {
          timeout = kUnreadPollMs;
        }
      }

      if (!(mask & EV_TXEMPTY)) {
        txPending_.store(false);
      } else if (txPending_.load()) {
        int outq = 0;
        if (::ioctl(fd_, TIOCOUTQ, &outq) != 0 || outq <= 0) {
          txPending_.store(false);
          events |= EV_TXEMPTY;
        } else {
          timeout = MinTimeout(timeout, DrainEstimateMs(outq));
        }
      }

      if ((mask & kLineEvents) && (hasModem_ || hasCounters_)) {
        events |= LineEvents() & mask;
        timeout = MinTimeout(timeout, kLinePollMs);
      }
      rxSeen_ = seen;
      if (events) return WaitResult::Event;

      struct pollfd fds[2] = {{fd_, static_cast<short>(pollIn ? POLLIN : 0), 0},
                              {wakeFd_, POLLIN, 0}};
      const int r = ::poll(fds, 2, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return WaitResult::Lost;
      }
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return WaitResult::Lost;
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        [[maybe_unused]] auto n = ::read(wakeFd_, &count, sizeof count);
        return WaitResult::Woken;
      }
    }
  }

  // The terminal reports readiness only once VMIN bytes are there, so the wait
  // needs no slices; for more than VMIN can say, the rest is looked for about
  // when the line should have brought it.
  WaitResult WaitForInput(uint32_t count) override {
    const uint32_t vmin = std::clamp<uint32_t>(count, 1, 255);
    for (;;) {
      int inq = 0;
      if (::ioctl(fd_, FIONREAD, &inq) != 0) return WaitResult::Lost;
      if (static_cast<uint32_t>(inq) >= count) return WaitResult::Event;
      const bool beyondVmin = static_cast<uint32_t>(inq) >= vmin;
      const int timeout = beyondVmin ? DrainEstimateMs(static_cast<int>(count) - inq) : -1;
      if (!beyondVmin) SetVmin(vmin);
      struct pollfd fds[2] = {{fd_, static_cast<short>(beyondVmin ? 0 : POLLIN), 0},
                              {wakeFd_, POLLIN, 0}};
      const int r = ::poll(fds, 2, timeout);
      if (!beyondVmin) SetVmin(1);
      if (r < 0 && errno != EINTR) return WaitResult::Lost;
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return WaitResult::Lost;
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] auto got = ::read(wakeFd_, &n, sizeof n);
        return WaitResult::Woken;
      }
    }
  }

  void Wake() override {
    ErrnoKeeper keep;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }

  bool ClearError(uint32_t* errors, CommStatus* status) override {
    if (status) {
      int inq = 0, outq = 0;
      if (::ioctl(fd_, FIONREAD, &inq) != 0) return false;
      if (::ioctl(fd_, TIOCOUTQ, &outq) != 0) outq = 0;
      status->cbInQue = static_cast<uint32_t>(std::max(inq, 0));
      status->cbOutQue = static_cast<uint32_t>(std::max(outq, 0));
      status->Flags = 0;
      bool ctsFlow;
      {
        std::lock_guard lock(mutex_);
        ctsFlow = ctsFlow_;
      }
      int bits = 0;
      if (ctsFlow && hasModem_ && ::ioctl(fd_, TIOCMGET, &bits) == 0 && !(bits & TIOCM_CTS))
        status->Flags |= CommStatus::CtsHold;
    }
    if (errors) {
      *errors = 0;
      struct serial_icounter_struct ic {};
      if (hasCounters_ && ::ioctl(fd_, TIOCGICOUNT, &ic) == 0) {
        std::lock_guard lock(mutex_);
        if (ic.buf_overrun != errorCounts_.buf_overrun) *errors |= CE_RXOVER;
        if (ic.overrun != errorCounts_.overrun) *errors |= CE_OVERRUN;
        if (ic.parity != errorCounts_.parity) *errors |= CE_RXPARITY;
        if (ic.frame != errorCounts_.frame) *errors |= CE_FRAME;
        if (ic.brk != errorCounts_.brk) *errors |= CE_BREAK;
        errorCounts_ = ic;
      }
    }
    return true;
  }

  bool Read(char* buffer, uint32_t len, uint32_t& done) override {
    done = 0;
    CommTimeouts t;
    {
      std::lock_guard lock(mutex_);
      t = timeouts_;
    }
    const bool totalLimit = t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0;
    if (t.ReadIntervalTimeout == 0xFFFFFFFFu && !totalLimit)
      return ReadAvailable(buffer, len, done);
    const uint64_t deadline = totalLimit ? NowMs() + uint64_t{t.ReadTotalTimeoutMultiplier} * len +
                                               t.ReadTotalTimeoutConstant
                                         : 0;
    uint64_t lastByte = 0;
    while (done < len) {
      const ssize_t n = ::read(fd_, buffer + done, len - done);
      if (n > 0) {
        done += static_cast<uint32_t>(n);
        lastByte = NowMs();
        rxSeen_ = 0;
        continue;
      }
      if (n == 0) {
        errno = EIO;  // a hung-up terminal reads as end of file
        return false;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      int wait = Remaining(deadline);
      if (t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != 0xFFFFFFFFu && done > 0)
        wait = MinTimeout(wait, Remaining(lastByte + t.ReadIntervalTimeout));
      if (wait == 0) return true;
      if (!WaitFor(POLLIN, wait)) return errno == ETIMEDOUT;
    }
    return true;
  }

  bool ReadAvailable(char* buffer, uint32_t len, uint32_t& done) override {
    done = 0;
    while (done < len) {
      const ssize_t n = ::read(fd_, buffer + done, len - done);
      if (n > 0) {
        done += static_cast<uint32_t>(n);
        rxSeen_ = 0;
        continue;
      }
      if (n == 0) {
        errno = EIO;
        return false;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN;
    }
    return true;
  }

  bool Write(const char* data, uint32_t len, uint32_t& done) override {
    done = 0;
    CommTimeouts t;
    {
      std::lock_guard lock(mutex_);
      t = timeouts_;
    }
    const uint64_t deadline = NowMs() + WriteTimeLimitMs(t, baud_.load(), len);
    bool ok = true;
    while (done < len) {
      const ssize_t n = ::write(fd_, data + done, len - done);
      if (n > 0) {
        done += static_cast<uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        ok = false;
        break;
      }
      if (!WaitFor(POLLOUT, Remaining(deadline))) {
        ok = false;
        break;
      }
    }
    if (done > 0) {
      // The event thread watches the output queue drain from now on.
      txPending_.store(true);
      Wake();
    }
    return ok;
  }

  bool TransmitChar(char ch) override {
    uint32_t done;
    return Write(&ch, 1, done);
  }

  bool Purge(uint32_t flags) override {
    const bool rx = flags & (PURGE_RXABORT | PURGE_RXCLEAR);
    const bool tx = flags & (PURGE_TXABORT | PURGE_TXCLEAR);
    if (!rx && !tx) return true;
    const int which = rx && tx ? TCIOFLUSH : rx ? TCIFLUSH : TCOFLUSH;
    // Like a read: whatever arrives next is news, even as many bytes as were there.
    if (rx) rxSeen_ = 0;
    const bool ok = ::ioctl(fd_, TCFLSH, which) == 0;
    if (tx) purged_.notify_all();
    return ok;
  }

  // tcdrain cannot be bounded: the queue is looked at instead, about when the line
  // should have sent it, and less and less often while it does not move.
  bool Drain(uint32_t timeoutMs) override {
    const uint64_t deadline = NowMs() + timeoutMs;
    int held = 0;
    int last = -1;
    for (;;) {
      int outq = 0;
      if (::ioctl(fd_, TIOCOUTQ, &outq) != 0) return false;
      if (outq <= 0) return true;
      const int left = Remaining(deadline);
      if (left == 0) {
        errno = ETIMEDOUT;
        return false;
      }
      held = outq == last ? std::min(std::max(held * 2, 1), kHeldLookMaxMs) : 0;
      last = outq;
      const int wait = std::min(left, std::max(held, DrainEstimateMs(outq)));
      // A purge of the output ends the wait at once.
      std::unique_lock lock(mutex_);
      purged_.wait_for(lock, std::chrono::milliseconds(wait));
    }
  }

  bool SetDtr(bool on) override { return SetLine(TIOCM_DTR, on); }
  bool SetRts(bool on) override { return SetLine(TIOCM_RTS, on); }
  bool SetBreak(bool on) override { return ::ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) == 0; }
  bool SetXon(bool on) override { return ::ioctl(fd_, TCXONC, on ? TCOON : TCOOFF) == 0; }

  bool GetModemStatus(uint32_t& status) override {
    int bits = 0;
    if (::ioctl(fd_, TIOCMGET, &bits) != 0) return false;
    status = ModemStatusOf(bits);
    return true;
  }

  CommProperties Properties() override {
    CommProperties p;
    p.CurrentRxQueue = 4096;  // the line discipline's read buffer
    p.CurrentTxQueue = 4096;
    p.ModemLines = hasModem_;
    p.ErrorCounters = hasCounters_;
    p.RS485 = hasRS485_;
    return p;
  }

  void Close() override {
    if (fd_ >= 0) {
      DisableRS485();
      // The terminal is left as it was found (a console stays usable), and
      // others may open it again.
      if (foundSaved_) ::ioctl(fd_, TCSETS2, &found_);
      ::ioctl(fd_, TIOCNXCL);
      ::close(fd_);
      fd_ = -1;
    }
    if (wakeFd_ >= 0) {
      ::close(wakeFd_);
      wakeFd_ = -1;
    }
  }

 private:
  bool SetLine(int bit, bool on) { return ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit) == 0; }

  void SetVmin(uint32_t vmin) {
    struct termios2 t;
    if (::ioctl(fd_, TCGETS2, &t) != 0) return;
    t.c_cc[VMIN] = static_cast<cc_t>(vmin);
    ::ioctl(fd_, TCSETS2, &t);
  }

  void DisableRS485() {
    if (!rs485On_) return;
    struct serial_rs485 rs {};
    ::ioctl(fd_, TIOCSRS485, &rs);
    rs485On_ = false;
  }

  // Waits until the port is ready for `events`; false with ETIMEDOUT or EIO.
  bool WaitFor(short events, int timeout) {
    for (;;) {
      struct pollfd p = {fd_, events, 0};
      const int r = ::poll(&p, 1, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) {
        errno = ETIMEDOUT;
        return false;
      }
      if (p.revents & events) return true;
      errno = EIO;
      return false;
    }
  }

  // How long the output queue needs at the current rate (ten bits a byte).
  int DrainEstimateMs(int outq) const {
    const uint32_t baud = std::max<uint32_t>(baud_.load(), 50);
    const uint64_t ms = uint64_t(outq) * 10000 / baud;
    return static_cast<int>(std::clamp<uint64_t>(ms, 1, 100));
  }

  // The line events since the last look (event thread only).
  uint32_t LineEvents() {
    uint32_t events = 0;
    int bits = 0;
    if (hasModem_ && ::ioctl(fd_, TIOCMGET, &bits) == 0) {
      const uint32_t lines = ModemStatusOf(bits);
      events |= ModemLineEvents(lastModem_, lines);
      lastModem_ = lines;
    }
    // The counters also catch pulses shorter than the time between two looks.
    struct serial_icounter_struct ic {};
    if (hasCounters_ && ::ioctl(fd_, TIOCGICOUNT, &ic) == 0) {
      const auto& last = lineCounts_;
      if (ic.cts != last.cts) events |= EV_CTS;
      if (ic.dsr != last.dsr) events |= EV_DSR;
      if (ic.dcd != last.dcd) events |= EV_RLSD;
      if (ic.rng != last.rng) events |= EV_RING;
      if (ic.frame != last.frame || ic.overrun != last.overrun || ic.parity != last.parity ||
          ic.buf_overrun != last.buf_overrun)
        events |= EV_ERR;
      if (ic.brk != last.brk) events |= EV_BREAK;
      lineCounts_ = ic;
    }
    return events;
  }

  int fd_;
  int wakeFd_;
  // The settings the terminal had before it was opened here.
  struct termios2 found_ {};
  bool foundSaved_ = false;
  bool hasModem_ = false;
  bool hasCounters_ = false;
  bool hasRS485_ = false;
  bool rs485On_ = false;
  std::atomic<uint32_t> mask_{0};
  std::atomic<bool> txPending_{false};
  std::atomic<uint32_t> baud_{0};

  // Shared by the callers' threads.
  std::mutex mutex_;
  std::condition_variable purged_;
  CommState state_;
  CommTimeouts timeouts_;
  bool ctsFlow_ = false;
  struct serial_icounter_struct errorCounts_ {};

  // The event thread's own, unless said otherwise.
  uint32_t lastMask_ = 0;
  // Bytes in the input queue already reported; a reader clears it.
  std::atomic<int> rxSeen_{0};
  uint32_t lastModem_ = 0;  // MS_ bits
  struct serial_icounter_struct lineCounts_ {};
};

}  // namespace

uint32_t ModemLineEvents(uint32_t Before, uint32_t After) {
  const uint32_t changed = Before ^ After;
  uint32_t events = 0;
  if (changed & MS_CTS_ON) events |= EV_CTS;
  if (changed & MS_DSR_ON) events |= EV_DSR;
  if (changed & MS_RLSD_ON) events |= EV_RLSD;
  if (changed & After & MS_RING_ON) events |= EV_RING;
  return events;
}

uint32_t WriteTimeLimitMs(const CommTimeouts& Timeouts, uint32_t BaudRate, uint32_t Len) {
  const uint64_t set =
      uint64_t{Timeouts.WriteTotalTimeoutMultiplier} * Len + Timeouts.WriteTotalTimeoutConstant;
  // Ten bits a byte: start, eight data bits, stop.
  const uint64_t line = uint64_t{Len} * 10000 / std::max<uint32_t>(BaudRate, 50) + kWriteGraceMs;
  return static_cast<uint32_t>(std::min<uint64_t>(set != 0 ? set : line, INT32_MAX));
}

TermiosFlags TermiosFlagsFor(const CommState& s) {
  TermiosFlags f;
  // Breaks arrive as error counts, not as zero bytes in the data.
  f.iflag = IGNBRK;
  if (s.Flags & commflag::Parity) f.iflag |= INPCK;
  if (s.Flags & commflag::OutX) f.iflag |= IXON;
  if (s.Flags & commflag::InX) f.iflag |= IXOFF;
  // CLOCAL: a lost carrier must not hang the port up; HUPCL drops DTR on close.
  tcflag_t c = CREAD | CLOCAL | HUPCL;
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  c |= kSizes[std::clamp<int>(s.ByteSize, 5, 8) - 5];
  switch (s.Parity) {
    case CommParity::Odd:
      c |= PARENB | PARODD;
      break;
    case CommParity::Even:
      c |= PARENB;
      break;
    case CommParity::Mark:
      c |= PARENB | CMSPAR | PARODD;
      break;
    case CommParity::Space:
      c |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  if (s.StopBits != 0) c |= CSTOPB;
  const uint32_t rts = (s.Flags & commflag::RtsControlMask) >> commflag::RtsControlShift;
  if ((s.Flags & commflag::OutxCtsFlow) || rts == kRtsControlHandshake) c |= CRTSCTS;
  c |= SpeedCode(s.BaudRate);
  f.cflag = c;
  return f;
}

namespace {

// A file or a device other than a terminal has no line to set and reads as
// always ready: it is refused before anything waits on it.
bool IsTerminal(int fd, int& Error) {
  struct termios2 t;
  if (::ioctl(fd, TCGETS2, &t) == 0) return true;
  Error = errno == EINVAL ? ENOTTY : errno;
  return false;
}

}  // namespace

std::unique_ptr<SerialPort> OpenSerialPort(const std::string& Path, int& Error) {
  Error = 0;
  const int fd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Error = errno;
    return nullptr;
  }
  if (!IsTerminal(fd, Error)) {
    ::close(fd);
    return nullptr;
  }
  // Exclusive: TIOCEXCL keeps others from opening it after us, the lock tells us
  // about another program that did so before (also as root, whom TIOCEXCL lets in).
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    Error = EBUSY;
    return nullptr;
  }
  ::ioctl(fd, TIOCEXCL);
  return std::make_unique<TermiosPort>(fd);
}

std::unique_ptr<SerialPort> AdoptSerialPort(int Fd, int& Error) {
  Error = 0;
  if (!IsTerminal(Fd, Error)) {
    ::close(Fd);
    return nullptr;
  }
  const int flags = ::fcntl(Fd, F_GETFL);
  if (flags >= 0) ::fcntl(Fd, F_SETFL, flags | O_NONBLOCK);
  return std::make_unique<TermiosPort>(Fd);
}

namespace {

std::string GroupName(gid_t gid) {
  struct group entry, *found = nullptr;
  char names[1024];
  if (::getgrgid_r(gid, &entry, names, sizeof names, &found) == 0 && found) return found->gr_name;
  return std::to_string(gid);
}

std::string UserName(uid_t uid) {
  struct passwd entry, *found = nullptr;
  char names[1024];
  if (::getpwuid_r(uid, &entry, names, sizeof names, &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

// Joining a group helps only when that group may read and write the port, and
// joining root is no advice at all.
std::string AccessAdvice(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  const bool groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  if (groupMayUse && st.st_gid != 0) {
    const std::string group = GroupName(st.st_gid);
    return ". The user must be a member of the group \"" + group + "\" that owns " + path +
           " (sudo usermod -aG " + group + " $USER, then log in again).";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return ". Only the user \"" + UserName(st.st_uid) + "\" may open " + path + " (mode " + mode +
         ", group \"" + GroupName(st.st_gid) +
         "\"); a udev rule can give a group of users access, for example "
         "SUBSYSTEM==\"tty\", KERNEL==\"" +
         path.substr(path.rfind('/') + 1) + "\", GROUP=\"dialout\", MODE=\"0660\".";
}

}  // namespace

std::string SerialOpenErrorText(const std::string& Path, int Error) {
  char buffer[256];
  if (Error == ENOTTY) return Path + " is not a serial port: it is not a terminal device.";
  std::string text = ::strerror_r(Error, buffer, sizeof buffer);
  if (Error == EACCES || Error == EPERM) text += AccessAdvice(Path);
  // Opened exclusively by another program (or by another component here).
  if (Error == EBUSY) text += ": " + Path + " is in use by another program.";
  return text;
}

}  // namespace vx
