/*
 * Implements the serial-port component. TvxCustomComm keeps the line settings in CommCfg.Dcb and
 * the flow-control choice in fProtocol and fRS485Mode, and pushes them to its vx::SerialPort
 * (port_) whenever the port is active; TvxCustomSerialComm chooses the device and opens it.
 * OpenPort runs the base open, then allocates the receive buffer, applies queues, timeouts, line
 * state and event mask, and starts the I/O threads. InternalClose undoes this and, after a loss
 * the user did not ask for, starts keep-connection retries through KeepConnectionTimer. Reads,
 * writes, purges and line changes go straight to port_.
 */
#include <vxcommlib/serial/vxcomm.h>
#include "vxcomm_p.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <vxcommlib/platform/text.h>
#include <vxcommlib/platform/ticks.h>

namespace {

namespace flag = vx::commflag;

// The DTR and RTS controls are multi-bit fields placed at their shifts within the flag word.
constexpr uint32_t kDtrOn = vx::kDtrControlEnable << flag::DtrControlShift;
constexpr uint32_t kRtsOn = vx::kRtsControlEnable << flag::RtsControlShift;
// The flag words of the flow-control modes; each has DTR on.
constexpr uint32_t kFlagsNone = flag::Binary | kDtrOn | kRtsOn;
// Xon/Xoff is the plain word plus both software-flow bits, so it contains every bit of kFlagsNone.
constexpr uint32_t kFlagsXonXoff = kFlagsNone | flag::OutX | flag::InX;
// Hardware mode drops RTS enable for RTS handshake and adds CTS output flow.
constexpr uint32_t kFlagsHardware =
    flag::Binary | kDtrOn | flag::OutxCtsFlow | (vx::kRtsControlHandshake << flag::RtsControlShift);
// In RS485 mode RTS is set to toggle, and no handshake bits are set.
constexpr uint32_t kFlagsRS485 =
    flag::Binary | kDtrOn | (vx::kRtsControlToggle << flag::RtsControlShift);
// The bits that the flow-control modes leave alone, the upper bit of the DTR
// field among them.
constexpr uint32_t kKeptFlags = flag::Parity | flag::OutxDsrFlow |
                                (vx::kDtrControlHandshake << flag::DtrControlShift) |
                                flag::DsrSensitivity | flag::TXContinueOnXoff | flag::ErrorChar |
                                flag::Null | flag::AbortOnError;

}  // namespace

namespace vx {
namespace {

CommConfigDialogHandler& ConfigDialogHandler() {
  static CommConfigDialogHandler handler;
  return handler;
}

}  // namespace

void SetCommConfigDialog(CommConfigDialogHandler Handler) {
  ConfigDialogHandler() = std::move(Handler);
}

void SetFlowControl(CommState& State, TStreamProtocol Protocol, bool RS485) {
  // Every bit outside kKeptFlags is cleared first, so no bit of the earlier mode survives; RS485
  // takes precedence over any protocol.
  State.Flags &= kKeptFlags;
  if (RS485)
    State.Flags |= kFlagsRS485;
  else if (Protocol == spXonXoff)
    State.Flags |= kFlagsXonXoff;
  else if (Protocol == spHardware)
    State.Flags |= kFlagsHardware;
  else
    State.Flags |= kFlagsNone;
}

TStreamProtocol FlowControlOf(const CommState& State) {
  // Xon/Xoff is tested first because its word is a superset of the plain one. A word matching
  // neither mode, the RS485 word included, reads as spNone.
  if ((State.Flags & kFlagsXonXoff) == kFlagsXonXoff) return spXonXoff;
  if ((State.Flags & kFlagsHardware) == kFlagsHardware) return spHardware;
  return spNone;
}

bool RS485Of(const CommState& State) {
  return (State.Flags & kFlagsRS485) == kFlagsRS485;
}

}  // namespace vx

// ---------------------------------------------------------------------------
// TvxCustomComm: construction, line settings, opening and closing

TvxCustomComm::TvxCustomComm(TvxComponent* AOwner) : TvxBaseIO(AOwner) {
  SetUseMainThread(true);
  SetBufferInSize(8192);
  SetBufferOutSize(8192);
}

TvxCustomComm::~TvxCustomComm() {
  // This is set first so that a pending keep-connection tick gives up. The terminal, data
  // processor and trace callback are detached before Close, whose trace notification would
  // otherwise reach them.
  destroying_ = true;
  SetTerminal(nullptr);
  SetDataProcessor(nullptr);
  fOnTraceState = nullptr;
  Close();
  StopThreadIO();
}

