// Initialisation against every profile of the simulated phone: detection,
// PIN, identity, memories, battery and signal.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include <vxcommlib/platform/timer.h>
#include "gsm_rig.h"
#include "select_driver.h"

namespace {

using vxtest::Rig;

TEST(GsmInit, DetectsEveryProfileAndReadsItsState) {
  // Every built-in driver has a device that stands for it.
  std::set<std::string> captions, standIns;
  const TvxGsm drivers(nullptr);
  for (int i = 0; i < drivers.DriverCount(); ++i)
    captions.insert(vx::Utf16ToUtf8(drivers.GetDriver(i)->Caption()));
  for (const vx::sim::Profile& profile : vx::sim::Profiles())
    if (!profile.driver.empty()) standIns.insert(profile.driver);
  EXPECT_EQ(standIns, captions);

  for (const vx::sim::Profile& profile : vx::sim::Profiles()) {
    SCOPED_TRACE(profile.name);
    Rig rig(profile);
    rig.device.GetPhone().SetBattery(false, 64);
    rig.device.GetPhone().SetSignal(21, 0);
    if (!rig.OpenAndInit()) {
      ADD_FAILURE() << "no initialisation";
      continue;  // the other profiles are still tried
    }
    const std::string expected = profile.driver.empty() ? "Nokia 6230i" : profile.driver;
    EXPECT_EQ(rig.Caption(), expected);
    EXPECT_TRUE(rig.log.Has(profile.driver.empty()
                                ? "vxGsm: === Autodetect failed. Use default driver: Nokia 6230i"
                                : "vxGsm: === Autodetect driver: " + expected));
    // The drivers were tried in order up to the one that answered.
    const long checks = std::count_if(
        rig.log.entries.begin(), rig.log.entries.end(),
        [](const std::string& e) { return e.rfind("vxGsm: Check driver: ", 0) == 0; });
    EXPECT_EQ(checks, profile.driver.empty() ? rig.gsm.DriverCount() : rig.gsm.DriverIndex() + 1);
    // Detection lines are shared by many drivers; the device hears each once.
    std::map<std::string, int> detectLines;
    for (int i = 0; i < rig.gsm.DriverCount(); ++i) {
      const auto& cmds = rig.gsm.GetDriver(i)->slCommands();
      for (int k = 0; k < cmds.Count(); ++k)
        if (cmds.Objects(k)->idCmd == gsmDetect)
          detectLines[rig.gsm.ExpandMacros(cmds.Objects(k)->fCommand)] = 0;
    }
    for (auto& [line, n] : detectLines) EXPECT_LE(Rig::Count(rig.detecting, line), 1) << line;

    EXPECT_EQ(vx::Utf16ToUtf8(rig.gsm.DeviceIMEI()), profile.imei);
    EXPECT_FALSE(rig.gsm.DeviceName().empty());
    // Even where a bare detection reply ("WAVECOM MODEM" CR LF) is recognised
    // inside the manufacturer's answer, the answer stays whole.
    EXPECT_FALSE(rig.gsm.DeviceManufacturer().empty());
    const bool asksPin =
        TvxCustomATDriver::IndexOfCommand(rig.gsm.Driver()->slCommands(), gsmGetPINStatus, 1) >= 0;
    EXPECT_EQ(rig.gsm.PINStatus(), asksPin ? pinReady : pinUnknown);
    if (rig.gsm.Driver()->IndexOfSetting(gsmSMSMemRead, 1) >= 0 && profile.smsStorage) {
      EXPECT_GT(rig.gsm.MemReadTotal(), 0);
    }
    EXPECT_EQ(rig.gsm.SignalQuality(), 21);
    EXPECT_FALSE(rig.gsm.IsBusy());
  }
}

TEST(GsmInit, IdentityAnsweredInLabelledLinesGivesEachItsValue) {
  vx::sim::Profile profile = vx::sim::Profiles().front();
  profile.manufacturer = "Manufacturer: huawei\r\nModel: E220\r\nRevision: 11.117";
  profile.model = profile.manufacturer;
  profile.revision = "+CGMR: 11.117";
  Rig rig(profile);
  ASSERT_TRUE(rig.OpenAndInit());
  EXPECT_EQ(vx::Utf16ToUtf8(rig.gsm.DeviceManufacturer()), "huawei");
  EXPECT_EQ(vx::Utf16ToUtf8(rig.gsm.DeviceName()), "E220");
  EXPECT_EQ(vx::Utf16ToUtf8(rig.gsm.DeviceVersion()), "11.117");
}

// The SIM's lock against the PIN the component knows. No case waits for a
// time-out: each ends on the device's own answers.
struct PinCase {
  const char* name = "";
  std::string simPin = "";  // locks the SIM with this PIN; empty: the SIM is ready
  bool simPuk = false;
  std::string pin = "";  // the component's
  bool ignoreInitErrors = false;
  bool finishes = false;  // OnAfterInit fires
  TGsmPinStatus status = pinUnknown;
  int pinLinesSent = 0;    // "AT+CPIN=<pin>" lines the phone heard
  bool readsImei = false;  // the line after the PIN step
  const char* logLine = "";
  const char* gsmError = "";  // part of the one OnGsmError text; empty: none
  bool simReadyAfter = false;
  bool refused = false;  // PINRefused
};

TEST(GsmInit, PinCases) {
  const PinCase cases[] = {
      {.name = "locked, no PIN: not entered, and the locked SIM refuses the IMSI",
       .simPin = "4321",
       .finishes = false,
       .status = pinPIN,
       .pinLinesSent = 0,
       .readsImei = true,
       .logLine = "vxGsm: PIN is empty. Entering is skipped.",
       .gsmError = "SIM PIN",
       .simReadyAfter = false},
      {.name = "locked, right PIN: the status is the one after it",
       .simPin = "4321",
       .pin = "4321",
       .finishes = true,
       .status = pinReady,
       .pinLinesSent = 1,
       .readsImei = true,
       .logLine = "vxGsm: PIN is NECESSARY",
       .simReadyAfter = true},
      {.name = "ready: the PIN is not sent",
       .pin = "4321",
       .finishes = true,
       .status = pinReady,
       .pinLinesSent = 0,
       .readsImei = true,
       .logLine = "vxGsm: PIN is READY",
       .simReadyAfter = true},
      {.name = "PUK: the PIN is not tried",
       .simPuk = true,
       .pin = "4321",
       .finishes = false,
       .status = pinPUK,
       .pinLinesSent = 0,
       .readsImei = true,
       .logLine = "vxGsm: PIN has unacceptable status.",
       .gsmError = "SIM PUK",
       .simReadyAfter = false},
      {.name = "wrong PIN: the sequence stops at the refusal",
       .simPin = "4321",
       .pin = "0000",
       .finishes = false,
       .status = pinPIN,
       .pinLinesSent = 1,
       .readsImei = false,
       .logLine = "vxGsm: Enter PIN/PUK is failed!",
       .gsmError = "SIM PIN refused: ERROR",
       .simReadyAfter = false,
       .refused = true},
      {.name = "wrong PIN, errors ignored: the refusal still ends the sequence",
       .simPin = "4321",
       .pin = "0000",
       .ignoreInitErrors = true,
       .finishes = false,
       .status = pinPIN,
       .pinLinesSent = 1,
       .readsImei = false,
       .logLine = "vxGsm: Enter PIN/PUK is failed!",
       .gsmError = "SIM PIN refused: ERROR",
       .simReadyAfter = false,
       .refused = true},
  };
  for (const PinCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(*vx::sim::FindProfile("siemens-mc35i"));
    if (!c.simPin.empty()) rig.device.GetPhone().SetPin(c.simPin);
    if (c.simPuk) rig.device.GetPhone().SetPinState(vx::sim::PinState::Puk);
    rig.gsm.SetPIN(c.pin);
    rig.gsm.SetIgnoreInitErrors(c.ignoreInitErrors);
    std::vector<std::string> errors;
    rig.gsm.SetOnGsmError([&](vx::Object*, const std::string& text) { errors.push_back(text); });

    EXPECT_EQ(rig.OpenAndSettle(), c.finishes);
    EXPECT_FALSE(rig.gsm.IsBusy());
    EXPECT_EQ(rig.log.CountContaining("Timeout!!!"), 0) << testing::PrintToString(rig.sent);
    EXPECT_EQ(rig.gsm.PINStatus(), c.status);
    EXPECT_EQ(rig.TimesSent("AT+CPIN=" + c.pin + "\r"), c.pinLinesSent);
    EXPECT_EQ(!rig.gsm.DeviceIMEI().empty(), c.readsImei);
    EXPECT_TRUE(rig.log.Has(c.logLine));
    EXPECT_EQ(rig.device.GetPhone().GetPinState() == vx::sim::PinState::Ready, c.simReadyAfter);
    EXPECT_EQ(rig.gsm.PINRefused(), c.refused);
    const bool oneError = errors.size() == 1;
    EXPECT_EQ(oneError, *c.gsmError != 0) << testing::PrintToString(errors);
    if (oneError && *c.gsmError) {
      EXPECT_NE(errors[0].find(c.gsmError), std::string::npos) << errors[0];
    }
  }
}

TEST(GsmInit, InitCommandsAppendRawLinesAndCloseForgetsIdentity) {
  Rig rig(*vx::sim::FindProfile("wavecom-modem"));
  rig.gsm.SetAutodetect(false);
  vxtest::SelectDriver(rig.gsm, u"Wavecom Modem");
  rig.gsm.SetInitCommands("AT+CFUN=1\r\nAT+CSMS=0");
  ASSERT_TRUE(rig.OpenAndInit());
  EXPECT_TRUE(rig.log.Has("vxGsm: === Use selected driver: Wavecom Modem"));
  ASSERT_GE(rig.sent.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(rig.sent.end() - 3, rig.sent.end()),
            (std::vector<std::string>{"AT+CLIP=1\r", "AT+CFUN=1\r", "AT+CSMS=0\r"}));
  EXPECT_EQ(rig.TimesSent("ATI0\r"), 0);  // no detection
  EXPECT_EQ(rig.gsm.MemTypesRead(), (std::vector<std::string>{"SM", "BM", "SR"}));
  EXPECT_EQ(rig.gsm.PhoneBookMemName(), "ME");

  // Changing the notification mode sends its set once; the same mode sends nothing.
  const size_t before = rig.sent.size();
  rig.gsm.SetNewSmsMode(nsmSkipSave);
  rig.gsm.SetNewSmsMode(nsmSkipSave);
  EXPECT_EQ(std::vector<std::string>(rig.sent.begin() + static_cast<long>(before), rig.sent.end()),
            (std::vector<std::string>{"AT+CSMS=1\r", "AT+CNMI=2,2,2,1\r"}));

  rig.device.SetActive(false);
  EXPECT_TRUE(rig.gsm.DeviceIMEI().empty());
  EXPECT_TRUE(rig.gsm.DeviceName().empty());
  EXPECT_TRUE(rig.gsm.DeviceManufacturer().empty());
  EXPECT_TRUE(rig.gsm.DeviceVersion().empty());
  EXPECT_TRUE(rig.gsm.DeviceIMSI().empty());
}

// The identity asked on its own and queued, on a component made active after
// its port opened, so that it never initialised the device (a port being
// looked at): only its two lines go out.
// A SIM still locked gives no IMSI, and the IMEI asked before it still comes.
TEST(GsmInit, TheQueuedIdentityAsksTheImeiAndImsiAlone) {
  const vx::sim::Profile& profile = *vx::sim::FindProfile("nokia-6230i");
  Rig rig(profile);
  rig.gsm.SetActive(false);
  rig.device.SetActive(true);
  rig.gsm.SetActive(true);
  std::vector<std::pair<TvxGsmState, TvxSequenceEnd>> ends;
  rig.gsm.SetOnSequenceEnd(
      [&](vx::Object*, TvxGsmState s, TvxSequenceEnd e) { ends.emplace_back(s, e); });
  struct Case {
    vx::sim::PinState pin;
    std::string imsi;
  };
  for (const Case& c : {Case{vx::sim::PinState::Ready, "00101" + profile.imei.substr(5, 10)},
                        Case{vx::sim::PinState::Pin, ""}}) {
    rig.device.GetPhone().SetPinState(c.pin);
    ends.clear();
    rig.sent.clear();
    rig.gsm.IdentityQueued();
    ASSERT_TRUE(rig.WaitFor([&] { return !ends.empty(); }));
    EXPECT_EQ(ends,
              (std::vector<std::pair<TvxGsmState, TvxSequenceEnd>>{{gsIdentity, seFinished}}));
    EXPECT_FALSE(rig.gsm.IsBusy());
    EXPECT_EQ(rig.sent, (std::vector<std::string>{"AT+CGSN\r", "AT+CIMI\r"}));
    EXPECT_EQ(vx::Utf16ToUtf8(rig.gsm.DeviceIMEI()), profile.imei);
    EXPECT_EQ(vx::Utf16ToUtf8(rig.gsm.DeviceIMSI()), c.imsi);
  }
}

// A device gets its pause after each final result before the next line: no
// two lines of the detection and the initialisation go out closer than that.
TEST(GsmInit, EveryLineWaitsForThePauseAfterTheResultBefore) {
  Rig rig(*vx::sim::FindProfile("nokia-6230i"));
  rig.gsm.SetLineGap(20);
  std::vector<std::chrono::steady_clock::time_point> at;
  rig.onSend = [&at] { at.push_back(std::chrono::steady_clock::now()); };
  ASSERT_TRUE(rig.OpenAndInit());
  ASSERT_GT(at.size(), 10u);
  // The Escape ahead of everything is no line, and has no result to wait for.
  ASSERT_EQ(rig.sent[0], "\x1B");
  for (size_t i = 2; i < at.size(); ++i)
    EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(19)) << rig.sent[i];
}

