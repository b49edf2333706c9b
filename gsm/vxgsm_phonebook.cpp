// The phone book operations of the GSM component: reading one device list
// block by block (or record by record, where the device reads no ranges) into
// PhoneList, writing and deleting one record, and the
// list's counters. The reading is queued: its replies arrive where received
// data is processed (the main thread); the other operations block their caller.
#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/gsm/vxgsm_parse.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>

// ---------------------------------------------------------------------------
// Reading

void TvxGsm::PhoneBookRead() {
  BeginQueuedSequence(gsPhoneBookRead);
  fPhoneList.Clear();
  fPhoneBookCharset.clear();
  fTmpRecNo = 1;
  fRangeLast = 0;
  // Select the memory, learn its counters and limits, then read a block of
  // locations or one at a time: the read set's loop line is sent again for
  // each.
  QueueDriverCommand(gsmSetPhoneBookMem);
  QueueDriverCommand(gsmGetPhoneBookMem);
  QueueDriverCommand(gsmGetPhoneBookMemRange);
  QueueDriverCommand(gsmPhoneBookRead);
  StartQueue();
}

bool TvxGsm::PhoneBookReply(const TATReply& Reply) {
  const bool result = PhoneBookLineReply(Reply);
  // The loop line goes out for a block once the counters are known: they
  // bound the block.
  const TATCommand* next = QueuedLine(CommandIndex());
  if (result && next && next->idCmd == gsmPhoneBookRead && next->Data[0] != 0)
    SetQueuedText(CommandIndex(), PhoneBookLoopText(*next));
  return result;
}

bool TvxGsm::PhoneBookLineReply(const TATReply& Reply) {
  const TATCommand* line = ReplyLine(Reply);
  if (!line) return true;
  switch (line->idCmd) {
    case gsmGetPhoneBookMem:
      ParsePhoneBookMem(Reply.sDataUseful, *line);
      return true;
    case gsmGetPhoneBookMemRange:
      ParsePhoneBookRange(Reply.sDataUseful, *line);
      return true;
    case gsmPhoneBookRead:
      // Only the loop line names a column; the character set lines name none.
      if (line->Data[0] != 0) {
        if (fRangeLast > 0) return PhoneBookRangeReply(Reply, *line);
        return PhoneBookRecordReply(Reply.sDataUseful, *line);
      }
      // The names come in the set the device took, whatever the columns say.
      if (const std::optional<std::string> charset =
              vx::gsm::CharsetSelected(ExpandMacros(line->fCommand), fPhoneBookCharset))
        fPhoneBookCharset = *charset;
      return true;
    default:
      return true;
  }
}

bool TvxGsm::PhoneBookRecordReply(const std::string& text, const TATCommand& line) {
  const int32_t recNo = fTmpRecNo;
  fTmpRecNo = recNo + 1;
  ParsePhoneBookRecord(text, line);
  const bool done = recNo >= fPhoneList.Total() ||
                    (fPhoneList.Used() != -1 && fPhoneList.Count() >= fPhoneList.Used());
  bool flBreak = done;
  if (fOnPhoneListProgress) fOnPhoneListProgress(this, flBreak);
  if (!flBreak) {
    // The same queue position goes out again, now for the next number.
    SetRepeatText(PhoneBookLoopText(line));
    return false;
  }
  if (fPhoneList.Used() == -1) fPhoneList.fUsed = fPhoneList.Count();
  return true;
}

// A block bounds what a stop leaves unread and how long one reply takes on a
// slow line, while a full SIM list still takes only a few exchanges.
std::string TvxGsm::PhoneBookLoopText(const TATCommand& line) {
  constexpr int32_t kRangeBlock = 50;
  constexpr std::string_view kRecNo = "<PhBkRecNo>";
  fRangeLast = 0;
  std::string text = line.fCommand;
  const size_t at = text.find(kRecNo);
  if (fPhoneBookRange != RangeRead::Refused && at != std::string::npos &&
      fPhoneList.Total() > fTmpRecNo) {
    fRangeLast = std::min(fPhoneList.Total(), fTmpRecNo + kRangeBlock - 1);
    text.insert(at + kRecNo.size(), "," + std::to_string(fRangeLast));
  }
  return ExpandMacros(text);
}

