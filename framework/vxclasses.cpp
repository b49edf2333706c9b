/*
 * Implements the component tree, the notify list, the timer wrapper, the abstract log and data
 * processor, the terminal, the reader thread and the byte-device base. Components own their
 * children and tell one another of removal, so a device drops its processor, terminal or log as
 * soon as it goes away. Received bytes run from the reader thread through ThreadIOExecute to
 * DoDataReceived, optionally moved onto the main thread, then through the processor chain, the
 * terminal and OnAfterReceive. Sending runs the other way, from a processor's DoDataSend to the
 * device's SendData. Device kinds override OpenDevice, CloseDevice, the send and clear methods and
 * the device-list methods.
 */
#include "vxclasses.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "system.h"
#include "timer.h"

// ---------------------------------------------------------------------------
// TvxComponent

TvxComponent::TvxComponent(TvxComponent* AOwner) {
  // The owner records this component and is told of it with opInsert; a null owner leaves it
  // unowned.
  if (AOwner) AOwner->InsertComponent(this);
}

TvxComponent::~TvxComponent() {
  // Removal is announced first, while this component is still whole, and only then are its owned
  // components deleted.
  NotifyRemoval();
  DestroyComponents();
}

TvxComponent* TvxComponent::Components(int Index) const {
  // Unlike GetDevice, an index out of range throws here instead of returning null.
  if (Index < 0 || Index >= ComponentCount()) throw EvxListIndexError(Index);
  return components_[static_cast<size_t>(Index)];
}

void TvxComponent::SetDesigning(bool Value) {
  if (Value)
    state_.Include(csDesigning);
  else
    state_.Exclude(csDesigning);
}

void TvxComponent::Loaded() {
  state_.Exclude(csLoading);
}

void TvxComponent::FreeNotification(TvxComponent* AComponent) {
  // A null component or this component itself is ignored, so nobody ever lists itself.
  if (!AComponent || AComponent == this) return;
  // Both sides remember each other, so that whichever goes first tells the other.
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), AComponent) == freeNotifies_.end())
    freeNotifies_.push_back(AComponent);
  auto& theirs = AComponent->freeNotifies_;
  if (std::find(theirs.begin(), theirs.end(), this) == theirs.end()) theirs.push_back(this);
}

void TvxComponent::RemoveFreeNotification(TvxComponent* AComponent) {
  if (!AComponent) return;
  RemoveNotify(AComponent);
  AComponent->RemoveNotify(this);
}

void TvxComponent::RemoveNotify(TvxComponent* AComponent) {
  std::erase(freeNotifies_, AComponent);
}

void TvxComponent::Notification(TvxComponent* AComponent, TOperation Operation) {
  // The removed component is forgotten first, so that no later removal notice is sent back to an
  // object that is already gone.
  if (Operation == opRemove && AComponent) RemoveNotify(AComponent);
  // Owned components hear of their siblings too.
  const auto owned = components_;
  for (auto it = owned.rbegin(); it != owned.rend(); ++it)
    if (std::find(components_.begin(), components_.end(), *it) != components_.end())
      (*it)->Notification(AComponent, Operation);
}

void TvxComponent::NotifyRemoval() {
  // Derived destructors call this before their own members go; the flag makes the base
  // destructor's second call do nothing.
  if (removalSent_) return;
  removalSent_ = true;
  state_.Include(csDestroying);
  // Each partner is popped and unlinked before it is told, so a partner that calls
  // RemoveFreeNotification from its Notification finds nothing left to remove.
  while (!freeNotifies_.empty()) {
    TvxComponent* other = freeNotifies_.back();
    freeNotifies_.pop_back();
    other->RemoveNotify(this);
    other->Notification(this, opRemove);
  }
  // Leaving the owner's list here is what lets DestroyComponents terminate.
  if (owner_) owner_->RemoveComponent(this);
}

