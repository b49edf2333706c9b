// Battery and signal, calls and the diagnostic sweep end to end: through the
// simulated phone, and the sweep on devices that answer every line alike.
#include <gtest/gtest.h>

#include <vxcommlib/platform/bytetext.h>
#include "gsm_rig.h"
#include "scripted_device.h"
#include "select_driver.h"

namespace {

using vx::gsm::CallEnd;
using vxtest::Rig;

const vx::sim::Profile& Named(const char* name) {
  return *vx::sim::FindProfile(name);
}

TEST(GsmStatus, BatteryAndSignalFollowThePhone) {
  Rig rig(Named("nokia-6230i"));
  ASSERT_TRUE(rig.OpenAndInit());
  rig.device.GetPhone().SetBattery(true, 55);
  rig.device.GetPhone().SetSignal(99, 99);
  rig.gsm.UpdateBatteryInfo();
  rig.gsm.UpdateSignalInfo();
  EXPECT_TRUE(rig.gsm.BatteryIsCharging());
  EXPECT_EQ(rig.gsm.BatteryLevel(), 55);
  EXPECT_EQ(rig.gsm.SignalQuality(), 0);  // cannot measure
  EXPECT_EQ(rig.gsm.SignalQualityMax(), 31);
  rig.device.GetPhone().SetSignal(17, 99);
  rig.gsm.UpdateSignalInfo();
  EXPECT_EQ(rig.gsm.SignalQuality(), 17);

  // No reply changes nothing.
  rig.device.GetPhone().SetBattery(false, 10);
  rig.device.GetPhone().SetSilent(true);
  rig.gsm.SetTimeOut(300);
  rig.gsm.UpdateBatteryInfo();
  EXPECT_TRUE(rig.gsm.BatteryIsCharging());
  EXPECT_EQ(rig.gsm.BatteryLevel(), 55);
}

TEST(GsmStatus, ADriverWithoutBatteryCommandSendsNothing) {
  Rig rig(Named("siemens-mc35i"));
  ASSERT_TRUE(rig.OpenAndInit());
  const size_t before = rig.sent.size();
  rig.gsm.UpdateBatteryInfo();
  EXPECT_EQ(rig.sent.size(), before);
  EXPECT_FALSE(rig.gsm.BatteryIsCharging());
  EXPECT_EQ(rig.gsm.BatteryLevel(), 0);
}

// Every call result code ends the dial line at once: the reply that ended it is
// kept (a time-out would have cleared it), and LastCallEnd names it.
TEST(GsmCalls, EachDialOutcome) {
  using vx::sim::DialResult;
  struct Row {
    DialResult result;
    bool ok;
    CallEnd end;
  };
  const Row rows[] = {
      {DialResult::Ok, true, CallEnd::Connected},
      {DialResult::Busy, false, CallEnd::Busy},
      {DialResult::NoAnswer, false, CallEnd::NoAnswer},
      {DialResult::NoCarrier, false, CallEnd::NoCarrier},
      {DialResult::NoDialtone, false, CallEnd::NoDialtone},
      {DialResult::Error, false, CallEnd::Error},
  };
  Rig rig(Named("nokia-6230i"));
  ASSERT_TRUE(rig.OpenAndInit());
  // Far longer than the test may take: a call that waited it out would show.
  rig.gsm.SetTimeOut(600000);
  for (const Row& r : rows) {
    SCOPED_TRACE(vx::gsm::CallEndText(r.end));
    rig.device.GetPhone().SetDialResult(r.result);
    EXPECT_EQ(rig.gsm.MakeCall(u"+4930123"), r.ok);
    EXPECT_EQ(rig.gsm.LastCallEnd(), r.end);
    EXPECT_EQ(vx::gsm::ParseDialReply(rig.gsm.ReplyLast().sData), r.end);
    EXPECT_EQ(rig.sent.back(), "ATDT+4930123;\r");
    rig.gsm.Hungup();
  }
  EXPECT_EQ(rig.TimesSent("AT+CHUP\r"), 6);  // ATH succeeded each time
  EXPECT_EQ(rig.log.CountContaining("Timeout!!!"), 0);

  // An empty number still dials; this phone refuses it.
  EXPECT_FALSE(rig.gsm.MakeCall(u""));
  EXPECT_EQ(rig.sent.back(), "ATDT;\r");
  EXPECT_EQ(rig.gsm.LastCallEnd(), CallEnd::Error);
}

TEST(GsmCalls, AnswerARingAndNothingWhenNoneRings) {
  Rig rig(Named("siemens-mc35i"));
  ASSERT_TRUE(rig.OpenAndInit());
  rig.gsm.SetTimeOut(600000);
  std::string caller;
  rig.gsm.SetOnRing([&](vx::Object*, const std::string& data) { caller += data; });
  ASSERT_TRUE(rig.device.GetPhone().Ring(u"+4977111"));
  ASSERT_TRUE(rig.WaitFor([&] { return caller.find("+4977111") != std::string::npos; }));
  rig.gsm.AnswerCall();
  EXPECT_EQ(rig.sent.back(), "ATA\r");
  ASSERT_FALSE(rig.device.GetPhone().PhoneBook("RC").empty());
  EXPECT_EQ(rig.device.GetPhone().PhoneBook("RC")[0].number, "+4977111");
  rig.gsm.Hungup();
  // Nothing rings now: the phone says NO CARRIER, which ends the wait at once.
  rig.gsm.AnswerCall();
  EXPECT_NE(rig.gsm.ReplyLast().sData.find("NO CARRIER"), std::string::npos);
  EXPECT_EQ(rig.log.CountContaining("Timeout!!!"), 0);
}

TEST(GsmCalls, NoPortNoCall) {
  Rig rig(Named("nokia-6230i"));
  EXPECT_FALSE(rig.gsm.MakeCall(u"123"));
  EXPECT_EQ(rig.gsm.LastCallEnd(), CallEnd::NoReply);
  EXPECT_TRUE(rig.sent.empty());
}

// The component with a fixed driver on a device that answers every line with
// the same reply.
struct SweepRig {
  SweepRig(const std::u16string& caption, std::string reply) {
    gsm.SetLog(&log);
    gsm.SetLineGap(0);
    gsm.SetAutodetect(false);
    vxtest::SelectDriver(gsm, caption);
    device.Responder = [reply = std::move(reply)](const std::string&) { return reply; };
    gsm.SetActive(true);
    device.SetDataProcessor(&gsm);
    device.SetActive(true);
    vx::Event never;
    vx::WaitProcessing(never, 20000, [this] { return !gsm.IsBusy(); });
    gsm.SetOnDiagnostic(
        [this](vx::Object*, const std::string& at, const std::string& reply, bool& flBreak) {
          reports.push_back({at, reply, gsm.GetState(), gsm.SequenceEnd()});
          if (static_cast<int>(reports.size()) == stopAfter) flBreak = false;
        });
  }
  ~SweepRig() { device.SetDataProcessor(nullptr); }

