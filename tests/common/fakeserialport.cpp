/*
 * Implements SerialPort over a shared FakeSerialDevice, whose mutex guards all state and whose
 * condition variable is notified on every change that a wait could be watching. Bytes the device
 * sends collect in toPort_ for Read and ReadAvailable; writes land in fromPort_, or in held_ while
 * output is held. WaitEvent, WaitForInput, Read and Drain all sleep on that condition variable. A
 * port acts only while its generation equals the device's and the device is plugged: Open assigns
 * a fresh generation, and Close or Unplug moves it on, so an older port sees itself lost. The
 * OnWrite and OnLines scripts run outside the lock.
 */
#include "fakeserialport.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace vx {

// A port opened on a FakeSerialDevice. It stays usable until it is closed or its
// device is unplugged (then every operation fails with EIO and waits end as lost).
class FakeSerialPort final : public SerialPort {
 public:
  FakeSerialPort(std::shared_ptr<FakeSerialDevice> device, int generation)
      : device_(std::move(device)),
        generation_(generation),
        // A real descriptor, so that whoever drains or closes "the handle" may.
        fd_(::eventfd(0, EFD_CLOEXEC)) {}
  // Closing on destruction clears the device's open flag, so the device can be opened again.
  ~FakeSerialPort() override { Close(); }

  int Handle() const override { return fd_; }

  // RTS follows the control field: Enable sets it, Disable clears it, Toggle clears it when the
  // device lacks RS485 or refuses it, and other modes leave it as it was. DTR is on when any DTR
  // control bit is set.
  bool SetState(const CommState& State) override {
    return Locked([&](FakeSerialDevice& d) {
             d.state_ = State;
             const uint32_t rts =
                 (State.Flags & commflag::RtsControlMask) >> commflag::RtsControlShift;
             d.dtr_ = (State.Flags & commflag::DtrControlMask) != 0;
             // A refusal switches the device's RS485 flag off for good, which Properties then
             // reports.
             if (rts == kRtsControlToggle && d.rs485Refused_) d.rs485_ = false;
             if (rts == kRtsControlEnable) d.rts_ = true;
             if (rts == kRtsControlDisable || (rts == kRtsControlToggle && !d.rs485_))
               d.rts_ = false;
           }) &&
           LinesChanged();
  }

  bool GetState(CommState& State) override {
    return Locked([&](FakeSerialDevice& d) { State = d.state_; });
  }

  bool SetTimeouts(const CommTimeouts& Timeouts) override {
    return Locked([&](FakeSerialDevice& d) { d.timeouts_ = Timeouts; });
  }

  bool SetQueues(uint32_t, uint32_t) override {
    return Locked([](FakeSerialDevice&) {});
  }

  bool SetMask(uint32_t Mask) override {
    // Wakes any pending WaitEvent, which then returns Woken.
    return Locked([&](FakeSerialDevice& d) { d.mask_ = Mask; }) && (Wake(), true);
  }

  // Checks in order: a lost port, then a wake, then events. EV_RXCHAR fires only when the queue
  // has grown past rxSeen_: with rxSeen_ at 3 and 5 bytes queued it fires and rxSeen_ becomes 5,
  // and a second wait with no new bytes reports nothing. EV_TXEMPTY is reported once per write,
  // and only while output is not held.
  WaitResult WaitEvent(uint32_t& Events) override {
    Events = 0;
    std::unique_lock lock(device_->mutex_);
    auto& d = *device_;
    for (;;) {
      if (d.generation_ != generation_ || !d.plugged_) return WaitResult::Lost;
      if (woken_) {
        woken_ = false;
        return WaitResult::Woken;
      }
      // Keeps the mark from exceeding the queue, so bytes arriving after a shrink still count as
      // new.
      if (d.toPort_.size() < rxSeen_) rxSeen_ = d.toPort_.size();
      if ((d.mask_ & EV_RXCHAR) && d.toPort_.size() > rxSeen_) {
        Events |= EV_RXCHAR;
        rxSeen_ = d.toPort_.size();
      }
      if (d.txPending_ && !d.holding_) {
        d.txPending_ = false;
        Events |= d.mask_ & EV_TXEMPTY;
      }
      // Line events are cleared even when the mask leaves them out, so masked bits are dropped,
      // not kept for later.
      Events |= d.lineEvents_ & d.mask_;
      d.lineEvents_ = 0;
      if (Events) return WaitResult::Event;
      d.changed_.wait(lock);
    }
  }

