// Driver commands run synchronously, sent at once or queued; the reply cache.
#include <gtest/gtest.h>

#include <set>

#include "at_test_util.h"
#include "select_driver.h"

using Lines = std::vector<std::string>;

namespace {

enum Ids { kGap = 1, kDup, kThree, kNoOrder, kSend, kUnknown = 99 };

const char kCommands[] =
    "HKR, gsmGap, \"G1<cr>\", 1\n"
    "HKR, gsmGap, \"G2<cr>\", 2\n"
    "HKR, gsmGap, \"G4<cr>\", 4\n"
    "HKR, gsmDup, \"D1<cr>\", 1\n"
    "HKR, gsmDup, \"D1bis<cr>\", 1\n"
    "HKR, gsmDup, \"D2<cr>\", 2\n"
    "HKR, gsmThree, \"T1<cr>\", 1\n"
    "HKR, gsmThree, \"T2 <N><cr>\", 2\n"
    "HKR, gsmThree, \"T3<cr>\", 3\n"
    "HKR, gsmNoOrder, \"Z<cr>\"\n"
    "HKR, gsmSend, \"AT+CMGF=0<cr>\", 1\n"
    "HKR, gsmSend, \"AT+CMGS=<N><cr>\", 2, 101\n"
    "HKR, gsmSend, \"PDU<#26>\", 3\n";

const char kResponses[] =
    "HKR, Responses, \"<cr><lf>OK<cr><lf>\", 1, 0\n"
    "HKR, Responses, \"<cr><lf>ERROR<cr><lf>\", 1, 3\n"
    "HKR, Responses, \"<cr><lf>>\", 1, 101\n";

class SequenceTest : public vxtest::ProcessorTest {
 protected:
  SequenceTest() {
    proc.ids = {{"gsmGap", kGap},
                {"gsmDup", kDup},
                {"gsmThree", kThree},
                {"gsmNoOrder", kNoOrder},
                {"gsmSend", kSend}};
    proc.AddDriverFromString(u"seq", std::string(kCommands) + kResponses);
    vxtest::SelectDriver(proc, u"seq");
    // Every line gets OK, a line in `errors` ERROR, one in `silent` nothing; the
    // prompt line its prompt.
    device.Responder = [this](const std::string& line) -> std::string {
      if (errors.count(line)) return "\r\nERROR\r\n";
      if (silent.count(line)) return "";
      if (line.rfind("AT+CMGS=", 0) == 0) return "\r\n> ";
      return "\r\n" + line + "\r\nOK\r\n";
    };
  }