// Each deleted child's destructor runs NotifyRemoval, which erases it from components_; without
// that the loop would delete the same child forever.
void TvxComponent::DestroyComponents() {
  while (!components_.empty()) delete components_.back();
}

void TvxComponent::InsertComponent(TvxComponent* AComponent) {
  components_.push_back(AComponent);
  AComponent->owner_ = this;
  Notification(AComponent, opInsert);
}

void TvxComponent::RemoveComponent(TvxComponent* AComponent) {
  std::erase(components_, AComponent);
  AComponent->owner_ = nullptr;
  Notification(AComponent, opRemove);
}

// ---------------------------------------------------------------------------
// TvxNotifyList

int TvxNotifyList::Add(const TvxNotifyEvent& Item) {
  items_.push_back(Item);
  // The new item is always last, so its position is the count minus one.
  return Count() - 1;
}

void TvxNotifyList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count()) throw EvxListIndexError(Index);
}

void TvxNotifyList::Delete(int Index) {
  CheckIndex(Index);
  items_.erase(items_.begin() + Index);
}

int TvxNotifyList::IndexOf(const TvxNotifyEvent& Item) const {
  const auto it = std::find(items_.begin(), items_.end(), Item);
  return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

// Example: with listeners A, B, C, if A removes B then B is skipped because IndexOf no longer
// finds it, and C is still called.
void TvxNotifyList::Call(vx::Object* Sender, int Code) const {
  // Listeners may add or remove listeners, themselves included, while they are
  // called: positions shift then, so the listeners present at the start are
  // taken by value and each is called when its turn comes if it is still there.
  const std::vector<TvxNotifyEvent> present = items_;
  for (const TvxNotifyEvent& item : present)
    if (IndexOf(item) >= 0) item(Sender, Code);
}

const TvxNotifyEvent& TvxNotifyList::Get(int Index) const {
  CheckIndex(Index);
  return items_[static_cast<size_t>(Index)];
}

void TvxNotifyList::Put(int Index, const TvxNotifyEvent& Item) {
  CheckIndex(Index);
  items_[static_cast<size_t>(Index)] = Item;
}

// ---------------------------------------------------------------------------
// TvxTimer

TvxTimer::TvxTimer() : timer_(std::make_unique<vx::Timer>([this] { DoTimer(); })) {}

TvxTimer::~TvxTimer() {
  // The system timer is stopped under the lock before the object goes, so DoTimer can fire no more
  // for this object.
  std::lock_guard lock(mutex_);
  FEnabled = false;
  UpdateTimer();
}

bool TvxTimer::Enabled() const {
  std::lock_guard lock(mutex_);
  return FEnabled;
}

void TvxTimer::SetEnabled(bool Value) {
  std::lock_guard lock(mutex_);
  // Setting the current value leaves the running countdown alone; to restart an enabled timer,
  // disable it first.
  if (Value == FEnabled) return;
  FEnabled = Value;
  UpdateTimer();
}

uint32_t TvxTimer::Interval() const {
  std::lock_guard lock(mutex_);
  return FInterval;
}

void TvxTimer::SetInterval(uint32_t Value) {
  std::lock_guard lock(mutex_);
  if (Value == FInterval) return;
  FInterval = Value;
  UpdateTimer();
}

TNotifyEvent TvxTimer::OnTimer() const {
  std::lock_guard lock(mutex_);
  return FOnTimer;
}

void TvxTimer::SetOnTimer(TNotifyEvent Value) {
  std::lock_guard lock(mutex_);
  FOnTimer = std::move(Value);
  UpdateTimer();
}

// Under the lock, so that the system timer sees the changes in the order they were made.
void TvxTimer::UpdateTimer() {
  // The timer runs only when the interval is nonzero, it is enabled and a handler is set; any
  // other combination leaves it stopped.
  timer_->Stop();
  if (FInterval != 0 && FEnabled && FOnTimer) timer_->Start(FInterval);
}

void TvxTimer::DoTimer() {
  TNotifyEvent handler;
  {
    std::lock_guard lock(mutex_);
    // A tick that was already under way when the timer was disabled is dropped here.
    if (!FEnabled) return;
    handler = FOnTimer;  // called outside the lock: it may change this timer
  }
  try {
    if (handler) handler(this);
  } catch (...) {
    // A failing handler must not stop the timer or reach the event loop.
  }
}

// ---------------------------------------------------------------------------
// TvxCustomLogFile

void TvxCustomLogFile::DoFatalErrors(uint32_t Code, uint32_t Detail, const std::string& Msg) {
  bool RaiseException = true;
  // The handler may clear RaiseException to keep the error from being thrown.
  if (fOnFatalError) fOnFatalError(this, Code, Detail, Msg, RaiseException);
  if (RaiseException) throw EvxError(Msg);
}

void TvxCustomLogFile::Save() {
  // Each of these must be overridden; the base throws an abstract error naming the method.
  throw EvxAbstractError("Save");
}
void TvxCustomLogFile::Clear() {
  throw EvxAbstractError("Clear");
}
void TvxCustomLogFile::Add(const std::string&) {
  throw EvxAbstractError("Add");
}
void TvxCustomLogFile::AddSysInfo() {
  throw EvxAbstractError("AddSysInfo");
}
void TvxCustomLogFile::AddLog(TDetailLevel, const std::string&) {
  throw EvxAbstractError("AddLog");
}
void TvxCustomLogFile::AddFmt(std::string_view, vx::FormatArgs) {
  throw EvxAbstractError("AddFmt");
}
void TvxCustomLogFile::AddLogFmt(TDetailLevel, std::string_view, vx::FormatArgs) {
  throw EvxAbstractError("AddLogFmt");
}

// ---------------------------------------------------------------------------
// TvxCustomDataProcessor

TvxCustomDataProcessor::TvxCustomDataProcessor(TvxComponent* AOwner)
    : TvxComponent(AOwner), fTimerAsync(std::make_unique<TvxTimer>()) {
  // The timer is one-shot: it starts only through DoDataSend or StartTimerAsync and stops itself
  // in DoTimerAsync.
  fTimerAsync->SetEnabled(false);
  fTimerAsync->SetOnTimer([this](vx::Object* Sender) { DoTimerAsync(Sender); });
}

TvxCustomDataProcessor::~TvxCustomDataProcessor() {
  // Unregisters from the device's notify list while the device is still reachable; the timer goes
  // before removal is announced so it cannot fire into a half-destroyed processor.
  SetDevice(nullptr);
  fTimerAsync.reset();
  NotifyRemoval();
}

void TvxCustomDataProcessor::Notification(TvxComponent* AComponent, TOperation Operation) {
  TvxComponent::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  // Each dropped reference is cleared through its setter, so the device also takes this processor
  // off its notify list.
  if (AComponent == fDataProcessor) SetDataProcessor(nullptr);
  if (AComponent == fDevice) SetDevice(nullptr);
  if (AComponent == fLog) SetLog(nullptr);
}

void TvxCustomDataProcessor::DeviceNotify(vx::Object*, int Code) {
  // Other codes, such as a device-list change, are ignored here.
  if (Code == ncDeviceClosed)
    DoMediumClosed();
  else if (Code == ncDeviceOpened)
    DoMediumOpened();
}

void TvxCustomDataProcessor::DoMediumClosed() {
  WriteLog(dlDebug, "Medium Closed");
}

void TvxCustomDataProcessor::DoMediumOpened() {
  WriteLog(dlDebug, "Medium Opened");
}

void TvxCustomDataProcessor::SetDataProcessor(TvxCustomDataProcessor* Value) {
  // A processor never chains to itself; the next processor in the chain is given the same device.
  if (Value == this) return;
  fDataProcessor = Value;
  if (Value) {
    FreeNotification(Value);
    Value->SetDevice(fDevice);
  }
}

void TvxCustomDataProcessor::SetDevice(TvxBaseIO* Value) {
  // Moving to another device first unregisters from the old one; NotifyAdd skips duplicates, so
  // setting the same device twice registers once.
  if (fDevice && fDevice != Value) fDevice->NotifyDelete(NotifyEvent());
  fDevice = Value;
  if (Value) {
    FreeNotification(Value);
    Value->NotifyAdd(NotifyEvent());
  }
}

void TvxCustomDataProcessor::SetActive(bool Value) {
  fActive = Value;
}

void TvxCustomDataProcessor::SetLog(TvxCustomLogFile* Value) {
  fLog = Value;
  if (Value) FreeNotification(Value);
}

void TvxCustomDataProcessor::DoDataSend(const char* ptrBuffer, uint32_t Len) {
  // Empty or null buffers send nothing and log nothing.
  if (Len == 0 || !ptrBuffer) return;
  try {
    bool flHandled = false;
    // The last argument is false here and true in the string overload, so the handler can tell
    // which way the data came.
    if (fOnDataSend) fOnDataSend(this, ptrBuffer, Len, false, flHandled);
    if (flHandled) {
      // A fresh countdown stands in for the device's drained-buffer report.
      fTimerAsync->SetEnabled(false);
      fTimerAsync->SetEnabled(true);
    } else if (fDevice) {
      fDevice->SendData(ptrBuffer, Len);
      // Flushing is only tried on an open device, since FlushOutputBuffer works on the raw handle.
      if (fDevice->IsOpen()) fDevice->FlushOutputBuffer();
    }
    WriteLogFmt(dlDebug, "DoDataSend: %u bytes", Len);
  } catch (...) {
    // Sending never raises; the device logs its own failures.
  }
}

void TvxCustomDataProcessor::DoDataSend(const std::string& S) {
  if (S.empty()) return;
  try {
    bool flHandled = false;
    if (fOnDataSend) fOnDataSend(this, S.data(), static_cast<uint32_t>(S.size()), true, flHandled);
    if (!flHandled && fDevice) fDevice->SendString(S);
  } catch (...) {
  }
}

void TvxCustomDataProcessor::DoTimerAsync(vx::Object*) {
  // Stopped first so that each send completion is reported once.
  fTimerAsync->SetEnabled(false);
  bool flIgnore = false;
  DoAfterSendComplete(flIgnore);
}

void TvxCustomDataProcessor::StartTimerAsync(uint32_t Interval) {
  fTimerAsync->SetEnabled(false);
  // An interval of zero only cancels any pending completion.
  if (Interval == 0) return;
  fTimerAsync->SetInterval(Interval);
  fTimerAsync->SetEnabled(true);
}

void TvxCustomDataProcessor::DoFatalErrors(uint32_t Code, uint32_t Detail, const std::string& Msg) {
  bool RaiseException = true;
  if (fOnFatalError) fOnFatalError(this, Code, Detail, Msg, RaiseException);
  // The handler runs before the log line, and the exception is thrown after both.
  if (fLog) LogFmt(*fLog, dlSimple, "Fatal Error: %u, %u, %s", Code, Detail, Msg);
  if (RaiseException) throw EvxError(Msg);
}

void TvxCustomDataProcessor::DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R) {
  // The base passes the data down the chain; R gathers what the later stages should skip.
  if (fDataProcessor) fDataProcessor->DoProcessing(Data, Len, R);
}

