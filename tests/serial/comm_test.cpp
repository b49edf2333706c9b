// The serial port component on real pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include <vxcommlib/platform/mainthread.h>
#include <vxcommlib/platform/serialport.h>
#include <vxcommlib/platform/system.h>
#include "pty.h"
#include "serial_test_util.h"

using namespace vxtest;

namespace {

// Lets a test set the state record as a loaded configuration or a dialog would.
class TestComm : public TvxComm {
 public:
  using TvxComm::TvxComm;
  vx::CommState& Dcb() { return CommCfg.Dcb; }
};

TEST(Comm, NewComponentHasItsDefaults) {
  TvxComm comm(nullptr);
  EXPECT_FALSE(comm.GetActive());
  EXPECT_EQ(comm.BaudRate(), 19200u);
  EXPECT_EQ(comm.ByteSize(), 8);
  EXPECT_EQ(comm.Parity(), pNone);
  EXPECT_EQ(comm.StopBits(), sbOne);
  EXPECT_EQ(comm.StreamProtocol(), spHardware);
  EXPECT_EQ(comm.EventChar(), '\0');
  EXPECT_EQ(comm.ComPortNo(), 1);
  EXPECT_EQ(comm.ComPort(), cpCOM1);
  EXPECT_EQ(comm.ComName(), "/dev/ttyS0");
  EXPECT_EQ(comm.BufferInSize(), 8192);
  EXPECT_EQ(comm.BufferOutSize(), 8192);
  EXPECT_EQ(comm.CommTimeouts(), vx::CommTimeouts{});
  EXPECT_TRUE(comm.TraceStates().Empty());
  EXPECT_TRUE(comm.UseMainThread());
  EXPECT_FALSE(comm.KeepConnection());
  EXPECT_FALSE(comm.RS485Mode());
  EXPECT_EQ(comm.EnumPorts(), epQuickAll);
  EXPECT_EQ(comm.GetTerminalUsage(), tuNone);
  EXPECT_EQ(comm.GetCommConfig().Dcb.Flags, 0x2015u);
  EXPECT_EQ(comm.GetCommConfig().Dcb.XonLim, 80);
  EXPECT_EQ(comm.GetCommConfig().Dcb.XoffLim, 200);
  EXPECT_TRUE(comm.ModemSignals().Empty());
  EXPECT_EQ(comm.ReadyForRead(), 0u);
}

TEST(Comm, FlowControlModesSetTheirFlagBitsAndReadBack) {
  const struct {
    TStreamProtocol protocol;
    bool rs485;
    uint32_t flags;
  } cases[] = {{spNone, false, 0x1011},
               {spXonXoff, false, 0x1311},
               {spHardware, false, 0x2015},
               {spHardware, true, 0x3011},
               {spXonXoff, true, 0x3011}};
  for (const auto& c : cases) {
    TestComm comm(nullptr);
    comm.Dcb().Flags = 0xFFFFFFFFu;  // bits the modes leave alone stay
    comm.SetRS485Mode(c.rs485);
    comm.SetStreamProtocol(c.protocol);
    EXPECT_EQ(comm.Dcb().Flags, 0x4CEAu | c.flags) << c.protocol << c.rs485;
  }

  // Read back from a state record a dialog or a configuration left.
  TestComm comm(nullptr);
  const struct {
    uint32_t flags;
    TStreamProtocol protocol;
    bool rs485;
  } back[] = {{0x3311, spXonXoff, true},
              {0x2015, spHardware, false},
              {0x3011, spNone, true},
              {0x0001, spNone, false}};
  for (const auto& b : back) {
    comm.Dcb().Flags = b.flags;
    comm.ReadCommState();
    EXPECT_EQ(comm.StreamProtocol(), b.protocol) << std::hex << b.flags;
    EXPECT_EQ(comm.RS485Mode(), b.rs485) << std::hex << b.flags;
  }
}

TEST(Comm, SettersKeepTheirValuesInRange) {
  TestComm comm(nullptr);
  for (const auto& [in, out] : {std::pair{3, 8}, {9, 8}, {5, 5}, {4, 4}}) {
    comm.SetByteSize(static_cast<uint8_t>(in));
    EXPECT_EQ(comm.ByteSize(), out);
  }
  comm.SetParity(pMark);
  EXPECT_EQ(comm.Dcb().Flags & 0x2, 0x2u);
  comm.SetParity(pNone);
  EXPECT_EQ(comm.Dcb().Flags & 0x2, 0u);

  comm.SetComPortNo(12);
  EXPECT_EQ(comm.ComPort(), cpCOMxx);
  comm.SetComPort(cpCOMxx);
  EXPECT_EQ(comm.ComPortNo(), 12);
  comm.SetComPort(cpCOM3);
  EXPECT_EQ(comm.ComPortNo(), 3);
  EXPECT_EQ(comm.ComName(), "/dev/ttyS2");
  comm.SetComPortNo(0);
  EXPECT_EQ(comm.ComPort(), cpCOMxx);

  comm.SetTimeoutWrite(100);
  EXPECT_EQ(comm.CommTimeouts(), (vx::CommTimeouts{0, 0, 0, 0, 100}));
  comm.SetTimeoutRead(7);
  EXPECT_EQ(comm.CommTimeouts(), (vx::CommTimeouts{7, 0, 0, 0, 100}));
}

// A component on a pseudo-terminal, with a log; the collector is attached by the
// tests that want a processor.
class PtyComm : public testing::Test {
 protected:
  void SetUp() override {
    comm.SetLog(&log);
    comm.SetPortName(pty.Path());
  }
  // Handlers capture the test's locals, which are gone by now.
  void TearDown() override {
    comm.SetOnClose(nullptr);
    comm.SetOnTraceState(nullptr);
    comm.SetOnAfterReceive(nullptr);
  }

