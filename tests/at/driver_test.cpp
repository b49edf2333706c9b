// Fields, the driver text parser, includes and embedded texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "at_test_util.h"

using vxtest::Dump;
using Lines = std::vector<std::string>;

namespace {

// One row of the ExtractField table: the text, the field number counted from 1, and the field
// expected back. A number of 0, or one past the last field, gives an empty string.
struct FieldCase {
  std::string text;
  int n;
  std::string field;
};

// From these rows, fields split at commas outside quotes and parentheses, and the quote and
// parenthesis characters are dropped. Blanks at the ends are trimmed, empty fields still count
// (",,x" has "x" third), and a carriage return ends the scan, so nothing after the first CR is
// ever a field.
TEST(ExtractField, Table) {
  const FieldCase cases[] = {
      {"gsmSMSMemWrite, 1,\"ME\"", 1, "gsmSMSMemWrite"},
      {"gsmSMSMemWrite, 1,\"ME\"", 2, "1"},
      {"gsmSMSMemWrite, 1,\"ME\"", 3, "ME"},
      {"gsmSMSMemWrite, 1,\"ME\"", 4, ""},
      {"+CPBR: (1-250),40,14", 1, "+CPBR: 1-250"},
      {"+CPBR: (1-250),40,14", 2, "40"},
      {"a,\"x,y\",b", 2, "x,y"},
      {"a,\"x,y\",b", 3, "b"},
      {"ab\"c,d\"ef,g", 1, "abc,def"},  // text outside quotes stays with the quoted part
      {"(\"a,b\"),c", 1, "\"a,b\""},    // no nesting: quotes inside parentheses are text
      {"(\"a,b\"),c", 2, "c"},
      {"\"a,b", 1, "a,b"},  // an unclosed quote runs to the end
      {"\"a,b", 2, ""},
      {"  x ,  \" padded \"  ", 2, "padded"},  // blanks at the ends of a quoted part are lost
      {"+CSQ: 20,99\r\n\r\nOK\r\n", 2, "99"},  // a carriage return ends the scan
      {"+CSQ: 20,99\r\n\r\nOK\r\n", 3, ""},
      {"a\rb,c", 2, ""},
      {"a,b", 0, ""},
      {"", 1, ""},
      {",,x", 3, "x"},
  };
  // The streamed text and field number name the failing row.
  for (const auto& c : cases)
    EXPECT_EQ(ExtractField(c.text, c.n), c.field) << '"' << c.text << "\" field " << c.n;
}

// A driver text and the Dump lines it should give: commands first, then settings, then responses.
struct ParseCase {
  std::string text;
  Lines dump;
};

const std::string kZeros = "0,0,0,0,0,0,0,0";
// The array holds a zero byte inside. sizeof minus one drops only the terminator, so the string
// keeps the inner zero, and the parser must stop there without reaching gsmC.
const char kZeroInside[] = "HKR,gsmA,\"a\",1\nHKR,gsmB,\"b\",1\0HKR,gsmC,\"c\",1";

// Only HKR lines count, with any letter case. A command's columns are its order (0 when missing),
// its expected reply, then up to eight data bytes. A response takes order 1 when missing, and its
// text has its macros expanded. In gsmSig, "03" gives order 3 and "x" gives reply 0; 300 keeps its
// low byte (300-256=44), -1 gives 255 and +7 gives 7. 99999999999 gives 0, not its low byte, and
// so do the blank and "1 2".
TEST(DriverParser, LineKinds) {
  const ParseCase cases[] = {
      {"HKR, gsmCallVoice, \"ATDT<CallPhoneNumber><sem><cr>\", 1 ; voice call",
       {"C gsmCallVoice|ATDT<CallPhoneNumber><sem><cr>|1|0|" + kZeros}},
      // Comments know nothing of quotes.
      {"HKR, gsmX, \"AT+A;B\", 2", {"C gsmX|AT+A|0|0|" + kZeros}},
      {"HKR, gsmX, \"http://x\", 2", {"C gsmX|http:|0|0|" + kZeros}},
      {"HKR, gsmPhoneBookWrite, "
       "\"AT+CPBW=<PhBkRecNo>,<q><PhBkPhone><q>,,<q><PhBkNameU><q><cr>\", 3 // write record",
       {"C gsmPhoneBookWrite|AT+CPBW=<PhBkRecNo>,<q><PhBkPhone><q>,,<q><PhBkNameU><q><cr>|3|0|" +
        kZeros}},
      {";HKR, Responses, \"<cr><lf>OK<cr><lf>\", 1, 0", {}},
      {"  // HKR, gsmInit, \"AT<cr>\", 1", {}},
      {"HKLM, gsmInit, \"AT<cr>\", 1", {}},
      {"HKR, gsmInit, \"AT<cr>\"", {"C gsmInit|AT<cr>|0|0|" + kZeros}},
      {"HKR, gsmSendSMSPdu, \"AT+CMGS=<SMSLen><cr>\", 2,101",
       {"C gsmSendSMSPdu|AT+CMGS=<SMSLen><cr>|2|101|" + kZeros}},
      {"HKR, gsmPhoneBookRead, \"AT+CPBR=<PhBkRecNo><cr>\", 2,0,1,2,104",
       {"C gsmPhoneBookRead|AT+CPBR=<PhBkRecNo><cr>|2|0|1,2,104,0,0,0,0,0"}},
      // Low 8 bits of each column; non-numbers and blanks give the default.
      {"HKR, gsmSig, \"AT+CSQ<cr>\", 03, x, 300, -1, +7, 99999999999, , 1 2",
       {"C gsmSig|AT+CSQ<cr>|3|0|44,255,7,0,0,0,0,0"}},
      {"HKR, Responses, \"<cr><lf>RING<cr><lf>\"", {"R \r\nRING\r\n|1|0|0"}},
      {"hkr, RESPONSES, \"<CR><Lf>+CMT:\", 1, 107, 01", {"R \r\n+CMT:|1|107|1"}},
      {"HKR, Responses, \"<cr><lf>ERROR<cr><lf>\", 1, 03, 00, 00,00,00,00, 00,00,00,00",
       {"R \r\nERROR\r\n|1|3|0"}},
      {"HKR, Responses", {"R |1|0|0"}},
      {"HKR, Settings, gsmPhoneBookMem, 2,\"LD\",1,103,105,106",
       {"S gsmPhoneBookMem|2|LD|1,103,105,106,0,0,0,0"}},
      {"HKR, settings, gsmSMSMemRead, 1, \"SM<cr>\"", {"S gsmSMSMemRead|1|SM<cr>|" + kZeros}},
      {"\tHKR,gsmA,\"a\",1\r\n\r\nHKR,gsmA,\"b\",1\rHKR,gsmA,\"c\",1\n",
       {"C gsmA|a|1|0|" + kZeros, "C gsmA|b|1|0|" + kZeros, "C gsmA|c|1|0|" + kZeros}},
      // The text ends at its first zero byte.
      {std::string(kZeroInside, sizeof kZeroInside - 1),
       {"C gsmA|a|1|0|" + kZeros, "C gsmB|b|1|0|" + kZeros}},
  };
  // Each case gets a fresh driver, because loading appends to what a driver already holds.
  for (const auto& c : cases) {
    TvxCustomATDriver driver;
    // Loading succeeds even when every line is a comment or is skipped.
    EXPECT_TRUE(driver.LoadFromString(c.text));
    EXPECT_EQ(Dump(driver), c.dump) << c.text;
  }
}

// The included embedded text adds gsmShared between gsmA and gsmB, and a RING response with tag 8.
// That response lands after all the commands because responses are a list of their own. The
// keyword and name ignore case and blanks, even inside the word, and may follow "HKR,".
TEST(DriverParser, IncludesLandInPlaceWhateverTheirSpelling) {
  const std::string common = "C gsmShared|AT+SHARED<cr>|1|0|" + kZeros;
  const std::string ring = "R \r\nRING\r\n|1|8|0";
  for (const char* include :
       {"Include = vxtest_common", "INCLUDE=VXTEST_COMMON", "  in clude =  vxtest_Common\t",
        "HKR, Include = vxtest_common", "HKR, x, \"a\" ; Include = vxtest_common"}) {
    TvxCustomATDriver driver;
    driver.LoadFromString(std::string("HKR, gsmA, \"1\", 1\n") + include + "\nHKR, gsmB, \"2\", 1");
    // Behind a ';' the include is a comment, so that line is just command x with no order column,
    // giving order 0.
    const bool cut = std::string(include).find(';') != std::string::npos;
    const Lines expected =
        cut ? Lines{"C gsmA|1|1|0|" + kZeros, "C x|a|0|0|" + kZeros, "C gsmB|2|1|0|" + kZeros}
            : Lines{"C gsmA|1|1|0|" + kZeros, common, "C gsmB|2|1|0|" + kZeros, ring};
    EXPECT_EQ(Dump(driver), expected) << include;
  }
}

// An unknown name, an empty embedded text and an include with no name each add nothing, and
// loading still succeeds.
TEST(DriverParser, MissingAndEmptyIncludesAddNothing) {
  TvxCustomATDriver driver;
  EXPECT_TRUE(driver.LoadFromString("Include = vxtest_nowhere\nInclude=vxtest_empty\nInclude="));
  EXPECT_TRUE(Dump(driver).empty());
}

// A text that includes itself contributes its own line once: the nested repeat is refused rather
// than recursing. The a/b loop yields each of its commands once, then the outer text goes on with
// gsmEnd.
TEST(DriverParser, AnIncludeCycleIsRefused) {
  TvxCustomATDriver self;
  self.LoadFromString("Include = vxtest_self");
  EXPECT_EQ(Dump(self), (Lines{"C gsmSelf|AT+SELF<cr>|1|0|" + kZeros}));

  TvxCustomATDriver loop;
  loop.LoadFromString("Include = vxtest_loop_a\nHKR, gsmEnd, \"AT<cr>\", 1");
  EXPECT_EQ(Dump(loop), (Lines{"C gsmA|AT+A<cr>|1|0|" + kZeros, "C gsmB|AT+B<cr>|1|0|" + kZeros,
                               "C gsmEnd|AT<cr>|1|0|" + kZeros}));

  // The same text may still be included twice in a row: only a cycle is refused.
  TvxCustomATDriver twice;
  // Two includes one after the other are not nested, so neither is refused and the command appears
  // twice.
  twice.LoadFromString("Include = vxtest_self\nInclude = vxtest_self");
  EXPECT_EQ(Dump(twice).size(), 2u);
}

// A second load appends to all three lists. The raw list strings keep each line without its
// leading keywords.
TEST(DriverParser, TextsAppendAndClearAllEmpties) {
  TvxCustomATDriver driver;
  driver.LoadFromString("HKR, gsmA, \"1\", 1\nHKR, Responses, \"OK\", 1, 0");
  driver.LoadFromString("HKR, gsmB, \"2\", 1\nHKR, Settings, gsmS, 1, \"x\"");
  EXPECT_EQ(Dump(driver), (Lines{"C gsmA|1|1|0|" + kZeros, "C gsmB|2|1|0|" + kZeros,
                                 "S gsmS|1|x|" + kZeros, "R OK|1|0|0"}));
  // For commands, only "HKR, " is dropped and the name stays; for responses, the "Responses, "
  // column goes too.
  EXPECT_EQ(driver.slCommands().Strings(1), "gsmB, \"2\", 1");
  EXPECT_EQ(driver.slResponses().Strings(0), "\"OK\", 1, 0");
  driver.ClearAll();
  EXPECT_TRUE(Dump(driver).empty());
  // After ClearAll, indexing an emptied list throws instead of returning null.
  EXPECT_THROW(driver.GetCommands(0), EvxListIndexError);
}

TEST(DriverParser, IndexOfCommandTakesTheFirstMatch) {
  TvxCustomATDriver driver;
  driver.LoadFromString(
      "HKR, gsmA, \"a1\", 1\nHKR, gsmA, \"a1bis\", 1\nHKR, gsmA, \"a2\", 2\n"
      "HKR, Settings, gsmM, 1, \"SM\"\nHKR, Settings, gsmM, 2, \"ME\"");
  // Every id is 0 until a processor gives the names their numbers.
  EXPECT_EQ(TvxCustomATDriver::IndexOfCommand(driver.slCommands(), 0, 1), 0);
  // The arguments are the list, the id, then the order. The first entry matching both wins, so the
  // duplicate "a1bis" at index 1 is never found.
  EXPECT_EQ(TvxCustomATDriver::IndexOfCommand(driver.slCommands(), 0, 2), 2);
  EXPECT_EQ(TvxCustomATDriver::IndexOfCommand(driver.slCommands(), 0, 3), -1);
  // No command has id 5 while all ids are still 0.
  EXPECT_EQ(TvxCustomATDriver::IndexOfCommand(driver.slCommands(), 5, 1), -1);
  EXPECT_EQ(driver.IndexOfSetting(0, 2), 1);
}

TEST(EmbeddedTexts, LookupIgnoresCase) {
  const std::string text = LoadResourceText("VXTEST_COMMON");
  EXPECT_NE(text.find("gsmShared"), std::string::npos);
  EXPECT_EQ(LoadResourceText("vxtest_common"), text);
  // An empty text and an unknown name both give "", so a caller cannot tell them apart.
  EXPECT_EQ(LoadResourceText("vxtest_empty"), "");
  EXPECT_EQ(LoadResourceText("no such text"), "");
}

class DriverFile : public ::testing::Test {
 protected:
  ~DriverFile() override { ::unlink(path.c_str()); }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete before it is loaded.
  void Write(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  // The process id in the name keeps parallel test processes from sharing the file; the destructor
  // unlinks it.
  std::string path = ::testing::TempDir() + "vxat_driver_" + std::to_string(::getpid()) + ".inf";
};

// The same line comes in four encodings, and each must load as the UTF-8 text. The UTF-16 copies
// are built by widening each byte of a Latin-1 copy, which is correct here only because every
// character is below 0x100.
TEST_F(DriverFile, ByteOrderMarksSelectTheEncoding) {
  const std::string line = "HKR, gsmA, \"AT\xC3\xA9<cr>\", 1\r\n";  // é as UTF-8
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (char c : std::string("HKR, gsmA, \"AT\xE9<cr>\", 1\r\n")) {
    // Little-endian puts the low byte first; big-endian puts it second.
    le += {c, '\0'};
    be += {'\0', c};
  }

  for (const std::string& bytes : {line, "\xEF\xBB\xBF" + line, le, be}) {
    Write(bytes);
    TvxCustomATDriver driver;
    ASSERT_TRUE(driver.LoadFromFile(path));
    ASSERT_EQ(driver.slCommands().Count(), 1);
    EXPECT_EQ(driver.GetCommands(0)->fCommand, "AT\xC3\xA9<cr>");
  }
}

// A missing file and a directory both fail to load and leave the command loaded before them in
// place.
TEST_F(DriverFile, AnUnreadableFileKeepsWhatTheDriverHad) {
  TvxCustomATDriver driver;
  driver.LoadFromString("HKR, gsmA, \"1\", 1");
  EXPECT_FALSE(driver.LoadFromFile(path + ".missing"));
  EXPECT_FALSE(driver.LoadFromFile(::testing::TempDir()));
  EXPECT_EQ(driver.slCommands().Count(), 1);
}

}  // namespace
