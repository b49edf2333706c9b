// What a device says on its own: send confirmations, message-service errors,
// stored and directly delivered messages, rings, listing entries and other
// lines the driver names. The text of each is collected from the received
// bytes; stored and direct messages then wait in arrival order until the
// component is free (no line waiting, no caller blocked in a wait) and are
// handled one at a time on the main thread, from its event loop.
#include <algorithm>

#include <vxcommlib/at/vxatcmd_responses.h>
#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/gsm/vxgsm_parse.h>
#include <vxcommlib/platform/text.h>
#include "vxgsm_collector_p.h"
#include "vxgsm_p.h"

namespace {

// The data column of a stored-message indication: numbers run over both memories.
constexpr uint32_t kNokiaNumbering = 1;

}  // namespace

// ---------------------------------------------------------------------------
// Recognising and collecting

void TvxGsm::DoResponse(TATReply& Reply) {
  const TCommEventNew* response =
      Reply.idResponse >= 0 && Reply.idResponse < Driver()->slResponses().Count()
          ? Driver()->GetResponse(Reply.idResponse)
          : nullptr;
  // During a diagnostic sweep no line counts as a notification.
  if (!response || GetState() == gsDiagnostic) {
    TvxCustomATProcessor::DoResponse(Reply);
    return;
  }
  if (response->Tag == vx::at::rtRing) DropReplyTail(static_cast<size_t>(response->Len()));
  const vx::gsm::NotifyRule* rule = vx::gsm::FindNotifyRule(response->Tag);
  if (!rule) {
    TvxCustomATProcessor::DoResponse(Reply);
    return;
  }
  switch (rule->kind) {
    case vx::gsm::NotifyKind::SmsStored:
      flSmsNotifyNokiaMode = response->Data == kNokiaNumbering;
      break;
    case vx::gsm::NotifyKind::SmsListItem:
      // Outside a listing ("+CRING:" on some devices) it is ignored.
      if (GetState() != gsSmsList) return;
      break;
    default:
      break;
  }
  collector->Start(*rule);
  if (rule->unsolicited) DropReplyTail(static_cast<size_t>(response->Len()));
}

bool TvxGsm::ProcessChar(char Ch) {
  const bool completed = TvxCustomATProcessor::ProcessChar(Ch);
  if (!completed) {
    if (collector->Feed(Ch)) DropReplyTail(1);
    if (const std::optional<vx::gsm::Notification> done = collector->TakeFinished())
      Dispatch(*done);
  }
  // The component may have become free for the messages that wait.
  DrainWhenFree();
  return completed;
}

void TvxGsm::Dispatch(const vx::gsm::Notification& notification) {
  const std::string& text = notification.text;
  switch (notification.kind) {
    case vx::gsm::NotifyKind::SmsSent:
      DoSmsSentNotify(text);
      break;
    case vx::gsm::NotifyKind::GsmError:
      DoGsmError(text);
      break;
    case vx::gsm::NotifyKind::SmsStored:
      QueueMessageNotify(text, false);
      break;
    case vx::gsm::NotifyKind::SmsDirect:
      QueueMessageNotify(text, true);
      break;
    case vx::gsm::NotifyKind::Ring:
      DoRingNotify(text);
      break;
    case vx::gsm::NotifyKind::Other:
      DoOtherNotify(text);
      break;
    case vx::gsm::NotifyKind::SmsListItem:
      DoSmsListItem(text);
      break;
  }
}

// ---------------------------------------------------------------------------
// Stored and direct messages, one at a time

void TvxGsm::QueueMessageNotify(std::string text, bool direct) {
  pendingMessages->Push({std::move(text), direct, flSmsNotifyNokiaMode});
  PostNotifyDrain();
}

bool TvxGsm::MessagesWaiting() const {
  return pendingMessages->Pending();
}

bool TvxGsm::FreeForMessages() const {
  return IsIdle() && waitDepth == 0;
}

void TvxGsm::DrainWhenFree() {
  if (FreeForMessages() && pendingMessages->Pending()) PostNotifyDrain();
}

void TvxGsm::PostNotifyDrain() {
  if (!pendingMessages->ClaimDrainPost()) return;
  vx::MainThread::Post([this, alive = alive] {
    if (*alive) DrainNotifications();
  });
}

// Runs after the data path has returned. While the component is busy the
// messages wait; whatever makes it free again posts the drain anew.
void TvxGsm::DrainNotifications() {
  pendingMessages->DrainRuns();
  if (flDraining) return;
  flDraining = true;
  while (FreeForMessages()) {
    std::optional<vx::gsm::PendingMessages::Entry> next = pendingMessages->Pop();
    if (!next) break;
    flSmsNotifyNokiaMode = next->nokia;
    if (next->direct)
      DoSmsDirectNotify(next->text);
    else
      DoSmsNotify(next->text);
  }
  flDraining = false;
}

bool TvxGsm::WaitReply(vx::Event* aEvent, uint32_t aTimeOut) {
  ++waitDepth;
  const bool result = TvxCustomATProcessor::WaitReply(aEvent, aTimeOut);
  --waitDepth;
  DrainWhenFree();
  return result;
}