void TvxCustomDataProcessor::DataReceive(const char* ptrBuffer, uint32_t Len) {
  TIgnoreTypes scratch;
  DoProcessing(ptrBuffer, Len, scratch);
}

void TvxCustomDataProcessor::DoAfterSendComplete(bool&) {}

void TvxCustomDataProcessor::WriteLog(TDetailLevel Level, const std::string& Text) {
  if (fLog) fLog->AddLog(Level, sLogPrefix + Text);
}

bool TvxCustomDataProcessor::IsDeviceActive() const {
  return fDevice && fDevice->IsOpen();
}

// ---------------------------------------------------------------------------
// TvxTerminal

void TvxTerminal::TypeChar(char16_t Key) {
  // Only the low byte of the key is kept; for example 0x0141 becomes 0x41.
  const char byte = static_cast<char>(Key & 0xFF);
  InsertText(std::string_view(&byte, 1));
}

void TvxTerminal::DeviceAttached(TvxBaseIO*) {}

// ---------------------------------------------------------------------------
// TvxThreadIO

// Priorities other than normal need privileges on Linux; the thread runs at normal.
TvxThreadIO::TvxThreadIO(TvxBaseIO* avxComm, TThreadPriority) : fvxComm(avxComm) {}

// The thread runs Execute, which hands control to the device's ThreadIOExecute.
void TvxThreadIO::Start() {
  thread_ = std::thread([this] { Execute(); });
}

