// The AT command processor: single exchanges, replies, macros, the driver list,
// and the synchronous sequences, the reply cache and the command queue.
#include <vxcommlib/at/vxatcmd.h>

#include <algorithm>
#include <filesystem>

#include <vxcommlib/at/vxatcmd_responses.h>
#include <vxcommlib/at/vxatcmd_text.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/platform/ticks.h>
#include <vxcommlib/platform/timer.h>

using vx::Trim;

namespace {

// Far more than the longest listing a phone gives.
constexpr size_t kMaxReplyBytes = 4 << 20;
// Far more than the longest final result line.
constexpr size_t kMaxLineBytes = 256;
// How long a wait for a reply gives the time-out's timer past its deadline.
constexpr uint32_t kTimerGraceMs = 1000;

// Recognises what every device says: OK completes a line, ERROR fails it.
constexpr std::string_view kDefaultDriverText =
    "HKR, Responses, \"<cr><lf>OK<cr><lf>\", 1, 00, 00, 00,00,00,00, 00,00,00,00\r\n"
    "HKR, Responses, \"<cr><lf>ERROR<cr><lf>\", 1, 03, 00, 00,00,00,00, 00,00,00,00\r\n";

// Places in a driver's response list. The first pattern in the list wins a tie
// (two patterns completed by the same byte); moving the patterns of one type to
// a place reverses their order.
// First of all: a RINGING result is never taken for the reply a line waits for.
constexpr int kRingingPlace = 0;
// Ahead of OK: a reply that ends in an OK line of its own ("...\r\n\r\nOK\r\n",
// the detection replies) ends the line that waits for it, not as a plain OK.
constexpr int kAwaitedReplyPlace = 1;
// Behind the awaited reply's place, so that the first line waiting for OK moves
// every OK-typed pattern (PIN status replies too): which wins a tie hangs on it.
constexpr int kOkStartPlace = 3;

// Gives up the message a device waits for after its prompt.
constexpr char kCancelMessage = '\x1B';
// How long a device that was left at a prompt may take to answer the Escape
// that gives it up; one in command state ignores the Escape and says nothing.
constexpr uint32_t kLeftPromptAnswerMs = 30;

struct Macro {
  std::string_view name;
  char value;
};
constexpr Macro kMacros[] = {
    {"<cr>", '\r'}, {"<lf>", '\n'}, {"<#26>", '\x1A'}, {"<q>", '"'}, {"<sem>", ';'}};

const TCommEventNew* ResponseAt(const TvxCustomATDriver* driver, int32_t index) {
  if (!driver || index < 0 || index >= driver->slResponses().Count()) return nullptr;
  return driver->GetResponse(index);
}

// A reply whose response is not in the driver (the driver changed since) is no error.
bool IsErrorResponse(const TvxCustomATDriver* driver, int32_t index) {
  const TCommEventNew* response = ResponseAt(driver, index);
  return response && response->Tag == vx::at::rtError;
}

bool IsPromptResponse(const TvxCustomATDriver* driver, int32_t index) {
  const TCommEventNew* response = ResponseAt(driver, index);
  return response && response->Tag == vx::at::rtPrompt;
}

}  // namespace

// ---------------------------------------------------------------------------
// TATReply

void TATReply::Clear() {
  sData.clear();
  sDataUseful.clear();
  idResponse = -1;
  idDriverCmd = -1;
  flReady = false;
  Final = {};
}

void TATReply::Assign(const TATReply* Source) {
  if (!Source) return;
  sData = Source->sData;
  sDataUseful = Source->sDataUseful;
  idResponse = Source->idResponse;
  idDriverCmd = Source->idDriverCmd;
  flReady = Source->flReady;
  Final = Source->Final;
}

bool TATReply::IsError() const {
  return Final.IsError() || (fOwner && IsErrorResponse(fOwner->Driver(), idResponse));
}

// ---------------------------------------------------------------------------
// Creation and the driver list

TvxCustomATProcessor::TvxCustomATProcessor(TvxComponent* AOwner)
    : TvxCustomDataProcessor(AOwner),
      fDefaultDriver(std::make_unique<TvxCustomATDriver>()),
      gapTimer(std::make_unique<vx::Timer>([this] { WritePendingLines(); })),
      lateTimer(std::make_unique<vx::Timer>([this] { ReleaseHeldQueue(); })) {
  fDefaultDriver->LoadFromString(kDefaultDriverText);
  fCurrentDriver = fDefaultDriver.get();
  sLogPrefix = "vxAT: ";
}

