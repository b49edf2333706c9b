// A test double of a serial port, for what a pseudo-terminal cannot show: modem
// lines, line errors and a port lost on demand. A FakeSerialDevice is the device
// at the far end of the line, which a test scripts; the ports opened on it behave
// like vx::SerialPort. Everything else is tested on real pseudo-terminals.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <vxcommlib/platform/serialport.h>

namespace vx {

class FakeSerialDevice : public std::enable_shared_from_this<FakeSerialDevice> {
 public:
  static std::shared_ptr<FakeSerialDevice> Create();

  // Opens a port on the device: ENOENT while it is unplugged, EBUSY while a port
  // is open on it.
  std::unique_ptr<SerialPort> Open(int& Error);

  // The device sends these bytes to the port.
  void SendToPort(std::string_view Bytes);
  // What the port has written to the device, taken out.
  std::string TakeFromPort();
  // While held (as a low CTS holds a real port's output), written bytes wait in the
  // port's output queue and the queue does not run empty; releasing delivers them.
  void HoldOutput(bool Held);

  // The modem input lines (MS_ bits); a change is an event of that line.
  void SetModemLines(uint32_t Lines);
  // A ring indication (EV_RING); the line itself stays as it is.
  void Ring();
  // Line error bits (CE_) for the next error query, with EV_ERR (EV_BREAK for a break).
  void InjectErrors(uint32_t Errors);
  // Unplugged, the open port is lost and opening fails until the device is plugged in.
  void Unplug();
  void Plug();
  void SetRS485(bool Supported);
  // The driver reports the RS485 mode but refuses to switch it on.
  void RefuseRS485();

  bool Dtr() const;
  bool Rts() const;
  bool Break() const;
  bool PortOpen() const;
  CommState State() const;
  CommTimeouts Timeouts() const;
  uint32_t Mask() const;
  // Every purge flag a port asked for since the device was created.
  uint32_t Purges() const;
  int Opens() const;

  // Scripts. Called after DTR or RTS changed, and with each write, on the thread
  // that made the change, without the device's lock held (they may call SendToPort).
  std::function<void(bool Dtr, bool Rts)> OnLines;
  std::function<void(std::string_view Bytes)> OnWrite;

 private:
  friend class FakeSerialPort;
  FakeSerialDevice() = default;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool plugged_ = true;
  int generation_ = 0;  // the open port's; a lost or closed port's is older
  bool portOpen_ = false;
  std::string toPort_;
  std::string fromPort_;
  std::string held_;
  bool holding_ = false;
  bool txPending_ = false;
  uint32_t modem_ = 0;
  uint32_t lineEvents_ = 0;
  uint32_t errors_ = 0;
  bool dtr_ = false, rts_ = false, break_ = false;
  bool rs485_ = false;
  bool rs485Refused_ = false;
  CommState state_;
  CommTimeouts timeouts_;
  uint32_t mask_ = 0;
  uint32_t purges_ = 0;
  int opens_ = 0;
};

}  // namespace vx