TvxThreadIO::~TvxThreadIO() {
  // Terminate is asked first so that ThreadIOExecute can return, then the wait keeps events
  // dispatching until it has, and only then is the thread joined.
  Terminate();
  if (thread_.joinable()) {
    WaitFor();
    thread_.join();
  }
}

void TvxThreadIO::Execute() {
  // Stored by the thread itself so that IsCurrentThread can tell the reader from other threads.
  id_.store(std::this_thread::get_id());
  try {
    fvxComm->ThreadIOExecute(this);
  } catch (...) {
  }
  // Set even when ThreadIOExecute threw, so WaitFor never waits for an exception it swallowed.
  finished_.Set();
}

void TvxThreadIO::WaitFor() {
  vx::WaitProcessing(finished_);
}

// ---------------------------------------------------------------------------
// TvxBaseIO

TvxBaseIO::TvxBaseIO(TvxComponent* AOwner) : TvxComponent(AOwner), sLogPrefix("TvxBaseIO") {}

TvxBaseIO::~TvxBaseIO() {
  // The terminal must not keep calling into a device that is gone.
  if (fTerminal) {
    // The terminal gets back the key handler it had before this device took it.
    fTerminal->SetOnKeyTyped(fOldTerminalWndProc);
    fTerminal->DeviceAttached(nullptr);
  }
  NotifyRemoval();
  timerKeepConnection.reset();
  // The reader thread is stopped before the device list is cleared, and all of it happens after
  // removal has been announced.
  fThreadIO.reset();
  DeviceListClear();
}

