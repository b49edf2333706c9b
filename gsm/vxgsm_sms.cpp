// The message operations of the GSM component: sending in parts with their
// confirmations, reading, listing and deleting stored messages, and the state
// of the message memories. Everything runs on the main thread.
#include <algorithm>
#include <utility>

#include <vxcommlib/at/vxatcmd_responses.h>
#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/gsm/vxgsm_parse.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/platform/vxdatetime.h>

namespace {

// How long SmsSendWait waits for the confirmation of the last part.
constexpr uint32_t kSendConfirmTimeOut = 10000;

}  // namespace

// ---------------------------------------------------------------------------
// Sending

void TvxGsm::SmsSend(const std::u16string& aPhone, const std::u16string& aText, bool aConfirm) {
  TvxPduSms sms(false);
  sms.SetPhone(aPhone);
  sms.SetAutoCutText(true);
  sms.SetText(aText);
  sms.SetDateTime(vx::Now());
  sms.SetConfirm(aConfirm);
  SmsSend(sms);
}

void TvxGsm::SmsSend(TvxPduSms& aPDU) {
  BeginQueuedSequence(gsSmsSend);
  // A late confirmation of the send cut short concerns that message, not this one.
  fSendLatePart = -1;
  fSendParts.clear();
  aPDU.SetServiceCenter(u"");
  aPDU.SetIncoming(false);
  aPDU.SetPartId(fIdMultiPartPDU);
  ++fIdMultiPartPDU;
  std::vector<std::string> parts;
  if (aPDU.AutoCutText()) {
    for (int32_t k = 1; k <= aPDU.PartCount(); ++k) {
      aPDU.SetPartNumber(k);
      parts.push_back(aPDU.AsPDU());
    }
  } else {
    parts.push_back(aPDU.AsPDU());
  }
  hSmsSentEvent.Reset();
  // A message the codec cannot encode (too many parts) goes out not at all,
  // rather than in part.
  const bool encodable =
      std::none_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); });
  if (encodable)
    for (const std::string& pdu : parts) QueueSmsPart(pdu);
  if (QueuedCount() == 0) {
    WriteLog(dlDetail,
             encodable ? "No command to send a message" : "The message cannot be encoded");
    PopState();
    MarkSendRefused();
    GiveEndMarker(gsSmsSend, seStopped);
    return;
  }
  StartQueue();
  // Once no reply is owed any more, a late part left was never written, or its
  // reply is over, and nothing will confirm it. While the first line waits for
  // that reply, its end drops them.
  if (!IsQueueHeld()) DropLateParts();
}

void TvxGsm::QueueSmsPart(const std::string& pdu) {
  fTmpSMSPdu = pdu;
  // The empty service-centre field (one octet) is not counted.
  fTmpSMSLength = static_cast<int32_t>(pdu.size() / 2) - 1;
  const int before = QueuedCount();
  QueueDriverCommand(gsmSendSMSPdu);
  if (QueuedCount() > before) {
    slSmsFifo.push_back(pdu);
    fSendParts.emplace_back();
  }
}

void TvxGsm::Send() {
  SmsSend(fPhoneNumber, fText, false);
}

bool TvxGsm::SmsSendWait() {
  // A long message on a slow network takes as long as its lines do; a device
  // that stops answering fails it within about the time-out.
  const uint32_t quiet =
      TimeOut() > 0 ? std::min(kSendConfirmTimeOut, TimeOut()) : kSendConfirmTimeOut;
  for (;;) {
    const uint32_t progress = fSendProgress;
    if (WaitReply(&hSmsSentEvent, quiet)) break;
    if (fSendProgress == progress || !IsDeviceActive()) return false;
  }
  return fReplyLastSentSms.idResponse == vx::at::rtOk;
}

