// The component's own logic, without a device: macros, reply parsers, states.
#include <gtest/gtest.h>

#include <array>

#include <vxcommlib/gsm/vxgsm.h>

namespace {

// Exposes the macro values that the message and phone book operations set.
class GsmProbe : public TvxGsm {
 public:
  using TvxGsm::TvxGsm;
  // Fills the fields that ExpandMacros reads for the message, phone book and call macros, so
  // expansion can be checked without running an operation; ssUnSent is what <SmsStatus> later
  // turns into 2.
  void SetMacroValues() {
    fTmpSMSLength = 23;
    fTmpSMSPdu = "0011";
    fTmpSMSId = 7;
    fTmpRecNo = 12;
    fTmpRecPhone = u"+123";
    fTmpRecName = u"\u00c5sa";
    fCallPhoneNumber = "5551234";
    fGetSmsListStatus = ssUnSent;
  }
};

TEST(GsmMacros, ExpandInOrderIgnoringCaseAndNotTwice) {
  GsmProbe gsm(nullptr);
  gsm.SetMacroValues();
  gsm.SetPIN("1234");
  gsm.SetMemorySpecial("MT");
  // Macro names match in any case, so <smspdu> and <SMSid> expand like their capitalised forms,
  // and <#26> gives the single byte 0x1A.
  EXPECT_EQ(gsm.ExpandMacros("AT+CMGS=<SMSLen><cr>"), "AT+CMGS=23\r");
  EXPECT_EQ(gsm.ExpandMacros("<smspdu><#26>"), "0011\x1A");
  EXPECT_EQ(gsm.ExpandMacros("AT+CMGR=<SMSID>;<SMSid>"), "AT+CMGR=7;7");
  // Read and write memories were never set and give SM, while the special memory gives the MT set
  // above.
  EXPECT_EQ(gsm.ExpandMacros("AT+CPMS=<q><SMSrmem><q>,<q><SMSwmem><q>,<q><SMSsmem><q><cr>"),
            "AT+CPMS=\"SM\",\"SM\",\"MT\"\r");
  EXPECT_EQ(gsm.ExpandMacros("<PhBkMem>,<PhBkRecNo>,<PhBkPhone>,<PhBkPhoneU>,<PhBkNameU>"),
            "??,12,+123,002B003100320033,00C500730061");
  EXPECT_EQ(gsm.ExpandMacros("ATDT<CallPhoneNumber><sem><cr>"), "ATDT5551234;\r");
  EXPECT_EQ(gsm.ExpandMacros("AT+CPIN=<PIN>,AT+CMGL=<SmsStatus>"), "AT+CPIN=1234,AT+CMGL=2");
  // A value is itself subject to the macros after it, never to the character macros.
  gsm.SetPIN("<SmsStatus><cr>");
  // <SmsStatus> follows <PIN> in the order and so expands inside the value, while <cr> stays
  // literal because character macros never touch values.
  EXPECT_EQ(gsm.ExpandMacros("<PIN>"), "2<cr>");
}

TEST(GsmReplies, PinStatusNames) {
  EXPECT_STREQ(TvxGsm::PinStatusName(pinPhNetPIN), "PH-NET PIN");
}

// The members store what the parsers give; an unnamed memory keeps its choice.
TEST(GsmReplies, MemoryStateInBothForms) {
  TvxGsm gsm(nullptr);
  gsm.ParseMemoryState("+CPMS: \"ME\",3,150,\"SM\",1,30,\"MT\",4,180", true);
  EXPECT_EQ(gsm.MemoryRead(), "ME");
  EXPECT_EQ(gsm.MemoryWrite(), "SM");
  EXPECT_EQ(gsm.MemorySpecial(), "MT");
  EXPECT_EQ((std::array<int, 6>{gsm.MemReadUsed(), gsm.MemReadTotal(), gsm.MemWriteUsed(),
                                gsm.MemWriteTotal(), gsm.MemSpecUsed(), gsm.MemSpecTotal()}),
            (std::array<int, 6>{3, 150, 1, 30, 4, 180}));
  // The short form names no memory, so MemoryRead keeps ME, and the special counts fall back to
  // -1.
  gsm.ParseMemoryState("+CPMS: 5,20,6,21", false);
  EXPECT_EQ(gsm.MemoryRead(), "ME");
  EXPECT_EQ((std::array<int, 6>{gsm.MemReadUsed(), gsm.MemReadTotal(), gsm.MemWriteUsed(),
                                gsm.MemWriteTotal(), gsm.MemSpecUsed(), gsm.MemSpecTotal()}),
            (std::array<int, 6>{5, 20, 6, 21, -1, -1}));
}

TEST(GsmReplies, BatteryAndSignalFollowTheLineColumns) {
  TvxGsm gsm(nullptr);
  // Nothing is known before the first reply.
  EXPECT_EQ((std::array<int, 4>{gsm.BatteryIsCharging(), gsm.BatteryLevel(), gsm.SignalQuality(),
                                gsm.SignalQualityMax()}),
            (std::array<int, 4>{0, 0, 0, 0}));
  TATCommand battery;
  battery.idCmd = gsmGetBatteryStatus;
  // Data holds the reply columns to read: the charging flag from column 1 and the level from
  // column 2.
  battery.Data = {1, 2};
  gsm.ParseBatteryInfo("+CBC: 1,100", battery);
  EXPECT_TRUE(gsm.BatteryIsCharging());
  EXPECT_EQ(gsm.BatteryLevel(), 100);
  gsm.ParseBatteryInfo("+CBC: 0,80", battery);
  EXPECT_FALSE(gsm.BatteryIsCharging());
  EXPECT_EQ(gsm.BatteryLevel(), 80);
  battery.idCmd = gsmGetSignalStatus;
  // The command id decides whether the line counts, so a signal command leaves the battery level
  // at 80.
  gsm.ParseBatteryInfo("+CBC: 1,5", battery);  // not a battery line: ignored
  EXPECT_EQ(gsm.BatteryLevel(), 80);

  TATCommand signal;
  signal.idCmd = gsmGetSignalStatus;
  signal.Data = {1, 0};
  gsm.ParseSignalInfo("+CSQ: 17,99", signal);
  EXPECT_EQ(gsm.SignalQuality(), 17);
  EXPECT_EQ(gsm.SignalQualityMax(), 31);
  // A quality of 99 gives 0, not 99.
  gsm.ParseSignalInfo("+CSQ: 99,99", signal);
  EXPECT_EQ(gsm.SignalQuality(), 0);
}

TEST(GsmStates, StackPushPopSetWithEvents) {
  TvxGsm gsm(nullptr);
  int changes = 0;
  gsm.SetOnGsmChangeState([&](vx::Object*) { ++changes; });
  EXPECT_FALSE(gsm.IsBusy());
  gsm.PushState(gsInit);
  gsm.PushState(gsDetect);
  EXPECT_EQ(gsm.GetState(), gsDetect);
  EXPECT_EQ(gsm.PopState(), gsDetect);
  EXPECT_TRUE(gsm.IsBusy());
  gsm.SetState(gsIdle);
  EXPECT_EQ(gsm.PopState(), gsIdle);
  EXPECT_EQ(gsm.PopState(), gsIdle);  // empty stack
  // Six events: two pushes, three pops (the last on an empty stack) and one set, so each call
  // fires the event.
  EXPECT_EQ(changes, 6);
  EXPECT_FALSE(gsm.PINApply());  // no PIN: nothing to send
}

}  // namespace