void TvxBaseIO::Loaded() {
  // The base clears csLoading first; the setters below then act instead of only storing, so a
  // device saved as active opens here.
  TvxComponent::Loaded();
  try {
    SetTerminal(fTerminal);
    SetTerminalUsage(fTerminalUsage);
    SetActive(fActive);
  } catch (...) {
    vx::ShowErrorMessage("error");
  }
}

void TvxBaseIO::Notification(TvxComponent* AComponent, TOperation Operation) {
  TvxComponent::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  // Only references are cleared; a removed terminal keeps whatever key handler it has, since it is
  // going away.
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
  // True when a terminal, an OnAfterReceive handler or a data processor is attached.
  return fTerminal || fOnReceived || fDataProcessor;
}

void TvxBaseIO::Open() {
  // The base OpenDevice returns an invalid handle, so a device kind that does not override it
  // never opens.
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
  // Closing an already closed device does nothing and calls no handler.
  if (fHandle == INVALID_HANDLE_VALUE) return;
  const THandle handle = fHandle;
  // The handle is marked invalid before CloseDevice, so IsOpen reads false while the device closes
  // and its reader stops.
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
  // Resetting the flag lets the next StopThreadIO act after a reopen.
  IsThreadIOTerminated = false;
  fThreadIO = std::make_unique<TvxThreadIO>(this, fPriority);
  fThreadIO->Start();
}