std::string TvxGsm::SmsSendWaitRefID(const std::u16string& aPhone, const std::u16string& aText,
                                     bool aConfirm) {
  WriteLogFmt(dlDebug, "SmsSendWaitRefID (\"%s\" , \"%s\", %u) ... ", vx::Utf16ToUtf8(aPhone),
              vx::Utf16ToUtf8(aText), aConfirm ? 1u : 0u);
  SmsSend(aPhone, aText, aConfirm);
  WriteLog(dlDebug, "... wait reply SmsSendWaitRefID ... ");
  std::string result = SmsSendWait() ? fReplyLastSentSms.sDataUseful : std::string();
  WriteLogFmt(dlDebug, "... SmsSendWaitRefID done: %s", result);
  return result;
}

std::string TvxGsm::SmsSendWaitRefID(TvxPduSms& aPDU) {
  WriteLog(dlDebug, "SmsSendWaitRefID(PDU) ... ");
  SmsSend(aPDU);
  WriteLog(dlDebug, "... wait reply SmsSendWaitRefID(pdu) ... ");
  std::string result = SmsSendWait() ? fReplyLastSentSms.sDataUseful : std::string();
  WriteLogFmt(dlDebug, "... SmsSendWaitRefID (pdu) done: %s ", result);
  return result;
}

// The outcome is told by the type of response that would end such a line.
void TvxGsm::MarkSendConfirmed(const std::string& text) {
  fReplyLastSentSms.Clear();
  fReplyLastSentSms.sDataUseful = text;
  fReplyLastSentSms.idResponse = vx::at::rtOk;
  hSmsSentEvent.Set();
}

void TvxGsm::MarkSendRefused() {
  fReplyLastSentSms.Clear();
  fReplyLastSentSms.idResponse = vx::at::rtError;
  fReplyLastSentSms.Final.kind = vx::at::FinalKind::Error;
  hSmsSentEvent.Set();
}

// Neither confirmed nor refused.
void TvxGsm::MarkSendUnconfirmed() {
  fReplyLastSentSms.Clear();
  hSmsSentEvent.Set();
}

bool TvxGsm::AllPartsConfirmed() const {
  return std::all_of(fSendParts.begin(), fSendParts.end(), [](const TvxSmsPartOutcome& p) {
    return p.fate == TvxSmsPartFate::Confirmed;
  });
}

TvxSmsPartOutcome* TvxGsm::ConfirmedPart() {
  if (fLateParts > 0) {
    // The front is the message's own written part only when it is the last late one.
    if (fLateParts > 1 || fSendLatePart < 0) return nullptr;
    return &fSendParts[static_cast<size_t>(std::exchange(fSendLatePart, -1))];
  }
  // Confirmations come in the order the parts went out.
  if (slSmsFifo.empty() || slSmsFifo.size() > fSendParts.size()) return nullptr;
  return &fSendParts[fSendParts.size() - slSmsFifo.size()];
}

int32_t TvxGsm::QueuedPartNumber() const {
  int32_t part = 0;
  for (int k = 0; k < CommandIndex(); ++k) {
    const TATCommand* line = QueuedLine(k);
    if (line && line->idCmd == gsmSendSMSPdu && line->idOrder == 1) ++part;
  }
  return part;
}