// A program that died after the prompt of a message left the phone waiting
// for that message: the next opening gives it up, and initialises the phone.
TEST(GsmInit, APhoneLeftAtAMessagePromptIsInitialised) {
  Rig rig(*vx::sim::FindProfile("nokia-6230i"));
  rig.device.GetPhone().Receive("AT+CMGF=0\rAT+CMGS=20\r");
  rig.gsm.SetTimeOut(1000);
  EXPECT_TRUE(rig.OpenAndInit(10000));
  EXPECT_TRUE(rig.device.GetPhone().Sent().empty());
  // The phone's answer to giving the message up belongs to no line of the
  // initialisation: every line still gets its own answer.
  const vx::sim::Profile& profile = *vx::sim::FindProfile("nokia-6230i");
  EXPECT_EQ(vx::Utf16ToUtf8(rig.gsm.DeviceIMEI()), profile.imei);
  EXPECT_EQ(vx::Utf16ToUtf8(rig.gsm.DeviceIMSI()), "00101" + profile.imei.substr(5, 10));
}

// New messages announced while nobody listened reach the next opening at
// once, before its first line has gone out: they wait for the
// initialisation, which still gets every answer of its own.
TEST(GsmInit, MessagesAnnouncedAtTheOpeningWaitForTheInitialisation) {
  const vx::sim::Profile& profile = *vx::sim::FindProfile("nokia-6230i");
  Rig rig(profile);
  rig.device.GetPhone().Receive("AT+CNMI=2,1,0,0,0\r");
  std::vector<std::pair<std::string, int>> received;
  rig.gsm.SetOnSmsReceived([&](vx::Object*, const std::string& mem, int idx, TvxPduSms*) {
    received.emplace_back(mem, idx);
  });
  bool announced = false;
  rig.onSend = [&] {
    if (announced) return;
    announced = true;
    for (int i = 0; i < 3; ++i) rig.device.GetPhone().DeliverSms(u"+4912345", u"hello");
  };
  rig.gsm.SetTimeOut(1000);
  ASSERT_TRUE(rig.OpenAndInit(10000));
  EXPECT_EQ(vx::Utf16ToUtf8(rig.gsm.DeviceIMEI()), profile.imei);
  EXPECT_EQ(vx::Utf16ToUtf8(rig.gsm.DeviceIMSI()), "00101" + profile.imei.substr(5, 10));
  EXPECT_TRUE(rig.WaitFor([&] { return received.size() == 3; }));
  EXPECT_FALSE(rig.gsm.IsBusy());
}

