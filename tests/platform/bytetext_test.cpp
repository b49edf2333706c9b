/*
 * Table-driven tests of the byte-text helpers Trim, Lower, Upper, EqualNoCase, NextWord and
 * SplitLines on string_views. PrintToString in the failure messages shows control bytes and
 * embedded zeros visibly.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <vxcommlib/platform/bytetext.h>

namespace {

using namespace std::literals;

// Plain Trim drops spaces and ASCII control bytes (\x01, \x1A, \0, CR, LF) from both ends only.
// The single-character form drops just that character.
TEST(ByteText, TrimDropsBlanksAndControlsAtTheEndsOnly) {
  struct Case {
    std::string_view in;
    std::string_view all;     // Trim(in)
    std::string_view spaces;  // Trim(in, ' ')
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n", "", "\t\r\n"},
      {"  OK\r\n", "OK", "OK\r\n"},
      {"\x01+CSQ: 20,99\x1A", "+CSQ: 20,99", "\x01+CSQ: 20,99\x1A"},
      {" a  b ", "a  b", "a  b"},
      // Bytes above 127 are text (UTF-8, Latin-1), never blanks.
      {"\xA0\xC3\xA9 \xFF", "\xA0\xC3\xA9 \xFF", "\xA0\xC3\xA9 \xFF"},
      {"\0x\0"sv, "x", "\0x\0"sv},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vx::Trim(c.in), c.all) << testing::PrintToString(c.in);
    EXPECT_EQ(vx::Trim(c.in, ' '), c.spaces) << testing::PrintToString(c.in);
  }
  // A view into the argument: nothing is copied on the reply path.
  const std::string_view reply = "\r\n+CMGS: 7\r\n";
  // Two bytes past the start of reply means the result is a subview, not a copy.
  EXPECT_EQ(vx::Trim(reply).data(), reply.data() + 2);
}

// Only A–Z and a–z change case; UTF-8 bytes such as those of ü and ß pass through.
TEST(ByteText, CaseChangesAsciiLettersOnly) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AT+Cmgf=1", "at+cmgf=1", "AT+CMGF=1"},
      {"@[`{", "@[`{", "@[`{"},
      {"Gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F", "GR\xC3\xBC\xC3\x9F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vx::Lower(c.in), c.lower) << c.in;
    EXPECT_EQ(vx::Upper(c.in), c.upper) << c.in;
    // Holds even for rows with no letters, since lower and upper are then identical.
    EXPECT_TRUE(vx::EqualNoCase(c.lower, c.upper)) << c.in;
  }
  struct Pair {
    std::string_view a, b;
    bool equal;
  };
  const Pair pairs[] = {
      {"Responses", "RESPONSES", true},
      {"SM", "SMS", false},
      // Neighbours of the letters differ from them by the case bit as well.
      {"[", "{", false},
      {"@", "`", false},
      {"\xC3\xA9", "\xC3\x89", false},
  };
  for (const Pair& p : pairs) EXPECT_EQ(vx::EqualNoCase(p.a, p.b), p.equal) << p.a << " " << p.b;
}

// The word ends at the first blank (space, tab, \v, CR, LF). rest skips blanks on both sides but
// keeps the ones inside, as in "+4912345   Hello  there".
TEST(ByteText, NextWordSplitsAtBlanksAndKeepsTheRestsInnerBlanks) {
  struct Case {
    std::string_view in, word, rest;
  };
  const Case cases[] = {
      {"", "", ""},
      {"   ", "", ""},
      {"quit", "quit", ""},
      {"  sms\t+4912345   Hello  there \r\n", "sms", "+4912345   Hello  there"},
      {"a\vb", "a", "b"},
      // Control characters other than the blanks belong to the word.
      {"\x01x y", "\x01x", "y"},
  };
  for (const Case& c : cases) {
    std::string_view rest = c.in;
    EXPECT_EQ(vx::NextWord(rest), c.word) << testing::PrintToString(c.in);
    EXPECT_EQ(rest, c.rest) << testing::PrintToString(c.in);
  }
}

// CR LF, LF and a lone CR each end a line. A final break adds no empty line, "\r\r\n" yields one
// empty line, and "\n\r" counts as two breaks.
TEST(ByteText, SplitLinesTakesEveryLineBreakConvention) {
  struct Case {
    std::string_view in;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\r\n", {""}},
      {"one", {"one"}},
      {"one\r\ntwo\nthree\rfour", {"one", "two", "three", "four"}},
      {"one\r\n", {"one"}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"one\r\r\ntwo", {"one", "", "two"}},
      {"one\n\r", {"one", ""}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vx::SplitLines(c.in), c.lines) << testing::PrintToString(c.in);
}

}  // namespace
