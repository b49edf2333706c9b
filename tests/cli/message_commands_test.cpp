// vxgsm send, list, read, delete, memory and watch through the real serial
// path: against the phone inside the tool (--sim) and against vxgsm-sim as a
// process of its own, whose control lines fill its memories and deliver
// messages, and whose output shows what went out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include "cli_test_util.h"

namespace {

using vx::test::ChildProcess;
using vx::test::Contains;
using vx::test::LineReader;
using vx::test::Lines;
using vx::test::ScratchFolder;
using vx::test::SimProcess;
using vx::test::StderrOnATerminal;
using vx::test::Vxgsm;

// A text of three 7-bit parts.
const std::string kLong = std::string(153, 'a') + std::string(153, 'b') + "end";

// One part of a long message from `sender`, as the network delivers it
// (service-centre field first), for the "pdu" control line.
std::string DeliveredPart(const std::u16string& sender, int ref, int part) {
  TvxPduSms sms(true);
  sms.SetPhone(sender);
  sms.SetAutoCutText(true);
  sms.SetPartId(ref);
  sms.SetText(std::u16string(kLong.begin(), kLong.end()));
  sms.SetPartNumber(part);
  return sms.GetAsPDU();
}

TEST(VxgsmSend, SendsThroughEveryFamilyOfDevice) {
  for (const char* profile : {"nokia-6230i", "siemens-mc35i", "huawei-e220"}) {
    SCOPED_TRACE(profile);
    const auto one = Vxgsm({"--sim", profile, "send", "+491701234567", "Hello"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "Sent to +491701234567, reference 1.\n");
    // Options after the command, and a text of three parts.
    const auto three = Vxgsm({"send", "+491701234567", kLong, "--json", "--sim", profile});
    EXPECT_EQ(three.status, 0) << three.err;
    EXPECT_EQ(three.out, R"({"phone":"+491701234567","parts":3,"refs":[1,2,3]})"
                         "\n");
  }
}

TEST(VxgsmSend, WhatGoesOutIsWhatWasAskedFor) {
  SimProcess sim("siemens-mc35i");
  const auto run = Vxgsm({"--port", sim.Path(), "send", "+4912345", kLong, "--report"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Sent to +4912345 in 3 parts, references 1, 2, 3.\n");
  EXPECT_EQ(sim.Line(), "sent +4912345 1 " + std::string(153, 'a'));
  EXPECT_EQ(sim.Line(), "sent +4912345 2 " + std::string(153, 'b'));
  EXPECT_EQ(sim.Line(), "sent +4912345 3 end");

  const auto ucs2 =
      Vxgsm({"--port", sim.Path(), "send", "+4912345", "Grüße", "--coding", "ucs2", "--flash"});
  EXPECT_EQ(ucs2.status, 0) << ucs2.err;
  EXPECT_EQ(sim.Line(), "sent +4912345 4 Grüße");
  // Latin-1 fits 8-bit data whole.
  EXPECT_EQ(Vxgsm({"--port", sim.Path(), "send", "+4912345", "Grüße", "--coding", "8bit"}).status,
            0);
  EXPECT_EQ(sim.Line(), "sent +4912345 5 Grüße");
}

TEST(VxgsmSend, FailsWithTheDevicesErrorCode) {
  SimProcess sim("huawei-e220");
  ASSERT_EQ(sim.Say("send-error 500"), "ok");
  const auto run = Vxgsm({"--port", sim.Path(), "send", "+4912345", "Hello"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "vxgsm: the message to +4912345 was refused: +CMS ERROR: 500.\n");
}

// The lines the phone hears, from the tool's log.
std::vector<std::string> LinesSent(const std::string& log) {
  std::vector<std::string> sent;
  for (const std::string& line : Lines(vx::test::ReadFile(log))) {
    const size_t at = line.find("vxGsm: send:");
    if (at == std::string::npos) continue;
    std::string text = line.substr(at + 12);
    if (text.ends_with('\r')) text.pop_back();
    sent.push_back(text);
  }
  return sent;
}

// Identity, battery and signal cost a line each on a slow device: only the
// commands that show them read them.
TEST(VxgsmSend, ReadsNoDetailsThatOnlyInfoShows) {
  ScratchFolder scratch;
  const std::string sendLog = scratch.File("send.log");
  const std::string infoLog = scratch.File("info.log");
  ASSERT_EQ(Vxgsm({"--sim", "--log", sendLog, "send", "+4912345", "Hello"}).status, 0);
  ASSERT_EQ(Vxgsm({"--sim", "--log", infoLog, "info"}).status, 0);
  const std::vector<std::string> send = LinesSent(sendLog);
  const std::vector<std::string> info = LinesSent(infoLog);
  for (const char* detail : {"AT+CGSN\\0Dh", "AT+CIMI\\0Dh", "AT+CBC\\0Dh", "AT+CSQ\\0Dh"}) {
    SCOPED_TRACE(detail);
    EXPECT_EQ(std::ranges::count(send, std::string(detail)), 0);
    EXPECT_EQ(std::ranges::count(info, std::string(detail)), 1);
  }
  // Nothing else is left out: the memories and modes are still set up.
  for (const std::string& line : info) {
    const bool detail = line.starts_with("AT+CGSN") || line.starts_with("AT+CIMI") ||
                        line.starts_with("AT+CBC") || line.starts_with("AT+CSQ");
    if (!detail) {
      EXPECT_NE(std::ranges::find(send, line), send.end()) << line;
    }
  }
}

// A send that stops part-way names the parts that went out, so that a resend
// can leave them out; a phone gone silent fails it within about the time-out.
TEST(VxgsmSend, AStoppedSendNamesThePartsThatWentOut) {
  SimProcess sim("siemens-mc35i");
  // Slow replies leave time to silence the phone before part 2 goes out.
  ASSERT_EQ(sim.Say("latency 300"), "ok");
  ScratchFolder scratch;
  const std::string errPath = scratch.File("err");
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err, 0);
  ChildProcess send(VXGSM_PROGRAM,
                    {"--port", sim.Path(), "--driver", "Siemens M35i[t]", "--timeout", "2000",
                     "send", "+4912345", kLong},
                    {-1, err});
  ::close(err);
  std::string first;
  for (int tries = 0; tries < 6 && first.empty(); ++tries) first = sim.Line();
  ASSERT_EQ(first, "sent +4912345 1 " + std::string(153, 'a'));
  ASSERT_EQ(sim.Say("silence on"), "ok");
  const auto silenced = std::chrono::steady_clock::now();
  EXPECT_EQ(send.Reap(20000), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - silenced, std::chrono::seconds(6));
  EXPECT_EQ(vx::test::ReadFile(errPath),
            "vxgsm: the device did not confirm the message to +4912345 in time: part 1 "
            "confirmed (reference 1); parts 2-3 not sent.\n");
}

TEST(VxgsmMessageCommands, BadUsageSaysWhy) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"send", "+4912345"}, "vxgsm: usage: vxgsm send NUMBER TEXT"},
      {{"send", "12ab", "Hello"}, "vxgsm: NUMBER must be digits"},
      {{"send", "+", "hi"}, "vxgsm: NUMBER must be digits"},
      // A forced coding that cannot carry a character would send "?" or its low byte.
      {{"send", "+4912345", "\xd0\x9f\xd1\x80\xd0\xb8", "--coding", "7bit"},
       "vxgsm: TEXT character 1, \"\xd0\x9f\" (U+041F), is not in the GSM 7-bit alphabet; use "
       "--coding ucs2 or auto.\n"},
      {{"send", "+4912345", "Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80", "--coding", "8bit"},
       "vxgsm: TEXT character 6, \"\xf0\x9f\x98\x80\" (U+1F600), does not fit in 8-bit data"},
      {{"pdu", "encode", "--coding", "7bit", "ok \xe2\x82\xac \xe2\x82\xbd"},
       "vxgsm: TEXT character 6, \"\xe2\x82\xbd\" (U+20BD), is not in the GSM 7-bit"},
      {{"send", "+4912345", "Hello", "--coding", "5bit"}, "vxgsm: --coding must be auto"},
      {{"list", "--status", "new"}, "vxgsm: --status must be unread"},
      {{"list", "--bogus"}, "vxgsm: unknown option --bogus for list."},
      {{"read", "0"}, "vxgsm: INDEX must be a whole number from 1"},
      {{"delete"}, "vxgsm: usage: vxgsm delete INDEX"},
      {{"watch", "--mode", "loud"}, "vxgsm: --mode must be notify, direct or read"},
      {{"watch", "--count", "0"}, "vxgsm: --count must be a whole number from 1"},
      {{"memory", "SM"}, "vxgsm: memory takes no arguments."},
      {{"--line-gap", "1001", "memory"}, "vxgsm: --line-gap must be a whole number from 0 to 1000"},
      {{"memory", "--line-gap", "-1"}, "vxgsm: --line-gap must be a whole number from 0 to 1000"},
      {{"--sim", "list", "--memory", "SM\"\rAT+CMGD=1,4\r"},
       "vxgsm: --memory must not hold a quote.\n"},
      {{"--sim", "read", "1", "--memory", "SM;+CMGD=1,4"},
       "vxgsm: --memory must not hold a semicolon.\n"},
  };
  for (const auto& c : cases) {
    const auto run = Vxgsm(c.args);
    EXPECT_EQ(run.status, 2) << c.args[0] << ": " << run.err;
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
  }
}

