// The data processor chain: what interprets a device's bytes and writes its
// protocol through the device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <vxcommlib/framework/vxcomponent.h>
#include <vxcommlib/framework/vxlisteners.h>
#include <vxcommlib/framework/vxlog.h>
#include <vxcommlib/framework/vxtimer.h>

// Members of the TIgnoreTypes set handed along DoProcessing; DataReceive starts it empty and then
// discards it.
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

  // The routine the device calls through the listener that SetDevice registers.
  virtual void DeviceNotify(vx::Object* Sender, int Code);
  virtual void DoMediumClosed();
  virtual void DoMediumOpened();
  // Ignores a request to chain the processor to itself, and hands the chained processor this
  // device.
  virtual void SetDataProcessor(TvxCustomDataProcessor* Value);
  virtual void SetDevice(TvxBaseIO* Value);
  virtual void SetActive(bool Value);
  // A send handled by OnDataSend restarts the async timer; otherwise the bytes go to the device;
  // exceptions are swallowed.
  virtual void DoDataSend(const char* ptrBuffer, uint32_t Len);
  virtual void DoDataSend(const std::string& S);
  virtual void DoTimerAsync(vx::Object* Sender);
  // Restarts the countdown with Interval milliseconds; 0 just stops it.
  virtual void StartTimerAsync(uint32_t Interval);
  virtual void DoFatalErrors(uint32_t Code, uint32_t Detail, const std::string& Msg);
  virtual void DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R);
  virtual void DataReceive(const char* ptrBuffer, uint32_t Len);
  // Called when the async countdown ends; the base does nothing.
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
    // The prefix becomes part of the format string, so it must contain no format directives of its
    // own.
    if (fLog) LogFmt(*fLog, Level, sLogPrefix + std::string(Format), std::forward<A>(Args)...);
  }
  // What starts each of its log lines ("vxGsm: "): a program with several
  // devices in one log names each.
  const std::string& LogPrefix() const { return sLogPrefix; }
  void SetLogPrefix(std::string Value) { sLogPrefix = std::move(Value); }
  bool IsDeviceActive() const;

 protected:
  // The timer is already wired to DoTimerAsync by the constructor.
  TvxTimer& TimerAsync() { return *fTimerAsync; }
  std::string sLogPrefix;

 private:
  // Built from the same object and member each time, so NotifyDelete matches the listener
  // NotifyAdd registered.
  TvxNotifyEvent NotifyEvent() { return {this, &TvxCustomDataProcessor::DeviceNotify}; }

  TvxBaseIO* fDevice = nullptr;
  TvxCustomDataProcessor* fDataProcessor = nullptr;
  // Only stored by SetActive; nothing here reads it.
  bool fActive = false;
  TOnFatalErrorEvent fOnFatalError;
  TvxCustomLogFile* fLog = nullptr;
  TDataSendEvent fOnDataSend;
  // Owned by the processor and destroyed after the device is detached.
  std::unique_ptr<TvxTimer> fTimerAsync;
};
