// Faults of the far end while the GSM component detects and initialises a
// device, sends a message, lists the stored ones or runs the diagnostic sweep: the phone unplugged,
// silent, or sending nonsense. In each case the caller hears of the failure within the time-outs,
// the process neither spins nor grows while it waits, and the port serves again once the phone is
// back. The phone is vxgsm-sim on a real pseudo-terminal (reached by its --link, so that
// keep-connection finds it again), or the fake port for the byte streams a phone cannot be asked to
// send. Then the raw line: vxgsm at on a silent phone, a reply that comes late, and vxgsm
// phonebook load on a phone that falls silent while it writes. Last, vxgsm itself: watch ended
// while messages arrive, output to a device that is full, and status --watch on a silent phone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/ticks.h>
#include <vxcommlib/serial/vxcomm.h>
#include <vxcommlib/sim/vxsim.h>
#include "fakeserialport.h"
#include "faults_measure.h"
#include "run_program.h"
#include "sim_process.h"
#include "wait_until.h"

namespace {

using vx::test::SimProcess;

using vxtest::Usage;

// Short, so that a silent device costs little; set only where no reply is
// expected in time anyway.
constexpr uint32_t kFaultTimeOutMs = 200;
// Generous: a loaded machine must not fail a test that waits for a reply that comes.
constexpr uint32_t kReplyTimeOutMs = 5000;
// The keep-connection tick is 2 s; the new initialisation follows.
constexpr uint32_t kComeBackMs = 30000;
// Waiting is no work: a component that waits on events uses well under 1 % of
// a core here, also under the sanitizers; one that spins takes a whole core,
// and one that polls every few milliseconds several per cent.
constexpr double kMaxCpuShare = 0.05;
// A megabyte of nonsense may be held once while it is looked through, not kept.
constexpr int64_t kMaxHeapGrowth = 8 << 20;

// After a fault the process waits: for keep-connection's next tick, or for
// the caller. Over the fault and that wait it must not have spun or grown.
void ExpectIdleAfterwards(const Usage& usage) {
  vx::SleepProcessing(2500);
  EXPECT_LT(usage.CpuShare(), kMaxCpuShare);
  EXPECT_LT(usage.HeapGrowth(), kMaxHeapGrowth);
}

// Waits up to `ms` for `condition`, dispatching events: no polling of its own.
bool WaitFor(const std::function<bool()>& condition, uint32_t ms) {
  return vxtest::WaitUntil(condition, ms, 0);
}

// The port and the GSM component on it, as an application sets them up.
class Rig {
 public:
  Rig() {
    gsm_.SetTimeOut(kFaultTimeOutMs);
    gsm_.SetOnAfterInit([this](vx::Object*) {
      ++inits;
      identity = gsm_.DeviceName();
    });
    comm.SetKeepConnection(true);
    comm.SetDataProcessor(&gsm_);
    gsm_.SetActive(true);
  }
  ~Rig() {
    comm.SetActive(false);
    gsm_.SetOnAfterInit(nullptr);
    gsm_.SetOnGsmChangeState(nullptr);
  }
  TvxGsm& Gsm() { return gsm_; }
  // The detection lines of every driver, and the first line of the sequence:
  // the most a silent device can make the initialisation wait for.
  uint32_t SilentInitBoundMs() {
    uint32_t lines = 1;
    for (int i = 0; i < gsm_.DriverCount(); ++i)
      for (int k = 1;
           TvxCustomATDriver::IndexOfCommand(gsm_.GetDriver(i)->slCommands(), gsmDetect, k) >= 0;
           ++k)
        ++lines;
    // Each line given up on may still be answered: the next waits for that
    // late reply, a second at least.
    return lines * (kFaultTimeOutMs + std::max<uint32_t>(kFaultTimeOutMs, 1000)) + 5000;
  }
  // Over: no longer busy, whatever the outcome.
  bool WaitIdle(uint32_t ms) {
    return WaitFor([this] { return !gsm_.IsBusy(); }, ms);
  }
  // The phone is back: the initialisation runs again and names the device.
  void ExpectServesAgain() {
    gsm_.SetTimeOut(kReplyTimeOutMs);
    const int before = inits;
    if (comm.IsOpen() && !gsm_.IsBusy()) gsm_.Update();
    EXPECT_TRUE(WaitFor([&] { return inits > before; }, kComeBackMs))
        << "open " << comm.IsOpen() << ", state " << static_cast<int>(gsm_.GetState());
    EXPECT_FALSE(identity.empty());
  }

