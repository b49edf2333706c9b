// The component framework: components with owners and removal notification,
// timers, listener lists, the log interface, the data processor chain and the
// byte-device base that every device kind of the library derives from.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devicechange.h"
#include "format.h"
#include "mainthread.h"
#include "vxdatetime.h"

namespace vx {

// Root of every object that can be an event's sender.
class Object {
 public:
  virtual ~Object() = default;
};

// A set of the members of an enumeration whose values are 0, 1, 2, ...
template <class E>
class EnumSet {
 public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> members) {
    for (E m : members) Include(m);
  }
  static constexpr EnumSet FromBits(uint32_t bits) {
    EnumSet s;
    s.bits_ = bits;
    return s;
  }
  constexpr bool Contains(E m) const { return bits_ & Bit(m); }
  constexpr void Include(E m) { bits_ |= Bit(m); }
  constexpr void Exclude(E m) { bits_ &= ~Bit(m); }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint32_t Bits() const { return bits_; }
  constexpr bool operator==(const EnumSet&) const = default;

 private:
  static constexpr uint32_t Bit(E m) { return 1u << static_cast<unsigned>(m); }
  uint32_t bits_ = 0;
};

}  // namespace vx

// The general exception of the library.
class EvxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by an operation that a base class leaves to its descendants.
class EvxAbstractError : public EvxError {
 public:
  explicit EvxAbstractError(const std::string& method) : EvxError("Abstract Error: " + method) {}
};

// Raised for a list index out of range.
class EvxListIndexError : public EvxError {
 public:
  explicit EvxListIndexError(int index)
      : EvxError("List index out of bounds (" + std::to_string(index) + ")") {}
};

// ---------------------------------------------------------------------------
// Components

enum TOperation { opInsert, opRemove };
enum TComponentStateFlag { csLoading, csDesigning, csDestroying };
using TComponentState = vx::EnumSet<TComponentStateFlag>;

using TNotifyEvent = std::function<void(vx::Object* Sender)>;

// An owner destroys what it owns, newest first. Components that refer to each
// other ask for a free notification and clear their reference in Notification.
class TvxComponent : public vx::Object {
 public:
  explicit TvxComponent(TvxComponent* AOwner);
  ~TvxComponent() override;
  TvxComponent(const TvxComponent&) = delete;
  TvxComponent& operator=(const TvxComponent&) = delete;

  TvxComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string Value) { name_ = std::move(Value); }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TvxComponent* Components(int Index) const;

  TComponentState ComponentState() const { return state_; }
  // Marks the component as being loaded: property setters only store their values
  // until Loaded applies them.
  void BeginLoading() { state_.Include(csLoading); }
  // Design mode: opening a device is only tried.
  void SetDesigning(bool Value);
  virtual void Loaded();

  // Asks AComponent to call this component's Notification when it is destroyed.
  void FreeNotification(TvxComponent* AComponent);
  void RemoveFreeNotification(TvxComponent* AComponent);
  // Told when a component this one registered with (or owns, or shares an owner
  // with) is inserted or removed. Overrides call this first.
  virtual void Notification(TvxComponent* AComponent, TOperation Operation);

  void DestroyComponents();

 protected:
  // Sends the removal notifications. A class whose members its peers may touch
  // from their Notification calls this first in its destructor, while those
  // members still exist; later calls do nothing.
  void NotifyRemoval();

 private:
  void InsertComponent(TvxComponent* AComponent);
  void RemoveComponent(TvxComponent* AComponent);
  void RemoveNotify(TvxComponent* AComponent);

  TvxComponent* owner_ = nullptr;
  std::string name_;
  TComponentState state_;
  bool removalSent_ = false;
  std::vector<TvxComponent*> components_;
  std::vector<TvxComponent*> freeNotifies_;
};

// ---------------------------------------------------------------------------
// Listeners

// A device notification callback: a member function together with its object.
// Two events are the same listener when both the routine and the object match,
// so two listeners of one class are told apart.
class TvxNotifyEvent {
 public:
  TvxNotifyEvent() = default;
  template <class C>
  TvxNotifyEvent(C* object, void (C::*routine)(vx::Object* Sender, int Code))
      : object_(object),
        call_([object, routine](vx::Object* s, int c) { (object->*routine)(s, c); }) {
    static_assert(sizeof(routine) <= sizeof(routine_));
    std::memcpy(routine_.data(), &routine, sizeof(routine));
  }

  void operator()(vx::Object* Sender, int Code) const {
    if (call_) call_(Sender, Code);
  }
  bool operator==(const TvxNotifyEvent& other) const {
    return object_ == other.object_ && routine_ == other.routine_;
  }
  const void* Object() const { return object_; }

