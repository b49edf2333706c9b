// Encoding and decoding again gives back the message, for every coding, with
// and without ports, at lengths around the part boundaries.
#include <gtest/gtest.h>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include "pdu_test_util.h"

using vx::test::Utf8;

namespace {

// requested is passed to SetCoding. sent is the coding the encoder must end up choosing, asserted
// after SetText, and it selects which capacity rows the flavour runs against.
struct Flavour {
  const char* name;
  TvxPduCoding requested;
  TvxPduCoding sent;
  char16_t (*fill)(int i);  // the character at index i
  // An extension character takes two septets and the emoji two UTF-16 units, so placing them at a
  // cut checks that a part boundary never splits them.
  std::u16string special;   // placed just before, at and after the first cut
};

// The 7-bit fill cycles over 18 characters, è and ß among them, all in the GSM default alphabet,
// so pcAuto stays 7-bit.
const Flavour kFlavours[] = {
    {"7-bit", pcAuto, pc7bit,
     [](int i) { return static_cast<char16_t>(u"Hello, world! @$\u00E8\u00DF"[i % 18]); }, u""},
    {"7-bit with an extension character", pcAuto, pc7bit, [](int) { return u'a'; }, u"["},
    {"8-bit", pc8bit, pc8bit, [](int i) { return static_cast<char16_t>(i * 37 & 0xFF); }, u""},
    {"UCS2", pcAuto, pc16bit, [](int i) { return static_cast<char16_t>(0x0410 + i % 32); }, u""},
    {"UCS2 with an emoji", pcAuto, pc16bit, [](int) { return u'\u0416'; }, u"\U0001F600"},
};

TEST(RoundTrip, EveryCodingAndPortAroundThePartBoundaries) {
  for (const auto& cap : vx::test::kCapacities) {
    for (const auto& flavour : kFlavours) {
      if (flavour.sent != cap.coding) continue;
      // -1 matches no index, so flavours without a special character run once per length.
      std::vector<int> offsets = {-1};
      if (!flavour.special.empty())
        offsets = {cap.each - 2, cap.each - 1, cap.each, cap.single - 1};
      // The lengths sit around the single-part limit, around two parts, and at 3*each+5, which
      // needs four parts.
      for (int length : {0, 1, cap.single - 1, cap.single, cap.single + 1, 2 * cap.each - 1,
                         2 * cap.each, 2 * cap.each + 1, 3 * cap.each + 5}) {
        // An empty text needs no UCS2.
        if (length == 0 && flavour.requested == pcAuto && flavour.sent != pc7bit) continue;
        for (int offset : offsets) {
          std::u16string text;
          for (int i = 0; i < length; ++i) {
            // The special character replaces the fill character at that index, so the emoji makes
            // the text one unit longer.
            if (i == offset)
              text += flavour.special;
            else
              text += flavour.fill(i);
          }
          const std::string what = std::string(flavour.name) + ", port " +
                                   std::to_string(cap.port) + ", " + std::to_string(length) +
                                   " characters, special at " + std::to_string(offset);
          TvxPduSms sms(false);
          sms.SetCoding(flavour.requested);
          sms.SetAutoCutText(true);
          sms.SetPortType(cap.port);
          sms.SetPortDest(200);
          sms.SetPortSrc(100);
          sms.SetPhone(u"+4412345");
          sms.SetConfirm(true);
          // The alert flag alternates with the length's parity, so both values round-trip.
          sms.SetAlert(length % 2 == 1);
          sms.SetPartId(0x5A);
          sms.SetText(text);
          ASSERT_EQ(sms.Coding(), cap.coding) << what;

          // PartCount is read after encoding, when the cutting has been done.
          const auto parts = vx::test::EncodeAllParts(sms);
          const int count = sms.PartCount();
          std::u16string joined;
          for (int k = 1; k <= count; ++k) {
            TvxPduSms back;
            back.SetAsPDU(parts[k - 1]);
            ASSERT_FALSE(back.Error()) << what;
            EXPECT_FALSE(back.Incoming()) << what;
            // The decoded number comes back without the leading plus.
            EXPECT_EQ(back.Phone(), u"4412345") << what;
            EXPECT_EQ(back.Coding(), cap.coding) << what;
            EXPECT_TRUE(back.Confirm()) << what;
            EXPECT_EQ(back.Alert(), length % 2 == 1) << what;
            EXPECT_EQ(back.PortType(), cap.port) << what;
            EXPECT_EQ(back.PortDest(), cap.port == ppNone ? 0 : 200) << what;
            EXPECT_EQ(back.PortSrc(), cap.port == ppNone ? 0 : 100) << what;
            EXPECT_EQ(back.PartCount(), count) << what;
            EXPECT_EQ(back.PartNumber(), k) << what;
            // A part id is expected only when the text was cut.
            EXPECT_EQ(back.PartId(), count > 1 ? 0x5A : 0) << what;
            joined += back.Text();
          }
          // The joined texts of all parts must equal the input, which proves that no character was
          // lost or duplicated at a cut.
          EXPECT_EQ(Utf8(joined), Utf8(text)) << what;
        }
      }
    }
  }
}

}  // namespace