  TvxComm comm{nullptr};
  int inits = 0;
  std::u16string identity;

 private:
  TvxGsm gsm_{nullptr};
};

enum class Phase { Detection, Initialisation };

const char* PhaseName(Phase p) {
  return p == Phase::Detection ? "Detection" : "Initialisation";
}

// Runs `fault` once, when the component enters `state`.
void OnceInState(Rig& rig, TvxGsmState state, std::function<void()> fault) {
  rig.Gsm().SetOnGsmChangeState([&rig, state, fault = std::move(fault)](vx::Object*) mutable {
    if (!fault || rig.Gsm().GetState() != state) return;
    const auto once = std::move(fault);
    fault = nullptr;
    once();
  });
}

// Detection runs with autodetect; the initialisation alone with a driver chosen.
void EnterPhase(Rig& rig, Phase phase, std::function<void()> fault) {
  rig.Gsm().SetAutodetect(phase == Phase::Detection);
  OnceInState(rig, phase == Phase::Detection ? gsDetect : gsInit, std::move(fault));
}

class FaultsOnTheSimulatedPhone : public testing::TestWithParam<Phase> {};

// Silent from the start of the phase: every line times out, the sequence ends
// without OnAfterInit, and once the phone talks again a new initialisation works.
TEST_P(FaultsOnTheSimulatedPhone, SilentPhone) {
  SimProcess sim("nokia-6230i", true);
  ASSERT_TRUE(sim.Started());
  Rig rig;
  rig.comm.SetPortName(sim.Link());
  EnterPhase(rig, GetParam(), [&] { EXPECT_EQ(sim.Say("silence on"), "ok"); });
  const uint32_t bound = rig.SilentInitBoundMs();
  const Usage usage;
  rig.comm.SetActive(true);
  ASSERT_TRUE(rig.WaitIdle(bound)) << "still busy after " << bound << " ms";
  EXPECT_EQ(rig.inits, 0);
  ExpectIdleAfterwards(usage);
  EXPECT_TRUE(rig.comm.IsOpen());

  EXPECT_EQ(sim.Say("silence off"), "ok");
  rig.ExpectServesAgain();
}

// Unplugged at the start of the phase, while its first line is on its way: the
// port is lost, the initialisation ends without OnAfterInit, nothing spins while
// keep-connection waits, and after the replug the port opens by the link again.
TEST_P(FaultsOnTheSimulatedPhone, UnpluggedPhone) {
  SimProcess sim("nokia-6230i", true);
  ASSERT_TRUE(sim.Started());
  ASSERT_EQ(sim.Say("latency 50"), "ok");
  Rig rig;
  rig.comm.SetPortName(sim.Link());
  EnterPhase(rig, GetParam(), [&] { EXPECT_EQ(sim.Say("unplug"), "ok"); });
  const uint32_t bound = rig.SilentInitBoundMs();
  const Usage usage;
  rig.comm.SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return !rig.comm.IsOpen() && !rig.Gsm().IsBusy(); }, bound));
  EXPECT_EQ(rig.inits, 0) << "initialised a device that is gone";
  ExpectIdleAfterwards(usage);
  EXPECT_FALSE(rig.comm.IsOpen());

  EXPECT_EQ(sim.Say("latency 0"), "error: the phone is unplugged");
  EXPECT_EQ(sim.Say("replug"), "ok");
  rig.ExpectServesAgain();
  EXPECT_TRUE(rig.comm.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Phases, FaultsOnTheSimulatedPhone,
                         testing::Values(Phase::Detection, Phase::Initialisation),
                         [](const testing::TestParamInfo<Phase>& info) {
                           return std::string(PhaseName(info.param));
                         });