  // Runs the sweep until its end marker; the lines sent meanwhile.
  std::vector<std::string> Sweep() {
    const size_t before = device.lines.size();
    gsm.RunDiagnostic();
    vx::Event never;
    vx::WaitProcessing(never, 60000,
                       [this] { return !reports.empty() && reports.back().at.empty(); });
    return {device.lines.begin() + static_cast<std::ptrdiff_t>(before), device.lines.end()};
  }

  struct Report {
    std::string at, reply;
    TvxGsmState state;
    TvxSequenceEnd end;  // as the component tells it then
  };
  vxtest::MemoryLog log;
  vxtest::ScriptedDevice device{nullptr};
  TvxGsm gsm{nullptr};
  std::vector<Report> reports;
  int stopAfter = 0;
};

TEST(GsmDiagnostic, SweepReportsEveryLineThenTheEndMarker) {
  struct Row {
    const char16_t* driver;
    const char* reply;
    size_t lines;
  };
  const Row rows[] = {
      {u"Nokia 6230i", "\r\nOK\r\n", 38},
      {u"Nokia 6230i", "\r\nERROR\r\n", 38},
      {u"Wavecom Wireless CPU", "\r\nOK\r\n", 40},
      {u"Sierra Wireless", "\r\nERROR\r\n", 40},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(vx::Utf16ToUtf8(r.driver) + r.reply);
    SweepRig rig(r.driver, r.reply);
    const std::vector<std::string> sent = rig.Sweep();
    ASSERT_EQ(rig.reports.size(), r.lines + 1);
    EXPECT_EQ(sent.size(), r.lines);
    EXPECT_EQ(sent.front(), "ATI\r");
    EXPECT_EQ(rig.reports.front().at, "ATI<cr>");
    EXPECT_EQ(rig.reports.front().reply, vx::Trim(r.reply));
    EXPECT_EQ(rig.reports.front().state, gsDiagnostic);
    EXPECT_EQ(rig.reports.back().at, "");
    EXPECT_EQ(rig.reports.back().reply, "");
    EXPECT_EQ(rig.reports.back().end, seFinished);
    EXPECT_FALSE(rig.gsm.IsBusy());
    EXPECT_TRUE(rig.log.Has(std::string("vxGsm: Diagnostic:ATI<cr> Reply:") + r.reply));
    EXPECT_EQ(rig.log.CountContaining("vxGsm: Diagnostic:"), static_cast<int>(r.lines));
  }
}

// Clearing the flag ends the sweep at that line instead of repeating it.
TEST(GsmDiagnostic, AHandlerClearingTheFlagEndsTheSweep) {
  SweepRig rig(u"Nokia 6230i", "\r\nOK\r\n");
  rig.stopAfter = 3;
  const std::vector<std::string> sent = rig.Sweep();
  EXPECT_EQ(sent, (std::vector<std::string>{"ATI\r", "ATI0\r", "ATI1\r"}));
  ASSERT_EQ(rig.reports.size(), 4u);
  EXPECT_EQ(rig.reports[2].at, "ATI1<cr>");
  EXPECT_EQ(rig.reports[3].at, "");
  EXPECT_EQ(rig.reports[3].end, seFinished);
  EXPECT_FALSE(rig.gsm.IsBusy());
}

// A line nobody answers ends the sweep there; its end marker says so.
TEST(GsmDiagnostic, ASweepTheDeviceStopsAnsweringEndsTimedOut) {
  SweepRig rig(u"Nokia 6230i", "\r\nOK\r\n");
  rig.gsm.SetTimeOut(200);
  rig.device.Responder = [answered = 0](const std::string&) mutable {
    return ++answered <= 2 ? "\r\nOK\r\n" : "";
  };
  EXPECT_EQ(rig.Sweep().size(), 3u);
  ASSERT_EQ(rig.reports.size(), 3u);
  EXPECT_EQ(rig.reports[2].at, "");
  EXPECT_EQ(rig.reports[2].end, seTimedOut);
  EXPECT_FALSE(rig.gsm.IsBusy());
}

}  // namespace