bool TvxGsm::IsPhoneBookRangeTry() const {
  return fRangeLast > 0 && fPhoneBookRange == RangeRead::Unknown &&
         WaitingQueuedCommand() == gsmPhoneBookRead;
}

bool TvxGsm::PhoneBookRangeRefused(const TATCommand& line) {
  WriteLog(dlDetail, "Phone book read one location at a time: the device did not take a range");
  fPhoneBookRange = RangeRead::Refused;
  SetRepeatText(PhoneBookLoopText(line));
  return false;
}

// Records are taken only from a reply understood as a whole: one the device
// answered otherwise (an error, lines for other locations) is read again one
// location at a time, and so is every later reading on this connection.
bool TvxGsm::PhoneBookRangeReply(const TATReply& Reply, const TATCommand& line) {
  const int32_t first = fTmpRecNo;
  const int32_t last = fRangeLast;
  if (IsErrorReply(Reply)) return PhoneBookRangeRefused(line);
  std::vector<std::pair<vx::gsm::PhoneBookItem, std::string>> items;
  for (const std::string& raw : vx::SplitLines(Reply.sDataUseful)) {
    const std::string text(vx::Trim(raw));
    if (!text.starts_with("+CPBR:")) continue;
    std::optional<vx::gsm::PhoneBookItem> item = ParsePhoneBookItem(text, line);
    if (!item) continue;
    if (!item->index || *item->index < first || *item->index > last)
      return PhoneBookRangeRefused(line);
    items.emplace_back(std::move(*item), text);
  }
  fPhoneBookRange = RangeRead::Taken;
  fTmpRecNo = last + 1;
  const auto done = [&] {
    return (fPhoneList.Used() != -1 && fPhoneList.Count() >= fPhoneList.Used());
  };
  bool flBreak = false;
  if (items.empty()) {
    flBreak = last >= fPhoneList.Total() || done();
    if (fOnPhoneListProgress) fOnPhoneListProgress(this, flBreak);
  }
  for (size_t k = 0; k < items.size() && !flBreak; ++k) {
    AddPhoneBookItem(items[k].first, items[k].second);
    flBreak = done() || (k + 1 == items.size() && last >= fPhoneList.Total());
    if (fOnPhoneListProgress) fOnPhoneListProgress(this, flBreak);
  }
  if (!flBreak) {
    SetRepeatText(PhoneBookLoopText(line));
    return false;
  }
  if (fPhoneList.Used() == -1) fPhoneList.fUsed = fPhoneList.Count();
  return true;
}

// The built-in drivers read with six lines, the loop fifth: what comes after it
// puts the character set back, which some devices refuse.
bool TvxGsm::IsPhoneBookTrailingLine() const {
  return CommandIndex() == 6 || CommandIndex() == 7;
}

void TvxGsm::ParsePhoneBookMem(const std::string& text, const TATCommand& line) {
  const vx::gsm::PhoneBookState state = vx::gsm::ParseCpbs(text, line.Data[0], line.Data[1]);
  fPhoneList.fUsed = ReplyNumber(state.used, -1, "used locations", text);
  fPhoneList.fTotal = ReplyNumber(state.total, -1, "locations", text);
}

void TvxGsm::ParsePhoneBookRange(const std::string& text, const TATCommand& line) {
  const vx::gsm::PhoneBookLimits limits =
      vx::gsm::ParseCpbrLimits(text, line.Data[0], line.Data[1]);
  fPhoneList.SetMaxNumberLength(ReplyNumber(limits.maxNumber, -1, "longest number", text));
  fPhoneList.SetMaxCaptionLength(ReplyNumber(limits.maxText, -1, "longest name", text));
}

void TvxGsm::ParsePhoneBookRecord(const std::string& text, const TATCommand& line) {
  if (const std::optional<vx::gsm::PhoneBookItem> item = ParsePhoneBookItem(text, line))
    AddPhoneBookItem(*item, text);
}