// --- during the operations that follow the initialisation

// An operation on an initialised component, run to the end it reports; true
// when it succeeded.
struct Operation {
  const char* name;
  TvxGsmState state;
  std::function<bool(Rig&)> run;
};

// Sends and waits for the confirmation (at most the send's own 10 s).
bool SendOne(Rig& rig) {
  return !rig.Gsm().SmsSendWaitRefID(u"+4912345", u"fault injection", false).empty();
}

// The queued listing, to its end entry; true when it listed the stored message.
bool ListAll(Rig& rig) {
  int entries = 0;
  bool ended = false;
  rig.Gsm().SetOnSmsListItem([&](vx::Object*, const std::string& memory, int, TvxPduSms*) {
    if (memory.empty())
      ended = true;
    else
      ++entries;
  });
  rig.Gsm().SmsList(false, ssAll);
  const bool over = WaitFor([&] { return ended; }, 20000);
  rig.Gsm().SetOnSmsListItem(nullptr);
  EXPECT_TRUE(over) << "the listing never ended";
  return over && entries > 0;
}

// The diagnostic sweep, to its end marker; true when a line was answered.
bool SweepAll(Rig& rig) {
  int answered = 0;
  bool ended = false;
  rig.Gsm().SetOnDiagnostic(
      [&](vx::Object*, const std::string& line, const std::string& reply, bool&) {
        if (line.empty() && reply.empty())
          ended = true;
        else if (!reply.empty())
          ++answered;
      });
  rig.Gsm().RunDiagnostic();
  const bool over = WaitFor([&] { return ended; }, 30000);
  rig.Gsm().SetOnDiagnostic(nullptr);
  EXPECT_TRUE(over) << "the sweep never ended";
  return over && answered > 0;
}

// The phone book read of the SIM list, to its end; true when it finished with
// the stored entry. A reading stopped by an error or a time-out does not
// finish: the component is then simply no longer busy.
bool ReadPhoneBook(Rig& rig) {
  bool finished = false;
  rig.Gsm().SetOnPhoneListFinish([&](vx::Object*) { finished = true; });
  rig.Gsm().SetPhoneListType(pltSim);
  rig.Gsm().PhoneBookRead();
  const bool over = WaitFor([&] { return finished || !rig.Gsm().IsBusy(); }, 60000);
  rig.Gsm().SetOnPhoneListFinish(nullptr);
  EXPECT_TRUE(over) << "the reading neither finished nor stopped";
  return finished && rig.Gsm().PhoneList().Count() > 0;
}

const Operation kOperations[] = {
    {"Send", gsSmsSend, SendOne},
    {"Listing", gsSmsList, ListAll},
    {"Diagnostics", gsDiagnostic, SweepAll},
    {"PhoneBook", gsPhoneBookRead, ReadPhoneBook},
};

// The most an operation waits on a device that does not answer.
constexpr uint32_t kOperationBoundMs = 10000 + 5000;

// An initialised component on the simulated phone, with a stored message.
void StartInitialised(SimProcess& sim, Rig& rig) {
  ASSERT_TRUE(sim.Started());
  ASSERT_EQ(sim.Say("store SM unread +4912345 stored before"), "ok stored SM 1");
  ASSERT_EQ(sim.Say("contact SM 1 +4912345 Stored before"), "ok");
  rig.comm.SetPortName(sim.Link());
  rig.Gsm().SetAutodetect(false);
  rig.Gsm().SetTimeOut(kReplyTimeOutMs);
  rig.comm.SetActive(true);
  ASSERT_TRUE(WaitFor([&] { return rig.inits == 1; }, kComeBackMs));
  rig.Gsm().SetTimeOut(kFaultTimeOutMs);
}

class FaultsDuringOperations : public testing::TestWithParam<Operation> {};

