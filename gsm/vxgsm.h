// The GSM component: an AT command processor that knows the GSM 07.07/07.05
// vocabulary of the built-in driver texts. It detects which driver the device
// answers to, initialises the device when its port opens, keeps a stack of
// operating states and the device's identity and memory tables.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vxatcmd.h"
#include "vxgsm_parse.h"
#include "vxgsmpdu.h"

enum TgsmATType { gtNokia, gtSE };
enum TgsmNewSmsMode { nsmNotifyOnly, nsmSkipSave, nsmRead };
enum TSmsStatus { ssUnRead, ssRead, ssUnSent, ssSent, ssAll };
enum TvxPhoneBookType {
  pltMem,
  pltSim,
  pltDialed,
  pltReceived,
  pltMissed,
  pltFixedSim,
  pltUnknown
};

enum TvxGsmState : uint8_t {
  gsIdle = 0,
  gsInit = 1,
  gsSmsSend = 2,
  gsSmsSentNotify = 3,
  gsSmsRead = 4,
  gsSmsNotify = 6,
  gsSmsDirectNotify = 7,
  gsRingNotify = 8,
  gsOtherNotify = 9,
  gsGsmError = 10,
  gsPhoneBookRead = 11,
  gsDiagnostic = 12,
  gsSmsList = 13,
  gsSmsListItem = 14,
  gsDetect = 15,
};

// Identifiers of the command and setting names of the driver texts.
enum TvxGsmCommandId : int32_t {
  gsmInit = 200,
  gsmDetect = 201,
  gsmGetModel = 202,
  gsmGetIMEI = 203,
  gsmGetVersion = 204,
  gsmGetManufacturer = 205,
  gsmSetTextMode = 206,
  gsmSetPDUMode = 207,
  gsmGetBatteryStatus = 208,
  gsmGetSignalStatus = 209,
  gsmSMSNotifyEnable = 210,
  gsmRingNotifyEnable = 211,
  gsmSetSMSMem = 212,
  gsmGetSMSMem = 213,
  gsmDiagnostics = 214,
  gsmSMSNotifyDirect = 215,
  gsmGetPINStatus = 216,
  gsmSetPIN = 217,
  gsmGetIMSI = 218,
  gsmSMSDirectConfirm = 219,
  gsmSMSDelete = 300,
  gsmSendSMSPdu = 301,
  gsmSMSReadPDU = 302,
  gsmSMSList = 303,
  gsmPhoneBookDel = 403,
  gsmPhoneBookWrite = 404,
  gsmPhoneBookRead = 405,
  gsmSetPhoneBookMem = 406,
  gsmGetPhoneBookMem = 407,
  gsmGetPhoneBookMemRange = 408,
  gsmSMSMemWrite = 501,
  gsmSMSMemRead = 502,
  gsmSMSMemSpec = 503,
  gsmPhoneBookMem = 504,
  gsmCallVoice = 601,
  gsmCallData = 602,
  gsmCallFax = 603,
  gsmCallAnswer = 604,
  gsmCallHungup = 605,
};

using TvxSmsNotifyEvent =
    std::function<void(vx::Object* Sender, const std::string& aMem, int idSms, TvxPduSms* aSms)>;
using TvxGsmNotifyEvent = std::function<void(vx::Object* Sender, const std::string& sData)>;
using TvxGsmProgressEvent = std::function<void(vx::Object* Sender, bool& flBreak)>;