TEST(GsmInit, SilentDeviceTimesOutAndLeavesTheComponentIdle) {
  Rig rig(*vx::sim::FindProfile("generic"));
  rig.gsm.SetAutodetect(false);
  rig.gsm.SetTimeOut(100);
  rig.device.GetPhone().SetSilent(true);
  EXPECT_FALSE(rig.OpenAndInit(1000));
  EXPECT_FALSE(rig.gsm.IsBusy());
}

TEST(GsmInit, ClosingDuringTheInitialisationLeavesTheComponentIdle) {
  Rig rig(*vx::sim::FindProfile("generic"));
  rig.gsm.SetAutodetect(false);
  rig.device.GetPhone().SetLatency({20, 0});
  rig.device.SetActive(true);
  ASSERT_TRUE(rig.gsm.IsBusy());
  rig.device.SetActive(false);
  EXPECT_FALSE(rig.gsm.IsBusy());
  ASSERT_TRUE(rig.OpenAndInit());  // a second opening runs the whole initialisation again
  EXPECT_FALSE(rig.gsm.IsBusy());
}

// The phone goes while the drivers are tried: the initialisation stops there,
// instead of finishing and reporting an empty identity.
TEST(GsmInit, APortLostDuringDetectionEndsTheInitialisation) {
  Rig rig(*vx::sim::FindProfile("nokia-6230i"));
  rig.onSend = [&rig] {
    if (rig.gsm.GetState() == gsDetect) rig.device.GetPhone().Unplug();
  };
  EXPECT_FALSE(rig.OpenAndSettle());
  EXPECT_FALSE(rig.device.IsOpen());
  EXPECT_EQ(rig.log.CountContaining("vxGsm: Check driver: "), 1);
  EXPECT_TRUE(rig.log.Has("vxGsm: === The device is gone. Initialisation stopped."));
  // Nothing but the Escape and the detection: no initialisation line went out.
  EXPECT_EQ(rig.detecting.size() + 1, rig.sent.size());
  EXPECT_FALSE(rig.gsm.IsBusy());
}

