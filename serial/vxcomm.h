// The serial port component: a byte device on a serial port of the machine, with
// its line settings, transfers and modem lines, and the two worker threads that
// turn the port's events into work for the component (vxcomm_p.h, not installed).
//
// TvxCustomComm holds the line settings, opening and closing, transfers and the
// threads; TvxCustomSerialComm chooses the port (by number, from the device list or
// by path) and probes the device behind it; TvxComm is the component an
// application creates.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vxcommlib/framework/vxclasses.h>
#include <vxcommlib/platform/serialport.h>
#include <vxcommlib/platform/settings.h>

enum TParity { pNone, pOdd, pEven, pMark, pSpace };
enum TStopBits { sbOne, sbOneAndHalf, sbTwo };
enum TComPort { cpCOM1, cpCOM2, cpCOM3, cpCOM4, cpCOM5, cpCOM6, cpCOM7, cpCOM8, cpCOMxx };
enum TTraceState {
  tsRxChar,
  tsRxFlag,
  tsTxEmpty,
  tsCTS,
  tsDSR,
  tsRLSD,
  tsBreak,
  tsErr,
  tsRing,
  tsRx80Full,
  tsEvent1,
  tsEvent2
};
using TTraceStates = vx::EnumSet<TTraceState>;
enum TModemSignal { msCTS, msDSR, msRing, msRLSD };
using TModemSignals = vx::EnumSet<TModemSignal>;
enum TStreamProtocol { spNone, spXonXoff, spHardware };
enum TvxEnumPorts { epQuickAll, epFullInfo, epFullPresent };
enum TComStateFlag { fCtlHold, fDsrHold, fRlsHold, fXoffHold, fXOffSent, fEof, fTxim };
using TComStateFlags = vx::EnumSet<TComStateFlag>;

using TOnTraceEvent = std::function<void(vx::Object* Com, TTraceStates Event)>;
using TOnCommErrorEvent = std::function<void(vx::Object* Com, uint32_t CommCode, uint32_t SysError,
                                             TComStateFlags State, bool& flFlashBuffers)>;
using TOnSent = std::function<void(vx::Object* Com)>;

namespace vx {

// A control that shows a line state: the widgets' adapter sets the "checked"
// property of the control it wraps when the control's class has one (a check box,
// a radio button) and leaves other controls alone.
class MonitorControl {
 public:
  virtual ~MonitorControl() = default;
  virtual void SetChecked(bool Value) = 0;
};

// Opens a port by path; the serial component opens termios ports unless given
// another opener (tests give the fake).
using PortOpener = std::function<std::unique_ptr<SerialPort>(const std::string& Path, int& Error)>;

// The port settings dialog: edits Config in place and says whether the user
// confirmed. The widgets install one; without it ConfigDialog shows nothing.
using CommConfigDialogHandler =
    std::function<bool(const std::string& PortName, CommConfig& Config)>;
void SetCommConfigDialog(CommConfigDialogHandler Handler);

// The flow control of a line-settings record: the flag bits of each mode, and the
// mode the bits show. RS485 mode has RTS switched around each send instead.
void SetFlowControl(CommState& State, TStreamProtocol Protocol, bool RS485);
TStreamProtocol FlowControlOf(const CommState& State);
bool RS485Of(const CommState& State);

}  // namespace vx

namespace vx {
struct CommMessage;
}  // namespace vx
class TCommThread;
class TMsgThread;

class TvxCustomComm : public TvxBaseIO {
 public:
  explicit TvxCustomComm(TvxComponent* AOwner);
  ~TvxCustomComm() override;

  void Notification(TvxComponent* AComponent, TOperation Operation) override;
  void Open() override;
  void Close() override;
  void CloseDevice(THandle Handle) override;
  void StartThreadIO() override;
  void StopThreadIO() override;
  void KeepConnectionTimer(vx::Object* Sender) override;
  void SendChar(char Ch) override;
  void SendString(const std::string& S) override;
  void SendData(const char* Buff, uint32_t N) override;
  void ClearDeviceInput() override;
  void ClearDeviceOutput() override;
  void ClearDeviceBuffers() override;

  virtual std::string GetComName();
  virtual void ApplySettings();
  virtual void SetEventChar(char Value);
  virtual char GetEventChar();
  virtual void DoCommError(uint32_t CommCode, uint32_t SysError, TComStateFlags State);

  // Line settings, kept in the state record and pushed to an open port.
  uint32_t BaudRate() const { return CommCfg.Dcb.BaudRate; }
  void SetBaudRate(uint32_t Value);
  TParity Parity() const { return static_cast<TParity>(CommCfg.Dcb.Parity); }
  void SetParity(TParity Value);
  TStopBits StopBits() const { return static_cast<TStopBits>(CommCfg.Dcb.StopBits); }
  void SetStopBits(TStopBits Value);
  uint8_t ByteSize() const { return CommCfg.Dcb.ByteSize; }
  void SetByteSize(uint8_t Value);
  char EventChar() { return GetEventChar(); }
  TStreamProtocol StreamProtocol() const { return fProtocol; }
  void SetStreamProtocol(TStreamProtocol Value);
  bool RS485Mode() const { return fRS485Mode; }
  void SetRS485Mode(bool Value);
  const vx::CommConfig& GetCommConfig() const { return CommCfg; }
  void ApplyCommState();
  void ReadCommState();
  void ConfigDialog();