// Silent while an operation runs: it fails within its time-out without
// spinning, and works once the phone talks.
TEST_P(FaultsDuringOperations, SilentPhone) {
  const Operation& op = GetParam();
  SimProcess sim("nokia-6230i", true);
  Rig rig;
  StartInitialised(sim, rig);
  ASSERT_EQ(sim.Say("silence on"), "ok");
  const Usage usage;
  const uint32_t start = vx::GetTickCount();
  EXPECT_FALSE(op.run(rig));
  EXPECT_LT(vx::GetTickCount() - start, kOperationBoundMs);
  EXPECT_TRUE(rig.WaitIdle(kOperationBoundMs));
  ExpectIdleAfterwards(usage);

  ASSERT_EQ(sim.Say("silence off"), "ok");
  rig.Gsm().SetTimeOut(kReplyTimeOutMs);
  EXPECT_TRUE(op.run(rig));
}

// Unplugged while the operation's first line is on its way: it fails, the port
// is lost, and after the replug keep-connection brings the component back,
// initialised, and the operation works.
TEST_P(FaultsDuringOperations, UnpluggedPhone) {
  const Operation& op = GetParam();
  SimProcess sim("nokia-6230i", true);
  Rig rig;
  StartInitialised(sim, rig);
  ASSERT_EQ(sim.Say("latency 50"), "ok");
  bool pulled = false;
  OnceInState(rig, op.state, [&] {
    pulled = true;
    EXPECT_EQ(sim.Say("unplug"), "ok");
  });
  const Usage usage;
  const uint32_t start = vx::GetTickCount();
  EXPECT_FALSE(op.run(rig));
  EXPECT_LT(vx::GetTickCount() - start, kOperationBoundMs);
  EXPECT_TRUE(pulled);
  EXPECT_TRUE(WaitFor([&] { return !rig.comm.IsOpen() && !rig.Gsm().IsBusy(); }, 5000));
  ExpectIdleAfterwards(usage);
  rig.Gsm().SetOnGsmChangeState(nullptr);

  EXPECT_EQ(sim.Say("replug"), "ok");
  rig.ExpectServesAgain();
  EXPECT_TRUE(op.run(rig));
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultsDuringOperations, testing::ValuesIn(kOperations),
                         [](const testing::TestParamInfo<Operation>& info) {
                           return std::string(info.param.name);
                         });

// The fake port between the component and a simulated phone, so that the far
// end can be switched between nonsense and a phone that answers.
class Bridge {
 public:
  using Garbage = std::function<std::string(std::string_view written)>;

  Bridge() : phone_(vx::sim::Profiles().front()) {
    phone_.SetOutput(
        [this](std::string_view bytes, vx::sim::OutputKind) { device->SendToPort(bytes); });
    device->OnWrite = [this](std::string_view bytes) {
      if (garbage_)
        device->SendToPort(garbage_(bytes));
      else
        phone_.Receive(bytes);
    };
  }
  ~Bridge() { device->OnWrite = nullptr; }
  void Attach(TvxComm& comm) {
    comm.SetPortName("/dev/ttyFAKE0");
    comm.SetPortOpener([this](const std::string&, int& error) { return device->Open(error); });
  }
  void SetGarbage(Garbage g) { garbage_ = std::move(g); }

  std::shared_ptr<vx::FakeSerialDevice> device = vx::FakeSerialDevice::Create();

 private:
  vx::sim::Phone phone_;
  Garbage garbage_;
};

struct GarbageCase {
  const char* name;
  std::function<Bridge::Garbage()> make;
};

const GarbageCase kGarbageCases[] = {
    {"random bytes",
     [] {
       auto random = std::make_shared<std::mt19937>(11);
       return [random](std::string_view) {
         std::string bytes(512, '\0');
         for (char& c : bytes) c = static_cast<char>((*random)() & 0xFF);
         return bytes;
       };
     }},
    {"endless line without CR",
     [] { return [](std::string_view) { return std::string(256 << 10, 'A'); }; }},
    {"a megabyte without a response",
     [] {
       auto sent = std::make_shared<bool>(false);
       return [sent](std::string_view) {
         if (*sent) return std::string();
         *sent = true;
         std::string bytes;
         while (bytes.size() < (1 << 20)) bytes += "\r\n+CXYZ: 1,\"not a final result\"\r\n";
         return bytes;
       };
     }},
};