TvxCustomATProcessor::~TvxCustomATProcessor() {
  StartTimerAsync(0);
  NotifyRemoval();
  fCurrentDriver = fDefaultDriver.get();
  fDrivers.clear();
}

TvxCustomATDriver* TvxCustomATProcessor::GetDriver(int Index) const {
  if (Index < 0 || Index >= GetDriverCount()) throw EvxListIndexError(Index);
  return fDrivers[static_cast<size_t>(Index)].get();
}

void TvxCustomATProcessor::SetDriverIndex(int32_t Value) {
  TvxCustomATDriver* driver = Value < 0 ? fDefaultDriver.get() : GetDriver(Value);
  modesInForce.clear();
  fDriverIndex = Value;
  fCurrentDriver = driver;
}

TvxCustomATDriver* TvxCustomATProcessor::AddDriverFromString(const std::u16string& aCaption,
                                                             std::string_view aText) {
  auto owned = std::make_unique<TvxCustomATDriver>();
  TvxCustomATDriver* driver = owned.get();
  driver->SetCaption(aCaption);
  driver->LoadFromString(aText);
  fDrivers.push_back(std::move(owned));
  for (int i = 0; i < driver->slCommands().Count(); ++i)
    driver->GetCommands(i)->idCmd = GetCommandID(*driver->GetCommands(i));
  for (int i = 0; i < driver->slSettings().Count(); ++i)
    driver->GetSettings(i)->idCmd = GetCommandID(*driver->GetSettings(i));
  driver->MoveResponses(vx::at::rtOk, kOkStartPlace);
  driver->MoveResponses(vx::at::rtRinging, kRingingPlace);
  return driver;
}

TvxCustomATDriver* TvxCustomATProcessor::AddDriverFromFile(const std::u16string& aCaption,
                                                           const std::string& aFilePath) {
  std::vector<std::string> lines;
  if (!vx::at::ReadTextLines(aFilePath, lines)) return nullptr;
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  const std::u16string caption =
      aCaption.empty() ? vx::Utf8ToUtf16(std::filesystem::path(aFilePath).filename().string())
                       : aCaption;
  return AddDriverFromString(caption, text);
}

int32_t TvxCustomATProcessor::GetCommandID(const TATCommand&) {
  return 0;
}

void TvxCustomATProcessor::DriversClearAll() {
  fCurrentDriver = fDefaultDriver.get();
  fDrivers.clear();
  SetDriverIndex(-1);
}

// ---------------------------------------------------------------------------
// Macros

std::string TvxCustomATProcessor::ExpandMacros(const std::string& S) {
  std::string out = S;
  for (const Macro& m : kMacros) out = vx::at::ReplaceAll(out, m.name, {&m.value, 1}, true);
  return out;
}

std::string TvxCustomATProcessor::CollapseMacros(const std::string& S) {
  std::string out;
  out.reserve(S.size());
  for (char c : S) {
    const Macro* macro = nullptr;
    for (const Macro& m : kMacros)
      if (m.value == c) macro = &m;
    if (macro)
      out += macro->name;
    else
      out += c;
  }
  return out;
}

// Both codes go before the text is trimmed: a trim in between would take the
// line break off a final ERROR line, and that line would stay.
std::string TvxCustomATProcessor::RemoveResultCodes(const std::string& S) {
  const std::string out = vx::at::ReplaceAll(S, "\r\nOK\r\n", "", false);
  return std::string(Trim(vx::at::ReplaceAll(out, "\r\nERROR\r\n", "", false)));
}

// ---------------------------------------------------------------------------
// Receiving

void TvxCustomATProcessor::DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R) {
  if (Active() && !ProcessBytes(Data, Len)) return;
  TvxCustomDataProcessor::DoProcessing(Data, Len, R);
}

bool TvxCustomATProcessor::ProcessBytes(const char* Data, uint32_t Len) {
  for (uint32_t i = 0; i < Len; ++i) ProcessChar(Data[i]);
  return true;
}

