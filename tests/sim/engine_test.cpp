// The command line runner and the general commands: echo, result formats,
// errors, PIN, calls, silence and unplugging, the output schedule and the
// control lines.
#include <random>

#include "sim_fixture.h"

namespace {

using vxtest::SimPhone;

TEST(Engine, EchoesUntilAteZeroAndAtzRestoresIt) {
  SimPhone phone("generic", true);
  // The echo goes out as the bytes come, ahead of the reply.
  phone.phone.Receive("AT\r");
  // The output came in two pieces, the echo first and the reply after it.
  EXPECT_EQ(phone.kinds, "er");
  EXPECT_EQ(phone.Take(), "AT\r\r\nOK\r\n");
  // ATE0 is echoed itself, since echo was still on while it was typed.
  EXPECT_EQ(phone.Send("ATE0\r"), "ATE0\r\r\nOK\r\n");
  EXPECT_EQ(phone.Send("AT\r"), "\r\nOK\r\n");
  EXPECT_EQ(phone.Send("ATZ\r"), "\r\nOK\r\n");
  // ATZ has turned echo back on, so plain AT is echoed again.
  EXPECT_EQ(phone.Send("AT\r"), "AT\r\r\nOK\r\n");
}

TEST(Engine, RunsLinesAsPhonesDo) {
  SimPhone phone("generic");
  // Lower case is accepted, ';' chains extended commands, and a failing command ends the line:
  // output already produced stays, later commands do not run, and the result is ERROR; embedded
  // NULs make a line fail, and text without AT gets no answer.
  vxtest::ExpectReplies(
      phone, {
                 {"AT", "\r\nOK\r\n"},
                 {"at+cgmi", "\r\nvxCommLib\r\n\r\nOK\r\n"},
                 {"AT+CGMI;+CGMM", "\r\nvxCommLib\r\n\r\nSimulated GSM Modem\r\n\r\nOK\r\n"},
                 {"ATE0V1", "\r\nOK\r\n"},
                 {"AT+CGMI=?", "\r\nOK\r\n"},
                 {"AT+NOSUCH", "\r\nERROR\r\n"},
                 {"AT+CGMI;+NOSUCH;+CGMM", "\r\nvxCommLib\r\n\r\nERROR\r\n"},
                 {"ATI5", "\r\nERROR\r\n"},
                 {"AT!", "\r\nERROR\r\n"},
                 {std::string("AT\0+CGMI", 8), "\r\nERROR\r\n"},
                 {std::string("ATD12\0"
                              "3;",
                              8),
                  "\r\nERROR\r\n"},
                 {"hello", ""},
                 {"", ""},
                 {"ATS0=2", "\r\nOK\r\n"},
                 {"ATS0?", "\r\n002\r\n\r\nOK\r\n"},
                 {"AT+CSQ", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
                 {"AT+CBC", "\r\n+CBC: 0,80\r\n\r\nOK\r\n"},
                 {"AT+CREG?", "\r\n+CREG: 0,1\r\n\r\nOK\r\n"},
                 {"AT+COPS?", "\r\n+COPS: 0,0,\"Test Network\"\r\n\r\nOK\r\n"},
             });
  // Backspace edits the line before it runs.
  EXPECT_EQ(phone.Send("AT+CGMX\bI\r"), "\r\nvxCommLib\r\n\r\nOK\r\n");
  // A line longer than the phone keeps is refused as a whole.
  EXPECT_EQ(phone.At("AT+CGMI" + std::string(2000, ' ')), "\r\nERROR\r\n");
  // The refused long line leaves the phone answering normally.
  EXPECT_EQ(phone.At("AT"), "\r\nOK\r\n");
}

TEST(Engine, ReportsErrorsAsCmeeAndVerboseSay) {
  SimPhone phone("generic");
  // CMEE=0 gives a plain ERROR, 1 a number and 2 a text for the same failure.
  EXPECT_EQ(phone.At("AT+CPBR=999"), "\r\nERROR\r\n");
  phone.At("AT+CMEE=1");
  EXPECT_EQ(phone.At("AT+CPBR=999"), "\r\n+CME ERROR: 21\r\n");
  phone.At("AT+CMEE=2");
  EXPECT_EQ(phone.At("AT+CPBR=999"), "\r\n+CME ERROR: invalid index\r\n");
  // Message-service errors are always numbered.
  phone.At("AT+CMEE=0");
  EXPECT_EQ(phone.At("AT+CMGR=99"), "\r\n+CMS ERROR: 321\r\n");
  // With ATV0, results are digits ended by a carriage return (0 for OK, 4 for ERROR), and
  // information text loses its leading line break.
  EXPECT_EQ(phone.At("ATV0"), "0\r");
  EXPECT_EQ(phone.At("AT+CGMI"), "vxCommLib\r\n0\r");
  EXPECT_EQ(phone.At("AT+NOSUCH"), "4\r");
  // Q1 suppresses the result code, but the information text still goes out.
  phone.At("ATV1Q1");
  EXPECT_EQ(phone.At("AT+CGMI"), "\r\nvxCommLib\r\n");
}

TEST(Engine, AsksForPinThenPukAndLetsNothingThroughMeanwhile) {
  SimPhone phone("siemens-mc35i");
  phone.phone.SetPin("1234");
  EXPECT_EQ(phone.At("AT+CPIN?"), "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  // While the PIN is awaited, commands that need the SIM fail, while identity queries such as
  // +CGMM still answer.
  EXPECT_EQ(phone.At("AT+CMGL=4"), "\r\n+CMS ERROR: 311\r\n");
  EXPECT_EQ(phone.At("AT+CPBR=1"), "\r\nERROR\r\n");
  EXPECT_EQ(phone.At("AT+CIMI"), "\r\nERROR\r\n");
  EXPECT_EQ(phone.At("AT+CGMM"), "\r\nMC35i\r\n\r\nOK\r\n");
  EXPECT_EQ(phone.At("AT+CPIN=\"1234\""), "\r\nOK\r\n");
  EXPECT_EQ(phone.At("AT+CPIN?"), "\r\n+CPIN: READY\r\n\r\nOK\r\n");
  // Giving a PIN when none is asked for is an error.
  EXPECT_EQ(phone.At("AT+CPIN=\"1234\""), "\r\nERROR\r\n");

  phone.phone.SetPin("1234");
  phone.At("AT+CMEE=1");
  // Three wrong PINs, each failing with 16, lock the SIM until the PUK is given.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(phone.At("AT+CPIN=0000"), "\r\n+CME ERROR: 16\r\n");
  EXPECT_EQ(phone.At("AT+CPIN?"), "\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n");
  // In the PUK state a PIN alone is refused with 12.
  EXPECT_EQ(phone.At("AT+CPIN=\"1234\""), "\r\n+CME ERROR: 12\r\n");
  // The PUK with a new PIN unlocks the SIM and makes that PIN the current one.
  EXPECT_EQ(phone.At("AT+CPIN=\"" + phone.phone.Puk() + "\",\"4321\""), "\r\nOK\r\n");
  EXPECT_EQ(phone.phone.Pin(), "4321");
  EXPECT_EQ(phone.phone.GetPinState(), vx::sim::PinState::Ready);
}

TEST(Engine, RingsDialsAnswersAndLogsCalls) {
  SimPhone phone("generic");
  EXPECT_TRUE(phone.phone.Ring(u"+4912345"));
  EXPECT_EQ(phone.Take(), "\r\nRING\r\n");
  EXPECT_EQ(phone.At("ATA"), "\r\nOK\r\n");
  // Ring returns false while a call is in progress, and no RING goes out.
  EXPECT_FALSE(phone.phone.Ring(u"+4912345"));  // busy in a call
  EXPECT_TRUE(phone.phone.RemoteHangup());
  EXPECT_EQ(phone.Take(), "\r\nNO CARRIER\r\n");
  // ATA without a ringing call answers NO CARRIER.
  EXPECT_EQ(phone.At("ATA"), "\r\nNO CARRIER\r\n");

  phone.At("AT+CLIP=1");
  phone.phone.Ring(u"0301234");
  // With CLIP on, each RING is followed by the caller's number; type 129 marks a number without a
  // leading '+'.
  EXPECT_EQ(phone.Take(), "\r\nRING\r\n\r\n+CLIP: \"0301234\",129\r\n");
  EXPECT_EQ(phone.At("ATH"), "\r\nOK\r\n");
  phone.At("AT+CPBS=\"MC\"");
  // A call ended with ATH before it was answered is listed in the MC book.
  EXPECT_NE(phone.At("AT+CPBR=1").find("\"0301234\",129"), std::string::npos);

  EXPECT_EQ(phone.At("ATDT+4955512;"), "\r\nOK\r\n");
  EXPECT_EQ(phone.At("AT+CHUP"), "\r\nOK\r\n");
  // Without the trailing ';' the dial is a data call, which this phone ends with NO CARRIER.
  EXPECT_EQ(phone.At("ATD5551234"), "\r\nNO CARRIER\r\n");  // a data call
  EXPECT_EQ(phone.At("ATD;"), "\r\nERROR\r\n");
  phone.phone.SetDialResult(vx::sim::DialResult::Busy);
  // SetDialResult decides the outcome of later voice dials.
  EXPECT_EQ(phone.At("ATD5551234;"), "\r\nBUSY\r\n");
  phone.At("AT+CPBS=\"DC\"");
  // Dialled numbers go to the DC book, and a leading '+' gives type 145.
  EXPECT_NE(phone.At("AT+CPBR=1").find("\"+4955512\",145"), std::string::npos);

  // Siemens announce the call type; their drivers take the number from +CLIP.
  SimPhone siemens("siemens-a65");
  siemens.At("AT+CLIP=1");
  siemens.phone.Ring(u"+4912345");
  EXPECT_EQ(siemens.Take(), "\r\n+CRING: VOICE\r\n\r\n+CLIP: \"+4912345\",145\r\n");
}

TEST(Engine, SilentAndUnpluggedPhonesSayNothing) {
  SimPhone phone("generic");
  // A silent phone answers nothing and refuses both incoming calls and messages.
  phone.phone.SetSilent(true);
  EXPECT_EQ(phone.At("AT"), "");
  EXPECT_FALSE(phone.phone.Ring(u"123"));
  EXPECT_FALSE(phone.phone.DeliverSms(u"123", u"hi").ok);
  phone.phone.SetSilent(false);
  EXPECT_EQ(phone.At("AT"), "\r\nOK\r\n");

  int told = 0;
  phone.phone.SetOnUnplug([&] { ++told; });
  // A second Unplug is ignored: the callback runs once.
  phone.phone.Unplug();
  phone.phone.Unplug();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(phone.At("AT"), "");
  EXPECT_FALSE(phone.phone.DeliverSms(u"123", u"hi").ok);
}

// Back after an unplug, the phone answers again; a line half typed before it
// went is not glued to the first line after.
TEST(Engine, ReplugStartsAFreshLine) {
  SimPhone phone("generic");
  int replugged = 0;
  phone.phone.SetOnReplug([&] { ++replugged; });
  // Replug succeeds only on an unplugged phone.
  EXPECT_FALSE(phone.phone.Replug());
  phone.phone.Receive("AT+CG");
  phone.phone.Unplug();
  EXPECT_TRUE(phone.phone.Replug());
  EXPECT_EQ(replugged, 1);
  // The leftover "AT+CG" was discarded, so "MI" alone is not a command and gets no answer.
  EXPECT_EQ(phone.At("MI"), "");
  EXPECT_EQ(phone.At("AT+CGMI"), "\r\nvxCommLib\r\n\r\nOK\r\n");
}

// Whatever comes down the line, the phone neither crashes nor stops answering
// once the line is clean again.
TEST(Engine, SurvivesArbitraryBytes) {
  // A fixed seed makes the noise the same on every run.
  std::mt19937 random(7);
  for (const vx::sim::Profile& p : vx::sim::Profiles()) {
    SimPhone phone(p.name, true);
    std::string noise;
    const char alphabet[] = "AT+CMGSWLRDPBIEZ=?;,\"0123456789\r\n\x1a\x1b\b\x00\xff";
    // Subtracting one drops only the string's terminator; the embedded NUL, Ctrl-Z and Escape are
    // still chosen.
    for (int i = 0; i < 20000; ++i) noise += alphabet[random() % (sizeof alphabet - 1)];
    phone.Send(noise);
    // Escape then a carriage return cancels any pending message prompt and ends any half line.
    phone.Send("\x1b\r");
    // The profile decides whether echo is on, so the expected text depends on Echo().
    EXPECT_EQ(phone.At("ATE0"), phone.phone.Echo() ? "ATE0\r\r\nOK\r\n" : "\r\nOK\r\n") << p.name;
    EXPECT_EQ(phone.At("ATV1Q0"), "\r\nOK\r\n") << p.name;
  }
}

TEST(OutputSchedule, KeepsOrderAndAddsLineAndByteCosts) {
  vx::sim::OutputSchedule s;
  const vx::sim::Latency latency{100, 1000};                        // 100 ms a reply, 1 ms a byte
  s.Push(1000, "AT\r", vx::sim::OutputKind::Echo, latency);         // due 1003
  s.Push(1000, "\r\nOK\r\n", vx::sim::OutputKind::Reply, latency);  // due 1003 + 100 + 2, + 4
  // Nothing is due before 1003, three milliseconds away.
  EXPECT_EQ(s.WaitFor(1000), 3u);
  EXPECT_EQ(s.TakeDue(1002), "");
  EXPECT_EQ(s.TakeDue(1003), "AT\r");
  // The reply starts at 1003 + 100 + 2 = 1105, so 102 ms away.
  EXPECT_EQ(s.WaitFor(1003), 102u);
  // Each line is out as soon as its own bytes are.
  EXPECT_EQ(s.TakeDue(1105), "\r\n");
  EXPECT_EQ(s.TakeDue(1108), "");
  EXPECT_EQ(s.TakeDue(1200), "OK\r\n");
  EXPECT_TRUE(s.Empty());

  // Without latency everything is due at once, in order; across the tick wrap too.
  s.Push(0xFFFFFFF0u, "a", vx::sim::OutputKind::Reply, {});
  s.Push(0xFFFFFFF0u, "b", vx::sim::OutputKind::Unsolicited, {});
  EXPECT_EQ(s.TakeDue(0xFFFFFFF0u), "ab");
  // 0xFFFFFFFE plus 10 wraps to 8, so the entry is not due at 3 but is at 8; due times must be
  // compared across the wrap.
  s.Push(0xFFFFFFFEu, "c", vx::sim::OutputKind::Reply, {10, 0});
  EXPECT_EQ(s.TakeDue(3), "");
  EXPECT_EQ(s.TakeDue(8), "c");
}

TEST(Control, LinesDriveThePhone) {
  SimPhone phone("generic");
  phone.At("AT+CNMI=2,1,0,2");
  struct Case {
    const char* line;
    const char* result;
  };
  // Stored messages take the next free slot in SM, 1 and then 2.
  const Case cases[] = {
      {"sms +4912345 Hello there", "ok sms stored SM 1"},
      {"sms", "error: usage: sms NUMBER TEXT"},
      {"report 7", "ok report stored SM 2"},
      {"report x", "error: usage: report REF [STATUS]"},
      {"ring 0301234", "ok"},
      {"hangup", "ok"},
      {"hangup", "error: no call"},
      {"latency 20 100", "ok"},
      {"battery 55 charging", "ok"},
      {"signal 12", "ok"},
      {"store ME read +4911 old news", "ok stored ME 1"},
      {"store XX read +4911 nowhere", "error: no room in memory XX"},
      {"held", "error: usage: held MEM"},
      {"held XX", "ok held XX 0"},
      {"sent", "ok sent 0"},
      {"sent 1", "error: usage: sent"},
      {"contact SM 3 +4930111 Anna", "ok"},
      {"contact SM 999 +4930111 Anna", "error: no such phone book location or bad number"},
      {"send-error 500", "ok"},
      {"early-report 70", "ok"},
      {"early-report off", "ok"},
      {"early-report soon", "error: usage: early-report [STATUS|off]"},
      {"dial busy", "ok"},
      {"radio", "error: usage: radio on|off"},
      {"dial maybe", "error: usage: dial ok|busy|no-answer|no-carrier|no-dialtone|error"},
      {"pin 12", "error: a PIN is 4 to 8 digits"},
      {"frobnicate", "error: unknown control line \"frobnicate\" (help lists them)"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vx::sim::RunControl(phone.phone, c.line).message, c.result) << c.line;
  // What a memory holds is listed as stored, and no longer once deleted.
  const auto me = phone.phone.Messages("ME");
  ASSERT_EQ(me.size(), 1u);
  // Memory names are accepted in lower case but reported in upper case; each held message is
  // listed with its index, status and PDU.
  EXPECT_EQ(vx::sim::RunControl(phone.phone, "held me").message,
            "ok held ME 1\n1 read " + me[0].second.pdu);
  phone.At("AT+CPMS=\"ME\"");
  phone.At("AT+CMGD=1");
  EXPECT_EQ(vx::sim::RunControl(phone.phone, "held ME").message, "ok held ME 0");
  // Take drops the output that the control lines produced, so the replies below stand alone.
  phone.Take();
  EXPECT_EQ(phone.phone.GetLatency().lineMs, 20u);
  // "battery 55 charging" turns into +CBC 1,55 and "signal 12" into +CSQ 12.
  EXPECT_EQ(phone.At("AT+CBC"), "\r\n+CBC: 1,55\r\n\r\nOK\r\n");
  EXPECT_EQ(phone.At("AT+CSQ"), "\r\n+CSQ: 12,99\r\n\r\nOK\r\n");
  phone.At("AT+CPBS=\"SM\"");
  EXPECT_EQ(phone.At("AT+CPBR=3"), "\r\n+CPBR: 3,\"+4930111\",145,\"Anna\"\r\n\r\nOK\r\n");
  // Off the network until the radio is turned on again.
  EXPECT_EQ(vx::sim::RunControl(phone.phone, "radio off").message, "ok");
  EXPECT_EQ(phone.At("AT+CREG?"), "\r\n+CREG: 0,0\r\n\r\nOK\r\n");
  EXPECT_EQ(phone.At("AT+COPS?"), "\r\n+COPS: 0\r\n\r\nOK\r\n");
  EXPECT_EQ(vx::sim::RunControl(phone.phone, "radio on").message, "ok");
  EXPECT_EQ(phone.At("AT+CREG?"), "\r\n+CREG: 0,1\r\n\r\nOK\r\n");
  // "dial busy" above still holds, so the voice dial answers BUSY.
  EXPECT_EQ(phone.At("ATD123;"), "\r\nBUSY\r\n");

  // "quit" sets the quit flag and leaves the phone plugged in, so "unplug" still succeeds.
  EXPECT_TRUE(vx::sim::RunControl(phone.phone, "quit").quit);
  EXPECT_EQ(vx::sim::RunControl(phone.phone, "unplug").message, "ok");
  EXPECT_EQ(vx::sim::RunControl(phone.phone, "sms 1 x").message, "error: the phone is unplugged");
  // Help and the end of the program stay at hand while the phone is gone.
  EXPECT_TRUE(vx::sim::RunControl(phone.phone, "help").ok);
  EXPECT_TRUE(vx::sim::RunControl(phone.phone, "exit").quit);
  // Replug succeeds only once, and a second one is refused.
  EXPECT_EQ(vx::sim::RunControl(phone.phone, "replug").message, "ok");
  EXPECT_EQ(vx::sim::RunControl(phone.phone, "replug").message,
            "error: the phone is not unplugged");
}

}  // namespace
