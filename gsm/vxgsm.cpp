#include <vxcommlib/gsm/vxgsm.h>

#include <algorithm>
#include <iterator>

#include <vxcommlib/at/vxatcmd_text.h>
#include <vxcommlib/gsm/vxgsm_atvalue.h>
#include <vxcommlib/gsm/vxgsm_parse.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/platform/ticks.h>
#include "vxgsm_collector_p.h"
#include "vxgsm_p.h"

using vx::at::ReplaceAll;

namespace {

// An IMEI or IMSI asked outside the initialisation: a device nothing has
// initialised still echoes the line, and some put a label before the number.
std::string IdentityAnswer(const std::string& text,
                           std::initializer_list<std::string_view> labels) {
  std::string rest;
  for (const std::string& line : vx::SplitLines(text)) {
    const std::string_view s = vx::Trim(line);
    if (s.empty() || (s.size() >= 2 && vx::EqualNoCase(s.substr(0, 2), "AT"))) continue;
    rest.append(s).push_back('\n');
  }
  return vx::gsm::ParseIdentity(rest, labels);
}

struct BuiltInDriver {
  const char16_t* caption;
  const char* name;
};

// In this order: the position is the driver's index, 0 the default.
constexpr BuiltInDriver kBuiltInDrivers[] = {
    {u"Nokia 6230i", "vxgsm_Nokia6230i"},
    {u"Nokia 7110", "vxgsm_Nokia7110"},
    {u"Nokia 6120", "vxgsm_Nokia6120"},
    {u"Nokia 5310", "vxgsm_Nokia5310"},
    {u"Nokia CS-10", "vxgsm_NokiaCS10"},
    {u"Samsung SGH-C120", "vxgsm_Samsung_SGH_C120"},
    {u"Sony Ericsson T630", "vxgsm_SET630"},
    {u"Siemens A65", "vxgsm_Siemens_A65"},
    {u"Siemens M35i[t]", "vxgsm_Siemens_MC35i"},
    {u"Wavecom Modem", "vxgsm_Wavecom_MULTIBAND_900E"},
    {u"Wavecom Wireless CPU", "vxgsm_Wavecom_Wireless_CPU"},
    {u"BenQ M2x", "vxgsm_BenQ_M22"},
    {u"Huawei E220", "vxgsm_Huawei_E220"},
    {u"Simcom SIM340", "vxgsm_Simcom_SIM340"},
    {u"iTegno (iWOW)", "vxgsm_iTegno_iWOW"},
    {u"Novatel Ovation MC950D", "vxgsm_Novatel_Ovation_MC950"},
    {u"Sierra Wireless", "vxgsm_Sierra_Wireless"},
    {u"ZTE", "vxgsm_ZTE"},
};

struct CommandName {
  const char* name;
  TvxGsmCommandId id;
};

constexpr CommandName kCommandNames[] = {
    {"gsmInit", gsmInit},
    {"gsmDetect", gsmDetect},
    {"gsmGetModel", gsmGetModel},
    {"gsmGetIMEI", gsmGetIMEI},
    {"gsmGetVersion", gsmGetVersion},
    {"gsmGetManufacturer", gsmGetManufacturer},
    {"gsmSetTextMode", gsmSetTextMode},
    {"gsmSetPDUMode", gsmSetPDUMode},
    {"gsmGetBatteryStatus", gsmGetBatteryStatus},
    {"gsmGetSignalStatus", gsmGetSignalStatus},
    {"gsmSMSNotifyEnable", gsmSMSNotifyEnable},
    {"gsmRingNotifyEnable", gsmRingNotifyEnable},
    {"gsmSetSMSMem", gsmSetSMSMem},
    {"gsmGetSMSMem", gsmGetSMSMem},
    {"gsmDiagnostics", gsmDiagnostics},
    {"gsmSMSNotifyDirect", gsmSMSNotifyDirect},
    {"gsmGetPINStatus", gsmGetPINStatus},
    {"gsmSetPIN", gsmSetPIN},
    {"gsmGetIMSI", gsmGetIMSI},
    {"gsmSMSDirectConfirm", gsmSMSDirectConfirm},
    {"gsmSMSDirectReject", gsmSMSDirectReject},
    {"gsmSMSDelete", gsmSMSDelete},
    {"gsmSendSMSPdu", gsmSendSMSPdu},
    {"gsmSMSReadPDU", gsmSMSReadPDU},
    {"gsmSMSList", gsmSMSList},
    {"gsmPhoneBookDel", gsmPhoneBookDel},
    {"gsmPhoneBookWrite", gsmPhoneBookWrite},
    {"gsmPhoneBookRead", gsmPhoneBookRead},
    {"gsmSetPhoneBookMem", gsmSetPhoneBookMem},
    {"gsmGetPhoneBookMem", gsmGetPhoneBookMem},
    {"gsmGetPhoneBookMemRange", gsmGetPhoneBookMemRange},
    {"gsmSMSMemWrite", gsmSMSMemWrite},
    {"gsmSMSMemRead", gsmSMSMemRead},
    {"gsmSMSMemSpec", gsmSMSMemSpec},
    {"gsmPhoneBookMem", gsmPhoneBookMem},
    {"gsmCallVoice", gsmCallVoice},
    {"gsmCallData", gsmCallData},
    {"gsmCallFax", gsmCallFax},
    {"gsmCallAnswer", gsmCallAnswer},
    {"gsmCallHungup", gsmCallHungup},
};

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return vx::LowerAscii(x) < vx::LowerAscii(y);
  });
}