  std::set<std::string> errors, silent;
};

TEST_F(SequenceTest, ExecRunsTheLinesInOrderUpToTheFirstGap) {
  proc.number = "42";
  struct Case {
    int32_t id;
    bool result;
    Lines sent;
  };
  const Case cases[] = {
      {kGap, true, {"G1\r", "G2\r"}},
      {kDup, true, {"D1\r", "D2\r"}},
      {kThree, true, {"T1\r", "T2 42\r", "T3\r"}},
      {kNoOrder, false, {}},
      {kUnknown, false, {}},
  };
  for (const auto& c : cases) {
    device.lines.clear();
    EXPECT_EQ(proc.ExecDriverCommand(c.id), c.result) << c.id;
    EXPECT_EQ(device.lines, c.sent) << c.id;
  }
  EXPECT_EQ(log.Count("vxAT: cmd: T2 <N><cr>"), 1);
  // The last reply is tied to the line that it answered.
  proc.ExecDriverCommand(kThree);
  EXPECT_EQ(proc.ReplyLast().idDriverCmd, 8);
  EXPECT_EQ(proc.ReplyLast().sData, "\r\nT3\r\r\nOK\r\n");
}

TEST_F(SequenceTest, ExecStopsAtAFailingLine) {
  proc.SetTimeOut(100);
  errors = {"T2 \r"};
  EXPECT_FALSE(proc.ExecDriverCommand(kThree));
  EXPECT_EQ(device.lines, (Lines{"T1\r", "T2 \r"}));
  EXPECT_TRUE(proc.IsErrorReply(proc.ReplyLast()));
  EXPECT_EQ(proc.ReplyLast().sData, "\r\nERROR\r\n");

  errors.clear();
  silent = {"T2 \r"};
  device.lines.clear();
  EXPECT_FALSE(proc.ExecDriverCommand(kThree));
  EXPECT_EQ(device.lines, (Lines{"T1\r", "T2 \r"}));
  EXPECT_EQ(proc.ReplyLast().sData, "");
  EXPECT_EQ(proc.ReplyLast().idResponse, -1);
}

TEST_F(SequenceTest, TheCacheAnswersASecondRunWithoutSending) {
  proc.SetReplyCache(true);
  ASSERT_TRUE(proc.ExecDriverCommand(kThree));
  const std::string first = proc.ReplyLast().sData;
  ASSERT_TRUE(proc.ExecDriverCommand(kThree));
  EXPECT_EQ(device.lines, (Lines{"T1\r", "T2 \r", "T3\r"}));
  EXPECT_EQ(proc.ReplyLast().sData, first);
  EXPECT_EQ(proc.ReplyLast().idDriverCmd, 8);
  EXPECT_EQ(log.Count("vxAT: cmd: T1<cr>"), 2);

  // Another driver judges the stored answers with its own responses.
  proc.AddDriverFromString(u"deaf", std::string(kCommands) + "HKR, Responses, \"X\", 1, 0");
  vxtest::SelectDriver(proc, u"deaf");
  EXPECT_FALSE(proc.ExecDriverCommand(kThree));
  EXPECT_EQ(device.lines.size(), 3u);

  // Switching the cache on again empties it.
  vxtest::SelectDriver(proc, u"seq");
  proc.SetReplyCache(true);
  ASSERT_TRUE(proc.ExecDriverCommand(kThree));
  EXPECT_EQ(device.lines.size(), 6u);
}

TEST_F(SequenceTest, ATimedOutLineIsNotCached) {
  proc.SetTimeOut(100);
  proc.SetReplyCache(true);
  silent = {"T2 \r"};
  EXPECT_FALSE(proc.ExecDriverCommand(kThree));
  silent.clear();
  EXPECT_TRUE(proc.ExecDriverCommand(kThree));
  EXPECT_EQ(device.lines, (Lines{"T1\r", "T2 \r", "T2 \r", "T3\r"}));
}

TEST_F(SequenceTest, SendDriverCommandWritesAllLinesAtOnce) {
  EXPECT_TRUE(proc.SendDriverCommand(kThree));
  EXPECT_EQ(device.lines, (Lines{"T1\r", "T2 \r", "T3\r"}));
  EXPECT_EQ(proc.ATState(), atWaitReply);
  EXPECT_EQ(proc.ExpectedReplyID(), 0);
  EXPECT_FALSE(proc.SendDriverCommand(kUnknown));
  device.SetActive(false);
  EXPECT_FALSE(proc.SendDriverCommand(kThree));
}

TEST_F(SequenceTest, TheQueueRunsToItsEnd) {
  proc.number = "5";
  proc.ClearQueue();
  proc.QueueDriverCommand(kSend);
  proc.QueueCommand("ATZ\r");
  proc.number = "7";  // macros were expanded when the lines were queued
  proc.StartQueue();
  EXPECT_EQ(device.lines, Lines{"AT+CMGF=0\r"});
  EXPECT_EQ(proc.ATState(), atQWaitReply);

  ASSERT_TRUE(RunUntil([&] { return proc.finished == 1; }));
  EXPECT_EQ(device.lines, (Lines{"AT+CMGF=0\r", "AT+CMGS=5\r", "PDU\x1A", "ATZ\r"}));
  EXPECT_EQ(proc.replyOK, 4);
  EXPECT_EQ(proc.ATState(), atIdle);
  EXPECT_EQ(proc.CommandIndex(), 4);
  EXPECT_EQ(proc.ReplyLast().sData, "\r\nATZ\r\r\nOK\r\n");
  EXPECT_EQ(proc.ReplyLast().idDriverCmd, -1);
  EXPECT_EQ(log.Count("vxAT: Queue finished"), 1);
}

// Without a gap the next line still waits for the whole final result of the
// one before, delivered here a byte at a time.
TEST_F(SequenceTest, WithoutAGapNoLineGoesOutBeforeTheFinalResult) {
  proc.SetLineGap(0);
  device.chunk = 1;
  std::vector<std::chrono::steady_clock::time_point> lastReplyWhenWritten;
  device.Responder = [&, reply = device.Responder](const std::string& line) {
    lastReplyWhenWritten.push_back(device.lastByteAt);
    return reply(line);
  };
  proc.ClearQueue();
  for (const char* line : {"A\r", "B\r", "C\r", "D\r"}) proc.QueueCommand(line);
  proc.StartQueue();
  ASSERT_TRUE(RunUntil([&] { return proc.finished == 1; }));
  ASSERT_EQ(device.lines, (Lines{"A\r", "B\r", "C\r", "D\r"}));
  ASSERT_EQ(lastReplyWhenWritten.size(), 4u);
  EXPECT_EQ(lastReplyWhenWritten[0], std::chrono::steady_clock::time_point{});
  for (size_t i = 1; i < lastReplyWhenWritten.size(); ++i)
    EXPECT_GT(lastReplyWhenWritten[i], lastReplyWhenWritten[i - 1]) << device.lines[i];
}

// The pause after a final result is for a device that misses a line sent too
// soon after one. A prompt is no final result: the message follows it at once.
// Nor is the answer a mode line in force gets without going out: the line
// after it waits only for what is left of the pause after the device's own.
TEST_F(SequenceTest, OnlyTheDevicesFinalResultsAreFollowedByTheGap) {
  using namespace std::chrono_literals;
  proc.SetLineGap(300);
  proc.number = "5";
  struct Case {
    const char* name;
    bool queued;
    Lines written;  // the mode line goes out the first time only
  };
  const Case cases[] = {
      {"queued", true, {"AT+CMGF=0\r", "AT+CMGS=5\r", "PDU\x1A"}},
      {"one by one, mode in force", false, {"AT+CMGS=5\r", "PDU\x1A"}},
      {"queued, mode in force", true, {"AT+CMGS=5\r", "PDU\x1A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunUntil([] { return false; }, 350);  // no pause left from the line before
    device.lines.clear();
    log.entries.clear();
    log.times.clear();
    const auto start = std::chrono::steady_clock::now();
    if (c.queued) {
      const int finished = proc.finished;
      proc.ClearQueue();
      proc.QueueDriverCommand(kSend);
      proc.StartQueue();
      ASSERT_TRUE(RunUntil([&] { return proc.finished > finished; }));
    } else {
      ASSERT_TRUE(proc.ExecDriverCommand(kSend));
    }
    ASSERT_EQ(device.lines, c.written);
    const int mode = log.Find("vxAT: OK Returned !!! \r\nAT+CMGF=0");
    const int cmgs = log.Find("vxAT: send:AT+CMGS=5");
    const int prompt = log.Find("vxAT: OK Returned !!! \r\n>");
    const int pdu = log.Find("vxAT: send:PDU");
    ASSERT_TRUE(cmgs >= 0 && prompt > cmgs && pdu > prompt) << testing::PrintToString(log.entries);
    if (mode >= 0)
      EXPECT_GE(log.times[cmgs] - log.times[mode], 290ms);
    else
      EXPECT_LT(log.times[cmgs] - start, 150ms);
    EXPECT_LT(log.times[pdu] - log.times[prompt], 150ms);
  }
}

TEST_F(SequenceTest, EmptyQueueOrInactiveDeviceFinishesAtOnce) {
  proc.ClearQueue();
  proc.StartQueue();
  EXPECT_EQ(proc.finished, 1);
  EXPECT_EQ(proc.ATState(), atIdle);

  proc.QueueCommand("AT\r");
  device.SetActive(false);
  proc.StartQueue();
  EXPECT_EQ(proc.finished, 2);
  EXPECT_TRUE(device.lines.empty());
}

TEST_F(SequenceTest, RefusedRepliesResendTheEntry) {
  proc.ClearQueue();
  proc.QueueCommand("AT\r");
  proc.refuseReplies = 3;
  proc.StartQueue();
  ASSERT_TRUE(RunUntil([&] { return proc.finished == 1; }));
  EXPECT_EQ(device.lines, Lines(4, "AT\r"));
  EXPECT_EQ(proc.replyOK, 4);
}

// A stopped queue must leave the processor idle, without "Queue finished".
TEST_F(SequenceTest, AnErrorOrTimeOutStopsTheQueue) {
  proc.SetTimeOut(100);
  struct Case {
    std::set<std::string> errors, silent;
    std::string logged;
  };
  const Case cases[] = {
      {{"B\r"}, {}, "vxAT: ERROR Returned !!! \r\nERROR\r\n"},
      {{}, {"B\r"}, "vxAT: Timeout!!! 100 ms \"\""},
      // An empty entry sends nothing; it times out instead of waiting for ever.
      {{}, {""}, "vxAT: Timeout!!! 100 ms \"\""},
  };
  for (const auto& c : cases) {
    errors = c.errors;
    silent = c.silent;
    device.lines.clear();
    log.entries.clear();
    proc.ClearQueue();
    proc.QueueCommand("A\r");
    proc.QueueCommand(c.silent.count("") ? "" : "B\r");
    proc.QueueCommand("C\r");
    proc.StartQueue();
    ASSERT_TRUE(RunUntil([&] { return log.Find(c.logged) >= 0; })) << c.logged;
    RunUntil([] { return false; }, 50);
    EXPECT_EQ(proc.ATState(), atIdle);
    EXPECT_EQ(proc.finished, 0);
    EXPECT_EQ(log.Find("vxAT: Queue finished"), -1);
    EXPECT_EQ(device.lines, c.silent.count("") ? Lines{"A\r"} : (Lines{"A\r", "B\r"}));
  }
}

// A queue never waits inside a call: after a line that was given up on, the
// queue's next line waits on the loop for that line's late reply, or for the
// end of its window, and then goes out.
TEST_F(SequenceTest, AQueueAfterAnUnansweredLineWaitsOnTheLoop) {
  using namespace std::chrono_literals;
  proc.SetTimeOut(100);  // a late reply is waited for 1 s at most
  for (const bool lateReplyComes : {true, false}) {
    SCOPED_TRACE(lateReplyComes ? "late reply" : "no late reply");
    device.lines.clear();
    silent = {"A\r"};
    EXPECT_FALSE(proc.SendCommandWait("A\r"));
    silent.clear();
    const int finished = proc.finished;
    proc.ClearQueue();
    proc.QueueCommand("B\r");
    const auto start = std::chrono::steady_clock::now();
    proc.StartQueue();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_TRUE(proc.IsQueuedLineWaiting());
    EXPECT_EQ(device.lines, Lines{"A\r"});
    if (lateReplyComes) device.Deliver("\r\nA\r\r\nOK\r\n");
    ASSERT_TRUE(RunUntil([&] { return proc.finished == finished + 1; }));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(device.lines, (Lines{"A\r", "B\r"}));
    EXPECT_EQ(proc.ReplyLast().sData, "\r\nB\r\r\nOK\r\n");
    if (lateReplyComes)
      EXPECT_LT(took, 700ms);
    else
      EXPECT_GE(took, 800ms);
  }
}

TEST_F(SequenceTest, ParseReplyTextRecognisesAStoredReply) {
  struct Case {
    std::string text;
    bool result;
    std::string useful;
  };
  const Case cases[] = {
      {"\r\n+CSQ: 1\r\n\r\nOK\r\n", true, "+CSQ: 1"},
      {"\r\n+CSQ: 1\r\n", false, ""},
      // What follows the response is kept in sData but not offered.
      {"\r\nOK\r\ntrailing", true, "OK\r\ntr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proc.ParseReplyText(c.text), c.result) << testing::PrintToString(c.text);
    EXPECT_EQ(proc.ReplyLast().sData, c.text);
    EXPECT_EQ(proc.ReplyLast().sDataUseful, c.useful);
    EXPECT_EQ(proc.ReplyLast().flReady, c.result);
    EXPECT_EQ(proc.ReplyLast().idResponse >= 0, c.result);
  }
  EXPECT_EQ(proc.ATState(), atIdle);
  EXPECT_EQ(proc.replyOK, 0);
}

}  // namespace
