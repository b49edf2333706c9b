/*
 * Base of the I/O devices: opening and closing a handle, a reader thread that runs the device's
 * ThreadIOExecute, and delivery of received bytes to a data processor, a terminal control and a
 * handler, in that order. Subclasses supply OpenDevice, the thread's body and the sending and
 * clearing methods; here these return an invalid handle, do nothing or throw. SetActive drives it:
 * Open takes a handle, starts the reader when isThreaded, then calls OnOpen; Close invalidates the
 * handle before closing it and stopping the reader. Processor, terminal and log are registered for
 * free notification so their removal clears the pointers.
 */
#include <vxcommlib/framework/vxbaseio.h>

#include "vxbaseio_p.h"

#include <termios.h>
#include <unistd.h>

#include <vxcommlib/platform/system.h>

// ---------------------------------------------------------------------------
// The reader thread

namespace vx {

// Priorities other than normal need privileges on Linux; the thread runs at normal.
ReaderThread::ReaderThread(TvxBaseIO* device, TThreadPriority) : device_(device) {}

void ReaderThread::Start() {
  thread_ = std::thread([this] { Execute(); });
}

// Waiting for finished_ before the join runs the main event loop meanwhile, so a reader waiting on
// the main thread can still finish.
ReaderThread::~ReaderThread() {
  Terminate();
  if (thread_.joinable()) {
    WaitFor();
    thread_.join();
  }
}

// Any exception from the device's loop is swallowed so that finished_ is set in every case and
// WaitFor returns.
void ReaderThread::Execute() {
  id_.store(std::this_thread::get_id());
  try {
    device_->ThreadIOExecute(this);
  } catch (...) {
  }
  finished_.Set();
}

void ReaderThread::WaitFor() {
  WaitProcessing(finished_);
}

}  // namespace vx

// ---------------------------------------------------------------------------
// TvxBaseIO

TvxBaseIO::TvxBaseIO(TvxComponent* AOwner) : TvxComponent(AOwner), sLogPrefix("TvxBaseIO") {}

TvxBaseIO::~TvxBaseIO() {
  // The terminal must not keep calling into a device that is gone.
  if (fTerminal) {
    fTerminal->SetOnKeyTyped(fOldTerminalWndProc);
    fTerminal->DeviceAttached(nullptr);
  }
  NotifyRemoval();
  timerKeepConnection.reset();
  // Resetting the thread terminates it and waits for it, so no reader call reaches what is torn
  // down after.
  fThreadIO.reset();
  DeviceListClear();
}

// Properties set while loading were only stored; applying them now opens the port when it was
// stored active. A failure shows a generic error rather than ending the load.
void TvxBaseIO::Loaded() {
  TvxComponent::Loaded();
  try {
    SetTerminal(fTerminal);
    SetTerminalUsage(fTerminalUsage);
    SetActive(fActive);
  } catch (...) {
    vx::ShowErrorMessage("error");
  }
}

// Clears whichever linked component is going away; the processor is also detached so it no longer
// writes to this device.
void TvxBaseIO::Notification(TvxComponent* AComponent, TOperation Operation) {
  TvxComponent::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  if (fDataProcessor && AComponent == fDataProcessor) {
    fDataProcessor->SetDevice(nullptr);
    fDataProcessor = nullptr;
  } else if (fTerminal && AComponent == fTerminal) {
    fTerminal = nullptr;
    hTerminal = nullptr;
    fOldTerminalWndProc = nullptr;
  } else if (fLog && AComponent == fLog) {
    fLog = nullptr;
  }
}

bool TvxBaseIO::IsOpen() {
  return fHandle != INVALID_HANDLE_VALUE;
}

THandle TvxBaseIO::OpenDevice() {
  return INVALID_HANDLE_VALUE;
}

void TvxBaseIO::CloseDevice(THandle Handle) {
  ::close(static_cast<int>(Handle));
}

bool TvxBaseIO::HasReceiver() {
  return fTerminal || fOnReceived || fDataProcessor;
}

// OnOpen runs after the reader has started, so data may arrive before it; an exception from the
// handler is ignored.
void TvxBaseIO::Open() {
  fHandle = OpenDevice();
  if (!IsOpen()) return;
  if (isThreaded) StartThreadIO();
  if (fOnOpen) {
    try {
      fOnOpen(this);
    } catch (...) {
    }
  }
}

void TvxBaseIO::Close() {
  if (fHandle == INVALID_HANDLE_VALUE) return;
  // The handle is marked invalid before it is closed, so IsOpen already reads false while the
  // reader is stopped and OnClose runs.
  const THandle handle = fHandle;
  fHandle = INVALID_HANDLE_VALUE;
  CloseDevice(handle);
  if (isThreaded) StopThreadIO();
  if (fOnClose) {
    try {
      fOnClose(this);
    } catch (...) {
    }
  }
}

void TvxBaseIO::StartThreadIO() {
  IsThreadIOTerminated = false;
  fThreadIO = std::make_unique<vx::ReaderThread>(this, fPriority);
  fThreadIO->Start();
}