// Names compared without regard to ASCII letter case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class TvxGsm : public TvxCustomATProcessor {
 public:
  explicit TvxGsm(TvxComponent* AOwner);
  ~TvxGsm() override;

  // --- overridden from the processor
  void DoMediumClosed() override;
  void DoMediumOpened() override;
  std::string ExpandMacros(const std::string& S) override;
  bool IsErrorReply(const TATReply& Reply) override;
  void DoError() override;
  bool DoReplyOK() override;
  void DoQueueFinished() override;
  void DoTimerAsync(vx::Object* Sender) override;
  int32_t GetCommandID(const TATCommand& aLine) override;

  // --- new
  virtual void QueueInitCommands();
  virtual void DoInit();
  virtual void DoGsmError(const std::string& text);

  bool IsBusy() const { return GetState() != gsIdle; }
  void Abort() {}
  // Runs the whole initialisation again, detection included.
  void Update();
  std::string PINGetStatus();
  bool PINApply();

  void PushState(TvxGsmState c);
  TvxGsmState PopState();
  void SetState(TvxGsmState c);
  TvxGsmState GetState() const;

  static TGsmPinStatus ParsePinStatus(const std::string& text);
  static const char* PinStatusName(TGsmPinStatus status);
  // The memory state reply: the query form names each memory before its counts.
  // A count the reply lacks reads -1.
  void ParseMemoryState(const std::string& text, bool queryForm);
  void ParseBatteryInfo(const std::string& text, const TATCommand& line);
  void ParseSignalInfo(const std::string& text, const TATCommand& line);
  void LoadMemoryTypes();
  // The memory name of the current phone book list type, "??" when the driver has none.
  std::string PhoneBookMemName() const;

  // --- properties
  bool Autodetect() const { return fAutodetect; }
  void SetAutodetect(bool Value) { fAutodetect = Value; }
  const std::u16string& Text() const { return fText; }
  void SetText(std::u16string Value) { fText = std::move(Value); }
  const std::u16string& PhoneNumber() const { return fPhoneNumber; }
  void SetPhoneNumber(std::u16string Value) { fPhoneNumber = std::move(Value); }
  bool IgnoreInitErrors() const { return fIgnoreInitErrors; }
  void SetIgnoreInitErrors(bool Value) { fIgnoreInitErrors = Value; }
  TgsmNewSmsMode NewSmsMode() const { return fNewSmsMode; }
  void SetNewSmsMode(TgsmNewSmsMode Value);
  const std::string& PIN() const { return fPIN; }
  void SetPIN(std::string Value) { fPIN = std::move(Value); }
  const std::string& InitCommands() const { return fInitCommands; }
  void SetInitCommands(std::string Value) { fInitCommands = std::move(Value); }

  const std::u16string& DeviceName() const { return fDeviceName; }
  const std::u16string& DeviceVersion() const { return fDeviceVersion; }
  const std::u16string& DeviceIMEI() const { return fDeviceIMEI; }
  const std::u16string& DeviceIMSI() const { return fDeviceIMSI; }
  const std::u16string& DeviceManufacturer() const { return fDeviceManufacturer; }
  const std::string& MemoryRead() const { return fMemoryRead; }
  void SetMemoryRead(std::string Value) { fMemoryRead = std::move(Value); }
  const std::string& MemoryWrite() const { return fMemoryWrite; }
  void SetMemoryWrite(std::string Value) { fMemoryWrite = std::move(Value); }
  const std::string& MemorySpecial() const { return fMemorySpecial; }
  void SetMemorySpecial(std::string Value) { fMemorySpecial = std::move(Value); }
  const std::vector<std::string>& MemTypesRead() const { return fMemTypesRead; }
  const std::vector<std::string>& MemTypesWrite() const { return fMemTypesWrite; }
  const std::vector<std::string>& MemTypesSpecial() const { return fMemTypesSpecial; }
  int32_t MemReadUsed() const { return fMemReadUsed; }
  int32_t MemReadTotal() const { return fMemReadTotal; }
  int32_t MemWriteUsed() const { return fMemWriteUsed; }
  int32_t MemWriteTotal() const { return fMemWriteTotal; }
  int32_t MemSpecUsed() const { return fMemSpecUsed; }
  int32_t MemSpecTotal() const { return fMemSpecTotal; }
  // Phone book memory name per list type, as the driver names them.
  const std::map<int, std::string>& PhoneBookTypes() const { return slPhoneBookType; }
  TvxPhoneBookType PhoneListType() const { return fPhoneListType; }
  void SetPhoneListType(TvxPhoneBookType Value) { fPhoneListType = Value; }
  TgsmATType GsmAT() const { return fGsmAT; }
  void SetGsmAT(TgsmATType Value) { fGsmAT = Value; }
  bool BatteryIsCharging() const { return fBatteryIsCharging; }
  int32_t BatteryLevel() const { return fBatteryLevel; }
  int32_t SignalQuality() const { return fSignalQuality; }
  int32_t SignalQualityMax() const { return fSignalQualityMax; }
  TGsmPinStatus PINStatus() const { return fPINStatus; }

  // --- events
  void SetOnAfterInit(TNotifyEvent Value) { fOnAfterInit = std::move(Value); }
  void SetOnGsmChangeState(TNotifyEvent Value) { fOnGsmChangeState = std::move(Value); }
  void SetOnGsmError(TvxGsmNotifyEvent Value) { fOnGsmError = std::move(Value); }
  void SetOnPhoneListFinish(TNotifyEvent Value) { fOnPhoneListFinish = std::move(Value); }
  void SetOnSmsListItem(TvxSmsNotifyEvent Value) { fOnSmsListItem = std::move(Value); }

 protected:
  // Macro values used by the message and phone book operations.
  std::string fTmpSMSPdu;
  int32_t fTmpSMSLength = 0;
  int32_t fTmpSMSId = 0;
  int32_t fTmpRecNo = 0;
  std::u16string fTmpRecPhone;
  std::u16string fTmpRecName;
  std::string fCallPhoneNumber;
  TSmsStatus fGetSmsListStatus = ssAll;
  std::vector<std::string> slSmsFifo;
  TATReply fReplyLastSentSms{this};
  vx::Event hSmsSentEvent{false};

 private:
  void AddBuiltInDrivers();
  void Detect();
  // The command id of the driver line a reply answers, 0 when none.
  int32_t ReplyCommandId(const TATReply& Reply) const;
  const TATCommand* ReplyLine(const TATReply& Reply) const;
  // The PIN status reply of the initialisation; true when the set-PIN line is to be skipped.
  bool PinStep(const TATReply& Reply);
  void SkipNextQueuedLine(int32_t onlyCommand);

  std::u16string fText;
  std::u16string fPhoneNumber;
  std::u16string fDeviceManufacturer;
  std::u16string fDeviceName;
  std::u16string fDeviceIMEI;
  std::u16string fDeviceIMSI;
  std::u16string fDeviceVersion;
  TNotifyEvent fOnAfterInit;
  TvxGsmNotifyEvent fOnGsmError;
  std::vector<std::string> fMemTypesWrite;
  std::vector<std::string> fMemTypesRead;
  std::vector<std::string> fMemTypesSpecial;
  std::string fMemorySpecial;
  std::string fMemoryWrite = "SM";
  std::string fMemoryRead = "SM";
  int32_t fMemReadTotal = 0;
  int32_t fMemSpecTotal = 0;
  int32_t fMemSpecUsed = 0;
  int32_t fMemWriteUsed = 0;
  int32_t fMemWriteTotal = 0;
  int32_t fMemReadUsed = 0;
  TvxPhoneBookType fPhoneListType = pltMem;
  std::map<int, std::string> slPhoneBookType;
  TNotifyEvent fOnPhoneListFinish;
  std::vector<TvxGsmState> lStateStack;
  TNotifyEvent fOnGsmChangeState;
  TgsmATType fGsmAT = gtNokia;
  std::map<std::string, int32_t, CaseInsensitiveLess> slGsmCommands;
  bool fBatteryIsCharging = false;
  int32_t fBatteryLevel = 0;
  int32_t fSignalQuality = 0;
  int32_t fSignalQualityMax = 31;
  bool fAutodetect = true;
  TgsmNewSmsMode fNewSmsMode = nsmNotifyOnly;
  TvxSmsNotifyEvent fOnSmsListItem;
  std::string fPIN;
  TGsmPinStatus fPINStatus = pinUnknown;
  bool fIgnoreInitErrors = false;
  std::string fInitCommands;
};
