// The values that go into command lines: which ones a line can carry, and the
// component sending nothing at all for a value that could end its command or
// start another.
#include <gtest/gtest.h>

#include <vxcommlib/gsm/vxgsm_atvalue.h>
#include "gsm_rig.h"

namespace {

using vxtest::Rig;

TEST(GsmAtValue, FaultsOfAValue) {
  const struct {
    std::string value;
    bool quoted;
    const char* fault;  // nullptr: the line can carry it
  } rows[] = {
      {"SM", false, nullptr},
      {"", false, nullptr},
      {"Smith, J (\xC3\xA9)", false, nullptr},  // UTF-8 bytes are no controls
      {"Smith; J", true, nullptr},
      {"Smith; J", false, "a semicolon"},
      {"SM\"\rAT+CMGD=1,4\r", true, "a quote"},
      {"123\";D+4412345;\"", true, "a quote"},
      {"+4912\rAT+CMGD=1,4", true, "a line break"},
      {"A\nB", true, "a line break"},
      {"A\x1A", true, "a control character"},
      {"A\x1B", true, "a control character"},
      {"A\x7F", true, "a control character"},
      {std::string("A\0B", 3), true, "a control character"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    const char* fault = vx::gsm::AtValueFault(r.value, r.quoted);
    if (r.fault == nullptr)
      EXPECT_EQ(fault, nullptr) << fault;
    else
      EXPECT_STREQ(fault, r.fault);
  }
}

// Quoted only when the quotes stand right around the macro, at every place.
TEST(GsmAtValue, TheLineDecidesWhetherTheValueIsQuoted) {
  const struct {
    const char* line;
    const char* value;
    const char* fault;
  } rows[] = {
      {"AT+CPBW=1,\"+49\",,\"<PhBkName>\"\r", "Smith; J", nullptr},
      {"AT+CPBW=1,\"+49\",,\"<phbkname>\"\r", "A\"B", "a quote"},
      {"AT+X=<PhBkName>\r", "123;+CMGD=1,4", "a semicolon"},
      {"AT+X=\"<PhBkName>\",<PhBkName>\r", "A;B", "a semicolon"},
      {"AT+X=\"<PhBkName> \"\r", "A;B", "a semicolon"},
      {"AT+CPBW=1,\"+49\",,\"<PhBkNameU>\"\r", "A\"B", nullptr},
      {"AT+CPBR=1\r", "A\"B", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    const char* fault = vx::gsm::AtValueFaultIn(r.line, "<PhBkName>", r.value);
    if (r.fault == nullptr)
      EXPECT_EQ(fault, nullptr) << fault;
    else
      EXPECT_STREQ(fault, r.fault);
  }
  // The other macros of a line are no concern of this one.
  EXPECT_EQ(vx::gsm::AtValueFaultIn("ATDT<CallPhoneNumber>;\r", "<CallPhoneNumber>", "+49"),
            nullptr);
}

TEST(GsmAtValue, PhoneNumbers) {
  for (const std::u16string number : {u"", u"+4930123", u"*31#0301234", u"030p12w3P4W"})
    EXPECT_TRUE(vx::gsm::IsPhoneNumber(number)) << vx::Utf16ToUtf8(number);
  for (const std::u16string number :
       {u"123\";D+4412345;\"", u"+4912\r", u"030 123", u"030-123", u"12ab", u"\uFF11"})
    EXPECT_FALSE(vx::gsm::IsPhoneNumber(number)) << vx::Utf16ToUtf8(number);
}

// Each refused value stops its operation before the device sees a byte of it,
// the leading lines of its set (the memory choice) included.
TEST(GsmAtValue, NothingOfARefusedValueReachesTheDevice) {
  for (const char* profile : {"siemens-mc35i", "nokia-7110"}) {
    SCOPED_TRACE(profile);
    Rig rig(*vx::sim::FindProfile(profile));
    ASSERT_TRUE(rig.OpenAndInit());
    rig.gsm.SetPhoneListType(pltSim);
    ASSERT_TRUE(rig.gsm.PhoneBookWrite(u"+4930", u"Smith; J", 3, prtUnknown));
    const size_t before = rig.sent.size();

    EXPECT_FALSE(rig.gsm.PhoneBookWrite(u"123\";D+4412345;\"", u"Test", 1, prtUnknown));
    EXPECT_FALSE(rig.gsm.PhoneBookWrite(u"+4912\rAT+CMGD=1,4\r", u"Test", 1, prtUnknown));
    EXPECT_EQ(rig.log.CountContaining("not written: the number"), 2);
    EXPECT_FALSE(rig.gsm.MakeCall(u"123;+CMGD=1,4"));
    EXPECT_FALSE(rig.gsm.MakeCall(u"123\rAT+CMGD=1,4"));
    rig.gsm.SetMemoryRead("SM\"\rAT+CMGD=1,4\r");
    EXPECT_FALSE(rig.gsm.SmsDelete(1));
    EXPECT_TRUE(rig.gsm.SmsGet(1).IsEmpty());
    int ends = 0;
    rig.gsm.SetOnSmsListItem([&ends](vx::Object*, const std::string&, int, TvxPduSms* sms) {
      if (!sms) ++ends;
    });
    rig.gsm.SmsList(false);
    EXPECT_EQ(ends, 1) << "a refused listing ends at once";
    EXPECT_FALSE(rig.gsm.IsBusy());
    EXPECT_EQ(std::vector<std::string>(rig.sent.begin() + static_cast<std::ptrdiff_t>(before),
                                       rig.sent.end()),
              std::vector<std::string>{});
  }
}

// A name the driver sends as UCS-2 may hold anything; one it sends as text
// may not hold what would end its quotes.
TEST(GsmAtValue, NamesTheDriverSendsAsText) {
  const struct {
    const char* profile;
    bool written;
  } rows[] = {{"siemens-mc35i", true}, {"nokia-7110", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.profile);
    Rig rig(*vx::sim::FindProfile(r.profile));
    ASSERT_TRUE(rig.OpenAndInit());
    rig.gsm.SetPhoneListType(pltSim);
    const std::u16string name = u"A\"B;\rC";
    EXPECT_EQ(rig.gsm.PhoneBookWriteFault(u"+4930", name).empty(), r.written);
    const size_t before = rig.sent.size();
    EXPECT_EQ(rig.gsm.PhoneBookWrite(u"+4930", name, 4, prtUnknown), r.written);
    if (r.written) {
      ASSERT_EQ(rig.device.GetPhone().PhoneBook("SM").size(), 1u);
      EXPECT_EQ(rig.device.GetPhone().PhoneBook("SM")[0].text, name);
    } else {
      EXPECT_EQ(rig.sent.size(), before);
      EXPECT_EQ(rig.log.CountContaining("not written: the name holds a quote"), 1);
    }
  }
}

}  // namespace
