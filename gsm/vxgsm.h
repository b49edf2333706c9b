// The GSM component: an AT command processor that knows the GSM 07.07/07.05
// vocabulary of the built-in driver texts. It detects which driver the device
// answers to, initialises the device when its port opens, keeps a stack of
// operating states and the device's identity and memory tables.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <vxcommlib/at/vxatcmd.h>
#include <vxcommlib/gsm/vxgsm_parse.h>
#include <vxcommlib/gsm/vxgsm_phonebook_model.h>
#include <vxcommlib/pdu/vxgsmpdu.h>

namespace vx::gsm {
class NotifyCollector;
struct Notification;
class PendingMessages;
struct Acknowledgements;
}  // namespace vx::gsm

enum TgsmATType { gtNokia, gtSE };
enum TgsmNewSmsMode { nsmNotifyOnly, nsmSkipSave, nsmRead };
enum TSmsStatus { ssUnRead, ssRead, ssUnSent, ssSent, ssAll };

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
  gsSmsDelete = 16,
  gsHealth = 17,
  gsRadioCycle = 18,
  gsIdentity = 19,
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
  gsmSMSDirectReject = 220,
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

// What became of one part of a message sent: not written (yet), written with no
// answer (it may have gone out), confirmed with the device's reference, or refused.
enum class TvxSmsPartFate { Unsent, Written, Confirmed, Refused };
struct TvxSmsPartOutcome {
  TvxSmsPartFate fate = TvxSmsPartFate::Unsent;
  int32_t ref = -1;  // the device's reference of a confirmed part
};

// How a listing, a phone book reading or a diagnostic sweep ended. Every end
// but seFinished cut it short: what it handed over may be incomplete.
enum TvxSequenceEnd : uint8_t {
  seFinished = 0,
  // A line got no reply within the time-out.
  seTimedOut = 1,
  // A line was answered with an error.
  seError = 2,
  // The device closed, another queued operation cut in, or a line could not be formed.
  seStopped = 3,
};

using TvxSmsNotifyEvent =
    std::function<void(vx::Object* Sender, const std::string& aMem, int idSms, TvxPduSms* aSms)>;
using TvxGsmNotifyEvent = std::function<void(vx::Object* Sender, const std::string& sData)>;
using TvxGsmProgressEvent = std::function<void(vx::Object* Sender, bool& flBreak)>;
using TvxSequenceEndEvent =
    std::function<void(vx::Object* Sender, TvxGsmState aSequence, TvxSequenceEnd aEnd)>;
// True when the program has kept the message.
using TvxSmsCommitEvent = std::function<bool(vx::Object* Sender, TvxPduSms* aSms)>;
using TvxSmsPartEvent = std::function<void(vx::Object* Sender, int32_t aPart)>;

