// Reading PDUs: message kinds, headers, codings, and input of any shape.
#include <gtest/gtest.h>

#include <random>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include "pdu_test_util.h"

using vx::test::Decoded;
using vx::test::MakeDateTime;
using vx::test::Utf8;

namespace {

constexpr char kHelloDeliver[] = "00040791674523F100000150424130000005E8329BFD06";

// An SMS-DELIVER from 7654321 stamped 2010-05-24 14:03:00, zone 0.
std::string Deliver(const std::string& fo, const std::string& dcs, const std::string& userData) {
  return "00" + fo + "0791674523F1" + "00" + dcs + "01504241300000" + userData;
}

// Six header octets, one fill bit, eight characters: UDL 7 + 8.
const std::string kConcatenatedPart = Deliver("44", "00",
                                              "0F"
                                              "050003AB0201"
                                              "C2E231B96C3EA301");

TEST(Decode, DeliverInAnyDressing) {
  const std::string lower = "00040791674523f100000150424130000005e8329bfd06";
  for (const std::string& pdu : {std::string(kHelloDeliver), lower, " \t" + lower + "\r\n",
                                 "000000FF" + std::string(kHelloDeliver), "000000ff" + lower}) {
    const TvxPduSms sms = Decoded(pdu);
    EXPECT_FALSE(sms.Error()) << pdu;
    EXPECT_FALSE(sms.IsEmpty()) << pdu;
    EXPECT_TRUE(sms.Incoming()) << pdu;
    EXPECT_FALSE(sms.Report()) << pdu;
    EXPECT_FALSE(sms.NotLast()) << pdu;
    EXPECT_EQ(sms.ServiceCenter(), u"") << pdu;
    EXPECT_EQ(sms.Phone(), u"7654321") << pdu;
    EXPECT_DOUBLE_EQ(sms.DateTime(), MakeDateTime(2010, 5, 24, 14, 3, 0)) << pdu;
    EXPECT_EQ(sms.GMT(), 0) << pdu;
    EXPECT_EQ(sms.Coding(), pc7bit) << pdu;
    EXPECT_EQ(sms.Text(), u"hello") << pdu;
    EXPECT_EQ(sms.ReportText(), u"") << pdu;
  }
}

TEST(Decode, TooShortLeavesErrorAndAClearedMessage) {
  TvxPduSms sms;
  for (const char* pdu : {"000", "", "  \r\n", "000000FF12"}) {
    sms.SetAsPDU(kHelloDeliver);
    sms.SetAsPDU(pdu);
    EXPECT_TRUE(sms.Error()) << pdu;
    EXPECT_TRUE(sms.IsEmpty()) << pdu;
    EXPECT_EQ(sms.Text(), u"") << pdu;
    EXPECT_EQ(sms.Phone(), u"") << pdu;
  }
}

TEST(Decode, SubmitWithServiceCentreAndValidity) {
  const TvxPduSms sms = Decoded("0591674523F1112A0ED0D637396C7EBBCB0000AA05E8329BFD06");
  EXPECT_FALSE(sms.Incoming());
  EXPECT_EQ(sms.ServiceCenter(), u"7654321");
  EXPECT_EQ(sms.RefId(), 0x2A);
  EXPECT_EQ(sms.Phone(), u"Vodafone");
  EXPECT_EQ(sms.TTLType(), ttlOffset);
  EXPECT_DOUBLE_EQ(sms.TTLValue(), 4.0);
  EXPECT_EQ(sms.DateTime(), 0);
  EXPECT_EQ(sms.Text(), u"hello");
}

TEST(Decode, SevenBitPartWithConcatenationHeader) {
  const TvxPduSms sms = Decoded(kConcatenatedPart);
  EXPECT_TRUE(sms.IsHeader());
  EXPECT_EQ(sms.PartId(), 0xAB);
  EXPECT_EQ(sms.PartCount(), 2);
  EXPECT_EQ(sms.PartNumber(), 1);
  // The spare bits of the last octet make no ninth character.
  EXPECT_EQ(sms.Text(), u"abcdefgh");
}

TEST(Decode, HeaderElements) {
  struct Case {
    const char* header;
    int partId, partCount, partNumber;
    TvxPduPort port;
    int dest, src;
  } cases[] = {
      {"050003AB0201", 0xAB, 2, 1, ppNone, 0, 0},
      {"0404021020", 0, 1, 1, pp8bit, 0x10, 0x20},
      {"0605040B8423F0", 0, 1, 1, pp16bit, 0x0B84, 0x23F0},
      {"0B05040B8423F00003010302", 1, 3, 2, pp16bit, 0x0B84, 0x23F0},
      // The 16-bit concatenation element is skipped by its length...
      {"06080400AB0201", 0, 1, 1, ppNone, 0, 0},
      // ...and so is any unknown element before a known one.
      {"0B080400AB02010003CD0302", 0xCD, 3, 2, ppNone, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string header = c.header;
    char udl[3];
    std::snprintf(udl, sizeof udl, "%02X", static_cast<int>(header.size() / 2 + 2));
    const TvxPduSms sms = Decoded(Deliver("44", "08", udl + header + "0041"));
    EXPECT_EQ(sms.PartId(), c.partId) << c.header;
    EXPECT_EQ(sms.PartCount(), c.partCount) << c.header;
    EXPECT_EQ(sms.PartNumber(), c.partNumber) << c.header;
    EXPECT_EQ(sms.PortType(), c.port) << c.header;
    EXPECT_EQ(sms.PortDest(), c.dest) << c.header;
    EXPECT_EQ(sms.PortSrc(), c.src) << c.header;
    EXPECT_EQ(sms.Text(), u"A") << c.header;
  }
}

TEST(Decode, DataCodingScheme) {
  struct Case {
    const char* dcs;
    TvxPduCoding coding;
    bool alert;
  } cases[] = {
      {"00", pc7bit, false},
      {"10", pc7bit, true},
      {"08", pc16bit, false},
      {"18", pc16bit, true},
      {"04", pc8bit, false},
      {"F4", pc8bit, true},
      {"0C", pc7bit, false},
      // The other groups: marked for automatic deletion, reserved, message
      // waiting, and the class group with its reserved bit 3 set.
      {"48", pc16bit, false},
      {"88", pc7bit, false},
      {"C8", pc7bit, false},
      {"E0", pc16bit, false},
      {"E8", pc16bit, false},
      {"F8", pc7bit, true},
      {"FC", pc8bit, true},
      // Only class 0 is a flash message; message waiting has no class.
      {"11", pc7bit, false},
      {"1A", pc16bit, false},
      {"50", pc7bit, true},
      {"F1", pc7bit, false},
      {"F6", pc8bit, false},
      {"D8", pc7bit, false},
  };
  for (const auto& c : cases) {
    const TvxPduSms sms = Decoded(Deliver("04", c.dcs,
                                          "02"
                                          "0041"));
    EXPECT_EQ(sms.Coding(), c.coding) << c.dcs;
    EXPECT_EQ(sms.Alert(), c.alert) << c.dcs;
  }
}

TEST(Decode, ClassGroupWithReservedBitSetKeepsItsSevenBitText) {
  const TvxPduSms sms = Decoded(Deliver("04", "FB", "05E8329BFD06"));
  EXPECT_EQ(sms.Coding(), pc7bit);
  EXPECT_EQ(sms.Text(), u"hello");
}

TEST(Decode, Ucs2UserDataStartingWith0x80IsText) {
  const TvxPduSms sms = Decoded(Deliver("04", "08",
                                        "04"
                                        "8012"
                                        "0041"));
  EXPECT_EQ(sms.Text(), u"\u8012A");
}

TEST(Decode, EightBitDataByteForByte) {
  const TvxPduSms sms = Decoded(Deliver("04", "04",
                                        "04"
                                        "0022FF80"));
  EXPECT_EQ(sms.Text(), std::u16string(u"\0\x22\xFF\x80", 4));
}

TEST(Decode, StatusReport) {
  const TvxPduSms sms = Decoded("00060705918967F5015042413000000150424130900000");
  EXPECT_TRUE(sms.Incoming());
  EXPECT_TRUE(sms.Report());
  EXPECT_EQ(sms.RefId(), 7);
  EXPECT_EQ(sms.Phone(), u"98765");
  EXPECT_DOUBLE_EQ(sms.DateTime(), MakeDateTime(2010, 5, 24, 14, 3, 0));
  EXPECT_DOUBLE_EQ(sms.ReportDateTime(), MakeDateTime(2010, 5, 24, 14, 3, 9));
  EXPECT_EQ(sms.ReportStatus(), 0);
  EXPECT_EQ(Utf8(sms.ReportText()), "REPORT: Sms is Delivered to +98765 at 24.05.2010 14:03:00");
}

// What follows the status octet: the parameter indicator, then the fields it
// names. The object first reads a UCS2 message, whose coding must not stay.
TEST(Decode, StatusReportReadsTheFieldsItsIndicatorNames) {
  const std::string report = "00060705918967F5015042413000000150424130900000";
  struct Case {
    const char* tail;
    TvxPduCoding coding;
    uint8_t pid;
    const char16_t* text;
  } cases[] = {
      {"", pc7bit, 0, u""},
      {"00", pc7bit, 0, u""},
      {"FFFFFFFF", pc7bit, 0, u""},
      {"04"
       "05E8329BFD06",
       pc7bit, 0, u"hello"},
      {"06"
       "08"
       "020041",
       pc16bit, 0, u"A"},
      {"07"
       "7F"
       "04"
       "0141",
       pc8bit, 0x7F, u"A"},
      {"03"
       "4108",
       pc16bit, 0x41, u""},
  };
  TvxPduSms sms;
  for (const auto& c : cases) {
    sms.SetAsPDU(Deliver("04", "08", "020041"));
    sms.SetAsPDU(report + c.tail);
    EXPECT_TRUE(sms.Report()) << c.tail;
    EXPECT_EQ(sms.ReportStatus(), 0) << c.tail;
    EXPECT_EQ(sms.Coding(), c.coding) << c.tail;
    EXPECT_EQ(sms.PID(), c.pid) << c.tail;
    EXPECT_EQ(Utf8(sms.Text()), Utf8(c.text)) << c.tail;
    EXPECT_FALSE(sms.Damaged()) << c.tail;
  }
}

// A field that says more than the PDU holds decodes as far as it goes and
// marks the message; an intact one of the same shape does not.
TEST(Decode, FieldsRunningPastTheDataMarkTheMessageDamaged) {
  struct Case {
    std::string pdu;
    bool damaged;
    const char16_t* text;
  } cases[] = {
      {kHelloDeliver, false, u"hello"},
      {kConcatenatedPart, false, u"abcdefgh"},
      {Deliver("04", "00", "0AE8329BFD06"), true, u"hello"},
      {Deliver("04", "08", "0400410042"), false, u"AB"},
      {Deliver("04", "08", "060041"), true, u"A"},
      // What a phone pads after the user data is no text.
      {Deliver("04", "08", "020041FFFF"), false, u"A"},
      {Deliver("04", "04", "024142FF"), false, u"AB"},
      {Deliver("04", "04", "034142"), true, u"AB"},
      {Deliver("04", "00", ""), true, u""},
      // A stored empty draft keeps the header bit without a header.
      {Deliver("44", "00", "00"), false, u""},
      {Deliver("44", "08", "04060003AB0201"), true, u""},
      {"0004149167452301504241", true, u""},
      {"0791674523F104", true, u""},
      {"00060705918967F5015042413000000150424130", true, u""},
      {"00060705918967F501504241300000015042413090000004", true, u""},
  };
  TvxPduSms sms;
  for (const auto& c : cases) {
    sms.SetAsPDU(c.pdu);
    EXPECT_FALSE(sms.Error()) << c.pdu;
    EXPECT_EQ(sms.Damaged(), c.damaged) << c.pdu;
    EXPECT_EQ(Utf8(sms.Text()), Utf8(c.text)) << c.pdu;
  }
}

TEST(Decode, InvalidTimeStampIsZero) {
  const TvxPduSms sms = Decoded("00040791674523F100000193424130000005E8329BFD06");
  EXPECT_EQ(sms.DateTime(), 0);
  EXPECT_EQ(sms.Text(), u"hello");
}

// Prefixes of real messages and random text: decoding must neither crash nor
// read outside the string (the sanitizer build checks), and only input that
// is too short is an error.
TEST(Decode, SurvivesAnyInput) {
  std::vector<std::string> inputs;
  for (const std::string& pdu : {std::string(kHelloDeliver), kConcatenatedPart,
                                 std::string("00060705918967F5015042413000000150424130900000"),
                                 Deliver("44", "08",
                                         "0F"
                                         "0B05040B8423F00003010302"
                                         "0041")})
    for (size_t n = 0; n <= pdu.size(); ++n) inputs.push_back(pdu.substr(0, n));
  std::mt19937 random(4);
  const std::string alphabet = "0123456789ABCDEFabcdef FFFF00Gz\r\n";
  for (int i = 0; i < 3000; ++i) {
    std::string s(random() % 400, ' ');
    for (char& c : s) c = alphabet[random() % alphabet.size()];
    inputs.push_back(s);
  }
  for (const std::string& input : inputs) {
    TvxPduSms sms;
    sms.SetAsPDU(input);
    std::string trimmed = input;
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= ' ')
      trimmed.pop_back();
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= ' ')
      trimmed.erase(0, 1);
    if (trimmed.size() >= 8 &&
        (trimmed.compare(0, 8, "000000FF") == 0 || trimmed.compare(0, 8, "000000ff") == 0))
      trimmed.erase(0, 8);
    EXPECT_EQ(sms.Error(), trimmed.size() < 4) << input;
    // Whatever was read must encode again.
    sms.SetPartNumber(1);
    (void)sms.AsPDU();
    (void)sms.ReportText();
  }
}

}  // namespace