void TvxCustomComm::Notification(TvxComponent* AComponent, TOperation Operation) {
  TvxBaseIO::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  // A monitor control being removed is forgotten, so DoTraceState never touches it afterwards.
  for (TvxComponent** monitor : {&fMonitorCTS, &fMonitorDSR, &fMonitorRLSD, &fMonitorRing})
    if (*monitor == AComponent) *monitor = nullptr;
}

void TvxCustomComm::SetBaudRate(uint32_t Value) {
  CommCfg.Dcb.BaudRate = Value;
  ApplyCommState();
}

void TvxCustomComm::SetParity(TParity Value) {
  CommCfg.Dcb.Parity = static_cast<vx::CommParity>(Value);
  // The Parity flag bit follows the chosen parity, so parity checking is off for pNone and on for
  // the others.
  if (Value == pNone)
    CommCfg.Dcb.Flags &= ~vx::commflag::Parity;
  else
    CommCfg.Dcb.Flags |= vx::commflag::Parity;
  ApplyCommState();
}

void TvxCustomComm::SetStopBits(TStopBits Value) {
  CommCfg.Dcb.StopBits = static_cast<uint8_t>(Value);
  ApplyCommState();
}

void TvxCustomComm::SetByteSize(uint8_t Value) {
  // Sizes outside 4..8 fall back to 8: 9 gives 8, while 7 stays 7.
  CommCfg.Dcb.ByteSize = (Value >= 4 && Value <= 8) ? Value : 8;
  ApplyCommState();
}

void TvxCustomComm::SetEventChar(char Value) {
  CommCfg.Dcb.EvtChar = Value;
  ApplyCommState();
}

char TvxCustomComm::GetEventChar() {
  return CommCfg.Dcb.EvtChar;
}

void TvxCustomComm::SetStreamProtocol(TStreamProtocol Value) {
  fProtocol = Value;
  ApplyCommState();
}

void TvxCustomComm::SetRS485Mode(bool Value) {
  fRS485Mode = Value;
  ApplyCommState();
}

void TvxCustomComm::ApplyCommState() {
  auto& dcb = CommCfg.Dcb;
  // The flow bits are rebuilt from fProtocol and fRS485Mode on every call, so flow bits set
  // directly in CommCfg.Dcb do not last.
  vx::SetFlowControl(dcb, fProtocol, fRS485Mode);
  dcb.XonLim = 80;
  dcb.XoffLim = 200;
  dcb.XonChar = vx::kXonChar;
  dcb.XoffChar = vx::kXoffChar;
  // While the port is closed only CommCfg changes; ApplySettings pushes it when the port opens.
  if (GetActive() && port_) {
    port_->SetState(dcb);
    NoteRtsSwitching();
  }
}

void TvxCustomComm::NoteRtsSwitching() {
  // Known only now: a driver may refuse the mode it said it had.
  fIsNotSupportRS485 = !port_->Properties().RS485;
  if (!fRS485Mode) return;
  WriteLog(dlDetail, fIsNotSupportRS485
                         ? "RTS is switched around each send by hand: the driver has no RS485 mode"
                         : "RTS is switched around each send by the driver (RS485 mode)");
}

void TvxCustomComm::ReadCommState() {
  if (GetActive() && port_) port_->GetState(CommCfg.Dcb);
  // The mode fields are derived from the flag word whether or not the port is open.
  fProtocol = vx::FlowControlOf(CommCfg.Dcb);
  fRS485Mode = vx::RS485Of(CommCfg.Dcb);
}

void TvxCustomComm::ConfigDialog() {
  ReadCommState();
  const auto& dialog = vx::ConfigDialogHandler();
  // A cancelled dialog leaves the settings as they were, whatever it changed.
  vx::CommConfig edited = CommCfg;
  // With no handler installed, or when the dialog returns false, nothing changes.
  if (!dialog || !dialog(GetComName(), edited)) return;
  CommCfg = edited;
  if (GetActive() && port_) {
    port_->SetState(CommCfg.Dcb);
    NoteRtsSwitching();
  }
  // The state is read back from the port, so the mode fields match what the driver holds.
  ReadCommState();
}