// A program driving several devices from one loop must never be held inside a
// call by one of them: opening a silent phone returns at once, the detection
// goes on on the loop, and finds the driver once the phone answers again.
TEST(GsmInit, DetectingASilentPhoneHoldsNothingUp) {
  Rig rig(*vx::sim::FindProfile("siemens-mc35i"));
  rig.gsm.SetTimeOut(200);
  rig.device.GetPhone().SetSilent(true);
  const auto start = std::chrono::steady_clock::now();
  rig.device.SetActive(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(rig.gsm.GetState(), gsDetect);
  // Other work runs meanwhile, as it comes.
  int ticks = 0;
  vx::Timer tick([&] { ++ticks; });
  tick.Start(50);
  ASSERT_TRUE(rig.WaitFor([&] { return rig.log.CountContaining("vxGsm: Check driver: ") >= 2; }));
  EXPECT_GE(ticks, 3);
  rig.device.GetPhone().SetSilent(false);
  ASSERT_EQ(vx::WaitProcessing(rig.initDone, 60000), vx::WaitResult::Signaled);
  EXPECT_EQ(rig.Caption(), "Siemens M35i[t]");
}

TEST(GsmInit, EmptyDriverListDetectsNothing) {
  Rig rig(*vx::sim::FindProfile("generic"));
  rig.gsm.DriversClearAll();
  ASSERT_TRUE(rig.OpenAndInit());
  EXPECT_TRUE(rig.log.Has("vxGsm: === Autodetect failed. No driver is loaded."));
  EXPECT_EQ(rig.gsm.DriverIndex(), -1);
}

}  // namespace
