// Building PDUs: fields, coding, cutting into parts, headers and time fields.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include "pdu_test_util.h"

using vx::test::Decoded;
using vx::test::EncodeAllParts;
using vx::test::MakeDateTime;
using vx::test::UserDataOf;
using vx::test::Utf8;

namespace {

// One SMS-SUBMIT with no service centre ("00"), first octet 0x11 (submit, relative validity),
// reference 0, destination of 7 digits of type 0x91 written as swapped semi-octets with an F
// filler, PID 0, DCS 0, validity octet 0xAA (four days), UDL 5 and "hello" packed into five
// octets.
constexpr char kHello[] = "0011000791674523F10000AA05E8329BFD06";

// Builds a message with the false constructor argument, as every submit below is built, and sets
// the destination before the text.
TvxPduSms Outgoing(std::u16string_view text, std::u16string_view phone = u"+7654321") {
  TvxPduSms sms(false);
  sms.SetPhone(phone);
  sms.SetText(text);
  return sms;
}

// Each case changes one setting and expects kHello with only that field altered: SetConfirm turns
// 0x11 into 0x31, SetAlert turns DCS 00 into 10, ttlNone gives first octet 01 and drops the AA
// octet. The service centre's length 05 counts octets (type plus four), while the destination's 07
// counts digits.
TEST(Encode, HelloAndItsFlags) {
  struct Case {
    const char* name;
    void (*change)(TvxPduSms&);
    const char* expected;
  } cases[] = {
      {"defaults", [](TvxPduSms&) {}, kHello},
      {"status report requested", [](TvxPduSms& s) { s.SetConfirm(true); },
       "0031000791674523F10000AA05E8329BFD06"},
      {"flash", [](TvxPduSms& s) { s.SetAlert(true); }, "0011000791674523F10010AA05E8329BFD06"},
      {"no validity", [](TvxPduSms& s) { s.SetTTLType(ttlNone); },
       "0001000791674523F1000005E8329BFD06"},
      {"message reference", [](TvxPduSms& s) { s.SetRefId(0x2A); },
       "00112A0791674523F10000AA05E8329BFD06"},
      {"service centre", [](TvxPduSms& s) { s.SetServiceCenter(u"+7654321"); },
       "0591674523F111000791674523F10000AA05E8329BFD06"},
  };
  for (const auto& c : cases) {
    TvxPduSms sms(false);
    // The change is made before phone and text, so the expected PDUs also show that these settings
    // outlast the later setters.
    c.change(sms);
    sms.SetPhone(u"+7654321");
    sms.SetText(u"hello");
    EXPECT_EQ(sms.AsPDU(), c.expected) << c.name;
    EXPECT_FALSE(sms.IsEmpty());
  }
}

TEST(Encode, EmptyAddresses) {
  // No service centre is "00"; a destination keeps its type octet.
  TvxPduSms sms = Outgoing(u"hello", u"");
  // The destination "0081" is zero digits with type 0x81. Without a leading "+" the number is not
  // marked international.
  EXPECT_EQ(sms.AsPDU(), "00110000810000AA05E8329BFD06");
  EXPECT_EQ(Decoded(sms.AsPDU()).Text(), u"hello");
}

// With pcAuto the coding is chosen from the text; a forced coding is kept. A forced 7-bit text
// that cannot be shown in the alphabet becomes "?".
TEST(Encode, CodingFollowsTheText) {
  struct Case {
    std::u16string text;
    TvxPduCoding forced;
    TvxPduCoding coding;
    const char* userData;  // DCS through user data
    std::u16string decoded;
  } cases[] = {
      // Accented letters of the GSM alphabet stay 7-bit unless 8-bit is asked for.
      {u"\u00E8", pcAuto, pc7bit, "00AA0104", u"\u00E8"},
      {u"\u00E8", pc8bit, pc8bit, "04AA01E8", u"\u00E8"},
      {u"\u0416", pcAuto, pc16bit, "08AA020416", u"\u0416"},
      {u"\u0416", pc16bit, pc16bit, "08AA020416", u"\u0416"},
      {u"a", pc16bit, pc16bit, "08AA020061", u"a"},
      // A forced 7-bit text keeps what the alphabet has and marks the rest.
      {u"a\u0416b", pc7bit, pc7bit, "00AA03E19F18", u"a?b"},
  };
  for (const auto& c : cases) {
    TvxPduSms sms(false);
    sms.SetCoding(c.forced);
    sms.SetPhone(u"1");
    sms.SetText(c.text);
    EXPECT_EQ(sms.Coding(), c.coding) << Utf8(c.text);
    const std::string pdu = sms.AsPDU();
    // With phone "1" the first 14 hex digits are "00", "11", "00", length "01", type "81", digit
    // octet "1F" and PID "00", so what remains starts at the DCS.
    EXPECT_EQ(pdu.substr(14), c.userData) << Utf8(c.text);
    EXPECT_EQ(Decoded(pdu).Text(), c.decoded) << Utf8(c.text);
  }
}

using vx::test::Capacity;

// Each vx::test::kCapacities entry gives a coding, a port type and two unit counts: what fits one
// message (single) and what fits each part of a cut one (each).
class CutCapacity : public testing::TestWithParam<Capacity> {};

TEST_P(CutCapacity, PartsHoldTheirShareAndNoMore) {
  const Capacity c = GetParam();
  // A character outside the GSM alphabet is one UCS2 unit, and 'a' is one 7-bit or 8-bit unit, so
  // the length counts units.
  const char16_t unit = c.coding == pc16bit ? u'\u0416' : u'a';
  // Lengths on both sides of each boundary: single fits one message, one more needs two parts, 2 *
  // each fills two parts exactly and one more needs a third.
  const std::pair<int, int> lengthAndParts[] = {
      {c.single, 1}, {c.single + 1, 2}, {2 * c.each, 2}, {2 * c.each + 1, 3}};
  for (const auto& [length, parts] : lengthAndParts) {
    TvxPduSms sms(false);
    sms.SetCoding(c.coding);
    sms.SetAutoCutText(true);
    sms.SetPortType(c.port);
    sms.SetPortDest(0x0B84);
    sms.SetPortSrc(0x23F0);
    sms.SetPhone(u"+123456789012");
    sms.SetText(std::u16string(length, unit));
    ASSERT_EQ(sms.PartCount(), parts) << length << " units";

    for (const std::string& pdu : EncodeAllParts(sms)) {
      const auto ud = UserDataOf(pdu);
      const int octets = static_cast<int>(ud.hex.size() / 2);
      // 140 octets is the most user data an SMS can carry.
      EXPECT_LE(octets, 140) << pdu;
      // For 7-bit the UDL counts septets, so the octets are its ceiling times 7/8. For example UDL
      // 160 gives (1120 + 7) / 8 = 140. Otherwise the UDL counts octets.
      EXPECT_EQ(c.coding == pc7bit ? (ud.udl * 7 + 7) / 8 : ud.udl, octets) << pdu;
    }
    sms.SetPartNumber(1);
    // The header is not text, so part 1 decodes to the whole text when uncut, or else to exactly
    // `each` units.
    EXPECT_EQ(Decoded(sms.AsPDU()).Text().size(), static_cast<size_t>(parts == 1 ? length : c.each))
        << length << " units";
  }
}

INSTANTIATE_TEST_SUITE_P(ByCodingAndPort, CutCapacity, testing::ValuesIn(vx::test::kCapacities));

// 161 units are one more than a single 7-bit message holds, so they are cut into 153 and 8.
TEST(Encode, ConcatenatedPartsCarryTheirHeader) {
  TvxPduSms sms(false);
  sms.SetAutoCutText(true);
  sms.SetPhone(u"+7654321");
  sms.SetPartId(0xAB);
  sms.SetText(std::u16string(161, u'x'));
  ASSERT_EQ(sms.PartCount(), 2);
  const auto parts = EncodeAllParts(sms);
  const auto first = UserDataOf(parts[0]);
  const auto second = UserDataOf(parts[1]);
  // The 6 header octets and one fill bit take 49 bits, which is 7 septets. That is why each UDL is
  // 7 plus the part's characters.
  EXPECT_EQ(first.udl, 7 + 153);
  EXPECT_EQ(second.udl, 7 + 8);
  // Header length 05, element 00 (8-bit reference concatenation) of length 03, reference AB, two
  // parts, then the part number.
  EXPECT_EQ(first.hex.substr(0, 12), "050003AB0201");
  EXPECT_EQ(second.hex.substr(0, 12), "050003AB0202");
  // 0x51 is kHello's 0x11 with bit 6 set, marking a user data header.
  EXPECT_EQ(parts[0].substr(2, 2), "51");  // SMS-SUBMIT, relative validity, header
  EXPECT_TRUE(sms.IsHeader());
}

// Ports alone give "04 04 02 dest src" (8-bit, element 04) or "06 05 04 dest src" (16-bit, element
// 05). With 200 units the text is cut, so the concatenation element 00 03 follows with reference
// 00 (none was set) and two parts, and the header length grows by 5.
TEST(Encode, PortHeadersPrecedeTheConcatenation) {
  struct Case {
    TvxPduPort port;
    int dest, src;
    int length;
    std::string header;
  } cases[] = {
      {pp8bit, 0x10, 0x20, 5, "0404021020"},
      {pp16bit, 0x1020, 0x2030, 5, "06050410202030"},
      {pp8bit, 0x10, 0x20, 200, "090402102000030002"},  // then the part number
      {pp16bit, 0x1020, 0x2030, 200, "0B05041020203000030002"},
  };
  for (const auto& c : cases) {
    TvxPduSms sms(false);
    sms.SetAutoCutText(true);
    sms.SetPortType(c.port);
    sms.SetPortDest(c.dest);
    sms.SetPortSrc(c.src);
    sms.SetText(std::u16string(c.length, u'p'));
    const auto ud = UserDataOf(sms.AsPDU());
    EXPECT_EQ(ud.hex.substr(0, c.header.size()), c.header);
  }
}

// Without cutting, PartCount stays 1 and the PDU carries only what fits: 160 septets, which is 140
// octets or 280 hex digits, and less when a port header takes room.
TEST(Encode, WithoutCuttingALongTextIsItsFirstPartAndStillFits) {
  for (TvxPduPort port : {ppNone, pp8bit, pp16bit}) {
    TvxPduSms sms(false);
    sms.SetPortType(port);
    sms.SetText(std::u16string(400, u'z'));
    EXPECT_EQ(sms.PartCount(), 1);
    const auto ud = UserDataOf(sms.AsPDU());
    EXPECT_LE(ud.udl, 160) << "port " << port;
    EXPECT_LE(ud.hex.size(), 280u) << "port " << port;
    if (port == ppNone) {
      EXPECT_EQ(Decoded(sms.AsPDU()).Text(), std::u16string(160, u'z'));
    }
  }
}

// A cut may not split a two-septet escape sequence or a UTF-16 surrogate pair, so the whole
// character moves to the second part.
TEST(Encode, CuttingKeepsEscapesAndSurrogatePairsWhole) {
  struct Case {
    std::u16string text;
    std::u16string first;
    std::u16string second;
  } cases[] = {
      // The bracket is an escape and its code; the escape falls on unit 153.
      {std::u16string(152, u'a') + u"[" + std::u16string(10, u'b'), std::u16string(152, u'a'),
       u"[" + std::u16string(10, u'b')},
      // The emoji's high surrogate falls on unit 64.
      {std::u16string(63, u'\u0416') + u"\U0001F600" + std::u16string(10, u'\u0416'),
       std::u16string(63, u'\u0416'), u"\U0001F600" + std::u16string(10, u'\u0416')},
  };
  for (const auto& c : cases) {
    TvxPduSms sms(false);
    sms.SetAutoCutText(true);
    sms.SetText(c.text);
    ASSERT_EQ(sms.PartCount(), 2);
    const auto parts = EncodeAllParts(sms);
    EXPECT_EQ(Decoded(parts[0]).Text(), c.first);
    EXPECT_EQ(Decoded(parts[1]).Text(), c.second);
  }
}

// 255 * 153 units fill exactly 255 parts. One more unit makes 256, which the one-octet part count
// cannot carry, so AsPDU returns an empty string.
TEST(Encode, MoreThan255PartsAreRefused) {
  TvxPduSms sms(false);
  sms.SetAutoCutText(true);
  sms.SetText(std::u16string(255 * 153, u'a'));
  ASSERT_EQ(sms.PartCount(), 255);
  sms.SetPartNumber(255);
  EXPECT_EQ(Decoded(sms.AsPDU()).PartNumber(), 255);

  sms.SetText(std::u16string(255 * 153 + 1, u'a'));
  EXPECT_EQ(sms.PartCount(), 256);
  sms.SetPartNumber(1);
  EXPECT_EQ(sms.AsPDU(), "");
}

// Relative validity steps are 5 minutes up to 12 hours, then 30 minutes up to a day, then days up
// to 30, then weeks. For example 4 days gives 166 + 4 = 0xAA, 0.5 days gives 143 = 0x8F and 35
// days gives 5 weeks = 197 = 0xC5. Values below the smallest step, negative values and NaN give
// 00; values past 63 weeks, and infinity, give FF.
TEST(Encode, RelativeValidityPeriod) {
  struct Case {
    double days;
    const char* octet;
  } cases[] = {
      {4, "AA"},    {0, "00"},   {-1, "00"},       {1.0 / 288, "00"}, {0.5, "8F"},
      {0.75, "9B"}, {1, "A7"},   {30, "C4"},       {35, "C5"},        {441, "FF"},
      {1000, "FF"}, {NAN, "00"}, {INFINITY, "FF"},
  };
  for (const auto& c : cases) {
    TvxPduSms sms(false);
    sms.SetTTLValue(c.days);
    sms.SetText(u"hello");
    // With no phone the validity octet follows 14 hex digits: 00 11 00 00 81 00 00.
    EXPECT_EQ(sms.AsPDU().substr(14, 2), c.octet) << c.days << " days";
  }
}

// Decoding maps an octet to a period, and encoding must map that period back to the same octet for
// all 256 values.
TEST(Encode, EveryValidityOctetSurvivesDecodingAndEncoding) {
  for (int b = 0; b < 256; ++b) {
    char octet[3];
    std::snprintf(octet, sizeof octet, "%02X", b);
    const std::string pdu = std::string("0011000791674523F10000") + octet + "05E8329BFD06";
    EXPECT_EQ(Decoded(pdu).AsPDU(), pdu);
  }
}

TEST(Encode, AbsoluteValidityAndTimeStamps) {
  TvxPduSms sms(false);
  sms.SetTTLType(ttlAbs);
  sms.SetTTLValue(MakeDateTime(2024, 2, 29, 23, 59, 58));
  sms.SetText(u"hello");
  const std::string pdu = sms.AsPDU();
  // 0x19 is a submit whose validity-format bits name an absolute time.
  EXPECT_EQ(pdu.substr(2, 2), "19");
  // The seven octets are swapped semi-octets: 42 20 92 32 95 85 00 reads as 24-02-29 23:59:58 with
  // zone 0.
  EXPECT_EQ(pdu.substr(14, 14), "42209232958500");
  EXPECT_DOUBLE_EQ(Decoded(pdu).TTLValue(), sms.TTLValue());
}

// The zone octet counts quarter hours in swapped digits, and bit 3 is the sign. "0A" has the sign
// set, tens 2 and units 0, so it gives -20 quarters = -300 minutes. "49" gives -14 quarters = -210
// minutes, and GMT shows -3. "22" gives 330 minutes and GMT 5, so GMT drops the partial hour.
TEST(Encode, TimeZoneSignSurvivesDecodingAndEncoding) {
  struct Case {
    const char* zone;
    int gmt;
    int minutes;
  } cases[] = {
      {"00", 0, 0}, {"40", 1, 60}, {"0A", -5, -300}, {"22", 5, 330}, {"49", -3, -210},
  };
  for (const auto& c : cases) {
    const std::string pdu =
        std::string("00040791674523F10000015042413000") + c.zone + "05E8329BFD06";
    TvxPduSms sms = Decoded(pdu);
    EXPECT_EQ(sms.GMT(), c.gmt) << c.zone;
    EXPECT_EQ(sms.GmtMinutes(), c.minutes) << c.zone;
    EXPECT_EQ(sms.AsPDU(), pdu);
  }
}

TEST(Encode, StatusReportReadsBack) {
  TvxPduSms sms(true);
  sms.SetReport(true);
  sms.SetRefId(7);
  sms.SetPhone(u"98765");
  sms.SetDateTime(MakeDateTime(2010, 5, 24, 14, 3, 0));
  sms.SetReportDateTime(MakeDateTime(2010, 5, 24, 14, 3, 9));
  sms.SetReportStatus(0x30);
  const std::string pdu = sms.AsPDU();
  // Reference 07, number 98765 written with type 91, the two time stamps, then status 0x30; no
  // parameter indicator is written after it.
  EXPECT_EQ(pdu,
            "00060705918967F50150424130000001504241309000"
            "30");
  const TvxPduSms back = Decoded(pdu);
  EXPECT_TRUE(back.Report());
  EXPECT_EQ(back.RefId(), 7);
  EXPECT_EQ(back.Phone(), u"98765");
  EXPECT_DOUBLE_EQ(back.ReportDateTime(), sms.ReportDateTime());
  EXPECT_EQ(back.ReportStatus(), 0x30);
}

// UDL 0D is 13 septets: the 7-octet header fills 8 of them and "hello" the other 5.
TEST(Encode, NoHeaderIndicatorWithoutAHeader) {
  // A header with only a 16-bit concatenation element, which is not kept.
  TvxPduSms sms = Decoded("00440791674523F10000015042413000000D06080400AB0201E8329BFD06");
  ASSERT_TRUE(sms.IsHeader());
  const std::string pdu = sms.AsPDU();
  // Decoding skips the 16-bit concatenation element, so encoding has no element to write and
  // clears bit 6, turning 0x44 into 0x04.
  EXPECT_EQ(pdu.substr(2, 2), "04");
  EXPECT_EQ(Decoded(pdu).Text(), u"hello");
}

TEST(Assign, CopiesTheMessageAndEncodesItsText) {
  TvxPduSms source(false);
  source.SetPhone(u"+7654321");
  source.SetAlert(true);
  source.SetPortType(pp8bit);
  source.SetPortDest(5);
  source.SetText(u"hello [world]");
  TvxPduSms copy(false);
  // The copy's text was prepared as UCS2 before; the copied 7-bit coding
  // must not encode that stale preparation.
  copy.SetCoding(pc16bit);
  copy.SetText(u"old");
  // Assign(nullptr) is expected to leave the copied message as it is. The brackets need escape
  // septets in 7-bit, so the round trip checks those too.
  copy.Assign(&source);
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Coding(), pc7bit);
  const TvxPduSms back = Decoded(copy.AsPDU());
  EXPECT_EQ(back.Text(), u"hello [world]");
  EXPECT_EQ(back.Phone(), u"7654321");
  EXPECT_TRUE(back.Alert());
  EXPECT_EQ(back.PortType(), pp8bit);
  EXPECT_EQ(back.PortDest(), 5);
}