// ---------------------------------------------------------------------------
// Construction

TvxGsm::TvxGsm(TvxComponent* AOwner)
    : TvxCustomATProcessor(AOwner),
      fPduSms(std::make_unique<TvxPduSms>(true)),
      collector(std::make_unique<vx::gsm::NotifyCollector>()),
      pendingMessages(std::make_unique<vx::gsm::PendingMessages>()),
      acks(std::make_unique<vx::gsm::Acknowledgements>()) {
  acks->timer = std::make_unique<vx::Timer>([this] { AcknowledgementTimer(); });
  sLogPrefix = "vxGsm: ";
  fIdMultiPartPDU = static_cast<int32_t>(vx::GetTickCount());
  for (const CommandName& c : kCommandNames) slGsmCommands.emplace(c.name, c.id);
  AddBuiltInDrivers();
  SetDriverIndex(0);
  fAutodetect = true;
}

TvxGsm::~TvxGsm() {
  *alive = false;
  NotifyRemoval();
}

void TvxGsm::AddBuiltInDrivers() {
  for (const BuiltInDriver& d : kBuiltInDrivers)
    AddDriverFromString(d.caption, LoadResourceText(d.name));
}

int32_t TvxGsm::GetCommandID(const TATCommand& aLine) {
  const auto it = slGsmCommands.find(aLine.fName);
  return it == slGsmCommands.end() ? TvxCustomATProcessor::GetCommandID(aLine) : it->second;
}

// ---------------------------------------------------------------------------
// States

void TvxGsm::PushState(TvxGsmState c) {
  lStateStack.push_back(c);
  if (fOnGsmChangeState) fOnGsmChangeState(this);
}

TvxGsmState TvxGsm::PopState() {
  const TvxGsmState r = GetState();
  if (!lStateStack.empty()) lStateStack.pop_back();
  if (fOnGsmChangeState) fOnGsmChangeState(this);
  return r;
}

void TvxGsm::SetState(TvxGsmState c) {
  lStateStack.clear();
  PushState(c);
}

TvxGsmState TvxGsm::GetState() const {
  return lStateStack.empty() ? gsIdle : lStateStack.back();
}

// ---------------------------------------------------------------------------
// Opening and closing

void TvxGsm::DoMediumOpened() {
  TvxCustomATProcessor::DoMediumOpened();
  ResetNotifications();
  slSmsFifo.clear();
  fLateParts = 0;
  fSendLatePart = -1;
  if (Active()) DoInit();
}

void TvxGsm::DoMediumClosed() {
  fDeviceManufacturer.clear();
  fDeviceIMEI.clear();
  fDeviceVersion.clear();
  fDeviceName.clear();
  fDeviceIMSI.clear();
  fSimCapacity = -1;
  // Nothing will confirm a part now; what went out is still told.
  SettleStoppedSend("lost with the port", false);
  SettleLatePart();
  slSmsFifo.clear();
  fLateParts = 0;
  ++fSession;
  ResetNotifications();
  // Nothing will answer the queued line that waits: its sequence is over.
  const bool queued = IsQueuedLineWaiting();
  const bool detecting = GetState() == gsDetect;
  TvxCustomATProcessor::DoMediumClosed();
  if (queued) EndStoppedSequence(seStopped);
  if (detecting) WriteLog(dlDetail, "=== The device is gone. Initialisation stopped.");
}

void TvxGsm::Update() {
  if (Device() && Active()) DoMediumOpened();
}

// ---------------------------------------------------------------------------
// Initialisation

