/*
 * Tests device behaviour through TestDevice: opening and closing, how the Active flag behaves
 * while loading and in design mode, and where received data goes. TestTerminal writes into the
 * same journal as RecordingProcessor, so one vector shows the order in which processor, terminal
 * and event receive each block. Further tests cover log prefixes, the choice between raising and
 * showing fatal errors, and the keep-connection timer. ThreadedDevice produces blocks on a reader
 * thread to check that they are handed to OnAfterReceive on the main thread.
 */
#include <gtest/gtest.h>

#include <vxcommlib/platform/system.h>
#include <vxcommlib/platform/ticks.h>
#include "test_device.h"

using namespace vxtest;

namespace {

// Journals inserted text with a "terminal:" prefix; the journal must outlive the terminal.
class TestTerminal : public TvxTerminal {
 public:
  TestTerminal(std::vector<std::string>* journal) : TvxTerminal(nullptr), journal_(journal) {}
  void InsertText(std::string_view bytes) override {
    journal_->push_back("terminal:" + std::string(bytes));
  }

 private:
  std::vector<std::string>* journal_;
};

// An exception thrown from OnOpen is dropped and the device still opens. With failOpen set, the
// open fails, Active stays false and neither event fires.
TEST(Device, OpenAndCloseTellListenersAndEvents) {
  TestDevice device(nullptr);
  std::vector<std::string> events;
  device.SetOnOpen([&](vx::Object*) {
    events.push_back("open");
    throw std::runtime_error("dropped");
  });
  device.SetOnClose([&](vx::Object*) { events.push_back("close"); });

  device.SetActive(true);
  EXPECT_TRUE(device.GetActive());
  EXPECT_NE(device.Handle(), INVALID_HANDLE_VALUE);
  device.SetActive(true);  // already open: nothing
  EXPECT_EQ(device.opens, 1);
  device.SetActive(false);
  device.Close();  // already closed: nothing
  EXPECT_EQ(events, (std::vector<std::string>{"open", "close"}));

  device.failOpen = true;
  device.SetActive(true);
  EXPECT_FALSE(device.GetActive());
  EXPECT_EQ(events.size(), 2u);
}

// While loading, SetActive only stores the flag and Loaded performs the open. In design mode the
// open is tried once but the device is not left open, and a failed try clears Active.
TEST(Device, ActiveIsOnlyStoredWhileLoadingAndOnlyTriedInDesign) {
  TestDevice loading(nullptr);
  loading.BeginLoading();
  loading.SetActive(true);
  EXPECT_EQ(loading.opens, 0);
  EXPECT_TRUE(loading.GetActive());
  loading.Loaded();
  EXPECT_EQ(loading.opens, 1);
  EXPECT_TRUE(loading.IsOpen());

  TestDevice design(nullptr);
  design.SetDesigning(true);
  design.SetActive(true);
  EXPECT_EQ(design.opens, 1);
  EXPECT_FALSE(design.IsOpen());
  EXPECT_TRUE(design.GetActive());
  design.failOpen = true;
  design.SetActive(true);
  EXPECT_FALSE(design.GetActive());
}

// With no processor attached, received data is only logged with its length and there is no
// receiver.
TEST(Device, ReceivedDataGoesToProcessorTerminalAndEventInOrder) {
  std::vector<std::string> journal;
  TestDevice device(nullptr);
  MemoryLog log(nullptr);
  device.SetLog(&log);
  device.DoDataReceived("x", 1);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"TvxBaseIOInput data length: 1"}));
  EXPECT_FALSE(device.HasReceiver());

  RecordingProcessor processor(nullptr, &journal, "p");
  TestTerminal terminal(&journal);
  device.SetDataProcessor(&processor);
  device.SetTerminal(&terminal);
  device.SetTerminalUsage(tuReceive);
  device.SetOnAfterReceive([&](vx::Object*, const char* data, uint32_t len) {
    journal.push_back("event:" + std::string(data, len));
  });
  // Each block goes first to the processor, then to the terminal (tuReceive), then to
  // OnAfterReceive. skipTerminal on the processor keeps RING away from the terminal.
  device.DoDataReceived("OK", 2);
  processor.skipTerminal = true;
  device.DoDataReceived("RING", 4);
  EXPECT_EQ(journal,
            (std::vector<std::string>{"p:OK", "terminal:OK", "event:OK", "p:RING", "event:RING"}));

  // With ignoreAfterSend set on the processor, DoAfterSend returns true; with no processor it
  // returns false.
  processor.ignoreAfterSend = true;
  EXPECT_TRUE(device.DoAfterSend());
  device.SetDataProcessor(nullptr);
  EXPECT_FALSE(device.DoAfterSend());
}

