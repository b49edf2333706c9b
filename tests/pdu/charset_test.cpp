// The GSM alphabet, septet packing, octet strings and addresses.
#include <gtest/gtest.h>

#include <random>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include "pdu_test_util.h"

using vx::test::Utf8;

namespace {

// Builds a byte string from numeric GSM codes, so that escape pairs such as 27 followed by a code
// can be written directly.
std::string Codes(std::initializer_list<int> codes) {
  std::string s;
  for (int c : codes) s += static_cast<char>(c);
  return s;
}

TEST(HexToByte, ReadsUpperCaseDigitsOnly) {
  struct Case {
    const char* s;
    int p;
    int expected;
  } cases[] = {
      {"1F", 1, 31}, {"1f", 1, 0}, {"G1", 1, 0}, {"00FF", 3, 255},
      {"A", 1, 0},   {"12", 2, 0}, {"12", 0, 0}, {"12", -5, 0},
  };
  // Positions are 1-based and need two upper-case digits. '00FF' at 3 reads 'FF' = 255. 'A' at 1
  // and '12' at 2 lack a second digit, so they give 0, as do lower case, non-digits and positions
  // of 0 or below.
  for (const auto& c : cases) EXPECT_EQ(HexToByte(c.s, c.p), c.expected) << c.s << " at " << c.p;
}

TEST(SemiOctetToInt, LowNibbleIsTheTensDigit) {
  // 0x21 has low nibble 1 and high nibble 2, read as tens then units to give 12; 0x90 gives 0 tens
  // and 9 units.
  EXPECT_EQ(SemiOctetToInt(0x21), 12);
  EXPECT_EQ(SemiOctetToInt(0x90), 9);
  EXPECT_EQ(SemiOctetToInt(0x99), 99);
}

TEST(GsmAlphabet, EveryCodeOfBothTablesComesBack) {
  for (int code = 0; code < 128; ++code) {
    if (code == 27) continue;
    const std::string g(1, static_cast<char>(code));
    const std::u16string text = GsmToText(g);
    ASSERT_EQ(text.size(), 1u) << code;
    EXPECT_EQ(TextToGsm(text), g) << "code " << code;
  }
  int extensions = 0;
  for (int code = 0; code < 128; ++code) {
    const std::u16string text = GsmToText(Codes({27, code}));
    // Codes without an extension character decode to nothing and are skipped; the count checks
    // that exactly ten codes have one.
    if (text.empty()) continue;
    ++extensions;
    EXPECT_EQ(TextToGsm(text), Codes({27, code})) << "extension code " << code;
  }
  EXPECT_EQ(extensions, 10);
}

TEST(GsmAlphabet, KnownCharacters) {
  struct Case {
    std::u16string text;
    std::string gsm;
  } cases[] = {
      {u"a[b", Codes({0x61, 27, 0x3C, 0x62})},
      {u"\u00E8\u00E0", Codes({0x04, 0x7F})},
      {u"@\u00A3$\u00A5_", Codes({0x00, 0x01, 0x02, 0x03, 0x11})},
      {u"\u00A4", Codes({0x24})},
      {u"\u0394\u03A6\u039E", Codes({0x10, 0x12, 0x1A})},
      {u"5\u20AC", Codes({0x35, 27, 0x65})},
      {u"{}\\~|^\f]",
       Codes({27, 0x28, 27, 0x29, 27, 0x2F, 27, 0x3D, 27, 0x40, 27, 0x14, 27, 0x0A, 27, 0x3E})},
      {u"\r\n", Codes({0x0D, 0x0A})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextToGsm(c.text), c.gsm) << Utf8(c.text);
    EXPECT_EQ(GsmToText(c.gsm), c.text) << Utf8(c.text);
  }
}

TEST(GsmAlphabet, CharactersOutsideBothTablesBecomeQuestionMarks) {
  // Greek small letters, Cyrillic, an emoji (two units), the backtick, and
  // the escape character itself, which would otherwise swallow the next one.
  EXPECT_EQ(TextToGsm(u"\u03B4\u0416\U0001F600`\u001Bx"), "??????x");
}

TEST(GsmAlphabet, BrokenEscapesDecodeToNothing) {
  // An escape followed by a code outside the extension table yields nothing, and an escape as the
  // last byte is dropped.
  EXPECT_EQ(GsmToText(Codes({27, 0x41})), u"");
  EXPECT_EQ(GsmToText(Codes({0x61, 27})), u"a");
}

TEST(Septets, PackHello) {
  // Five septets are 35 bits, which round up to 5 octets, or 10 hex digits.
  EXPECT_EQ(PackSeptets("hello", 0), "E8329BFD06");
  // The eighth character fills the top of the seventh octet.
  EXPECT_EQ(PackSeptets("hellohel", 0).size(), 14u);
  EXPECT_EQ(UnpackSeptets("E8329BFD06", 1, 5, 0), "hello");
  EXPECT_EQ(UnpackSeptets("E8329BFD06", 1, 4, 0), "hell");
  // Three octets hold 24 bits, enough for three whole septets, so asking for five returns 'hel'.
  EXPECT_EQ(UnpackSeptets("E8329B", 1, 5, 0), "hel");
}

TEST(Septets, EveryPhaseUnpacksWhatWasPacked) {
  std::mt19937 random(7);
  for (int phase = 0; phase <= 6; ++phase) {
    for (int length = 0; length <= 24; ++length) {
      std::string g;
      for (int i = 0; i < length; ++i) g += static_cast<char>(random() % 128);
      // As the encoder does: a filler in front, dropped again by unpacking.
      const std::string packed = PackSeptets((phase ? " " : "") + g, phase);
      const int septets = length + (phase ? 1 : 0);
      // The expected size is whole octets of 7 × septets − phase bits. For phase 3 and 5
      // characters there are 6 septets, and (42 − 3 + 7) / 8 = 5 octets, or 10 hex digits.
      EXPECT_EQ(packed.size(), 2 * static_cast<size_t>((7 * septets - phase + 7) / 8))
          << "phase " << phase << " length " << length;
      EXPECT_EQ(UnpackSeptets(packed, 1, septets, phase), g)
          << "phase " << phase << " length " << length;
    }
  }
}

TEST(Ucs2, UnitsBigEndianAndTheSimMarker) {
  EXPECT_EQ(TextToUcs2Hex(u"A\U0001F600"), "0041D83DDE00");
  EXPECT_EQ(Ucs2HexToText("0041D83DDE00", 1), u"A\U0001F600");
  // A leading 80 before three whole units is dropped. The test below shows 80E1660E read as two
  // units, with no marker.
  EXPECT_EQ(Ucs2HexToText("80004100420043", 1), u"ABC");
  EXPECT_EQ(Ucs2HexToText("xx800041", 3), u"A");
  // Whole UCS2 units: 0x80 starts a character.
  EXPECT_EQ(Ucs2HexToText("80E1660E", 1), u"\u80E1\u660E");
  EXPECT_EQ(Ucs2HexToText("xx8012", 3), u"\u8012");
  // A final single octet still becomes a unit of its own, here zero, while a lone hex digit gives
  // nothing.
  EXPECT_EQ(Ucs2HexToText("004100", 1), std::u16string(u"A\0", 2));
  EXPECT_EQ(Ucs2HexToText("0", 1), u"");
  EXPECT_EQ(Ucs2HexToText("xx0042", 3), u"B");
}

TEST(Bytes, LowEightBitsEachWay) {
  // Only the low byte of each unit is written, so U+0141 comes out as 41, the same as 'A'.
  EXPECT_EQ(BytesToHex(u"\u00E8A\u0141"), "E84141");
  EXPECT_EQ(HexToBytes("E84100", 1), std::u16string(u"\u00E8A\0", 3));
  EXPECT_EQ(HexToBytes("E841F", 3), u"A");  // a lone last digit is no octet
}

TEST(IsPhoneNumber, DigitsWithAnOptionalLeadingPlus) {
  // The empty string and a bare '+' count as numbers even without a digit.
  for (auto yes : {u"", u"+", u"+123", u"0123"}) EXPECT_TRUE(IsPhoneNumber(yes)) << Utf8(yes);
  for (auto no : {u"12+3", u"abc", u"+ 1", u"1 2", u"++1"})
    EXPECT_FALSE(IsPhoneNumber(no)) << Utf8(no);
}

TEST(DetectCoding, SevenBitWheneverBothTablesHoldEveryCharacter) {
  struct Case {
    std::u16string text;
    TvxPduCoding coding;
  } cases[] = {
      {u"", pc7bit},
      {u"Hello", pc7bit},
      {u"caf\u00E9 \u00E8\u00FC\u00DF [x] {y}", pc7bit},
      {u"\u20AC5 \u0394", pc7bit},
      {u"\u03B4", pc16bit},
      {u"\u041F\u0440\u0438\u0432\u0435\u0442", pc16bit},
      {u"a`b", pc16bit},
      {u"\U0001F600", pc16bit},
      {u"\u00E2", pc16bit},  // Latin-1, but in neither GSM table
  };
  // 7-bit is chosen when every character is in the basic or extension table. A single character
  // outside both, such as a backtick or â, switches the whole text to 16-bit.
  for (const auto& c : cases) EXPECT_EQ(DetectCoding(c.text), c.coding) << Utf8(c.text);
}

TEST(Address, Encode) {
  struct Case {
    std::u16string text;
    bool serviceCenter;
    const char* expected;
  } cases[] = {
      {u"", false, "00"},
      {u"", true, "00"},
      {u"+", false, "00"},
      {u"+7654321", false, "0791674523F1"},
      {u"+7654321", true, "0591674523F1"},
      {u"98765", false, "05918967F5"},
      {u"1234", true, "03912143"},
      {u"Vodafone", false, "0ED0D637396C7EBBCB"},
      {u"O2", true, "04D04F19"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EncodeAddress(c.text, c.serviceCenter), c.expected) << Utf8(c.text);
}

TEST(Address, Decode) {
  // The length is in digits and the start is 1-based, so the 'xx' before position 3 is skipped.
  EXPECT_EQ(DecodeAddress("8967F5", 1, 6, 0x91), u"98765");
  EXPECT_EQ(DecodeAddress("xx674523F1", 3, 8, 0x91), u"7654321");
  // A digit field that runs past the end stops there.
  EXPECT_EQ(DecodeAddress("6745", 1, 20, 0x81), u"7654");
  EXPECT_EQ(DecodeAddress("D637396C7EBBCB", 1, 14, 0xD0), u"Vodafone");
  EXPECT_EQ(DecodeAddress("4F19", 1, 4, 0xD0), u"O2");
  EXPECT_EQ(DecodeAddress("4F19", 1, 0, 0x91), u"");
}

TEST(TextToDateTime, FixedFieldsAnySeparators) {
  const TDateTime expected = vx::test::MakeDateTime(2010, 5, 24, 14, 3, 0);
  // Fields are read at fixed offsets once the surrounding blanks are trimmed. Seconds are not
  // kept, so 14:03:59 gives 14:03:00.
  EXPECT_DOUBLE_EQ(TextToDateTime(u"2010/05/24,14:03"), expected);
  EXPECT_DOUBLE_EQ(TextToDateTime(u" 2010-05-24 14:03:59\r\n"), expected);
  for (auto bad : {u"", u"2010/05/24", u"2010/02/30,10:00", u"2010/05/24,25:00",
                   u"abcd/05/24,14:03", u"2010/5/24,14:03"})
    EXPECT_EQ(TextToDateTime(bad), 0) << Utf8(bad);
}

}  // namespace
