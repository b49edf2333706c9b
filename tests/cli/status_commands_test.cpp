// vxgsm status, call, answer, hangup and diag through the real serial path:
// against the phone inside the tool (--sim) and against vxgsm-sim as a process
// of its own, whose control lines set its battery and signal, ring, and decide
// how a dial ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli_test_util.h"
#include "cut_link.h"
#include "scoped_env.h"

namespace {

using vx::test::ChildProcess;
using vx::test::Contains;
using vx::test::CutLink;
using vx::test::LineReader;
using vx::test::Lines;
using vx::test::ReadFile;
using vx::test::ScratchFolder;
using vx::test::SimProcess;
using vx::test::Vxgsm;

// The simulator's battery and signal are set over its control lines before each run, so the
// expected output follows from them: level 55 charging with signal 17 prints "battery 55%
// (charging), signal 17/31".
TEST(VxgsmStatus, BatteryAndSignalAsTheDeviceGivesThem) {
  SimProcess sim("nokia-6230i");
  ASSERT_EQ(sim.Say("battery 55 charging"), "ok");
  ASSERT_EQ(sim.Say("signal 17"), "ok");
  const auto text = Vxgsm({"--port", sim.Path(), "status"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "battery 55% (charging), signal 17/31\n");

  // With the simulator's signal set to 99, the JSON form is expected to carry quality 0 out of 31.
  ASSERT_EQ(sim.Say("signal 99"), "ok");
  const auto json = Vxgsm({"--port", sim.Path(), "--json", "status"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, R"({"battery":{"charging":true,"level":55},"signal":{"quality":0,"max":31}})"
                      "\n");

  // A driver without a battery command: the battery is not reported, not made up.
  const auto none = Vxgsm({"--sim", "huawei-e220", "--json", "status"});
  ASSERT_EQ(none.status, 0) << none.err;
  // Only the prefix is compared, since the built-in phone's signal quality is not set by this
  // test.
  EXPECT_EQ(none.out.rfind(R"({"battery":null,"signal":{"quality":)", 0), 0u) << none.out;
}

// Values read before must not pass for current ones: a phone that stops
// answering, or goes away, just before the command's own line fails the
// command, saying which.
TEST(VxgsmOnAPhoneThatStopsAnswering, NothingOldPassesForCurrent) {
  // Each case names the AT line at which CutLink cuts the link, the nth argument CutLink takes
  // with it, and whether the phone falls silent or goes away. It also gives the exact stderr
  // expected and how many stdout lines come before the failure.
  const struct {
    std::vector<std::string> args;
    const char* cutAt;  // the line the phone never hears
    int nth;
    CutLink::Cut cut;
    const char* said;
    // Left at 0, a case expects nothing on stdout; only the watch case prints one reading before
    // it fails.
    size_t printed = 0;  // lines on stdout
  } cases[] = {
      {{"status"},
       "AT+CBC",
       2,
       CutLink::Cut::Silent,
       "vxgsm: the battery could not be read: the device did not answer in time.\n"},
      {{"status"},
       "AT+CSQ",
       2,
       CutLink::Cut::Gone,
       "vxgsm: the signal could not be read: the device went away.\n"},
      {{"status", "--watch", "1"},
       "AT+CBC",
       3,
       CutLink::Cut::Silent,
       "vxgsm: the battery could not be read: the device did not answer in time.\n",
       1},
      {{"memory"},
       "AT+CPMS=\"",
       1,
       CutLink::Cut::Silent,
       "vxgsm: the message memories could not be read: the device did not answer in time.\n"},
      {{"read", "1"},
       "AT+CMGR",
       1,
       CutLink::Cut::Silent,
       "vxgsm: message 1 of memory ME could not be read: the device did not answer in time.\n"},
      {{"read", "1"},
       "AT+CMGR",
       1,
       CutLink::Cut::Gone,
       "vxgsm: message 1 of memory ME could not be read: the device went away.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " cut at " + c.cutAt);
    // A fresh simulator and link for each case, so a cut made in one case cannot reach the next.
    SimProcess sim("nokia-6230i");
    CutLink link(sim.Path(), c.cutAt, c.nth, c.cut);
    // The short --timeout keeps the wait on a silent phone brief; the Silent cases expect "did not
    // answer in time".
    std::vector<std::string> args = {"--port", link.Path(), "--timeout", "1000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = Vxgsm(args);
    // Confirms the cut line was actually reached, so the failure comes from the cut and not from
    // something earlier.
    EXPECT_TRUE(link.IsCut());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.said);
    EXPECT_EQ(Lines(run.out).size(), c.printed) << run.out;
  }
}

TEST(VxgsmStatus, WatchRepeatsUntilCtrlC) {
  // No redirect, so stdout is a pipe that LineReader reads line by line while the watch keeps
  // running.
  ChildProcess watch(VXGSM_PROGRAM, {"--sim", "--json", "status", "--watch", "1"});
  LineReader lines(watch);
  const std::string first = lines.Next(20000);
  EXPECT_EQ(first.rfind(R"({"time":")", 0), 0u) << first;
  const std::string second = lines.Next(20000);
  EXPECT_TRUE(Contains(second, R"("signal":{"quality":)")) << second;
  // SIGINT stands for Ctrl-C; Reap returns 0 only if the program then exits by itself with status
  // 0 within 10 seconds, and -1 if it had to be killed.
  ASSERT_TRUE(watch.Signal(SIGINT));
  EXPECT_EQ(watch.Reap(10000), 0);
}

// One simulator serves every case: each "dial" control line decides how the next call ends.
// Unconnected results still print their JSON on stdout, exit with 1 and explain themselves on
// stderr, and ERROR is reported as a refusal.
TEST(VxgsmCall, SaysHowACallThatDidNotConnectEnded) {
  SimProcess sim("siemens-mc35i");
  const struct {
    const char* dial;
    int status;
    const char* json;
    const char* error;
  } cases[] = {
      {"busy", 1, R"({"phone":"+4912345","connected":false,"result":"BUSY"})",
       "vxgsm: the call to +4912345 ended: BUSY.\n"},
      {"no-answer", 1, R"({"phone":"+4912345","connected":false,"result":"NO ANSWER"})",
       "vxgsm: the call to +4912345 ended: NO ANSWER.\n"},
      {"no-carrier", 1, R"({"phone":"+4912345","connected":false,"result":"NO CARRIER"})",
       "vxgsm: the call to +4912345 ended: NO CARRIER.\n"},
      {"no-dialtone", 1, R"({"phone":"+4912345","connected":false,"result":"NO DIALTONE"})",
       "vxgsm: the call to +4912345 ended: NO DIALTONE.\n"},
      {"error", 1, R"({"phone":"+4912345","connected":false,"result":"ERROR"})",
       "vxgsm: the device refused the call to +4912345: ERROR.\n"},
      // Last: the call is up then.
      {"ok", 0, R"({"phone":"+4912345","connected":true,"result":"OK"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dial);
    ASSERT_EQ(sim.Say(std::string("dial ") + c.dial), "ok");
    const auto run = Vxgsm({"--port", sim.Path(), "--json", "call", "+4912345"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, std::string(c.json) + "\n");
    EXPECT_EQ(run.err, c.error);
  }
  const auto text = Vxgsm({"--sim", "call", "+4912345"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "Called +4912345: the call is up (vxgsm hangup ends it).\n");
}

TEST(VxgsmCall, AnswerARingingCallAndHangUp) {
  SimProcess sim("nokia-6230i");
  // Nothing is ringing yet, so answer must fail with status 1.
  const auto idle = Vxgsm({"--port", sim.Path(), "answer"});
  EXPECT_EQ(idle.status, 1);
  EXPECT_EQ(idle.err, "vxgsm: the device did not answer the call (is it ringing?).\n");

  // The reply to "ring" only has to start with "ok".
  ASSERT_EQ(sim.Say("ring +4912345").rfind("ok", 0), 0u);
  const auto answered = Vxgsm({"--port", sim.Path(), "answer"});
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_EQ(answered.out, "Answered the call.\n");
  // Hangs up on the same simulator, ending the call just answered.
  const auto hung = Vxgsm({"--port", sim.Path(), "--json", "hangup"});
  EXPECT_EQ(hung.status, 0) << hung.err;
  EXPECT_EQ(hung.out, R"({"action":"hangup","ok":true})"
                      "\n");
  const auto inside = Vxgsm({"--sim", "hangup"});
  EXPECT_EQ(inside.status, 0) << inside.err;
  EXPECT_EQ(inside.out, "Hung up.\n");
}

TEST(VxgsmDiag, EachLineAndItsReplyAndWhereTheLogWent) {
  ScratchFolder scratch;
  const std::string log = scratch.File("diag.log");
  const auto run = Vxgsm({"--sim", "--json", "--log", log, "diag"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  // 39 lines in all, one per AT line sent plus a closing summary whose "lines" count is 38.
  ASSERT_EQ(lines.size(), 39u) << run.out;
  EXPECT_EQ(lines[0].rfind(R"({"command":"AT)", 0), 0u) << lines[0];
  EXPECT_EQ(lines.back(), R"({"lines":38,"log":")" + log + R"(","complete":true})");
  EXPECT_TRUE(Contains(ReadFile(log), "Diagnostic:")) << log;

  const auto text = Vxgsm({"--sim", "--log", log, "diag"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("> AT", 0), 0u) << text.out;
  EXPECT_TRUE(Contains(text.out, "\n38 lines sent; the log is " + log + ".\n")) << text.out;
}

TEST(VxgsmDiag, ADeviceThatStopsAnsweringFailsTheSweep) {
  SimProcess sim("nokia-6230i");
  // Slow enough that the sweep is still running when the phone falls silent.
  EXPECT_EQ(sim.Say("latency 150").rfind("ok", 0), 0u);
  ScratchFolder scratch;
  // Without --log the sweep's log goes to the state folder, not the working one.
  const vxtest::ScopedEnv state("XDG_STATE_HOME", scratch.File("state"));
  const std::string errors = scratch.File("stderr");
  // Only stderr goes to this file; stdout stays a pipe for LineReader, as the {-1, errorsFd}
  // redirect says.
  const int errorsFd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(errorsFd, 0);
  ChildProcess diag(VXGSM_PROGRAM, {"--port", sim.Path(), "--json", "--timeout", "1000", "diag"},
                    {-1, errorsFd});
  ::close(errorsFd);
  LineReader lines(diag);
  // Waiting for the first reply line ensures the sweep is under way before the phone is told to go
  // silent.
  ASSERT_EQ(lines.Next(20000).rfind(R"({"command":"AT)", 0), 0u);
  EXPECT_EQ(sim.Say("silence on").rfind("ok", 0), 0u);
  std::string last;
  // Keeps the last non-empty line; an empty line from Next ends the loop.
  for (std::string line; !(line = lines.Next(20000)).empty();) last = line;
  EXPECT_EQ(diag.Reap(20000), 1);
  EXPECT_FALSE(Contains(last, R"("complete":true)")) << last;
  const std::string said = vx::test::ReadFile(errors);
  EXPECT_EQ(said.rfind("vxgsm: the sweep was cut short after ", 0), 0u) << said;
  EXPECT_TRUE(Contains(said, " lines: the device did not answer in time (the log is ")) << said;
  // With XDG_STATE_HOME pointed at the scratch folder, the log lands under state/vxgsm.
  EXPECT_TRUE(std::filesystem::exists(scratch.File("state/vxgsm/vxgsm-diag.log")));
}

// Usage errors exit with 2, and each message is matched as a prefix, so text after it is not
// checked.
TEST(VxgsmStatusCommands, BadUsageSaysWhy) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"status", "--watch", "0"}, "vxgsm: --watch must be a whole number from 1"},
      {{"call"}, "vxgsm: usage: vxgsm call NUMBER"},
      {{"call", "12ab"}, "vxgsm: NUMBER must be digits"},
      {{"call", "+"}, "vxgsm: NUMBER must be digits"},
      {{"answer", "now"}, "vxgsm: answer takes no arguments."},
      {{"diag", "all"}, "vxgsm: diag takes no arguments."},
  };
  for (const auto& c : cases) {
    const auto run = Vxgsm(c.args);
    EXPECT_EQ(run.status, 2) << c.args[0] << ": " << run.err;
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
  }
}

}  // namespace
