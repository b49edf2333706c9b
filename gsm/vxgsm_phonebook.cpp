// The phone book operations of the GSM component: reading one device list
// record by record into PhoneList, writing and deleting one record, and the
// list's counters. The reading is queued: its replies arrive where received
// data is processed (the main thread); the other operations block their caller.
#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/gsm/vxgsm_parse.h>

// ---------------------------------------------------------------------------
// Reading

void TvxGsm::PhoneBookRead() {
  BeginQueuedSequence(gsPhoneBookRead);
  fPhoneList.Clear();
  fTmpRecNo = 1;
  // Select the memory, learn its counters and limits, then read one location
  // at a time: the read set's loop line is sent again for each number.
  QueueDriverCommand(gsmSetPhoneBookMem);
  QueueDriverCommand(gsmGetPhoneBookMem);
  QueueDriverCommand(gsmGetPhoneBookMemRange);
  QueueDriverCommand(gsmPhoneBookRead);
  StartQueue();
}

bool TvxGsm::PhoneBookReply(const TATReply& Reply) {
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
      return line->Data[0] == 0 || PhoneBookRecordReply(Reply.sDataUseful, *line);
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
    SetRepeatText(ExpandMacros(line.fCommand));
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
  // The driver's memory setting says where this list's items stand; without
  // one, the loop line does.
  const int setting = Driver()->IndexOfSetting(gsmPhoneBookMem, fPhoneListType);
  const TATCommand& source = setting >= 0 ? *Driver()->GetSettings(setting) : line;
  const vx::gsm::PhoneBookColumns columns{source.Data[0], source.Data[1], source.Data[2],
                                          source.Data[3]};
  const std::optional<vx::gsm::PhoneBookItem> item = vx::gsm::ParseCpbr(text, columns);
  if (!item) return;
  const int32_t index = ReplyNumber(item->index, 1, "record's location", text);
  TvxPhoneRecord* rec = fPhoneList.AddRecord(index, item->number, item->text);
  rec->SetItemType(fPhoneListType);
  rec->fDateTime = item->dateTime;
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
