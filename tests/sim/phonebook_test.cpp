// Phone books on the simulated phone: writing and reading in the GSM and UCS2
// character sets, ranges, empty locations, and the record layouts of the
// devices whose drivers read numbers and time stamps from other fields.
#include <vxcommlib/pdu/vxgsmpdu.h>
#include "sim_fixture.h"

namespace {

using vxtest::SimPhone;

TEST(PhoneBook, WritesAndReadsInGsmAndUcs2) {
  SimPhone phone("siemens-mc35i");
  phone.At("AT+CSCS=\"GSM\"");
  phone.At("AT+CPBS=\"SM\"");
  EXPECT_EQ(phone.At("AT+CPBW=1,\"+4930123\",,\"Anna\""), "\r\nOK\r\n");
  EXPECT_EQ(phone.At("AT+CPBW=3,\"0301234\",129,\"Bob\""), "\r\nOK\r\n");
  EXPECT_EQ(phone.At("AT+CPBR=1"), "\r\n+CPBR: 1,\"+4930123\",145,\"Anna\"\r\n\r\nOK\r\n");
  // A range gives the used locations only; an empty one gives nothing but OK.
  EXPECT_EQ(phone.At("AT+CPBR=1,5"),
            "\r\n+CPBR: 1,\"+4930123\",145,\"Anna\"\r\n+CPBR: 3,\"0301234\",129,\"Bob\"\r\n"
            "\r\nOK\r\n");
  EXPECT_EQ(phone.At("AT+CPBR=2"), "\r\nOK\r\n");
  EXPECT_EQ(phone.At("AT+CPBS?"), "\r\n+CPBS: \"SM\",2,250\r\n\r\nOK\r\n");

  // Under UCS2 names travel hex-coded both ways; this phone keeps numbers plain.
  const std::u16string name = u"Renée Zoë";
  phone.At("AT+CSCS=\"UCS2\"");
  EXPECT_EQ(phone.At("AT+CPBW=2,\"+4930999\",,\"" + TextToUcs2Hex(name) + "\""), "\r\nOK\r\n");
  EXPECT_EQ(phone.At("AT+CPBR=1"),
            "\r\n+CPBR: 1,\"+4930123\",145,\"0041006E006E0061\"\r\n\r\nOK\r\n");
  EXPECT_EQ(phone.phone.PhoneBook("SM")[1].text, name);
  EXPECT_EQ(phone.At("AT+CPBW=4,\"1\",,\"Anna\""), "\r\nERROR\r\n");  // not hex
  phone.At("AT+CSCS=\"GSM\"");
  // The GSM set is the GSM alphabet itself; what it lacks becomes a question mark.
  EXPECT_EQ(phone.At("AT+CPBR=2"),
            "\r\n+CPBR: 2,\"+4930999\",145,\"Ren\x05"
            "e Zo?\"\r\n\r\nOK\r\n");

  EXPECT_EQ(phone.At("AT+CPBW=1"), "\r\nOK\r\n");  // deleted
  EXPECT_EQ(phone.At("AT+CPBR=1"), "\r\nOK\r\n");
  // A write without an index takes the first free location.
  EXPECT_EQ(phone.At("AT+CPBW=,\"555\",,\"Cy\""), "\r\nOK\r\n");
  EXPECT_EQ(phone.phone.PhoneBook("SM")[0].index, 1);
}

TEST(PhoneBook, RefusesWhatDoesNotFit) {
  SimPhone phone("generic");
  phone.At("AT+CMEE=1");
  phone.At("AT+CPBS=\"SM\"");
  vxtest::ExpectReplies(
      phone, {
                 {"AT+CPBR=0", "\r\n+CME ERROR: 21\r\n"},
                 {"AT+CPBR=251", "\r\n+CME ERROR: 21\r\n"},
                 {"AT+CPBR=5,2", "\r\n+CME ERROR: 21\r\n"},
                 {"AT+CPBR=x", "\r\n+CME ERROR: 21\r\n"},
                 {"AT+CPBW=251,\"1\",,\"a\"", "\r\n+CME ERROR: 21\r\n"},
                 {"AT+CPBW=1,\"12a\",,\"a\"", "\r\n+CME ERROR: 27\r\n"},
                 {"AT+CPBW=1,\"1\",,\"0123456789012345678\"", "\r\n+CME ERROR: 24\r\n"},
                 {"AT+CPBS=\"XX\"", "\r\n+CME ERROR: 4\r\n"},
                 {"AT+CPBR=?", "\r\n+CPBR: (1-250),40,18\r\n\r\nOK\r\n"},
                 {"AT+CPBS=\"DC\"", "\r\nOK\r\n"},
                 {"AT+CPBW=1,\"1\",,\"a\"", "\r\n+CME ERROR: 3\r\n"},  // call lists are read-only
             });
}

// An old phone reads one location per command: a range is an unknown form,
// refused as its error mode says.
TEST(PhoneBook, AnOldPhoneRefusesARange) {
  SimPhone phone("nokia-7110");
  phone.phone.WritePhoneBook("SM", 1, "+4930123", u"Anna");
  phone.At("AT+CPBS=\"SM\"");
  vxtest::ExpectReplies(phone,
                        {
                            {"AT+CPBR=1", "\r\n+CPBR: 1,\"+4930123\",145,\"Anna\"\r\n\r\nOK\r\n"},
                            {"AT+CPBR=1,5", "\r\nERROR\r\n"},
                            {"AT+CMEE=1", "\r\nOK\r\n"},
                            {"AT+CPBR=1,1", "\r\n+CME ERROR: 4\r\n"},
                        });
}

// Phones whose drivers read the number hex-coded under UCS2, and call lists
// with the number in field 3, the name in 5 and the time stamp in 6.
TEST(PhoneBook, LaysRecordsOutAsTheDriversReadThem) {
  SimPhone phone("samsung-c120");
  phone.phone.WritePhoneBook("SM", 1, "+4930123", u"Anna");
  phone.At("AT+CPBS=\"SM\"");
  phone.At("AT+CSCS=\"UCS2\"");
  EXPECT_EQ(phone.At("AT+CPBR=1"), "\r\n+CPBR: 1,\"" + TextToUcs2Hex(u"+4930123") + "\",145,\"" +
                                       TextToUcs2Hex(u"Anna") + "\"\r\n\r\nOK\r\n");
  // Such a phone takes the number hex-coded, or plain as the common write line gives it.
  EXPECT_EQ(phone.At("AT+CPBW=2,\"" + TextToUcs2Hex(u"+491") + "\",,\"0042\""), "\r\nOK\r\n");
  EXPECT_EQ(phone.At("AT+CPBW=3,\"1234\",,\"0043\""), "\r\nOK\r\n");
  EXPECT_EQ(phone.phone.PhoneBook("SM")[1].number, "+491");
  EXPECT_EQ(phone.phone.PhoneBook("SM")[2].number, "1234");

  phone.phone.WritePhoneBook("MC", 1, "+4977", u"Cy", "2024/05/17,14:30:00");
  phone.At("AT+CPBS=\"MC\"");
  EXPECT_EQ(phone.At("AT+CPBR=1"), "\r\n+CPBR: 1,1,\"" + TextToUcs2Hex(u"+4977") + "\",145,\"" +
                                       TextToUcs2Hex(u"Cy") + "\",\"" +
                                       TextToUcs2Hex(u"2024/05/17,14:30:00") + "\"\r\n\r\nOK\r\n");
  phone.At("AT+CSCS=\"GSM\"");
  EXPECT_EQ(phone.At("AT+CPBR=1"),
            "\r\n+CPBR: 1,1,\"+4977\",145,\"Cy\",\"2024/05/17,14:30:00\"\r\n\r\nOK\r\n");
}

TEST(PhoneBook, CharacterSetQuirks) {
  // This phone wants the set's name hex-coded once it speaks UCS2.
  SimPhone se("se-t630");
  EXPECT_EQ(se.At("AT+CSCS=\"UCS2\""), "\r\nOK\r\n");
  EXPECT_EQ(se.At("AT+CSCS=\"GSM\""), "\r\nERROR\r\n");
  EXPECT_EQ(se.At("AT+CSCS=\"005500540046002D0038\""), "\r\nOK\r\n");
  EXPECT_EQ(se.phone.Charset(), "UTF-8");

  // No UCS2 here: names come and go in the PC code page.
  SimPhone old("nokia-7110");
  EXPECT_EQ(old.At("AT+CSCS=\"UCS2\""), "\r\nERROR\r\n");
  old.At("AT+CPBS=\"SM\"");
  EXPECT_EQ(old.At("AT+CPBW=1,\"123\",,\"M\x81ller\""), "\r\nOK\r\n");
  EXPECT_EQ(old.phone.PhoneBook("SM")[0].text, u"Müller");

  // The SIM's own UCS2 form, "80" and hex, outside UCS2 mode.
  SimPhone wavecom("wavecom-modem");
  wavecom.At("AT+CPBS=\"SM\"");
  const std::string hex = TextToUcs2Hex(u"日本");
  EXPECT_EQ(wavecom.At("AT+CPBW=1,\"123\",145,\"80" + hex + "\""), "\r\nOK\r\n");
  EXPECT_EQ(wavecom.phone.PhoneBook("SM")[0].text, u"日本");
  EXPECT_EQ(wavecom.At("AT+CPBR=1"), "\r\n+CPBR: 1,\"123\",145,\"80" + hex + "\"\r\n\r\nOK\r\n");
}

}  // namespace