std::optional<vx::gsm::PhoneBookItem> TvxGsm::ParsePhoneBookItem(const std::string& text,
                                                                 const TATCommand& line) {
  // The driver's memory setting says where this list's items stand; without
  // one, the loop line does.
  const int setting = Driver()->IndexOfSetting(gsmPhoneBookMem, fPhoneListType);
  const TATCommand& source = setting >= 0 ? *Driver()->GetSettings(setting) : line;
  vx::gsm::PhoneBookColumns columns{source.Data[0], source.Data[1], source.Data[2], source.Data[3]};
  // Under a set the read chose, a UCS-2 mark on the setting's or the loop
  // line's name column only says that the SIM's "80" form may come.
  constexpr int kUcs2 = 100;
  if (!fPhoneBookCharset.empty() && columns.text < kUcs2 && line.Data[2] > kUcs2)
    columns.text += kUcs2;
  return vx::gsm::ParseCpbr(text, columns, fPhoneBookCharset);
}

void TvxGsm::AddPhoneBookItem(const vx::gsm::PhoneBookItem& item, const std::string& text) {
  const int32_t index = ReplyNumber(item.index, 1, "record's location", text);
  TvxPhoneRecord* rec = fPhoneList.AddRecord(index, item.number, item.text);
  rec->SetItemType(fPhoneListType);
  rec->fDateTime = item.dateTime;
}

// ---------------------------------------------------------------------------
// Writing, deleting, counters

bool TvxGsm::PhoneBookWrite(const std::u16string& aPhone, const std::u16string& aName,
                            int32_t aIndex, TvxPhoneRecordType /*aType*/) {
  if (const std::string fault = PhoneBookWriteFault(aPhone, aName); !fault.empty()) {
    WriteLog(dlSimple, "Phone book record " + std::to_string(aIndex) + " not written: " + fault);
    return false;
  }
  fTmpRecNo = aIndex;
  fTmpRecPhone = aPhone;
  fTmpRecName = aName;
  return ExecAnswered(gsmPhoneBookWrite) != nullptr;
}

// A device left in another character set reads and writes every later name
// and text in it. Only the character-set lines after the refused one are sent:
// they undo what a character-set line before it did, while the other lines
// after it belong to the operation that failed. Nothing goes out when the set
// had not switched yet, nor when the device answered nothing (it may be gone,
// and its reply to the refused line is still owed).
void TvxGsm::RestoreCharsetAfterFailure(int32_t aCmd) {
  const TATReply& refused = ReplyLast();
  const TvxCustomATDriver* driver = Driver();
  if (!driver || refused.sData.empty() || refused.idDriverCmd < 0 ||
      refused.idDriverCmd >= driver->slCommands().Count())
    return;
  const TATCommand* failed = driver->GetCommands(refused.idDriverCmd);
  if (failed->idCmd != aCmd) return;
  bool switched = false;
  std::vector<std::string> restoring;
  for (int32_t k = 1;; ++k) {
    const int index = TvxCustomATDriver::IndexOfCommand(driver->slCommands(), aCmd, k);
    if (index < 0) break;
    const TATCommand* line = driver->GetCommands(index);
    if (!vx::gsm::CharsetSelected(line->fCommand, {})) continue;
    if (line->idOrder < failed->idOrder) switched = true;
    if (line->idOrder > failed->idOrder) restoring.push_back(line->fCommand);
  }
  if (!switched || restoring.empty()) return;
  WriteLog(dlDetail, "Character set restored after a refused line: " +
                         vx::Latin1ToUtf8(vx::Trim(refused.sData)));
  for (const std::string& line : restoring) CmdSendAndWaitResult(line);
}

bool TvxGsm::PhoneBookDel(int32_t aIndex) {
  fTmpRecNo = aIndex;
  return ExecAnswered(gsmPhoneBookDel) != nullptr;
}

void TvxGsm::UpdatePhoneListState() {
  if (!ExecAnswered(gsmSetPhoneBookMem)) return;
  if (const TATCommand* line = ExecAnswered(gsmGetPhoneBookMem))
    ParsePhoneBookMem(ReplyLast().sDataUseful, *line);
  if (const TATCommand* line = ExecAnswered(gsmGetPhoneBookMemRange))
    ParsePhoneBookRange(ReplyLast().sDataUseful, *line);
}