// What a reader of a message sees of it, field by field, and its PDU.
std::vector<std::pair<const char*, std::string>> Fields(TvxPduSms sms) {
  // Casting through long long prints bools, enums and integers alike as numbers, so two messages
  // can be compared field by field.
  auto n = [](auto v) { return std::to_string(static_cast<long long>(v)); };
  auto d = [](double v) { return std::to_string(v); };
  return {{"phone", Utf8(sms.Phone())},
          {"shown phone", Utf8(sms.ShownPhone())},
          {"service centre", Utf8(sms.ShownServiceCenter())},
          {"time", d(sms.DateTime())},
          {"part number", n(sms.PartNumber())},
          {"part id", n(sms.PartId())},
          {"part count", n(sms.PartCount())},
          {"part length", n(sms.PartMaxLen())},
          {"confirm", n(sms.Confirm())},
          {"tag", n(sms.Tag())},
          {"header", n(sms.IsHeader())},
          {"text", Utf8(sms.Text())},
          {"text 7-bit", sms.Text7bit()},
          {"pid", n(sms.PID())},
          {"dcs", n(sms.DCS())},
          {"gmt", n(sms.GMT())},
          {"gmt minutes", n(sms.GmtMinutes())},
          {"first octet", n(sms.FirstOctet())},
          {"error", n(sms.Error())},
          {"damaged", n(sms.Damaged())},
          {"damaged need", n(sms.DamagedNeed())},
          {"empty", n(sms.IsEmpty())},
          {"coding", n(sms.Coding())},
          {"incoming", n(sms.Incoming())},
          {"report", n(sms.Report())},
          {"report status", n(sms.ReportStatus())},
          {"report time", d(sms.ReportDateTime())},
          {"not last", n(sms.NotLast())},
          {"validity type", n(sms.TTLType())},
          {"validity", d(sms.TTLValue())},
          {"cut", n(sms.AutoCutText())},
          {"reference", n(sms.RefId())},
          {"flash", n(sms.Alert())},
          {"port type", n(sms.PortType())},
          {"port source", n(sms.PortSrc())},
          {"port destination", n(sms.PortDest())},
          {"pdu", sms.GetAsPDU()}};
}