bool TvxCustomATProcessor::ProcessChar(char Ch) {
  // A reply still arriving keeps its line alive: a long listing from a slow
  // device must not be cut at a fixed time from the line's start. Done before
  // the byte is recognised, so that a response it completes stops the timer.
  const bool lineEnded = (Ch == '\r' || Ch == '\n') && !sLine.empty();
  if (lineEnded && fATState != atIdle) StartReplyTimeOut();
  const vx::at::FinalResult final = FollowLine(Ch);
  if (final.kind != vx::at::FinalKind::None) SettleModeLine(final.kind);
  if (!AddReplyChar(Ch)) {
    // The byte that ends a final error line completes no response of its own:
    // a subclass still sees it, as the end of that line.
    if (final.kind == vx::at::FinalKind::CmsError || final.kind == vx::at::FinalKind::CmeError) {
      if (fATState != atIdle)
        FailOnFinalLine(final);
      else if (flReplyOwed)
        EndLateReply(true);
    }
    return false;
  }
  if (IsPromptResponse(fCurrentDriver, fReply.idResponse)) OpenPrompt();
  if (flReplyOwed && EndsLateReply()) EndLateReply(true);
  const uint64_t generation = replyGeneration;
  if (fATState != atIdle && IsErrorReply(fReply))
    DoError();
  else
    DoResponse(fReply);
  if (fATState == atIdle || generation != replyGeneration)
    ClearReply();
  else
    KeepReply();
  return true;
}

vx::at::FinalResult TvxCustomATProcessor::FollowLine(char Ch) {
  if (Ch == '\r') {
    lastLineBytes = sLine.size();
    const vx::at::FinalResult result = vx::at::TypeFinalLine(sLine);
    lastLineKind = result.kind;
    sLine.clear();
    return result;
  }
  if (Ch == '\n') {
    sLine.clear();
    return {};
  }
  lastLineKind = vx::at::FinalKind::None;
  if (sLine.size() < kMaxLineBytes) sLine += Ch;
  return {};
}

// "+CMS ERROR" and "+CME ERROR" are final results: they fail the line that
// waits as ERROR does, instead of leaving it to time out.
void TvxCustomATProcessor::FailOnFinalLine(const vx::at::FinalResult& result) {
  const size_t lineBytes = std::min(fReply.sData.size(), lastLineBytes + 1);
  fReply.Final = result;
  fReply.sDataUseful =
      Trim(std::string_view(fReply.sData).substr(0, fReply.sData.size() - lineBytes));
  fReply.idResponse = -1;
  fReply.flReady = true;
  fReply.idDriverCmd = QueuedDriverLine();
  StartTimerAsync(0);
  DoError();
  ClearReply();
}

void TvxCustomATProcessor::DropReplyTail(size_t bytes) {
  fReply.sData.resize(fReply.sData.size() - std::min(bytes, fReply.sData.size()));
}

void TvxCustomATProcessor::KeepReply() {
  fReply.idResponse = -1;
  fReply.flReady = false;
  fReply.sDataUseful.clear();
}

bool TvxCustomATProcessor::AddReplyChar(char Ch) {
  // A device that streams without ever giving a known response must not grow
  // the reply without bound: keep its newest half, where any response ends.
  if (fReply.sData.size() >= kMaxReplyBytes) fReply.sData.erase(0, kMaxReplyBytes / 2);
  fReply.sData += Ch;
  const int index = fCurrentDriver->IsResponse(Ch);
  if (index < 0) return fReply.flReady;
  SetRecognised(index);
  // Only a response that ends the wait stops its time-out: after any other one
  // (an unsolicited line, a result the line does not wait for) the line must
  // still time out if its own reply never comes.
  if (fATState == atIdle || IsErrorReply(fReply) ||
      fCurrentDriver->GetResponse(index)->Tag == fExpectedReplyID)
    StartTimerAsync(0);
  return true;
}

void TvxCustomATProcessor::SetRecognised(int index) {
  fReply.idResponse = index;
  fReply.flReady = true;
  const size_t cut =
      std::min(fReply.sData.size(), static_cast<size_t>(fCurrentDriver->GetResponse(index)->Len()));
  fReply.sDataUseful = Trim(std::string_view(fReply.sData).substr(0, fReply.sData.size() - cut));
  fReply.idDriverCmd = QueuedDriverLine();
}

int32_t TvxCustomATProcessor::QueuedDriverLine() const {
  if (fCommandIndex <= 0 || fCommandIndex > static_cast<int32_t>(slCommands.size())) return -1;
  return slCommands[static_cast<size_t>(fCommandIndex - 1)].driverLine;
}

bool TvxCustomATProcessor::IsErrorReply(const TATReply& Reply) {
  return Reply.Final.IsError() || IsErrorResponse(fCurrentDriver, Reply.idResponse);
}