  Pty pty;
  MemoryLog log;
  Collector collector;
  TvxComm comm{nullptr};
};

TEST_F(PtyComm, OpenAppliesSettingsChangesFollowAndCloseReopens) {
  comm.SetBaudRate(57600);
  comm.SetStopBits(sbTwo);
  comm.SetStreamProtocol(spXonXoff);
  std::vector<std::string> events;
  comm.SetOnClose([&](vx::Object*) { events.push_back("close"); });
  comm.SetOnTraceState([&](vx::Object*, TTraceStates e) {
    if (e.Contains(tsTxEmpty)) events.push_back("trace");
  });
  EXPECT_EQ(comm.ComName(), pty.Path());

  comm.SetActive(true);
  ASSERT_TRUE(comm.GetActive());
  auto t = pty.Settings();
  EXPECT_EQ(t.c_ospeed, 57600u);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_iflag & IXON);
  EXPECT_FALSE(t.c_cflag & CRTSCTS);

  comm.SetBaudRate(115200);
  comm.SetStreamProtocol(spHardware);
  t = pty.Settings();
  EXPECT_EQ(t.c_ospeed, 115200u);
  EXPECT_TRUE(t.c_cflag & CRTSCTS);
  EXPECT_FALSE(t.c_iflag & IXON);

  comm.SetActive(false);
  EXPECT_FALSE(comm.GetActive());
  comm.SetActive(true);
  EXPECT_TRUE(comm.GetActive());
  comm.SetActive(false);
  EXPECT_EQ(log.CountContaining("vxComm: The port " + pty.Path() + " is opened succesfully"), 2);
  EXPECT_EQ(log.CountContaining("vxComm: The port is closed succesfully"), 2);
  // Opening closes first; every close reports the line state.
  EXPECT_EQ(events,
            (std::vector<std::string>{"trace", "close", "trace", "trace", "close", "trace"}));
}