  // Lost takes precedence over Woken, and Woken over input having arrived.
  WaitResult WaitForInput(uint32_t Count) override {
    std::unique_lock lock(device_->mutex_);
    auto& d = *device_;
    d.changed_.wait(lock, [&] { return !Usable(d) || woken_ || d.toPort_.size() >= Count; });
    if (!Usable(d)) return WaitResult::Lost;
    if (std::exchange(woken_, false)) return WaitResult::Woken;
    return WaitResult::Event;
  }

  void Wake() override {
    {
      std::lock_guard lock(device_->mutex_);
      woken_ = true;
    }
    device_->changed_.notify_all();
  }

  // Reading the error bits clears them. The output count covers only held bytes, since unheld
  // writes go straight to fromPort_.
  bool ClearError(uint32_t* Errors, CommStatus* Status) override {
    return Locked([&](FakeSerialDevice& d) {
      if (Errors) {
        *Errors = d.errors_;
        d.errors_ = 0;
      }
      if (Status) {
        Status->cbInQue = static_cast<uint32_t>(d.toPort_.size());
        Status->cbOutQue = static_cast<uint32_t>(d.held_.size());
        Status->Flags = 0;
      }
    });
  }

  // A ReadIntervalTimeout of 0xFFFFFFFF returns at once with whatever is queued. With both total
  // timeouts zero it waits until Len bytes arrive. Otherwise the deadline is
  // multiplier×Len+constant ms, for example 10×5+100 = 150 ms, and a timeout returns true with a
  // partial Done. A lost port returns false with EIO, keeping in Done any bytes already copied.
  bool Read(char* Buffer, uint32_t Len, uint32_t& Done) override {
    Done = 0;
    std::unique_lock lock(device_->mutex_);
    auto& d = *device_;
    const auto& t = d.timeouts_;
    const bool limit = t.ReadTotalTimeoutMultiplier || t.ReadTotalTimeoutConstant;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(uint64_t{t.ReadTotalTimeoutMultiplier} * Len +
                                                    t.ReadTotalTimeoutConstant);
    for (;;) {
      if (!Usable(d)) return false;
      const size_t n = std::min<size_t>(Len - Done, d.toPort_.size());
      d.toPort_.copy(Buffer + Done, n);
      d.toPort_.erase(0, n);
      Done += static_cast<uint32_t>(n);
      // Bytes still queued after a read count as new for the next WaitEvent.
      if (n) rxSeen_ = 0;
      if (Done == Len || t.ReadIntervalTimeout == 0xFFFFFFFFu) return true;
      if (!limit) {
        d.changed_.wait(lock);
      } else if (d.changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        return true;
      }
    }
  }

  // Never waits: it takes whatever is queued, possibly nothing.
  bool ReadAvailable(char* Buffer, uint32_t Len, uint32_t& Done) override {
    Done = 0;
    return Locked([&](FakeSerialDevice& d) {
      const size_t n = std::min<size_t>(Len, d.toPort_.size());
      d.toPort_.copy(Buffer, n);
      d.toPort_.erase(0, n);
      Done = static_cast<uint32_t>(n);
      if (n) rxSeen_ = 0;
    });
  }

  // Accepts all Len bytes at once. The notify and the OnWrite script both come after the lock is
  // released, so a script may answer with SendToPort.
  bool Write(const char* Data, uint32_t Len, uint32_t& Done) override {
    Done = 0;
    const bool ok = Locked([&](FakeSerialDevice& d) {
      (d.holding_ ? d.held_ : d.fromPort_).append(Data, Len);
      d.txPending_ = true;
      Done = Len;
    });
    if (!ok) return false;
    device_->changed_.notify_all();
    if (auto script = device_->OnWrite) script(std::string_view(Data, Len));
    return true;
  }