// IsThreadIOTerminated turns a second call into a no-op; WaitFor returns only when the loop has
// ended, before the thread object is destroyed.
void TvxBaseIO::StopThreadIO() {
  if (IsThreadIOTerminated) return;
  IsThreadIOTerminated = true;
  if (!fThreadIO) return;
  fThreadIO->Terminate();
  fThreadIO->WaitFor();
  fThreadIO.reset();
}

void TvxBaseIO::ThreadIOExecute(TvxThreadIO*) {}

// The OnFatalError handler can clear RaiseException to swallow the error; otherwise, outside
// design time, ShowOnly picks a message over an EvxError. The log gets the error in every case.
void TvxBaseIO::DoFatalErrors(uint32_t ErrorCode, uint32_t Detail, const std::string& ErrorMsg,
                              bool ShowOnly) {
  bool RaiseException = true;
  if (fOnFatalError) fOnFatalError(this, ErrorCode, Detail, ErrorMsg, RaiseException);
  if (fLog) LogFmt(*fLog, dlSimple, "Fatal Error: %u, %u, %s", ErrorCode, Detail, ErrorMsg);
  if (!RaiseException || ComponentState().Contains(csDesigning)) return;
  if (!ShowOnly) throw EvxError(ErrorMsg);
  vx::ShowErrorMessage(ErrorMsg);
}

void TvxBaseIO::DoNotify(int Code) {
  vxNotifyList.Call(this, Code);
}

void TvxBaseIO::DoDataReceived(const char* Data, uint32_t Len) {
  // On the reader thread with fUseMainThread set, pointer and length are parked in members and the
  // method is re-entered on the main thread, where this check no longer matches.
  if (fThreadIO && fUseMainThread && fThreadIO->IsCurrentThread()) {
    threadData = Data;
    threadDataSize = Len;
    fThreadIO->Synchronize([this] { DoDataReceived(threadData, threadDataSize); });
    return;
  }
  WriteLog(dlDebug, "Input data length: " + std::to_string(Len));
  // The processor may destroy this device; the weak copy of lifeToken_ then expires and terminal
  // and handler are skipped.
  const std::weak_ptr<void> alive = lifeToken_;
  TIgnoreTypes R;
  if (fDataProcessor) fDataProcessor->DoProcessing(Data, Len, R);
  if (alive.expired()) return;
  // The processor keeps bytes off the terminal by adding itTerminal to R.
  if (fTerminal && !R.Contains(itTerminal)) TerminalWrite(Data, Len);
  // A copy: the handler may replace itself or destroy this device while it runs.
  if (const TOnReceived onReceived = fOnReceived) onReceived(this, Data, Len);
}

bool TvxBaseIO::DoAfterSend() {
  bool flIgnore = false;
  if (fDataProcessor) fDataProcessor->DoAfterSendComplete(flIgnore);
  return flIgnore;
}

void TvxBaseIO::KeepConnectionTimer(vx::Object*) {
  KeepConnectionStop();
  WriteLog(dlDetail, "Try to connect ...");
}

// The timer is made on first use with a 2000 ms interval; each firing stops it and logs an
// attempt.
void TvxBaseIO::KeepConnectionStart() {
  if (!timerKeepConnection) {
    timerKeepConnection = std::make_unique<TvxTimer>();
    timerKeepConnection->SetInterval(2000);
    timerKeepConnection->SetOnTimer([this](vx::Object* Sender) { KeepConnectionTimer(Sender); });
  }
  timerKeepConnection->SetEnabled(true);
}

void TvxBaseIO::KeepConnectionStop() {
  if (timerKeepConnection) timerKeepConnection->SetEnabled(false);
}

void TvxBaseIO::TerminalWrite(const char* Data, uint32_t Len) {
  // The terminal is a control of the main thread; a worker waits until it is done.
  vx::MainThread::Synchronize([&] {
    if (!hTerminal || Len == 0) return;
    // While text goes in, keys the control reports are not sent to the device; the guard clears
    // the flag on every return.
    fTerminalLocked = true;
    struct Unlock {
      bool& locked;
      ~Unlock() { locked = false; }
    } unlock{fTerminalLocked};
    if (Len == 1) {
      // One byte is a key, so that a backspace or a line end echoed by the far end acts.
      if (Data[0] != 0) hTerminal->TypeChar(static_cast<unsigned char>(Data[0]));
      return;
    }
    // Zero bytes cannot be shown; the runs between them are inserted in order.
    const std::string_view all(Data, Len);
    size_t start = 0;
    while (start < all.size()) {
      // "ab\0cd" inserts "ab" then "cd"; adjacent or trailing zeros insert nothing.
      size_t end = all.find('\0', start);
      if (end == std::string_view::npos) end = all.size();
      if (end > start) hTerminal->InsertText(all.substr(start, end - start));
      start = end + 1;
    }
  });
}

void TvxBaseIO::Update() {
  DoNotify(ncDeviceListChanged);
}