void TvxBaseIO::StopThreadIO() {
  // A second stop, for example from the destructor after Close, returns at once.
  if (IsThreadIOTerminated) return;
  IsThreadIOTerminated = true;
  if (!fThreadIO) return;
  fThreadIO->Terminate();
  // The wait keeps main-thread events dispatching, so a reader blocked in Synchronize can finish
  // its call and return.
  fThreadIO->WaitFor();
  fThreadIO.reset();
}

void TvxBaseIO::ThreadIOExecute(TvxThreadIO*) {}

void TvxBaseIO::DoFatalErrors(uint32_t ErrorCode, uint32_t Detail, const std::string& ErrorMsg,
                              bool ShowOnly) {
  bool RaiseException = true;
  if (fOnFatalError) fOnFatalError(this, ErrorCode, Detail, ErrorMsg, RaiseException);
  if (fLog) LogFmt(*fLog, dlSimple, "Fatal Error: %u, %u, %s", ErrorCode, Detail, ErrorMsg);
  // The handler clearing RaiseException, or design time, ends here after logging; otherwise
  // ShowOnly chooses between a shown message and a thrown EvxError.
  if (!RaiseException || ComponentState().Contains(csDesigning)) return;
  if (!ShowOnly) throw EvxError(ErrorMsg);
  vx::ShowErrorMessage(ErrorMsg);
}

void TvxBaseIO::DoNotify(int Code) {
  // Each registered listener, such as a data processor's DeviceNotify, gets the code.
  vxNotifyList.Call(this, Code);
}

void TvxBaseIO::DoDataReceived(const char* Data, uint32_t Len) {
  // On the reader thread with UseMainThread set, the call is repeated on the main thread;
  // Synchronize waits, so Data stays valid while it is stored in the members.
  if (fThreadIO && fUseMainThread && fThreadIO->IsCurrentThread()) {
    threadData = Data;
    threadDataSize = Len;
    fThreadIO->Synchronize([this] { DoDataReceived(threadData, threadDataSize); });
    return;
  }
  WriteLog(dlDebug, "Input data length: " + std::to_string(Len));
  // The processor or a handler may destroy this device, so the token is checked before members are
  // touched again.
  const std::weak_ptr<void> alive = lifeToken_;
  TIgnoreTypes R;
  if (fDataProcessor) fDataProcessor->DoProcessing(Data, Len, R);
  if (alive.expired()) return;
  // A processor stops the terminal copy by putting itTerminal into R.
  if (fTerminal && !R.Contains(itTerminal)) TerminalWrite(Data, Len);
  // A copy: the handler may replace itself or destroy this device while it runs.
  if (const TOnReceived onReceived = fOnReceived) onReceived(this, Data, Len);
}

bool TvxBaseIO::DoAfterSend() {
  bool flIgnore = false;
  // Returns the processor's flag, or false when there is no processor.
  if (fDataProcessor) fDataProcessor->DoAfterSendComplete(flIgnore);
  return flIgnore;
}

void TvxBaseIO::KeepConnectionTimer(vx::Object*) {
  // The base stops the timer and only logs, so each start yields a single attempt.
  KeepConnectionStop();
  WriteLog(dlDetail, "Try to connect ...");
}

void TvxBaseIO::KeepConnectionStart() {
  if (!timerKeepConnection) {
    timerKeepConnection = std::make_unique<TvxTimer>();
    // Created once on the first start with a fixed 2000 ms interval; later starts reuse it.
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
    // The check runs on the main thread, after any terminal change made there; nothing is shown
    // when no terminal receives or nothing arrived.
    if (!hTerminal || Len == 0) return;
    // While the flag is set, keys the terminal reports are not sent to the device; the guard
    // clears it on every exit, exceptions included.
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
    // Example: "AB\0\0C" inserts "AB", skips the empty run between the zeros, then inserts "C".
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\0', start);
      if (end == std::string_view::npos) end = all.size();
      if (end > start) hTerminal->InsertText(all.substr(start, end - start));
      start = end + 1;
    }
  });
}

