// The phone book records and list: free location numbers, kind suffixes,
// pattern search, copying, and the file with its awkward values and the
// encodings other programs write.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <vxcommlib/gsm/vxgsm_phonebook_model.h>
#include <vxcommlib/platform/text.h>

namespace {

// Compares through UTF-8 std::string so GoogleTest can print the values when a check fails.
std::string Utf8(const std::u16string& s) {
  return vx::Utf16ToUtf8(s);
}

// Every record gets the same number and caption, so only the indexes differ between rows.
void AddIndexes(TvxPhoneBook& book, const std::vector<int32_t>& indexes) {
  for (const int32_t index : indexes) book.AddRecord(index, u"1", u"x");
}

// Lists the indexes in list order, not sorted, so the tests can see where a record was inserted or
// appended.
std::vector<int32_t> Indexes(const TvxPhoneBook& book) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < book.Count(); ++i) out.push_back(book.GetPhoneItem(i)->Index());
  return out;
}

// The method returns the highest free number below the first used number that leaves a gap, and it
// sets position to the list slot where that number belongs. For {1, 2, 5} the gap is 3 to 4, so it
// returns 4 at slot 2. With no gap, as in {1, 2, 3}, it returns one past the last number, at the
// end. {1, INT_MAX} gives INT_MAX - 1, so the arithmetic must not overflow. In {1, 2, 2, 4} the
// duplicate 2 does not hide the gap at 3.
TEST(PhoneBook, FirstAvailableIndexIsTheTopOfTheFirstGap) {
  struct Row {
    std::vector<int32_t> indexes;
    int32_t number, position;
  };
  const Row rows[] = {
      {{1, 2, 5}, 4, 2},    {{3, 4}, 2, 0},     {{1, 2, 3}, 4, 3},
      {{}, 1, 0},           {{1, 9, 20}, 8, 1}, {{1, INT_MAX}, INT_MAX - 1, 1},
      {{1, 2, 2, 4}, 3, 3},
  };
  for (const Row& row : rows) {
    TvxPhoneBook book;
    AddIndexes(book, row.indexes);
    // Preset to -1 so a method that never writes position fails every row.
    int32_t position = -1;
    EXPECT_EQ(book.GetFirstAvailableIndex(position), row.number)
        << testing::PrintToString(row.indexes);
    EXPECT_EQ(position, row.position) << testing::PrintToString(row.indexes);
  }
}

// Only an upper-case M, H, W, F or O after the last slash sets the kind, and that suffix is
// removed from the caption. A lower-case or unknown letter, or a caption with nothing before the
// slash, is kept whole. "A/M/M" loses only the last suffix.
TEST(PhoneBook, AddRecordTakesTheKindFromAnUpperCaseSuffix) {
  struct Row {
    const char16_t* caption;
    const char16_t* stored;
    TvxPhoneRecordType kind;
  };
  const Row rows[] = {
      {u"Office/M", u"Office", prtMobile}, {u"Home/H", u"Home", prtHome},
      {u"Desk/W", u"Desk", prtWork},       {u"Paper/F", u"Paper", prtFax},
      {u"Misc/O", u"Misc", prtOther},      {u"Office/m", u"Office/m", prtUnknown},
      {u"/M", u"/M", prtUnknown},          {u"Office/X", u"Office/X", prtUnknown},
      {u"A/M/M", u"A/M", prtMobile},       {u"", u"", prtUnknown},
  };
  for (const Row& row : rows) {
    TvxPhoneBook book;
    // The index and the number stay the same in every row, so only the caption decides the result.
    const TvxPhoneRecord* record = book.AddRecord(4, u"+4930123", row.caption);
    EXPECT_EQ(Utf8(record->Caption()), Utf8(row.stored)) << Utf8(row.caption);
    EXPECT_EQ(record->PhoneType(), row.kind) << Utf8(row.caption);
  }
}

// With index -1 the record takes the number and slot from GetFirstAvailableIndex, here 2 between 1
// and 3. It takes the list's type and a zero date, and it raises Used.
TEST(PhoneBook, AddRecordWithoutIndexFillsTheFirstGapAndCountsItUsed) {
  TvxPhoneBook book;
  book.SetTypeList(pltSim);
  AddIndexes(book, {1, 3});
  const TvxPhoneRecord* added = book.AddRecord(-1, u"0170", u"Office/M");
  EXPECT_EQ(added->Index(), 2);
  EXPECT_EQ(book.GetPhoneItem(1), added);
  EXPECT_EQ(book.Used(), 1);
  EXPECT_EQ(added->ItemType(), pltSim);
  EXPECT_EQ(added->DateTime(), 0);

  // A given index is appended as it is and does not count.
  book.AddRecord(2, u"0171", u"Twin");
  EXPECT_EQ(Indexes(book), (std::vector<int32_t>{1, 2, 3, 2}));
  EXPECT_EQ(book.Used(), 1);
}