void TvxCustomComm::SetTimeoutRead(uint32_t Value) {
  vx::CommTimeouts t = fCommTimeouts;
  t.ReadIntervalTimeout = Value;
  ApplyTimeouts(t);
}

void TvxCustomComm::SetTimeoutWrite(uint32_t Value) {
  vx::CommTimeouts t = fCommTimeouts;
  t.WriteTotalTimeoutConstant = Value;
  ApplyTimeouts(t);
}

void TvxCustomComm::ApplyTimeouts(const vx::CommTimeouts& Value) {
  fCommTimeouts = Value;
  if (IsOpen() && port_) port_->SetTimeouts(Value);
}

void TvxCustomComm::SetBufferInSize(uint16_t Value) {
  // An open port gets the new size at once, paired with the stored size of the other queue, before
  // the value is stored.
  if (IsOpen() && port_) port_->SetQueues(Value, fBufferOutSize);
  fBufferInSize = Value;
}

void TvxCustomComm::SetBufferOutSize(uint16_t Value) {
  if (IsOpen() && port_) port_->SetQueues(fBufferInSize, Value);
  fBufferOutSize = Value;
}

std::string TvxCustomComm::GetComName() {
  return "Unknown";
}

void TvxCustomComm::ApplySettings() {
  uint32_t errors = 0;
  // Errors still pending on the port are read and cleared before the settings go in.
  port_->ClearError(&errors, nullptr);
  port_->SetQueues(fBufferInSize, fBufferOutSize);
  ApplyTimeouts(fCommTimeouts);
  ApplyCommState();
}

void TvxCustomComm::AllocReceiveBuffer() {
  // The buffer holds at least 8192 bytes: an input size of 1024 gives 8192, and 16384 gives 16384.
  glBuffer = std::make_shared<std::vector<char>>(std::max<size_t>(fBufferInSize, 8192), 0);
}

void TvxCustomComm::FreeReceiveBuffer() {
  glBuffer.reset();
}

void TvxCustomComm::Open() {
  OpenPort(true);
}

bool TvxCustomComm::OpenPort(bool Report) {
  // Close first also stops keep-connection retries and drops any earlier port.
  Close();
  fTotalReceived = 0;
  fTotalSent = 0;
  countedUnread_ = 0;
  // fOpenError is cleared so that only this attempt's error is reported.
  fOpenError = 0;
  TvxBaseIO::Open();
  if (!IsOpen()) {
    const std::string name = GetComName();
    // Two lines: which port, and why (with the group to join when access was refused).
    fLastErrorString = vx::Format("Device \"%s\" Open Error !!!\n%s", name,
                                  vx::SerialOpenErrorText(name, fOpenError));
    // Report is false for keep-connection retries, which log the failure instead of raising it.
    if (Report) DoFatalErrors(1, 0, fLastErrorString, false);
    return false;
  }
  // The buffer exists before the threads start, since they read into it, and all settings are on
  // the port before the threads watch it.
  AllocReceiveBuffer();
  WriteLogFmt(dlSimple, "The port %s is opened succesfully", GetComName());
  ApplySettings();
  SetTraceStates(TraceStates());
  StartThreadIO();
  // Before the listeners hear of it: a port lost while they handle the opening
  // (a device initialisation waits for replies) starts keep-connection anew.
  KeepConnectionStop();
  DoNotify(ncDeviceOpened);
  return true;
}

void TvxCustomComm::Close() {
  // A port the user closes must stay closed, even when it was lost before.
  KeepConnectionStop();
  // If InternalClose or StopThreadIO throws, only the base close is tried, and any error from it
  // is dropped.
  if (IsOpen()) {
    try {
      InternalClose(true);
      StopThreadIO();
      WriteLog(dlSimple, "The port is closed succesfully");
    } catch (...) {
      try {
        TvxBaseIO::Close();
      } catch (...) {
      }
    }
  }
  try {
    DoTraceState(this, {tsTxEmpty});
  } catch (...) {
    // Close never raises.
  }
}