TEST(VxgsmStoredMessages, ListReadDeleteAndMemory) {
  SimProcess sim("siemens-mc35i");
  ASSERT_EQ(sim.Say("store SM unread +4911 first"), "ok stored SM 1");
  ASSERT_EQ(sim.Say("store SM read +4922 second"), "ok stored SM 2");
  ASSERT_EQ(sim.Say("store SM unsent +4933 draft"), "ok stored SM 3");
  ASSERT_EQ(sim.Say("store SM sent +4944 gone"), "ok stored SM 4");
  ASSERT_EQ(sim.Say("sms +4955 " + kLong), "ok sms stored SM 7");
  // Only the middle part of another long message: shown with its gaps.
  ASSERT_EQ(sim.Say("pdu " + DeliveredPart(u"+4966", 99, 2)), "ok pdu stored SM 8");
  // Its length says ten characters; five octets hold only "hello".
  ASSERT_EQ(sim.Say("store-pdu SM read 00040791674523F1000001504241300000"
                    "0AE8329BFD06"),
            "ok stored SM 9");
  const std::string port = sim.Path();

  const auto listed = Vxgsm({"--port", port, "--json", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::vector<std::string> entries = Lines(listed.out);
  ASSERT_EQ(entries.size(), 7u) << listed.out;
  EXPECT_EQ(entries[0].rfind(R"({"index":1,"memory":"SM","status":"unread","type":"deliver",)"
                             R"("phone":"+4911","text":"first","timestamp":")",
                             0),
            0u)
      << entries[0];
  EXPECT_TRUE(Contains(entries[1], R"("index":2,"memory":"SM","status":"read")")) << entries[1];
  EXPECT_EQ(entries[2], R"({"index":3,"memory":"SM","status":"unsent","type":"submit",)"
                        R"("phone":"+4933","text":"draft","coding":"7bit"})");
  EXPECT_TRUE(Contains(entries[3], R"("index":4,"memory":"SM","status":"sent")")) << entries[3];
  EXPECT_TRUE(Contains(entries[4], R"({"indexes":[5,6,7],"memory":"SM","status":"unread")"))
      << entries[4];
  EXPECT_TRUE(Contains(entries[4], R"("text":")" + kLong + "\""));
  EXPECT_TRUE(Contains(entries[4], R"(,"count":3,"have":3}})")) << entries[4];
  EXPECT_TRUE(Contains(entries[5], R"({"index":8,)")) << entries[5];
  EXPECT_TRUE(Contains(entries[5], R"("text":"[part 1 of 3 missing])" + std::string(153, 'b') +
                                       R"([part 3 of 3 missing]")"))
      << entries[5];
  EXPECT_TRUE(Contains(entries[5], R"("parts":{"ref":99,"count":3,"have":1,"missing":[1,3]})"))
      << entries[5];
  EXPECT_TRUE(Contains(entries[6], R"("phone":"+7654321","text":"hello",)")) << entries[6];
  EXPECT_TRUE(Contains(entries[6], R"("damaged":true)")) << entries[6];
  EXPECT_FALSE(Contains(entries[0], "damaged")) << entries[0];

  // Listing showed the unread ones, so the phone counts them read now.
  const auto unread = Vxgsm({"--port", port, "list", "--status", "unread"});
  EXPECT_EQ(unread.out, "No messages in ME or SM.\n");
  const auto unsent = Vxgsm({"--port", port, "list", "--status", "unsent"});
  EXPECT_EQ(unsent.out, "SM 3  unsent  to +4933  draft\n");

  const auto read = Vxgsm({"--port", port, "--json", "read", "6"});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_TRUE(Contains(read.out, R"({"index":6,"memory":"SM","status":"read")")) << read.out;
  EXPECT_TRUE(Contains(read.out, R"("text":")" + std::string(153, 'b') + "\"")) << read.out;
  EXPECT_TRUE(Contains(read.out, R"(,"count":3,"have":1,"part":2})")) << read.out;
  EXPECT_EQ(Vxgsm({"--port", port, "read", "9"}).out.rfind("SM 9  read  damaged  from +7654321"),
            0u);

  EXPECT_EQ(Vxgsm({"--port", port, "delete", "2"}).out, "Deleted message 2 of memory SM.\n");
  const auto gone = Vxgsm({"--port", port, "read", "2"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "vxgsm: there is no message at index 2 of memory ME or SM.\n");

  const auto memory = Vxgsm({"--port", port, "--json", "memory"});
  ASSERT_EQ(memory.status, 0) << memory.err;
  EXPECT_TRUE(Contains(memory.out, R"({"read":{"name":"SM","used":8,"total":20})")) << memory.out;

  // Another memory, named in either case.
  ASSERT_EQ(sim.Say("store ME read +4977 in the phone"), "ok stored ME 1");
  const auto phone = Vxgsm({"--port", port, "list", "--memory", "me"});
  ASSERT_EQ(phone.status, 0) << phone.err;
  EXPECT_EQ(phone.out.rfind("ME 1  read  from +4977  ", 0), 0u) << phone.out;
  EXPECT_TRUE(Contains(phone.out, "  in the phone\n")) << phone.out;
  EXPECT_EQ(Vxgsm({"--port", port, "delete", "1", "--memory", "ME"}).status, 0);
  EXPECT_EQ(Vxgsm({"--port", port, "read", "1", "--memory", "ME"}).status, 1);
}