// Names compared without regard to ASCII letter case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class TvxGsm : public TvxCustomATProcessor {
 public:
  explicit TvxGsm(TvxComponent* AOwner);
  ~TvxGsm() override;

  // --- overridden from the processor
  // Collects the text of the notifications (vxgsm_notify.cpp). A handler may
  // destroy or close the component: the bytes after that are not looked at.
  bool ProcessBytes(const char* Data, uint32_t Len) override;
  bool ProcessChar(char Ch) override;
  // Holds a line back while a direct message's acknowledgement waits for its
  // reply (vxgsm_notify.cpp).
  using TvxCustomATProcessor::DoDataSend;
  void DoDataSend(const char* ptrBuffer, uint32_t Len) override;
  // Routes the notification responses 102 to 107 and 111 (vxgsm_notify.cpp).
  void DoResponse(TATReply& Reply) override;
  // Notifications wait while a caller waits here; see DoSmsNotify.
  bool WaitReply(vx::Event* aEvent = nullptr, uint32_t aTimeOut = 0) override;
  void DoMediumClosed() override;
  void DoMediumOpened() override;
  // A line with a value that could end the command or start another (see
  // vxgsm_atvalue.h) expands to nothing: nothing of it is sent.
  std::string ExpandMacros(const std::string& S) override;
  // A set with such a line is refused whole, before any of its lines is sent.
  // A set the device refuses after it switched the character set still sends
  // its character-set lines after the refused one; ReplyLast is then the reply
  // to the last of them, and the log keeps the refusal.
  bool ExecDriverCommand(int32_t aCmd) override;
  bool IsErrorReply(const TATReply& Reply) override;
  void DoError() override;
  bool DoReplyOK() override;
  void DoQueueFinished() override;
  void DoTimerAsync(vx::Object* Sender) override;
  void DoLateReplyOver() override;
  int32_t GetCommandID(const TATCommand& aLine) override;

  // --- new
  virtual void QueueInitCommands();
  virtual void DoInit();
  // Handlers of the notifications, each given the collected text. Stored and
  // direct messages are handled one at a time, in arrival order, on the main
  // thread, from its event loop and never inside another exchange. A direct
  // message is acknowledged to the device when it arrives, before it waits.
  virtual void DoSmsNotify(const std::string& text);
  virtual void DoSmsDirectNotify(const std::string& text);
  virtual void DoRingNotify(const std::string& text);
  virtual void DoOtherNotify(const std::string& text);
  virtual void DoSmsSentNotify(const std::string& text);
  virtual void DoGsmError(const std::string& text);
  virtual void DoSmsListItem(const std::string& text);

  // --- messages (vxgsm_sms.cpp)
  // Queues the parts of a new message; a text too long for one part is cut into
  // parts that share one concatenation reference. aConfirm asks for a status report.
  void SmsSend(const std::u16string& aPhone, const std::u16string& aText, bool aConfirm);
  // A send still running is cut short first: its parts not yet written are
  // dropped, and one written only its late confirmation can still take. The
  // message's concatenation reference (PartId) is always the component's next
  // one, written back into aPDU: a reference left in an object sent before
  // would otherwise go out twice (SetIdMultiPartPDU sets the numbering).
  void SmsSend(TvxPduSms& aPDU);
  // SmsSend (PhoneNumber, Text, false).
  void Send();
  // Waits for the confirmation of the last queued part; false when it did not
  // come or the message was refused. The wait ends when the send stops (a line
  // refused or timed out, the send cut short, the port closed) or when for
  // 10 s, or TimeOut when that is shorter, no line of it was answered.
  bool SmsSendWait();
  // Sends and waits: the text after "+CMGS:" of the last part (normally a blank
  // and the reference), empty when the message was refused or not confirmed.
  std::string SmsSendWaitRefID(const std::u16string& aPhone, const std::u16string& aText,
                               bool aConfirm);
  std::string SmsSendWaitRefID(TvxPduSms& aPDU);
  // Reads the message at Index of MemoryRead into the component's message
  // object; an empty message (IsEmpty) when the read fails.
  TvxPduSms& SmsGet(int32_t Index);
  std::u16string SmsGetText(int32_t Index);
  bool SmsDelete(int32_t aIndex);
  // The queued forms of SmsGet and SmsDelete, for a caller that never waits:
  // each ends with OnSequenceEnd (gsSmsRead, gsSmsDelete). A read that
  // finished holds the message in PduSms and its status in LastSmsStatus;
  // any other end leaves PduSms empty.
  void SmsReadQueued(int32_t Index);
  void SmsDeleteQueued(int32_t Index);
  // For a caller that never waits: the signal (the driver's line),
  // registration (AT+CREG?) and operator (AT+COPS?) asked in one queued
  // sequence ending with OnSequenceEnd (gsHealth). A line the device does not
  // know is passed over; what it did not answer stays unknown.
  void UpdateHealthQueued();
  // The radio off and on again (AT+CFUN=0, AT+CFUN=1), queued, ending with
  // OnSequenceEnd (gsRadioCycle): what heals a modem that stays off the
  // network. A device without +CFUN ends it with seError.
  void RadioCycleQueued();
  // Asks the device's IMEI and IMSI (DeviceIMEI, DeviceIMSI) without waiting,
  // ended by OnSequenceEnd (gsIdentity). It also runs where the
  // initialisation did not (a component made active only after its port
  // opened), so that a device can be told apart before its settings are
  // changed. A line the device refuses leaves its part empty; the other is
  // still asked.
  void IdentityQueued();
  // Lists the messages of MemoryRead with the status through OnSmsListItem:
  // waiting for the listing's end, or queued, then ended by an entry with an
  // empty memory name, index 0 and no message. SequenceEnd tells whether the
  // listing finished or was cut short; it is set when the wait returns, and
  // before the end entry of a queued listing.
  void SmsList(bool flWait, TSmsStatus status = ssAll);
  // Selects the memories and takes their counts from the reply.
  void UpdateMemoryState();

  // --- battery, signal, calls and the diagnostic sweep (vxgsm_status.cpp)
  // Each refreshes its values from the device; nothing changes when the device
  // does not answer, answers with an error, or the driver has no such command.
  void UpdateBatteryInfo();
  void UpdateSignalInfo();
  // A voice call to the number: true when the device took it (OK). A busy line,
  // no answer, no carrier or no dial tone ends the wait at once; LastCallEnd
  // tells which.
  bool MakeCall(const std::u16string& aPhoneNumber);
  vx::gsm::CallEnd LastCallEnd() const { return fLastCallEnd; }
  // Answers a ringing call; the outcome is not reported.
  void AnswerCall();
  // Ends the call; the outcome is not reported.
  void Hungup();
  // Queues every line of the driver's diagnostic set and hands each reply to
  // OnDiagnostic, then an end marker (empty line and reply). A handler that
  // clears flBreak ends the sweep there; the end marker still follows, and
  // counts as finished. SequenceEnd tells at the end marker how the sweep ended.
  void RunDiagnostic();

  // --- phone book (vxgsm_phonebook.cpp); PhoneListType chooses the device list
  // Reads the list into PhoneList, a block of locations per line where the
  // device takes that, else one location at a time: OnPhoneListProgress after
  // each record read or location (its handler may stop the reading by setting flBreak,
  // or go on by clearing it), OnPhoneListFinish at the end. A reading stopped
  // by an error or a time-out does not finish: only OnSequenceEnd tells of it.
  void PhoneBookRead();
  // Writes one location; aType is not used. PhoneList is not changed. A record
  // that PhoneBookWriteFault faults is refused (false, and a log line).
  bool PhoneBookWrite(const std::u16string& aPhone, const std::u16string& aName, int32_t aIndex,
                      TvxPhoneRecordType aType);
  // Why the current driver cannot write this number or name, naming the field
  // ("the number ...", "the name ..."); empty when it can. A name the driver
  // sends in UCS-2 can hold anything.
  std::string PhoneBookWriteFault(const std::u16string& aPhone, const std::u16string& aName) const;
  bool PhoneBookDel(int32_t aIndex);
  // Refreshes Used, Total and the longest number and caption of PhoneList.
  void UpdatePhoneListState();
  TvxPhoneBook& PhoneList() { return fPhoneList; }
  const TvxPhoneBook& PhoneList() const { return fPhoneList; }

  bool IsBusy() const { return GetState() != gsIdle; }
  // How the last listing, phone book reading or diagnostic sweep ended: set
  // before its end marker, OnPhoneListFinish and OnSequenceEnd.
  TvxSequenceEnd SequenceEnd() const { return fSequenceEnd; }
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
  // "finished", "timed out", "error" or "stopped".
  static const char* SequenceEndName(TvxSequenceEnd end);
  // The memory state reply: the query form names each memory before its counts.
  // A count the reply lacks reads -1.
  void ParseMemoryState(const std::string& text, bool queryForm);
  void ParseBatteryInfo(const std::string& text, const TATCommand& line);
  void ParseSignalInfo(const std::string& text, const TATCommand& line);
  void ParseHealthReply(const TATReply& Reply);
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
  // Whether the initialisation also reads the IMEI, IMSI, battery and signal.
  // A caller that only sends or reads messages or the phone book has no use
  // for them and saves their lines on a slow device.
  bool InitDeviceDetails() const { return fInitDeviceDetails; }
  void SetInitDeviceDetails(bool Value) { fInitDeviceDetails = Value; }
  TgsmNewSmsMode NewSmsMode() const { return fNewSmsMode; }
  void SetNewSmsMode(TgsmNewSmsMode Value);
  // Whether stored or direct messages that came still wait for OnSmsReceived:
  // they are handed over from the event loop once the component is free. A
  // caller about to close the port runs the loop until none waits, or they are
  // lost (a direct one has no copy on the device).
  bool MessagesWaiting() const;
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
  // False and 0 until the device's first reply; a signal reply sets the maximum of
  // the driver's scale, the usual 31 when the driver names none.
  bool BatteryIsCharging() const { return fBatteryIsCharging; }
  int32_t BatteryLevel() const { return fBatteryLevel; }
  int32_t SignalQuality() const { return fSignalQuality; }
  int32_t SignalQualityMax() const { return fSignalQualityMax; }
  // From the last UpdateHealthQueued: the registration status of +CREG (0
  // not registered, 1 home, 2 searching, 3 denied, 4 unknown, 5 roaming), -1
  // when not known; and the operator as the device names it, empty when none.
  int32_t NetworkRegistration() const { return fRegistration; }
  bool Registered() const { return fRegistration == 1 || fRegistration == 5; }
  const std::string& OperatorName() const { return fOperatorName; }
  TGsmPinStatus PINStatus() const { return fPINStatus; }
  // The SIM refused the PIN of the last initialisation, which stopped there:
  // entering it again would only use up another of the SIM's tries.
  bool PINRefused() const { return fPINRefused; }

  // The component's message object: the message read or received last.
  TvxPduSms& PduSms() { return *fPduSms; }
  // The status of the message listed or read last (0 unread, 1 read, 2 unsent,
  // 3 sent), -1 when the device gave none.
  int32_t LastSmsStatus() const { return fLastSmsStatus; }
  // The parts sent and not yet confirmed, oldest first (their PDUs).
  const std::vector<std::string>& SmsFifo() const { return slSmsFifo; }
  // Outcome of the last confirmation: useful data the reference text, and an
  // error (IsError) when the message was refused.
  const TATReply& ReplyLastSentSms() const { return fReplyLastSentSms; }
  // The parts of the message sent last, in order, and what became of each.
  const std::vector<TvxSmsPartOutcome>& SmsSendParts() const { return fSendParts; }
  // For a send that did not end confirmed: the parts the device confirmed, with
  // their references, those that may have gone out (written, no answer), and
  // those refused or not sent ("part 1 confirmed (reference 7); part 2 may have
  // gone out (written, no answer); parts 3-4 not sent"). Empty when every part
  // was confirmed.
  std::string SmsSendPartsText() const;
  // The concatenation reference the next message gets: counted from the tick
  // count at construction unless SetIdMultiPartPDU set it.
  int32_t IdMultiPartPDU() const { return fIdMultiPartPDU; }

  // --- events
  void SetOnSmsReceived(TvxSmsNotifyEvent Value) { fOnSmsReceived = std::move(Value); }
  void SetOnSmsSent(TvxSmsNotifyEvent Value) { fOnSmsSent = std::move(Value); }
  void SetOnRing(TvxGsmNotifyEvent Value) { fOnRing = std::move(Value); }
  void SetOnUnsolicited(TvxGsmNotifyEvent Value) { fOnUnsolicited = std::move(Value); }
  void SetOnAfterInit(TNotifyEvent Value) { fOnAfterInit = std::move(Value); }
  void SetOnGsmChangeState(TNotifyEvent Value) { fOnGsmChangeState = std::move(Value); }
  void SetOnGsmError(TvxGsmNotifyEvent Value) { fOnGsmError = std::move(Value); }
  void SetOnPhoneListFinish(TNotifyEvent Value) { fOnPhoneListFinish = std::move(Value); }
  void SetOnPhoneListProgress(TvxGsmProgressEvent Value) {
    fOnPhoneListProgress = std::move(Value);
  }
  void SetOnSmsListItem(TvxSmsNotifyEvent Value) { fOnSmsListItem = std::move(Value); }
  // After every end of a queued listing, phone book reading, diagnostic
  // sweep, send (SmsSendParts then tells what became of each part), read or
  // delete, finished or cut short, following the end marker of its own.
  void SetOnSequenceEnd(TvxSequenceEndEvent Value) { fOnSequenceEnd = std::move(Value); }

  // --- for programs that run unattended
  // The concatenation reference of the next message sent (the low octet goes
  // out; each message takes one). A program that restarts sets it past the
  // last one it used, so that the parts of a new long message are not joined
  // with those of an older one to the same number.
  void SetIdMultiPartPDU(int32_t aRef) { fIdMultiPartPDU = aRef; }
  // Called with each directly delivered message (+CMT, +CDS) as soon as it has
  // come, before it is acknowledged: a program that must store a message
  // before the network may forget it stores it here. True acknowledges it
  // and hands it on to OnSmsReceived as usual; false refuses it to the network
  // with the driver's negative acknowledgement (gsmSMSDirectReject,
  // AT+CNMA=2: the service centre keeps it and delivers it again later), and
  // it goes no further. Where the driver names no refusal, the initialisation
  // does not route messages to the line with this handler set: they are stored
  // on the device and announced (OnSmsReceived with an index), with a log line.
  // Where the device acknowledges by itself, a message refused is acknowledged
  // and handed on all the same, with a log line. The handler must not wait for a reply: the device
  // gives the acknowledgement only a few seconds. A corrupt message does not
  // reach it. Without this handler nothing changes.
  void SetOnSmsDirectCommit(TvxSmsCommitEvent Value);
  // Called as each part of a message being sent is about to be written (its
  // send line was answered with the prompt), with its number from 1: from
  // then on it may reach the network, so a program that records each part as
  // written can tell after a crash which parts may have gone. The handler
  // must not send, wait or destroy the component: the PDU follows at once.
  void SetOnSmsPartWrite(TvxSmsPartEvent Value) { fOnSmsPartWrite = std::move(Value); }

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
  // The oldest parts in slSmsFifo that were in flight when their send stopped
  // (timed out or cut short): a late confirmation still takes them, the next
  // send's must not.
  size_t fLateParts = 0;
  // The parts of the message sent last; the unconfirmed ones of a running
  // send are the newest entries of slSmsFifo.
  std::vector<TvxSmsPartOutcome> fSendParts;
  // That message's written part that is the last late part, -1 when none is.
  int32_t fSendLatePart = -1;
  // Counts the answered lines and confirmations of the running send.
  uint32_t fSendProgress = 0;
  TATReply fReplyLastSentSms{this};
  vx::Event hSmsSentEvent{false};
  std::unique_ptr<TvxPduSms> fPduSms;
  int32_t fIdMultiPartPDU = 0;
  int32_t fLastSmsStatus = -1;

 private:
  void AddBuiltInDrivers();
  void QueueInit();
  bool RoutesToTheLine();
  void StartDetect();
  void DetectNextLine();
  // The detection line out was answered (an error included) or timed out.
  void DetectLineAnswered(bool answered);
  void NextDetectStep(bool lineOk);
  void EndDetect(bool found);
  // The command id of the driver line a reply answers, 0 when none.
  int32_t ReplyCommandId(const TATReply& Reply) const;
  const TATCommand* ReplyLine(const TATReply& Reply) const;
  // The number a reply gave, or def when it gave none: a reply not understood is
  // logged, so that the default is never taken for what the device said.
  int32_t ReplyNumber(const vx::gsm::Number& value, int32_t def, const char* what,
                      const std::string& reply);
  // As above; def without a word for a number no column asks for.
  int32_t ReplyNumber(const vx::gsm::ColumnNumber& value, int32_t def, const char* what,
                      const std::string& reply);
  // The PIN status reply of the initialisation; true when the set-PIN line is to be skipped.
  bool PinStep(const TATReply& Reply);
  void SkipNextQueuedLine(int32_t onlyCommand);
  // The driver command of the queued line that waits for its reply, 0 when none.
  int32_t WaitingQueuedCommand() const;
  // A queued sequence stopped before its end: its state goes, and a listing
  // or a diagnostic sweep still gets its end marker, saying why it ended.
  void EndStoppedSequence(TvxSequenceEnd why);
  // Starts the state of a queued operation on an empty queue. A queued
  // operation still running is cut short and ends as a stopped one does.
  void BeginQueuedSequence(TvxGsmState s);
  // The end entry of a listing, the end marker of a sweep, the finish of a
  // phone book reading; nothing for other states.
  void GiveEndMarker(TvxGsmState s, TvxSequenceEnd end);

  // Status and calls (vxgsm_status.cpp).
  // Runs a driver command; the driver line its last reply answers, or null when
  // a line failed, drew an error or the driver has no such command.
  const TATCommand* ExecAnswered(int32_t aCmd);
  // False, with a log line, when a line of the driver's set would be refused.
  bool SetExpands(int32_t aCmd);
  // Runs a call line; while it waits, the call result codes end it as errors.
  bool RunCallCommand(int32_t aCmd);
  bool IsCallEndReply(const TATReply& Reply) const;
  // One answered line of the diagnostic sweep, handed to OnDiagnostic.
  void DiagnosticReply(const TATReply& Reply);

  // Phone book (vxgsm_phonebook.cpp).
  // A line of the reading answered; false sends the loop line again.
  bool PhoneBookReply(const TATReply& Reply);
  bool PhoneBookLineReply(const TATReply& Reply);
  bool PhoneBookRecordReply(const std::string& text, const TATCommand& line);
  bool PhoneBookRangeReply(const TATReply& Reply, const TATCommand& line);
  // The loop line for the next location: a block of them when the device may
  // take that.
  std::string PhoneBookLoopText(const TATCommand& line);
  // The range line in flight was refused: the loop line asks for its first
  // location alone from now on.
  bool PhoneBookRangeRefused(const TATCommand& line);
  // The loop line in flight tries a range for the first time on this connection:
  // a refusal of it loses nothing, the block is read again one by one.
  bool IsPhoneBookRangeTry() const;
  // The line that waits follows the record loop: a refusal of it loses no record.
  bool IsPhoneBookTrailingLine() const;
  void ParsePhoneBookMem(const std::string& text, const TATCommand& line);
  void ParsePhoneBookRange(const std::string& text, const TATCommand& line);
  void ParsePhoneBookRecord(const std::string& text, const TATCommand& line);
  std::optional<vx::gsm::PhoneBookItem> ParsePhoneBookItem(const std::string& text,
                                                           const TATCommand& line);
  void AddPhoneBookItem(const vx::gsm::PhoneBookItem& item, const std::string& text);
  // A set that failed after switching the character set switches it back.
  void RestoreCharsetAfterFailure(int32_t aCmd);

  // Messages (vxgsm_sms.cpp).
  void QueueSmsPart(const std::string& pdu);
  bool ParseSmsRead(const std::string& text);
  // The send whose queued line waits stops there: its part was refused, timed
  // out or cut short. Its parts not written leave the unconfirmed list, a part
  // written stays only for its late confirmation, and the waiting caller hears
  // the outcome unless that late confirmation alone can still complete it.
  void SettleStoppedSend(const char* why, bool refused);
  // The part of the running send that the line last written belongs to,
  // counted from 1; 0 before its first part.
  int32_t QueuedPartNumber() const;
  // The late reply is over: a part still waiting for it will not be confirmed.
  void SettleLatePart();
  // The late parts leave the unconfirmed list.
  void DropLateParts();
  // The running send's part a confirmation now concerns, null when none does.
  TvxSmsPartOutcome* ConfirmedPart();
  bool AllPartsConfirmed() const;
  void MarkSendConfirmed(const std::string& text);
  void MarkSendRefused();
  void MarkSendUnconfirmed();

  // Notifications (vxgsm_notify.cpp).
  void Dispatch(const vx::gsm::Notification& notification);
  void QueueMessageNotify(std::string text, bool direct);
  // No line waits and no caller is blocked in a wait: messages may be handled.
  bool FreeForMessages() const;
  // Posts the drain when the component is free and messages wait.
  void DrainWhenFree();
  void PostNotifyDrain();
  void DrainNotifications();
  // A notification cut by the port closing, and the acknowledgements of the
  // closed session, are dropped: the bytes of the next one do not complete them.
  void ResetNotifications();
  // Bytes and notifications: ProcessChar's work when no acknowledgement is out.
  bool HandleByte(char Ch);
  // A notification that cannot be what it claims: logged and reported as an
  // error, never as a message.
  void ReportCorrupt(const char* what, const std::string& fault, const std::string& text);
  // Direct messages' acknowledgements.
  // Acknowledges a direct message, or refuses it when the program did not
  // keep it, and queues it for its handler.
  void CommitDirect(const std::string& text);
  // The driver's acknowledgement lines (aCmd names them) are written next.
  void OweAcknowledgement(int32_t aCmd = gsmSMSDirectConfirm);
  // Writes the one owed after the pause, when no line is on the wire.
  void PlanAcknowledgement();
  void AfterLineGap();
  void AcknowledgementTimer();
  void WriteAcknowledgement();
  bool AcknowledgementByte(char Ch);
  bool HandleHeldBytes();
  void EndAcknowledgement(bool answered);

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
  // The SIM's message locations, once a reply told them; -1 before.
  int32_t fSimCapacity = -1;
  int32_t fMemSpecTotal = 0;
  int32_t fMemSpecUsed = 0;
  int32_t fMemWriteUsed = 0;
  int32_t fMemWriteTotal = 0;
  int32_t fMemReadUsed = 0;
  TvxPhoneBookType fPhoneListType = pltMem;
  std::map<int, std::string> slPhoneBookType;
  TvxPhoneBook fPhoneList;
  // The character set the reading's own lines switched the device to; empty
  // until one did.
  std::string fPhoneBookCharset;
  // Whether the device reads a range of locations in one reply: unknown until
  // a reading tried it on this connection.
  enum class RangeRead { Unknown, Taken, Refused };
  RangeRead fPhoneBookRange = RangeRead::Unknown;
  // The last location the loop line in flight asks for; 0 for one location.
  int32_t fRangeLast = 0;
  TNotifyEvent fOnPhoneListFinish;
  TvxGsmProgressEvent fOnPhoneListProgress;
  std::vector<TvxGsmState> lStateStack;
  TNotifyEvent fOnGsmChangeState;
  TgsmATType fGsmAT = gtNokia;
  std::map<std::string, int32_t, CaseInsensitiveLess> slGsmCommands;
  bool fBatteryIsCharging = false;
  int32_t fBatteryLevel = 0;
  int32_t fSignalQuality = 0;
  int32_t fSignalQualityMax = 0;
  int32_t fRegistration = -1;
  std::string fOperatorName;
  bool fAutodetect = true;
  // The driver tried, its detection line to go out next, and the driver line out.
  int fDetectDriver = 0;
  int32_t fDetectLine = 1;
  int fDetectIndex = -1;
  TgsmNewSmsMode fNewSmsMode = nsmNotifyOnly;
  TvxSmsNotifyEvent fOnSmsListItem;
  TvxSequenceEndEvent fOnSequenceEnd;
  TvxSmsPartEvent fOnSmsPartWrite;
  TvxSequenceEnd fSequenceEnd = seFinished;
  std::string fPIN;
  TGsmPinStatus fPINStatus = pinUnknown;
  bool fPINRefused = false;
  bool fIgnoreInitErrors = false;
  bool fInitDeviceDetails = true;
  std::string fInitCommands;

  TvxSmsNotifyEvent fOnSmsReceived;
  TvxSmsNotifyEvent fOnSmsSent;
  TvxGsmNotifyEvent fOnRing;
  TvxGsmNotifyEvent fOnUnsolicited;
  // A call line waits: BUSY, NO ANSWER, NO CARRIER and NO DIALTONE end it.
  bool flCallLine = false;
  vx::gsm::CallEnd fLastCallEnd = vx::gsm::CallEnd::NoReply;
  bool flSmsNotifyNokiaMode = false;
  // The text of the notification being received. Kept apart from the
  // operation states, so that a notification never ends an operation.
  std::unique_ptr<vx::gsm::NotifyCollector> collector;
  // Stored and direct messages waiting for their handler (vxgsm_p.h).
  std::unique_ptr<vx::gsm::PendingMessages> pendingMessages;
  bool flDraining = false;
  int waitDepth = 0;
  std::unique_ptr<vx::gsm::Acknowledgements> acks;
  // Counts the port's closings: bytes of a closed session are not looked at.
  uint32_t fSession = 0;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};