void TvxCustomComm::InternalClose(bool ByUser) {
  // A close under way waits for the threads with the main loop running; a close
  // asked for meanwhile is that same close.
  if (!IsOpen() || closing_) return;
  // The guard resets closing_ on every exit, exceptions included.
  closing_ = true;
  const struct Closed {
    bool& flag;
    ~Closed() { flag = false; }
  } closed{closing_};
  // A close by the user discards unsent output rather than waiting for it to leave.
  if (ByUser && NotYetSend() > 0) ClearDeviceBuffers();
  // The threads read into the receive buffer and wait on the port: they end first.
  StopThreadIO();
  FreeReceiveBuffer();
  TvxBaseIO::Close();
  // A wait for bytes looks again, and finds the port closed.
  rxArrived_.Set();
  DoNotify(ncDeviceClosed);
  // Retries are scheduled only after a loss the user did not ask for, and only while
  // KeepConnection is on.
  if (KeepConnection() && !ByUser) KeepConnectionStart();
}

void TvxCustomComm::CloseDevice(THandle) {
  // The threads stop before the port they wait on is closed.
  StopThreadIO();
  if (port_) port_->Close();
  port_.reset();
}

void TvxCustomComm::KeepConnectionTimer(vx::Object*) {
  // Each tick stops the timer first, so attempts never overlap; a failed attempt starts it again.
  KeepConnectionStop();
  if (destroying_) return;
  WriteLog(dlDetail, "Try to keep connection ...");
  if (!KeepConnection() || IsOpen()) return;
  if (OpenPort(false)) return;
  // Still gone (the modem is unplugged): try again at the next tick.
  WriteLogFmt(dlDetail, "The port %s could not be opened again: %s", GetComName(),
              vx::SerialOpenErrorText(GetComName(), fOpenError));
  KeepConnectionStart();
}

const vx::CommProperties* TvxCustomComm::CommProp() {
  // While closed, the last known properties are returned.
  if (IsOpen() && port_) ComProp = port_->Properties();
  return &ComProp;
}

// ---------------------------------------------------------------------------
// Transfers

void TvxCustomComm::RaiseRtsForSend() {
  if (RtsByHand()) SetStateRTS(true);
}

bool TvxCustomComm::WriteToPort(const char* Data, uint32_t Len) {
  RaiseRtsForSend();
  uint32_t done = 0;
  const bool ok = port_->Write(Data, Len, done);
  // errno is copied right after Write, before the bookkeeping calls below can change it.
  const int error = errno;
  // Bytes of a partial write are counted as sent too.
  fTotalSent += done;
  if (!ok) WriteFailed(error, vx::Format("Only %u of %u bytes were written in time", done, Len));
  return ok;
}

void TvxCustomComm::WriteFailed(int Error, const std::string& What) {
  if (Error == ETIMEDOUT) {
    // A device that never takes its bytes: say what the user can check.
    fLastErrorString = What +
                       ": the device holds it back (is it switched on, and is its CTS line "
                       "connected when hardware flow control is used?)";
    WriteLog(dlSimple, fLastErrorString);
  }
  // Every failure reaches DoCommError, which also lowers RTS when it is switched by hand; only a
  // timeout adds explanatory text.
  DoCommError(0, static_cast<uint32_t>(Error), {});
}

void TvxCustomComm::SendChar(char Ch) {
  if (!IsOpen()) return;
  WriteLogFmt(dlDebug, "Try to send char %2Xh ...",
              static_cast<unsigned>(static_cast<uint8_t>(Ch)));
  WriteToPort(&Ch, 1);
}

void TvxCustomComm::SendAheadChar(char Ch) {
  if (!IsOpen()) return;
  RaiseRtsForSend();
  if (port_->TransmitChar(Ch))
    ++fTotalSent;
  else
    WriteFailed(errno, "The byte ahead was not written in time");
}

void TvxCustomComm::SendString(const std::string& S) {
  if (!IsOpen() || S.empty()) return;
  WriteLogFmt(dlDebug, "Try to send string %s ...", vx::Latin1ToUtf8(S));
  WriteToPort(S.data(), static_cast<uint32_t>(S.size()));
}

void TvxCustomComm::SendData(const char* Buff, uint32_t N) {
  if (!IsOpen()) return;
  WriteLogFmt(dlDebug, "Try to send the data with %d length ...", N);
  if (WriteToPort(Buff, N)) WriteLog(dlDebug, "... the data transmittion is OK!");
}

uint32_t TvxCustomComm::ReadyForRead() {
  vx::CommStatus status;
  // The error bits stay for the event path to report.
  if (!IsOpen() || !port_ || !port_->ClearError(nullptr, &status)) return 0;
  return status.cbInQue;
}

uint32_t TvxCustomComm::NotYetSend() {
  vx::CommStatus status;
  if (!IsOpen() || !port_ || !port_->ClearError(nullptr, &status)) return 0;
  return status.cbOutQue;
}