  // Time-outs and queues.
  uint32_t TimeoutRead() const { return fCommTimeouts.ReadIntervalTimeout; }
  void SetTimeoutRead(uint32_t Value);
  uint32_t TimeoutWrite() const { return fCommTimeouts.WriteTotalTimeoutConstant; }
  void SetTimeoutWrite(uint32_t Value);
  const vx::CommTimeouts& CommTimeouts() const { return fCommTimeouts; }
  void ApplyTimeouts(const vx::CommTimeouts& Value);
  uint16_t BufferInSize() const { return fBufferInSize; }
  void SetBufferInSize(uint16_t Value);
  uint16_t BufferOutSize() const { return fBufferOutSize; }
  void SetBufferOutSize(uint16_t Value);

  // Events watched and reported.
  TTraceStates TraceStates() const { return TTraceStates::FromBits(fTraceStates.load()); }
  void SetTraceStates(TTraceStates Value);
  const TOnSent& OnAfterSend() const { return fOnSent; }
  void SetOnAfterSend(TOnSent Value) { fOnSent = std::move(Value); }
  const TOnTraceEvent& OnTraceState() const { return fOnTraceState; }
  void SetOnTraceState(TOnTraceEvent Value) { fOnTraceState = std::move(Value); }
  const TOnCommErrorEvent& OnCommError() const { return fOnCommError; }
  void SetOnCommError(TOnCommErrorEvent Value) { fOnCommError = std::move(Value); }
  // Monitors: controls that show a modem line (see vx::MonitorControl).
  TvxComponent* MonitorCTS() const { return fMonitorCTS; }
  void SetMonitorCTS(TvxComponent* Value) { SetMonitor(fMonitorCTS, Value); }
  TvxComponent* MonitorDSR() const { return fMonitorDSR; }
  void SetMonitorDSR(TvxComponent* Value) { SetMonitor(fMonitorDSR, Value); }
  TvxComponent* MonitorRLSD() const { return fMonitorRLSD; }
  void SetMonitorRLSD(TvxComponent* Value) { SetMonitor(fMonitorRLSD, Value); }
  TvxComponent* MonitorRing() const { return fMonitorRing; }
  void SetMonitorRing(TvxComponent* Value) { SetMonitor(fMonitorRing, Value); }
  void DoTraceState(vx::Object* Sender, TTraceStates Event);

  // Transfers.
  void SendAheadChar(char Ch);
  // Reads Len bytes, waiting as the time-outs say; the result is what was read.
  uint32_t Read(char* Buffer, uint32_t Len);
  uint32_t ReadAll(char* Buffer);
  int ReadMax(char* Buffer, int MaxLen);
  std::string ReadString();
  uint32_t ReadyForRead();
  uint32_t NotYetSend();
  uint32_t TotalReceived() const { return fTotalReceived.load(); }
  uint32_t TotalSent() const { return fTotalSent.load(); }
  // Bounded by the write time-outs, or by the time the line needs (and a grace)
  // without them; output that does not leave in time is reported as a failed write.
  void FlushOutputBuffer() override;

  // Modem lines.
  void SetStateDTR(bool State);
  void SetStateRTS(bool State);
  void SetStateX(bool State);
  void SetStateBreak(bool State);
  TModemSignals ModemSignals();
  bool WaitForSignal(TModemSignal Signal, uint32_t Ms);
  // Both end early when the port closes or is lost.
  bool WaitForBytes(uint32_t Count, uint32_t Ms);

  std::string ComName() { return GetComName(); }
  const std::string& LastErrorString() const { return fLastErrorString; }
  // Why the last open failed, as an errno value (EBUSY: another program holds
  // the port; EACCES: the user may not open it; ENOENT: there is no such port;
  // ENOTTY: it is no serial port); 0 after an open that succeeded. A program
  // that runs unattended tells these apart, where LastErrorString is for people.
  int OpenError() const { return fOpenError; }
  const vx::CommProperties* CommProp();

 protected:
  // Opens and configures the port; Report false only logs a failure (the
  // keep-connection tick tries quietly).
  bool OpenPort(bool Report);
  void AllocReceiveBuffer();
  void FreeReceiveBuffer();
  static void SetMonitorState(TvxComponent* Control, bool Value);

  // The open port; the descendant's OpenDevice opens it.
  std::unique_ptr<vx::SerialPort> port_;
  // The reason of the last failed OpenDevice (errno).
  int fOpenError = 0;
  vx::CommConfig CommCfg;