  bool TransmitChar(char Ch) override {
    uint32_t done;
    return Write(&Ch, 1, done);
  }

  // Flags add up for Purges(). An RX purge empties the input queue, and a TX purge discards only
  // held bytes.
  bool Purge(uint32_t Flags) override {
    const bool ok = Locked([&](FakeSerialDevice& d) {
      d.purges_ |= Flags;
      if (Flags & (PURGE_RXABORT | PURGE_RXCLEAR)) {
        d.toPort_.clear();
        rxSeen_ = 0;
      }
      if (Flags & (PURGE_TXABORT | PURGE_TXCLEAR)) d.held_.clear();
    });
    device_->changed_.notify_all();
    return ok;
  }

  // Held bytes leave only through HoldOutput(false) or a TX purge. A timeout sets ETIMEDOUT; a
  // lost port fails with EIO.
  bool Drain(uint32_t TimeoutMs) override {
    std::unique_lock lock(device_->mutex_);
    auto& d = *device_;
    const bool drained = d.changed_.wait_for(lock, std::chrono::milliseconds(TimeoutMs),
                                             [&] { return !Usable(d) || d.held_.empty(); });
    if (!Usable(d)) return false;
    if (!drained) errno = ETIMEDOUT;
    return drained;
  }

  bool SetDtr(bool On) override {
    return Locked([&](FakeSerialDevice& d) { d.dtr_ = On; }) && LinesChanged();
  }
  bool SetRts(bool On) override {
    return Locked([&](FakeSerialDevice& d) { d.rts_ = On; }) && LinesChanged();
  }
  bool SetBreak(bool On) override {
    return Locked([&](FakeSerialDevice& d) { d.break_ = On; });
  }
  bool SetXon(bool) override {
    return Locked([](FakeSerialDevice&) {});
  }

  bool GetModemStatus(uint32_t& Status) override {
    return Locked([&](FakeSerialDevice& d) { Status = d.modem_; });
  }

  CommProperties Properties() override {
    CommProperties p;
    p.CurrentRxQueue = p.CurrentTxQueue = 4096;
    p.ModemLines = p.ErrorCounters = true;
    std::lock_guard lock(device_->mutex_);
    p.RS485 = device_->rs485_;
    return p;
  }

