// The ways in to the simulated phone: the in-process device on the main loop,
// the pseudo-terminal with a plain client, and vxgsm-sim as a process.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/platform/ticks.h>
#include <vxcommlib/sim/vxsim_device.h>
#include <vxcommlib/sim/vxsim_pty.h>
#include "run_program.h"
#include "sim_fixture.h"

namespace {

using vx::test::ReadUntil;
using vxtest::ProfileNamed;

// Collects what the device delivers; set when the wanted text has arrived.
class Collector : public TvxCustomDataProcessor {
 public:
  using TvxCustomDataProcessor::TvxCustomDataProcessor;
  void DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R) override {
    got.append(Data, Len);
    if (!until.empty() && got.find(until) != std::string::npos) arrived.Set();
    TvxCustomDataProcessor::DoProcessing(Data, Len, R);
  }
  void DoMediumClosed() override {
    closed.Set();
    TvxCustomDataProcessor::DoMediumClosed();
  }
  void Expect(std::string text) {
    got.clear();
    until = std::move(text);
    arrived.Reset();
  }

  std::string got;
  std::string until;
  vx::Event arrived{true};
  vx::Event closed{true};
};

TEST(SimDevice, AnswersThroughTheMainLoopAfterItsLatency) {
  vx::sim::Device device(nullptr, ProfileNamed("generic"));
  Collector host(nullptr);
  device.SetDataProcessor(&host);
  device.SetActive(true);
  ASSERT_TRUE(device.IsOpen());

  host.Expect("OK\r\n");
  device.SendString("AT\r");
  // Never from inside the send: the host has not started waiting yet.
  EXPECT_EQ(host.got, "");
  ASSERT_EQ(vx::WaitProcessing(host.arrived, 2000), vx::WaitResult::Signaled);
  EXPECT_EQ(host.got, "AT\r\r\nOK\r\n");

  device.GetPhone().SetLatency({150, 0});
  host.Expect("OK\r\n");
  const uint32_t start = vx::GetTickCount();
  device.SendString("ATE0\r");
  ASSERT_EQ(vx::WaitProcessing(host.arrived, 3000), vx::WaitResult::Signaled);
  EXPECT_GE(vx::GetTickCount() - start, 140u);

  // An event reaches the host the same way.
  device.GetPhone().SetLatency({});
  host.Expect("RING\r\n");
  device.GetPhone().Ring(u"+4912345");
  ASSERT_EQ(vx::WaitProcessing(host.arrived, 2000), vx::WaitResult::Signaled);

  // Unplugged: the device closes itself and cannot be opened again.
  host.Expect("never");
  device.GetPhone().SetLatency({500, 0});
  device.SendString("AT\r");
  device.GetPhone().Unplug();
  ASSERT_EQ(vx::WaitProcessing(host.closed, 2000), vx::WaitResult::Signaled);
  EXPECT_FALSE(device.IsOpen());
  // The pending reply, due after 500 ms, went with it.
  EXPECT_EQ(vx::WaitProcessing(host.arrived, 700), vx::WaitResult::TimedOut);
  EXPECT_EQ(host.got, "");
  EXPECT_THROW(device.SetActive(true), EvxError);
  device.SetDataProcessor(nullptr);
}

void Write(int fd, const std::string& s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

TEST(SimPty, APlainClientTalksToThePhone) {
  vx::sim::PtyPhone pty(ProfileNamed("nokia-6230i"));
  std::string error;
  ASSERT_TRUE(pty.Start(&error)) << error;
  ASSERT_EQ(pty.Path().rfind("/dev/pts/", 0), 0u);

  int fd = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Write(fd, "ATI3\r");
  EXPECT_EQ(ReadUntil(fd, "OK\r\n"), "ATI3\r\r\nNokia 6230i\r\n\r\nOK\r\n");
  pty.With([](vx::sim::Phone& p) { p.Ring(u"+4912345"); });
  EXPECT_EQ(ReadUntil(fd, "RING\r\n"), "\r\nRING\r\n");

  // Openers come and go like on a port.
  ::close(fd);
  fd = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Write(fd, "ATE0\r");
  EXPECT_EQ(ReadUntil(fd, "OK\r\n"), "ATE0\r\r\nOK\r\n");

  // Unplugged, the line goes dead.
  pty.With([](vx::sim::Phone& p) { p.Unplug(); });
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 3000), 1);
  char c;
  EXPECT_LE(::read(fd, &c, 1), 0);
  ::close(fd);
}

