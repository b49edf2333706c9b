// What a device says on its own: send confirmations, message-service errors,
// stored and directly delivered messages, rings, listing entries and other
// lines the driver names. The text of each is collected from the received
// bytes; stored and direct messages then wait in arrival order until the
// component is free (no line waiting, no caller blocked in a wait) and are
// handled one at a time on the main thread, from its event loop. A direct
// message is acknowledged to the device as soon as it has come, ahead of any
// other line: the device waits only a few seconds for that. A program that
// must keep it first is asked then, and a message it could not keep is
// refused instead, for the network to deliver again.
#include <algorithm>
#include <charconv>

#include <vxcommlib/at/vxatcmd_responses.h>
#include <vxcommlib/at/vxatcmd_text.h>
#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/gsm/vxgsm_parse.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>
#include "vxgsm_collector_p.h"
#include "vxgsm_p.h"

namespace {

// The data column of a stored-message indication: numbers run over both memories.
constexpr uint32_t kNokiaNumbering = 1;

// Why the PDU line of a direct message or a listing entry is not the message
// its header line announces; null when it is. The header's last field counts
// the octets after the service-centre field, which the PDU line carries first.
const char* PduFault(std::string_view text, std::string_view pdu) {
  if (pdu.empty()) return "no PDU line";
  if (pdu.size() % 2 != 0 || !IsHexText(pdu)) return "the PDU is no hex";
  const std::string_view header = text.substr(0, text.find('\r'));
  const size_t comma = header.rfind(',');
  const std::optional<int32_t> length =
      vx::at::ParseInt(vx::Trim(header.substr(comma == header.npos ? 0 : comma + 1)));
  if (!length) return "the header gives no length";
  int serviceCentre = 0;
  std::from_chars(pdu.data(), pdu.data() + 2, serviceCentre, 16);
  const auto octets = static_cast<int32_t>(pdu.size() / 2);
  if (octets - 1 - serviceCentre != *length) return "the PDU is not as long as its header says";
  return nullptr;
}

// Decodes a direct message into sms; why it is not one, or null when it is.
// A message whose fields run past its PDU still counts, marked damaged.
const char* DecodeDirect(const std::string& text, TvxPduSms& sms) {
  const std::string pdu = vx::gsm::ParseDirectPdu(text);
  const char* fault = PduFault(text, pdu);
  sms.Clear();
  if (!fault) {
    sms.SetAsPDU(pdu);
    if (sms.Error()) fault = "the PDU does not decode";
  }
  if (fault) sms.Clear();
  return fault;
}

}  // namespace

// ---------------------------------------------------------------------------
// Recognising and collecting