void TvxCustomATProcessor::DoResponse(TATReply& Reply) {
  if (fATState == atIdle) return;
  const TCommEventNew* response = ResponseAt(fCurrentDriver, Reply.idResponse);
  if (!response || response->Tag != fExpectedReplyID) return;
  if (fATState == atWaitReply)
    DoReplyOK();
  else
    NextCommand();
}

bool TvxCustomATProcessor::DoReplyOK() {
  flLineOut = false;
  // The pause is owed to a device that has just given a final result. A
  // prompt is none: the message must follow it at once. Nor is the answer to
  // a line in force, which the device never saw.
  const bool inForce = std::exchange(flAnswerInForce, false);
  if (!inForce && !IsPromptResponse(fCurrentDriver, fReply.idResponse)) MarkFinalResult();
  WriteLogFmt(dlDetail, "OK Returned !!! %s", vx::Latin1ToUtf8(fReply.sData));
  fReplyLast.Assign(&fReply);
  ClearReply();
  fATState = atIdle;
  hReplyEvent.Set();
  return true;
}

void TvxCustomATProcessor::DoError() {
  flLineOut = false;
  MarkFinalResult();
  WriteLogFmt(dlDetail, "ERROR Returned !!! %s", vx::Latin1ToUtf8(fReply.sData));
  fReplyLast.Assign(&fReply);
  ClearReply();
  fATState = atIdle;
  hReplyEvent.Set();
}

void TvxCustomATProcessor::DoTimerAsync(vx::Object*) {
  StartTimerAsync(0);
  WriteLogFmt(dlDetail, "Timeout!!! %u ms \"%s\"", fTimeOut, vx::Latin1ToUtf8(fReply.sData));
  ClearReply();
  fATState = atIdle;
  flTimedOut = true;
  SettleModeLine(vx::at::FinalKind::Error);
  if (flLineOut) OweLateReply();
  hReplyEvent.Set();
}

void TvxCustomATProcessor::DoMediumOpened() {
  modesInForce.clear();
  modeLineOut.clear();
  TvxCustomDataProcessor::DoMediumOpened();
}

void TvxCustomATProcessor::DoMediumClosed() {
  modesInForce.clear();
  modeLineOut.clear();
  StartTimerAsync(0);
  gapTimer->Stop();
  slPendingOut.clear();
  flLineOut = false;
  flPromptOpen = false;
  queueHeld = false;
  lateTimer->Stop();
  if (flReplyOwed) EndLateReply(false);
  TvxCustomDataProcessor::DoMediumClosed();
}

// ---------------------------------------------------------------------------
// Sending and waiting

void TvxCustomATProcessor::SendCommand(const std::string& S) {
  if (S.empty() || !IsDeviceActive()) return;
  AwaitLateReply();
  if (!IsDeviceActive()) return;
  hReplyEvent.Reset();
  flTimedOut = false;
  flLineOut = true;
  NoteLineOut(S);
  WriteLine(S);
  StartReplyTimeOut();
  fATState = atWaitReply;
  SetExpectedReply(vx::at::rtOk);
  ClearReply();
}

// Some devices miss a command that follows their final result too closely. The
// line waits for the gap on a timer: whoever learnt of the result has already
// been told, and the event loop runs meanwhile.
void TvxCustomATProcessor::MarkFinalResult() {
  flFinalSeen = true;
  lastFinalAt = vx::GetTickCount();
}

// A slow device answers a line it was given up on somewhat later; waiting about
// as long again, within bounds, covers that without stalling a dead one long.
void TvxCustomATProcessor::OweLateReply() {
  flLineOut = false;
  flReplyOwed = true;
  lateReplyUntil = vx::GetTickCount() + std::clamp<uint32_t>(fTimeOut, 1000, 3000);
  hLateReplyEvent.Reset();
}

// A prompt nobody waits for any more (its line was given up on) is cancelled
// at once; the device's answer to the cancel is then owed like a late reply.
void TvxCustomATProcessor::OpenPrompt() {
  flPromptOpen = true;
  if (flReplyOwed) CancelPrompt();
}

void TvxCustomATProcessor::CancelPrompt() {
  WriteLog(dlDetail, "Prompt cancelled: no message follows it");
  const char cancel = kCancelMessage;
  DoDataSend(&cancel, 1);
  flPromptOpen = false;
  OweLateReply();
}

