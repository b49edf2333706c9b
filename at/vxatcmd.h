// The AT command engine: driver texts and their parser, the byte-by-byte
// response recogniser, the processor that sends a line and waits for its reply,
// and the command sequences and queue built on it.
//
// Everything here runs on the thread that created the processor (the main
// thread): the reply timer fires there and received bytes are recognised there.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vxcommlib/at/vxatcmd_result.h>
#include <vxcommlib/framework/vxclasses.h>
#include <vxcommlib/platform/mainthread.h>

namespace vx {

class Timer;

// A list of texts each carrying an owned object, in insertion order.
template <class T>
class OwnedStringList {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& Strings(int Index) const { return items_[Checked(Index)].text; }
  T* Objects(int Index) const { return items_[Checked(Index)].object.get(); }
  int Add(std::string Text, std::unique_ptr<T> Object) {
    items_.push_back({std::move(Text), std::move(Object)});
    return Count() - 1;
  }
  // Takes the entry out of CurIndex and inserts it at NewIndex.
  void Move(int CurIndex, int NewIndex) {
    Item item = std::move(items_[Checked(CurIndex)]);
    items_.erase(items_.begin() + CurIndex);
    items_.insert(items_.begin() + Checked(NewIndex, 1), std::move(item));
  }
  void Clear() { items_.clear(); }

 private:
  struct Item {
    std::string text;
    std::unique_ptr<T> object;
  };
  size_t Checked(int Index, int extra = 0) const {
    if (Index < 0 || Index >= Count() + extra) throw EvxListIndexError(Index);
    return static_cast<size_t>(Index);
  }
  std::vector<Item> items_;
};

// Makes a text loadable by LoadResourceText. The bytes must outlive the program's
// use of them; texts compiled in with vx_embed_texts are registered this way.
// A later text of the same name (ignoring case) replaces an earlier one.
void RegisterEmbeddedText(std::string_view name, std::string_view data);

}  // namespace vx

// The N-th (from 1) comma-separated field of S. Double quotes and parentheses
// group text that holds commas; the grouping characters are dropped; a carriage
// return ends the scan. Empty when there is no such field.
std::string ExtractField(std::string_view S, int N);

// The bytes of the embedded text of that name (ignoring case); empty when none.
std::string LoadResourceText(std::string_view name);

// ---------------------------------------------------------------------------
// Driver lines and response patterns

// The line gap, in ms, when neither the program nor the driver gives one.
inline constexpr uint32_t kDefaultLineGap = 20;
// The longest line gap taken; a longer one is a slip, not a device's need.
inline constexpr uint32_t kMaxLineGap = 1000;

// One command line or one setting line of a driver.
class TATCommand {
 public:
  std::string fName;
  // Command: the line to send, macros unexpanded. Setting: the value.
  std::string fCommand;
  int32_t idExpectedReply = 0;
  // Command: position in its sequence (1 first, 0 never sent). Setting: its number.
  int32_t idOrder = 0;
  // Numeric id of fName, given by the processor when the driver is added.
  int32_t idCmd = 0;
  std::array<uint8_t, 8> Data{};
};

class TvxCustomATDriver;

// One response pattern and how far the received bytes have matched it.
class TCommEventNew {
 public:
  explicit TCommEventNew(std::string sEvent = {});

  const std::string& Str() const { return fStr; }
  void SetStr(std::string Value);
  int32_t Len() const { return fLen; }
  // The 1-based index of the pattern byte expected next; 1 when nothing matched.
  int32_t Reserved() const;

  void Reset();
  // Offers one byte; true when it completed the pattern. A pattern byte equal to
  // a non-zero chWild matches any byte.
  bool IsEvent(char Ch, char chWild);
  bool IsPossible() const { return Reserved() > 1; }

  int32_t Tag = 0;
  int32_t iOrder = 0;
  uint32_t Data = 0;

 private:
  friend class TvxCustomATDriver;
  bool Step(char Ch, char chWild);

  int32_t fReserved = 1;
  int32_t fLen = 0;
  std::string fStr;
  // The driver whose list holds this pattern. While the driver recognises, it
  // keeps the positions of all its patterns itself; the pattern asks for them.
  TvxCustomATDriver* fOwner = nullptr;
};