void TvxGsm::DoInit() {
  fPINStatus = pinUnknown;
  fPINRefused = false;
  fPhoneBookRange = RangeRead::Unknown;
  // A program that died after a message prompt left the device waiting for
  // that message, taking every line as its text.
  if (IsDeviceActive() && !PromptOpen()) GiveUpLeftPrompt();
  if (fAutodetect) return StartDetect();
  WriteLog(dlDetail, "=== Use selected driver: " + vx::Utf16ToUtf8(Driver()->Caption()));
  QueueInit();
}

void TvxGsm::QueueInit() {
  // The port went while the drivers were tried: there is no device to initialise,
  // and no identity to report.
  if (!IsDeviceActive()) {
    WriteLog(dlDetail, "=== The device is gone. Initialisation stopped.");
    return;
  }
  fGsmAT = gtNokia;
  BeginQueuedSequence(gsInit);
  QueueInitCommands();
  StartQueue();
}

// The drivers are tried one line at a time through the queue, each answer taken
// as it comes: nothing waits inside a call for a device that may never answer.
void TvxGsm::StartDetect() {
  // Drivers share detection lines: the cache answers a line sent before.
  SetReplyCache(true);
  BeginQueuedSequence(gsDetect);
  fDetectDriver = 0;
  fDetectLine = 1;
  DetectNextLine();
}

void TvxGsm::DetectNextLine() {
  for (;;) {
    if (!IsDeviceActive() || fDetectDriver >= DriverCount()) return EndDetect(false);
    if (fDetectLine == 1) {
      SetDriverIndex(fDetectDriver);
      WriteLog(dlDetail, "Check driver: " + vx::Utf16ToUtf8(Driver()->Caption()));
    }
    const int index = SequenceLine(gsmDetect, fDetectLine);
    // Every line of the driver's detection was answered as it expects.
    if (index < 0 && fDetectLine > 1) return EndDetect(true);
    const std::optional<bool> cached =
        index < 0 ? std::optional<bool>(false) : CachedLineResult(index);
    if (!cached) {
      fDetectIndex = index;
      ClearQueue();
      QueueDriverLine(index);
      return StartQueue();
    }
    NextDetectStep(*cached);
  }
}

void TvxGsm::DetectLineAnswered(bool answered) {
  if (answered)
    OweFinalResult();
  else
    ClearReplyLast();
  CacheLastReply(fDetectIndex);
  NextDetectStep(answered && !IsErrorReply(ReplyLast()));
  DetectNextLine();
}

void TvxGsm::NextDetectStep(bool lineOk) {
  if (lineOk) {
    ++fDetectLine;
  } else {
    ++fDetectDriver;
    fDetectLine = 1;
  }
}

void TvxGsm::EndDetect(bool found) {
  if (found) {
    WriteLog(dlDetail, "=== Autodetect driver: " + vx::Utf16ToUtf8(Driver()->Caption()));
  } else if (IsDeviceActive()) {
    if (DriverCount() > 0) {
      SetDriverIndex(0);
      WriteLog(dlDetail, "=== Autodetect failed. Use default driver: " +
                             vx::Utf16ToUtf8(Driver()->Caption()));
    } else {
      // No driver to fall back on: only the default responses remain.
      SetDriverIndex(-1);
      WriteLog(dlDetail, "=== Autodetect failed. No driver is loaded.");
    }
  }
  PopState();
  SetReplyCache(false);
  QueueInit();
}

void TvxGsm::QueueInitCommands() {
  static constexpr TvxGsmCommandId kInitSets[] = {
      gsmInit,         gsmGetManufacturer,  gsmGetModel,        gsmGetVersion,
      gsmGetPINStatus, gsmSetPIN,           gsmGetIMEI,         gsmGetIMSI,
      gsmGetSMSMem,    gsmGetBatteryStatus, gsmGetSignalStatus, gsmSetPDUMode};
  static constexpr TvxGsmCommandId kDetailSets[] = {gsmGetIMEI, gsmGetIMSI, gsmGetBatteryStatus,
                                                    gsmGetSignalStatus};
  for (const TvxGsmCommandId id : kInitSets) {
    if (!fInitDeviceDetails && std::ranges::find(kDetailSets, id) != std::end(kDetailSets))
      continue;
    QueueDriverCommand(id);
  }
  // The memory types are otherwise taken when the IMEI comes.
  if (!fInitDeviceDetails) LoadMemoryTypes();
  QueueDriverCommand(RoutesToTheLine() ? gsmSMSNotifyDirect : gsmSMSNotifyEnable);
  QueueDriverCommand(gsmRingNotifyEnable);
  if (fInitCommands.empty()) return;
  // Raw lines of the user's own, each ended by CR; empty lines between breaks stay.
  for (const std::string& line : vx::SplitLines(ExpandMacros(fInitCommands)))
    QueueCommand(line + "\r");
}