TEST(CommPty, APortThatCannotBeOpenedRaisesWithTheReason) {
  MemoryLog log;
  TvxComm comm(nullptr);
  comm.SetLog(&log);
  comm.SetPortName("/dev/vx-no-such-port");
  try {
    comm.SetActive(true);
    FAIL() << "no exception";
  } catch (const EvxError& e) {
    EXPECT_STREQ(e.what(),
                 "Device \"/dev/vx-no-such-port\" Open Error !!!\nNo such file or directory");
  }
  EXPECT_FALSE(comm.GetActive());
  EXPECT_EQ(comm.LastErrorString(),
            "Device \"/dev/vx-no-such-port\" Open Error !!!\nNo such file or directory");
  EXPECT_EQ(log.CountContaining("Fatal Error: 1, 0, Device \"/dev/vx-no-such-port\""), 1);
  EXPECT_EQ(comm.OpenError(), ENOENT);

  // Not a serial port at all: refused at once, saying so.
  comm.SetPortName("/dev/null");
  EXPECT_THROW(comm.SetActive(true), EvxError);
  EXPECT_FALSE(comm.GetActive());
  EXPECT_EQ(comm.LastErrorString(),
            "Device \"/dev/null\" Open Error !!!\n/dev/null is not a serial port: it is not a "
            "terminal device.");

  // Held by another component: the second one is refused.
  Pty pty;
  TvxComm holder(nullptr);
  holder.SetPortName(pty.Path());
  holder.SetActive(true);
  comm.SetPortName(pty.Path());
  comm.SetOnFatalError(
      [](vx::Object*, uint32_t, uint32_t, const std::string&, bool& raise) { raise = false; });
  comm.SetActive(true);  // no exception now
  EXPECT_FALSE(comm.GetActive());
  EXPECT_NE(comm.LastErrorString().find("Device or resource busy"), std::string::npos);
  EXPECT_EQ(comm.OpenError(), EBUSY);
  EXPECT_NE(comm.LastErrorString().find(pty.Path() + " is in use by another program."),
            std::string::npos)
      << comm.LastErrorString();

  // Another program holds it the same way (exclusive terminal and lock);
  // once it lets go the port opens, and the reason goes.
  holder.SetActive(false);
  int error = 0;
  auto other = vx::OpenSerialPort(pty.Path(), error);
  ASSERT_NE(other, nullptr);
  comm.SetActive(true);
  EXPECT_FALSE(comm.GetActive());
  EXPECT_EQ(comm.OpenError(), EBUSY);
  other.reset();
  comm.SetActive(true);
  EXPECT_TRUE(comm.GetActive());
  EXPECT_EQ(comm.OpenError(), 0);
}

struct TransferCase {
  size_t size;
  bool useMainThread;
};

class CommTransfer : public PtyComm, public testing::WithParamInterface<TransferCase> {};

TEST_P(CommTransfer, BytesArriveWholeAndInOrderBothWays) {
  const auto [size, useMainThread] = GetParam();
  comm.SetUseMainThread(useMainThread);
  comm.SetDataProcessor(&collector);
  comm.SetActive(true);
  ASSERT_TRUE(comm.GetActive());

  const std::string in = Pattern(size);
  std::thread farEnd([&] { pty.Write(in); });
  EXPECT_TRUE(WaitUntil([&] { return collector.Size() >= size; }, 20000));
  farEnd.join();
  EXPECT_TRUE(collector.Data() == in) << "received bytes differ";
  EXPECT_EQ(collector.OnMain(), useMainThread);
  EXPECT_EQ(collector.OffMain(), !useMainThread);
  EXPECT_EQ(comm.TotalReceived(), size);

  const std::string out = Pattern(size + 1).substr(1);
  std::string echoed;
  std::thread reader([&] { echoed = pty.Read(size, 5000); });
  comm.SendData(out.data(), static_cast<uint32_t>(out.size()));
  reader.join();
  EXPECT_TRUE(echoed == out) << "sent bytes differ: " << echoed.size();
  EXPECT_EQ(comm.TotalSent(), size);
  comm.SetActive(false);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CommTransfer,
                         testing::Values(TransferCase{1, true}, TransferCase{1, false},
                                         TransferCase{4097, true}, TransferCase{65536, false},
                                         TransferCase{1 << 20, true}, TransferCase{1 << 20, false}),
                         [](const auto& info) {
                           return std::to_string(info.param.size) +
                                  (info.param.useMainThread ? "_main" : "_worker");
                         });