uint32_t TvxCustomComm::Read(char* Buffer, uint32_t Len) {
  if (!IsOpen() || !port_ || Len == 0) return 0;
  uint32_t done = 0;
  port_->Read(Buffer, Len, done);
  const uint32_t counted = countedUnread_;
  // The count decreases with saturation: 3 counted and 5 read leaves 0 rather than wrapping.
  countedUnread_ = counted - std::min(counted, done);
  return done;
}

uint32_t TvxCustomComm::ReadAll(char* Buffer) {
  return Read(Buffer, ReadyForRead());
}

int TvxCustomComm::ReadMax(char* Buffer, int MaxLen) {
  // A negative MaxLen counts as 0, and Read returns 0 for a zero length.
  const uint32_t n = std::min<uint32_t>(ReadyForRead(), static_cast<uint32_t>(std::max(MaxLen, 0)));
  return static_cast<int>(Read(Buffer, n));
}

std::string TvxCustomComm::ReadString() {
  std::string result(ReadyForRead(), '\0');
  // The string is cut to what Read delivered, which can be less than announced.
  result.resize(Read(result.data(), static_cast<uint32_t>(result.size())));
  return result;
}

void TvxCustomComm::ClearDeviceInput() {
  if (!IsOpen()) return;
  port_->Purge(vx::PURGE_RXABORT | vx::PURGE_RXCLEAR);
}

void TvxCustomComm::ClearDeviceOutput() {
  if (!IsOpen()) return;
  port_->Purge(vx::PURGE_TXABORT | vx::PURGE_TXCLEAR);
  // Nothing is left to send, so RTS switched by hand goes down.
  if (RtsByHand()) SetStateRTS(false);
}

void TvxCustomComm::ClearDeviceBuffers() {
  if (!IsOpen()) return;
  port_->Purge(vx::PURGE_TXABORT | vx::PURGE_RXABORT | vx::PURGE_TXCLEAR | vx::PURGE_RXCLEAR);
  if (RtsByHand()) SetStateRTS(false);
}

void TvxCustomComm::FlushOutputBuffer() {
  if (!IsOpen()) return;
  const uint32_t queued = NotYetSend();
  // The time limit comes from the write timeouts, the baud rate and the number of bytes still
  // queued.
  const uint32_t limit = vx::WriteTimeLimitMs(fCommTimeouts, BaudRate(), queued);
  if (!port_->Drain(limit))
    WriteFailed(errno, vx::Format("The output of %u bytes did not leave the port within %u ms",
                                  queued, limit));
}

// ---------------------------------------------------------------------------
// Modem lines, waits, trace states, errors

void TvxCustomComm::SetStateDTR(bool State) {
  if (!IsOpen()) return;
  port_->SetDtr(State);
  // A DTR change is reported as a DSR trace event, so the monitors refresh.
  DoTraceState(this, {tsDSR});
}

void TvxCustomComm::SetStateRTS(bool State) {
  if (!IsOpen()) return;
  port_->SetRts(State);
  // An RTS change is reported as a CTS trace event, so the monitors refresh.
  DoTraceState(this, {tsCTS});
}

void TvxCustomComm::SetStateX(bool State) {
  if (IsOpen()) port_->SetXon(State);
}

void TvxCustomComm::SetStateBreak(bool State) {
  if (IsOpen()) port_->SetBreak(State);
}

TModemSignals TvxCustomComm::ModemSignals() {
  TModemSignals result;
  uint32_t status = 0;
  if (!IsOpen() || !port_ || !port_->GetModemStatus(status)) return result;
  if (status & vx::MS_CTS_ON) result.Include(msCTS);
  if (status & vx::MS_DSR_ON) result.Include(msDSR);
  if (status & vx::MS_RING_ON) result.Include(msRing);
  if (status & vx::MS_RLSD_ON) result.Include(msRLSD);
  return result;
}

bool TvxCustomComm::WaitForSignal(TModemSignal Signal, uint32_t Ms) {
  if (!IsOpen()) return false;
  const uint32_t start = vx::GetTickCount();
  // The signal is checked at least once, even with Ms 0. The unsigned tick difference stays
  // correct across a wrap, and the line is polled every 5 ms while main-thread events run.
  do {
    if (ModemSignals().Contains(Signal)) return true;
    vx::SleepProcessing(5);
  } while (vx::GetTickCount() - start <= Ms && IsOpen());
  return false;
}

