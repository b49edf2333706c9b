/*
 * Base data processor: it listens to one device through a notification callback, hands received
 * bytes to a chained processor, sends through an OnDataSend handler or the device, and writes
 * prefixed lines to an optional log. Each setter registers FreeNotification, so Notification
 * clears the device, chained processor or log pointer when that component is removed. A private
 * one-shot timer turns a handled send into a later DoAfterSendComplete call.
 */
#include <vxcommlib/framework/vxprocessor.h>

#include <vxcommlib/framework/vxbaseio.h>

TvxCustomDataProcessor::TvxCustomDataProcessor(TvxComponent* AOwner)
    : TvxComponent(AOwner), fTimerAsync(std::make_unique<TvxTimer>()) {
  // Disabled from the start, so nothing fires until a send is handled or StartTimerAsync runs.
  fTimerAsync->SetEnabled(false);
  fTimerAsync->SetOnTimer([this](vx::Object* Sender) { DoTimerAsync(Sender); });
}

TvxCustomDataProcessor::~TvxCustomDataProcessor() {
  // Unregisters from the device first, so the device can no longer call DeviceNotify on a
  // processor being destroyed.
  SetDevice(nullptr);
  fTimerAsync.reset();
  NotifyRemoval();
}

void TvxCustomDataProcessor::Notification(TvxComponent* AComponent, TOperation Operation) {
  TvxComponent::Notification(AComponent, Operation);
  if (Operation != opRemove) return;
  if (AComponent == fDataProcessor) SetDataProcessor(nullptr);
  // SetDevice(nullptr) also removes this processor's listener from the device being removed.
  if (AComponent == fDevice) SetDevice(nullptr);
  if (AComponent == fLog) SetLog(nullptr);
}

// Only the opened and closed codes act; any other code, such as ncDeviceListChanged, is ignored.
void TvxCustomDataProcessor::DeviceNotify(vx::Object*, int Code) {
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
  // Refusing itself keeps DoProcessing from forwarding to the same processor endlessly.
  if (Value == this) return;
  fDataProcessor = Value;
  if (Value) {
    FreeNotification(Value);
    // The chained processor is pointed at this processor's device and so registers as its listener
    // too.
    Value->SetDevice(fDevice);
  }
}

void TvxCustomDataProcessor::SetDevice(TvxBaseIO* Value) {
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
  // An empty or null buffer does nothing at all: no callback, no send, no log line.
  if (Len == 0 || !ptrBuffer) return;
  try {
    bool flHandled = false;
    if (fOnDataSend) fOnDataSend(this, ptrBuffer, Len, false, flHandled);
    if (flHandled) {
      // A fresh countdown stands in for the device's drained-buffer report.
      fTimerAsync->SetEnabled(false);
      // SetEnabled ignores an unchanged value, so the disable first is what restarts an already
      // running countdown.
      fTimerAsync->SetEnabled(true);
    } else if (fDevice) {
      fDevice->SendData(ptrBuffer, Len);
      // Flushes only an open device.
      if (fDevice->IsOpen()) fDevice->FlushOutputBuffer();
    }
    // Logged even when neither a handler nor a device took the bytes.
    WriteLogFmt(dlDebug, "DoDataSend: %u bytes", Len);
  } catch (...) {
    // Sending never raises; the device logs its own failures.
  }
}

void TvxCustomDataProcessor::DoDataSend(const std::string& S) {
  // Unlike the buffer overload, it passes flSynchro true, starts no timer and writes no log line.
  if (S.empty()) return;
  try {
    bool flHandled = false;
    if (fOnDataSend) fOnDataSend(this, S.data(), static_cast<uint32_t>(S.size()), true, flHandled);
    if (!flHandled && fDevice) fDevice->SendString(S);
  } catch (...) {
  }
}

void TvxCustomDataProcessor::DoTimerAsync(vx::Object*) {
  // Disabled first, so each countdown reports completion once.
  fTimerAsync->SetEnabled(false);
  bool flIgnore = false;
  DoAfterSendComplete(flIgnore);
}

void TvxCustomDataProcessor::StartTimerAsync(uint32_t Interval) {
  fTimerAsync->SetEnabled(false);
  // An interval of 0 only stops the timer.
  if (Interval == 0) return;
  fTimerAsync->SetInterval(Interval);
  fTimerAsync->SetEnabled(true);
}

void TvxCustomDataProcessor::DoFatalErrors(uint32_t Code, uint32_t Detail, const std::string& Msg) {
  bool RaiseException = true;
  if (fOnFatalError) fOnFatalError(this, Code, Detail, Msg, RaiseException);
  // Logged after the callback, whether or not it chose to raise.
  if (fLog) LogFmt(*fLog, dlSimple, "Fatal Error: %u, %u, %s", Code, Detail, Msg);
  if (RaiseException) throw EvxError(Msg);
}

void TvxCustomDataProcessor::DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R) {
  // The base adds nothing: bytes pass unchanged, and the chain ends at a processor with no
  // successor.
  if (fDataProcessor) fDataProcessor->DoProcessing(Data, Len, R);
}

void TvxCustomDataProcessor::DataReceive(const char* ptrBuffer, uint32_t Len) {
  // The ignore set the chain builds is discarded when the call returns.
  TIgnoreTypes scratch;
  DoProcessing(ptrBuffer, Len, scratch);
}

void TvxCustomDataProcessor::DoAfterSendComplete(bool&) {}

void TvxCustomDataProcessor::WriteLog(TDetailLevel Level, const std::string& Text) {
  // The level is filtered by the log's AddLog, not here.
  if (fLog) fLog->AddLog(Level, sLogPrefix + Text);
}

bool TvxCustomDataProcessor::IsDeviceActive() const {
  return fDevice && fDevice->IsOpen();
}