  // Touches the device only when this port's generation is still current, so closing a port that
  // is stale or already closed leaves a newer open port alone.
  void Close() override {
    {
      std::lock_guard lock(device_->mutex_);
      if (device_->generation_ == generation_) {
        device_->portOpen_ = false;
        ++device_->generation_;
      }
    }
    device_->changed_.notify_all();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Usable(const FakeSerialDevice& d) const {
    if (d.generation_ == generation_ && d.plugged_ && fd_ >= 0) return true;
    errno = EIO;
    return false;
  }

  // Returns false with errno EIO and never runs f when the port is not usable.
  template <class F>
  bool Locked(F&& f) {
    std::lock_guard lock(device_->mutex_);
    if (!Usable(*device_)) return false;
    f(*device_);
    return true;
  }

  // Copies DTR and RTS under the lock, then runs the script unlocked; it always reports success.
  bool LinesChanged() {
    bool dtr, rts;
    {
      std::lock_guard lock(device_->mutex_);
      dtr = device_->dtr_;
      rts = device_->rts_;
    }
    if (auto script = device_->OnLines) script(dtr, rts);
    return true;
  }

  std::shared_ptr<FakeSerialDevice> device_;
  const int generation_;
  int fd_;
  // Counts the queued bytes already reported as EV_RXCHAR.
  size_t rxSeen_ = 0;   // guarded by the device's lock
  bool woken_ = false;  // guarded by the device's lock
};

std::shared_ptr<FakeSerialDevice> FakeSerialDevice::Create() {
  return std::shared_ptr<FakeSerialDevice>(new FakeSerialDevice());
}

// Being unplugged (ENOENT) is checked before being busy (EBUSY). Input sent while no port was open
// is discarded here.
std::unique_ptr<SerialPort> FakeSerialDevice::Open(int& Error) {
  std::lock_guard lock(mutex_);
  Error = !plugged_ ? ENOENT : portOpen_ ? EBUSY : 0;
  if (Error) return nullptr;
  portOpen_ = true;
  ++opens_;
  toPort_.clear();
  return std::make_unique<FakeSerialPort>(shared_from_this(), ++generation_);
}

void FakeSerialDevice::SendToPort(std::string_view Bytes) {
  {
    std::lock_guard lock(mutex_);
    toPort_.append(Bytes);
  }
  changed_.notify_all();
}

std::string FakeSerialDevice::TakeFromPort() {
  std::lock_guard lock(mutex_);
  return std::exchange(fromPort_, {});
}

// Releasing appends the held bytes after those already written, so their order is kept.
void FakeSerialDevice::HoldOutput(bool Held) {
  {
    std::lock_guard lock(mutex_);
    holding_ = Held;
    if (!Held) fromPort_ += std::exchange(held_, {});
  }
  changed_.notify_all();
}

void FakeSerialDevice::SetModemLines(uint32_t Lines) {
  {
    std::lock_guard lock(mutex_);
    lineEvents_ |= ModemLineEvents(modem_, Lines);
    modem_ = Lines;
  }
  changed_.notify_all();
}

void FakeSerialDevice::Ring() {
  {
    std::lock_guard lock(mutex_);
    lineEvents_ |= EV_RING;
  }
  changed_.notify_all();
}

// A break bit raises EV_BREAK and any other bit raises EV_ERR; a mix raises both.
void FakeSerialDevice::InjectErrors(uint32_t Errors) {
  {
    std::lock_guard lock(mutex_);
    errors_ |= Errors;
    lineEvents_ |= (Errors & ~CE_BREAK) ? EV_ERR : 0;
    lineEvents_ |= (Errors & CE_BREAK) ? EV_BREAK : 0;
  }
  changed_.notify_all();
}

// Moving the generation on makes the open port lost, and the notify wakes its waits so they return
// Lost.
void FakeSerialDevice::Unplug() {
  {
    std::lock_guard lock(mutex_);
    plugged_ = false;
    portOpen_ = false;
    ++generation_;
  }
  changed_.notify_all();
}

// Plugging back in does not revive a lost port; a new Open is needed.
void FakeSerialDevice::Plug() {
  std::lock_guard lock(mutex_);
  plugged_ = true;
}

void FakeSerialDevice::SetRS485(bool Supported) {
  std::lock_guard lock(mutex_);
  rs485_ = Supported;
}

void FakeSerialDevice::RefuseRS485() {
  std::lock_guard lock(mutex_);
  rs485Refused_ = true;
}

bool FakeSerialDevice::Dtr() const {
  std::lock_guard lock(mutex_);
  return dtr_;
}
bool FakeSerialDevice::Rts() const {
  std::lock_guard lock(mutex_);
  return rts_;
}
bool FakeSerialDevice::Break() const {
  std::lock_guard lock(mutex_);
  return break_;
}
bool FakeSerialDevice::PortOpen() const {
  std::lock_guard lock(mutex_);
  return portOpen_;
}
CommState FakeSerialDevice::State() const {
  std::lock_guard lock(mutex_);
  return state_;
}
CommTimeouts FakeSerialDevice::Timeouts() const {
  std::lock_guard lock(mutex_);
  return timeouts_;
}
uint32_t FakeSerialDevice::Mask() const {
  std::lock_guard lock(mutex_);
  return mask_;
}
uint32_t FakeSerialDevice::Purges() const {
  std::lock_guard lock(mutex_);
  return purges_;
}
int FakeSerialDevice::Opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

}  // namespace vx