// Delete takes a list position, not an index: on {1, 2, 3}, Delete(1) removes index 2. Position 7
// and a record from outside the book are ignored. Used counts only records added with index -1,
// and neither deleting nor Clear lowers it. Clear also leaves Valid as it was.
TEST(PhoneBook, DeleteAndClearKeepTheCounters) {
  TvxPhoneBook book;
  book.AddRecord(-1, u"1", u"a");
  book.AddRecord(-1, u"2", u"b");
  book.AddRecord(-1, u"3", u"c");
  book.SetValid(true);
  book.Delete(1);
  book.Delete(7);
  EXPECT_EQ(Indexes(book), (std::vector<int32_t>{1, 3}));
  book.DeleteRecord(book.GetPhoneItem(0));
  TvxPhoneRecord stranger;
  book.DeleteRecord(&stranger);
  EXPECT_EQ(Indexes(book), (std::vector<int32_t>{3}));
  EXPECT_EQ(book.Used(), 3);
  book.Clear();
  EXPECT_EQ(book.Count(), 0);
  EXPECT_EQ(book.Used(), 3);
  EXPECT_TRUE(book.Valid());
  EXPECT_EQ(book.GetPhoneItem(0), nullptr);
}

// Assign replaces the records, so the old record 9 is gone. It also copies Used, the list type and
// both length limits, but Valid is left false. Assign(nullptr) is expected to leave the copy as it
// was.
TEST(PhoneBook, AssignCopiesRecordsAndCountersButNotValid) {
  TvxPhoneBook source;
  source.SetTypeList(pltReceived);
  source.SetMaxNumberLength(40);
  source.SetMaxCaptionLength(18);
  source.AddRecord(-1, u"0170", u"Anna/H");
  source.AddRecord(5, u"0171", u"Ben");
  source.SetValid(true);

  TvxPhoneBook copy;
  copy.AddRecord(9, u"old", u"old");
  copy.Assign(&source);
  copy.Assign(nullptr);
  ASSERT_EQ(Indexes(copy), (std::vector<int32_t>{1, 5}));
  EXPECT_EQ(Utf8(copy.GetPhoneItem(0)->Caption()), "Anna");
  EXPECT_EQ(copy.GetPhoneItem(0)->PhoneType(), prtHome);
  EXPECT_EQ(copy.GetPhoneItem(0)->ItemType(), pltReceived);
  EXPECT_EQ(copy.Used(), 1);
  EXPECT_EQ(copy.TypeList(), pltReceived);
  EXPECT_EQ(copy.MaxNumberLength(), 40);
  EXPECT_EQ(copy.MaxCaptionLength(), 18);
  EXPECT_FALSE(copy.Valid());

  // A record's own Assign leaves its index alone.
  TvxPhoneRecord* target = copy.GetPhoneItem(1);
  target->Assign(source.GetPhoneItem(0));
  EXPECT_EQ(target->Index(), 5);
  EXPECT_EQ(Utf8(target->Phone()), "0170");
}

// * matches any run and ? matches one character, and the pattern has to match the whole field:
// "1?3" fails on "1238". An empty pattern matches nothing, and "*" fails on empty fields. With
// neither field chosen there is never a match. Case folding covers "Ä" against "ä". "a*b*c" on
// "aXbXbc" needs the star to try again after the first b.
TEST(PhoneBook, IsMatchPatternMatchesTheWholeNumberOrCaption) {
  struct Row {
    const char16_t* pattern;
    const char16_t* phone;
    const char16_t* caption;
    bool caseSens, byPhone, byCaption, match;
  };
  const Row rows[] = {
      {u"offi*", u"", u"Office line", false, false, true, true},
      {u"offi*", u"", u"Office line", true, false, true, false},
      {u"1?3", u"123", u"", true, true, false, true},
      {u"1?3", u"1238", u"", true, true, false, false},
      {u"1?3", u"123", u"123", true, false, false, false},
      {u"", u"123", u"x", false, true, true, false},
      {u"*", u"", u"", false, true, true, false},
      {u"*", u"", u"a", false, true, true, true},
      {u"*li*e", u"", u"Office line", false, false, true, true},
      {u"a*b*c", u"", u"aXbXbc", true, false, true, true},
      {u"a*b*c", u"", u"aXbXbcd", true, false, true, false},
      {u"ÄRZTE*", u"", u"ärzte Notdienst", false, false, true, true},
      {u"+49*", u"+4930123", u"Berlin", false, true, false, true},
  };
  for (const Row& row : rows) {
    TvxPhoneBook book;
    const TvxPhoneRecord* record = book.AddRecord(1, row.phone, row.caption);
    EXPECT_EQ(record->IsMatchPattern(row.pattern, row.caseSens, row.byPhone, row.byCaption),
              row.match)
        << Utf8(row.pattern) << " on " << Utf8(row.phone) << " / " << Utf8(row.caption);
  }
}