using TATCommandList = vx::OwnedStringList<TATCommand>;
using TATResponseList = vx::OwnedStringList<TCommEventNew>;

// ---------------------------------------------------------------------------
// Driver

// A parsed driver text: command lines, response patterns and settings.
class TvxCustomATDriver : public vx::Object {
 public:
  TvxCustomATDriver();
  ~TvxCustomATDriver() override;
  TvxCustomATDriver(const TvxCustomATDriver&) = delete;
  TvxCustomATDriver& operator=(const TvxCustomATDriver&) = delete;

  // Offers one received byte to every pattern in list order: the index of the
  // first pattern this byte completes (all patterns then start over), or -1.
  virtual int IsResponse(char Ch);
  virtual void ResponsesResetState();
  // Moves every pattern of type aTag to position aPos, so that it wins ties.
  void MoveResponses(int32_t aTag, int aPos);

  // Appends the lines of a text; it ends at its first zero byte.
  bool LoadFromString(std::string_view aStr);
  // False when the file cannot be read. A byte-order mark selects UTF-8 or UTF-16.
  bool LoadFromFile(const std::string& aFileName);
  bool ParseLines(const std::vector<std::string>& Lines);
  void ClearAll();

  // "<cr>" and "<lf>" in any letter case become CR and LF.
  static std::string ReplaceStr(std::string_view aStr);
  // The first entry of List with this id and order, or -1.
  static int IndexOfCommand(const TATCommandList& List, int32_t aID, int32_t aOrder);
  int IndexOfSetting(int32_t aID, int32_t aLine) const;
  // The line gap the device needs ("HKR, Settings, LineGap, 0, MS"), when the
  // text gives one from 0 to kMaxLineGap ms.
  std::optional<uint32_t> LineGap() const;

  TATCommand* GetCommands(int Index) const { return fCommands.Objects(Index); }
  TATCommand* GetSettings(int Index) const { return fSettings.Objects(Index); }
  TCommEventNew* GetResponse(int Index) const { return fResponses.Objects(Index); }
  const TATCommandList& slCommands() const { return fCommands; }
  const TATResponseList& slResponses() const { return fResponses; }
  const TATCommandList& slSettings() const { return fSettings; }

  const std::u16string& Caption() const { return fCaption; }
  void SetCaption(std::u16string Value) { fCaption = std::move(Value); }

 private:
  friend class TCommEventNew;
  void ParseLine(std::string_view Line);
  void Include(const std::string& Name);
  void AddResponse(std::string Text, std::unique_ptr<TCommEventNew> Pattern);
  void RebuildIndex();
  // Writes the positions the recogniser keeps back into the patterns.
  void ExportPositions();

  TATCommandList fCommands;
  TATResponseList fResponses;
  TATCommandList fSettings;
  std::u16string fCaption;

  // Embedded texts being included, lower case: an include of one of them again
  // would never end.
  std::vector<std::string> includeStack_;

  // The recogniser's tables (vxatcmd_p.h).
  struct Recogniser;
  std::unique_ptr<Recogniser> recogniser_;
};

// ---------------------------------------------------------------------------
// Processor

enum TatInternalState { atIdle, atWaitReply, atQWaitReply };

class TvxCustomATProcessor;

// One reply: the bytes received since it was cleared and the response that ended it.
class TATReply {
 public:
  explicit TATReply(TvxCustomATProcessor* AOwner) : fOwner(AOwner) {}

  void Clear();
  // Copies the reply's data, not its owner; nothing happens for nullptr.
  void Assign(const TATReply* Source);
  // The reply ended in a final error line, or its recognised response is an
  // error response (type 3) of the owner's driver.
  bool IsError() const;

  TvxCustomATProcessor* fOwner;
  std::string sData;
  // sData without the recognised response, trimmed.
  std::string sDataUseful;
  int32_t idResponse = 0;
  int32_t idDriverCmd = 0;
  bool flReady = false;
  // The final result line that ended the reply when no response pattern did:
  // "+CMS ERROR: n" or "+CME ERROR: n". sData then holds that line too, and
  // sDataUseful what came before it, as for an ERROR.
  vx::at::FinalResult Final;
};

