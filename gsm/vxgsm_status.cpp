// Battery and signal, calls, and the diagnostic sweep of the GSM component.
// The synchronous operations block their caller on the main thread while the
// event loop runs; the sweep's replies arrive where received data is processed.
#include <vxcommlib/at/vxatcmd_responses.h>
#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>

using vx::gsm::CallEnd;

const TATCommand* TvxGsm::ExecAnswered(int32_t aCmd) {
  if (!ExecDriverCommand(aCmd) || IsErrorReply(ReplyLast())) return nullptr;
  return ReplyLine(ReplyLast());
}

// ---------------------------------------------------------------------------
// Battery and signal

void TvxGsm::UpdateBatteryInfo() {
  if (const TATCommand* line = ExecAnswered(gsmGetBatteryStatus))
    ParseBatteryInfo(ReplyLast().sDataUseful, *line);
}

void TvxGsm::UpdateSignalInfo() {
  if (const TATCommand* line = ExecAnswered(gsmGetSignalStatus))
    ParseSignalInfo(ReplyLast().sDataUseful, *line);
}

// ---------------------------------------------------------------------------
// Calls

bool TvxGsm::IsCallEndReply(const TATReply& Reply) const {
  const TvxCustomATDriver* driver = Driver();
  if (!driver || Reply.idResponse < 0 || Reply.idResponse >= driver->slResponses().Count())
    return false;
  // Final: a call line that draws one of these will never see its OK.
  const int32_t id = driver->GetResponse(Reply.idResponse)->Tag;
  return id == vx::at::rtNoCarrier || id == vx::at::rtNoDialtone || id == vx::at::rtBusy ||
         id == vx::at::rtNoAnswer;
}

bool TvxGsm::RunCallCommand(int32_t aCmd) {
  // Cleared first: a line that is never sent must not report an earlier reply.
  ClearReplyLast();
  flCallLine = true;
  const bool ok = ExecDriverCommand(aCmd) && !IsErrorReply(ReplyLast());
  flCallLine = false;
  return ok;
}

bool TvxGsm::MakeCall(const std::u16string& aPhoneNumber) {
  fCallPhoneNumber = vx::Utf16ToUtf8(aPhoneNumber);
  const bool ok = RunCallCommand(gsmCallVoice);
  fLastCallEnd = ok ? CallEnd::Connected : vx::gsm::ParseDialReply(ReplyLast().sData);
  return ok;
}

void TvxGsm::AnswerCall() {
  RunCallCommand(gsmCallAnswer);
}

void TvxGsm::Hungup() {
  ExecDriverCommand(gsmCallHungup);
}

// ---------------------------------------------------------------------------
// Diagnostic sweep

void TvxGsm::RunDiagnostic() {
  BeginQueuedSequence(gsDiagnostic);
  QueueDriverCommand(gsmDiagnostics);
  StartQueue();
}

void TvxGsm::DiagnosticReply(const TATReply& Reply) {
  // Copied: the handler may change the driver list or run a line of its own.
  const std::string line = ReplyLine(Reply)->fCommand;
  const std::string reply = Reply.sData;
  bool flBreak = true;
  if (OnDiagnostic())
    OnDiagnostic()(this, std::string(vx::Trim(line)), std::string(vx::Trim(reply)), flBreak);
  WriteLog(dlDetail, "Diagnostic:" + line + " Reply:" + reply);
  // A handler that clears the flag wants no more: the lines left are dropped,
  // so the queue finishes and the end marker follows.
  if (!flBreak) EndQueue();
}