void TvxBaseIO::NotifyAdd(const TvxNotifyEvent& NotifyEvent) {
  if (vxNotifyList.IndexOf(NotifyEvent) < 0) vxNotifyList.Add(NotifyEvent);
}

void TvxBaseIO::NotifyDelete(const TvxNotifyEvent& NotifyEvent) {
  const int index = vxNotifyList.IndexOf(NotifyEvent);
  if (index >= 0) vxNotifyList.Delete(index);
}

void TvxBaseIO::SendChar(char) {
  throw EvxAbstractError("SendChar");
}
void TvxBaseIO::SendString(const std::string&) {
  throw EvxAbstractError("SendString");
}
void TvxBaseIO::SendData(const char*, uint32_t) {
  throw EvxAbstractError("SendData");
}
void TvxBaseIO::ClearDeviceInput() {
  throw EvxAbstractError("ClearDeviceInput");
}
void TvxBaseIO::ClearDeviceOutput() {
  throw EvxAbstractError("ClearDeviceOutput");
}
void TvxBaseIO::ClearDeviceBuffers() {
  throw EvxAbstractError("ClearDeviceBuffers");
}

// On a terminal, waits until the output is transmitted; any other descriptor is synced to its
// file.
void TvxBaseIO::FlushOutputBuffer() {
  const int fd = static_cast<int>(fHandle);
  if (::isatty(fd))
    ::tcdrain(fd);
  else
    ::fsync(fd);
}

// While loading or designing, the stored flag answers; at run time the handle does.
bool TvxBaseIO::GetActive() {
  const auto state = ComponentState();
  if (state.Contains(csLoading) || state.Contains(csDesigning)) return fActive;
  return IsOpen();
}

// While loading only the flag is stored, for Loaded to apply; asking for the current state again
// only ends reconnection on a close.
void TvxBaseIO::SetActive(bool Value) {
  const auto state = ComponentState();
  if (state.Contains(csLoading)) {
    fActive = Value;
    return;
  }
  const bool designing = state.Contains(csDesigning);
  if (Value == GetActive() && !designing) {
    // A device that was lost already reads closed, but the user's close still
    // ends the reconnecting.
    if (!Value) KeepConnectionStop();
    return;
  }
  if (Value)
    Open();
  else
    Close();
  if (designing) {
    // At design time opening is only tried.
    fActive = IsOpen();
    if (IsOpen()) Close();
  }
}

void TvxBaseIO::SetDataProcessor(TvxCustomDataProcessor* Value) {
  // The processor replaced stops listening: it would still start its work when the
  // device opens and write to the device.
  if (fDataProcessor && fDataProcessor != Value) fDataProcessor->SetDevice(nullptr);
  fDataProcessor = Value;
  if (Value) {
    Value->SetDevice(this);
    FreeNotification(Value);
  }
}

void TvxBaseIO::SetLog(TvxCustomLogFile* Value) {
  fLog = Value;
  if (Value) FreeNotification(Value);
}

// The old terminal gets its previous key handler back before the new one's is saved and replaced.
// hTerminal is reset and recomputed by SetTerminalUsage; at design time a new terminal without
// usage gets tuBoth.
void TvxBaseIO::SetTerminal(TvxTerminal* Value) {
  if (fTerminal) {
    fTerminal->SetOnKeyTyped(fOldTerminalWndProc);
    fTerminal->DeviceAttached(nullptr);
  }
  if (Value) {
    Value->DeviceAttached(this);
    fOldTerminalWndProc = Value->OnKeyTyped();
    Value->SetOnKeyTyped([this](char16_t Key) { return TerminalWndProc(Key); });
  } else {
    fOldTerminalWndProc = nullptr;
  }
  hTerminal = nullptr;
  fTerminal = Value;
  if (ComponentState().Contains(csDesigning) && Value && fTerminalUsage == tuNone)
    fTerminalUsage = tuBoth;
  SetTerminalUsage(fTerminalUsage);
  if (Value) FreeNotification(Value);
}

void TvxBaseIO::SetTerminalUsage(TTerminalUsage Value) {
  fTerminalUsage = Value;
  if (!fTerminal) return;
  hTerminal = (Value == tuReceive || Value == tuBoth) ? fTerminal : nullptr;
}

// Only the key's low byte is sent; without echo the key is consumed, else it passes to the
// previous handler, whose result is returned.
bool TvxBaseIO::TerminalWndProc(char16_t Key) {
  if (!fTerminalLocked && (fTerminalUsage == tuSend || fTerminalUsage == tuBoth)) {
    SendChar(static_cast<char>(Key & 0xFF));
    if (!fTerminalEcho) return true;
  }
  return fOldTerminalWndProc && fOldTerminalWndProc(Key);
}

// An empty text asks the log for system information; other text is prefixed with sLogPrefix.
void TvxBaseIO::WriteLog(TDetailLevel Level, const std::string& Text) {
  if (!fLog) return;
  if (Text.empty())
    fLog->AddSysInfo();
  else
    fLog->AddLog(Level, sLogPrefix + Text);
}