// Nonsense in answer to every line, during detection and during the
// initialisation alone: the sequence ends in time without OnAfterInit, memory
// stays bounded, and once the phone answers again it is initialised.
TEST(FaultsOnTheFakePort, GarbageDuringDetectionAndInitialisation) {
  for (const Phase phase : {Phase::Detection, Phase::Initialisation}) {
    for (const GarbageCase& c : kGarbageCases) {
      SCOPED_TRACE(std::string(c.name) + ", " + PhaseName(phase));
      Bridge bridge;
      bridge.SetGarbage(c.make());
      Rig rig;
      bridge.Attach(rig.comm);
      rig.Gsm().SetAutodetect(phase == Phase::Detection);
      const uint32_t bound = rig.SilentInitBoundMs();
      const Usage usage;
      rig.comm.SetActive(true);
      ASSERT_TRUE(rig.WaitIdle(bound)) << "still busy after " << bound << " ms";
      EXPECT_EQ(rig.inits, 0);
      EXPECT_LT(usage.HeapGrowth(), kMaxHeapGrowth);

      bridge.SetGarbage(nullptr);
      rig.ExpectServesAgain();
    }
  }
}

// Lost in the middle of the initialisation on the fake port: the caller is told
// at once (not busy, no OnAfterInit), and keep-connection opens the port again
// when the device is plugged in.
TEST(FaultsOnTheFakePort, LostDuringInitialisationComesBack) {
  Bridge bridge;
  Rig rig;
  bridge.Attach(rig.comm);
  EnterPhase(rig, Phase::Initialisation, [&] { bridge.device->Unplug(); });
  const Usage usage;
  rig.comm.SetActive(true);
  ASSERT_TRUE(
      WaitFor([&] { return !rig.comm.IsOpen() && !rig.Gsm().IsBusy(); }, rig.SilentInitBoundMs()));
  EXPECT_EQ(rig.inits, 0);
  ExpectIdleAfterwards(usage);
  bridge.device->Plug();
  rig.ExpectServesAgain();
}

// --- the raw line of vxgsm and of the AT engine

// `vxgsm at` on a phone that says nothing: a clean failure after the time-out,
// reported as one, not a hang and not a crash.
TEST(FaultsOfTheRawLine, VxgsmAtTimesOutOnASilentPhone) {
  SimProcess sim("nokia-6230i", true);
  ASSERT_TRUE(sim.Started());
  ASSERT_EQ(sim.Say("silence on"), "ok");
  const uint32_t start = vx::GetTickCount();
  const auto run = vx::test::RunProgram(
      VXGSM_PROGRAM, {"--port", sim.Link(), "--timeout", "500", "--json", "at", "AT+CGMI"});
  const uint32_t elapsed = vx::GetTickCount() - start;
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find(R"("timed_out":true)"), std::string::npos) << run.out;
  EXPECT_GE(elapsed, 500u);
  EXPECT_LT(elapsed, 500u + 10000u);
}

