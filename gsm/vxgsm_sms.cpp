// The message operations of the GSM component: sending in parts with their
// confirmations, reading, listing and deleting stored messages, and the state
// of the message memories. Everything runs on the main thread.
#include <algorithm>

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
  // The parts of a send that this one cuts short will never be confirmed.
  if (IsQueuedLineWaiting()) DropUnsentParts();
  BeginQueuedSequence(gsSmsSend);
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
    return;
  }
  StartQueue();
}

void TvxGsm::QueueSmsPart(const std::string& pdu) {
  fTmpSMSPdu = pdu;
  // The empty service-centre field (one octet) is not counted.
  fTmpSMSLength = static_cast<int32_t>(pdu.size() / 2) - 1;
  const int before = QueuedCount();
  QueueDriverCommand(gsmSendSMSPdu);
  if (QueuedCount() > before) slSmsFifo.push_back(pdu);
}

void TvxGsm::Send() {
  SmsSend(fPhoneNumber, fText, false);
}

bool TvxGsm::SmsSendWait() {
  if (!WaitReply(&hSmsSentEvent, kSendConfirmTimeOut)) return false;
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

int TvxGsm::QueuedPartsLeft() const {
  int parts = 0;
  for (int k = std::max(CommandIndex(), 0); k < QueuedCount(); ++k) {
    const TATCommand* c = QueuedLine(k);
    if (c && c->idCmd == gsmSendSMSPdu && c->idOrder == 1) ++parts;
  }
  return parts;
}

void TvxGsm::DropUnsentParts() {
  const size_t unsent = std::min(slSmsFifo.size(), static_cast<size_t>(QueuedPartsLeft()));
  slSmsFifo.resize(slSmsFifo.size() - unsent);
}

// The refused part is the oldest unconfirmed one; the parts queued after it are
// not sent now.
void TvxGsm::SendRefused() {
  DropUnsentParts();
  if (!slSmsFifo.empty()) slSmsFifo.erase(slSmsFifo.begin());
  MarkSendRefused();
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