// Each entry gets the TvxBaseIO prefix. An empty text logs system information instead, which this
// log shows as "<sysinfo>".
TEST(Device, LoggingAddsThePrefixAndAnEmptyTextWritesSystemInformation) {
  TestDevice device(nullptr);
  device.WriteLog(dlSimple, "no log attached");  // nothing happens
  MemoryLog log(nullptr);
  device.SetLog(&log);
  device.WriteLog(dlSimple, "");
  device.WriteLogFmt(dlDetail, " %d", 5);
  EXPECT_EQ(log.entries, (std::vector<std::string>{"<sysinfo>", "TvxBaseIO 5"}));
}

// Not shown and not designing: the error throws. Shown: it goes to the error message handler
// without throwing. Designing: it neither throws nor shows. All three are logged.
TEST(Device, FatalErrorsRaiseShowOrStaySilent) {
  TestDevice device(nullptr);
  MemoryLog log(nullptr);
  device.SetLog(&log);
  std::vector<std::string> shown;
  vx::SetErrorMessageHandler([&](const std::string& text) { shown.push_back(text); });

  EXPECT_THROW(device.DoFatalErrors(1, 0, "cannot open", false), EvxError);
  device.DoFatalErrors(2, 0, "shown", true);
  device.SetDesigning(true);
  device.DoFatalErrors(3, 0, "designing", false);
  EXPECT_EQ(shown, (std::vector<std::string>{"shown"}));
  EXPECT_EQ(log.entries.size(), 3u);
  EXPECT_EQ(log.entries[0], "Fatal Error: 1, 0, cannot open");

  // An exception while loading becomes the error display, not a crash.
  struct Throwing : TestDevice {
    using TestDevice::TestDevice;
    // An open that throws during Loaded is expected to reach the message handler as "error".
    THandle OpenDevice() override { throw EvxError("no port"); }
  } throwing(nullptr);
  throwing.BeginLoading();
  throwing.SetActive(true);
  throwing.Loaded();
  EXPECT_EQ(shown.back(), "error");
  // Resets the handler so later tests do not write into this test's `shown`.
  vx::SetErrorMessageHandler(nullptr);
}

// A device kind that reads on the generic reader thread.
class ThreadedDevice : public TestDevice {
 public:
  // SetThreaded(true) makes opening run ThreadIOExecute on the generic reader thread.
  explicit ThreadedDevice(int blocks) : TestDevice(nullptr), blocks_(blocks) { SetThreaded(true); }
  // Closing here stops the reader thread before blocks_ and the base parts are destroyed.
  ~ThreadedDevice() override { Close(); }
  // Delivers blocks_ blocks, then idles until told to terminate, so the thread ends only when the
  // device closes.
  void ThreadIOExecute(TvxThreadIO* thread) override {
    for (int i = 0; i < blocks_ && !thread->Terminated(); ++i) {
      const std::string block = "block" + std::to_string(i);
      DoDataReceived(block.data(), static_cast<uint32_t>(block.size()));
    }
    while (!thread->Terminated()) vx::Sleep(1);
  }

 private:
  int blocks_;
};

// SetUseMainThread(true) moves each block to the main thread, so the wait must process the loop.
// done is set on the 50th block.
TEST(Device, ReaderThreadHandsBlocksToTheMainThread) {
  ThreadedDevice device(50);
  device.SetUseMainThread(true);
  std::vector<std::string> received;
  bool allOnMain = true;
  vx::Event done(true);
  device.SetOnAfterReceive([&](vx::Object*, const char* data, uint32_t len) {
    allOnMain = allOnMain && vx::MainThread::IsMainThread();
    received.emplace_back(data, len);
    if (received.size() == 50) done.Set();
  });
  device.SetActive(true);
  ASSERT_EQ(vx::WaitProcessing(done, 5000), vx::WaitResult::Signaled);
  device.SetActive(false);  // the reader ends; the close waits for it
  EXPECT_TRUE(allOnMain);
  EXPECT_EQ(received.front(), "block0");
  EXPECT_EQ(received.back(), "block49");
}

// KeepConnectionStart creates a 2000 ms timer. It is cut to 10 ms so the tick comes soon. `never`
// is never set, so the wait ends when the predicate sees a log entry or after 60 s.
TEST(Device, KeepConnectionTickRunsOnceAndLogs) {
  TestDevice device(nullptr);
  MemoryLog log(nullptr);
  device.SetLog(&log);
  device.KeepConnectionStart();
  ASSERT_NE(device.KeepConnectionTimerObject(), nullptr);
  EXPECT_EQ(device.KeepConnectionTimerObject()->Interval(), 2000u);
  device.KeepConnectionTimerObject()->SetInterval(10);
  vx::Event never;
  vx::WaitProcessing(never, 60000, [&] { return !log.entries.empty(); });
  EXPECT_EQ(log.entries, (std::vector<std::string>{"TvxBaseIOTry to connect ..."}));
  // Disabled by its own tick: it cannot tick again.
  EXPECT_FALSE(device.KeepConnectionTimerObject()->Enabled());
}

}  // namespace