void TvxBaseIO::Update() {
  // Listeners get ncDeviceListChanged so they can read the device list again.
  DoNotify(ncDeviceListChanged);
}

void TvxBaseIO::NotifyAdd(const TvxNotifyEvent& NotifyEvent) {
  // Registering the same event twice keeps one entry, so it is called once per notice.
  if (vxNotifyList.IndexOf(NotifyEvent) < 0) vxNotifyList.Add(NotifyEvent);
}

void TvxBaseIO::NotifyDelete(const TvxNotifyEvent& NotifyEvent) {
  const int index = vxNotifyList.IndexOf(NotifyEvent);
  // Deleting an event that is not registered does nothing.
  if (index >= 0) vxNotifyList.Delete(index);
}

void TvxBaseIO::SendChar(char) {
  // The send and clear methods belong to the device kind; the base throws an abstract error.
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

void TvxBaseIO::FlushOutputBuffer() {
  const int fd = static_cast<int>(fHandle);
  // A terminal device waits for its output to drain; any other descriptor is synced instead.
  if (::isatty(fd))
    ::tcdrain(fd);
  else
    ::fsync(fd);
}

bool TvxBaseIO::GetActive() {
  const auto state = ComponentState();
  // While loading or at design time the stored flag is reported; otherwise the open handle
  // decides.
  if (state.Contains(csLoading) || state.Contains(csDesigning)) return fActive;
  return IsOpen();
}

void TvxBaseIO::SetActive(bool Value) {
  const auto state = ComponentState();
  if (state.Contains(csLoading)) {
    fActive = Value;
    return;
  }
  const bool designing = state.Contains(csDesigning);
  // Asking for the state the device is already in does nothing, except at design time, where
  // opening is always tried again.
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
    // Registers the processor's notify event with this device, so it hears of opening and closing.
    Value->SetDevice(this);
    FreeNotification(Value);
  }
}

void TvxBaseIO::SetLog(TvxCustomLogFile* Value) {
  fLog = Value;
  if (Value) FreeNotification(Value);
}