 private:
  const void* object_ = nullptr;
  std::array<unsigned char, 2 * sizeof(void*)> routine_{};
  std::function<void(vx::Object*, int)> call_;
};

class TvxNotifyList {
 public:
  int Add(const TvxNotifyEvent& Item);
  void Delete(int Index);
  void Clear() { items_.clear(); }
  int IndexOf(const TvxNotifyEvent& Item) const;
  // Calls every listener present when the call starts, once each; one removed
  // before its turn is not called, one added meanwhile waits for the next call.
  void Call(vx::Object* Sender, int Code) const;
  const TvxNotifyEvent& Get(int Index) const;
  void Put(int Index, const TvxNotifyEvent& Item);
  int Count() const { return static_cast<int>(items_.size()); }

 private:
  void CheckIndex(int Index) const;
  std::vector<TvxNotifyEvent> items_;
};

// ---------------------------------------------------------------------------
// Timer

namespace vx {
class Timer;
}

// A periodic timer that calls OnTimer on the thread that created it, while that
// thread runs its event loop. No system timer runs without OnTimer or with
// Interval 0. Exceptions of the handler are dropped. The properties may be set
// from any thread: a processor on the serial message thread restarts its timer
// there; the change takes effect on the timer's own thread.
class TvxTimer : public vx::Object {
 public:
  TvxTimer();
  ~TvxTimer() override;

  bool Enabled() const;
  void SetEnabled(bool Value);
  uint32_t Interval() const;
  void SetInterval(uint32_t Value);
  TNotifyEvent OnTimer() const;
  void SetOnTimer(TNotifyEvent Value);

 private:
  void UpdateTimer();
  void DoTimer();

  // Guards the fields below between the thread that sets them and the timer's
  // own thread, which reads them on every tick.
  mutable std::mutex mutex_;
  uint32_t FInterval = 1000;
  TNotifyEvent FOnTimer;
  bool FEnabled = true;
  std::unique_ptr<vx::Timer> timer_;
};

// ---------------------------------------------------------------------------
// Log interface

enum TDetailLevel { dlSimple, dlDetail, dlDebug };

using TOnFatalErrorEvent =
    std::function<void(vx::Object* Sender, uint32_t ErrorCode, uint32_t Detail,
                       const std::string& ErrorMsg, bool& RaiseException)>;

// Where every component writes its traces. Text is UTF-8. Callers on any thread
// may call any of these.
class TvxCustomLogFile : public TvxComponent {
 public:
  using TvxComponent::TvxComponent;

  const TOnFatalErrorEvent& OnFatalError() const { return fOnFatalError; }
  void SetOnFatalError(TOnFatalErrorEvent Value) { fOnFatalError = std::move(Value); }

  virtual void DoFatalErrors(uint32_t Code, uint32_t Detail, const std::string& Msg);
  virtual void Save();
  virtual void Clear();
  virtual void Add(const std::string& s);
  virtual void AddSysInfo();
  virtual void AddLog(TDetailLevel l, const std::string& s);
  virtual void AddFmt(std::string_view Format, vx::FormatArgs Args);
  virtual void AddLogFmt(TDetailLevel l, std::string_view Format, vx::FormatArgs Args);

 private:
  TOnFatalErrorEvent fOnFatalError;
};

// Formats a log line with typed arguments, for WriteLogFmt and AddLogFmt callers.
template <class... A>
void LogFmt(TvxCustomLogFile& log, TDetailLevel level, std::string_view format, A&&... args) {
  const vx::FormatArg list[] = {vx::FormatArg(std::forward<A>(args))..., vx::FormatArg(0)};
  log.AddLogFmt(level, format, vx::FormatArgs(list, sizeof...(A)));
}

// ---------------------------------------------------------------------------
// Data processor chain

using THandle = intptr_t;
inline constexpr THandle INVALID_HANDLE_VALUE = -1;

enum TIgnoreType { itTerminal, itEventList, itAfterReceive, itTraceState };
using TIgnoreTypes = vx::EnumSet<TIgnoreType>;

using TDataSendEvent = std::function<void(vx::Object* Sender, const char* ptrBuffer, uint32_t Len,
                                          bool flSynchro, bool& flHandled)>;

class TvxBaseIO;

// Interprets what a device receives and writes its protocol through that device.
// Received bytes pass unchanged along the chain of processors.
class TvxCustomDataProcessor : public TvxComponent {
 public:
  explicit TvxCustomDataProcessor(TvxComponent* AOwner);
  ~TvxCustomDataProcessor() override;