// Without --memory every memory is listed, whichever one another program
// left selected; "MT" (the other two seen as one) is not listed again. An
// index names a message without --memory only where one memory has it.
TEST(VxgsmStoredMessages, EveryMemoryIsListedAndASharedIndexNeedsAMemory) {
  SimProcess sim("siemens-mc35i");
  ASSERT_EQ(sim.Say("store SM read +4911 on the sim"), "ok stored SM 1");
  ASSERT_EQ(sim.Say("store ME read +4922 in the phone"), "ok stored ME 1");
  // A long message whose first part landed in the phone, the rest on the SIM.
  ASSERT_EQ(sim.Say("store-pdu ME read " + DeliveredPart(u"+4933", 5, 1)), "ok stored ME 2");
  ASSERT_EQ(sim.Say("store-pdu SM read " + DeliveredPart(u"+4933", 5, 2)), "ok stored SM 2");
  ASSERT_EQ(sim.Say("store-pdu SM read " + DeliveredPart(u"+4933", 5, 3)), "ok stored SM 3");
  ASSERT_EQ(sim.Say("store SM read +4944 only here"), "ok stored SM 4");
  const std::string port = sim.Path();
  ASSERT_EQ(Vxgsm({"--port", port, "at", "AT+CPMS=\"ME\""}).status, 0);

  const auto listed = Vxgsm({"--port", port, "--json", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::vector<std::string> entries = Lines(listed.out);
  ASSERT_EQ(entries.size(), 4u) << listed.out;
  EXPECT_TRUE(Contains(entries[0], R"({"index":1,"memory":"ME",)")) << entries[0];
  EXPECT_TRUE(Contains(entries[1], R"({"indexes":[2,2,3],"memories":["ME","SM","SM"],)"))
      << entries[1];
  EXPECT_TRUE(Contains(entries[1], R"("text":")" + kLong + "\"")) << entries[1];
  EXPECT_TRUE(Contains(entries[2], R"({"index":1,"memory":"SM",)")) << entries[2];
  EXPECT_TRUE(Contains(entries[3], R"({"index":4,"memory":"SM",)")) << entries[3];
  const auto text = Vxgsm({"--port", port, "list"});
  EXPECT_EQ(Lines(text.out).at(1).rfind("ME 2 + SM 2,3  read  from +4933  ", 0), 0u) << text.out;
  // --memory keeps one.
  EXPECT_EQ(Lines(Vxgsm({"--port", port, "list", "--memory", "ME"}).out).size(), 2u);

  const struct {
    std::vector<std::string> command;
    int status;
    std::string out, err;
  } rows[] = {
      {{"read", "1"},
       2,
       "",
       "vxgsm: a message at index 1 is in ME and SM; name one with --memory.\n"},
      {{"delete", "2"},
       2,
       "",
       "vxgsm: a message at index 2 is in ME and SM; name one with --memory.\n"},
      {{"read", "9"}, 1, "", "vxgsm: there is no message at index 9 of memory ME or SM.\n"},
      {{"read", "1", "--memory", "me"}, 0, "ME 1  read  from +4922  ", ""},
      {{"read", "4"}, 0, "SM 4  read  from +4944  ", ""},
      {{"delete", "4"}, 0, "Deleted message 4 of memory SM.\n", ""},
      {{"read", "4"}, 1, "", "vxgsm: there is no message at index 4 of memory ME or SM.\n"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> args{"--port", port};
    args.insert(args.end(), r.command.begin(), r.command.end());
    const auto run = Vxgsm(args);
    SCOPED_TRACE(r.command[0] + " " + r.command[1]);
    EXPECT_EQ(run.status, r.status) << run.err;
    EXPECT_EQ(run.out.substr(0, r.out.size()), r.out);
    EXPECT_EQ(run.err, r.err);
  }
}

TEST(VxgsmStoredMessages, TextFromTheNetworkCannotDriveTheTerminal) {
  SimProcess sim("siemens-mc35i");
  TvxPduSms sms(false);
  sms.SetPhone(u"+4911");
  sms.SetCoding(pc8bit);
  // Colour, a forged entry on a line of its own, a CSI and a bell.
  sms.SetText(u"\x1b[31mred\r\nSM 2  unread  from +4999  forged\u009b2J\a");
  ASSERT_EQ(sim.Say("store-pdu SM unsent " + sms.GetAsPDU()), "ok stored SM 1");
  const auto listed = Vxgsm({"--port", sim.Path(), "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "SM 1  unsent  to +4911  \\x1b[31mred\n"
            "  SM 2  unread  from +4999  forged\\u009b2J\\x07\n");
  // JSON carries the text as it is, escaped the JSON way.
  const auto json = Vxgsm({"--port", sim.Path(), "--json", "list"});
  EXPECT_TRUE(Contains(json.out, R"("text":"\u001B[31mred\r\nSM 2)")) << json.out;
}

// A listing from a slow phone is not cut while its lines keep coming, however
// long it takes in all; one whose next line does not come in time is no
// listing of the memory, and the tool says it was cut short.
TEST(VxgsmStoredMessages, ASlowListingIsWholeOrSaysItWasCutShort) {
  struct Row {
    const char* latency;  // control line: per reply, per byte
    int shortOnes;
    bool longOne;  // a whole-part message: its line alone takes longer than the time-out
    int status;
    std::string out, err;
  };
  const Row rows[] = {
      {"latency 0 1000", 10, false, 0, "", ""},
      {"latency 0 2000", 2, true, 1, "",
       "vxgsm: the listing of memory SM was cut short after 2 messages: the device did not "
       "answer in time.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.latency);
    SimProcess sim("nokia-6230i");
    for (int i = 1; i <= r.shortOnes; ++i)
      ASSERT_EQ(sim.Say("store SM read +4911 short " + std::to_string(i)),
                "ok stored SM " + std::to_string(i));
    if (r.longOne) {
      ASSERT_EQ(sim.Say("store SM read +4922 " + std::string(160, 'x')).rfind("ok", 0), 0u);
    }
    ASSERT_EQ(sim.Say(r.latency), "ok");
    const auto listed = Vxgsm({"--port", sim.Path(), "--timeout", "400", "list"});
    EXPECT_EQ(listed.status, r.status) << listed.err;
    EXPECT_EQ(listed.err, r.err);
    if (r.status == 0) {
      const std::vector<std::string> entries = Lines(listed.out);
      ASSERT_EQ(entries.size(), static_cast<size_t>(r.shortOnes)) << listed.out;
      EXPECT_TRUE(Contains(entries.back(), "  short " + std::to_string(r.shortOnes))) << listed.out;
    } else {
      EXPECT_EQ(listed.out, r.out);
    }
  }
}

TEST(VxgsmStoredMessages, AListingShowsItsProgressOnATerminal) {
  SimProcess sim("siemens-mc35i");
  ASSERT_EQ(sim.Say("store SM read +4911 one"), "ok stored SM 1");
  ASSERT_EQ(sim.Say("store SM read +4922 two"), "ok stored SM 2");
  int status = -1;
  const std::string shown =
      StderrOnATerminal({"--port", sim.Path(), "list", "--memory", "SM"}, status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(Contains(shown, "\rListing SM: 2")) << shown;
  // Cleared at the end: the terminal's line is empty again.
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << shown;
}

TEST(VxgsmStoredMessages, APhoneWithoutStorageSaysSo) {
  const auto list = Vxgsm({"--sim", "nokia-6120", "list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.err, "vxgsm: the device refused to list memory SM: ERROR.\n");
  // Its driver has no memory set at all: no counts are made up.
  const auto memory = Vxgsm({"--sim", "nokia-6120", "--json", "memory"});
  EXPECT_EQ(memory.status, 1);
  EXPECT_EQ(memory.out, "");
  EXPECT_EQ(memory.err, "vxgsm: the driver Nokia 6120 cannot report the message memories.\n");
}

// A phone that does messages in text mode only: reading and listing say that
// PDU mode was refused, not that there is no message.
TEST(VxgsmStoredMessages, APhoneWithoutPduModeSaysSo) {
  SimProcess sim("siemens-mc35i");
  ASSERT_EQ(sim.Say("store SM read +4911 kept"), "ok stored SM 1");
  ASSERT_EQ(sim.Say("pdu-mode off"), "ok");
  const std::string refused =
      "vxgsm: the device refused PDU mode (AT+CMGF=0: +CMS ERROR: 303), in which stored "
      "messages are read.\n";
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"read", "1"}, std::vector<std::string>{"list"}}) {
    std::vector<std::string> args{"--port", sim.Path()};
    args.insert(args.end(), command.begin(), command.end());
    const auto run = Vxgsm(args);
    EXPECT_EQ(run.status, 1) << command[0];
    EXPECT_EQ(run.out, "") << command[0];
    EXPECT_EQ(run.err, refused) << command[0];
  }
}

// vxgsm watch on the port of a vxgsm-sim process.
class Watch {
 public:
  Watch(const std::string& port, std::vector<std::string> options)
      : child_(VXGSM_PROGRAM, WithPort(port, std::move(options))) {}
  // The next line it prints; empty when none came in time.
  std::string Line() { return lines_.Next(10000); }
  bool Interrupt() { return child_.Signal(SIGINT); }
  int Reap() { return child_.Reap(10000); }

 private:
  static std::vector<std::string> WithPort(const std::string& port, std::vector<std::string> o) {
    o.insert(o.begin(), {"--port", port, "--json", "watch"});
    return o;
  }

  ChildProcess child_;
  LineReader lines_{child_};
};

TEST(VxgsmWatch, ShowsWhatArrivesInEachMode) {
  const struct {
    const char* mode;
    // Of the lines after the first, in order; --count is their number, so
    // that nothing arrives after the last (each part is announced on its own).
    std::vector<std::string> starts;
  } cases[] = {
      {"direct",
       {R"({"event":"message","type":"deliver","phone":"+4911","text":"hello",)",
        R"({"event":"message","type":"deliver","phone":"+4922","text":"aaa)",
        R"({"event":"message","type":"deliver","phone":"+4911","text":"third",)"}},
      {"notify",
       {R"({"event":"stored","memory":"SM","index":1})",
        R"({"event":"stored","memory":"SM","index":2})",
        R"({"event":"stored","memory":"SM","index":3})",
        R"({"event":"stored","memory":"SM","index":4})",
        R"({"event":"stored","memory":"SM","index":5})"}},
      {"read",
       {R"({"event":"message","index":1,"memory":"SM","status":"unread","type":"deliver",)"
        R"("phone":"+4911","text":"hello",)",
        R"({"event":"message","indexes":[2,3,4],"memory":"SM","status":"unread",)",
        R"({"event":"message","index":5,"memory":"SM","status":"unread","type":"deliver",)"
        R"("phone":"+4911","text":"third",)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SimProcess sim("siemens-mc35i");
    Watch watch(sim.Path(), {"--mode", c.mode, "--count", std::to_string(c.starts.size())});
    ASSERT_EQ(watch.Line(), std::string(R"({"event":"watching","mode":")") + c.mode + "\"}");
    for (const std::string& line : std::vector<std::string>{
             "sms +4911 hello", "ring +4933", "sms +4922 " + kLong, "sms +4911 third"})
      ASSERT_EQ(sim.Say(line).rfind("ok", 0), 0u) << line;
    std::vector<std::string> shown;
    for (std::string line; (line = watch.Line()).size();) {
      if (Contains(line, R"("event":"ring")")) {
        EXPECT_TRUE(Contains(line, "+4933") || Contains(line, "VOICE")) << line;
        continue;
      }
      shown.push_back(line);
    }
    EXPECT_EQ(watch.Reap(), 0);
    // Whatever the mode, the phone is left storing new messages and announcing them.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), R"({"event":"stopped","mode":"notify"})");
    shown.pop_back();
    ASSERT_EQ(shown.size(), c.starts.size()) << testing::PrintToString(shown);
    for (size_t i = 0; i < shown.size(); ++i)
      EXPECT_EQ(shown[i].rfind(c.starts[i], 0), 0u) << shown[i];
  }
}

TEST(VxgsmWatch, ShowsStatusReportsAndEndsCleanlyOnCtrlCShowingWhatIsIncomplete) {
  SimProcess sim("huawei-e220");
  Watch watch(sim.Path(), {});
  ASSERT_EQ(watch.Line(), R"({"event":"watching","mode":"direct"})");
  ASSERT_EQ(sim.Say("pdu " + DeliveredPart(u"+4966", 7, 2)), "ok pdu delivered");
  // Messages are handled in arrival order: once this one shows, the part
  // before it has been taken.
  ASSERT_EQ(sim.Say("sms +4911 done"), "ok sms delivered");
  EXPECT_TRUE(Contains(watch.Line(), R"("text":"done")"));
  ASSERT_EQ(sim.Say("report 1 0"), "ok report delivered");
  const std::string report = watch.Line();
  EXPECT_EQ(report.rfind(R"({"event":"status_report","type":"status-report",)", 0), 0u) << report;
  EXPECT_TRUE(Contains(report, R"("ref":1,"report_status":0,)")) << report;
  ASSERT_TRUE(watch.Interrupt());
  const std::string incomplete = watch.Line();
  EXPECT_EQ(incomplete.rfind(R"({"event":"incomplete_message","type":"deliver","phone":"+4966",)"
                             R"("text":"[part 1 of 3 missing])",
                             0),
            0u)
      << incomplete;
  EXPECT_TRUE(Contains(incomplete, R"("parts":{"ref":7,"count":3,"have":1,"missing":[1,3]})"));
  EXPECT_EQ(watch.Reap(), 0);
}

// The greeting is no message of the user's: --count 1 waits for the one typed.
TEST(VxgsmWatch, OnThePhoneInsideTheToolShowsAGreetingAndTakesControlLinesOnStdin) {
  ChildProcess watch(VXGSM_PROGRAM, {"--sim", "--json", "watch", "--count", "1"});
  LineReader lines(watch);
  ASSERT_EQ(lines.Next(10000), R"({"event":"watching","mode":"direct"})");
  const std::string greeting = lines.Next(10000);
  EXPECT_EQ(greeting.rfind(R"({"event":"message","type":"deliver","phone":"+10000",)"
                           R"("text":"Welcome to the simulated phone.)",
                           0),
            0u)
      << greeting;
  ASSERT_TRUE(watch.Write("sms +4911 typed\n"));
  EXPECT_TRUE(Contains(lines.Next(10000), R"("phone":"+4911","text":"typed",)"));
  EXPECT_EQ(lines.Next(10000), R"({"event":"stopped","mode":"notify"})");
  EXPECT_EQ(watch.Reap(10000), 0);
}

// A phone whose memory is full refuses new messages without telling the
// terminal: the watch says so when a stored message fills it, and asks the
// memory only once the messages stored could have filled it.
TEST(VxgsmWatch, SaysWhenTheMemoryFills) {
  SimProcess sim("siemens-mc35i");
  for (int i = 1; i < 18; ++i)
    ASSERT_EQ(sim.Say("store SM read +4911 old"), "ok stored SM " + std::to_string(i));
  ScratchFolder scratch;
  const std::string log = scratch.File("watch.log");
  ChildProcess watch(VXGSM_PROGRAM, {"--port", sim.Path(), "--log", log, "watch", "--mode",
                                     "notify", "--count", "3"});
  LineReader lines(watch);
  ASSERT_EQ(lines.Next(10000), "Watching in notify mode; Ctrl-C ends.");
  for (int i = 18; i <= 20; ++i) {
    ASSERT_EQ(sim.Say("sms +4922 new"), "ok sms stored SM " + std::to_string(i));
    EXPECT_EQ(lines.Next(10000), "stored: SM " + std::to_string(i));
  }
  EXPECT_EQ(lines.Next(10000),
            "memory_full: memory SM is full (20 of 20): the phone takes no more messages; delete "
            "some or watch in direct mode");
  EXPECT_EQ(watch.Reap(10000), 0);
  const std::string written = vx::test::ReadFile(log);
  // The initialisation only reads the memories (AT+CPMS?); choosing them asks how full they are.
  int asked = 0;
  for (size_t at = written.find("send:AT+CPMS=\""); at != std::string::npos;
       at = written.find("send:AT+CPMS=\"", at + 1))
    ++asked;
  EXPECT_EQ(asked, 1);
}

TEST(VxgsmWatch, SaysForPeopleHowItLeavesThePhone) {
  ChildProcess watch(VXGSM_PROGRAM, {"--sim", "watch", "--count", "1"});
  LineReader lines(watch);
  ASSERT_EQ(lines.Next(10000), "Watching in direct mode; Ctrl-C ends.");
  ASSERT_TRUE(watch.Write("sms +4911 typed\n"));
  std::string last;
  for (std::string line; !(line = lines.Next(10000)).empty();) last = line;
  EXPECT_EQ(last, "Stopped; the phone stores new messages (notify mode).");
  EXPECT_EQ(watch.Reap(10000), 0);
}

}  // namespace