// A program that keeps each message before it is acknowledged must be able to
// refuse one it could not keep; where the driver names no refusal, a message
// routed to the line would be acknowledged and lost. It stays on the device then.
bool TvxGsm::RoutesToTheLine() {
  if (fNewSmsMode != nsmSkipSave) return false;
  if (!acks->commit || SequenceLine(gsmSMSDirectReject, 1) >= 0) return true;
  WriteLog(dlSimple,
           "The driver names no refusal for a message routed to the line: new messages are "
           "stored on the device and announced instead");
  return false;
}

const TATCommand* TvxGsm::ReplyLine(const TATReply& Reply) const {
  const TvxCustomATDriver* driver = Driver();
  if (Reply.idDriverCmd < 0 || Reply.idDriverCmd >= driver->slCommands().Count()) return nullptr;
  return driver->GetCommands(Reply.idDriverCmd);
}

int32_t TvxGsm::ReplyCommandId(const TATReply& Reply) const {
  const TATCommand* line = ReplyLine(Reply);
  return line ? line->idCmd : 0;
}

bool TvxGsm::IsErrorReply(const TATReply& Reply) {
  if (flCallLine && IsCallEndReply(Reply)) return true;
  if (GetState() != gsDetect) return TvxCustomATProcessor::IsErrorReply(Reply);
  // Detecting: only the detection reply of the line's own order counts, OK included.
  const TvxCustomATDriver* driver = Driver();
  if (Reply.idResponse < 0 || Reply.idResponse >= driver->slResponses().Count()) return true;
  const TCommEventNew* response = driver->GetResponse(Reply.idResponse);
  if (response->Tag != ExpectedReplyID()) return true;
  const TATCommand* line = ReplyLine(Reply);
  return line && response->iOrder != line->idOrder;
}

bool TvxGsm::DoReplyOK() {
  bool skip = false;
  const TATReply& reply = ReplyInProgress();
  const std::string text = reply.sDataUseful;
  if (GetState() == gsIdentity && ReplyLine(reply) && !IsErrorReply(reply)) {
    if (ReplyCommandId(reply) == gsmGetIMEI)
      fDeviceIMEI = vx::Utf8ToUtf16(IdentityAnswer(text, {"+CGSN", "+GSN", "IMEI"}));
    else if (ReplyCommandId(reply) == gsmGetIMSI)
      fDeviceIMSI = vx::Utf8ToUtf16(IdentityAnswer(text, {"+CIMI"}));
  }
  // A memory chosen on the way of a sequence tells its size: the SIM's is what
  // indications numbered over SIM and phone together need.
  if (IsQueuedLineWaiting() && ReplyLine(reply) && ReplyCommandId(reply) == gsmSetSMSMem &&
      text.find("+CPMS") != std::string::npos && !IsErrorReply(reply))
    ParseMemoryState(text, false);
  if (GetState() == gsInit && ReplyLine(reply)) {
    switch (ReplyCommandId(reply)) {
      case gsmGetModel:
        fDeviceName = vx::Utf8ToUtf16(vx::gsm::ParseIdentity(text, {"Model", "+CGMM", "+GMM"}));
        break;
      case gsmGetIMEI:
        fDeviceIMEI = vx::Utf8ToUtf16(text);
        LoadMemoryTypes();
        break;
      case gsmGetVersion:
        fDeviceVersion =
            vx::Utf8ToUtf16(vx::gsm::ParseIdentity(text, {"Revision", "+CGMR", "+GMR"}));
        break;
      case gsmGetManufacturer:
        fDeviceManufacturer =
            vx::Utf8ToUtf16(vx::gsm::ParseIdentity(text, {"Manufacturer", "+CGMI", "+GMI"}));
        break;
      case gsmGetBatteryStatus:
        ParseBatteryInfo(text, *ReplyLine(reply));
        break;
      case gsmGetSignalStatus:
        ParseSignalInfo(text, *ReplyLine(reply));
        break;
      case gsmGetSMSMem:
        ParseMemoryState(text, true);
        break;
      case gsmGetPINStatus:
        skip = PinStep(reply);
        break;
      case gsmSetPIN:
        // The status read before no longer holds: the SIM took the PIN.
        if (!IsErrorReply(reply)) fPINStatus = pinReady;
        break;
      case gsmGetIMSI:
        fDeviceIMSI = vx::Utf8ToUtf16(text);
        break;
      default:
        break;
    }
  }
  if (GetState() == gsHealth && IsQueuedLineWaiting() && !IsErrorReply(reply))
    ParseHealthReply(reply);
  if (skip) SkipNextQueuedLine(gsmSetPIN);
  // Only replies to the queue's lines: a handler may run a line of its own.
  const bool queued = IsQueuedLineWaiting();
  if (queued && GetState() == gsSmsSend) {
    ++fSendProgress;
    if (fOnSmsPartWrite && PromptOpen() && ReplyCommandId(reply) == gsmSendSMSPdu) {
      // The part whose send line has its prompt: its PDU goes next.
      fOnSmsPartWrite(this, QueuedPartNumber());
    }
  }
  if (queued && GetState() == gsDiagnostic && ReplyCommandId(reply) == gsmDiagnostics)
    DiagnosticReply(reply);
  // The reading of a phone book record asks for its loop line again. The
  // answered line is still done with: the pause after its final result holds.
  const bool again = queued && GetState() == gsPhoneBookRead && !PhoneBookReply(reply);
  const bool done = TvxCustomATProcessor::DoReplyOK();
  return done && !again;
}