bool TvxCustomComm::WaitForBytes(uint32_t Count, uint32_t Ms) {
  if (!IsOpen()) return false;
  // Inside the event path the event thread waits for the handler: nothing reports
  // arrivals unless it is asked to watch the port.
  if (MsgThread && MsgThread->IsBusyWithCaller()) return WaitForBytesInHandler(Count, Ms);
  // Without a receiver the event path now leaves the bytes in the input queue.
  const TTraceStates kept = TraceStates();
  // tsRxChar is off only during the loop below and is restored at its one exit.
  TTraceStates without = kept;
  without.Exclude(tsRxChar);
  SetTraceStates(without);
  const uint32_t start = vx::GetTickCount();
  bool result = false;
  while (IsOpen()) {
    if (ReadyForRead() >= Count) {
      result = true;
      break;
    }
    const uint32_t elapsed = vx::GetTickCount() - start;
    // The wait lasts Ms - elapsed + 1: with Ms 200 and 50 elapsed it is at most 151 ms, so the
    // last check falls just past the limit.
    if (elapsed > Ms) break;
    // Arriving bytes end the wait at once, and so does the port closing; the main
    // thread's events run meanwhile.
    vx::WaitProcessing(rxArrived_, Ms - elapsed + 1, [this] { return !IsOpen(); });
  }
  SetTraceStates(kept);
  return result;
}

bool TvxCustomComm::WaitForBytesInHandler(uint32_t Count, uint32_t Ms) {
  vx::CommGate& gate = CommThread->Gate();
  // The life token shows whether the component was destroyed while events ran inside the wait.
  const std::weak_ptr<void> alive = LifeToken();
  const uint32_t start = vx::GetTickCount();
  bool result = false;
  for (;;) {
    if (ReadyForRead() >= Count) {
      result = true;
      break;
    }
    const uint32_t elapsed = vx::GetTickCount() - start;
    if (elapsed > Ms || gate.Lost()) break;
    // The event thread is asked again each round to report when Count bytes are waiting.
    gate.Watch(Count);
    vx::WaitProcessing(rxArrived_, Ms - elapsed + 1,
                       [&] { return alive.expired() || !IsOpen() || gate.Lost(); });
    // Closed meanwhile (by the main thread's events): the gate went with the threads.
    if (alive.expired() || !IsOpen() || !MsgThread || !MsgThread->IsBusyWithCaller()) return false;
  }
  // Unwatch and Wake run only after a normal end of the loop; the early return skips them.
  gate.Unwatch();
  port_->Wake();
  return result;
}

void TvxCustomComm::SetMonitor(TvxComponent*& Field, TvxComponent* Value) {
  Field = Value;
  // FreeNotification makes Notification clear the field when that control is destroyed.
  if (Value) FreeNotification(Value);
}

void TvxCustomComm::SetMonitorState(TvxComponent* Control, bool Value) {
  // Controls that are not a MonitorControl are left alone.
  if (auto* monitor = dynamic_cast<vx::MonitorControl*>(Control)) monitor->SetChecked(Value);
}

void TvxCustomComm::DoTraceState(vx::Object* Sender, TTraceStates Event) {
  const TModemSignals signals = ModemSignals();
  if (fMonitorCTS) SetMonitorState(fMonitorCTS, signals.Contains(msCTS));
  if (fMonitorDSR) SetMonitorState(fMonitorDSR, signals.Contains(msDSR));
  if (fMonitorRLSD) SetMonitorState(fMonitorRLSD, signals.Contains(msRLSD));
  // The ring monitor stays on: the application clears it.
  if (Event.Contains(tsRing) && fMonitorRing) SetMonitorState(fMonitorRing, true);
  if (fOnTraceState) fOnTraceState(Sender, Event);
}

uint32_t TvxCustomComm::EventMask() const {
  // Entry i answers trace state i. EV_RXCHAR is in every mask whatever the states, and the first
  // entry adds nothing.
  static constexpr uint32_t kBits[] = {0,           vx::EV_RXFLAG,   vx::EV_TXEMPTY, vx::EV_CTS,
                                       vx::EV_DSR,  vx::EV_RLSD,     vx::EV_BREAK,   vx::EV_ERR,
                                       vx::EV_RING, vx::EV_RX80FULL, vx::EV_EVENT1,  vx::EV_EVENT2};
  const TTraceStates states = TraceStates();
  uint32_t mask = vx::EV_RXCHAR;
  for (int i = tsRxChar; i <= tsEvent2; ++i)
    if (states.Contains(static_cast<TTraceState>(i))) mask |= kBits[i];
  // With RTS by hand, the drained output is when RTS goes down again.
  if (RtsByHand()) mask |= vx::EV_TXEMPTY;
  return mask;
}