// `vxgsm status --watch` on a phone that falls silent: the round nobody answers
// ends the watch with a failure within its time-out, instead of printing the
// last values again as current ones.
TEST(FaultsOfTheTool, VxgsmStatusWatchEndsOnASilentPhone) {
  SimProcess sim("nokia-6230i", true);
  ASSERT_TRUE(sim.Started());
  char errName[] = "/tmp/vxfaults-err.XXXXXX";
  const int err = ::mkstemp(errName);
  ASSERT_GE(err, 0);
  ::unlink(errName);
  vx::test::ChildProcess watch(
      VXGSM_PROGRAM, {"--port", sim.Link(), "--timeout", "500", "--json", "status", "--watch", "1"},
      {-1, err});
  vx::test::LineReader lines(watch);
  ASSERT_EQ(lines.Next(20000).rfind(R"({"time":")", 0), 0u);
  ASSERT_EQ(sim.Say("silence on"), "ok");
  const uint32_t start = vx::GetTickCount();
  // A round answered just before the silence may still show.
  int rounds = 0;
  while (rounds < 5 && !lines.Next(5000).empty()) ++rounds;
  EXPECT_EQ(watch.Reap(20000), 1);
  const uint32_t elapsed = vx::GetTickCount() - start;
  EXPECT_LE(rounds, 1);
  // The interval and a line's time-out, with room for a loaded machine.
  EXPECT_LT(elapsed, 1000u + 500u + 10000u);
  std::string said(4096, '\0');
  said.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(err, said.data(), said.size(), 0))));
  ::close(err);
  EXPECT_EQ(said, "vxgsm: the battery could not be read: the device did not answer in time.\n");
}

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The records left when the phone falls silent are not each given the
// time-out: the load stops at the first write that is not answered, and says so.
TEST(FaultsOfTheRawLine, VxgsmPhoneBookLoadStopsWhenThePhoneFallsSilent) {
  SimProcess sim("nokia-6230i", true);
  ASSERT_TRUE(sim.Started());
  char dir[] = "/tmp/vxfaults-phonebook.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string book = std::string(dir) + "/book.txt", log = std::string(dir) + "/log",
                    err = std::string(dir) + "/err";
  {
    std::ofstream file(book);
    for (int i = 1; i <= 100; ++i) file << i << ",1,\"+4930" << i << "\",\"Name " << i << "\"\r\n";
  }
  const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errFd, 0);
  constexpr uint32_t kTimeOutMs = 1000;
  vx::test::ChildProcess load(VXGSM_PROGRAM,
                              {"--port", sim.Link(), "--timeout", std::to_string(kTimeOutMs),
                               "--log", log, "phonebook", "load", book},
                              {-1, errFd});
  ::close(errFd);
  // The log shows the first write go out; then the phone says nothing more.
  ASSERT_TRUE(vxtest::WaitUntil(
      [&] { return FileText(log).find("AT+CPBW=1,") != std::string::npos; }, kComeBackMs, 20));
  ASSERT_EQ(sim.Say("silence on"), "ok");
  const uint32_t silenced = vx::GetTickCount();
  EXPECT_EQ(load.Reap(30000), 1);
  EXPECT_LT(vx::GetTickCount() - silenced, 2 * kTimeOutMs + 5000);
  const std::string said = FileText(err);
  EXPECT_EQ(said.rfind("vxgsm: the writing stopped at record ", 0), 0u) << said;
  EXPECT_NE(said.find(": the device did not answer in time; "), std::string::npos) << said;
  std::filesystem::remove_all(dir);
}

// A reply that comes after its line timed out belongs to that line: the next
// line must not take it for its own.
TEST(FaultsOfTheRawLine, ALateReplyDoesNotCompleteTheNextLine) {
  SimProcess sim("nokia-6230i", true);
  ASSERT_TRUE(sim.Started());
  Rig rig;
  rig.comm.SetPortName(sim.Link());
  rig.comm.SetActive(true);  // the component is active: it initialises first
  ASSERT_TRUE(rig.WaitIdle(kComeBackMs));
  TvxGsm& gsm = rig.Gsm();
  ASSERT_EQ(sim.Say("latency 800"), "ok");
  gsm.SetTimeOut(300);
  EXPECT_EQ(gsm.CmdSendAndWaitResult("AT+CGMI\r"), "");
  ASSERT_EQ(sim.Say("latency 0"), "ok");
  gsm.SetTimeOut(kReplyTimeOutMs);
  const std::string model = gsm.CmdSendAndWaitResult("AT+CGMM\r");
  EXPECT_EQ(model.find("Nokia\r\n"), std::string::npos) << "the manufacturer's reply: " << model;
  EXPECT_NE(model.find("6230i"), std::string::npos) << model;
}

// --- vxgsm watch ending, and output nobody can read