// Only the set-PIN line is skipped: a driver without one must not lose the
// line that follows instead.
void TvxGsm::SkipNextQueuedLine(int32_t onlyCommand) {
  const TATCommand* next = QueuedLine(CommandIndex());
  if (next && next->idCmd == onlyCommand) SkipQueuedLine();
}

bool TvxGsm::PinStep(const TATReply& Reply) {
  fPINStatus = ParsePinStatus(Reply.sData);
  switch (fPINStatus) {
    case pinReady:
      WriteLog(dlDetail, "PIN is READY");
      return true;
    case pinPIN:
      WriteLog(dlDetail, "PIN is NECESSARY");
      if (!fPIN.empty()) return false;
      WriteLog(dlDetail, "PIN is empty. Entering is skipped.");
      DoGsmError(Reply.sDataUseful);
      return true;
    default:
      WriteLog(dlDetail, "PIN has unacceptable status.");
      DoGsmError(Reply.sDataUseful);
      return true;
  }
}

void TvxGsm::DoError() {
  const TvxGsmState s = GetState();
  if (s == gsDetect && IsQueuedLineWaiting()) {
    TvxCustomATProcessor::DoError();
    return DetectLineAnswered(true);
  }
  const int32_t waiting = WaitingQueuedCommand();
  const bool pinRefused = s == gsInit && ReplyCommandId(ReplyInProgress()) == gsmSetPIN;
  if (pinRefused) {
    WriteLog(dlSimple, "Enter PIN/PUK is failed!");
    fPINRefused = true;
    // The initialisation ends without OnAfterInit: this is what tells why.
    // Only the final result: an echo of the line would carry the PIN.
    std::string result;
    for (const std::string& line : vx::SplitLines(ReplyInProgress().sData))
      if (!vx::Trim(line).empty()) result = std::string(vx::Trim(line));
    DoGsmError("SIM PIN refused: " + result);
  }
  const bool queued = IsQueuedLineWaiting();
  // A refused PIN is no line the device does not know: every line after it
  // would meet a locked SIM, so the initialisation ends even when errors are
  // ignored.
  const bool goOn =
      queued && ((s == gsPhoneBookRead && (IsPhoneBookTrailingLine() || IsPhoneBookRangeTry())) ||
                 s == gsDiagnostic || s == gsHealth || s == gsIdentity ||
                 (s == gsInit && fIgnoreInitErrors && !pinRefused));
  if (goOn) {
    NextCommand();
    return;
  }
  if (waiting == gsmSendSMSPdu) SettleStoppedSend("refused", true);
  TvxCustomATProcessor::DoError();
  // The sequence stops here: its operation is over, so its state goes too.
  if (queued) EndStoppedSequence(seError);
}

void TvxGsm::DoTimerAsync(vx::Object* Sender) {
  const bool queued = IsQueuedLineWaiting();
  if (queued && GetState() == gsDetect) {
    TvxCustomATProcessor::DoTimerAsync(Sender);
    return DetectLineAnswered(false);
  }
  // A part that timed out may still be confirmed; the parts after it will not.
  SettleStoppedSend("not answered in time", false);
  TvxCustomATProcessor::DoTimerAsync(Sender);
  if (queued) EndStoppedSequence(seTimedOut);
  DrainWhenFree();
  // A direct message that came while the line was out is owed its acknowledgement.
  PlanAcknowledgement();
}

void TvxGsm::DoLateReplyOver() {
  SettleLatePart();
  DropLateParts();
}

