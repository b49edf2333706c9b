// vxgsm pdu decode|encode, run as a program the way scripts run it.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include "pdu_test_util.h"
#include "run_program.h"

using vx::test::Decoded;
using vx::test::Json;
using vx::test::ParseJson;

namespace {

using vx::test::Outcome;

// Runs the built vxgsm program with these arguments and returns its exit status, its standard
// output and its standard error.
Outcome Vxgsm(std::vector<std::string> args) {
  return vx::test::RunProgram(VXGSM_PROGRAM, args);
}

std::vector<std::string> Lines(const std::string& text) {
  // Only newline-terminated lines are kept: text after the last newline is dropped, and an empty
  // string yields no lines.
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

TEST(VxgsmPduDecode, PrintsTheWholeObject) {
  const Outcome run = Vxgsm({"pdu", "decode", "00040791674523F100000150424130000005E8329BFD06"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // The object is printed as one JSON line ending in a newline. Fields a deliver has no value for,
  // such as ref and udh, appear as null rather than being left out.
  EXPECT_EQ(run.out,
            R"({"type":"deliver","error":false,"smsc":"","phone":"+7654321","text":"hello",)"
            R"("coding":"7bit","dcs":0,"pid":0,"first_octet":4,"flash":false,)"
            R"("report_requested":false,"more_messages":false,"timestamp":"2010-05-24T14:03:00",)"
            R"("tz_minutes":0,"ref":null,"status":null,"discharge_time":null,"udh":null,)"
            R"("report_text":""})"
            "\n");
}

TEST(VxgsmPduDecode, SubmitStatusReportAndHeaders) {
  // A SUBMIT with a 16-bit port and concatenation, flash, UCS2 text "\"A\n".
  Json j = ParseJson(Vxgsm({"pdu", "decode",
                            "0051070791674523F10018A712"
                            "0B05040B8423F00003090302"
                            "00220041000A"})
                         .out);
  EXPECT_EQ(j["type"].string, "submit");
  EXPECT_EQ(j["coding"].string, "ucs2");
  EXPECT_EQ(j["text"].string, "\"A\n");
  EXPECT_TRUE(j["flash"].boolean);
  EXPECT_EQ(j["validity_days"].number, 1);
  // A SUBMIT has a validity but no timestamp, so timestamp is left out entirely while tz_minutes
  // is null.
  EXPECT_FALSE(j.Has("timestamp"));
  EXPECT_EQ(j["tz_minutes"].kind, Json::kNull);
  EXPECT_EQ(j["ref"].number, 7);
  EXPECT_EQ(j["status"].kind, Json::kNull);
  EXPECT_EQ(j["udh"]["concat"]["ref"].number, 9);
  EXPECT_EQ(j["udh"]["concat"]["count"].number, 3);
  EXPECT_EQ(j["udh"]["concat"]["part"].number, 2);
  EXPECT_EQ(j["udh"]["port"]["bits"].number, 16);
  EXPECT_EQ(j["udh"]["port"]["dest"].number, 0x0B84);
  EXPECT_EQ(j["udh"]["port"]["src"].number, 0x23F0);

  j = ParseJson(Vxgsm({"pdu", "decode",
                       "00060705918967F5"
                       "01504241300000"
                       "0150424130900A"
                       "30"})
                    .out);
  EXPECT_EQ(j["type"].string, "status-report");
  EXPECT_EQ(j["ref"].number, 7);
  EXPECT_EQ(j["status"].number, 0x30);
  EXPECT_EQ(j["timestamp"].string, "2010-05-24T14:03:00");
  EXPECT_EQ(j["discharge_time"].string, "2010-05-24T14:03:09");
  EXPECT_EQ(j["tz_minutes"].number, -300);
  EXPECT_EQ(j["report_text"].string, "REPORT: Sms is Delivered to +98765 at 24.05.2010 14:03:00");
  // A status report carries both times and a status but no validity_days, the opposite of the
  // SUBMIT above.
  EXPECT_FALSE(j.Has("validity_days"));
}

TEST(VxgsmPduDecode, ADamagedMessageShowsWhatIsThereAndFails) {
  // Ten septets announced, five there.
  const Outcome run = Vxgsm({"pdu", "decode", "00040791674523F10000015042413000000AE8329BFD06"});
  // The run fails with status 1, yet the partial object still goes to standard output, marked
  // damaged.
  EXPECT_EQ(run.status, 1);
  // There are 23 octets (46 hex digits). Eighteen octets come before the text and ten septets take
  // 9 octets, so 27 would be needed.
  EXPECT_EQ(run.err, "vxgsm: the PDU ends after octet 23; its fields ask for 27 octets.\n");
  const Json j = ParseJson(run.out);
  EXPECT_TRUE(j["damaged"].boolean);
  EXPECT_EQ(j["text"].string, "hello");
}

TEST(VxgsmPduDecode, TextThatIsNoWholePduFails) {
  const struct {
    const char* pdu;
    int status;
    const char* err;  // without "vxgsm: "
    bool json;        // what could be decoded is still shown
  } cases[] = {
      {"12", 1, "the PDU is too short to decode.", true},
      {"0004 0791674523F1000001504241300000"
       "05E8329BFD06",
       1, "the PDU has a blank in octet 3 where a hexadecimal digit was expected.", false},
      {"00040791674523F1000001504241300000"
       "05E8329BFD0",
       1, "the PDU's last octet (23) has one hexadecimal digit; two were expected.", false},
      {"ZZ", 2, "pdu decode needs hexadecimal digits; character 1 is not one.", false},
      {"0004079167452XF1", 2, "pdu decode needs hexadecimal digits; character 14 is not one.",
       false},
  };
  // Status 1 means hexadecimal input that does not decode fully; status 2 means input that is not
  // hexadecimal at all. Character positions are 1-based, so the X in '0004079167452XF1' is
  // character 14.
  for (const auto& c : cases) {
    const Outcome run = Vxgsm({"pdu", "decode", c.pdu});
    EXPECT_EQ(run.status, c.status) << c.pdu;
    // rfind from position 0 can only match at the start, so this checks that the message begins
    // with the expected sentence.
    EXPECT_EQ(run.err.rfind(std::string("vxgsm: ") + c.err, 0), 0u) << run.err;
    EXPECT_EQ(!run.out.empty(), c.json) << c.pdu;
  }
  // Blanks around the digits are no fault.
  EXPECT_EQ(Vxgsm({"pdu", "decode", " 00040791674523F100000150424130000005E8329BFD06\n"}).status,
            0);
}

// Every kind of character a text can hold comes back whole through the JSON,
// and nothing raw below a blank is in it.
TEST(VxgsmPduDecode, JsonCarriesEveryKindOfCharacter) {
  // The text holds a backslash, quotes, a slash, control bytes, DEL, tab, CR, LF, and characters
  // of two, three and four UTF-8 bytes, so escaping of each kind is exercised.
  const std::string text =
      "C:\\temp \"quoted\" /slash\x01\x1f\x7f tab\tcr\rlf\n\u00e9\u20ac\u2028\U0001F600";
  // UCS2 is forced so that the text need not fit the GSM tables.
  const Outcome encoded = Vxgsm({"pdu", "encode", "--to", "+49", "--coding", "ucs2", text});
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  const Outcome decoded = Vxgsm({"pdu", "decode", Lines(encoded.out).at(0)});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(ParseJson(decoded.out)["text"].string, text);
  // The output's trailing newline is cut off first; it is the one raw control character expected.
  const std::string json = decoded.out.substr(0, decoded.out.size() - 1);
  // With a signed char, the bytes of multi-byte UTF-8 characters are negative and are not counted;
  // only bytes 0 to 31 are.
  EXPECT_EQ(std::count_if(json.begin(), json.end(), [](char c) { return c >= 0 && c < 0x20; }), 0)
      << json;
  EXPECT_NE(json.find(R"("text":"C:\\temp \"quoted\")"), std::string::npos) << json;
}

TEST(VxgsmPduEncode, OnePduPerPart) {
  Outcome run = Vxgsm({"pdu", "encode", "--to", "+7654321", "hello"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0011000791674523F10000AA05E8329BFD06\n");

  // 161 characters are more than one 153-character part holds, so two PDUs are printed. Both carry
  // reference 66, and they are numbered 1 and 2.
  run = Vxgsm({"pdu", "encode", "--to", "+7654321", "--ref", "66", std::string(161, 'x')});
  const auto lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 2u);
  std::u16string joined;
  for (size_t k = 0; k < lines.size(); ++k) {
    const TvxPduSms part = Decoded(lines[k]);
    EXPECT_EQ(part.PartId(), 66);
    EXPECT_EQ(part.RefId(), 66);
    EXPECT_EQ(part.PartNumber(), static_cast<int>(k + 1));
    joined += part.Text();
  }
  EXPECT_EQ(joined, std::u16string(161, u'x'));
}

TEST(VxgsmPduEncode, Options) {
  // '--' ends the options, so a text that starts with '-' is taken as the message. --port16 gives
  // the destination, then the source.
  const Outcome run = Vxgsm({"pdu", "encode", "--smsc", "+111", "--to", "Shop", "--report",
                             "--flash", "--coding", "ucs2", "--port16", "2948:9200", "--validity",
                             "none", "--", "-\xD0\x96\xF0\x9F\x98\x80"});
  ASSERT_EQ(run.status, 0) << run.err;
  const TvxPduSms sms = Decoded(Lines(run.out).at(0));
  // The '+' given to --smsc is not in the decoded service centre.
  EXPECT_EQ(sms.ServiceCenter(), u"111");
  EXPECT_EQ(sms.Phone(), u"Shop");
  EXPECT_TRUE(sms.Confirm());
  EXPECT_TRUE(sms.Alert());
  EXPECT_EQ(sms.Coding(), pc16bit);
  EXPECT_EQ(sms.PortType(), pp16bit);
  EXPECT_EQ(sms.PortDest(), 2948);
  EXPECT_EQ(sms.PortSrc(), 9200);
  EXPECT_EQ(sms.TTLType(), ttlNone);
  EXPECT_EQ(sms.Text(), u"-\u0416\U0001F600");

  const TvxPduSms days = Decoded(
      Lines(Vxgsm({"pdu", "encode", "--validity", "0.5", "--port8", "1:2", "x"}).out).at(0));
  EXPECT_DOUBLE_EQ(days.TTLValue(), 0.5);
  EXPECT_EQ(days.PortType(), pp8bit);
}

TEST(VxgsmPduEncode, TooManyPartsFails) {
  // 255 × 153 + 1 characters would need 256 parts, so the run fails with status 1 and prints no
  // PDU.
  const Outcome run = Vxgsm({"pdu", "encode", std::string(255 * 153 + 1, 'a')});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("256 parts"), std::string::npos) << run.err;
}

TEST(Vxgsm, BadUsageExitsTwoWithOneSentence) {
  // Each case must exit with 2, print nothing on standard output, and write one sentence on
  // standard error that starts with 'vxgsm: ' and ends with a full stop.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"--bogus", "pdu"},
      {"--port", "/dev/x", "--sim"},
      {"--baud", "fast", "pdu"},
      {"pdu"},
      {"pdu", "recode"},
      {"pdu", "decode"},
      {"pdu", "decode", "00", "11"},
      {"pdu", "encode"},
      {"pdu", "encode", "a", "b"},
      {"pdu", "encode", "--to"},
      {"pdu", "encode", "--coding", "utf8", "a"},
      {"pdu", "encode", "--port8", "1", "a"},
      {"pdu", "encode", "--port8", "256:1", "a"},
      {"pdu", "encode", "--port8", "1:2", "--port16", "1:2", "a"},
      {"pdu", "encode", "--validity", "-1", "a"},
      {"pdu", "encode", "--validity", "500", "a"},
      {"pdu", "encode", "--ref", "256", "a"},
      {"pdu", "encode", "--nope", "a"},
      {"pdu", "encode", "\xC3("},
  };
  for (const auto& args : cases) {
    std::string what;
    for (const auto& a : args) what += a + " ";
    const Outcome run = Vxgsm(args);
    EXPECT_EQ(run.status, 2) << what;
    EXPECT_EQ(run.out, "") << what;
    EXPECT_EQ(Lines(run.err).size(), 1u) << what << run.err;
    EXPECT_EQ(run.err.rfind("vxgsm: ", 0), 0u) << what << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - 2), ".\n") << what << run.err;
  }
}

TEST(Vxgsm, HelpAndGlobalOptions) {
  const Outcome help = Vxgsm({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("pdu encode"), std::string::npos);
  const Outcome version = Vxgsm({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version line must also name the Qt 6 version, in the pattern given.
  EXPECT_TRUE(std::regex_match(version.out,
                               std::regex(R"(vxgsm [0-9]+\.[0-9]+\.[0-9]+ \(Qt 6\.[0-9.]+\)\n)")))
      << version.out;
  // Device options are accepted before any command.
  const Outcome run = Vxgsm({"--sim", "--baud", "115200", "--json", "pdu", "encode", "x"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Lines(run.out).size(), 1u);
}

}  // namespace