void TvxCustomATProcessor::AbandonLineOut() {
  StartTimerAsync(0);
  fATState = atIdle;
  ClearReply();
  if (!slPendingOut.empty()) {
    // Still held back for the pause after a final result: it never goes out,
    // so nothing will answer it.
    slPendingOut.clear();
    gapTimer->Stop();
    flLineOut = false;
  } else if (flLineOut) {
    OweLateReply();
  }
  // The line meant for the prompt never goes out: the next one would become
  // the message's text.
  if (flPromptOpen) CancelPrompt();
}

// The device answers the Escape at once when it was at the prompt: the first
// line waits that long, since a line that took that answer for its own would
// leave its own answer to the next line, and so on to the end.
void TvxCustomATProcessor::GiveUpLeftPrompt() {
  const char cancel = kCancelMessage;
  TvxCustomATProcessor::DoDataSend(&cancel, 1);
  OweLateReply();
  lateReplyUntil = vx::GetTickCount() + kLeftPromptAnswerMs;
}

uint32_t TvxCustomATProcessor::LateReplyLeft() const {
  const auto left = static_cast<int32_t>(lateReplyUntil - vx::GetTickCount());
  return flReplyOwed && left > 0 ? static_cast<uint32_t>(left) : 0;
}

void TvxCustomATProcessor::AwaitLateReply() {
  if (!flReplyOwed) return;
  if (const uint32_t left = LateReplyLeft())
    vx::WaitProcessing(hLateReplyEvent, left, [this] { return !flReplyOwed || !IsDeviceActive(); });
  if (flReplyOwed) EndLateReply(false);
}

// A final result line ends the late reply, as does a response the driver
// counts as an error.
bool TvxCustomATProcessor::EndsLateReply() const {
  return lastLineKind != vx::at::FinalKind::None ||
         IsErrorResponse(fCurrentDriver, fReply.idResponse);
}

void TvxCustomATProcessor::EndLateReply(bool came) {
  flReplyOwed = false;
  if (came) {
    WriteLogFmt(dlDetail, "Late reply dropped: \"%s\"", vx::Latin1ToUtf8(fReply.sData));
    MarkFinalResult();
  } else {
    WriteLog(dlDetail, "No late reply came");
  }
  hLateReplyEvent.Set();
  // The reply that ended the wait is still being handled: the held line goes
  // out once it is done with.
  if (queueHeld) lateTimer->Start(0);
  DoLateReplyOver();
}

uint32_t TvxCustomATProcessor::LineGap() const {
  if (fLineGap) return *fLineGap;
  if (fCurrentDriver)
    if (const std::optional<uint32_t> gap = fCurrentDriver->LineGap()) return *gap;
  return kDefaultLineGap;
}

uint32_t TvxCustomATProcessor::GapLeft() const {
  if (!flFinalSeen) return 0;
  const uint32_t gap = LineGap();
  const uint32_t elapsed = vx::GetTickCount() - lastFinalAt;
  return elapsed >= gap ? 0 : gap - elapsed;
}

void TvxCustomATProcessor::WriteLine(const std::string& S) {
  slPendingOut.push_back(S);
  WritePendingLines();
}

void TvxCustomATProcessor::WritePendingLines() {
  // A timer may fire a little early: the gap is measured, not trusted.
  if (const uint32_t wait = GapLeft(); wait > 0) {
    if (!gapTimer->IsActive()) gapTimer->Start(wait);
    return;
  }
  gapTimer->Stop();
  std::vector<std::string> lines;
  lines.swap(slPendingOut);
  for (const std::string& line : lines) {
    DoDataSend(line.data(), static_cast<uint32_t>(line.size()));
    flPromptOpen = false;
    WriteLog(dlDebug, "send:" + vx::Latin1ToUtf8(line));
  }
}

void TvxCustomATProcessor::SetExpectedReply(int32_t id) {
  fExpectedReplyID = id;
  fCurrentDriver->MoveResponses(id, kAwaitedReplyPlace);
}

void TvxCustomATProcessor::StartReplyTimeOut() {
  replyTimeOutFrom = vx::GetTickCount();
  StartTimerAsync(fTimeOut);
}