// --- The file

struct Entry {
  // A record flattened into plain values, so lists of records can be compared with == and printed.
  // The kind defaults to prtUnknown so rows without a suffix can leave it out.
  int32_t index;
  TvxPhoneBookType type;
  std::string phone, caption;
  TvxPhoneRecordType kind = prtUnknown;
  bool operator==(const Entry&) const = default;
};

// Printer for Entry, used by GoogleTest in failure messages.
void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.index << ',' << e.type << ",[" << e.phone << "],[" << e.caption << "]," << e.kind;
}

std::vector<Entry> Entries(const TvxPhoneBook& book) {
  std::vector<Entry> out;
  for (int32_t i = 0; i < book.Count(); ++i) {
    const TvxPhoneRecord* r = book.GetPhoneItem(i);
    out.push_back(
        {r->Index(), r->ItemType(), Utf8(r->Phone()), Utf8(r->Caption()), r->PhoneType()});
  }
  return out;
}

// Drops the returned fault and gives whatever the book holds after the load.
std::vector<Entry> Loaded(const std::string& bytes) {
  TvxPhoneBook book;
  book.LoadFromText(bytes);
  return Entries(book);
}

// The saved text is a UTF-8 byte-order mark, then one line per record: index, list number, quoted
// number, quoted caption, ended by CR LF. Here pltSim is written as 1.
TEST(PhoneBookFile, OneRecordIsOneQuotedLineAfterTheMark) {
  TvxPhoneBook book;
  book.SetTypeList(pltSim);
  book.AddRecord(1, u"+4930123", u"Office");
  const std::string text = book.SaveToText();
  EXPECT_EQ(text,
            "\xEF\xBB\xBF"
            "1,1,\"+4930123\",\"Office\"\r\n");
  EXPECT_EQ(Loaded(text), (std::vector<Entry>{{1, pltSim, "+4930123", "Office"}}));
}

TEST(PhoneBookFile, AwkwardValuesReadBackUnchanged) {
  // The values cover commas, quotes, parentheses, a backslash, outer blanks, characters outside
  // the BMP and empty fields. The kind is written back as a caption suffix through
  // PhoneKindSuffix, so AddRecord strips it again.
  const std::vector<Entry> awkward = {
      {1, pltMem, "+49 (30) 123", "Smith, John"}, {2, pltSim, "*31#0170", "\"Big\" Ben"},
      {3, pltDialed, "", "(Work), \"late\""},     {4, pltReceived, "0170", "\"\""},
      {5, pltMissed, "0171", "  padded  "},       {6, pltFixedSim, "112", "Ärzte — 医院 😀"},
      {7, pltUnknown, "0172", "Mum", prtMobile},  {8, pltMem, "", ""},
      {9, pltMem, "0173", "ends with a quote\""}, {10, pltMem, "0174", "a\\b)(c"},
  };
  TvxPhoneBook book;
  for (const Entry& e : awkward) {
    TvxPhoneRecord* r = book.AddRecord(
        e.index, vx::Utf8ToUtf16(e.phone),
        vx::Utf8ToUtf16(e.caption) + std::u16string(vx::gsm::PhoneKindSuffix(e.kind)));
    r->SetItemType(e.type);
  }
  // This check comes first so that a failure on the next line points to the file and not to
  // AddRecord.
  ASSERT_EQ(Entries(book), awkward);
  EXPECT_EQ(Loaded(book.SaveToText()), awkward);
}

// The CR and the LF each become a blank, which is why "two  lines" has two spaces.
TEST(PhoneBookFile, ALineBreakInAValueCannotSplitTheRecord) {
  TvxPhoneBook book;
  book.AddRecord(1, u"0170", u"two\r\nlines");
  EXPECT_EQ(Loaded(book.SaveToText()), (std::vector<Entry>{{1, pltMem, "0170", "two  lines"}}));
}

