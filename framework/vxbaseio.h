// The byte-device base that every device kind of the library derives from, and
// the reader thread of the kinds that read on a thread of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <vxcommlib/framework/vxcomponent.h>
#include <vxcommlib/framework/vxdevicelist.h>
#include <vxcommlib/framework/vxlisteners.h>
#include <vxcommlib/framework/vxlog.h>
#include <vxcommlib/framework/vxprocessor.h>
#include <vxcommlib/framework/vxterminal.h>
#include <vxcommlib/framework/vxtimer.h>
#include <vxcommlib/platform/devicechange.h>
#include <vxcommlib/platform/mainthread.h>

using THandle = intptr_t;
inline constexpr THandle INVALID_HANDLE_VALUE = -1;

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

// What a device kind's ThreadIOExecute sees of the generic reader thread that
// runs it; the thread itself is the framework's (vx::ReaderThread).
class TvxThreadIO {
 public:
  TvxThreadIO(const TvxThreadIO&) = delete;
  TvxThreadIO& operator=(const TvxThreadIO&) = delete;

  // ThreadIOExecute returns soon after this turns true.
  bool Terminated() const { return terminated_.load(); }
  // Runs fn on the main thread and waits for it.
  void Synchronize(const std::function<void()>& fn) { vx::MainThread::Synchronize(fn); }

 protected:
  TvxThreadIO() = default;
  ~TvxThreadIO() = default;

  std::atomic<bool> terminated_{false};
};

namespace vx {
class ReaderThread;
}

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
  // What starts each of its log lines ("vxGsm: "): a program with several
  // devices in one log names each.
  const std::string& LogPrefix() const { return sLogPrefix; }
  void SetLogPrefix(std::string Value) { sLogPrefix = std::move(Value); }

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
  std::unique_ptr<vx::ReaderThread> fThreadIO;
  TOnReceived fOnReceived;
  bool fUseMainThread = false;
  TThreadPriority fPriority = TThreadPriority::tpNormal;
  bool fKeepConnection = false;
  std::unique_ptr<TvxTimer> timerKeepConnection;
  bool fActive = false;
  bool IsThreadIOTerminated = false;
  std::shared_ptr<int> lifeToken_ = std::make_shared<int>(0);
};