bool TvxCustomATProcessor::WaitReply(vx::Event* aEvent, uint32_t aTimeOut) {
  vx::Event& event = aEvent ? *aEvent : hReplyEvent;
  // The reply's own time-out starts again with every line received: the wait
  // goes on as long as it does.
  const bool followsReply = &event == &hReplyEvent && aTimeOut == 0;
  if (aTimeOut == 0) aTimeOut = fTimeOut;
  if (!IsDeviceActive()) return false;
  for (;;) {
    const vx::WaitResult result =
        vx::WaitProcessing(event, aTimeOut, [this] { return !IsDeviceActive(); });
    if (result == vx::WaitResult::Signaled) return !(&event == &hReplyEvent && flTimedOut);
    if (result != vx::WaitResult::TimedOut || !followsReply) return false;
    // While the line waits, its timer ends the wait: it may fire a little after
    // the deadline measured here, and it is what gives the line up.
    const uint32_t elapsed = vx::GetTickCount() - replyTimeOutFrom;
    const uint32_t until = fTimeOut + (fATState != atIdle ? kTimerGraceMs : 0);
    if (elapsed >= until) return false;
    aTimeOut = until - elapsed;
  }
}

// An empty line sends nothing, so the reply event still holds the outcome of an
// earlier line: its wait fails at once instead of reporting that outcome.
bool TvxCustomATProcessor::SendCommandWait(const std::string& S) {
  SendCommand(S);
  const bool replied = !S.empty() && WaitReply();
  if (!replied) fReplyLast.Clear();
  return replied;
}

std::string TvxCustomATProcessor::CmdSendAndWaitResult(const std::string& sAT) {
  const std::string line = ExpandMacros(sAT);
  SendCommand(line);
  if (line.empty() || !WaitReply()) {
    fReplyLast.Clear();
    return {};
  }
  return fReplyLast.sData;
}

// ---------------------------------------------------------------------------
// Sequences

int TvxCustomATProcessor::SequenceLine(int32_t aCmd, int32_t k) const {
  return TvxCustomATDriver::IndexOfCommand(fCurrentDriver->slCommands(), aCmd, k);
}

int TvxCustomATProcessor::CacheIndexOf(const std::string& key) const {
  for (size_t i = 0; i < slCashCommands.size(); ++i)
    if (vx::EqualNoCase(slCashCommands[i], key)) return static_cast<int>(i);
  return -1;
}

void TvxCustomATProcessor::SetReplyCache(bool Value) {
  slCashCommands.clear();
  slCashReplies.clear();
  fCashReply = Value;
}

namespace {

// The reply a mode line in force is answered with.
constexpr char kInForceReply[] = "\r\nOK\r\n";

// Whether `text` holds `word` at `pos`, letters in either case.
bool HasAt(std::string_view text, size_t pos, std::string_view word) {
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (vx::UpperAscii(text[pos + i]) != word[i]) return false;
  return true;
}

bool Contains(std::string_view text, std::string_view word) {
  for (size_t pos = 0; pos + word.size() <= text.size(); ++pos)
    if (HasAt(text, pos, word)) return true;
  return false;
}

// The command a line sets a mode with ("+CMGF"), or "" for any other line.
// Memories (+CPMS) are chosen again each time: their reply tells how full
// they are, which the reading of indications needs.
std::string_view ModeOf(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (!HasAt(text, 0, "AT") || text.find_first_of(";\r") != std::string_view::npos) return {};
  for (const std::string_view mode : {"+CMGF", "+CSCS"})
    if (HasAt(text, 2, mode) && HasAt(text, 2 + mode.size(), "=") &&
        text.size() > 3 + mode.size() && text[3 + mode.size()] != '?')
      return mode;
  return {};
}

// Whether a line may reset modes, or set one in a way not followed here.
bool MayResetModes(std::string_view text) {
  if (!HasAt(text, 0, "AT")) return false;
  if (HasAt(text, 2, "Z")) return true;
  for (const std::string_view mark : {"&F", "+CFUN=", "+CPIN=", "+CMGF=", "+CSCS="})
    if (Contains(text, mark)) return true;
  return false;
}

}  // namespace

bool TvxCustomATProcessor::ModeInForce(const std::string& text, int32_t expectedReply) const {
  if (expectedReply != vx::at::rtOk || flReplyOwed || flLineOut || !IsDeviceActive()) return false;
  const std::string_view mode = ModeOf(text);
  if (mode.empty()) return false;
  const auto it = modesInForce.find(mode);
  return it != modesInForce.end() && it->second == text;
}

