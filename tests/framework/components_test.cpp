/*
 * Exercises the component framework's notify lists, ownership links, processor chains and timers,
 * using TestDevice, RecordingProcessor and MemoryLog from the test helpers. The notify tests check
 * which listeners hear a call when a listener changes the list during that call. The ownership
 * test deletes linked objects one by one and expects every link to the deleted object to read
 * null. Processor-chain tests send data, open and close events, sends and fatal errors through a
 * device and its processors, recording them in a shared journal of strings. Timer tests run the
 * main-thread loop through vx::SleepProcessing and vx::WaitProcessing, because ticks are expected
 * only while that loop runs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>

#include <vxcommlib/platform/ticks.h>
#include "test_device.h"
#include "wait_until.h"

using namespace vxtest;

namespace {

// Records every notify code it hears: OnNotify stores the code and Other stores its negation, so
// the vector shows which routine ran and in what order.
struct Listener : vx::Object {
  void OnNotify(vx::Object*, int code) { codes.push_back(code); }
  void Other(vx::Object*, int code) { codes.push_back(-code); }
  std::vector<int> codes;
};

// An entry is matched by object and routine together. Adding a's OnNotify a second time is
// ignored, while a's Other is a separate entry. Going by the expected vectors, ncDeviceListChanged
// arrives as 3 and ncDeviceOpened as 2.
TEST(NotifyList, ListenersAreTheRoutineAndItsObject) {
  TestDevice device(nullptr);
  Listener a, b;
  device.NotifyAdd({&a, &Listener::OnNotify});
  device.NotifyAdd({&b, &Listener::OnNotify});
  device.NotifyAdd({&a, &Listener::OnNotify});  // again: still one entry
  device.NotifyAdd({&a, &Listener::Other});
  device.DoNotify(ncDeviceListChanged);
  EXPECT_EQ(a.codes, (std::vector<int>{3, -3}));
  EXPECT_EQ(b.codes, (std::vector<int>{3}));

  // Only a's OnNotify entry goes, so a still hears the next code through Other (-2) and b still
  // hears it through OnNotify (2).
  device.NotifyDelete({&a, &Listener::OnNotify});
  device.DoNotify(ncDeviceOpened);
  EXPECT_EQ(a.codes, (std::vector<int>{3, -3, -2}));
  EXPECT_EQ(b.codes, (std::vector<int>{3, 2}));
}

// Four listeners on one list; while it is called, listener `actor` changes the
// list. Who hears that call and who hears the next one.
struct ListChange {
  // Label passed to SCOPED_TRACE, so a failure names its case.
  const char* name;
  // Index of the listener whose first call runs `change`.
  int actor;
  // Receives the list and all five events, so it can find an entry by its event or add events[4].
  std::function<void(TvxNotifyList&, std::vector<TvxNotifyEvent>&)> change;
  std::vector<int> heardNow, heardNext;
};

// Appends its number to the shared vector, then runs onCall, the hook a case uses to change the
// list while it is being called.
struct Numbered : vx::Object {
  void OnNotify(vx::Object*, int) {
    heard->push_back(number);
    if (onCall) onCall();
  }
  int number = 0;
  // Must be set before the first call, because OnNotify dereferences it without a check.
  std::vector<int>* heard = nullptr;
  std::function<void()> onCall;
};

TEST(NotifyList, ListenersChangingTheListWhileCalled) {
  // Builds a change that deletes listener `who`, finding its entry with IndexOf on that listener's
  // event.
  const auto remove = [](int who) {
    return [who](TvxNotifyList& list, std::vector<TvxNotifyEvent>& events) {
      list.Delete(list.IndexOf(events[static_cast<size_t>(who)]));
    };
  };
  // Worked example, "removes a later one": actor 1 deletes 2 during the first call, so that call
  // gives {0, 1, 3}, and 2 is gone for the next. Removing an earlier entry still lets 2 and 3 hear
  // the current call. An added entry is heard only from the next call on. Clearing the list ends
  // the current call right after the actor.
  const ListChange cases[] = {
      {"removes itself", 1, remove(1), {0, 1, 2, 3}, {0, 2, 3}},
      {"removes a later one", 1, remove(2), {0, 1, 3}, {0, 1, 3}},
      {"removes an earlier one", 2, remove(0), {0, 1, 2, 3}, {1, 2, 3}},
      {"adds one",
       1,
       [](TvxNotifyList& list, std::vector<TvxNotifyEvent>& events) { list.Add(events[4]); },
       {0, 1, 2, 3},
       {0, 1, 2, 3, 4}},
      {"clears the list", 1, [](TvxNotifyList& list, auto&) { list.Clear(); }, {0, 1}, {}},
  };
  for (const ListChange& c : cases) {
    SCOPED_TRACE(c.name);
    TvxNotifyList list;
    std::vector<int> heard;
    // There are five listeners but only four list entries; events[4] exists so that "adds one" has
    // an entry to add.
    Numbered listeners[5];
    std::vector<TvxNotifyEvent> events;
    for (int i = 0; i < 5; ++i) {
      listeners[i].number = i;
      listeners[i].heard = &heard;
      events.emplace_back(&listeners[i], &Numbered::OnNotify);
      if (i < 4) list.Add(events.back());
    }
    bool changed = false;
    // std::exchange runs the change only on the actor's first call, so the second Call sees the
    // changed list and nothing more.
    listeners[c.actor].onCall = [&] {
      if (!std::exchange(changed, true)) c.change(list, events);
    };
    list.Call(nullptr, ncDeviceOpened);
    EXPECT_EQ(heard, c.heardNow);
    heard.clear();
    list.Call(nullptr, ncDeviceClosed);
    EXPECT_EQ(heard, c.heardNext);
  }
}

// Every component has the same owner, so ComponentCount starts at 4 and drops to 1 once log,
// second and device are deleted. After each deletion, every link that pointed at the deleted
// object is expected to be null.
TEST(Component, OwnerDestroysOwnedAndRemovalClearsEveryLink) {
  std::vector<std::string> journal;
  auto owner = std::make_unique<TvxComponent>(nullptr);
  auto* device = new TestDevice(owner.get());
  auto* first = new RecordingProcessor(owner.get(), &journal, "first");
  auto* second = new RecordingProcessor(owner.get(), &journal, "second");
  auto* log = new MemoryLog(owner.get());
  EXPECT_EQ(owner->ComponentCount(), 4);

  device->SetDataProcessor(first);
  first->SetDataProcessor(second);
  first->SetLog(log);
  device->SetLog(log);
  // second was linked only to first, yet it reports the device, so the head's device is passed
  // down the chain.
  EXPECT_EQ(second->Device(), device);

  delete log;
  EXPECT_EQ(first->Log(), nullptr);
  EXPECT_EQ(device->GetLog(), nullptr);
  delete second;
  EXPECT_EQ(first->DataProcessor(), nullptr);
  delete device;
  EXPECT_EQ(first->Device(), nullptr);
  EXPECT_FALSE(first->IsDeviceActive());
  EXPECT_EQ(owner->ComponentCount(), 1);
  owner.reset();  // destroys `first`; sanitizers catch a dangling link
}

// A processor set as its own next is refused. In a chain of three, the last one still reports the
// head's device.
TEST(ProcessorChain, LinksSharesTheDeviceAndRefusesItself) {
  std::vector<std::string> journal;
  TestDevice device(nullptr);
  RecordingProcessor first(nullptr, &journal, "first"), second(nullptr, &journal, "second"),
      third(nullptr, &journal, "third");
  first.SetDataProcessor(&first);
  EXPECT_EQ(first.DataProcessor(), nullptr);

  device.SetDataProcessor(&first);
  first.SetDataProcessor(&second);
  second.SetDataProcessor(&third);
  EXPECT_EQ(third.Device(), &device);

  // Every processor of the chain sees the same bytes in the same call.
  device.DoDataReceived("AT\r", 3);
  EXPECT_EQ(journal, (std::vector<std::string>{"first:AT\r", "second:AT\r", "third:AT\r"}));

  journal.clear();
  // Open and close reach each processor in chain order, and all opens come before all closes.
  device.SetActive(true);
  device.SetActive(false);
  EXPECT_EQ(journal, (std::vector<std::string>{"first:opened", "second:opened", "third:opened",
                                               "first:closed", "second:closed", "third:closed"}));

  // Detaching the head takes it off the device's listeners only.
  journal.clear();
  // first reads null and hears nothing more, while second and third keep hearing the device's
  // events.
  device.SetDataProcessor(nullptr);
  EXPECT_EQ(first.Device(), nullptr);
  device.SetActive(true);
  EXPECT_EQ(journal, (std::vector<std::string>{"second:opened", "third:opened"}));
}

// Setting a new processor detaches the old one. Setting the same one again keeps it attached.
TEST(ProcessorChain, AReplacedProcessorStopsListening) {
  std::vector<std::string> journal;
  TestDevice device(nullptr);
  RecordingProcessor old(nullptr, &journal, "old"), replacement(nullptr, &journal, "new");
  device.SetDataProcessor(&old);
  device.SetDataProcessor(&replacement);
  device.SetDataProcessor(&replacement);  // the same again keeps it
  EXPECT_EQ(old.Device(), nullptr);
  EXPECT_EQ(replacement.Device(), &device);
  device.SetActive(true);
  device.DoDataReceived("OK", 2);
  EXPECT_EQ(journal, (std::vector<std::string>{"new:opened", "new:OK"}));
}

// Null data, a zero length and an empty string send nothing and log nothing. Both real sends reach
// device.sent, but only the pointer-and-length form leaves a log entry.
TEST(ProcessorChain, DataSendWritesTheDeviceOrTheHandlerTakesItOver) {
  std::vector<std::string> journal;
  TestDevice device(nullptr);
  RecordingProcessor processor(nullptr, &journal, "p");
  MemoryLog log(nullptr);
  device.SetDataProcessor(&processor);
  device.SetActive(true);
  processor.SetLog(&log);

  processor.DoDataSend(nullptr, 5);
  processor.DoDataSend("abc", 0);
  processor.DoDataSend(std::string());
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(device.sent, "");

  processor.DoDataSend("ATZ\r", 4);
  processor.DoDataSend(std::string("AT\r"));
  EXPECT_EQ(device.sent, "ATZ\rAT\r");
  EXPECT_EQ(log.entries, (std::vector<std::string>{"DoDataSend: 4 bytes"}));

  // Taken over: the device stays untouched and the timer reports the drained buffer once.
  std::string handled;
  // The handler sets flHandled, so the bytes end up in `handled` and never reach the device.
  processor.SetOnDataSend([&](vx::Object*, const char* p, uint32_t n, bool, bool& flHandled) {
    handled.append(p, n);
    flHandled = true;
  });
  processor.StartTimerAsync(20);  // the interval the restart keeps
  processor.DoDataSend("hello", 5);
  EXPECT_EQ(handled, "hello");
  EXPECT_EQ(device.sent, "ATZ\rAT\r");
  EXPECT_EQ(log.entries.back(), "DoDataSend: 5 bytes");
  vx::Sleep(60);
  EXPECT_EQ(processor.afterSend, 0);  // not while the loop is not running
  EXPECT_TRUE(vxtest::WaitUntil([&] { return processor.afterSend > 0; }));
  vx::SleepProcessing(100);  // five intervals more: still once
  EXPECT_EQ(processor.afterSend, 1);
}

// With no handler, DoFatalErrors throws EvxError. A handler that sets raise to false stops the
// throw. Both calls are logged either way.
TEST(ProcessorChain, FatalErrorsLogAndRaiseUnlessTheHandlerSaysNo) {
  std::vector<std::string> journal;
  RecordingProcessor processor(nullptr, &journal, "p");
  MemoryLog log(nullptr);
  processor.SetLog(&log);
  EXPECT_THROW(processor.DoFatalErrors(1, 2, "broken"), EvxError);
  processor.SetOnFatalError(
      [](vx::Object*, uint32_t, uint32_t, const std::string&, bool& raise) { raise = false; });
  EXPECT_NO_THROW(processor.DoFatalErrors(3, 4, "quiet"));
  EXPECT_EQ(log.entries,
            (std::vector<std::string>{"Fatal Error: 1, 2, broken", "Fatal Error: 3, 4, quiet"}));
}

// An interval alone starts nothing until an OnTimer handler exists. The sender is the timer
// itself, and the exception thrown on the third tick does not stop later ticks. Interval 0 stops
// ticking while Enabled stays true.
TEST(Timer, FiresPeriodicallyOnlyWithHandlerAndInterval) {
  TvxTimer timer;
  int ticks = 0;
  timer.SetInterval(10);
  vx::SleepProcessing(50);  // no OnTimer yet: nothing runs
  timer.SetOnTimer([&](vx::Object* sender) {
    EXPECT_EQ(sender, &timer);
    if (++ticks == 3) throw std::runtime_error("dropped");
  });
  EXPECT_TRUE(vxtest::WaitUntil([&] { return ticks >= 4; }));  // the exception did not stop it
  timer.SetInterval(0);
  const int stopped = ticks;
  vx::SleepProcessing(50);
  EXPECT_EQ(ticks, stopped);
  EXPECT_TRUE(timer.Enabled());
}

// A processor on the serial message thread restarts and stops its reply timer
// from there; the timer lives on the main thread.
TEST(Timer, ChangesFromAnotherThreadTakeEffectOnTheMainThreadInOrder) {
  TvxTimer timer;
  int ticks = 0;
  std::thread::id tickedOn;
  vx::Event ticked;
  timer.SetEnabled(false);
  timer.SetOnTimer([&](vx::Object*) {
    ++ticks;
    tickedOn = std::this_thread::get_id();
    ticked.Set();
  });
  // Runs fn on a new thread and joins it, so each change has been issued from another thread
  // before this thread processes anything.
  const auto onWorker = [](const std::function<void()>& fn) { std::thread(fn).join(); };

  // Started there: it ticks, here.
  onWorker([&] {
    timer.SetInterval(1);
    timer.SetEnabled(true);
  });
  ASSERT_EQ(vx::WaitProcessing(ticked, 10000), vx::WaitResult::Signaled);
  EXPECT_EQ(tickedOn, std::this_thread::get_id());

  // Stopped there with a tick overdue here: that tick never comes.
  vx::Sleep(20);
  ticks = 0;
  vx::Event afterStop;
  onWorker([&] {
    timer.SetEnabled(false);
    // The post is queued after the stop, so once afterStop fires, the stop has already been
    // applied on the main thread.
    vx::MainThread::Post([&] { afterStop.Set(); });
  });
  ASSERT_EQ(vx::WaitProcessing(afterStop, 10000), vx::WaitResult::Signaled);
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(timer.Enabled());

  // A stop from there still on its way does not undo a later start from here.
  timer.SetEnabled(true);
  onWorker([&] { timer.SetEnabled(false); });
  timer.SetEnabled(true);
  // Reset before the wait, so only a tick after the final start counts.
  ticked.Reset();
  EXPECT_EQ(vx::WaitProcessing(ticked, 10000), vx::WaitResult::Signaled);
}

}  // namespace