using TvxDiagnosticEvent = std::function<void(vx::Object* Sender, const std::string& aAT,
                                              const std::string& aReply, bool& flBreak)>;

// The data processor that speaks the AT protocol: it sends lines through its
// device, recognises the replies with the current driver's patterns, times out
// lines that get none, and runs driver commands synchronously or queued.
class TvxCustomATProcessor : public TvxCustomDataProcessor {
 public:
  explicit TvxCustomATProcessor(TvxComponent* AOwner);
  ~TvxCustomATProcessor() override;

  void DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R) override;
  void DoMediumClosed() override;
  void DoMediumOpened() override;
  // The reply time-out: TimeOut after the line was sent or after the last line
  // of its reply came, whichever is later.
  void DoTimerAsync(vx::Object* Sender) override;

  virtual std::string ExpandMacros(const std::string& S);
  virtual std::string CollapseMacros(const std::string& S);
  // Sends S unchanged and arms the reply wait; nothing for an empty line or an
  // inactive device.
  virtual void SendCommand(const std::string& S);
  virtual bool SendCommandWait(const std::string& S);
  // Expands, sends and waits; the whole reply, or empty when none came.
  virtual std::string CmdSendAndWaitResult(const std::string& sAT);
  // Runs the lines 1, 2, ... of a command one after the other, each waiting for
  // its reply; true when every line ended with its expected reply.
  virtual bool ExecDriverCommand(int32_t aCmd);
  // Blocks until aEvent (nullptr: the reply event) is set, the time-out (0: TimeOut)
  // passes or the device closes, running the event loop meanwhile on the main
  // thread. False unless the event was set by something other than a time-out.
  // For the reply event with no time-out given, the wait lasts as long as the
  // line's own time-out, which each line received starts again.
  virtual bool WaitReply(vx::Event* aEvent = nullptr, uint32_t aTimeOut = 0);
  virtual bool ProcessChar(char Ch);
  // Recognises received bytes one by one. False when the processor went away
  // meanwhile (a handler destroyed it): nothing of it may be touched then.
  virtual bool ProcessBytes(const char* Data, uint32_t Len);
  virtual bool AddReplyChar(char Ch);
  // Recognises a stored reply as if it had been received; it becomes ReplyLast.
  virtual bool ParseReplyText(const std::string& S);
  virtual bool IsErrorReply(const TATReply& Reply);
  virtual void DoResponse(TATReply& Reply);
  virtual void DoError();
  virtual void NextCommand();
  // False makes the queue send the answered entry again.
  virtual bool DoReplyOK();
  virtual void DoQueueFinished();
  virtual std::string RemoveResultCodes(const std::string& S);
  virtual TvxCustomATDriver* AddDriverFromString(const std::u16string& aCaption,
                                                 std::string_view aText);
  // nullptr, and no driver added, when the file cannot be read. An empty caption
  // becomes the file's name.
  virtual TvxCustomATDriver* AddDriverFromFile(const std::u16string& aCaption,
                                               const std::string& aFilePath);
  virtual int32_t GetCommandID(const TATCommand& aLine);
  virtual void DriversClearAll();
  // Called when a late reply owed by a timed-out line has come or stopped being
  // waited for.
  virtual void DoLateReplyOver() {}
  // The device sent its prompt: what is written next is taken as the message.
  bool PromptOpen() const { return flPromptOpen; }

  // Sequences that do not block, and the queue.
  bool SendDriverCommand(int32_t aCmd);
  void ClearQueue();
  void QueueDriverCommand(int32_t aCmd);
  void QueueCommand(const std::string& S);
  void StartQueue();
  void SetReplyCache(bool Value);

  void SetExpectedReply(int32_t id);
  // Gives up on the line that waits for its reply: the reply still to come is
  // owed, so the next line waits for it rather than take it for its own.
  void AbandonLineOut();
  void ClearReply() {
    fReply.Clear();
    ++replyGeneration;
  }

  // The pause between a final result and the next line written to the device,
  // which some devices need; the line waits for it, nothing else does. One set
  // here wins over the current driver's; without either it is
  // kDefaultLineGap, which the slowest phones known need.
  uint32_t LineGap() const;
  void SetLineGap(uint32_t Value) { fLineGap = Value; }
  // Back to the driver's gap, or the default.
  void ResetLineGap() { fLineGap.reset(); }

  uint32_t GetTimeOut() const { return fTimeOut; }
  void SetTimeOut(uint32_t Value) { fTimeOut = Value; }
  uint32_t TimeOut() const { return fTimeOut; }
  int32_t DriverIndex() const { return fDriverIndex; }
  // A negative index selects the default driver; one at or past DriverCount throws.
  void SetDriverIndex(int32_t Value);
  int GetDriverCount() const { return static_cast<int>(fDrivers.size()); }
  int DriverCount() const { return GetDriverCount(); }
  TvxCustomATDriver* GetDriver(int Index) const;
  TvxCustomATDriver* Driver() const { return fCurrentDriver; }
  TvxCustomATDriver* DefaultDriver() const { return fDefaultDriver.get(); }
  const TATReply& ReplyLast() const { return fReplyLast; }
  TatInternalState ATState() const { return fATState; }
  int32_t ExpectedReplyID() const { return fExpectedReplyID; }
  // The queue's position: the lines sent so far, the one that waits among them.
  int32_t CommandIndex() const { return fCommandIndex; }
  bool ReplyCache() const { return fCashReply; }
  vx::Event& ReplyEvent() { return hReplyEvent; }
  const TvxDiagnosticEvent& OnDiagnostic() const { return fOnDiagnostic; }
  void SetOnDiagnostic(TvxDiagnosticEvent Value) { fOnDiagnostic = std::move(Value); }

 protected:
  // What a subclass's queued sequences steer: the queue's lines, counted from 0,
  // and what it waits for.
  int QueuedCount() const { return static_cast<int>(slCommands.size()); }
  // The current driver's line that queue line k sends; nullptr for a raw line or no line.
  const TATCommand* QueuedLine(int k) const;
  // Leaves out the next line.
  void SkipQueuedLine();
  // Leaves out every line not yet sent: the queue finishes with the line that waits.
  void EndQueue();
  // The text the answered line goes out with when DoReplyOK asks for it again.
  void SetRepeatText(std::string text);
  // The text queue line k goes out with, while it is still to be sent.
  void SetQueuedText(int k, std::string text);
  bool IsIdle() const { return fATState == atIdle; }
  // A line of the queue waits for its reply, or to go out after a late one.
  bool IsQueuedLineWaiting() const { return fATState == atQWaitReply || queueHeld; }
  // The queue's next line waits for the late reply of a line given up on;
  // DoLateReplyOver comes before it goes out.
  bool IsQueueHeld() const { return queueHeld; }
  // The line of aCmd with order k in the current driver, or -1.
  int SequenceLine(int32_t aCmd, int32_t k) const;
  // Driver lines run one at a time through the queue, as ExecDriverCommand runs
  // them: the current driver's line `index` queued; its result from the reply
  // cache, nullopt when the line must go out; its reply kept in the cache.
  void QueueDriverLine(int index);
  std::optional<bool> CachedLineResult(int index);
  void CacheLastReply(int index);
  // The line just answered by a response that is no final result (a device's
  // name) still has its final result to come: the queue's next line waits for it.
  void OweFinalResult();
  // The reply being received, before a response ends it.
  const TATReply& ReplyInProgress() const { return fReply; }
  // Takes the last bytes off the reply being received.
  void DropReplyTail(size_t bytes);
  void ClearReplyLast() { fReplyLast.Clear(); }
  // Escape, for a device a program that died left at a message prompt; its
  // answer, if it gives one, is taken by no line.
  void GiveUpLeftPrompt();

 private:
  TatInternalState fATState = atIdle;
  TATReply fReply{this};
  struct QueueEntry {
    std::string text;
    int driverLine;  // index in the current driver's command list, -1 for a raw line
  };

  std::vector<std::unique_ptr<TvxCustomATDriver>> fDrivers;
  uint32_t fTimeOut = 7000;
  vx::Event hReplyEvent{true};
  TvxDiagnosticEvent fOnDiagnostic;
  int32_t fDriverIndex = -1;
  TvxCustomATDriver* fCurrentDriver = nullptr;
  bool fCashReply = false;
  TATReply fReplyLast{this};
  std::unique_ptr<TvxCustomATDriver> fDefaultDriver;
  std::vector<QueueEntry> slCommands;
  int32_t fExpectedReplyID = 0;
  int32_t fCommandIndex = 0;
  std::vector<std::string> slCashCommands;
  std::vector<std::string> slCashReplies;

  // The driver line that the reply being built answers: the queue entry sent last.
  int32_t QueuedDriverLine() const;
  // Follows the received lines: the type of the line that Ch ends, if any.
  vx::at::FinalResult FollowLine(char Ch);
  void FailOnFinalLine(const vx::at::FinalResult& result);
  // A response that neither ended nor failed the waiting line: the reply goes
  // on from what it holds.
  void KeepReply();
  // (Re)starts the time-out of the line that waits, from now.
  void StartReplyTimeOut();
  // Writes a line now, or after the gap that follows a final result.
  void WriteLine(const std::string& S);
  void WritePendingLines();
  uint32_t GapLeft() const;
  void MarkFinalResult();
  // A line that timed out may still be answered: until its reply came or a
  // short while passed, the next line waits, so that it cannot take that reply
  // for its own.
  void OweLateReply();
  void AwaitLateReply();
  uint32_t LateReplyLeft() const;
  // Sends the queue's next line, or finishes the queue; one owed a late reply
  // waits for it on a timer, so that a queue never holds up the event loop.
  void SendQueuedLine();
  void ReleaseHeldQueue();
  void OpenPrompt();
  void CancelPrompt();
  bool EndsLateReply() const;
  void EndLateReply(bool came);
  void SetRecognised(int index);
  int CacheIndexOf(const std::string& key) const;
  // A driver line's result from its reply (none when it was not answered).
  bool LineResult(bool answered, int index);
  void CacheReplyOf(const std::string& command);
  // Mode lines (message format, character set) stay in force on
  // the device until something resets them: one the device has taken is not
  // written again, and is answered here instead.
  bool ModeInForce(const std::string& text, int32_t expectedReply) const;
  void NoteLineOut(const std::string& text);
  void SettleModeLine(vx::at::FinalKind kind);
  void AnswerInForce();

  // Set by the reply time-out, cleared by every send: tells WaitReply that the
  // reply event it sees means failure.
  bool flTimedOut = false;
  // When the time-out of the line that waits last started: at the line's
  // send, then at each line of its reply.
  uint32_t replyTimeOutFrom = 0;
  // A line was written and its final result has not come yet.
  bool flLineOut = false;
  bool flReplyOwed = false;
  // The device sent its prompt and takes whatever comes next as a message.
  bool flPromptOpen = false;
  uint32_t lateReplyUntil = 0;
  vx::Event hLateReplyEvent{true};
  // The type of the last line received.
  vx::at::FinalKind lastLineKind = vx::at::FinalKind::None;

  std::optional<uint32_t> fLineGap;
  // By command ("+CMGF"), the mode line the device last took, as written.
  std::map<std::string, std::string, std::less<>> modesInForce;
  // The mode line written whose final result has not come yet.
  std::string modeLineOut;
  // The line being received, up to its CR, for typing final results.
  std::string sLine;
  size_t lastLineBytes = 0;
  // Counts ClearReply calls: tells ProcessChar whether a response ended the reply.
  uint64_t replyGeneration = 0;
  bool flFinalSeen = false;
  uint32_t lastFinalAt = 0;
  // The reply being completed is the one given here to a line in force.
  bool flAnswerInForce = false;
  std::vector<std::string> slPendingOut;
  std::unique_ptr<vx::Timer> gapTimer;
  // The queue's next line waits for a late reply, or the end of its window.
  bool queueHeld = false;
  std::unique_ptr<vx::Timer> lateTimer;
};