void TvxCustomATProcessor::NoteLineOut(const std::string& text) {
  // A mode line whose answer never came left its mode unknown.
  if (!modeLineOut.empty()) modesInForce.erase(std::string(ModeOf(modeLineOut)));
  modeLineOut.clear();
  if (!ModeOf(text).empty())
    modeLineOut = text;
  else if (MayResetModes(text))
    modesInForce.clear();
}

void TvxCustomATProcessor::SettleModeLine(vx::at::FinalKind kind) {
  if (kind != vx::at::FinalKind::Ok) {
    // A device that refuses a line may have been reset behind our back, or
    // refuses it for a mode that is not what we think: every mode is written again.
    modesInForce.clear();
  } else if (!modeLineOut.empty()) {
    modesInForce[std::string(ModeOf(modeLineOut))] = modeLineOut;
  }
  modeLineOut.clear();
}

// The answer goes the way a device's would, but for the bytes a subclass
// reads as the device's.
void TvxCustomATProcessor::AnswerInForce() {
  WriteLog(dlDetail,
           "In force, not sent again: " +
               vx::Latin1ToUtf8(vx::at::ReplaceAll(
                   slCommands[static_cast<size_t>(fCommandIndex - 1)].text, "\r", "", false)));
  flAnswerInForce = true;
  for (const char c : std::string_view(kInForceReply)) TvxCustomATProcessor::ProcessChar(c);
  flAnswerInForce = false;
}

bool TvxCustomATProcessor::ExecDriverCommand(int32_t aCmd) {
  bool result = false;
  if (!IsDeviceActive()) return false;
  for (int32_t k = 1;; ++k) {
    const int index = SequenceLine(aCmd, k);
    if (!IsDeviceActive() || index < 0) return result;
    if (const std::optional<bool> cached = CachedLineResult(index)) {
      result = *cached;
      if (!result) return false;
      continue;
    }
    // Copied: the event loop runs during the wait and may change the driver list.
    const TATCommand line = *fCurrentDriver->GetCommands(index);
    WriteLog(dlDetail, "cmd: " + vx::Latin1ToUtf8(line.fCommand));
    const std::string text = ExpandMacros(line.fCommand);
    const bool inForce = ModeInForce(text, line.idExpectedReply);
    if (inForce) {
      WriteLog(dlDetail, "In force, not sent again: " + vx::Latin1ToUtf8(text));
      ClearReply();
    } else {
      SendCommand(text);
    }
    SetExpectedReply(line.idExpectedReply);
    const bool answered = inForce ? ParseReplyText(kInForceReply)
                                  : !text.empty() && WaitReply();  // see SendCommandWait
    result = LineResult(answered, index);
    if (!inForce) CacheReplyOf(line.fCommand);
    if (!result) return false;
  }
}

bool TvxCustomATProcessor::LineResult(bool answered, int index) {
  if (!answered) {
    fReplyLast.Clear();
    return false;
  }
  fReplyLast.idDriverCmd = index;
  return !IsErrorReply(fReplyLast);
}

void TvxCustomATProcessor::CacheReplyOf(const std::string& command) {
  if (!fCashReply || fReplyLast.sData.empty() || CacheIndexOf(command) >= 0) return;
  slCashCommands.push_back(command);
  slCashReplies.push_back(CollapseMacros(fReplyLast.sData));
}

std::optional<bool> TvxCustomATProcessor::CachedLineResult(int index) {
  const TATCommand& line = *fCurrentDriver->GetCommands(index);
  const int cached = fCashReply ? CacheIndexOf(line.fCommand) : -1;
  if (cached < 0) return std::nullopt;
  WriteLog(dlDetail, "cmd: " + vx::Latin1ToUtf8(line.fCommand));
  ClearReply();
  SetExpectedReply(line.idExpectedReply);
  return LineResult(ParseReplyText(ExpandMacros(slCashReplies[static_cast<size_t>(cached)])),
                    index);
}

void TvxCustomATProcessor::OweFinalResult() {
  if (lastLineKind == vx::at::FinalKind::None && !flReplyOwed) OweLateReply();
}

void TvxCustomATProcessor::CacheLastReply(int index) {
  CacheReplyOf(fCurrentDriver->GetCommands(index)->fCommand);
}

bool TvxCustomATProcessor::ParseReplyText(const std::string& S) {
  ClearReply();
  fReply.sData = S;
  for (char c : S) {
    const int index = fCurrentDriver->IsResponse(c);
    if (index < 0) continue;
    SetRecognised(index);
    StartTimerAsync(0);
    break;
  }
  const bool result = fReply.flReady;
  fReplyLast.Assign(&fReply);
  ClearReply();
  return result;
}

