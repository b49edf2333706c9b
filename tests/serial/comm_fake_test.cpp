// The serial port component on the fake port, for what a pseudo-terminal cannot
// show: modem lines, line errors, a port lost on demand, output that drains late.
#include <gtest/gtest.h>

#include <vxcommlib/platform/system.h>
#include "fakeserialport.h"
#include "serial_test_util.h"

using namespace vxtest;

namespace {

class FakeComm : public testing::Test {
 protected:
  void SetUp() override {
    comm.SetLog(&log);
    comm.SetPortName("/dev/ttyFAKE0");
    comm.SetPortOpener([this](const std::string& path, int& error) {
      EXPECT_EQ(path, "/dev/ttyFAKE0");
      return device->Open(error);
    });
  }
  // Handlers capture the test's locals, which are gone by now.
  void TearDown() override {
    comm.SetOnClose(nullptr);
    comm.SetOnTraceState(nullptr);
    comm.SetOnCommError(nullptr);
    comm.SetOnAfterSend(nullptr);
    device->OnLines = nullptr;
    device->OnWrite = nullptr;
  }
  void Open() {
    comm.SetActive(true);
    ASSERT_TRUE(comm.GetActive());
  }

  std::shared_ptr<vx::FakeSerialDevice> device = vx::FakeSerialDevice::Create();
  MemoryLog log;
  TvxComm comm{nullptr};
};

TEST_F(FakeComm, TraceStatesBecomeTheEventMask) {
  Open();
  const struct {
    TTraceStates states;
    uint32_t mask;
  } cases[] = {
      {{}, 0x0001},
      {{tsRx80Full}, 0x0401},
      {{tsRxChar, tsTxEmpty}, 0x0005},
      {{tsRxFlag, tsCTS, tsDSR, tsRLSD, tsBreak, tsErr, tsRing, tsEvent1, tsEvent2}, 0x19FB}};
  for (const auto& c : cases) {
    comm.SetTraceStates(c.states);
    EXPECT_EQ(device->Mask(), c.mask);
  }
  // With RTS switched by hand, the drained output is always watched.
  comm.SetTraceStates({});
  comm.SetRS485Mode(true);
  comm.SetTraceStates({});
  EXPECT_EQ(device->Mask(), 0x0005u);
}

TEST_F(FakeComm, ChangesReachAnOpenPortAndSendsLog) {
  comm.SetTimeoutRead(20);
  Open();
  EXPECT_EQ(device->Timeouts(), (vx::CommTimeouts{20, 0, 0, 0, 0}));
  EXPECT_EQ(device->State().BaudRate, 19200u);
  comm.SetTimeoutWrite(300);
  comm.SetBaudRate(115200);
  comm.SetParity(pEven);
  EXPECT_EQ(device->Timeouts(), (vx::CommTimeouts{20, 0, 0, 0, 300}));
  EXPECT_EQ(device->State().BaudRate, 115200u);
  EXPECT_EQ(device->State().Parity, vx::CommParity::Even);
  EXPECT_EQ(device->State().Flags, 0x2017u);

  comm.SendString("");
  comm.SendData("", 0);
  comm.SendChar('\r');
  comm.SendAheadChar('A');
  EXPECT_EQ(device->TakeFromPort(), "\rA");
  EXPECT_EQ(comm.TotalSent(), 2u);
  EXPECT_EQ(log.CountContaining("Try to send string"), 0);
  EXPECT_EQ(log.CountContaining("vxComm: Try to send the data with 0 length ..."), 1);
  EXPECT_EQ(log.CountContaining("vxComm: ... the data transmittion is OK!"), 1);
  EXPECT_EQ(log.CountContaining("vxComm: Try to send char  Dh ..."), 1);

  comm.SetActive(false);
  comm.SendString("closed");        // nothing happens
  EXPECT_EQ(comm.TotalSent(), 2u);  // kept until the next open
}

TEST_F(FakeComm, TheSettingsDialogEditsTheLine) {
  Open();
  std::string shownFor;
  bool confirm = false;
  vx::SetCommConfigDialog([&](const std::string& port, vx::CommConfig& config) {
    shownFor = port;
    config.Dcb.BaudRate = 4800;
    config.Dcb.ByteSize = 7;
    config.Dcb.Flags = (config.Dcb.Flags & ~0x3FFFu) | 0x1311;  // XON/XOFF chosen
    return confirm;
  });
  comm.ConfigDialog();  // cancelled: the edits are dropped
  EXPECT_EQ(shownFor, "/dev/ttyFAKE0");
  EXPECT_EQ(comm.BaudRate(), 19200u);
  EXPECT_EQ(device->State().BaudRate, 19200u);
  confirm = true;
  comm.ConfigDialog();
  vx::SetCommConfigDialog(nullptr);
  EXPECT_EQ(comm.BaudRate(), 4800u);
  EXPECT_EQ(comm.ByteSize(), 7);
  EXPECT_EQ(comm.StreamProtocol(), spXonXoff);
  EXPECT_EQ(device->State().BaudRate, 4800u);
  comm.ConfigDialog();  // no dialog installed: nothing happens
  EXPECT_EQ(comm.BaudRate(), 4800u);
}

TEST_F(FakeComm, ErrorBitsAreReportedAndAllOfThemAtOnceMeanTheDeviceIsGone) {
  Collector collector;
  comm.SetDataProcessor(&collector);
  std::vector<uint32_t> codes;
  comm.SetOnCommError(
      [&](vx::Object*, uint32_t code, uint32_t sysError, TComStateFlags, bool& flush) {
        codes.push_back(code);
        EXPECT_EQ(sysError, 0u);
        flush = true;
      });
  Open();

  // An overrun: reported, and that event's bytes are not passed on (the flush
  // the handler asked for drops them).
  device->InjectErrors(vx::CE_OVERRUN);
  device->SendToPort("lost");
  ASSERT_TRUE(WaitUntil([&] { return !codes.empty(); }));
  EXPECT_EQ(codes, std::vector<uint32_t>{2});
  EXPECT_EQ(device->Purges(), 0x0Fu);
  EXPECT_EQ(log.CountContaining("vxComm: Communication Error 2:0 0"), 1);
  device->SendToPort("next");
  EXPECT_TRUE(WaitUntil([&] { return collector.Data() == "next"; }));
  EXPECT_TRUE(comm.GetActive());

  // Every error bit at once: the port is treated as lost.
  device->InjectErrors(31);
  device->SendToPort("z");
  ASSERT_TRUE(WaitUntil([&] { return !comm.GetActive(); }));
  EXPECT_EQ(codes.size(), 1u);
  EXPECT_EQ(collector.Codes(), (std::vector<int>{ncDeviceOpened, ncDeviceClosed}));
}

// However the port was lost, keep-connection opens it again once the device is
// back, and a close or a port change by the user ends the reconnecting for good.
TEST(FakeCommKeepConnection, ReconnectsUntilTheUserClosesOrSwitches) {
  const struct {
    const char* name;
    std::function<void(vx::FakeSerialDevice&)> lose;
    bool unplugged;
  } losses[] = {
      {"unplugged", [](vx::FakeSerialDevice& d) { d.Unplug(); }, true},
      {"every error bit at once",
       [](vx::FakeSerialDevice& d) {
         d.InjectErrors(31);
         d.SendToPort("z");
       },
       false},
  };
  const struct {
    const char* name;
    std::function<void(TvxComm&)> act;
  } users[] = {
      {"does nothing", nullptr},
      {"unticks Open", [](TvxComm& c) { c.SetActive(false); }},
      {"closes", [](TvxComm& c) { c.Close(); }},
      {"chooses another port", [](TvxComm& c) { c.SetPortName("/dev/ttyFAKE1"); }},
  };
  for (const auto& loss : losses) {
    for (const auto& user : users) {
      SCOPED_TRACE(std::string(loss.name) + ", the user " + user.name);
      auto device = vx::FakeSerialDevice::Create();
      MemoryLog log;
      Collector collector;
      TvxComm comm(nullptr);
      comm.SetLog(&log);
      comm.SetPortName("/dev/ttyFAKE0");
      comm.SetPortOpener([&](const std::string&, int& error) { return device->Open(error); });
      comm.SetDataProcessor(&collector);
      comm.SetKeepConnection(true);
      comm.SetActive(true);
      ASSERT_TRUE(comm.GetActive());
      loss.lose(*device);
      ASSERT_TRUE(WaitUntil([&] { return !comm.GetActive(); }));
      ASSERT_NE(comm.KeepConnectionTimerObject(), nullptr);
      EXPECT_TRUE(comm.KeepConnectionTimerObject()->Enabled());
      comm.KeepConnectionTimerObject()->SetInterval(10);
      if (!user.act) {
        // Each try while it is away is logged, and the tick stays armed.
        if (loss.unplugged) {
          EXPECT_TRUE(
              WaitUntil([&] { return log.CountContaining("could not be opened again") >= 2; }));
          device->Plug();
        }
        ASSERT_TRUE(WaitUntil([&] { return comm.GetActive(); }));
        EXPECT_GE(log.CountContaining("vxComm: Try to keep connection ..."), 1);
        EXPECT_EQ(device->Opens(), 2);
        EXPECT_EQ(collector.Codes(),
                  (std::vector<int>{ncDeviceOpened, ncDeviceClosed, ncDeviceOpened}));
        device->SendToPort("x");
        EXPECT_TRUE(WaitUntil([&] { return collector.Data().ends_with("x"); }));
      } else {
        user.act(comm);
        device->Plug();
        // A disabled timer never ticks: nothing opens the port again.
        EXPECT_FALSE(comm.KeepConnectionTimerObject()->Enabled());
        EXPECT_FALSE(comm.GetActive());
        EXPECT_EQ(device->Opens(), 1);
      }
      comm.SetActive(false);
    }
  }
}

TEST_F(FakeComm, SignalWaitsAndTheDeviceCheck) {
  Open();
  device->SetModemLines(vx::MS_DSR_ON);
  uint32_t start = vx::GetTickCount();
  EXPECT_TRUE(comm.WaitForSignal(msDSR, 60000));
  EXPECT_LT(vx::GetTickCount() - start, 30000u);  // on the first look, not at the deadline
  comm.InitDeviceConnect();
  EXPECT_TRUE(device->Dtr());
  EXPECT_TRUE(device->Rts());
  EXPECT_EQ(log.CountContaining("vxComm: The device connection was succesful tested"), 1);

  device->SetModemLines(0);
  start = vx::GetTickCount();
  EXPECT_FALSE(comm.WaitForSignal(msDSR, 200));
  EXPECT_GE(vx::GetTickCount() - start, 200u);
  EXPECT_THROW(comm.InitDeviceConnect(), EvxError);
  EXPECT_EQ(log.CountContaining("Fatal Error: 1, 0, Device Connect Initialization Error"), 1);
  EXPECT_FALSE(device->Rts());

  // DSR rises while the wait runs.
  std::thread rise([&] {
    vx::Sleep(50);
    device->SetModemLines(vx::MS_DSR_ON | vx::MS_CTS_ON);
  });
  EXPECT_TRUE(comm.WaitForSignal(msDSR, 2000));
  rise.join();
  EXPECT_EQ(comm.ModemSignals(), (TModemSignals{msDSR, msCTS}));
  comm.SetActive(false);
  EXPECT_FALSE(comm.WaitForSignal(msDSR, 200));
}

// Waits end when the port is lost, long before their deadline: on the main thread,
// and for bytes inside a handler (both thread modes).
TEST_F(FakeComm, WaitsEndWhenThePortIsLost) {
  const struct {
    const char* name;
    bool inHandler;
    bool useMainThread;
    std::function<bool(TvxComm&)> wait;
  } cases[] = {
      {"bytes", false, true, [](TvxComm& c) { return c.WaitForBytes(5, 60000); }},
      {"signal", false, true, [](TvxComm& c) { return c.WaitForSignal(msDSR, 60000); }},
      {"bytes in a handler", true, true, [](TvxComm& c) { return c.WaitForBytes(5, 60000); }},
      {"bytes in a handler, worker", true, false,
       [](TvxComm& c) { return c.WaitForBytes(5, 60000); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device->Plug();
    comm.SetUseMainThread(c.useMainThread);
    vx::Event waiting, done;
    bool result = true;
    uint32_t took = 0;
    auto measure = [&] {
      waiting.Set();
      const uint32_t start = vx::GetTickCount();
      result = c.wait(comm);
      took = vx::GetTickCount() - start;
      done.Set();
    };
    if (c.inHandler) comm.SetOnAfterReceive([&](vx::Object*, const char*, uint32_t) { measure(); });
    Open();
    std::thread unplug([&] {
      waiting.Wait(30000);
      device->Unplug();
    });
    if (c.inHandler)
      device->SendToPort("go");
    else
      measure();
    EXPECT_EQ(vx::WaitProcessing(done, 60000), vx::WaitResult::Signaled);
    unplug.join();
    EXPECT_FALSE(result);
    EXPECT_LT(took, 30000u);  // ended by the loss, not by the deadline
    EXPECT_TRUE(WaitUntil([&] { return !comm.GetActive(); }));
    comm.SetOnAfterReceive(nullptr);
  }
}

// A device that answers the identification handshake a little after DTR and then
// RTS are up, at the identification's line settings.
class Identifying {
 public:
  Identifying(vx::FakeSerialDevice& device, std::string answer, int answerOnRaise) {
    device.SetModemLines(vx::MS_DSR_ON);
    device.OnLines = [this, &device, answer, answerOnRaise](bool dtr, bool rts) {
      if (!dtr || !rts || device.State().BaudRate != 1200 || ++raises_ != answerOnRaise) return;
      answering_ = std::thread([&device, answer] {
        vx::Sleep(20);
        device.SendToPort(answer);
      });
    };
  }
  ~Identifying() {
    if (answering_.joinable()) answering_.join();
  }

 private:
  int raises_ = 0;
  std::thread answering_;
};

TEST_F(FakeComm, PlugAndPlayIdentificationRestoresTheSettings) {
  const struct {
    const char* name;
    std::string answer;
    int answerOnRaise;
    bool processor;
    std::string result;
  } cases[] = {
      {"in parentheses", "(PNP0501\\Modem)junk", 1, false, "(PNP0501\\Modem)"},
      {"on the second try",
       std::string("\x08"
                   "abc\x09",
                   5),
       2, false,
       std::string("\x08"
                   "abc\x09",
                   5)},
      {"no answer", "", 1, false, ""},
      {"another first byte", "PNP)", 1, false, ""},
      {"taken by the processor", "(PNP)", 1, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = vx::FakeSerialDevice::Create();
    Collector collector;
    TvxComm comm(nullptr);
    comm.SetPortName("/dev/ttyFAKE0");
    comm.SetPortOpener([&](const std::string&, int& error) { return fake->Open(error); });
    if (c.processor) comm.SetDataProcessor(&collector);
    comm.SetBaudRate(9600);
    comm.SetTraceStates({tsRing, tsCTS});
    Identifying identifying(*fake, c.answer, c.answerOnRaise);
    EXPECT_EQ(comm.GetPNPDeviceString(), c.result);
    EXPECT_FALSE(comm.GetActive());  // as before
    comm.SetActive(true);
    EXPECT_EQ(fake->State().BaudRate, 9600u);
    EXPECT_EQ(fake->State().ByteSize, 8);
    EXPECT_EQ(comm.TraceStates(), (TTraceStates{tsRing, tsCTS}));
    EXPECT_EQ(fake->Mask(), vx::EV_RXCHAR | vx::EV_RING | vx::EV_CTS);
    fake->OnLines = nullptr;
  }

  // Without DSR nobody is there.
  device->SetModemLines(0);
  EXPECT_THROW(comm.GetPNPDeviceString(), EvxError);
}

TEST_F(FakeComm, MonitorsShowTheLinesAndTheRingStays) {
  TestMonitor cts, dsr, rlsd, ring;
  comm.SetMonitorCTS(&cts);
  comm.SetMonitorDSR(&dsr);
  comm.SetMonitorRLSD(&rlsd);
  comm.SetMonitorRing(&ring);
  std::vector<TTraceStates> traces;
  comm.SetOnTraceState([&](vx::Object*, TTraceStates e) { traces.push_back(e); });
  comm.SetTraceStates({tsRing, tsRLSD});
  Open();
  traces.clear();

  device->SetModemLines(vx::MS_CTS_ON | vx::MS_DSR_ON);
  comm.SetStateDTR(true);  // refreshes the monitors
  EXPECT_TRUE(cts.checked && dsr.checked && !rlsd.checked);
  EXPECT_EQ(traces, std::vector<TTraceStates>{{tsDSR}});

  device->Ring();
  ASSERT_TRUE(WaitUntil([&] { return ring.checked; }));
  device->SetModemLines(vx::MS_RLSD_ON);
  ASSERT_TRUE(WaitUntil([&] { return rlsd.checked; }));
  EXPECT_FALSE(cts.checked);
  EXPECT_TRUE(ring.checked);  // the application clears it
  EXPECT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[1], TTraceStates{tsRing});
  EXPECT_EQ(traces[2], TTraceStates{tsRLSD});

  comm.SetActive(false);
  EXPECT_FALSE(rlsd.checked || cts.checked || dsr.checked);
  EXPECT_EQ(traces.back(), TTraceStates{tsTxEmpty});

  // A monitor that goes away is forgotten.
  {
    TestMonitor gone;
    comm.SetMonitorCTS(&gone);
  }
  EXPECT_EQ(comm.MonitorCTS(), nullptr);
}

TEST_F(FakeComm, AfterSendFollowsTheDrainedOutput) {
  Collector collector;
  comm.SetDataProcessor(&collector);
  int afterSend = 0;
  comm.SetOnAfterSend([&](vx::Object*) { ++afterSend; });
  comm.SetTraceStates({tsTxEmpty});
  Open();

  device->HoldOutput(true);
  comm.SendString("AT\r");
  EXPECT_EQ(comm.NotYetSend(), 3u);  // still in the output queue: no report can come
  EXPECT_EQ(collector.AfterSend(), 0);
  device->HoldOutput(false);
  ASSERT_TRUE(WaitUntil([&] { return afterSend == 1; }));
  EXPECT_EQ(collector.AfterSend(), 1);
  EXPECT_EQ(device->TakeFromPort(), "AT\r");

  collector.ignoreAfterSend = true;  // the processor takes it
  comm.SendChar('x');
  // The report and OnAfterSend come in one call on the main thread.
  ASSERT_TRUE(WaitUntil([&] { return collector.AfterSend() == 2; }));
  EXPECT_EQ(afterSend, 1);

  collector.ignoreAfterSend = false;
  comm.SetTraceStates({});  // not asked for: not even the processor hears of it
  comm.SendString("y");
  // Bytes that arrive afterwards are handled after the drained output would be.
  device->SendToPort("marker");
  ASSERT_TRUE(WaitUntil([&] { return collector.Data() == "marker"; }));
  EXPECT_EQ(collector.AfterSend(), 2);
  EXPECT_EQ(afterSend, 1);
  EXPECT_EQ(comm.TotalSent(), 5u);
}

TEST_F(FakeComm, RtsIsSwitchedByHandWhenTheDriverCannot) {
  comm.SetRS485Mode(true);
  Open();
  EXPECT_FALSE(device->Rts());  // listening
  bool rtsWhileWriting = false;
  device->OnWrite = [&](std::string_view) { rtsWhileWriting = device->Rts(); };
  comm.SendString("data");
  EXPECT_TRUE(rtsWhileWriting);
  ASSERT_TRUE(WaitUntil([&] { return !device->Rts(); }));  // the output drained
  comm.SetActive(false);

  EXPECT_EQ(log.CountContaining("vxComm: RTS is switched around each send by hand"), 1);

  device->SetRS485(true);  // the driver does it: no hand on RTS
  Open();
  comm.SendString("data");
  EXPECT_FALSE(rtsWhileWriting);
  EXPECT_EQ(device->Mask(), vx::EV_RXCHAR);
  EXPECT_EQ(log.CountContaining("vxComm: RTS is switched around each send by the driver"), 1);
  comm.SetActive(false);

  // The driver says it has the mode but refuses to switch it on: by hand again.
  device->RefuseRS485();
  Open();
  EXPECT_FALSE(device->Rts());
  comm.SendString("data");
  EXPECT_TRUE(rtsWhileWriting);
  EXPECT_TRUE(WaitUntil([&] { return !device->Rts(); }));
  EXPECT_EQ(log.CountContaining("vxComm: RTS is switched around each send by hand"), 2);
}

// A device that holds the output back for good (switched off, CTS low): the drain
// after a processor's send ends in time, says why, and the port still closes.
TEST_F(FakeComm, OutputHeldBackFailsInTimeAndThePortStillCloses) {
  std::vector<uint32_t> sysErrors;
  comm.SetOnCommError([&](vx::Object*, uint32_t, uint32_t sysError, TComStateFlags, bool&) {
    sysErrors.push_back(sysError);
  });
  Collector processor;
  comm.SetDataProcessor(&processor);
  comm.SetBaudRate(115200);
  Open();
  device->HoldOutput(true);
  const struct {
    uint32_t timeoutWrite;
    const char* limit;
  } cases[] = {{50, "50 ms"}, {0, "2000 ms"}};  // without a time-out: the line's time and a grace
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeoutWrite);
    sysErrors.clear();
    comm.SetTimeoutWrite(c.timeoutWrite);
    processor.DoDataSend("AT\r", 3);
    EXPECT_EQ(sysErrors, std::vector<uint32_t>{ETIMEDOUT});
    EXPECT_EQ(log.CountContaining("vxComm: The output of " + std::to_string(comm.NotYetSend()) +
                                  " bytes did not leave the port within " + c.limit +
                                  ": the device holds it back"),
              1);
  }
  EXPECT_NE(comm.LastErrorString().find("CTS line"), std::string::npos);
  comm.SetActive(false);
  EXPECT_FALSE(comm.GetActive());
  EXPECT_EQ(device->TakeFromPort(), "");  // the held output was dropped
}

TEST_F(FakeComm, ClosingDiscardsUnsentOutputAndFailedWritesAreReported) {
  Open();
  device->HoldOutput(true);
  comm.SendString("pending");
  comm.SetActive(false);
  EXPECT_EQ(device->Purges(), 0x0Fu);
  EXPECT_EQ(device->TakeFromPort(), "");

  std::vector<std::pair<uint32_t, uint32_t>> errors;
  comm.SetOnCommError([&](vx::Object*, uint32_t code, uint32_t sysError, TComStateFlags, bool&) {
    errors.emplace_back(code, sysError);
  });
  Open();
  device->OnWrite = nullptr;
  comm.SetUseMainThread(false);
  device->Unplug();  // lost between the event and the write
  comm.SendString("x");
  EXPECT_EQ(errors, (std::vector<std::pair<uint32_t, uint32_t>>{{0, EIO}}));
  EXPECT_EQ(log.CountContaining("vxComm: Communication Error 0:5 0"), 1);
  EXPECT_TRUE(WaitUntil([&] { return !comm.GetActive(); }));
}

}  // namespace