TEST(SimProgram, ServesItsTerminalAndTakesControlLines) {
  vx::test::ChildProcess sim(VXGSM_SIM_PATH, {"--profile", "siemens-mc35i", "--pin", "1234"});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const std::string first = sim.ReadUntil("\n");
  ASSERT_EQ(first.rfind("/dev/pts/", 0), 0u) << first;
  const std::string path = first.substr(0, first.find('\n'));

  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Write(fd, "ATE0\r");
  ReadUntil(fd, "OK\r\n");
  Write(fd, "AT+CPIN?\r");
  EXPECT_EQ(ReadUntil(fd, "OK\r\n"), "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  Write(fd, "AT+CPIN=1234\r");
  EXPECT_EQ(ReadUntil(fd, "OK\r\n"), "\r\nOK\r\n");

  ASSERT_TRUE(sim.Write("sms +4912345 hello from the network\n"));
  EXPECT_EQ(sim.ReadUntil("\n"), "ok sms stored SM 1\n");
  Write(fd, "AT+CMGL=4\r");
  EXPECT_NE(ReadUntil(fd, "OK\r\n").find("+CMGL: 1,0,,"), std::string::npos);
  // Every part a client sends is one line on stdout.
  TvxPduSms out(false);
  out.SetPhone(u"+4977");
  out.SetText(u"hi there");
  const std::string pdu = out.GetAsPDU();
  Write(fd, "AT+CMGS=" + std::to_string(pdu.size() / 2 - 1) + "\r");
  ReadUntil(fd, "> ");
  Write(fd, pdu + "\x1a");
  EXPECT_NE(ReadUntil(fd, "OK\r\n").find("+CMGS: 1"), std::string::npos);
  EXPECT_EQ(sim.ReadUntil("\n"), "sent +4977 1 hi there\n");

  ASSERT_TRUE(sim.Write("bogus\n"));
  EXPECT_EQ(sim.ReadUntil("\n").rfind("error: ", 0), 0u);

  ASSERT_TRUE(sim.Write("quit\n"));
  EXPECT_EQ(sim.ReadUntil("\n"), "ok bye\n");
  ::close(fd);
  EXPECT_EQ(sim.Reap(), 0);
}

// What a port with keep-connection relies on: the link names the phone's
// terminal while it is plugged in, is gone while it is not, and names the new
// terminal after a replug, where the phone answers with its messages kept.
TEST(SimProgram, LinkFollowsTheTerminalAcrossUnplugAndReplug) {
  char dir[] = "/tmp/vxsim-link-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/phone";
  vx::test::ChildProcess sim(VXGSM_SIM_PATH, {"--profile", "siemens-mc35i", "--link", link});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const std::string first = sim.ReadUntil("\n");
  const std::string path = first.substr(0, first.find('\n'));
  char target[256] = {};
  ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(path, target);

  int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Write(fd, "ATE0\r");
  EXPECT_NE(ReadUntil(fd, "OK\r\n").find("OK"), std::string::npos);
  ASSERT_TRUE(sim.Write("sms +4912345 kept\n"));
  EXPECT_EQ(sim.ReadUntil("\n"), "ok sms stored SM 1\n");

  ASSERT_TRUE(sim.Write("unplug\n"));
  EXPECT_EQ(sim.ReadUntil("\n"), "ok\n");
  EXPECT_NE(::access(link.c_str(), F_OK), 0);
  char c;
  EXPECT_LE(::read(fd, &c, 1), 0);
  ::close(fd);

  ASSERT_TRUE(sim.Write("replug\n"));
  EXPECT_EQ(sim.ReadUntil("\n"), "ok\n");
  fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Write(fd, "AT+CMGL=4\r");
  EXPECT_NE(ReadUntil(fd, "OK\r\n").find("+CMGL: 1,"), std::string::npos);
  ASSERT_TRUE(sim.Write("replug\n"));
  EXPECT_EQ(sim.ReadUntil("\n").rfind("error: ", 0), 0u);
  ::close(fd);

  ASSERT_TRUE(sim.Write("quit\n"));
  EXPECT_EQ(sim.ReadUntil("\n"), "ok bye\n");
  EXPECT_EQ(sim.Reap(), 0);
  EXPECT_NE(::access(link.c_str(), F_OK), 0);  // the link goes with the program
  ::rmdir(dir);
}

// Control lines fed faster than the opener reads: the phone waits for the
// reader rather than dropping output, so every message arrives whole, in order.
TEST(SimProgram, AStormOfControlLinesReachesASlowReaderWhole) {
  constexpr int kMessages = 1000;
  vx::test::ChildProcess sim(VXGSM_SIM_PATH, {"--profile", "nokia-6230i"});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  const std::string first = sim.ReadUntil("\n");
  const int fd = ::open(first.substr(0, first.find('\n')).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Delivered directly: each message is a PDU on the line, not a short notice.
  Write(fd, "ATE0\r");
  ReadUntil(fd, "OK\r\n");
  Write(fd, "AT+CNMI=2,2,,1\r");
  ASSERT_EQ(ReadUntil(fd, "OK\r\n"), "\r\nOK\r\n");

  std::string storm;
  for (int k = 1; k <= kMessages; ++k) storm += "sms +4912345 storm " + std::to_string(k) + "\n";
  ASSERT_TRUE(sim.Write(storm));
  // The reader comes late, when a dropping phone would have thrown most away.
  ::usleep(500 * 1000);
  std::string got;
  int found = 0;
  for (size_t at = 0; found < kMessages;) {
    const std::string more = ReadUntil(fd, "\r\n", 10000);
    if (more.empty()) break;
    got += more;
    for (size_t head; (head = got.find("+CMT:", at)) != std::string::npos;) {
      const size_t pdu = got.find("\r\n", head);
      const size_t end = pdu == std::string::npos ? pdu : got.find("\r\n", pdu + 2);
      if (end == std::string::npos) break;
      TvxPduSms sms(true);
      sms.SetAsPDU(got.substr(pdu + 2, end - pdu - 2));
      ++found;
      ASSERT_EQ(sms.Text(), vx::Utf8ToUtf16("storm " + std::to_string(found)))
          << got.substr(head, 200);
      at = end;
    }
  }
  EXPECT_EQ(found, kMessages);
  ::close(fd);
  ASSERT_TRUE(sim.Write("quit\n"));
  EXPECT_EQ(sim.Reap(10000), 0);
}

TEST(SimProgram, RefusesBadUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--profile", "nosuch"},
                                               {"--pin", "12"},
                                               {"--latency"},
                                               {"--link"},
                                               {"-x"}}) {
    vx::test::ChildProcess sim(VXGSM_SIM_PATH, args);
    ASSERT_TRUE(sim.Started()) << sim.Error();
    EXPECT_EQ(sim.Reap(), 2) << args[0];
  }
  vx::test::ChildProcess version(VXGSM_SIM_PATH, {"--version"});
  ASSERT_TRUE(version.Started()) << version.Error();
  EXPECT_EQ(version.ReadUntil("\n").rfind("vxgsm-sim 0.", 0), 0u);
  EXPECT_EQ(version.Reap(), 0);
  // Standard input at its end is a quit.
  vx::test::ChildProcess sim(VXGSM_SIM_PATH, {});
  ASSERT_TRUE(sim.Started()) << sim.Error();
  EXPECT_EQ(sim.ReadUntil("\n").rfind("/dev/pts/", 0), 0u);
  EXPECT_EQ(sim.Reap(), 0);
}

}  // namespace