// 300 units cut into two parts. Part 2 is encoded with reference 0xA7 and a time stamp, and its
// decoded reading is returned.
TvxPduSms ReceivedPart() {
  TvxPduSms sender(true);
  sender.SetPhone(u"+491701234567");
  sender.SetDateTime(MakeDateTime(2026, 5, 24, 14, 3, 0));
  sender.SetAutoCutText(true);
  sender.SetText(std::u16string(300, u'x'));
  sender.SetPartId(0xA7);
  sender.SetPartNumber(2);
  return Decoded(sender.AsPDU());
}

// Builds a UCS2 submit cut with a 16-bit port header (2948 = 0x0B84, 9200 = 0x23F0). That header
// leaves room for fewer units per part, so 200 units make four parts, and part 3 is the one
// chosen.
TvxPduSms SubmitPart() {
  TvxPduSms sms = Outgoing(std::u16string(200, u'\u0416'));
  sms.SetAutoCutText(true);
  sms.SetPortType(pp16bit);
  sms.SetPortDest(2948);
  sms.SetPortSrc(9200);
  sms.SetText(std::u16string(200, u'\u0416'));
  sms.SetPartId(0x33);
  sms.SetPartNumber(3);
  sms.SetConfirm(true);
  sms.SetRefId(0x2A);
  sms.SetTTLType(ttlExt);
  sms.SetTag(9);
  return sms;
}

