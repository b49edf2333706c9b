// A serial port of the operating system, as the serial component needs it: line
// settings in one state record, time-outs, an event wait that a second thread can
// interrupt, error bits, queue counts and modem lines; and the list of the serial
// ports the machine has.
//
// The interface has one real implementation on termios (OpenSerialPort) and a
// scriptable fake for tests (tests/common/fakeserialport.h), for what a
// pseudo-terminal cannot show: modem lines, line errors and a port lost on demand.
// Both turn modem line changes into events by ModemLineEvents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vxcommlib/platform/portinfo.h>

namespace vx {

// Port events: the bits of an event mask.
inline constexpr uint32_t EV_RXCHAR = 0x0001;   // bytes arrived
inline constexpr uint32_t EV_RXFLAG = 0x0002;   // the event character arrived
inline constexpr uint32_t EV_TXEMPTY = 0x0004;  // the output queue ran empty
inline constexpr uint32_t EV_CTS = 0x0008;
inline constexpr uint32_t EV_DSR = 0x0010;
inline constexpr uint32_t EV_RLSD = 0x0020;
inline constexpr uint32_t EV_BREAK = 0x0040;
inline constexpr uint32_t EV_ERR = 0x0080;  // a frame, overrun or parity error
inline constexpr uint32_t EV_RING = 0x0100;
inline constexpr uint32_t EV_PERR = 0x0200;
inline constexpr uint32_t EV_RX80FULL = 0x0400;
inline constexpr uint32_t EV_EVENT1 = 0x0800;
inline constexpr uint32_t EV_EVENT2 = 0x1000;

// Line error bits.
inline constexpr uint32_t CE_RXOVER = 0x01;   // the input buffer overflowed
inline constexpr uint32_t CE_OVERRUN = 0x02;  // the hardware lost a character
inline constexpr uint32_t CE_RXPARITY = 0x04;
inline constexpr uint32_t CE_FRAME = 0x08;
inline constexpr uint32_t CE_BREAK = 0x10;

// Modem input lines.
inline constexpr uint32_t MS_CTS_ON = 0x10;
inline constexpr uint32_t MS_DSR_ON = 0x20;
inline constexpr uint32_t MS_RING_ON = 0x40;
inline constexpr uint32_t MS_RLSD_ON = 0x80;

// What a purge discards.
inline constexpr uint32_t PURGE_TXABORT = 0x01;
inline constexpr uint32_t PURGE_RXABORT = 0x02;
inline constexpr uint32_t PURGE_TXCLEAR = 0x04;
inline constexpr uint32_t PURGE_RXCLEAR = 0x08;

// The bits of CommState::Flags.
namespace commflag {
inline constexpr uint32_t Binary = 0x0001;
inline constexpr uint32_t Parity = 0x0002;  // check the parity of received bytes
inline constexpr uint32_t OutxCtsFlow = 0x0004;
inline constexpr uint32_t OutxDsrFlow = 0x0008;
inline constexpr uint32_t DtrControlMask = 0x0030;  // 0 off, 1 on, 2 handshake
inline constexpr int DtrControlShift = 4;
inline constexpr uint32_t DsrSensitivity = 0x0040;
inline constexpr uint32_t TXContinueOnXoff = 0x0080;
inline constexpr uint32_t OutX = 0x0100;  // XON/XOFF on output
inline constexpr uint32_t InX = 0x0200;   // XON/XOFF on input
inline constexpr uint32_t ErrorChar = 0x0400;
inline constexpr uint32_t Null = 0x0800;
inline constexpr uint32_t RtsControlMask = 0x3000;  // 0 off, 1 on, 2 handshake, 3 toggle
inline constexpr int RtsControlShift = 12;
inline constexpr uint32_t AbortOnError = 0x4000;
}  // namespace commflag

// The values of the DTR and RTS control fields of the flags.
inline constexpr uint32_t kDtrControlDisable = 0;
inline constexpr uint32_t kDtrControlEnable = 1;
inline constexpr uint32_t kDtrControlHandshake = 2;
inline constexpr uint32_t kRtsControlDisable = 0;
inline constexpr uint32_t kRtsControlEnable = 1;
inline constexpr uint32_t kRtsControlHandshake = 2;
inline constexpr uint32_t kRtsControlToggle = 3;

// The flow-control characters, where a state leaves them 0.
inline constexpr char kXonChar = 0x11;
inline constexpr char kXoffChar = 0x13;

// The parity bit of each character.
enum class CommParity : uint8_t { None, Odd, Even, Mark, Space };

// The line settings of a port. StopBits: 0 one, 1 one and a half (two on Linux),
// 2 two.
struct CommState {
  uint32_t BaudRate = 0;
  uint32_t Flags = 0;
  uint16_t XonLim = 0;
  uint16_t XoffLim = 0;
  uint8_t ByteSize = 0;
  CommParity Parity = CommParity::None;
  uint8_t StopBits = 0;
  char XonChar = 0;
  char XoffChar = 0;
  char ErrorChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
  bool operator==(const CommState&) const = default;
};

// What a settings dialog edits.
struct CommConfig {
  CommState Dcb;
};

// Read and write time-outs in milliseconds; 0 everywhere means none. A read
// ends with what it has when the gap between two bytes exceeds the interval or
// multiplier * length + constant has passed; ReadIntervalTimeout 0xFFFFFFFF with
// both read totals 0 returns at once with what is there.
struct CommTimeouts {
  uint32_t ReadIntervalTimeout = 0;
  uint32_t ReadTotalTimeoutMultiplier = 0;
  uint32_t ReadTotalTimeoutConstant = 0;
  uint32_t WriteTotalTimeoutMultiplier = 0;
  uint32_t WriteTotalTimeoutConstant = 0;
  bool operator==(const CommTimeouts&) const = default;
};

// Queue counts and hold flags.
struct CommStatus {
  static constexpr uint8_t CtsHold = 0x01;  // Flags: output held because CTS is off
  uint8_t Flags = 0;
  uint32_t cbInQue = 0;
  uint32_t cbOutQue = 0;
};

// What a port can do.
struct CommProperties {
  uint32_t CurrentRxQueue = 0;
  uint32_t CurrentTxQueue = 0;
  bool ModemLines = false;     // the driver reports and sets modem lines
  bool ErrorCounters = false;  // the driver counts line errors
  // The driver switches RTS around transmissions itself; false also once it refused
  // to switch the mode on (then the sender does it by hand).
  bool RS485 = false;
};

// An open serial port. Every operation may be called from any thread; WaitEvent
// from one thread at a time. Failures return false and leave the reason in errno.
class SerialPort {
 public:
  enum class WaitResult { Event, Woken, Lost };