void TvxCustomComm::SetTraceStates(TTraceStates Value) {
  // On an open port the new mask applies at once; otherwise OpenPort applies it.
  fTraceStates = Value.Bits();
  if (IsOpen() && port_) port_->SetMask(EventMask());
}

void TvxCustomComm::DoCommError(uint32_t CommCode, uint32_t SysError, TComStateFlags State) {
  if (RtsByHand()) SetStateRTS(false);
  bool flFlashBuffers = false;
  WriteLogFmt(dlDetail, "Communication Error %d:%d %X", CommCode, SysError, State.Bits());
  // The handler may set flFlashBuffers to true to have both device buffers purged.
  if (fOnCommError) fOnCommError(this, CommCode, SysError, State, flFlashBuffers);
  if (flFlashBuffers) ClearDeviceBuffers();
}

// ---------------------------------------------------------------------------
// TvxCustomSerialComm

TvxCustomSerialComm::TvxCustomSerialComm(TvxComponent* AOwner) : TvxCustomComm(AOwner) {
  sLogPrefix = "vxComm: ";
  // No port is touched: the starting state is empty and the setters fill it.
  SetComPort(cpCOM1);
  SetBaudRate(19200);
  SetByteSize(8);
  SetParity(pNone);
  SetStopBits(sbOne);
  SetStreamProtocol(spHardware);
  SetEventChar(0);
}

THandle TvxCustomSerialComm::OpenDevice() {
  std::unique_ptr<vx::SerialPort> port;
  int error = 0;
  if (fExtHandle != 0) {
    // An external handle is adopted once: fExtHandle is cleared whatever the outcome, so the next
    // open uses the port name.
    port = vx::AdoptSerialPort(static_cast<int>(fExtHandle), error);
  } else {
    const std::string path = GetComName();
    // fPortOpener, when set, opens the port in place of OpenSerialPort.
    port = fPortOpener ? fPortOpener(path, error) : vx::OpenSerialPort(path, error);
  }
  fOpenError = error;
  fExtHandle = 0;
  if (!port) return INVALID_HANDLE_VALUE;
  port_ = std::move(port);
  return port_->Handle();
}

std::string TvxCustomSerialComm::GetComName() {
  // An explicit name wins, then the device list's entry, then the numbered UART: port 1 gives
  // /dev/ttyS0, and 0 gives an empty name.
  if (!fPortName.empty()) return fPortName;
  const int index = GetDeviceIndex();
  if (index >= 0) return GetDevice(index)->PortName;
  // Port n is the n-th UART, as Linux numbers them from 0.
  return fComPortNo == 0 ? std::string() : vx::Format("/dev/ttyS%u", fComPortNo - 1);
}

int TvxCustomSerialComm::GetDeviceIndex() {
  // Without a name, the list is searched by port number.
  if (fPortName.empty()) return IndexOfDeviceData(fComPortNo);
  for (int i = 0; i < GetDeviceCount(); ++i)
    if (GetDevice(i)->PortName == fPortName) return i;
  return -1;
}

void TvxCustomSerialComm::SetDeviceIndex(int Value) {
  if (Value < 0 || Value >= GetDeviceCount()) return;
  // The port number is the low 16 bits of the entry's Data.
  SetComPortNo(static_cast<uint16_t>(GetDevice(Value)->Data & 0xFFFF));
}

void TvxCustomSerialComm::SetComPortNo(uint16_t Value) {
  const bool active = GetActive();
  // The port is closed during the change and reopened on the new device if it was active.
  SetActive(false);
  fComPortNo = Value;
  fPortName.clear();
  SetActive(active);
  DoNotify(ncDeviceListChanged);
}

TComPort TvxCustomSerialComm::ComPort() const {
  // Only 1..8 map onto the enum, so number 3 gives value 2; 0 and anything above 8 give cpCOMxx.
  if (fComPortNo == 0 || fComPortNo > 8) return cpCOMxx;
  return static_cast<TComPort>(fComPortNo - 1);
}