// The first of the three parts of a long message, as the network delivers it.
std::string FirstOfThreeParts() {
  TvxPduSms sms(true);
  sms.SetPhone(u"+4966");
  sms.SetAutoCutText(true);
  sms.SetPartId(7);
  sms.SetText(std::u16string(400, u'x'));
  sms.SetPartNumber(1);
  return sms.GetAsPDU();
}

// How many times `part` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// In direct mode (the default) the phone hands new messages to the line and keeps no copy. However
// the watch ends while a burst arrives (its count reached, Ctrl-C, SIGTERM, the SSH session gone),
// every message it took is shown once, so is the half of a long one it holds, and the phone is left
// storing what comes afterwards.
TEST(FaultsOfTheWatch, EndingWhileMessagesArriveLosesNone) {
  const struct {
    const char* name;
    std::vector<std::string> options;
    int signal;  // 0: the count ends it
  } cases[] = {
      {"count", {"--count", "1"}, 0},
      {"SIGINT", {}, SIGINT},
      {"SIGTERM", {}, SIGTERM},
      {"SIGHUP", {}, SIGHUP},
  };
  const std::vector<std::string> texts{"first", "second", "third", "fourth"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimProcess sim("siemens-mc35i");
    ASSERT_TRUE(sim.Started());
    std::vector<std::string> args{"--port", sim.Path(), "--json", "watch"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    vx::test::ChildProcess watch(VXGSM_PROGRAM, args);
    vx::test::LineReader lines(watch);
    ASSERT_EQ(lines.Next(10000), R"({"event":"watching","mode":"direct"})");
    std::vector<std::string> burst{"pdu " + FirstOfThreeParts()};
    for (const std::string& text : texts) burst.push_back("sms +4911 " + text);
    const std::vector<std::string> answers = sim.SayAll(burst);
    ASSERT_EQ(answers[0], "ok pdu delivered");
    // At once: the messages may still be on their way to the tool.
    if (c.signal) {
      ASSERT_TRUE(watch.Signal(c.signal));
    }
    std::string shown, last;
    for (std::string line; !(line = lines.Next(10000)).empty(); last = line) shown += line + "\n";
    EXPECT_EQ(watch.Reap(10000), 0) << shown;
    EXPECT_EQ(last, R"({"event":"stopped","mode":"notify"})");
    EXPECT_EQ(
        Occurrences(shown, R"({"event":"incomplete_message","type":"deliver","phone":"+4966")"), 1u)
        << shown;
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string& answer = answers[i + 1];
      const size_t times = Occurrences(shown, "\"text\":\"" + texts[i] + "\"");
      if (answer == "ok sms delivered") {
        EXPECT_EQ(times, 1u) << texts[i] << " was taken from the line\n" << shown;
      } else {
        EXPECT_EQ(answer.rfind("ok sms stored", 0), 0u) << answer;
      }
    }
    EXPECT_EQ(sim.Say("sms +4911 later").rfind("ok sms stored SM", 0), 0u);
  }
}

// stdout on a full device: every command that prints fails with one sentence, a repeated status
// too, and a watch stops taking messages at once and leaves the phone storing them.
TEST(FaultsOfTheOutput, AFullDeviceFailsTheCommand) {
  const std::vector<std::vector<std::string>> commands{
      {"list"},  {"info"},           {"phonebook", "--memory", "sim"}, {"status", "--watch", "1"},
      {"watch"}, {"--json", "watch"}};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.front() + " " + command.back());
    SimProcess sim("siemens-mc35i");
    ASSERT_TRUE(sim.Started());
    ASSERT_EQ(sim.Say("store SM unread +4912345 stored before"), "ok stored SM 1");
    ASSERT_EQ(sim.Say("contact SM 1 +4912345 Stored before"), "ok");
    std::vector<std::string> args{"--port", sim.Path()};
    args.insert(args.end(), command.begin(), command.end());
    const auto run = vx::test::RunProgramIntoFullDevice(VXGSM_PROGRAM, args, 30000);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vxgsm: the output could not be written (No space left on device).\n");
    EXPECT_EQ(sim.Say("sms +4911 after").rfind("ok sms stored SM", 0), 0u);
  }
}

}  // namespace