void TvxGsm::DoResponse(TATReply& Reply) {
  const TCommEventNew* response =
      Reply.idResponse >= 0 && Reply.idResponse < Driver()->slResponses().Count()
          ? Driver()->GetResponse(Reply.idResponse)
          : nullptr;
  const vx::gsm::NotifyRule* rule = response ? vx::gsm::FindNotifyRule(response->Tag) : nullptr;
  // During a diagnostic sweep no line counts as a notification, but for a
  // directly delivered message: the device keeps no copy of it.
  const bool sweep = GetState() == gsDiagnostic;
  if (!response || (sweep && !(rule && rule->kind == vx::gsm::NotifyKind::SmsDirect))) {
    TvxCustomATProcessor::DoResponse(Reply);
    return;
  }
  if (response->Tag == vx::at::rtRing) DropReplyTail(static_cast<size_t>(response->Len()));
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

// A handler may destroy the component or close its port: the rest of the
// bytes then belong to nobody, or to a session that is over.
bool TvxGsm::ProcessBytes(const char* Data, uint32_t Len) {
  const std::shared_ptr<bool> stillAlive = alive;
  const uint32_t session = fSession;
  for (uint32_t i = 0; i < Len && *stillAlive && session == fSession; ++i) ProcessChar(Data[i]);
  return *stillAlive;
}

bool TvxGsm::ProcessChar(char Ch) {
  if (std::exchange(acks->dropLineFeed, false) && Ch == '\n') return false;
  return acks->out ? AcknowledgementByte(Ch) : HandleByte(Ch);
}

bool TvxGsm::HandleByte(char Ch) {
  const bool completed = TvxCustomATProcessor::ProcessChar(Ch);
  if (!completed) {
    if (collector->Feed(Ch)) DropReplyTail(1);
    if (const std::optional<vx::gsm::Notification> done = collector->TakeFinished()) {
      const std::shared_ptr<bool> stillAlive = alive;
      Dispatch(*done);
      if (!*stillAlive) return completed;
    }
  }
  // The component may have become free for the messages that wait.
  DrainWhenFree();
  PlanAcknowledgement();
  return completed;
}

void TvxGsm::ResetNotifications() {
  collector->Reset();
  acks->lines.clear();
  acks->out = false;
  acks->bytes.clear();
  acks->dropLineFeed = false;
  acks->held.clear();
  acks->timer->Stop();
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
      CommitDirect(text);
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

// An acknowledgement still owed or out goes first: a handler's own lines
// would only be held behind it. A queue held for a late reply is no pause
// either: its next line is about to go, and a line of a handler sent before
// it would take that line's answer.
bool TvxGsm::FreeForMessages() const {
  return IsIdle() && !IsQueueHeld() && waitDepth == 0 && !acks->out && acks->lines.empty();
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
// A handler may destroy the component: nothing of it is touched after that.
void TvxGsm::DrainNotifications() {
  pendingMessages->DrainRuns();
  if (flDraining) return;
  flDraining = true;
  const std::shared_ptr<bool> stillAlive = alive;
  while (FreeForMessages()) {
    std::optional<vx::gsm::PendingMessages::Entry> next = pendingMessages->Pop();
    if (!next) break;
    flSmsNotifyNokiaMode = next->nokia;
    if (next->direct)
      DoSmsDirectNotify(next->text);
    else
      DoSmsNotify(next->text);
    if (!*stillAlive) return;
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
// Acknowledgements of direct messages

void TvxGsm::SetOnSmsDirectCommit(TvxSmsCommitEvent Value) {
  acks->commit = std::move(Value);
}

// The program's word comes first, while the device still waits: a message it
// could not keep is refused, so that the network delivers it again rather than
// forget it. The handler may destroy the component.
void TvxGsm::CommitDirect(const std::string& text) {
  bool kept = true;
  TvxPduSms sms(true);
  // A corrupt message is acknowledged and reported as before: sent again, it
  // would be as corrupt.
  if (acks->commit && !DecodeDirect(text, sms)) {
    const std::shared_ptr<bool> stillAlive = alive;
    const TvxSmsCommitEvent commit = acks->commit;
    kept = commit(this, &sms);
    if (!*stillAlive) return;
  }
  if (!kept) {
    const size_t before = acks->lines.size();
    OweAcknowledgement(gsmSMSDirectReject);
    if (acks->lines.size() > before) {
      WriteLog(dlDetail, "Direct message not kept: refused to the network");
      return;
    }
    if (Driver() &&
        TvxCustomATDriver::IndexOfCommand(Driver()->slCommands(), gsmSMSDirectConfirm, 1) >= 0)
      WriteLog(dlSimple, "Direct message not kept, but the driver names no refusal: acknowledged");
  }
  OweAcknowledgement();
  QueueMessageNotify(text, true);
}

void TvxGsm::OweAcknowledgement(int32_t aCmd) {
  const TvxCustomATDriver* driver = Driver();
  for (int32_t k = 1; driver; ++k) {
    const int index = TvxCustomATDriver::IndexOfCommand(driver->slCommands(), aCmd, k);
    if (index < 0) break;
    std::string line = ExpandMacros(driver->GetCommands(index)->fCommand);
    if (!line.empty()) acks->lines.push_back(std::move(line));
  }
}

void TvxGsm::PlanAcknowledgement() {
  if (acks->lines.empty() || acks->out || !IsIdle() || acks->timer->IsActive()) return;
  AfterLineGap();
}

// Some devices miss a line that follows a final result too closely.
void TvxGsm::AfterLineGap() {
  if (LineGap() == 0)
    AcknowledgementTimer();
  else
    acks->timer->Start(LineGap());
}

void TvxGsm::AcknowledgementTimer() {
  acks->timer->Stop();
  if (acks->out) {
    WriteLog(dlDetail, "No reply to the acknowledgement");
    EndAcknowledgement(false);
    return;
  }
  if (!IsDeviceActive()) return;
  // A line of the processor's on the wire is answered first; one held back
  // waits for the acknowledgement.
  if (!acks->lines.empty()) {
    if (IsIdle() || !acks->held.empty()) WriteAcknowledgement();
    return;
  }
  std::vector<std::string> held;
  held.swap(acks->held);
  for (const std::string& bytes : held)
    TvxCustomATProcessor::DoDataSend(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void TvxGsm::WriteAcknowledgement() {
  const std::string line = std::move(acks->lines.front());
  acks->lines.pop_front();
  acks->out = true;
  acks->echo = vx::Trim(line);
  acks->bytes.clear();
  // Its reply keeps a time-out: a device that never answers must not hold
  // the lines back for ever.
  acks->timer->Start(TimeOut());
  WriteLog(dlDetail, "Acknowledgement: " + vx::Latin1ToUtf8(acks->echo));
  TvxCustomATProcessor::DoDataSend(line.data(), static_cast<uint32_t>(line.size()));
}

void TvxGsm::DoDataSend(const char* ptrBuffer, uint32_t Len) {
  // After the prompt the device takes whatever comes as the message.
  if (!PromptOpen() && Len > 0 && (acks->out || !acks->lines.empty())) {
    acks->held.emplace_back(ptrBuffer, Len);
    if (!acks->out) WriteAcknowledgement();
    return;
  }
  TvxCustomATProcessor::DoDataSend(ptrBuffer, Len);
}

// The bytes received while an acknowledgement is out are held until their
// line ends: its final result (and its echo) are taken out, any other line
// goes on its usual way.
bool TvxGsm::AcknowledgementByte(char Ch) {
  acks->bytes += Ch;
  if (Ch != '\r') return false;
  const std::string_view line = vx::Trim(acks->bytes);
  if (line.empty()) return false;
  const bool final = vx::at::TypeFinalLine(line).kind != vx::at::FinalKind::None;
  if (final || line == acks->echo) {
    if (final) WriteLog(dlDetail, "Acknowledgement answered: " + vx::Latin1ToUtf8(line));
    acks->bytes.clear();
    acks->dropLineFeed = true;
    if (final) EndAcknowledgement(true);
    return false;
  }
  HandleHeldBytes();
  return false;
}

// Bytes held while an acknowledgement was out go their usual way; a handler
// they reach may destroy the component. Says whether it is still there.
bool TvxGsm::HandleHeldBytes() {
  std::string bytes;
  bytes.swap(acks->bytes);
  const std::shared_ptr<bool> stillAlive = alive;
  for (const char c : bytes) {
    HandleByte(c);
    if (!*stillAlive) return false;
  }
  return true;
}

void TvxGsm::EndAcknowledgement(bool answered) {
  acks->out = false;
  acks->timer->Stop();
  if (!answered && !HandleHeldBytes()) return;
  if (!acks->lines.empty() || !acks->held.empty())
    AfterLineGap();
  else
    DrainWhenFree();
}

// ---------------------------------------------------------------------------
// Handlers

void TvxGsm::DoSmsNotify(const std::string& text) {
  const vx::gsm::SmsLocation location = vx::gsm::ParseCmti(text);
  // Read as some index, it would present an old message as new.
  if (!location.index || *location.index < 0) {
    ReportCorrupt("message indication", "its index is no number", text);
    return;
  }
  if (!fOnSmsReceived) return;
  std::string mem = location.memory;
  int32_t idx = *location.index;
  // Numbered over SIM and phone together: the phone's own index is what lies
  // past the SIM's capacity, and a combined index within it is on the SIM. An
  // unknown capacity counts as none.
  int32_t total = 0;
  if (flSmsNotifyNokiaMode && (mem == "ME" || mem == "MT")) {
    // The SIM's size stays while the port is open: asked (and waited for) only
    // when no reply told it yet.
    if (fSimCapacity < 0) {
      fMemoryRead = "SM";
      UpdateMemoryState();
    }
    total = std::max(fSimCapacity, 0);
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
  if (const char* fault = DecodeDirect(text, *fPduSms)) {
    ReportCorrupt("direct message", fault, text);
    return;
  }
  if (fOnSmsReceived) fOnSmsReceived(this, "", 0, fPduSms.get());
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
  const vx::gsm::StoredSmsRecord record = vx::gsm::ParseCmglItem(text);
  fPduSms->Clear();
  fLastSmsStatus = -1;
  // An entry without its PDU line holds no message: handed on, it would read
  // as an empty one, or as whatever the handler kept of the entry before.
  if (record.index && *record.index >= 0 && record.pdu.empty()) {
    WriteLogFmt(dlSimple, "Listing entry without its message skipped: %s",
                vx::Latin1ToUtf8(text.substr(0, text.find('\r'))));
    return;
  }
  const char* fault =
      !record.index || *record.index < 0 ? "its index is no number" : PduFault(text, record.pdu);
  if (!fault) {
    fPduSms->SetAsPDU(record.pdu);
    if (fPduSms->Error()) fault = "the PDU does not decode";
  }
  if (fault) {
    fPduSms->Clear();
    ReportCorrupt("listing entry", fault, text);
    return;
  }
  if (!fOnSmsListItem) return;
  fLastSmsStatus = ReplyNumber(record.status, -1, "message status", text);
  fOnSmsListItem(this, fMemoryRead, *record.index, fPduSms.get());
}

void TvxGsm::ReportCorrupt(const char* what, const std::string& fault, const std::string& text) {
  WriteLogFmt(dlSimple, "Corrupt %s (%s): %s", what, fault, vx::Latin1ToUtf8(text));
  if (fOnGsmError) fOnGsmError(this, std::string("corrupt ") + what + ": " + fault);
}