void TvxCustomSerialComm::SetComPort(TComPort Value) {
  // cpCOMxx is ignored, since it names no number.
  if (Value != cpCOMxx) SetComPortNo(static_cast<uint16_t>(Value + 1));
}

void TvxCustomSerialComm::SetPortName(const std::string& Value) {
  const bool active = GetActive();
  SetActive(false);
  // When several list entries match, the last one's number is kept, with Data cut to 16 bits.
  fPortName = Value;
  // A port the list knows keeps its number, so that the list shows it selected.
  for (int i = 0; i < GetDeviceCount(); ++i)
    if (GetDevice(i)->PortName == Value) fComPortNo = static_cast<uint16_t>(GetDevice(i)->Data);
  SetActive(active);
  DoNotify(ncDeviceListChanged);
}

void TvxCustomSerialComm::SetExtHandle(THandle aHandle) {
  // 0 and INVALID_HANDLE_VALUE are ignored, leaving the port as it was.
  if (aHandle == 0 || aHandle == INVALID_HANDLE_VALUE) return;
  if (GetActive()) Close();
  fExtHandle = aHandle;
  Open();
}

void TvxCustomSerialComm::InitDeviceConnect() {
  if (!IsOpen()) return;
  ClearDeviceBuffers();
  SetStateDTR(true);
  SetStateRTS(false);
  // DSR must answer within 200 ms of DTR going up; only then is RTS raised.
  if (WaitForSignal(msDSR, 200)) {
    SetStateRTS(true);
    WriteLog(dlDetail, "The device connection was succesful tested");
  } else {
    DoFatalErrors(1, 0, "Device Connect Initialization Error", false);
  }
}

std::string TvxCustomSerialComm::GetPNPDeviceString() {
  std::string result;
  const bool wasActive = GetActive();
  SetActive(true);
  if (!IsOpen()) return result;
  ClearDeviceBuffers();
  SetStateDTR(true);
  SetStateRTS(false);
  if (!WaitForSignal(msDSR, 200)) {
    DoFatalErrors(1, 0, "Device Connect Initialization Error", false);
    return result;
  }
  // The identification runs at 1200 baud, 7 data bits, no parity, one stop bit.
  ApplyCommState();
  // The saved state includes the flag word ApplyCommState just rebuilt; it is put back on the port
  // at the end.
  const vx::CommState saved = CommCfg.Dcb;
  vx::CommState identification = saved;
  identification.BaudRate = 1200;
  identification.ByteSize = 7;
  identification.Parity = vx::CommParity::None;
  identification.StopBits = 0;
  port_->SetState(identification);
  const TTraceStates savedTrace = TraceStates();
  // Tracing is off during identification and restored before returning.
  SetTraceStates({});

  // DTR and RTS are dropped, then raised 200 ms apart. If no byte arrives within 200 ms, a second
  // pass drops both and raises them together.
  SetStateDTR(false);
  SetStateRTS(false);
  vx::Sleep(200);
  SetStateDTR(true);
  vx::Sleep(200);
  SetStateRTS(true);
  bool answered = WaitForBytes(1, 200);
  if (!answered) {
    SetStateDTR(false);
    SetStateRTS(false);
    vx::Sleep(200);
    SetStateDTR(true);
    SetStateRTS(true);
    answered = WaitForBytes(1, 200);
  }
  // Bytes are taken only as they are there: a receiver on the event path may
  // have taken them meanwhile, and a blocking read would then wait for ever.
  auto readByte = [this](char& byte) {
    uint32_t done = 0;
    return IsOpen() && port_->ReadAvailable(&byte, 1, done) && done == 1;
  };
  char byte;
  // Only a first byte of 0x08 or 0x28 starts a string, and its end byte is one higher. Bytes are
  // collected until that end byte arrives or 200 ms pass without one.
  if (answered && readByte(byte) && (byte == 0x08 || byte == 0x28)) {
    const char end = byte == 0x08 ? 0x09 : 0x29;
    result += byte;
    while (WaitForBytes(1, 200) && readByte(byte)) {
      result += byte;
      if (byte == end) break;
    }
  }

  if (IsOpen()) port_->SetState(saved);
  SetTraceStates(savedTrace);
  // A port that was active is closed and reopened, taking all stored settings afresh; otherwise it
  // is left closed.
  SetActive(false);
  SetActive(wasActive);
  return result;
}
