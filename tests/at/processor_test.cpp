// The single exchange: sending, recognising, completing, failing, timing out
// and waiting; macros; the driver list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <vxcommlib/framework/vxlogfile.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/platform/timer.h>
#include "at_test_util.h"
#include "select_driver.h"

using vxtest::ProcessorTest;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

namespace {

const char kPromptDriver[] =
    "HKR, Responses, \"<cr><lf>OK<cr><lf>\", 1, 0\n"
    "HKR, Responses, \"<cr><lf>ERROR<cr><lf>\", 1, 3\n"
    "HKR, Responses, \"<cr><lf>>\", 1, 101\n"
    "HKR, Responses, \"<cr><lf>RING<cr><lf>\", 1, 8\n";

struct ExchangeCase {
  std::string reply;
  std::string useful;
  int idResponse;
  bool error;
  std::string logLine;
};

class Exchange : public ProcessorTest, public testing::WithParamInterface<size_t> {};

TEST_P(Exchange, CompletesOnOKAndOnError) {
  device.chunk = GetParam();
  const ExchangeCase cases[] = {
      // Waiting for type 0 moved OK behind ERROR, to the second place.
      {"\r\nOK\r\n", "", 1, false, "vxAT: OK Returned !!! \r\nOK\r\n"},
      {"\r\n+CSQ: 20,99\r\n\r\nOK\r\n", "+CSQ: 20,99", 1, false,
       "vxAT: OK Returned !!! \r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
      {"AT\r\r\nERROR\r\n", "AT", 0, true, "vxAT: ERROR Returned !!! AT\r\r\nERROR\r\n"},
  };
  for (const auto& c : cases) {
    log.entries.clear();
    device.Script({c.reply});
    EXPECT_TRUE(proc.SendCommandWait("AT\r"));
    const TATReply& r = proc.ReplyLast();
    EXPECT_EQ(r.sData, c.reply);
    EXPECT_EQ(r.sDataUseful, c.useful);
    EXPECT_EQ(r.idResponse, c.idResponse);
    EXPECT_EQ(r.idDriverCmd, -1);
    EXPECT_TRUE(r.flReady);
    EXPECT_EQ(proc.IsErrorReply(r), c.error);
    EXPECT_EQ(proc.ATState(), atIdle);
    EXPECT_EQ(log.entries, (Lines{"vxAT: DoDataSend: 3 bytes", "vxAT: send:AT\r", c.logLine}));
  }
  EXPECT_EQ(device.lines, Lines(3, "AT\r"));
}

INSTANTIATE_TEST_SUITE_P(Chunks, Exchange, testing::Values(0, 1, 3));

// Final error results fail the line at once, whatever it waits for; the reply
// holds the error line, its useful text what came before it.
TEST_P(Exchange, FinalErrorResultsFailTheLineAtOnce) {
  device.chunk = GetParam();
  proc.AddDriverFromString(u"prompt", kPromptDriver);
  vxtest::SelectDriver(proc, u"prompt");
  struct Case {
    std::string reply;
    std::string useful;
    vx::at::FinalResult final;
  };
  const Case cases[] = {
      {"\r\n+CMS ERROR: 500\r\n", "", {vx::at::FinalKind::CmsError, 500}},
      {"\r\n+CMGR: 1\r\n+CME ERROR: 10\r\n", "+CMGR: 1", {vx::at::FinalKind::CmeError, 10}},
      {"\r\n+CME ERROR: SIM PIN required\r\n", "", {vx::at::FinalKind::CmeError, -1}},
  };
  for (const Case& c : cases) {
    device.Script({c.reply});
    proc.SendCommand("AT+CMGS=9\r");
    proc.SetExpectedReply(101);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(proc.WaitReply()) << testing::PrintToString(c.reply);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // not the time-out
    const TATReply& r = proc.ReplyLast();
    EXPECT_EQ(r.sData, c.reply.substr(0, c.reply.size() - 1));  // up to the line's CR
    EXPECT_EQ(r.sDataUseful, c.useful);
    EXPECT_EQ(r.Final, c.final);
    EXPECT_TRUE(proc.IsErrorReply(r));
    EXPECT_EQ(proc.ATState(), atIdle);
  }
  EXPECT_EQ(proc.errors, 3);
  EXPECT_EQ(log.Find("vxAT: Timeout!!!"), -1);
}

// A response that neither ends nor fails the line leaves the reply whole: a
// ring between the lines of a listing, a phone's name that one driver also
// knows as a detection reply.
TEST_P(Exchange, AResponseThatDoesNotEndTheLineKeepsTheReply) {
  device.chunk = GetParam();
  proc.AddDriverFromString(u"prompt", std::string(kPromptDriver) +
                                          "HKR, Responses, \"WAVECOM MODEM<cr><lf>\", 1, 109\n");
  vxtest::SelectDriver(proc, u"prompt");
  const std::pair<std::string, std::string> cases[] = {
      {"\r\n+CMGL: 1,0,,5\r\nAA\r\n\r\nRING\r\n\r\n+CMGL: 2,1,,5\r\nBB\r\n\r\nOK\r\n",
       "+CMGL: 1,0,,5\r\nAA\r\n\r\nRING\r\n\r\n+CMGL: 2,1,,5\r\nBB"},
      {"\r\nWAVECOM MODEM\r\n\r\nOK\r\n", "WAVECOM MODEM"},
  };
  for (const auto& [reply, useful] : cases) {
    device.Script({reply});
    ASSERT_TRUE(proc.SendCommandWait("AT+CMGL=4\r"));
    EXPECT_EQ(proc.ReplyLast().sData, reply);
    EXPECT_EQ(proc.ReplyLast().sDataUseful, useful);
  }
  // A ring right after the final result is no part of the next reply.
  device.Script({"\r\nOK\r\n\r\nRING\r\n", "\r\nOK\r\n"});
  ASSERT_TRUE(proc.SendCommandWait("AT\r"));
  EXPECT_EQ(proc.ReplyLast().sData, "\r\nOK\r\n");
  RunUntil([] { return false; }, 30);
  ASSERT_TRUE(proc.SendCommandWait("AT\r"));
  EXPECT_EQ(proc.ReplyLast().sData, "\r\nOK\r\n");
}

// A line that timed out may still be answered. Its late reply, whatever it
// ends with, belongs to it: the next line goes out after it and is completed
// by its own reply only.
TEST_P(Exchange, ALateReplyDoesNotCompleteTheNextLine) {
  device.chunk = GetParam();
  proc.SetTimeOut(100);
  const std::string late[] = {"\r\nNokia\r\n\r\nOK\r\n", "\r\nERROR\r\n", "\r\n+CME ERROR: 10\r\n"};
  for (const std::string& reply : late) {
    log.entries.clear();
    device.lines.clear();
    device.Script({"", "\r\n6230i\r\n\r\nOK\r\n"});
    EXPECT_FALSE(proc.SendCommandWait("AT+CGMI\r"));
    // The late reply is on its way before the next line is asked for.
    device.Deliver(reply);
    ASSERT_TRUE(proc.SendCommandWait("AT+CGMM\r")) << testing::PrintToString(reply);
    EXPECT_EQ(proc.ReplyLast().sData, "\r\n6230i\r\n\r\nOK\r\n");
    EXPECT_FALSE(proc.IsErrorReply(proc.ReplyLast()));
    const int dropped = log.Find("vxAT: Late reply dropped");
    ASSERT_GE(dropped, 0) << testing::PrintToString(reply);
    EXPECT_LT(dropped, log.Find("vxAT: send:AT+CGMM"));
    EXPECT_EQ(device.lines, (Lines{"AT+CGMI\r", "AT+CGMM\r"}));
  }
}

// Devices need a pause after a final result before the next line: the line
// waits for it, the completion does not.
TEST_F(ProcessorTest, TheNextLineWaitsForTheGapAfterAFinalResult) {
  device.Script({"\r\nOK\r\n", "\r\nOK\r\n"});
  ASSERT_TRUE(proc.SendCommandWait("AT\r"));
  const auto completed = std::chrono::steady_clock::now();
  proc.SendCommand("ATE0\r");
  EXPECT_EQ(device.lines.size(), 1u);  // not written yet, and nobody slept
  ASSERT_TRUE(proc.WaitReply());
  ASSERT_EQ(device.lines.size(), 2u);
  const int sent = log.Find("vxAT: send:ATE0");
  ASSERT_GE(sent, 0);
  EXPECT_GE(log.times[sent] - completed, 19ms);

  proc.SetLineGap(0);
  device.Script({"\r\nOK\r\n"});
  ASSERT_TRUE(proc.SendCommandWait("AT\r"));
  proc.SendCommand("AT\r");
  EXPECT_EQ(device.lines.size(), 4u);
}

TEST_F(ProcessorTest, WaitsForTheExpectedReply) {
  proc.AddDriverFromString(u"prompt", kPromptDriver);
  vxtest::SelectDriver(proc, u"prompt");
  proc.SetTimeOut(150);
  struct Case {
    std::string reply;
    bool replied;
    bool error;
  };
  const Case cases[] = {
      {"\r\n>", true, false},
      {"\r\nERROR\r\n", true, true},  // an error fails whatever is awaited
      // Neither an unrelated response nor a result the line does not wait for
      // completes it, nor keeps it from timing out; what came is kept.
      {"\r\nRING\r\n\r\nOK\r\n", false, false},
  };
  for (const auto& c : cases) {
    log.entries.clear();
    device.Script({c.reply});
    proc.SendCommand("AT+CMGS=9\r");
    proc.SetExpectedReply(101);
    EXPECT_EQ(proc.WaitReply(), c.replied) << testing::PrintToString(c.reply);
    EXPECT_EQ(proc.ATState(), atIdle);
    if (c.replied) {
      EXPECT_EQ(proc.ReplyLast().sData, c.reply);
      EXPECT_EQ(proc.IsErrorReply(proc.ReplyLast()), c.error);
    }
    EXPECT_EQ(log.Count("vxAT: Timeout!!! 150 ms \"" + c.reply + "\""), c.replied ? 0 : 1);
  }
}

TEST_F(ProcessorTest, ATimeOutReportsFailureAndKeepsTheLastReply) {
  device.Script({"\r\nOK\r\n", "\r\nO", "", ""});
  ASSERT_TRUE(proc.SendCommandWait("AT\r"));
  proc.SetTimeOut(100);

  proc.SendCommand("AT+X\r");
  EXPECT_FALSE(proc.WaitReply());
  EXPECT_EQ(proc.ReplyLast().sData, "\r\nOK\r\n");
  EXPECT_EQ(proc.ATState(), atIdle);
  EXPECT_GE(log.Find("vxAT: Timeout!!! 100 ms \"\r\nO\""), 0);

  EXPECT_FALSE(proc.SendCommandWait("AT+Y\r"));
  EXPECT_EQ(proc.ReplyLast().sData, "");
  EXPECT_EQ(proc.ReplyLast().idResponse, -1);
  EXPECT_EQ(proc.CmdSendAndWaitResult("AT+Z<cr>"), "");
  EXPECT_EQ(device.lines, (Lines{"AT\r", "AT+X\r", "AT+Y\r", "AT+Z\r"}));
}

// A reply still arriving keeps its line alive: every line of it starts the
// time-out again. A listing that takes longer than the time-out completes; one
// that stops times out a whole time-out after its last line, not before.
TEST_F(ProcessorTest, EachLineOfTheReplyStartsTheTimeOutAgain) {
  proc.SetTimeOut(500);
  const Lines listing = {"\r\n+CMGL: 1,0,,5\r\n", "AA\r\n", "\r\n+CMGL: 2,1,,5\r\n", "BB\r\n",
                         "\r\n+CMGL: 3,1,,5\r\n", "CC\r\n"};
  for (const bool ends : {true, false}) {
    log.entries.clear();
    log.times.clear();
    Lines pieces = listing;
    if (ends) pieces.push_back("\r\nOK\r\n");
    size_t next = 0;
    // Slower in all than the time-out, each line well within it.
    vx::Timer feeder([&] {
      if (next < pieces.size()) device.Deliver(pieces[next++]);
    });
    feeder.Start(100);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(proc.SendCommandWait("AT+CMGL=4\r"), ends);
    feeder.Stop();
    EXPECT_EQ(next, pieces.size());
    EXPECT_GT(device.lastByteAt - sent, 500ms);
    if (ends) {
      EXPECT_EQ(proc.ReplyLast().sDataUseful,
                "+CMGL: 1,0,,5\r\nAA\r\n\r\n+CMGL: 2,1,,5\r\nBB\r\n\r\n+CMGL: 3,1,,5\r\nCC");
      EXPECT_EQ(log.Find("vxAT: Timeout!!!"), -1);
    } else {
      const int timedOut = log.Find("vxAT: Timeout!!! 500 ms");
      ASSERT_GE(timedOut, 0);
      EXPECT_GE(log.times[static_cast<size_t>(timedOut)] - device.lastByteAt, 490ms);
    }
  }
}

TEST_F(ProcessorTest, CmdSendAndWaitResultExpandsAndReturnsTheWholeReply) {
  device.Script({"ATI\r\r\nNokia\r\n\r\nOK\r\n"});
  EXPECT_EQ(proc.CmdSendAndWaitResult("ATI<cr>"), "ATI\r\r\nNokia\r\n\r\nOK\r\n");
  EXPECT_EQ(device.lines, Lines{"ATI\r"});
}

TEST_F(ProcessorTest, NothingIsSentOnAnInactiveDeviceOrForAnEmptyLine) {
  device.Script({"\r\nOK\r\n"});
  ASSERT_TRUE(proc.SendCommandWait("AT\r"));

  // The reply event is still set from that line: an empty line must not
  // borrow its success.
  EXPECT_FALSE(proc.SendCommandWait(""));
  EXPECT_EQ(proc.ReplyLast().sData, "");
  EXPECT_EQ(proc.CmdSendAndWaitResult(""), "");

  device.SetActive(false);
  proc.SendCommand("AT\r");
  EXPECT_EQ(proc.ATState(), atIdle);
  EXPECT_FALSE(proc.WaitReply());
  EXPECT_FALSE(proc.SendCommandWait("AT\r"));
  EXPECT_EQ(proc.CmdSendAndWaitResult("AT<cr>"), "");
  EXPECT_EQ(device.lines, Lines{"AT\r"});
}

TEST_F(ProcessorTest, AnInactiveProcessorRecognisesNothing) {
  proc.SetActive(false);
  proc.SetTimeOut(100);
  device.Script({"\r\nOK\r\n"});
  EXPECT_FALSE(proc.SendCommandWait("AT\r"));
  EXPECT_GE(log.Find("vxAT: Timeout!!!"), 0);
}

TEST_F(ProcessorTest, ClosingTheDeviceEndsTheWaitWithoutATimeOut) {
  proc.SetTimeOut(150);
  proc.SendCommand("AT\r");
  vx::MainThread::Post([this] { device.SetActive(false); });
  EXPECT_FALSE(proc.WaitReply());
  // Ended by the close, not by the time-out (which logs before it ends a wait) ...
  EXPECT_EQ(log.Find("vxAT: Timeout!!!"), -1);
  EXPECT_EQ(proc.ATState(), atWaitReply);
  // ... and the reply timer went with the device.
  RunUntil([] { return false; }, 600);
  EXPECT_EQ(log.Find("vxAT: Timeout!!!"), -1);
}

TEST_F(ProcessorTest, ResponsesWhileIdleCompleteNothing) {
  device.Script({"\r\nOK\r\n"});
  ASSERT_TRUE(proc.SendCommandWait("AT\r"));
  proc.replyOK = 0;
  device.Deliver("\r\nOK\r\n\r\nERROR\r\n");
  RunUntil([] { return false; }, 50);
  EXPECT_EQ(proc.replyOK, 0);
  EXPECT_EQ(proc.errors, 0);
  EXPECT_EQ(proc.ReplyLast().sData, "\r\nOK\r\n");
  EXPECT_EQ(proc.ATState(), atIdle);
}

TEST_F(ProcessorTest, AnEndlessStreamWithoutAResponseStaysBounded) {
  const std::string noise(1 << 20, 'x');
  proc.SendCommand("AT\r");
  for (int i = 0; i < 12; ++i) proc.DataReceive(noise.data(), static_cast<uint32_t>(noise.size()));
  proc.DataReceive("\r\nOK\r\n", 6);
  const std::string& reply = proc.ReplyLast().sData;
  EXPECT_LE(reply.size(), size_t{4} << 20);
  EXPECT_GE(reply.size(), size_t{2} << 20);
  EXPECT_EQ(reply.substr(reply.size() - 6), "\r\nOK\r\n");
}

// A phone speaks its own 8-bit character set: every byte of the reply reaches
// the log file as the character of its code, as valid UTF-8 or UTF-16.
TEST_F(ProcessorTest, DeviceBytesReachTheLogFileAsTheCharactersOfTheirCodes) {
  std::string high;
  std::u16string highText;
  for (int b = 0x80; b <= 0xFF; ++b) {
    high += static_cast<char>(b);
    highText += static_cast<char16_t>(b);
  }
  char dir[] = "/tmp/vxatlog.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::filesystem::path path = std::filesystem::path(dir) / "at.log";
  for (const bool ansiOnly : {true, false}) {
    SCOPED_TRACE(ansiOnly);
    {
      TvxLogFile file(nullptr);
      file.SetFileName(path.string());
      file.SetOptions({loSafeMode});
      file.SetDetailLevel(dlDetail);
      file.SetAnsiOnly(ansiOnly);
      proc.SetLog(&file);
      device.Script({"\r\n+X: " + high + "\r\nOK\r\n"});
      EXPECT_TRUE(proc.SendCommandWait("AT\r"));
      proc.SetLog(&log);
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    std::u16string text;
    if (ansiOnly) {
      text = vx::Utf8ToUtf16(bytes);
      EXPECT_EQ(vx::Utf16ToUtf8(text), bytes);  // valid UTF-8: it survives the round trip
    } else {
      for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      static_cast<unsigned char>(bytes[i + 1]) << 8);
    }
    EXPECT_NE(text.find(u"OK Returned !!! \\0Dh\\0Ah+X: " + highText + u"\\0Dh"),
              std::u16string::npos);
    std::filesystem::remove(path);
  }
  std::filesystem::remove(dir);
}

TEST(Macros, ExpandCollapseAndRemoveResultCodes) {
  TvxCustomATProcessor proc(nullptr);
  const std::pair<std::string, std::string> expand[] = {
      {"AT+CMGS=<q>x<Q><SEM>", "AT+CMGS=\"x\";"},
      {"<CR><lf><#26><Cr>", "\r\n\x1A\r"},
      {"<q<q>>", "<q\">"},
      {"<sem", "<sem"},
  };
  for (const auto& [in, out] : expand) EXPECT_EQ(proc.ExpandMacros(in), out) << in;
  EXPECT_EQ(proc.CollapseMacros("a\r\n\x1A\";b"), "a<cr><lf><#26><q><sem>b");
  EXPECT_EQ(proc.ExpandMacros(proc.CollapseMacros("x\r\n\"y\";\x1A")), "x\r\n\"y\";\x1A");

  const std::pair<std::string, std::string> remove[] = {
      {"\r\n+CSQ: 1\r\n\r\nOK\r\n", "+CSQ: 1"},
      {"\r\nERROR\r\n", ""},
      {"x\r\nok\r\n", "x\r\nok"},
      {"\r\nOK\r\nA\r\nERROR\r\nB", "AB"},
      {"\r\n+CME: 3\r\n\r\nERROR\r\n", "+CME: 3"},
  };
  for (const auto& [in, out] : remove)
    EXPECT_EQ(proc.RemoveResultCodes(in), out) << testing::PrintToString(in);
}

TEST(ProcessorDrivers, AddingNumbersTheLinesAndReordersTheResponses) {
  vxtest::TestProcessor proc(nullptr);
  proc.ids = {{"gsmA", 7}, {"gsmS", 9}};
  TvxCustomATDriver* d = proc.AddDriverFromString(
      u"Phone",
      "HKR, gsmA, \"a\", 1\nHKR, gsmB, \"b\", 1\nHKR, Settings, gsmS, 1, \"x\"\n"
      "HKR, Responses, \"A\", 1, 0\nHKR, Responses, \"B\", 1, 1\nHKR, Responses, \"C\", 1, 2\n"
      "HKR, Responses, \"D\", 1, 3\nHKR, Responses, \"E\", 1, 0\n");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Caption(), u"Phone");
  EXPECT_EQ(d->GetCommands(0)->idCmd, 7);
  EXPECT_EQ(d->GetCommands(1)->idCmd, 0);
  EXPECT_EQ(d->GetSettings(0)->idCmd, 9);
  std::string order;
  for (int i = 0; i < d->slResponses().Count(); ++i) order += d->GetResponse(i)->Str();
  EXPECT_EQ(order, "BCDEA");

  EXPECT_EQ(proc.DriverIndex(), -1);
  EXPECT_EQ(proc.Driver(), proc.DefaultDriver());
  EXPECT_EQ(proc.DriverCount(), 1);
  proc.SetDriverIndex(0);
  EXPECT_EQ(proc.Driver(), d);
  EXPECT_THROW(proc.SetDriverIndex(1), EvxListIndexError);
  EXPECT_EQ(proc.DriverIndex(), 0);
  EXPECT_EQ(proc.Driver(), d);

  proc.DriversClearAll();
  EXPECT_EQ(proc.DriverIndex(), -1);
  EXPECT_EQ(proc.Driver(), proc.DefaultDriver());
  EXPECT_EQ(proc.DriverCount(), 0);
  EXPECT_EQ(proc.Driver()->slResponses().Count(), 2);
}

// A driver text may give the gap its device needs; the program's own wins.
TEST(ProcessorDrivers, TheLineGapComesFromTheProgramTheDriverOrTheDefault) {
  struct Case {
    const char* setting;
    uint32_t gap;
  };
  const Case cases[] = {
      {"", kDefaultLineGap},
      {"HKR, Settings, LineGap, 0, 5", 5},
      {"HKR, Settings, linegap, 0, \"0\"", 0},
      {"HKR, Settings, LineGap, 0, 1000", 1000},
      {"HKR, Settings, LineGap, 0, 1001", kDefaultLineGap},
      {"HKR, Settings, LineGap, 0, -1", kDefaultLineGap},
      {"HKR, Settings, LineGap, 0, fast", kDefaultLineGap},
  };
  for (const Case& c : cases) {
    vxtest::TestProcessor proc(nullptr);
    proc.AddDriverFromString(u"Phone", std::string(c.setting) + "\n");
    EXPECT_EQ(proc.LineGap(), kDefaultLineGap) << "no driver chosen yet";
    proc.SetDriverIndex(0);
    EXPECT_EQ(proc.LineGap(), c.gap) << c.setting;
    proc.SetLineGap(50);
    EXPECT_EQ(proc.LineGap(), 50u) << c.setting;
    proc.ResetLineGap();
    EXPECT_EQ(proc.LineGap(), c.gap) << c.setting;
  }
}

TEST(ProcessorDrivers, FromAFile) {
  const auto dir =
      std::filesystem::path(testing::TempDir()) / ("vxat_drivers_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "phone.inf").string();
  std::ofstream(path) << "HKR, gsmA, \"AT<cr>\", 1\nHKR, Responses, \"<cr><lf>OK<cr><lf>\", 1, 0\n";

  TvxCustomATProcessor proc(nullptr);
  TvxCustomATDriver* d = proc.AddDriverFromFile(u"", path);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Caption(), u"phone.inf");
  EXPECT_EQ(d->GetCommands(0)->fCommand, "AT<cr>");
  EXPECT_EQ(d->GetResponse(0)->Str(), "\r\nOK\r\n");
  EXPECT_EQ(proc.AddDriverFromFile(u"Mine", path)->Caption(), u"Mine");
  EXPECT_EQ(proc.AddDriverFromFile(u"", path + ".missing"), nullptr);
  EXPECT_EQ(proc.DriverCount(), 2);
  std::filesystem::remove_all(dir);
}

TEST_F(ProcessorTest, AReplyOfAnotherDriverIsNoError) {
  device.Script({"\r\nERROR\r\n"});
  ASSERT_TRUE(proc.SendCommandWait("AT\r"));
  EXPECT_TRUE(proc.ReplyLast().IsError());
  proc.AddDriverFromString(u"no responses", "HKR, gsmA, \"AT<cr>\", 1");
  vxtest::SelectDriver(proc, u"no responses");
  EXPECT_FALSE(proc.ReplyLast().IsError());
  EXPECT_FALSE(proc.IsErrorReply(proc.ReplyLast()));
}

}  // namespace