bool TvxCustomATProcessor::SendDriverCommand(int32_t aCmd) {
  bool result = false;
  if (!IsDeviceActive()) return false;
  for (int32_t k = 1;; ++k) {
    const int index = SequenceLine(aCmd, k);
    if (!IsDeviceActive() || index < 0) return result;
    SendCommand(ExpandMacros(fCurrentDriver->GetCommands(index)->fCommand));
    result = true;
  }
}

// ---------------------------------------------------------------------------
// The queue

void TvxCustomATProcessor::ClearQueue() {
  slCommands.clear();
  fCommandIndex = -1;
  queueHeld = false;
  lateTimer->Stop();
}

void TvxCustomATProcessor::QueueDriverCommand(int32_t aCmd) {
  for (int32_t k = 1;; ++k) {
    const int index = SequenceLine(aCmd, k);
    if (index < 0) return;
    QueueDriverLine(index);
  }
}

void TvxCustomATProcessor::QueueDriverLine(int index) {
  slCommands.push_back({ExpandMacros(fCurrentDriver->GetCommands(index)->fCommand), index});
}

void TvxCustomATProcessor::QueueCommand(const std::string& S) {
  slCommands.push_back({S, -1});
}

void TvxCustomATProcessor::StartQueue() {
  fCommandIndex = 0;
  NextCommand();
}

void TvxCustomATProcessor::NextCommand() {
  const auto count = static_cast<int32_t>(slCommands.size());
  if (fCommandIndex > 0 && fCommandIndex <= count) {
    if (!DoReplyOK()) --fCommandIndex;
  }
  SendQueuedLine();
}

void TvxCustomATProcessor::ReleaseHeldQueue() {
  lateTimer->Stop();
  if (!queueHeld) return;
  if (const uint32_t left = LateReplyLeft()) return lateTimer->Start(left);
  queueHeld = false;
  SendQueuedLine();
}

void TvxCustomATProcessor::SendQueuedLine() {
  const auto count = static_cast<int32_t>(slCommands.size());
  if (fCommandIndex >= 0 && fCommandIndex < count && IsDeviceActive()) {
    if (const uint32_t left = LateReplyLeft()) {
      queueHeld = true;
      lateTimer->Start(left);
      return;
    }
    const QueueEntry& entry = slCommands[static_cast<size_t>(fCommandIndex)];
    const TATCommand* line = QueuedLine(fCommandIndex);
    const int32_t expected = line ? line->idExpectedReply : 0;
    if (ModeInForce(entry.text, expected)) {
      ClearReply();
      hReplyEvent.Reset();
      flTimedOut = false;
      SetExpectedReply(expected);
      fATState = atQWaitReply;
      ++fCommandIndex;
      AnswerInForce();
      return;
    }
    SendCommand(entry.text);
    SetExpectedReply(expected);
    fATState = atQWaitReply;
    // Nothing can answer a line that was not sent: let it time out like an
    // unanswered one instead of leaving the queue waiting for ever.
    if (entry.text.empty()) StartReplyTimeOut();
    ++fCommandIndex;
  } else {
    fATState = atIdle;
    DoQueueFinished();
  }
}

void TvxCustomATProcessor::DoQueueFinished() {
  WriteLog(dlDetail, "Queue finished");
}

const TATCommand* TvxCustomATProcessor::QueuedLine(int k) const {
  if (k < 0 || k >= QueuedCount()) return nullptr;
  const int line = slCommands[static_cast<size_t>(k)].driverLine;
  if (line < 0 || line >= fCurrentDriver->slCommands().Count()) return nullptr;
  return fCurrentDriver->GetCommands(line);
}

void TvxCustomATProcessor::SkipQueuedLine() {
  if (fCommandIndex >= 0 && fCommandIndex < QueuedCount()) ++fCommandIndex;
}

void TvxCustomATProcessor::EndQueue() {
  fCommandIndex = QueuedCount();
}

void TvxCustomATProcessor::SetQueuedText(int k, std::string text) {
  if (k >= fCommandIndex && k < QueuedCount())
    slCommands[static_cast<size_t>(k)].text = std::move(text);
}

void TvxCustomATProcessor::SetRepeatText(std::string text) {
  if (fCommandIndex > 0 && fCommandIndex <= QueuedCount())
    slCommands[static_cast<size_t>(fCommandIndex - 1)].text = std::move(text);
}