  void Notification(TvxComponent* AComponent, TOperation Operation) override;

  virtual void DeviceNotify(vx::Object* Sender, int Code);
  virtual void DoMediumClosed();
  virtual void DoMediumOpened();
  virtual void SetDataProcessor(TvxCustomDataProcessor* Value);
  virtual void SetDevice(TvxBaseIO* Value);
  virtual void SetActive(bool Value);
  virtual void DoDataSend(const char* ptrBuffer, uint32_t Len);
  virtual void DoDataSend(const std::string& S);
  virtual void DoTimerAsync(vx::Object* Sender);
  virtual void StartTimerAsync(uint32_t Interval);
  virtual void DoFatalErrors(uint32_t Code, uint32_t Detail, const std::string& Msg);
  virtual void DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R);
  virtual void DataReceive(const char* ptrBuffer, uint32_t Len);
  virtual void DoAfterSendComplete(bool& flIgnore);

  bool Active() const { return fActive; }
  TvxCustomDataProcessor* DataProcessor() const { return fDataProcessor; }
  TvxBaseIO* Device() const { return fDevice; }
  TvxCustomLogFile* Log() const { return fLog; }
  void SetLog(TvxCustomLogFile* Value);
  const TDataSendEvent& OnDataSend() const { return fOnDataSend; }
  void SetOnDataSend(TDataSendEvent Value) { fOnDataSend = std::move(Value); }
  const TOnFatalErrorEvent& OnFatalError() const { return fOnFatalError; }
  void SetOnFatalError(TOnFatalErrorEvent Value) { fOnFatalError = std::move(Value); }

  void WriteLog(TDetailLevel Level, const std::string& Text);
  template <class... A>
  void WriteLogFmt(TDetailLevel Level, std::string_view Format, A&&... Args) {
    if (fLog) LogFmt(*fLog, Level, sLogPrefix + std::string(Format), std::forward<A>(Args)...);
  }
  bool IsDeviceActive() const;

 protected:
  TvxTimer& TimerAsync() { return *fTimerAsync; }
  std::string sLogPrefix;

 private:
  TvxNotifyEvent NotifyEvent() { return {this, &TvxCustomDataProcessor::DeviceNotify}; }

  TvxBaseIO* fDevice = nullptr;
  TvxCustomDataProcessor* fDataProcessor = nullptr;
  bool fActive = false;
  TOnFatalErrorEvent fOnFatalError;
  TvxCustomLogFile* fLog = nullptr;
  TDataSendEvent fOnDataSend;
  std::unique_ptr<TvxTimer> fTimerAsync;
};

// ---------------------------------------------------------------------------
// Device base

enum TvxNotifyCode { ncDeviceClosed = 1, ncDeviceOpened = 2, ncDeviceListChanged = 3 };

using TOnReceived = std::function<void(vx::Object* Com, const char* Buffer, uint32_t Received)>;

enum class TThreadPriority {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};

// ---------------------------------------------------------------------------
// Device list and terminal

// Which directions a terminal takes part in.
enum TTerminalUsage { tuNone, tuSend, tuReceive, tuBoth };

// Sees a key typed into a terminal before the terminal shows it; true means the
// key was taken and must not be shown.
using TTerminalKeyEvent = std::function<bool(char16_t Key)>;

// A text control used as the terminal of a device: what is typed into it goes to
// the device, what the device receives appears in it. The widgets adapt their
// edit control to this; tests use their own.
class TvxTerminal : public TvxComponent {
 public:
  using TvxComponent::TvxComponent;

  // Received bytes inserted at the caret; each byte shows as the character of the
  // same code (so 0xE9 is é).
  virtual void InsertText(std::string_view bytes) = 0;
  // One character handled as if it had been typed: control characters act
  // (backspace deletes the character before the caret, CR breaks the line).
  virtual void TypeChar(char16_t Key);
  // A device announces that it now uses this terminal, or no longer (nullptr).
  virtual void DeviceAttached(TvxBaseIO* Device);

  const TTerminalKeyEvent& OnKeyTyped() const { return fOnKeyTyped; }
  void SetOnKeyTyped(TTerminalKeyEvent Value) { fOnKeyTyped = std::move(Value); }

 protected:
  // A concrete terminal calls this for every character typed into it and shows the
  // character only when the result is true.
  bool KeyTyped(char16_t Key) { return !(fOnKeyTyped && fOnKeyTyped(Key)); }

 private:
  TTerminalKeyEvent fOnKeyTyped;
};