TEST_F(PtyComm, BytesNobodyWantsWaitInTheQueueAndCountOnce) {
  comm.SetActive(true);

  pty.Write("abc");
  const uint32_t start = vx::GetTickCount();
  EXPECT_TRUE(comm.WaitForBytes(3, 60000));
  EXPECT_LT(vx::GetTickCount() - start, 30000u);  // when they come, not at the deadline
  pty.Write("d");
  EXPECT_TRUE(comm.WaitForBytes(4, 3000));
  EXPECT_TRUE(WaitUntil([&] { return comm.TotalReceived() == 4; }));
  EXPECT_EQ(comm.ReadString(), "abcd");
  EXPECT_FALSE(comm.WaitForBytes(1, 50));
  EXPECT_TRUE(comm.TraceStates().Empty());

  // Asked for, they are read and only logged.
  comm.SetTraceStates({tsRxChar});
  pty.Write("xyz");
  EXPECT_TRUE(WaitUntil([&] { return log.CountContaining("vxComm: Input data length: 3") == 1; }));
  EXPECT_EQ(comm.ReadyForRead(), 0u);
  EXPECT_EQ(comm.TraceStates(), TTraceStates{tsRxChar});
  EXPECT_EQ(comm.TotalReceived(), 7u);
}

TEST_F(PtyComm, AFailingHandlerIsShownAndEventsGoOn) {
  std::vector<std::string> shown;
  vx::SetErrorMessageHandler([&](const std::string& text) { shown.push_back(text); });
  std::string got;
  comm.SetOnAfterReceive([&](vx::Object*, const char* data, uint32_t len) {
    got.append(data, len);
    if (got == "1") throw std::runtime_error("handler failed");
  });
  comm.SetActive(true);
  pty.Write("1");
  ASSERT_TRUE(WaitUntil([&] { return !shown.empty(); }));
  pty.Write("2");
  EXPECT_TRUE(WaitUntil([&] { return got == "12"; }));
  vx::SetErrorMessageHandler(nullptr);
  EXPECT_EQ(shown, (std::vector<std::string>{"handler failed"}));
  EXPECT_EQ(log.CountContaining("Fatal Error: 1, "), 1);
  EXPECT_TRUE(comm.GetActive());
}

TEST(CommPty, ALostPortClosesAndKeepConnectionOpensItWhenItComesBack) {
  namespace fs = std::filesystem;
  const fs::path link = fs::temp_directory_path() / ("vx-modem-" + std::to_string(::getpid()));
  fs::remove(link);
  auto pty = std::make_unique<Pty>();
  fs::create_symlink(pty->Path(), link);

  MemoryLog log;
  Collector collector;
  TvxComm comm(nullptr);
  comm.SetLog(&log);
  comm.SetPortName(link.string());
  comm.SetDataProcessor(&collector);
  comm.SetKeepConnection(true);
  int closes = 0;
  comm.SetOnClose([&](vx::Object*) { ++closes; });
  comm.SetActive(true);
  ASSERT_TRUE(comm.GetActive());

  // Unplugged: the far end hangs up and its device node goes away. The link
  // goes too: a terminal another program opens meanwhile may get the old number.
  pty->CloseSlave();
  pty->CloseMaster();
  fs::remove(link);
  ASSERT_TRUE(WaitUntil([&] { return !comm.GetActive(); }));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(collector.Codes(), (std::vector<int>{ncDeviceOpened, ncDeviceClosed}));
  EXPECT_TRUE(collector.CodesOnMain());
  ASSERT_NE(comm.KeepConnectionTimerObject(), nullptr);
  EXPECT_EQ(comm.KeepConnectionTimerObject()->Interval(), 2000u);
  comm.KeepConnectionTimerObject()->SetInterval(20);

  // Each try while it is away is logged, and the tick stays armed.
  EXPECT_TRUE(WaitUntil([&] { return log.CountContaining("could not be opened again") >= 2; }));
  EXPECT_TRUE(comm.KeepConnectionTimerObject()->Enabled());

  // Plugged in again (a new node behind the same link): it opens by itself.
  pty = std::make_unique<Pty>();
  fs::create_symlink(pty->Path(), link);
  ASSERT_TRUE(WaitUntil([&] { return comm.GetActive(); }));
  EXPECT_FALSE(comm.KeepConnectionTimerObject()->Enabled());
  EXPECT_GE(log.CountContaining("vxComm: Try to keep connection ..."), 3);
  pty->Write("back");
  EXPECT_TRUE(WaitUntil([&] { return collector.Data() == "back"; }));

  // Lost again, then closed by the user (who unticks Open): it stays closed.
  pty->CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return !comm.GetActive(); }));
  EXPECT_TRUE(comm.KeepConnectionTimerObject()->Enabled());
  comm.SetActive(false);
  EXPECT_FALSE(comm.KeepConnectionTimerObject()->Enabled());
  fs::remove(link);
}