void TvxGsm::DropLateParts() {
  const size_t stale = std::min(fLateParts, slSmsFifo.size());
  fLateParts = 0;
  if (stale == 0) return;
  slSmsFifo.erase(slSmsFifo.begin(), slSmsFifo.begin() + static_cast<std::ptrdiff_t>(stale));
  WriteLogFmt(dlDetail, "Unconfirmed parts dropped: %u", static_cast<unsigned>(stale));
}

int32_t TvxGsm::WaitingQueuedCommand() const {
  const TATCommand* line = IsQueuedLineWaiting() ? QueuedLine(CommandIndex() - 1) : nullptr;
  return line ? line->idCmd : 0;
}

// A stopped listing or sweep gets the end marker a finished one does, so that
// its caller stops waiting; SequenceEnd tells the two apart.
void TvxGsm::EndStoppedSequence(TvxSequenceEnd why) {
  GiveEndMarker(PopState(), why);
}

void TvxGsm::BeginQueuedSequence(TvxGsmState s) {
  if (IsQueuedLineWaiting()) {
    WriteLog(dlDetail, "Queued operation cut short");
    SettleStoppedSend("cut short by another operation", false);
    AbandonLineOut();
    EndStoppedSequence(seStopped);
  }
  PushState(s);
  ClearQueue();
}

void TvxGsm::GiveEndMarker(TvxGsmState s, TvxSequenceEnd end) {
  if (s != gsSmsList && s != gsPhoneBookRead && s != gsDiagnostic && s != gsSmsSend &&
      s != gsSmsRead && s != gsSmsDelete && s != gsHealth && s != gsRadioCycle && s != gsIdentity)
    return;
  // The ends of the single operations come with their event alone: a send
  // cutting a listing short must not hide how the listing ended.
  if (s == gsSmsList || s == gsPhoneBookRead || s == gsDiagnostic) fSequenceEnd = end;
  if (end != seFinished)
    WriteLog(dlDetail, std::string("Sequence cut short: ") + SequenceEndName(end));
  if (s == gsSmsList && fOnSmsListItem) fOnSmsListItem(this, "", 0, nullptr);
  if (s == gsPhoneBookRead && end == seFinished && fOnPhoneListFinish) fOnPhoneListFinish(this);
  if (s == gsDiagnostic && OnDiagnostic()) {
    bool flBreak = false;
    OnDiagnostic()(this, "", "", flBreak);
  }
  if (fOnSequenceEnd) fOnSequenceEnd(this, s, end);
}

void TvxGsm::DoQueueFinished() {
  if (GetState() == gsDetect) return DetectLineAnswered(true);
  const TvxGsmState s = PopState();
  if (s == gsInit) {
    if (fOnAfterInit) fOnAfterInit(this);
  } else {
    if (s == gsSmsRead) ParseSmsRead(ReplyLast().sData);
    GiveEndMarker(s, seFinished);
  }
  TvxCustomATProcessor::DoQueueFinished();
}

void TvxGsm::IdentityQueued() {
  BeginQueuedSequence(gsIdentity);
  // What an earlier answer said must not pass for this device's.
  fDeviceIMEI.clear();
  fDeviceIMSI.clear();
  QueueDriverCommand(gsmGetIMEI);
  QueueDriverCommand(gsmGetIMSI);
  if (QueuedCount() == 0) {
    EndStoppedSequence(seStopped);
    return;
  }
  StartQueue();
}

// ---------------------------------------------------------------------------
// PIN

TGsmPinStatus TvxGsm::ParsePinStatus(const std::string& text) {
  return vx::gsm::ParseCpin(text);
}

const char* TvxGsm::PinStatusName(TGsmPinStatus status) {
  static constexpr const char* kNames[] = {"Unknown",  "Error",      "Ready",
                                           "SIM PIN",  "SIM PUK",    "SIM PIN2",
                                           "SIM PUK2", "PH-SIM PIN", "PH-NET PIN"};
  return kNames[status];
}

const char* TvxGsm::SequenceEndName(TvxSequenceEnd end) {
  static constexpr const char* kNames[] = {"finished", "timed out", "error", "stopped"};
  return end <= seStopped ? kNames[end] : "?";
}

std::string TvxGsm::PINGetStatus() {
  fPINStatus = pinUnknown;
  if (ExecDriverCommand(gsmGetPINStatus) && !IsErrorReply(ReplyLast()))
    fPINStatus = ParsePinStatus(ReplyLast().sData);
  return PinStatusName(fPINStatus);
}

bool TvxGsm::PINApply() {
  if (fPIN.empty()) return false;
  if (!ExecDriverCommand(gsmSetPIN) || IsErrorReply(ReplyLast())) return false;
  // The SIM needs a moment after the PIN before it takes further commands.
  vx::SleepProcessing(500);
  return true;
}

