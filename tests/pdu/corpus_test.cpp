// PDUs captured from real phones and written by another project's encoder,
// each with an independent decoder's reading (see data/README.md).
#include <gtest/gtest.h>

#include <fstream>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include "pdu_test_util.h"

using vx::test::Json;
using vx::test::Utf8;

namespace {

// The reference shows 8-bit data as a Python bytes literal, b'...'.
std::u16string BytesLiteral(const std::string& repr) {
  std::u16string out;
  if (repr.size() < 3) return out;
  for (size_t i = 2; i + 1 < repr.size(); ++i) {
    char c = repr[i];
    if (c == '\\' && i + 2 < repr.size()) {
      const char e = repr[++i];
      if (e == 'x') {
        out += static_cast<char16_t>(std::stoi(repr.substr(i + 1, 2), nullptr, 16));
        i += 2;
        continue;
      }
      c = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
    out += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  return out;
}

TEST(Corpus, RealPdusReadAsTheReferenceReadsThem) {
  std::ifstream file(VX_PDU_CORPUS);
  ASSERT_TRUE(file) << VX_PDU_CORPUS;
  int lines = 0, compared = 0;
  for (std::string line; std::getline(file, line);) {
    if (line.empty()) continue;
    ++lines;
    const Json entry = vx::test::ParseJson(line);
    const std::string& source = entry["source"].string;
    TvxPduSms sms;
    sms.SetAsPDU(entry["pdu"].string);
    const Json& ref = entry["gammu"];
    if (ref.Has("error")) continue;  // surviving it is all that is asked
    ++compared;
    EXPECT_FALSE(sms.Damaged()) << source;

    const std::string& type = ref["type"].string;
    EXPECT_EQ(sms.Incoming(), type != "Submit") << source;
    EXPECT_EQ(sms.Report(), type == "Status_Report") << source;

    // The reference adds "+" to international numbers, and leaves GSM code
    // 0x11 of an alphanumeric address raw where the alphabet has "_".
    std::string number = ref["number"].string;
    if (!number.empty() && number[0] == '+') number.erase(0, 1);
    for (char& c : number)
      if (c == '\x11') c = '_';
    EXPECT_EQ(Utf8(sms.Phone()), number) << source;

    // For a status report the reference's text is its own description.
    if (type != "Status_Report") {
      if (ref["coding"].string == "8bit" && sms.Coding() == pc7bit)
        // In the message class group bit 3 is reserved and bit 2 alone names
        // 8-bit data; the reference reads a set bit 3 as 8-bit too.
        EXPECT_EQ(sms.DCS() & 0xF4, 0xF0) << source;
      else if (ref["coding"].string == "8bit")
        EXPECT_EQ(sms.Text(), BytesLiteral(ref["text"].string)) << source;
      else
        EXPECT_EQ(Utf8(sms.Text()), ref["text"].string) << source;
    }

    if (ref["udh_type"].string == "ConcatenatedMessages") {
      EXPECT_EQ(sms.PartId(), ref["concat_ref"].number) << source;
      EXPECT_EQ(sms.PartNumber(), ref["part"].number) << source;
      EXPECT_EQ(sms.PartCount(), ref["parts"].number) << source;
    }
  }
  EXPECT_EQ(lines, 239);
  EXPECT_GT(compared, 220);
}

}  // namespace
