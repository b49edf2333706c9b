// The phone book reply parsers on the reply shapes of the built-in drivers'
// devices, one table each; rows are named by device and reply form.
#include <gtest/gtest.h>

#include <vxcommlib/gsm/vxgsm_parse.h>
#include <vxcommlib/pdu/vxgsmpdu.h>

namespace {

using vx::gsm::ColumnNumber;
using vx::gsm::PhoneBookColumns;

// Expected for a column passed as 0: the parser was not asked for it.
const ColumnNumber kNotAsked{};
// Expected when a column is asked for but holds no number: the field is missing, is not numeric,
// or the reply is empty.
const ColumnNumber kNoNumber{true, std::nullopt};
// Expected when a column is asked for and holds a number; here the value is 12 for the used count
// in the first row.
ColumnNumber Asked(int32_t value) {
  return {true, value};
}

// Builds the time a call list row is expected to carry, with seconds set to zero; a failed encode
// fails the test and returns 0.
TDateTime At(int year, int month, int day, int hour, int minute) {
  TDateTime t = 0;
  EXPECT_TRUE(vx::TryEncodeDateTime({year, month, day, hour, minute, 0, 0}, t));
  return t;
}

// Gives the UCS-2 hex form in which UCS-2 drivers' devices send names, numbers and time stamps.
std::string Hex(std::u16string_view text) {
  return TextToUcs2Hex(text);
}

// Columns count from 1 after the reply prefix. For "+CPBS: \"SM\",12,250" the fields are "SM" (1),
// 12 (2) and 250 (3). A range field such as "(1-250)" yields its upper end, 250, and "(1-)" yields
// no number.
TEST(GsmPhoneBookParse, MemoryState) {
  struct Row {
    const char* name;
    const char* reply;
    int usedColumn, totalColumn;
    ColumnNumber used, total;
  };
  const Row rows[] = {
      {"Nokia 6230i memory reply", "+CPBS: \"SM\",12,250", 2, 3, Asked(12), Asked(250)},
      {"Siemens MC35i range reply: the range's upper end", "+CPBR: (1-250),40,18", 0, 1, kNotAsked,
       Asked(250)},
      {"a range from 0", "+CPBR: (0-99),20,14", 0, 1, kNotAsked, Asked(99)},
      {"empty phone memory", "+CPBS: \"ME\",0,200", 2, 3, Asked(0), Asked(200)},
      {"one location", "+CPBS: \"FD\",1,1", 2, 3, Asked(1), Asked(1)},
      {"used count missing", "+CPBS: \"SM\",,250", 2, 3, kNoNumber, Asked(250)},
      {"total not a number", "+CPBS: \"SM\",3,x", 2, 3, Asked(3), kNoNumber},
      {"a range without an upper end", "+CPBR: (1-),40,18", 0, 1, kNotAsked, kNoNumber},
      {"no columns: nothing read", "+CPBS: \"SM\",12,250", 0, 0, kNotAsked, kNotAsked},
      {"empty reply", "", 2, 3, kNoNumber, kNoNumber},
  };
  for (const Row& r : rows) {
    // A column of 0 leaves its value not asked even when the reply has that field, as the "no
    // columns" row shows.
    const vx::gsm::PhoneBookState state = vx::gsm::ParseCpbs(r.reply, r.usedColumn, r.totalColumn);
    EXPECT_EQ(state.used, r.used) << r.name;
    EXPECT_EQ(state.total, r.total) << r.name;
  }
}

// For "+CPBR: (1-250),40,18", column 2 is the longest number (40) and column 3 the longest name
// (18). A reply with only two fields gives no number for column 3.
TEST(GsmPhoneBookParse, Limits) {
  struct Row {
    const char* name;
    const char* reply;
    int numberColumn, textColumn;
    ColumnNumber maxNumber, maxText;
  };
  const Row rows[] = {
      {"Nokia 6230i", "+CPBR: (1-250),40,18", 2, 3, Asked(40), Asked(18)},
      {"a device without the name length", "+CPBR: (1-10),20", 2, 3, Asked(20), kNoNumber},
      {"lengths not numbers", "+CPBR: (1-10),a,b", 2, 3, kNoNumber, kNoNumber},
      {"no columns", "+CPBR: (1-250),40,18", 0, 0, kNotAsked, kNotAsked},
  };
  for (const Row& r : rows) {
    const vx::gsm::PhoneBookLimits limits =
        vx::gsm::ParseCpbrLimits(r.reply, r.numberColumn, r.textColumn);
    EXPECT_EQ(limits.maxNumber, r.maxNumber) << r.name;
    EXPECT_EQ(limits.maxText, r.maxText) << r.name;
  }
}

TEST(GsmPhoneBookParse, Record) {
  // The four column numbers are index, number, name and time, with 0 meaning the column is not
  // read. Adding 100 to a column marks it as UCS-2 hex: 104 is field 4 in hex, and the call list
  // layout reads index 1, number 3, name 5 and time 6.
  constexpr PhoneBookColumns kPlain{1, 2, 4, 0};
  constexpr PhoneBookColumns kUcs2Name{1, 2, 104, 0};
  constexpr PhoneBookColumns kUcs2Both{1, 102, 104, 0};
  constexpr PhoneBookColumns kUcs2CallList{1, 103, 105, 106};
  struct Row {
    const char* name;
    std::string reply;
    PhoneBookColumns columns;
    bool found;
    vx::gsm::Number index;
    std::u16string number, text;
    TDateTime dateTime;
    // The set the device was switched to: it decides how the name reads.
    const char* charset = "";
  };
  // A row is found only when it has a number or a name. Rows with an empty reply, with both fields
  // empty, or with too few fields give no item. An unreadable index gives nullopt but still a
  // found item. An unreadable time leaves 0.
  const Row rows[] = {
      {"Nokia 7110 plain", "+CPBR: 1,\"+4930123\",145,\"Anna\"", kPlain, true, 1, u"+4930123",
       u"Anna", 0},
      {"Siemens MC35i name in UCS-2", "+CPBR: 7,\"0301234\",129,\"" + Hex(u"Ärne") + "\"",
       kUcs2Name, true, 7, u"0301234", u"Ärne", 0},
      {"Wavecom SIM name with the 80 marker", "+CPBR: 2,\"123\",129,\"80" + Hex(u"日本") + "\"",
       kUcs2Name, true, 2, u"123", u"日本", 0},
      {"Sony Ericsson T630 number in UCS-2 too",
       "+CPBR: 3,\"" + Hex(u"+4911") + "\",145,\"" + Hex(u"Bob") + "\"", kUcs2Both, true, 3,
       u"+4911", u"Bob", 0},
      {"Siemens A65 missed call with its time",
       "+CPBR: 1,1,\"" + Hex(u"+4977") + "\",145,\"" + Hex(u"Cy") + "\",\"" +
           Hex(u"2024/05/17,14:30:00") + "\"",
       kUcs2CallList, true, 1, u"+4977", u"Cy", At(2024, 5, 17, 14, 30)},
      {"call list entry without a name",
       "+CPBR: 2,1,\"" + Hex(u"555") + "\",129,\"\",\"" + Hex(u"2023/12/31,23:59:00") + "\"",
       kUcs2CallList, true, 2, u"555", u"", At(2023, 12, 31, 23, 59)},
      {"unreadable time stamp",
       "+CPBR: 3,1,\"" + Hex(u"555") + "\",129,\"\",\"" + Hex(u"yesterday") + "\"", kUcs2CallList,
       true, 3, u"555", u"", 0},
      {"name holding a comma and a parenthesis", "+CPBR: 4,\"555\",129,\"Smith, J (work)\"", kPlain,
       true, 4, u"555", u"Smith, J (work)", 0},
      {"name only", "+CPBR: 5,\"\",129,\"Voicemail\"", kPlain, true, 5, u"", u"Voicemail", 0},
      {"index not a number", "+CPBR: x,\"555\",129,\"A\"", kPlain, true, std::nullopt, u"555", u"A",
       0},
      {"no prefix", "6,\"555\",129,\"B\"", kPlain, true, 6, u"555", u"B", 0},
      {"empty location", "", kPlain, false, 0, u"", u"", 0},
      {"neither number nor name", "+CPBR: 5,\"\",129,\"\"", kPlain, false, 0, u"", u"", 0},
      {"columns beyond the line", "+CPBR: 5", kPlain, false, 0, u"", u"", 0},
      {"Nokia 7110 name in PCCP437 under a UCS-2 column", "+CPBR: 1,\"555\",129,\"Zo\x89 \x81\"",
       kUcs2Name, true, 1, u"555", u"Zoë ü", 0, "PCCP437"},
      {"Wavecom name in GSM codes", "+CPBR: 1,\"555\",129,\"Zo\x05 \x7E\x1B\x65\"", kUcs2Name, true,
       1, u"555", u"Zoé ü€", 0, "GSM"},
      {"GSM: the SIM's 80 form still reads", "+CPBR: 2,\"123\",129,\"80" + Hex(u"日本") + "\"",
       kUcs2Name, true, 2, u"123", u"日本", 0, "GSM"},
      {"GSM: the 80 form of a plain column is a name", "+CPBR: 2,\"123\",129,\"80123456\"", kPlain,
       true, 2, u"123", u"80123456", 0, "GSM"},
      {"UCS-2 under a plain column", "+CPBR: 3,\"555\",129,\"" + Hex(u"Zoë") + "\"", kPlain, true,
       3, u"555", u"Zoë", 0, "UCS2"},
      {"IRA: a byte past seven bits", "+CPBR: 4,\"555\",129,\"Zo\xEB\"", kUcs2Name, true, 4, u"555",
       u"Zo?", 0, "IRA"},
      {"8859-1", "+CPBR: 4,\"555\",129,\"Zo\xEB\"", kUcs2Name, true, 4, u"555", u"Zoë", 0,
       "8859-1"},
      {"UTF-8", "+CPBR: 4,\"555\",129,\"Zo\xC3\xAB\"", kUcs2Name, true, 4, u"555", u"Zoë", 0,
       "UTF-8"},
      {"a set not known: the column decides", "+CPBR: 5,\"555\",129,\"" + Hex(u"Ann") + "\"",
       kUcs2Name, true, 5, u"555", u"Ann", 0, "HEX"},
  };
  // ASSERT stops this test at the first mismatch in found, so item is never dereferenced when it
  // is expected but absent. Rows expected to be absent skip the field checks.
  for (const Row& r : rows) {
    const std::optional<vx::gsm::PhoneBookItem> item =
        vx::gsm::ParseCpbr(r.reply, r.columns, r.charset);
    ASSERT_EQ(item.has_value(), r.found) << r.name;
    if (!item) continue;
    EXPECT_EQ(item->index, r.index) << r.name;
    EXPECT_EQ(item->number, r.number) << r.name;
    EXPECT_EQ(item->text, r.text) << r.name;
    // The time is compared as a double; rows without a time column expect 0.
    EXPECT_DOUBLE_EQ(item->dateTime, r.dateTime) << r.name;
  }
}

// CharsetSelected maps a sent line and the current set to the name of the set that line selects.
// It returns nullopt for any line that is not a set command, such as the query or a read.
TEST(GsmPhoneBookParse, CharsetSelected) {
  struct Row {
    const char* line;
    const char* current;
    std::optional<std::string> selected;
  };
  // The command and the name match in any case, and the quotes are optional. Only while the
  // current set is UCS2 is a hex name read as UCS-2 hex; under GSM the same text is returned
  // unchanged as the set's name.
  const Row rows[] = {
      {"AT+CSCS=\"UCS2\"\r", "", "UCS2"},
      {"at+cscs=\"pccp437\"\r", "GSM", "PCCP437"},
      {"AT+CSCS=GSM\r", "UCS2", "GSM"},
      // Sony Ericsson: once in UCS2 the name of the set is hex-coded too.
      {"AT+CSCS=\"005500540046002D0038\"\r", "UCS2", "UTF-8"},
      {"AT+CSCS=\"005500540046002D0038\"\r", "GSM", "005500540046002D0038"},
      {"AT+CSCS?\r", "", std::nullopt},
      {"AT+CPBR=1\r", "", std::nullopt},
  };
  // The line itself labels a failing row, since these rows have no name field.
  for (const Row& r : rows)
    EXPECT_EQ(vx::gsm::CharsetSelected(r.line, r.current), r.selected) << r.line;
}

}  // namespace