void TvxGsm::SettleStoppedSend(const char* why, bool refused) {
  if (WaitingQueuedCommand() != gsmSendSMSPdu) return;
  // The part whose line waits, and whether that line is the part's last: its
  // PDU is on the way then, and may reach the network.
  const auto part = static_cast<size_t>(QueuedPartNumber());
  // A message whose last confirmation came before its final result is sent.
  if (part == 0 || part > fSendParts.size() || AllPartsConfirmed()) return;
  const size_t stopped = part - 1;
  const TATCommand* next = QueuedLine(CommandIndex());
  const bool lastLine = !next || next->idCmd != gsmSendSMSPdu || next->idOrder == 1;
  // A part before it answered without a confirmation went out all the same.
  for (size_t k = 0; k < stopped; ++k)
    if (fSendParts[k].fate == TvxSmsPartFate::Unsent) fSendParts[k].fate = TvxSmsPartFate::Written;
  TvxSmsPartOutcome& stoppedPart = fSendParts[stopped];
  if (stoppedPart.fate != TvxSmsPartFate::Confirmed)
    stoppedPart.fate = refused    ? TvxSmsPartFate::Refused
                       : lastLine ? TvxSmsPartFate::Written
                                  : TvxSmsPartFate::Unsent;
  const bool written = stoppedPart.fate == TvxSmsPartFate::Written;

  // The message's unconfirmed parts are the newest entries: they all go, but
  // for the part written, which only its late confirmation may still take.
  const size_t late = std::min(fLateParts, slSmsFifo.size());
  const size_t own = std::min(slSmsFifo.size() - late, fSendParts.size());
  const size_t first = fSendParts.size() - own;
  std::string pdu;
  if (written && stopped >= first) pdu = slSmsFifo[late + stopped - first];
  slSmsFifo.resize(slSmsFifo.size() - own);
  if (!pdu.empty()) {
    slSmsFifo.push_back(pdu);
    fSendLatePart = static_cast<int32_t>(stopped);
  }
  fLateParts = slSmsFifo.size();
  WriteLog(dlDetail, std::string("Message ") + why + ": " + SmsSendPartsText());

  if (refused) {
    MarkSendRefused();
  } else if (fSendLatePart >= 0 && part == fSendParts.size() &&
             std::all_of(fSendParts.begin(), fSendParts.end() - 1,
                         [](const auto& p) { return p.fate == TvxSmsPartFate::Confirmed; })) {
    // Its late confirmation alone still completes the message: the wait goes on.
    ++fSendProgress;
  } else {
    MarkSendUnconfirmed();
  }
}

void TvxGsm::SettleLatePart() {
  if (fSendLatePart < 0) return;
  fSendLatePart = -1;
  // The waiting caller was told already unless this part was all that was missing.
  const auto open = std::count_if(fSendParts.begin(), fSendParts.end(), [](const auto& p) {
    return p.fate != TvxSmsPartFate::Confirmed;
  });
  if (open == 1 && fSendParts.back().fate == TvxSmsPartFate::Written) MarkSendUnconfirmed();
}

namespace {

// "part 2", "parts 3-4", "parts 1, 3-5".
std::string PartList(const std::vector<size_t>& numbers) {
  std::string text;
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    text += (text.empty() ? "" : ", ") + std::to_string(numbers[i]);
    if (j > i) text += "-" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return (numbers.size() == 1 ? "part " : "parts ") + text;
}

}  // namespace

std::string TvxGsm::SmsSendPartsText() const {
  if (AllPartsConfirmed()) return {};
  struct Clause {
    TvxSmsPartFate fate;
    const char* what;
  };
  static constexpr Clause kClauses[] = {
      {TvxSmsPartFate::Confirmed, "confirmed"},
      {TvxSmsPartFate::Written, "may have gone out (written, no answer)"},
      {TvxSmsPartFate::Refused, "refused"},
      {TvxSmsPartFate::Unsent, "not sent"},
  };
  std::string text;
  for (const Clause& clause : kClauses) {
    std::vector<size_t> numbers;
    std::string refs;
    for (size_t k = 0; k < fSendParts.size(); ++k) {
      if (fSendParts[k].fate != clause.fate) continue;
      numbers.push_back(k + 1);
      refs += (refs.empty() ? "" : ", ") + std::to_string(fSendParts[k].ref);
    }
    if (numbers.empty()) continue;
    text += (text.empty() ? "" : "; ") + PartList(numbers) + " " + clause.what;
    if (clause.fate == TvxSmsPartFate::Confirmed)
      text += (numbers.size() == 1 ? " (reference " : " (references ") + refs + ")";
  }
  return text;
}

// ---------------------------------------------------------------------------
// Reading, deleting, listing