TEST_F(PtyComm, WithoutKeepConnectionALostPortJustCloses) {
  comm.SetActive(true);
  pty.CloseMaster();
  ASSERT_TRUE(WaitUntil([&] { return !comm.GetActive(); }));
  EXPECT_EQ(comm.KeepConnectionTimerObject(), nullptr);
}

TEST(CommPty, AnAdoptedDescriptorBelongsToTheComponent) {
  Pty pty;
  const int fd = ::open(pty.Path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Collector collector;
  TvxComm comm(nullptr);
  comm.SetDataProcessor(&collector);
  comm.SetExtHandle(0);  // ignored
  comm.SetExtHandle(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(comm.GetActive());
  comm.SetExtHandle(fd);
  ASSERT_TRUE(comm.GetActive());
  EXPECT_EQ(comm.Handle(), fd);
  pty.Write("hi");
  EXPECT_TRUE(WaitUntil([&] { return collector.Data() == "hi"; }));
  comm.SetActive(false);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

  // A descriptor that is no terminal is refused, and closed all the same.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  EXPECT_THROW(comm.SetExtHandle(null), EvxError);
  EXPECT_FALSE(comm.GetActive());
  EXPECT_EQ(::fcntl(null, F_GETFD), -1);
}

// A machine with two ports, both pseudo-terminals: one stands in for a USB
// modem, the other for the first UART (the machine's own ports are never
// opened by a test: another test or program may hold them).
class TwoPortComm : public TvxComm {
 public:
  TwoPortComm(const std::string& modem, const std::string& uart)
      : TvxComm(nullptr), modem_(modem), uart_(uart) {}
  void DeviceListLoad() override {
    ++loads;
    for (auto [number, path] : {std::pair{4097, modem_}, {1, uart_}}) {
      auto* device = new TvxDevice;
      device->Data = number;
      device->PortName = device->NameFriendly = path;
      DeviceInsert(device);
    }
  }
  int loads = 0;

 private:
  std::string modem_;
  std::string uart_;
};

TEST(CommPty, TheDeviceListSelectsThePort) {
  Pty pty, uart;
  Collector listener;
  TwoPortComm comm(pty.Path(), uart.Path());
  comm.SetDataProcessor(&listener);
  EXPECT_EQ(comm.DeviceIndex(), -1);  // not loaded yet, though port 1 is there
  comm.GetDeviceList(nullptr);
  EXPECT_EQ(comm.DeviceIndex(), 0);

  comm.SetDeviceIndex(1);
  EXPECT_EQ(comm.ComPortNo(), 4097);
  EXPECT_EQ(comm.ComName(), pty.Path());
  for (int outside : {-1, 2}) comm.SetDeviceIndex(outside);
  EXPECT_EQ(comm.DeviceIndex(), 1);
  comm.SetActive(true);  // opens the selected device
  EXPECT_TRUE(comm.GetActive());

  // Chosen by path, a listed port is selected in the list too.
  comm.SetPortName(uart.Path());
  EXPECT_EQ(comm.DeviceIndex(), 0);
  EXPECT_EQ(comm.ComPortNo(), 1);

  // A port arrives: the list is built again and the listeners hear of it.
  const size_t heard = listener.Codes().size();
  EXPECT_TRUE(comm.WMDeviceChange(
      {vx::DeviceChangeEvent::Arrival, vx::DeviceChangeType::Port, "/dev/ttyUSB0"}));
  EXPECT_EQ(comm.loads, 2);
  EXPECT_EQ(comm.DeviceCount(), 2);
  EXPECT_EQ(listener.Codes().size(), heard + 1);
  EXPECT_EQ(listener.Codes().back(), ncDeviceListChanged);
}

TEST_F(PtyComm, TheEventCharacterIsReported) {
  comm.SetDataProcessor(&collector);
  comm.SetEventChar('\n');
  std::vector<TTraceStates> traces;
  comm.SetOnTraceState([&](vx::Object*, TTraceStates e) { traces.push_back(e); });
  comm.SetActive(true);
  traces.clear();
  pty.Write("RING");
  ASSERT_TRUE(WaitUntil([&] { return collector.Data() == "RING"; }));
  EXPECT_TRUE(traces.empty());  // not asked for, and not there yet
  comm.SetTraceStates({tsRxFlag});
  pty.Write("\r\n");
  ASSERT_TRUE(WaitUntil([&] { return !traces.empty(); }));
  EXPECT_EQ(traces, std::vector<TTraceStates>{{tsRxFlag}});
}

// A terminal that shows what it gets and lets the test type into it.
class Screen : public TvxTerminal {
 public:
  Screen() : TvxTerminal(nullptr) {}
  void InsertText(std::string_view bytes) override { text.append(bytes); }
  void Type(char16_t key) {
    if (KeyTyped(key)) text += static_cast<char>(key);
  }
  std::string text;
};

TEST_F(PtyComm, TheTerminalSendsTypedKeysAndShowsWhatArrives) {
  Screen screen;
  comm.SetTerminal(&screen);
  comm.SetTerminalUsage(tuBoth);
  comm.SetActive(true);
  for (char16_t key : std::u16string_view(u"AT\r")) screen.Type(key);
  screen.Type(u'Z');  // a marker: nothing else may come before it
  EXPECT_EQ(pty.Read(4), "AT\rZ");
  EXPECT_EQ(screen.text, "");  // no echo: the far end echoes
  pty.Write("AT\r\r\nOK\r\n");
  EXPECT_TRUE(WaitUntil([&] { return screen.text == "AT\r\r\nOK\r\n"; }));
}

// What a consumer got, from whichever thread delivers it.
class Received {
 public:
  // Appends and returns all so far.
  std::string Add(const char* data, uint32_t len) {
    std::lock_guard lock(mutex_);
    return text_.append(data, len);
  }
  std::string Text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// A processor that sees the bytes, runs a test's hook on what it has so far, and
// passes them on.
class Hooked : public TvxCustomDataProcessor {
 public:
  Hooked() : TvxCustomDataProcessor(nullptr) {}
  void DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R) override {
    const std::string all = got.Add(Data, Len);
    if (hook) hook(all);
    TvxCustomDataProcessor::DoProcessing(Data, Len, R);
  }
  Received got;
  std::function<void(const std::string&)> hook;
};

// Who, along the received-data path, closes or reopens the port on "!".
enum class Closer { FirstProcessor, MiddleProcessor, LastHandler };
// Who closes, whether it opens the port again at once, UseMainThread.
class CommClosingHandler : public testing::TestWithParam<std::tuple<Closer, bool, bool>> {};

// Whoever closes or reopens the port from inside the chain, everyone after it
// still gets the same intact bytes, and the port works afterwards.
TEST_P(CommClosingHandler, AConsumerMayCloseOrReopenThePort) {
  const auto [closer, reopen, useMainThread] = GetParam();
  Pty pty;
  TvxComm comm(nullptr);
  comm.SetPortName(pty.Path());
  comm.SetUseMainThread(useMainThread);
  Hooked first, middle;
  Screen screen;
  comm.SetDataProcessor(&first);
  first.SetDataProcessor(&middle);
  comm.SetTerminal(&screen);
  comm.SetTerminalUsage(tuReceive);
  Received last;
  vx::Event done;
  auto act = [&](const std::string& got) {
    if (!got.ends_with('!')) return;
    comm.SetActive(false);
    if (reopen) comm.SetActive(true);
  };
  (closer == Closer::FirstProcessor ? first : middle).hook =
      closer == Closer::LastHandler ? nullptr : std::function(act);
  comm.SetOnAfterReceive([&](vx::Object*, const char* data, uint32_t len) {
    const std::string all = last.Add(data, len);
    if (closer == Closer::LastHandler) act(all);
    if (all.ends_with('!')) done.Set();
  });
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (Received* got : {&first.got, &middle.got, &last}) got->Clear();
    screen.text.clear();
    if (!reopen || round == 0) comm.SetActive(true);
    pty.Write("bye!");
    ASSERT_EQ(vx::WaitProcessing(done, 10000), vx::WaitResult::Signaled);
    EXPECT_EQ(comm.GetActive(), reopen);
    for (const Received* got : {&first.got, &middle.got, &last}) EXPECT_EQ(got->Text(), "bye!");
    // The terminal is written on the main thread, which may still be on its way.
    EXPECT_TRUE(WaitUntil([&] { return screen.text == "bye!"; }));
  }
  comm.SetOnAfterReceive(nullptr);
}

std::string ClosingCaseName(const testing::TestParamInfo<CommClosingHandler::ParamType>& info) {
  static const char* const kClosers[] = {"first", "middle", "last"};
  return std::string(kClosers[static_cast<int>(std::get<0>(info.param))]) +
         (std::get<1>(info.param) ? "_reopens" : "_closes") +
         (std::get<2>(info.param) ? "_main" : "_worker");
}

INSTANTIATE_TEST_SUITE_P(Everyone, CommClosingHandler,
                         testing::Combine(testing::Values(Closer::FirstProcessor,
                                                          Closer::MiddleProcessor,
                                                          Closer::LastHandler),
                                          testing::Bool(), testing::Bool()),
                         ClosingCaseName);

// A handler may destroy the component it belongs to: the port is let go and
// nothing touches the component afterwards. (On the main thread, where the
// component lives; a worker may not destroy what the main thread still uses.)
TEST(CommPty, AHandlerMayDestroyItsComponent) {
  for (const bool fromProcessor : {true, false}) {
    SCOPED_TRACE(fromProcessor ? "processor" : "OnAfterReceive");
    Pty pty;
    auto* comm = new TvxComm(nullptr);
    comm->SetPortName(pty.Path());
    Hooked processor;
    comm->SetDataProcessor(&processor);
    vx::Event destroyed;
    auto destroy = [&comm, &destroyed] {
      delete std::exchange(comm, nullptr);
      destroyed.Set();
    };
    if (fromProcessor)
      processor.hook = [&](const std::string&) { destroy(); };
    else
      comm->SetOnAfterReceive([&](vx::Object*, const char*, uint32_t) { destroy(); });
    comm->SetActive(true);
    pty.Write("x");
    ASSERT_EQ(vx::WaitProcessing(destroyed, 10000), vx::WaitResult::Signaled);
    EXPECT_EQ(processor.Device(), nullptr);
    // The port is free for the next one.
    TvxComm next(nullptr);
    next.SetPortName(pty.Path());
    next.SetActive(true);
    EXPECT_TRUE(next.GetActive());
  }
}

// A close waits for the message thread with the main loop running; what runs
// meanwhile may close the same port again (a timer, a posted step). The second
// close must neither free the thread the first is waiting for nor close twice.
TEST(CommPty, ClosingAgainWhileAClosingWaitsIsSafe) {
  Pty pty;
  TvxComm comm(nullptr);
  comm.SetPortName(pty.Path());
  comm.SetUseMainThread(false);
  int closedNotices = 0;
  comm.SetOnClose([&](vx::Object*) { ++closedNotices; });
  vx::Event inHandler;
  comm.SetOnAfterReceive([&](vx::Object*, const char*, uint32_t) {
    inHandler.Set();
    // Keeps the message thread busy so the close has to wait for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  comm.SetActive(true);
  pty.Write("x");
  ASSERT_TRUE(inHandler.Wait(10000));
  vx::MainThread::Post([&] { comm.SetActive(false); });
  comm.SetActive(false);
  EXPECT_FALSE(comm.GetActive());
  EXPECT_EQ(closedNotices, 1);
  comm.SetOnAfterReceive(nullptr);
  comm.SetOnClose(nullptr);
  // The port works again afterwards.
  comm.SetActive(true);
  EXPECT_TRUE(comm.GetActive());
}

// Written to the far end until stopped, without blocking when nobody reads.
class Streamer {
 public:
  explicit Streamer(const Pty& pty)
      : pty_(pty), flags_(::fcntl(pty.Master(), F_GETFL)), thread_([this] { Run(); }) {}
  ~Streamer() {
    stop_ = true;
    thread_.join();
    ::fcntl(pty_.Master(), F_SETFL, flags_);
  }

 private:
  void Run() {
    // Without blocking: a full terminal must not keep the loop from its stop.
    ::fcntl(pty_.Master(), F_SETFL, flags_ | O_NONBLOCK);
    const std::string block = Pattern(4096);
    while (!stop_) {
      // The poll's limit only lets the loop see the stop.
      struct pollfd p = {pty_.Master(), POLLOUT, 0};
      if (::poll(&p, 1, 20) == 1 && ::write(pty_.Master(), block.data(), block.size()) < 0 &&
          errno != EAGAIN)
        return;
    }
  }
  const Pty& pty_;
  const int flags_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(CommPty, ClosingWhileTheFarEndStreamsIsClean) {
  for (const bool useMainThread : {true, false}) {
    SCOPED_TRACE(useMainThread ? "main" : "worker");
    Pty pty;
    Collector collector;
    TvxComm comm(nullptr);
    comm.SetPortName(pty.Path());
    comm.SetUseMainThread(useMainThread);
    comm.SetDataProcessor(&collector);
    Streamer streamer(pty);
    for (int round = 0; round < 20; ++round) {
      collector.Clear();
      comm.SetActive(true);
      ASSERT_TRUE(comm.GetActive());
      ASSERT_TRUE(WaitUntil([&] { return collector.Size() > 0; }, 10000)) << round;
      comm.SetActive(false);
      EXPECT_FALSE(comm.GetActive());
    }
  }
}

TEST_F(PtyComm, SendDataFromAnotherThreadWhileDataArrives) {
  comm.SetUseMainThread(false);
  comm.SetDataProcessor(&collector);
  comm.SetActive(true);
  const std::string in = Pattern(1 << 16), out = Pattern((1 << 16) + 3).substr(3);
  std::string echoed;
  std::thread farEnd([&] {
    pty.Write(in);
    echoed = pty.Read(out.size(), 10000);
  });
  std::thread sender([&] {
    for (size_t at = 0; at < out.size(); at += 1000) {
      const size_t n = std::min<size_t>(1000, out.size() - at);
      comm.SendData(out.data() + at, static_cast<uint32_t>(n));
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return collector.Size() >= in.size(); }, 20000));
  sender.join();
  farEnd.join();
  EXPECT_TRUE(collector.Data() == in) << "received bytes differ";
  EXPECT_TRUE(echoed == out) << "sent bytes differ: " << echoed.size();
  EXPECT_EQ(comm.TotalSent(), out.size());
  // The event thread delivers on its own: closed here, before the handlers are
  // reset, so that none changes while it reads them.
  comm.SetActive(false);
}

// A handler that waits for more bytes sees them as they come, not at its deadline:
// the event thread, waiting for the handler, watches the port meanwhile.
TEST(CommPty, WaitForBytesInsideAHandlerWakesWhenTheBytesCome) {
  for (const bool useMainThread : {true, false}) {
    SCOPED_TRACE(useMainThread ? "main" : "worker");
    Pty pty;
    TvxComm comm(nullptr);
    comm.SetPortName(pty.Path());
    comm.SetUseMainThread(useMainThread);
    vx::Event waiting, done;
    bool got = false;
    uint32_t took = 0;
    std::string rest;
    comm.SetOnAfterReceive([&](vx::Object*, const char*, uint32_t) {
      waiting.Set();
      const uint32_t start = vx::GetTickCount();
      got = comm.WaitForBytes(5, 20000);
      took = vx::GetTickCount() - start;
      rest = comm.ReadString();
      done.Set();
    });
    comm.SetActive(true);
    std::thread farEnd([&] {
      pty.Write("go");
      if (waiting.Wait(30000)) pty.Write("12345");
    });
    EXPECT_EQ(vx::WaitProcessing(done, 30000), vx::WaitResult::Signaled);
    farEnd.join();
    EXPECT_TRUE(got);
    EXPECT_LT(took, 10000u);  // long before the deadline, however slow the machine
    EXPECT_EQ(rest, "12345");
    comm.SetActive(false);
    comm.SetOnAfterReceive(nullptr);
  }
}

}  // namespace