// One device of a device list, for example one serial port of the machine. The
// list it belongs to owns it.
class TvxDevice {
 public:
  int Index() const { return fIndex; }
  TvxBaseIO* Parent() const { return fParent; }

 private:
  friend class TvxBaseIO;
  int fIndex = -1;
  TvxBaseIO* fParent = nullptr;

 public:
  uintptr_t Handle = 0;
  uintptr_t DevInst = 0;
  // Number of the device within its kind; for serial ports the port number.
  int Data = 0;
  int DataEx = 0;
  std::string NameFriendly;
  std::string NamePDO;
  std::string NameDeviceDos;
  std::string NameSymbolic;
  std::string RegKey;
  std::string Description;
  std::string Service;
  std::string Driver;
  std::string InstanceId;
  std::string BusRelations;
  std::string PortName;
  std::string Manufacturer;
  std::string SerialNumber;
  std::array<uint8_t, 16> GuidClass{};
};

namespace vx {

// One entry of a device list: the display name the device had when it was added,
// and the device.
struct DeviceEntry {
  std::string Text;
  TvxDevice* Object = nullptr;
};
using DeviceEntries = std::vector<DeviceEntry>;


}  // namespace vx

// The generic reader thread of device kinds that read on a thread of their own.
class TvxThreadIO {
 public:
  TvxThreadIO(TvxBaseIO* avxComm, TThreadPriority pr);
  // Starts the thread; the device stores this object first, so that the thread
  // finds it there.
  void Start();
  ~TvxThreadIO();
  TvxThreadIO(const TvxThreadIO&) = delete;
  TvxThreadIO& operator=(const TvxThreadIO&) = delete;

  bool Terminated() const { return terminated_.load(); }
  void Terminate() { terminated_.store(true); }
  // Runs fn on the main thread and waits for it.
  void Synchronize(const std::function<void()>& fn) { vx::MainThread::Synchronize(fn); }
  bool IsCurrentThread() const { return std::this_thread::get_id() == id_.load(); }
  // Waits until Execute has returned (dispatching events on the main thread).
  void WaitFor();

 private:
  void Execute();

  TvxBaseIO* fvxComm;
  std::atomic<bool> terminated_{false};
  // Set by the thread itself, so that no one reads thread_ while it is assigned.
  std::atomic<std::thread::id> id_{};
  vx::Event finished_{true};
  std::thread thread_;
};

// The abstract byte device: a handle opened and closed by the device kind,
// listeners told of opening and closing, and the received-data path to the
// processor chain, the terminal and OnAfterReceive.
class TvxBaseIO : public TvxComponent {
 public:
  explicit TvxBaseIO(TvxComponent* AOwner);
  ~TvxBaseIO() override;

  void Loaded() override;
  void Notification(TvxComponent* AComponent, TOperation Operation) override;

  virtual bool IsOpen();
  virtual THandle OpenDevice();
  virtual void CloseDevice(THandle Handle);
  virtual bool HasReceiver();
  virtual void Open();
  virtual void Close();
  virtual void StartThreadIO();
  virtual void StopThreadIO();
  virtual void ThreadIOExecute(TvxThreadIO* Thread);
  virtual void DoFatalErrors(uint32_t ErrorCode, uint32_t Detail, const std::string& ErrorMsg,
                             bool ShowOnly);
  virtual void DoNotify(int Code);
  virtual void DoDataReceived(const char* Data, uint32_t Len);
  virtual bool DoAfterSend();
  virtual void KeepConnectionTimer(vx::Object* Sender);
  virtual void KeepConnectionStart();
  virtual void KeepConnectionStop();
  virtual void TerminalWrite(const char* Data, uint32_t Len);
  virtual void Update();
  virtual void NotifyAdd(const TvxNotifyEvent& NotifyEvent);
  virtual void NotifyDelete(const TvxNotifyEvent& NotifyEvent);
  virtual void SendChar(char Ch);
  virtual void SendString(const std::string& S);
  virtual void SendData(const char* Buff, uint32_t N);
  virtual void ClearDeviceInput();
  virtual void ClearDeviceOutput();
  virtual void ClearDeviceBuffers();
  // Returns when what was written has left the device.
  virtual void FlushOutputBuffer();
  virtual void SetDeviceIndex(int Value);
  virtual int GetDeviceIndex();
  virtual int DeviceAdd(TvxDevice* Device);
  virtual int DeviceInsert(TvxDevice* Device);
  virtual void DeviceListLoad();
  virtual void DeviceListClear();
  virtual void GetDeviceList(vx::DeviceEntries* L);
  virtual bool WMDeviceChange(const vx::DeviceChange& Msg);