// ---------------------------------------------------------------------------
// Notification mode

void TvxGsm::SetNewSmsMode(TgsmNewSmsMode Value) {
  if (Value == fNewSmsMode) return;
  fNewSmsMode = Value;
  ExecDriverCommand(Value == nsmSkipSave ? gsmSMSNotifyDirect : gsmSMSNotifyEnable);
}

// ---------------------------------------------------------------------------
// Macros

std::string TvxGsm::ExpandMacros(const std::string& S) {
  std::string s = TvxCustomATProcessor::ExpandMacros(S);
  const char* refused = nullptr;
  const auto replace = [&s](std::string_view macro, const std::string& value) {
    s = ReplaceAll(s, macro, value, true);
  };
  // Values from callers, files and the device's own replies: checked where
  // the line places them, before the line can carry them to the device.
  const auto text = [&](std::string_view macro, const std::string& value) {
    if (!refused) {
      if (const char* fault = vx::gsm::AtValueFaultIn(s, macro, value)) {
        refused = fault;
        WriteLog(dlSimple, "Line refused: the value of " + std::string(macro) + " holds " + fault +
                               ": " + vx::Latin1ToUtf8(S));
      }
    }
    replace(macro, value);
  };
  replace("<SMSLen>", std::to_string(fTmpSMSLength));
  replace("<SMSPdu>", fTmpSMSPdu);
  replace("<SMSid>", std::to_string(fTmpSMSId));
  text("<SMSrmem>", fMemoryRead);
  text("<SMSwmem>", fMemoryWrite);
  text("<SMSsmem>", fMemorySpecial);
  text("<PhBkMem>", PhoneBookMemName());
  replace("<PhBkRecNo>", std::to_string(fTmpRecNo));
  text("<PhBkPhone>", vx::Utf16ToUtf8(fTmpRecPhone));
  text("<PhBkName>", vx::Utf16ToUtf8(fTmpRecName));
  replace("<PhBkPhoneU>", TextToUcs2Hex(fTmpRecPhone));
  replace("<PhBkNameU>", TextToUcs2Hex(fTmpRecName));
  text("<CallPhoneNumber>", fCallPhoneNumber);
  text("<PIN>", fPIN);
  replace("<SmsStatus>", std::to_string(static_cast<int>(fGetSmsListStatus)));
  return refused ? std::string() : s;
}

bool TvxGsm::ExecDriverCommand(int32_t aCmd) {
  if (!SetExpands(aCmd)) {
    ClearReplyLast();
    return false;
  }
  if (TvxCustomATProcessor::ExecDriverCommand(aCmd)) return true;
  RestoreCharsetAfterFailure(aCmd);
  return false;
}

// The whole set is looked at first: its leading lines alone would change the
// device's state (a memory chosen) for an operation that never comes.
bool TvxGsm::SetExpands(int32_t aCmd) {
  const TvxCustomATDriver* driver = Driver();
  if (!driver) return true;
  for (int32_t k = 1;; ++k) {
    const int index = TvxCustomATDriver::IndexOfCommand(driver->slCommands(), aCmd, k);
    if (index < 0) return true;
    const std::string& line = driver->GetCommands(index)->fCommand;
    if (!line.empty() && ExpandMacros(line).empty()) return false;
  }
}

std::string TvxGsm::PhoneBookWriteFault(const std::u16string& aPhone,
                                        const std::u16string& aName) const {
  if (!vx::gsm::IsPhoneNumber(aPhone)) return "the number may hold only digits, +, *, #, p and w";
  const TvxCustomATDriver* driver = Driver();
  if (!driver) return {};
  const std::string name = vx::Utf16ToUtf8(aName);
  for (int32_t k = 1;; ++k) {
    const int index = TvxCustomATDriver::IndexOfCommand(driver->slCommands(), gsmPhoneBookWrite, k);
    if (index < 0) return {};
    const std::string line = ReplaceAll(driver->GetCommands(index)->fCommand, "<q>", "\"", true);
    if (const char* fault = vx::gsm::AtValueFaultIn(line, "<PhBkName>", name))
      return std::string("the name holds ") + fault + ", which this phone's commands cannot carry";
  }
}

std::string TvxGsm::PhoneBookMemName() const {
  const auto it = slPhoneBookType.find(fPhoneListType);
  return it == slPhoneBookType.end() ? "??" : it->second;
}

// ---------------------------------------------------------------------------
// Memories, battery and signal