void TvxBaseIO::SetTerminal(TvxTerminal* Value) {
  if (fTerminal) {
    // The previous terminal is handed back its own key handler and detached before the new one is
    // wrapped.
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
  // Cleared here and recomputed from the usage below, so a new terminal never shows bytes unless
  // its usage includes receiving.
  hTerminal = nullptr;
  fTerminal = Value;
  // A terminal dropped at design time with no usage chosen defaults to both directions.
  if (ComponentState().Contains(csDesigning) && Value && fTerminalUsage == tuNone)
    fTerminalUsage = tuBoth;
  SetTerminalUsage(fTerminalUsage);
  if (Value) FreeNotification(Value);
}

void TvxBaseIO::SetTerminalUsage(TTerminalUsage Value) {
  fTerminalUsage = Value;
  if (!fTerminal) return;
  // Without a terminal only the usage is stored; SetTerminal applies it later.
  hTerminal = (Value == tuReceive || Value == tuBoth) ? fTerminal : nullptr;
}

bool TvxBaseIO::TerminalWndProc(char16_t Key) {
  // Keys typed while a received byte is being shown are not sent back; outside that, a usage that
  // includes sending sends the key's low byte.
  if (!fTerminalLocked && (fTerminalUsage == tuSend || fTerminalUsage == tuBoth)) {
    SendChar(static_cast<char>(Key & 0xFF));
    // Without echo the key is consumed; with echo it goes on to the terminal's earlier handler,
    // which decides whether it is shown.
    if (!fTerminalEcho) return true;
  }
  return fOldTerminalWndProc && fOldTerminalWndProc(Key);
}

// ---------------------------------------------------------------------------
// Device list

TvxDevice* TvxBaseIO::GetDevice(int Index) const {
  // Returns null instead of throwing when the index is out of range.
  if (Index < 0 || Index >= GetDeviceCount()) return nullptr;
  return slDevices[static_cast<size_t>(Index)].Object;
}

int TvxBaseIO::IndexOfDevice(const TvxDevice* aDevice) const {
  for (size_t i = 0; i < slDevices.size(); ++i)
    if (slDevices[i].Object == aDevice) return static_cast<int>(i);
  return -1;
}

int TvxBaseIO::IndexOfDeviceData(int Number) const {
  // Compares each record's Data in list order; the first match wins.
  for (size_t i = 0; i < slDevices.size(); ++i)
    if (slDevices[i].Object->Data == Number) return static_cast<int>(i);
  return -1;
}

int TvxBaseIO::DeviceAdd(TvxDevice* Device) {
  // The list entry holds the friendly name and the record, and the record learns its index and its
  // parent.
  slDevices.push_back({Device->NameFriendly, Device});
  Device->fIndex = GetDeviceCount() - 1;
  Device->fParent = this;
  return Device->fIndex;
}

int TvxBaseIO::DeviceInsert(TvxDevice* Device) {
  // Keeps the list in ascending Data order. Example: with Data 1, 3, 5, inserting 4 lands at
  // position 2 and renumbers the records from there; inserting 3 returns -1, and inserting 7 is
  // appended.
  if (slDevices.empty() || slDevices.back().Object->Data < Device->Data) return DeviceAdd(Device);
  for (size_t i = 0; i < slDevices.size(); ++i) {
    const int data = slDevices[i].Object->Data;
    if (data == Device->Data) return -1;
    if (data > Device->Data) {
      slDevices.insert(slDevices.begin() + static_cast<ptrdiff_t>(i),
                       {Device->NameFriendly, Device});
      Device->fParent = this;
      for (size_t j = i; j < slDevices.size(); ++j)
        slDevices[j].Object->fIndex = static_cast<int>(j);
      return static_cast<int>(i);
    }
  }
  return -1;
}

void TvxBaseIO::DeviceListLoad() {
  throw EvxAbstractError("DeviceListLoad");
}

void TvxBaseIO::DeviceListClear() {
  // When the flag is cleared the records belong to someone else and are only dropped from the
  // list.
  if (flClearDeviceListWithFree)
    for (auto& entry : slDevices) delete entry.Object;
  slDevices.clear();
}

void TvxBaseIO::GetDeviceList(vx::DeviceEntries* L) {
  // An empty list is loaded first; the base loader throws, so device kinds must override it.
  if (slDevices.empty()) DeviceListLoad();
  if (L) *L = slDevices;
}

void TvxBaseIO::SetDeviceIndex(int) {
  // The base ignores the value and only tells listeners that the list changed.
  DoNotify(ncDeviceListChanged);
}

int TvxBaseIO::GetDeviceIndex() {
  throw EvxAbstractError("GetDeviceIndex");
}

bool TvxBaseIO::WMDeviceChange(const vx::DeviceChange& Msg) {
  using vx::DeviceChangeEvent;
  // A port arriving or finishing removal, or any change of device nodes, refreshes the list;
  // everything else is left for others.
  const bool portCameOrWent =
      (Msg.Event == DeviceChangeEvent::Arrival || Msg.Event == DeviceChangeEvent::RemoveComplete) &&
      Msg.Type == vx::DeviceChangeType::Port;
  if (!portCameOrWent && Msg.Event != DeviceChangeEvent::NodesChanged) return false;
  Update();
  return true;
}

void TvxBaseIO::WriteLog(TDetailLevel Level, const std::string& Text) {
  if (!fLog) return;
  // An empty text writes the system information block instead of a log line.
  if (Text.empty())
    fLog->AddSysInfo();
  else
    fLog->AddLog(Level, sLogPrefix + Text);
}