// Writes each UTF-16 code unit as two bytes, low byte first when littleEndian is set. For example,
// u'A' in little-endian gives "\x41\x00".
std::string Utf16Bytes(std::u16string_view text, bool littleEndian) {
  std::string bytes;
  for (const char16_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF), high = static_cast<char>(unit >> 8);
    bytes += littleEndian ? low : high;
    bytes += littleEndian ? high : low;
  }
  return bytes;
}

// The reader works without a byte-order mark and reads UTF-16 in both byte orders when a mark is
// present. It trims blanks around fields and passes over blank lines. Outside quotes, parentheses
// group a comma and are dropped. Quotes inside a quoted value are dropped, and fields after the
// fourth are ignored. List 0 reads as pltMem, and -1 takes the first free number, 2 after 1.
TEST(PhoneBookFile, ReadsThePlainFormatAndOtherEncodings) {
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<Entry> entries;
  };
  const Row rows[] = {
      {"plain, no mark, UTF-8",
       "1,1,\"0170\",\"Anna\"\r\n2,0,\"0171\",\"Café/W\"\r\n",
       {{1, pltSim, "0170", "Anna"}, {2, pltMem, "0171", "Café", prtWork}}},
      {"UTF-16 little-endian with mark",
       Utf16Bytes(u"\uFEFF3,1,\"9\",\"é 😀\"", true),
       {{3, pltSim, "9", "é 😀"}}},
      {"UTF-16 big-endian with mark",
       Utf16Bytes(u"\uFEFF3,1,\"9\",\"é\"", false),
       {{3, pltSim, "9", "é"}}},
      {"LF line ends, blanks around the fields",
       " 4 , 2 , \"0170\" , \"Bo\"\n",
       {{4, pltDialed, "0170", "Bo"}}},
      {"blank lines are passed over", "\r\n  \r\n5,1,\"1\",\"a\"\r\n\r\n", {{5, pltSim, "1", "a"}}},
      {"unquoted, parentheses group", "5,1,(0,1),Ann (A)", {{5, pltSim, "0,1", "Ann A"}}},
      {"a lone quote of an unescaped writer",
       "5,1,\"0170\",\"Ann \"Bo\" C\"",
       {{5, pltSim, "0170", "Ann Bo C"}}},
      {"more than four fields", "5,1,\"1\",\"a\",\"b\"", {{5, pltSim, "1", "a"}}},
      {"a free number asked for",
       "1,1,\"1\",\"a\"\r\n-1,1,\"2\",\"b\"\r\n",
       {{1, pltSim, "1", "a"}, {2, pltSim, "2", "b"}}},
  };
  for (const Row& row : rows) EXPECT_EQ(Loaded(row.bytes), row.entries) << row.name;
}