// ---------------------------------------------------------------------------
// Handlers

void TvxGsm::DoSmsNotify(const std::string& text) {
  if (!fOnSmsReceived) return;
  const vx::gsm::SmsLocation location = vx::gsm::ParseCmti(text);
  std::string mem = location.memory;
  int32_t idx = ReplyNumber(location.index, 1, "stored message's location", text);
  // Numbered over SIM and phone together: the phone's own index is what lies
  // past the SIM's capacity, and a combined index within it is on the SIM. An
  // unknown capacity counts as none.
  int32_t total = 0;
  if (flSmsNotifyNokiaMode && (mem == "ME" || mem == "MT")) {
    fMemoryRead = "SM";
    UpdateMemoryState();
    total = std::max(fMemReadTotal, 0);
    mem = mem == "MT" && idx <= total ? "SM" : "ME";
  }
  if (total < idx) idx -= total;
  WriteLogFmt(dlDetail, "Sms Notify: %s mem: %s, id: %u", vx::Latin1ToUtf8(text),
              vx::Latin1ToUtf8(mem), static_cast<uint32_t>(idx));
  TvxPduSms* sms = nullptr;
  if (fNewSmsMode == nsmRead) {
    fMemoryRead = mem;
    sms = &SmsGet(idx);
  }
  fOnSmsReceived(this, mem, idx, sms);
}

void TvxGsm::DoSmsDirectNotify(const std::string& text) {
  WriteLogFmt(dlDetail, "Sms Direct Notify: %s", vx::Latin1ToUtf8(text));
  // The confirmation's reply keeps the time-out: a device that never answers it
  // must not keep the component busy.
  SendDriverCommand(gsmSMSDirectConfirm);
  if (!fOnSmsReceived) return;
  fPduSms->Clear();
  fPduSms->SetAsPDU(vx::gsm::ParseDirectPdu(text));
  fOnSmsReceived(this, "", 0, fPduSms.get());
}

void TvxGsm::DoRingNotify(const std::string& text) {
  const std::string number = ExtractField(text, 1);
  WriteLogFmt(dlDetail, "Ring Notify: %s", vx::Latin1ToUtf8(text));
  if (fOnRing) fOnRing(this, number);
}

void TvxGsm::DoOtherNotify(const std::string& text) {
  WriteLogFmt(dlDetail, "Other Notify: %s", vx::Latin1ToUtf8(text));
  if (fOnUnsolicited) fOnUnsolicited(this, text);
}

void TvxGsm::DoSmsSentNotify(const std::string& text) {
  const int32_t ref = ReplyNumber(vx::gsm::ParseCmgs(text), 0, "message reference", text);
  if (TvxSmsPartOutcome* part = ConfirmedPart()) {
    part->fate = TvxSmsPartFate::Confirmed;
    part->ref = ref;
    ++fSendProgress;
    // Only the confirmation that completes the message ends a waiting send.
    if (AllPartsConfirmed()) MarkSendConfirmed(text);
  }
  WriteLogFmt(dlDetail, "Sms Sent Notify: %s", vx::Latin1ToUtf8(text));
  std::unique_ptr<TvxPduSms> sms;
  if (!slSmsFifo.empty()) {
    if (fOnSmsSent) {
      sms = std::make_unique<TvxPduSms>(false);
      sms->SetAsPDU(slSmsFifo.front());
      sms->SetRefId(static_cast<uint8_t>(ref & 0xFF));
    }
    slSmsFifo.erase(slSmsFifo.begin());
    if (fLateParts > 0) --fLateParts;
  }
  if (fOnSmsSent) fOnSmsSent(this, text, ref, sms.get());
}

// The unconfirmed part that a refusal concerns is settled where the refused
// line is known (DoError): an error that fails a read or a listing concerns no part.
void TvxGsm::DoGsmError(const std::string& text) {
  WriteLogFmt(dlDetail, "GSM Error: %s", vx::Latin1ToUtf8(text));
  if (fOnGsmError) fOnGsmError(this, text);
}

void TvxGsm::DoSmsListItem(const std::string& text) {
  WriteLogFmt(dlDetail, "Sms List Item: %s", vx::Latin1ToUtf8(text));
  if (!fOnSmsListItem) return;
  const vx::gsm::StoredSmsRecord record = vx::gsm::ParseCmglItem(text);
  // An entry without its PDU line holds no message: handed on, it would read
  // as an empty one, or as whatever the handler kept of the entry before.
  if (record.pdu.empty()) {
    WriteLogFmt(dlSimple, "Listing entry without its message skipped: %s",
                vx::Latin1ToUtf8(text.substr(0, text.find('\r'))));
    return;
  }
  const int32_t idx = ReplyNumber(record.index, 1, "listed message's location", text);
  fPduSms->Clear();
  fPduSms->SetAsPDU(record.pdu);
  fLastSmsStatus = ReplyNumber(record.status, -1, "message status", text);
  fOnSmsListItem(this, fMemoryRead, idx, fPduSms.get());
}