// A copy reads and encodes as its source, whatever the copy held before: a
// received part stays a part of its long message, a report stays a report.
TEST(Assign, CopiesEveryFieldOfEachKindOfMessage) {
  const struct {
    const char* name;
    TvxPduSms source;
  } cases[] = {
      {"deliver", Decoded("00040791674523F100000150424130000005E8329BFD06")},
      {"part of a long message", ReceivedPart()},
      {"status report", Decoded("00060705918967F5015042413000000150424130900000")},
      {"damaged", Decoded("00040791674523F100000150424130000005E832")},
      {"submit, part 3 with ports", SubmitPart()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TvxPduSms copy(false);
    // The copy first holds another coding, phone and text, so any field Assign fails to overwrite
    // shows up as a difference.
    copy.SetCoding(pc8bit);
    copy.SetPhone(u"999");
    copy.SetText(u"stale");
    copy.Assign(&c.source);
    const auto want = Fields(c.source);
    const auto got = Fields(copy);
    // The sizes are checked first so the comparison of pairs below stays in range, and each
    // failure names its field.
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]);
  }
  // The cases are what their names say.
  EXPECT_EQ(cases[1].source.PartCount(), 2);
  EXPECT_TRUE(cases[2].source.Report());
  // This case's UDL promises five octets but only three follow.
  EXPECT_TRUE(cases[3].source.Damaged());
  EXPECT_EQ(cases[4].source.PartCount(), 4);
}

}  // namespace