// A file that is not what was saved is refused whole, naming the line, and the
// book keeps what it had: no line may turn into a record at another location.
TEST(PhoneBookFile, RefusesAFileAtItsFirstBadLine) {
  const std::string good = "1,1,\"0170\",\"Anna\"\r\n";
  // The reasons are exact texts, and every row that fails the same way must give the same text.
  const std::string index =
      "its index is not a location number from 1 to 65535, nor -1 for the "
      "first free one";
  const std::string text = "it is not UTF-8 text (save the file as UTF-8)";
  std::string everyLocation;
  // Fills every location from 1 to 65535, so a following -1 has no free number; that line is
  // number 65536.
  for (int i = 1; i <= 65535; ++i) everyLocation += std::to_string(i) + ",1,\"1\",\"a\"\n";
  struct Row {
    const char* name;
    std::string bytes;
    int32_t line;
    std::string reason;
  };
  const Row rows[] = {
      {"an index that is not a number", good + "x,1,\"1\",\"a\"", 2, index},
      {"an index beyond 32 bits", good + "99999999999999999999,1,\"1\",\"a\"", 2, index},
      {"an index beyond the last location", "65536,1,\"1\",\"a\"", 1, index},
      {"index 0", "0,1,\"1\",\"a\"", 1, index},
      {"a negative index other than -1", "-2,1,\"1\",\"a\"", 1, index},
      {"no index", ",1,\"1\",\"a\"", 1, index},
      {"a list that is not a number", "1,y,\"1\",\"a\"", 1, "its list is not a number from 0 to 6"},
      {"a free number past the last location", everyLocation + "-1,1,\"2\",\"b\"", 65536,
       "no location is free after 65535 for its index -1"},
      {"a list out of range", "1,99,\"1\",\"a\"", 1, "its list is not a number from 0 to 6"},
      {"Latin-1", good + good + "3,1,\"1\",\"J\xFCrgen\"", 3, text},
      {"an overlong form", "1,1,\"1\",\"\xC0\xAF\"", 1, text},
      {"a surrogate in UTF-8", "1,1,\"1\",\"\xED\xA0\x80\"", 1, text},
      {"a cut sequence at the end", "1,1,\"1\",\"a\"\xE2\x82", 1, text},
      {"a zero byte", good + std::string("2,1,\"1\",\"a\0b\"", 13), 2, text},
      {"half a UTF-16 pair",
       Utf16Bytes(u"\uFEFF1,1,\"9\",\"a\"\r\n2,1,\"9\",\"", true) + "\x3D\xD8" +
           Utf16Bytes(u"\"", true),
       2, text},
      {"an odd UTF-16 length", Utf16Bytes(u"\uFEFF1,1,\"9\",\"a\"", true) + "x", 1, text},
      {"a line that is too long", good + std::string(4097, ' '), 2, "it is longer than 4096 bytes"},
      {"a value that is too long", "1,1,\"1\",\"" + std::string(1001, 'a') + "\"", 1,
       "a value is longer than 1000 bytes"},
      {"a file over the limit", good + std::string(4u << 20, '\n'), 0, "it is larger than 4 MiB"},
  };
  // Each row starts from a book holding record 7 and checks that a refused file leaves it
  // unchanged, even when earlier lines were good.
  for (const Row& row : rows) {
    TvxPhoneBook book;
    book.AddRecord(7, u"0170", u"Anna");
    const vx::gsm::PhoneBookFileFault fault = book.LoadFromText(row.bytes);
    EXPECT_EQ(fault.line, row.line) << row.name;
    EXPECT_EQ(fault.reason, row.reason) << row.name;
    EXPECT_EQ(Entries(book), (std::vector<Entry>{{7, pltMem, "0170", "Anna"}})) << row.name;
  }
  // At the limits themselves the file reads.
  const std::string longest = "1,1,\"1\",\"" + std::string(1000, 'a') + "\"";
  EXPECT_EQ(Loaded(longest).size(), 1u);
  EXPECT_EQ(Loaded(longest + std::string(4096 - longest.size(), ' ')).size(), 1u);
}

// Each test gets its own folder, named by process id and test name, so runs do not share files.
// TearDown removes the folder.
class PhoneBookFileOnDisk : public testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("vx_phonebook_" + std::to_string(::getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(PhoneBookFileOnDisk, SaveReplacesTheFileAndLoadReadsItBack) {
  const std::string path = (dir / "book.txt").string();
  // The old content is longer than what is saved, so if SaveToFile did not truncate the file, the
  // leftover bytes would show up as extra lines or a refused load.
  std::ofstream(path) << "a much longer text that was in the file before, and must go\r\n";
  TvxPhoneBook book;
  book.AddRecord(7, u"0170", u"Anna, \"A\"");
  book.SaveToFile(path);

  TvxPhoneBook loaded;
  loaded.LoadFromFile(path);
  EXPECT_EQ(Entries(loaded), Entries(book));
}

// An endless device is read only as far as the limit needs.
TEST_F(PhoneBookFileOnDisk, ReadingStopsJustPastTheLimit) {
  std::string bytes;
  // /dev/zero never ends, so the read has to stop at kPhoneBookFileMaxBytes + 1. That one byte
  // over the limit lets the caller tell the file is too large. A directory is expected to fail.
  ASSERT_TRUE(vx::gsm::ReadPhoneBookFileBytes("/dev/zero", bytes));
  EXPECT_EQ(bytes.size(), vx::gsm::kPhoneBookFileMaxBytes + 1);
  EXPECT_FALSE(vx::gsm::ReadPhoneBookFileBytes(dir.string(), bytes));
}

// A missing file and a directory both leave the book as it was. Saving into folders that do not
// exist must not create them.
TEST_F(PhoneBookFileOnDisk, AFileThatCannotBeReadOrWrittenChangesNothing) {
  TvxPhoneBook book;
  book.AddRecord(7, u"0170", u"Anna");
  book.LoadFromFile((dir / "missing.txt").string());
  book.LoadFromFile(dir.string());
  EXPECT_EQ(Entries(book), (std::vector<Entry>{{7, pltMem, "0170", "Anna"}}));

  book.SaveToFile((dir / "no" / "such" / "folder.txt").string());
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

}  // namespace