TvxPduSms& TvxGsm::SmsGet(int32_t Index) {
  if (fMemoryRead.empty()) fMemoryRead = "SM";
  fTmpSMSId = Index;
  PushState(gsSmsRead);
  // A failed read must not hand out the message read before.
  fPduSms->Clear();
  fLastSmsStatus = -1;
  if (ExecDriverCommand(gsmSMSReadPDU) && !IsErrorReply(ReplyLast()))
    ParseSmsRead(ReplyLast().sData);
  PopState();
  return *fPduSms;
}

bool TvxGsm::ParseSmsRead(const std::string& text) {
  const std::optional<vx::gsm::StoredSmsRecord> record = vx::gsm::ParseCmgr(text);
  fPduSms->Clear();
  if (!record) return false;
  fPduSms->SetAsPDU(record->pdu);
  fLastSmsStatus = ReplyNumber(record->status, -1, "message status", text);
  return true;
}

std::u16string TvxGsm::SmsGetText(int32_t Index) {
  return SmsGet(Index).Text();
}

bool TvxGsm::SmsDelete(int32_t aIndex) {
  fTmpSMSId = aIndex;
  return ExecDriverCommand(gsmSMSDelete) && !IsErrorReply(ReplyLast());
}

void TvxGsm::SmsReadQueued(int32_t Index) {
  BeginQueuedSequence(gsSmsRead);
  if (fMemoryRead.empty()) fMemoryRead = "SM";
  fTmpSMSId = Index;
  // Whatever ends the read but its finish must not hand out the message read before.
  fPduSms->Clear();
  fLastSmsStatus = -1;
  QueueDriverCommand(gsmSMSReadPDU);
  if (QueuedCount() == 0) {
    EndStoppedSequence(seStopped);
    return;
  }
  StartQueue();
}

void TvxGsm::UpdateHealthQueued() {
  BeginQueuedSequence(gsHealth);
  // Asked afresh: a device that no longer answers leaves nothing stale.
  fRegistration = -1;
  fOperatorName.clear();
  QueueDriverCommand(gsmGetSignalStatus);
  QueueCommand("AT+CREG?\r");
  QueueCommand("AT+COPS?\r");
  StartQueue();
}

void TvxGsm::RadioCycleQueued() {
  BeginQueuedSequence(gsRadioCycle);
  QueueCommand("AT+CFUN=0\r");
  QueueCommand("AT+CFUN=1\r");
  StartQueue();
}

void TvxGsm::SmsDeleteQueued(int32_t Index) {
  BeginQueuedSequence(gsSmsDelete);
  fTmpSMSId = Index;
  QueueDriverCommand(gsmSMSDelete);
  if (QueuedCount() == 0) {
    EndStoppedSequence(seStopped);
    return;
  }
  StartQueue();
}

void TvxGsm::SmsList(bool flWait, TSmsStatus status) {
  fGetSmsListStatus = status;
  if (flWait) {
    PushState(gsSmsList);
    const bool formed = SetExpands(gsmSMSList);
    if (formed && ExecDriverCommand(gsmSMSList))
      fSequenceEnd = seFinished;
    else if (!formed || !IsDeviceActive())
      fSequenceEnd = seStopped;
    else
      fSequenceEnd = IsErrorReply(ReplyLast()) ? seError : seTimedOut;
    PopState();
    return;
  }
  BeginQueuedSequence(gsSmsList);
  // A refused line would only wait for its time-out: the listing ends at once.
  if (!SetExpands(gsmSMSList)) {
    EndStoppedSequence(seStopped);
    return;
  }
  QueueDriverCommand(gsmSMSList);
  StartQueue();
}

void TvxGsm::UpdateMemoryState() {
  if (ExecDriverCommand(gsmSetSMSMem) && !IsErrorReply(ReplyLast()))
    ParseMemoryState(ReplyLast().sDataUseful, false);
}