  int DeviceIndex() { return GetDeviceIndex(); }
  int DeviceCount() const { return GetDeviceCount(); }
  int GetDeviceCount() const { return static_cast<int>(slDevices.size()); }
  TvxDevice* GetDevice(int Index) const;
  int IndexOfDevice(const TvxDevice* aDevice) const;
  // Position of the first device whose Data is Number; -1 when none.
  int IndexOfDeviceData(int Number) const;

  TTerminalUsage GetTerminalUsage() const { return fTerminalUsage; }
  void SetTerminalUsage(TTerminalUsage Value);
  bool GetTerminalEcho() const { return fTerminalEcho; }
  void SetTerminalEcho(bool Value) { fTerminalEcho = Value; }
  // Sees the keys typed into the terminal; true when the key must not be shown.
  bool TerminalWndProc(char16_t Key);

  bool GetActive();
  void SetActive(bool Value);
  THandle Handle() const { return fHandle; }
  TvxCustomDataProcessor* GetDataProcessor() const { return fDataProcessor; }
  void SetDataProcessor(TvxCustomDataProcessor* Value);
  TvxCustomLogFile* GetLog() const { return fLog; }
  void SetLog(TvxCustomLogFile* Value);
  TvxTerminal* GetTerminal() const { return fTerminal; }
  void SetTerminal(TvxTerminal* Value);
  const TOnFatalErrorEvent& OnFatalError() const { return fOnFatalError; }
  void SetOnFatalError(TOnFatalErrorEvent Value) { fOnFatalError = std::move(Value); }
  const TNotifyEvent& OnOpen() const { return fOnOpen; }
  void SetOnOpen(TNotifyEvent Value) { fOnOpen = std::move(Value); }
  const TNotifyEvent& OnClose() const { return fOnClose; }
  void SetOnClose(TNotifyEvent Value) { fOnClose = std::move(Value); }
  const TOnReceived& OnAfterReceive() const { return fOnReceived; }
  void SetOnAfterReceive(TOnReceived Value) { fOnReceived = std::move(Value); }
  bool UseMainThread() const { return fUseMainThread; }
  void SetUseMainThread(bool Value) { fUseMainThread = Value; }
  TThreadPriority Priority() const { return fPriority; }
  void SetPriority(TThreadPriority Value) { fPriority = Value; }
  bool KeepConnection() const { return fKeepConnection; }
  void SetKeepConnection(bool Value) { fKeepConnection = Value; }
  // The keep-connection timer, once it has been started.
  TvxTimer* KeepConnectionTimerObject() const { return timerKeepConnection.get(); }

  void WriteLog(TDetailLevel Level, const std::string& Text);
  template <class... A>
  void WriteLogFmt(TDetailLevel Level, std::string_view Format, A&&... Args) {
    if (fLog) LogFmt(*fLog, Level, sLogPrefix + std::string(Format), std::forward<A>(Args)...);
  }

 protected:
  // Expires when the device is destroyed: a path that calls handlers looks at it
  // before it touches the device again, since a handler may destroy its device.
  std::weak_ptr<void> LifeToken() const { return lifeToken_; }
  // Device kinds that read on the generic reader thread set this.
  bool isThreaded = false;
  std::string sLogPrefix;
  THandle fHandle = INVALID_HANDLE_VALUE;
  // The device list owns its records.
  bool flClearDeviceListWithFree = true;

 private:
  TvxNotifyList vxNotifyList;
  TvxCustomLogFile* fLog = nullptr;
  TvxCustomDataProcessor* fDataProcessor = nullptr;
  TOnFatalErrorEvent fOnFatalError;
  const char* threadData = nullptr;
  uint32_t threadDataSize = 0;
  vx::DeviceEntries slDevices;
  // The terminal that shows received bytes: set while the usage includes receiving.
  TvxTerminal* hTerminal = nullptr;
  TTerminalUsage fTerminalUsage = tuNone;
  TvxTerminal* fTerminal = nullptr;
  bool fTerminalEcho = false;
  TTerminalKeyEvent fOldTerminalWndProc;
  bool fTerminalLocked = false;
  TNotifyEvent fOnClose;
  TNotifyEvent fOnOpen;
  std::unique_ptr<TvxThreadIO> fThreadIO;
  TOnReceived fOnReceived;
  bool fUseMainThread = false;
  TThreadPriority fPriority = TThreadPriority::tpNormal;
  bool fKeepConnection = false;
  std::unique_ptr<TvxTimer> timerKeepConnection;
  bool fActive = false;
  bool IsThreadIOTerminated = false;
  std::shared_ptr<int> lifeToken_ = std::make_shared<int>(0);
};
