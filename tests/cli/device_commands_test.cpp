// vxgsm info, drivers and at, through the real serial path: the tool opens the
// simulated phone's pseudo-terminal as its port.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli_test_util.h"
#include "pty.h"

namespace {

using vx::test::SimProcess;
using vx::test::Vxgsm;

TEST(VxgsmInfo, InitialisesTheSimulatedPhoneAndShowsItsState) {
  const auto run = Vxgsm({"--sim", "siemens-mc35i", "--json", "info"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  for (const char* part :
       {R"("driver":"Siemens M35i[t]")", R"("manufacturer":"SIEMENS")", R"("model":"MC35i")",
        R"("pin_status":"Ready")", R"("read":{"name":"SM","used":0,"total":20})",
        R"("signal":{"quality":)", R"("imei":"35)", R"("port":"/dev/pts/)",
        // The driver has no battery line: no level is made up.
        R"("battery":null)"})
    EXPECT_NE(run.out.find(part), std::string::npos) << part << " in " << run.out;

  const auto plain = Vxgsm({"--sim", "info"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("Driver:       Nokia 6230i\n"), std::string::npos) << plain.out;
}

TEST(VxgsmInfo, TakesOptionsAfterTheCommandToo) {
  const auto run = Vxgsm({"info", "--json", "--sim", "huawei-e220", "--timeout", "5000"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"("driver":"Huawei E220")"), std::string::npos) << run.out;
  // After the command, only a profile name is taken as the profile.
  const auto number = Vxgsm({"info", "--sim", "+4912345"});
  EXPECT_EQ(number.status, 2);
  EXPECT_EQ(number.err, "vxgsm: info takes no arguments.\n");
}

TEST(VxgsmInfo, WritesTheWholeExchangeToTheLog) {
  char folder[] = "/tmp/vxgsm-log.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string name = std::string(folder) + "/vxgsm.log";
  const auto read = [&] {
    std::stringstream log;
    log << std::ifstream(name).rdbuf();
    return log.str();
  };
  // A name without a folder is where it was typed: the working folder.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(folder), 0);
  const auto run =
      Vxgsm({"--sim", "--pin", "1234", "--log", "vxgsm.log", "--driver", "nokia 6230I", "info"});
  ASSERT_EQ(chdir(here), 0);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string log = read();
  EXPECT_NE(log.find("vxGsm: === Use selected driver: Nokia 6230i"), std::string::npos);
  EXPECT_NE(log.find("AT+CGSN\\0Dh"), std::string::npos);
  EXPECT_NE(log.find("AT+CPIN=****\\0Dh"), std::string::npos);
  EXPECT_EQ(log.find("1234"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What the file held stays, whoever wrote it.
  std::ofstream(name, std::ios::trunc) << "someone's notes\n";
  ASSERT_EQ(Vxgsm({"--sim", "--log", name, "info"}).status, 0);
  EXPECT_EQ(read().rfind("someone's notes\n\r\n", 0), 0u);
  std::filesystem::remove_all(folder);
}

TEST(VxgsmInfo, EntersThePinOfALockedSim) {
  // With --sim, --pin locks the simulated SIM with that PIN; the tool then enters it.
  const auto run = Vxgsm({"--sim", "--pin", "1234", "--json", "info"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"("imsi":"00101)"), std::string::npos) << run.out;
  // The status after the PIN, not the one read before it.
  EXPECT_NE(run.out.find(R"("pin_status":"Ready")"), std::string::npos) << run.out;
}

// Runs one after the other against the same SIM: each refusal costs a try,
// so a PIN entered twice in a run would lock the SIM a run early.
TEST(VxgsmPin, ARefusedPinFailsTheRunAndALockedSimServesOnlyInfo) {
  SimProcess sim("siemens-mc35i");
  ASSERT_EQ(sim.Say("pin 4321"), "ok");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* said;  // stderr, whole
    std::vector<const char*> shown = {};
  } runs[] = {
      // What the locked SIM keeps to itself is no empty name.
      {{"--json", "info"}, 0, "", {R"("imsi":null,"pin_status":"SIM PIN")", R"("receive":null)"}},
      {{"watch", "--count", "1"},
       1,
       "vxgsm: the SIM is locked: it asks for its PIN (--pin PIN enters it).\n"},
      {{"--pin", "1111", "--json", "info"}, 1, "vxgsm: the SIM refused the PIN.\n"},
      {{"--pin", "1111", "status"}, 1, "vxgsm: the SIM refused the PIN.\n"},
      {{"--pin", "1111", "memory"},
       1,
       "vxgsm: the SIM refused the PIN; it now asks for its PUK.\n"},
      {{"--pin", "4321", "--json", "info"}, 0, "", {R"("pin_status":"SIM PUK")"}},
      {{"send", "+4912345", "Hi"}, 1, "vxgsm: the SIM is locked: it asks for its PUK.\n"},
  };
  for (const auto& r : runs) {
    std::vector<std::string> args = {"--port", sim.Path()};
    args.insert(args.end(), r.args.begin(), r.args.end());
    const auto run = Vxgsm(args);
    SCOPED_TRACE(testing::PrintToString(r.args));
    EXPECT_EQ(run.status, r.status) << run.err;
    EXPECT_EQ(run.err, r.said);
    for (const char* part : r.shown) EXPECT_TRUE(vx::test::Contains(run.out, part)) << run.out;
  }
}

TEST(VxgsmAt, SendsOneLineAndPrintsTheReply) {
  const auto ok = Vxgsm({"--sim", "at", "AT+CSQ"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("+CSQ: "), std::string::npos) << ok.out;
  EXPECT_EQ(ok.out.find("AT+CSQ"), std::string::npos) << "the echo is not shown: " << ok.out;

  const auto refused = Vxgsm({"--sim", "--json", "at", "AT+NOSUCH"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, R"({"command":"AT+NOSUCH","reply":"ERROR","ok":false,"timed_out":false})"
                         "\n");
  EXPECT_EQ(refused.err, "vxgsm: the device refused AT+NOSUCH.\n");
}

TEST(VxgsmDrivers, ListsTheBuiltInDrivers) {
  const auto run = Vxgsm({"drivers"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.substr(0, 18), " 0  Nokia 6230i\n 1");
  const auto json = Vxgsm({"--json", "drivers"});
  EXPECT_EQ(json.out.rfind(R"({"index":0,"caption":"Nokia 6230i"})"
                           "\n",
                           0),
            0u)
      << json.out;
  EXPECT_NE(json.out.find("\n"
                          R"({"index":17,"caption":"ZTE"})"
                          "\n"),
            std::string::npos)
      << json.out;
}

struct UsageCase {
  std::vector<std::string> args;
  int status;
  const char* message;
};

TEST(VxgsmDeviceCommands, BadUsageAndMissingDevicesSayWhy) {
  const UsageCase cases[] = {
      {{"info"}, 2, "vxgsm: this command needs a device: --port PATH or --sim [PROFILE].\n"},
      {{"--sim", "no-such-phone", "info"}, 2, "vxgsm: unknown phone profile \"no-such-phone\""},
      {{"--sim", "--driver", "Nokia 9999", "info"}, 2, "vxgsm: unknown driver \"Nokia 9999\""},
      {{"--sim", "at"}, 2, "vxgsm: at takes one command"},
      {{"--sim", "info", "extra"}, 2, "vxgsm: info takes no arguments.\n"},
      {{"--port", "/dev/vx-no-such-port", "info"}, 1, "vxgsm: "},
      {{"--sim", "--log", "/vx-no-such-folder/x.log", "info"},
       2,
       "vxgsm: cannot write the log file /vx-no-such-folder/x.log: No such file or directory.\n"},
  };
  for (const auto& c : cases) {
    const auto run = Vxgsm(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back() << ": " << run.err;
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// vxgsm opening the pseudo-terminal of vxgsm-sim, another process, by path.
TEST(VxgsmOnAPort, InitialisesThePhoneOfAnotherProcess) {
  SimProcess sim("huawei-e220");
  ASSERT_EQ(sim.Path().rfind("/dev/pts/", 0), 0u) << sim.Path();
  const auto run = Vxgsm({"--port", sim.Path(), "--baud", "115200", "--json", "info"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(R"("driver":"Huawei E220")"), std::string::npos) << run.out;
  // The port is free again for the next opener.
  EXPECT_EQ(Vxgsm({"--port", sim.Path(), "at", "AT"}).status, 0);
}

TEST(VxgsmOnAPort, SaysSoWhenNothingAnswers) {
  // Before the probe, every driver tried took its full time-out: minutes.
  SimProcess sim("nokia-6230i");
  ASSERT_EQ(sim.Say("silence on"), "ok");
  const auto run = Vxgsm({"--port", sim.Path(), "info"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "vxgsm: no device answered on " + sim.Path() + " (nothing came back to AT).\n");
}

// The far end of the port hangs up while the tool tries the drivers: it says so,
// rather than that the port could not be opened or that nothing answered.
TEST(VxgsmOnAPort, SaysThatTheDeviceWentAwayDuringDetection) {
  vxtest::Pty pty;
  vx::test::Outcome run;
  std::thread tool([&] { run = Vxgsm({"--port", pty.Path(), "--timeout", "30000", "info"}); });
  const std::string probe = pty.Read(3, 30000);  // answered, so that detection follows
  pty.Write("\r\nOK\r\n");
  const std::string detecting = pty.Read(1, 30000);
  pty.CloseMaster();
  tool.join();
  EXPECT_EQ(probe, "AT\r");
  EXPECT_FALSE(detecting.empty());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vxgsm: the device at " + pty.Path() + " went away.\n");
}

}  // namespace
