// The built-in driver texts as the component loads them.
#include <gtest/gtest.h>

#include <set>

#include <vxcommlib/gsm/vxgsm.h>
#include "select_driver.h"

namespace {

// Each char16_t of a caption is narrowed to one char, which keeps ASCII captions like these intact
// and lets the tests compare them with plain string literals.
std::vector<std::string> Captions(const TvxGsm& gsm) {
  std::vector<std::string> out;
  for (int i = 0; i < gsm.DriverCount(); ++i) {
    const auto& c = gsm.GetDriver(i)->Caption();
    out.emplace_back(c.begin(), c.end());
  }
  return out;
}

// The text of the line of a command set with this order, "" when none.
std::string Line(const TvxCustomATDriver& d, int32_t id, int32_t order) {
  // A command id may own several lines, told apart by their order. IndexOfCommand looks up the one
  // pair, and a negative index becomes "".
  const int i = TvxCustomATDriver::IndexOfCommand(d.slCommands(), id, order);
  return i < 0 ? "" : d.GetCommands(i)->fCommand;
}

// The caption must name a loaded driver, because the found index is used without a check. Every
// caption passed in this file is in the list the first test expects.
const TvxCustomATDriver& DriverNamed(const TvxGsm& gsm, const std::u16string& caption) {
  return *gsm.GetDriver(vxtest::DriverIndexOf(gsm, caption));
}

TEST(BuiltInDrivers, AddedInTableOrderWithTheDefaultSelected) {
  TvxGsm gsm(nullptr);
  // The eighteen captions must come in exactly this order, because tests that select a driver by
  // index depend on it.
  EXPECT_EQ(Captions(gsm),
            (std::vector<std::string>{
                "Nokia 6230i", "Nokia 7110", "Nokia 6120", "Nokia 5310", "Nokia CS-10",
                "Samsung SGH-C120", "Sony Ericsson T630", "Siemens A65", "Siemens M35i[t]",
                "Wavecom Modem", "Wavecom Wireless CPU", "BenQ M2x", "Huawei E220", "Simcom SIM340",
                "iTegno (iWOW)", "Novatel Ovation MC950D", "Sierra Wireless", "ZTE"}));
  // A fresh component starts on index 0 (Nokia 6230i), with detection on and a time-out of 7000.
  EXPECT_EQ(gsm.DriverIndex(), 0);
  EXPECT_TRUE(gsm.Autodetect());
  EXPECT_EQ(gsm.TimeOut(), 7000u);
  // Every driver resolved its includes and every line its identifier.
  for (int i = 0; i < gsm.DriverCount(); ++i) {
    const TvxCustomATDriver& d = *gsm.GetDriver(i);
    // The response count and the shared diagnostics line at order 38 can only be present if each
    // driver's includes were merged into it.
    EXPECT_GE(d.slResponses().Count(), 20) << i;
    EXPECT_EQ(Line(d, gsmDiagnostics, 38), "AT+CNMA=?<cr>") << i;
    // An idCmd of 0 marks a line whose identifier was not resolved. The driver index and the
    // line's name tell which line failed.
    for (int k = 0; k < d.slCommands().Count(); ++k)
      EXPECT_NE(d.GetCommands(k)->idCmd, 0) << i << " " << d.GetCommands(k)->fName;
  }
}

// text is the line as the driver text writes it, with macros such as <cr> still unexpanded. An
// empty text asserts that the driver has no line for that id and order.
struct LineCase {
  std::u16string driver;
  int32_t id, order;
  std::string text;
};

TEST(BuiltInDrivers, DeviceTextsCarryTheirOwnLines) {
  TvxGsm gsm(nullptr);
  const LineCase cases[] = {
      {u"Nokia 6230i", gsmSMSNotifyEnable, 1, "AT+CNMI=2,1,,2<cr>"},
      {u"Nokia 6230i", gsmSendSMSPdu, 3, "<SMSPdu><#26>"},
      {u"Nokia 6230i", gsmCallVoice, 1, "ATDT<CallPhoneNumber><sem><cr>"},
      {u"Siemens M35i[t]", gsmDetect, 2, "AT+CGMM<cr>"},
      {u"Siemens M35i[t]", gsmSMSDirectConfirm, 1, "AT+CNMA=0<cr>"},
      {u"BenQ M2x", gsmSMSDirectReject, 1, "AT+CNMA=2<cr>"},
      {u"Siemens M35i[t]", gsmGetBatteryStatus, 1, ""},
      {u"Wavecom Wireless CPU", gsmInit, 3, "AT+CFUN=1<cr>"},
      {u"Wavecom Wireless CPU", gsmDiagnostics, 40, "AT+WBHV?<cr>"},
      {u"Wavecom Modem", gsmSetSMSMem, 1, "AT+CPMS=<q><SMSrmem><q>,<q><SMSwmem><q><cr>"},
      {u"Wavecom Modem", gsmPhoneBookWrite, 3,
       "AT+CPBW=<PhBkRecNo>,<q><PhBkPhone><q>,145,<q>80<PhBkNameU><q><cr>"},
      {u"Huawei E220", gsmInit, 3, "AT^CURC=0<cr>"},
      {u"Sony Ericsson T630", gsmPhoneBookRead, 3, "AT+CSCS=<q>005500540046002D0038<q><cr>"},
      {u"Nokia 6120", gsmPhoneBookRead, 2, ""},
      {u"Nokia 6120", gsmGetSMSMem, 1, ""},
      {u"Nokia 5310", gsmSetSMSMem, 1, ""},
      {u"Nokia 7110", gsmPhoneBookWrite, 4, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Line(DriverNamed(gsm, c.driver), c.id, c.order), c.text)
        << std::string(c.driver.begin(), c.driver.end()) << " " << c.id << "/" << c.order;

  const TvxCustomATDriver& nokia = DriverNamed(gsm, u"Nokia 6230i");
  const TATCommand& loop = *nokia.GetCommands(
      TvxCustomATDriver::IndexOfCommand(nokia.slCommands(), gsmPhoneBookRead, 2));
  // The numbers stored alongside a line are checked too, not only its text.
  EXPECT_EQ((std::array<int, 3>{loop.Data[0], loop.Data[1], loop.Data[2]}),
            (std::array<int, 3>{1, 2, 104}));
  const TATCommand& signal = *nokia.GetCommands(
      TvxCustomATDriver::IndexOfCommand(nokia.slCommands(), gsmGetSignalStatus, 1));
  EXPECT_EQ(signal.Data[0], 1);
  EXPECT_EQ(signal.Data[1], 31);
}

TEST(BuiltInDrivers, SettingsNameMemoriesAndPhoneBookColumns) {
  TvxGsm gsm(nullptr);
  const TvxCustomATDriver& samsung = DriverNamed(gsm, u"Samsung SGH-C120");
  // The check comes before GetSettings because IndexOfSetting returns a negative index for a
  // missing setting.
  const int missed = samsung.IndexOfSetting(gsmPhoneBookMem, pltMissed);
  ASSERT_GE(missed, 0);
  EXPECT_EQ(samsung.GetSettings(missed)->fCommand, "MC");
  EXPECT_EQ(samsung.GetSettings(missed)->Data[1], 103);
  const TvxCustomATDriver& n5310 = DriverNamed(gsm, u"Nokia 5310");
  // The Nokia 5310 defines a write memory only at order 2, so a lookup at order 1 must miss.
  EXPECT_LT(n5310.IndexOfSetting(gsmSMSMemWrite, 1), 0);
  EXPECT_GE(n5310.IndexOfSetting(gsmSMSMemWrite, 2), 0);
}

// USB modems take the next line at once; the phones keep the gap that the
// slowest of them need.
TEST(BuiltInDrivers, UsbModemsShortenTheLineGap) {
  TvxGsm gsm(nullptr);
  const std::set<std::string> usbModems = {"Huawei E220", "Novatel Ovation MC950D",
                                           "Sierra Wireless", "ZTE"};
  const std::vector<std::string> captions = Captions(gsm);
  // captions[i] lines up with driver i because Captions walks the drivers in the same order.
  // Selecting each driver in turn shows that the line gap follows the selected driver.
  for (int i = 0; i < gsm.DriverCount(); ++i) {
    gsm.SetDriverIndex(i);
    EXPECT_EQ(gsm.LineGap(), usbModems.count(captions[i]) ? 5u : kDefaultLineGap) << captions[i];
  }
}

}  // namespace