  virtual ~SerialPort() = default;

  // The file descriptor that stands for the port.
  virtual int Handle() const = 0;
  virtual bool SetState(const CommState& State) = 0;
  virtual bool GetState(CommState& State) = 0;
  virtual bool SetTimeouts(const CommTimeouts& Timeouts) = 0;
  virtual bool SetQueues(uint32_t InSize, uint32_t OutSize) = 0;
  // The events WaitEvent reports.
  virtual bool SetMask(uint32_t Mask) = 0;
  // Blocks until an event of the mask has happened since the last report, Wake is
  // called, or the port is lost (unplugged, the far end of a pseudo-terminal closed).
  virtual WaitResult WaitEvent(uint32_t& Events) = 0;
  virtual void Wake() = 0;
  // Blocks until Count bytes wait in the input queue (Event), Wake is called, or
  // the port is lost. Never while WaitEvent runs: the two share the wake-up.
  virtual WaitResult WaitForInput(uint32_t Count) = 0;
  // Errors: the line error bits since the last call that asked for them (nullptr
  // leaves them for the next caller). Status: queue counts and hold flags.
  virtual bool ClearError(uint32_t* Errors, CommStatus* Status) = 0;
  // Reads Len bytes, waiting as the time-outs say; Done may be less after a time-out.
  virtual bool Read(char* Buffer, uint32_t Len, uint32_t& Done) = 0;
  // Reads what is there, up to Len bytes, without waiting.
  virtual bool ReadAvailable(char* Buffer, uint32_t Len, uint32_t& Done) = 0;
  // Writes all bytes, waiting for room as the time-outs say (ETIMEDOUT when they
  // run out); Done is what was written.
  virtual bool Write(const char* Data, uint32_t Len, uint32_t& Done) = 0;
  virtual bool TransmitChar(char Ch) = 0;
  virtual bool Purge(uint32_t Flags) = 0;
  // Returns when the output queue has been transmitted: true, or false with
  // ETIMEDOUT when it has not within TimeoutMs (a device holding the output back).
  virtual bool Drain(uint32_t TimeoutMs) = 0;
  virtual bool SetDtr(bool On) = 0;
  virtual bool SetRts(bool On) = 0;
  virtual bool SetBreak(bool On) = 0;
  // Output resumed (true) or held (false) as if XON or XOFF had been received.
  virtual bool SetXon(bool On) = 0;
  // The MS_ bits of the modem input lines.
  virtual bool GetModemStatus(uint32_t& Status) = 0;
  virtual CommProperties Properties() = 0;
  virtual void Close() = 0;
};

// The events (EV_ bits) of a change of the modem input lines from Before to After
// (MS_ bits): CTS, DSR and RLSD on either edge, RING only when it rises, since a
// ring indication that ends is no new ring.
uint32_t ModemLineEvents(uint32_t Before, uint32_t After);

// How long writing Len bytes, or draining as many, may take: the write time-outs
// when they are set; without them, the time the bytes need on the line at
// BaudRate and a grace for a device that holds them back a while (flow control).
// Nothing waits for ever on a device that never takes its bytes.
uint32_t WriteTimeLimitMs(const CommTimeouts& Timeouts, uint32_t BaudRate, uint32_t Len);

// The termios control and input flags that a state asks for. A terminal may
// rewrite some of them: a pseudo-terminal always has 8 data bits and no parity.
struct TermiosFlags {
  uint32_t cflag = 0;
  uint32_t iflag = 0;
};
TermiosFlags TermiosFlagsFor(const CommState& State);

// Opens a serial port by path, exclusively, in raw mode. On failure: nullptr and the
// errno value in Error (EBUSY when another program holds the port, ENOTTY when the
// path is no terminal).
std::unique_ptr<SerialPort> OpenSerialPort(const std::string& Path, int& Error);
// Takes over a descriptor opened elsewhere; the port closes it. A descriptor that is
// no terminal is closed at once: nullptr, with ENOTTY in Error.
std::unique_ptr<SerialPort> AdoptSerialPort(int Fd, int& Error);

// The reason an open failed, for people: the system's text, for a refused
// permission the group the user must join, for a busy port that another
// program holds it.
std::string SerialOpenErrorText(const std::string& Path, int Error);

}  // namespace vx