void TvxGsm::LoadMemoryTypes() {
  fMemTypesWrite.clear();
  fMemTypesRead.clear();
  fMemTypesSpecial.clear();
  slPhoneBookType.clear();
  const TvxCustomATDriver* driver = Driver();
  const auto load = [driver](int32_t id, std::vector<std::string>& list) {
    for (int n = 1;; ++n) {
      const int index = driver->IndexOfSetting(id, n);
      if (index < 0) return;
      list.push_back(driver->GetSettings(index)->fCommand);
    }
  };
  load(gsmSMSMemWrite, fMemTypesWrite);
  load(gsmSMSMemRead, fMemTypesRead);
  load(gsmSMSMemSpec, fMemTypesSpecial);
  for (int t = pltMem; t <= pltUnknown; ++t) {
    const int index = driver->IndexOfSetting(gsmPhoneBookMem, t);
    if (index >= 0) slPhoneBookType.emplace(t, driver->GetSettings(index)->fCommand);
  }
}

int32_t TvxGsm::ReplyNumber(const vx::gsm::Number& value, int32_t def, const char* what,
                            const std::string& reply) {
  if (value) return *value;
  WriteLogFmt(dlDetail, "Reply without a number for the %s, %d taken: \"%s\"", what, def,
              vx::Latin1ToUtf8(reply));
  return def;
}

int32_t TvxGsm::ReplyNumber(const vx::gsm::ColumnNumber& value, int32_t def, const char* what,
                            const std::string& reply) {
  return value.asked ? ReplyNumber(value.value, def, what, reply) : def;
}

void TvxGsm::ParseMemoryState(const std::string& text, bool queryForm) {
  const vx::gsm::MemoryState state = vx::gsm::ParseCpms(text, queryForm);
  const auto store = [&](const vx::gsm::MemoryUse& memory, std::string& name, int32_t& used,
                         int32_t& total) {
    // A memory the reply does not name keeps the one chosen before.
    if (!memory.name.empty()) name = memory.name;
    used = ReplyNumber(memory.used, -1, "messages in a memory", text);
    total = ReplyNumber(memory.total, -1, "size of a memory", text);
  };
  store(state.memories[0], fMemoryRead, fMemReadUsed, fMemReadTotal);
  if (fMemoryRead == "SM" && fMemReadTotal > 0) fSimCapacity = fMemReadTotal;
  store(state.memories[1], fMemoryWrite, fMemWriteUsed, fMemWriteTotal);
  store(state.memories[2], fMemorySpecial, fMemSpecUsed, fMemSpecTotal);
}

void TvxGsm::ParseBatteryInfo(const std::string& text, const TATCommand& line) {
  if (line.idCmd != gsmGetBatteryStatus) return;
  const vx::gsm::BatteryInfo info = vx::gsm::ParseCbc(text, line.Data[0], line.Data[1]);
  if (info.charging) fBatteryIsCharging = *info.charging;
  if (info.level.asked) fBatteryLevel = ReplyNumber(info.level.value, 0, "battery level", text);
}

// "+CREG: 0,1" (a device with unsolicited reports on may add the cell) and
// "+COPS: 0,0,"Name"" ("+COPS: 0" when it has none).
void TvxGsm::ParseHealthReply(const TATReply& Reply) {
  const std::string& text = Reply.sDataUseful;
  if (ReplyCommandId(Reply) == gsmGetSignalStatus) {
    ParseSignalInfo(text, *ReplyLine(Reply));
    return;
  }
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return;
  const std::string head = text.substr(0, colon);
  std::vector<std::string> fields;
  for (size_t from = colon + 1;;) {
    const size_t comma = text.find(',', from);
    std::string field = text.substr(from, comma == std::string::npos ? comma : comma - from);
    while (!field.empty() && (field.front() == ' ' || field.front() == '"')) field.erase(0, 1);
    while (!field.empty() && (field.back() == ' ' || field.back() == '"' || field.back() == '\r' ||
                              field.back() == '\n'))
      field.pop_back();
    fields.push_back(std::move(field));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  if (head == "+CREG" && fields.size() >= 2) {
    const std::string& stat = fields[1];
    if (stat.size() == 1 && stat[0] >= '0' && stat[0] <= '5') fRegistration = stat[0] - '0';
  } else if (head == "+COPS") {
    fOperatorName = fields.size() >= 3 ? fields[2] : std::string();
  }
}

void TvxGsm::ParseSignalInfo(const std::string& text, const TATCommand& line) {
  if (line.idCmd != gsmGetSignalStatus) return;
  const vx::gsm::SignalInfo info = vx::gsm::ParseCsq(text, line.Data[0], line.Data[1]);
  if (info.quality.asked)
    fSignalQuality = ReplyNumber(info.quality.value, 0, "signal quality", text);
  fSignalQualityMax = info.maxQuality;
}