 private:
  friend class TMsgThread;
  // The event path: one message of the event thread, on the main thread or the
  // message thread.
  void HandleCommEvent(const vx::CommMessage& Msg);
  // Closes the port; ByUser false: it was lost, and the keep-connection tick starts
  // when asked for.
  void InternalClose(bool ByUser);
  bool RtsByHand() const { return fRS485Mode && fIsNotSupportRS485; }
  void RaiseRtsForSend();
  // After the line settings reached the port: who switches RTS in RS485 mode, logged.
  void NoteRtsSwitching();
  // Writes through the port; what left counts, also when the rest could not go.
  bool WriteToPort(const char* Data, uint32_t Len);
  // Logs and reports a write or drain that failed (errno Error).
  void WriteFailed(int Error, const std::string& What);
  uint32_t EventMask() const;
  void SetMonitor(TvxComponent*& Field, TvxComponent* Value);
  // A port found lost on the event path is closed on the main thread, where its
  // listeners and the keep-connection timer live.
  void PortLost();
  // WaitForBytes from inside the event path, where the event thread watches the port.
  bool WaitForBytesInHandler(uint32_t Count, uint32_t Ms);

  std::shared_ptr<TMsgThread> MsgThread;
  // Message threads stopped from inside their own work, ended at the next chance.
  std::vector<std::shared_ptr<TMsgThread>> retiredMsgThreads_;
  std::unique_ptr<TCommThread> CommThread;
  vx::CommStatus Stat;
  vx::CommProperties ComProp;
  vx::CommTimeouts fCommTimeouts;
  std::string fLastErrorString;
  // The counters and the trace states are read by the main thread while the event
  // path, which may run on the message thread, changes them.
  std::atomic<uint32_t> fTotalSent{0};
  std::atomic<uint32_t> fTotalReceived{0};
  TOnSent fOnSent;
  std::atomic<uint32_t> fTraceStates{0};
  uint16_t fBufferOutSize = 0;
  uint16_t fBufferInSize = 0;
  // Shared with the event path that reads into it, so that a handler closing or
  // reopening the port does not free the bytes still being passed on.
  std::shared_ptr<std::vector<char>> glBuffer;
  bool fRS485Mode = false;
  TvxComponent* fMonitorRLSD = nullptr;
  TvxComponent* fMonitorRing = nullptr;
  TvxComponent* fMonitorCTS = nullptr;
  TvxComponent* fMonitorDSR = nullptr;
  bool fIsNotSupportRS485 = true;
  TStreamProtocol fProtocol = spNone;
  TOnTraceEvent fOnTraceState;
  TOnCommErrorEvent fOnCommError;
  // Received bytes counted while they still wait in the input queue; a read by
  // the application takes from them.
  std::atomic<uint32_t> countedUnread_{0};
  // Set whenever bytes arrive, so that a wait for bytes wakes at once.
  vx::Event rxArrived_;
  bool destroying_ = false;
  bool closing_ = false;
};

class TvxCustomSerialComm : public TvxCustomComm {
 public:
  explicit TvxCustomSerialComm(TvxComponent* AOwner);

  THandle OpenDevice() override;
  void SetDeviceIndex(int Value) override;
  int GetDeviceIndex() override;
  void DeviceListLoad() override;
  void Update() override;
  std::string GetComName() override;
  // The port number and line settings as one 49-byte value below a settings key,
  // and back; the full port number and the time-outs go beside it.
  virtual void SaveConfig(vx::SettingsScope Root, const std::string& Key, const std::string& Name);
  virtual void LoadConfig(vx::SettingsScope Root, const std::string& Key, const std::string& Name);
  // The plug-and-play identification of an external serial device ("(" ... ")").
  virtual std::string GetPNPDeviceString();
  // Checks that a device answers on the modem lines (DSR follows DTR).
  virtual void InitDeviceConnect();

  // The port: by number (n is /dev/ttyS<n-1> unless the device list has it), or by
  // path, for ports no list shows (pseudo-terminals, /dev/serial/by-id links).
  uint16_t ComPortNo() const { return fComPortNo; }
  void SetComPortNo(uint16_t Value);
  TComPort ComPort() const;
  void SetComPort(TComPort Value);
  const std::string& PortName() const { return fPortName; }
  void SetPortName(const std::string& Value);
  TvxEnumPorts EnumPorts() const { return fEnumPorts; }
  void SetEnumPorts(TvxEnumPorts Value) { fEnumPorts = Value; }
  // The folder below which the port list is read (sys/class/tty, udev's records):
  // empty for this machine; tests give a recorded one.
  void SetPortListRoot(const std::string& Value) { portListRoot_ = Value; }
  // Adopts a port descriptor opened elsewhere and opens with it; closing closes it.
  void SetExtHandle(THandle aHandle);
  void SetPortOpener(vx::PortOpener Value) { fPortOpener = std::move(Value); }

 private:
  uint16_t fComPortNo = 1;
  THandle fExtHandle = 0;
  TvxEnumPorts fEnumPorts = epQuickAll;
  std::string fPortName;
  vx::PortOpener fPortOpener;
  std::string portListRoot_;
};

class TvxComm : public TvxCustomSerialComm {
 public:
  using TvxCustomSerialComm::TvxCustomSerialComm;
};
