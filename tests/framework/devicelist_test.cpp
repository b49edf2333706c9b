/*
 * Tests the list of sub-device records a device keeps, the notify codes sent when that list
 * changes, and the link between a device and a terminal. ListDevice fills its list from toLoad,
 * records the characters it sends, and listens to its own notify list. DataOrder checks each
 * record's index and parent while collecting the Data values. TestTerminal's Type passes a key
 * through KeyTyped, so the device's usage and echo settings decide whether the key is sent and
 * whether it is shown.
 */
#include <gtest/gtest.h>

#include <memory>

#include "test_device.h"

using namespace vxtest;

namespace {

// A device kind whose list holds the records the test puts there.
class ListDevice : public TestDevice {
 public:
  using TestDevice::TestDevice;
  // Counts loads, so the test can check that the list is loaded only once.
  void DeviceListLoad() override {
    ++loads;
    for (int data : toLoad) DeviceInsert(Record(data));
  }
  void SendChar(char Ch) override { sent += Ch; }
  void Listen(vx::Object*, int Code) { codes.push_back(Code); }

  // Builds a record whose Data is the number and whose NameFriendly is "port<n>". The test frees
  // only the refused duplicate itself.
  static TvxDevice* Record(int data) {
    auto* device = new TvxDevice;
    device->Data = data;
    device->NameFriendly = "port" + std::to_string(data);
    return device;
  }

  std::vector<int> toLoad;
  int loads = 0;
  std::vector<int> codes;
};

// Collects Data in list order and checks that each record's Index and Parent match its place in
// the list.
std::vector<int> DataOrder(const TvxBaseIO& device) {
  std::vector<int> order;
  for (int i = 0; i < device.DeviceCount(); ++i) {
    EXPECT_EQ(device.GetDevice(i)->Index(), i);
    EXPECT_EQ(device.GetDevice(i)->Parent(), &device);
    order.push_back(device.GetDevice(i)->Data);
  }
  return order;
}

// Inserting 5, 3, 4, 9, 1 yields ascending Data. A second record with Data 4 returns -1 and leaves
// the count at 5. Out-of-range GetDevice returns null, and lookups of absent items return -1.
TEST(DeviceList, InsertKeepsNumberOrderAndRefusesADuplicate) {
  ListDevice device(nullptr);
  for (int data : {5, 3, 4, 9, 1}) ASSERT_GE(device.DeviceInsert(ListDevice::Record(data)), 0);
  EXPECT_EQ(DataOrder(device), (std::vector<int>{1, 3, 4, 5, 9}));

  std::unique_ptr<TvxDevice> duplicate(ListDevice::Record(4));
  EXPECT_EQ(device.DeviceInsert(duplicate.get()), -1);
  EXPECT_EQ(device.DeviceCount(), 5);

  EXPECT_EQ(device.GetDevice(-1), nullptr);
  EXPECT_EQ(device.GetDevice(device.DeviceCount()), nullptr);
  EXPECT_EQ(device.IndexOfDevice(device.GetDevice(2)), 2);
  EXPECT_EQ(device.IndexOfDevice(duplicate.get()), -1);
  EXPECT_EQ(device.IndexOfDeviceData(9), 4);
  EXPECT_EQ(device.IndexOfDeviceData(2), -1);

  device.DeviceListClear();
  EXPECT_EQ(device.DeviceCount(), 0);
}

TEST(DeviceList, LoadsOnFirstRequestAndTellsListenersOfChanges) {
  ListDevice device(nullptr);
  device.toLoad = {2, 1};
  device.NotifyAdd({&device, &ListDevice::Listen});

  // The stale entry is expected to be replaced. With toLoad {2, 1}, the sorted list puts port1
  // first.
  vx::DeviceEntries entries{{"stale", nullptr}};
  device.GetDeviceList(&entries);
  device.GetDeviceList(nullptr);  // already loaded
  EXPECT_EQ(device.loads, 1);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Text, "port1");
  EXPECT_EQ(entries[1].Object, device.GetDevice(1));

  // SetDeviceIndex and Update each notify ncDeviceListChanged. GetDeviceIndex on this kind throws
  // EvxAbstractError, and so does GetDeviceList on a plain TestDevice.
  device.SetDeviceIndex(0);
  device.Update();
  EXPECT_EQ(device.codes, (std::vector<int>{ncDeviceListChanged, ncDeviceListChanged}));
  EXPECT_THROW(device.GetDeviceIndex(), EvxAbstractError);
  TestDevice plain(nullptr);
  EXPECT_THROW(plain.GetDeviceList(nullptr), EvxAbstractError);
}

TEST(DeviceList, DeviceChangeUpdatesOnlyForPortsAndTreeChanges) {
  using E = vx::DeviceChangeEvent;
  using T = vx::DeviceChangeType;
  // Only port arrivals, port removals and node changes update the list, and each update notifies
  // exactly once.
  const struct {
    E event;
    T type;
    bool updates;
  } cases[] = {{E::Arrival, T::Port, true},       {E::RemoveComplete, T::Port, true},
               {E::Arrival, T::Volume, false},    {E::RemoveComplete, T::Other, false},
               {E::NodesChanged, T::Other, true}, {E::Other, T::Port, false}};
  for (const auto& c : cases) {
    ListDevice device(nullptr);
    device.NotifyAdd({&device, &ListDevice::Listen});
    EXPECT_EQ(device.WMDeviceChange({c.event, c.type, "/dev/ttyUSB0"}), c.updates);
    EXPECT_EQ(device.codes.size(), c.updates ? 1u : 0u);
  }
}

// A terminal that records what it shows and what it was fed, and can be typed into.
class TestTerminal : public TvxTerminal {
 public:
  TestTerminal() : TvxTerminal(nullptr) {}
  void InsertText(std::string_view bytes) override { shown.push_back(std::string(bytes)); }
  void TypeChar(char16_t Key) override {
    fed.push_back(Key);
    // A control handles a fed character like a typed one: the device's hook sees it.
    Type(Key);
  }
  void DeviceAttached(TvxBaseIO* Device) override { attachedTo.push_back(Device); }
  // The user types a key.
  void Type(char16_t Key) {
    // The key is shown only when KeyTyped returns true, meaning the device passes it on instead of
    // taking it.
    if (KeyTyped(Key)) shown.push_back(std::string(1, static_cast<char>(Key)));
  }

  std::vector<std::string> shown;
  std::u16string fed;
  std::vector<TvxBaseIO*> attachedTo;
};

// Under tuNone or tuReceive the key is shown but not sent. Under tuSend or tuBoth it is sent, and
// shown only with echo on.
TEST(Terminal, TypedKeysFollowUsageAndEcho) {
  const struct {
    TTerminalUsage usage;
    bool echo;
    bool sent;
    bool shown;
  } cases[] = {{tuNone, false, false, true}, {tuReceive, false, false, true},
               {tuSend, false, true, false}, {tuBoth, false, true, false},
               {tuBoth, true, true, true},   {tuSend, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "usage " << c.usage << " echo " << c.echo);
    ListDevice device(nullptr);
    TestTerminal terminal;
    device.SetTerminal(&terminal);
    device.SetTerminalUsage(c.usage);
    device.SetTerminalEcho(c.echo);
    terminal.Type(u'x');
    EXPECT_EQ(device.sent, c.sent ? "x" : "");
    EXPECT_EQ(terminal.shown.size(), c.shown ? 1u : 0u);
  }
}

TEST(Terminal, ReceivedBytesAreInsertedAndOneByteActsAsAKey) {
  ListDevice device(nullptr);
  TestTerminal terminal;
  device.SetTerminal(&terminal);
  device.SetTerminalUsage(tuBoth);

  // "A\0\0B" shows as "A" and "B", a lone zero byte shows nothing, and the single byte \b is also
  // fed to the terminal as a key.
  device.TerminalWrite("A\0\0B", 4);
  device.TerminalWrite("\0", 1);
  device.TerminalWrite("\b", 1);
  EXPECT_EQ(terminal.shown, (std::vector<std::string>{"A", "B", "\b"}));
  EXPECT_EQ(terminal.fed, u"\b");
  // The fed key is the far end's, not the user's: it is not sent back.
  EXPECT_EQ(device.sent, "");

  // From a worker thread the terminal is still served on the main thread.
  struct MainCheck : TestTerminal {
    vx::Event done{true};
    bool onMain = false;
    void InsertText(std::string_view) override {
      onMain = vx::MainThread::IsMainThread();
      done.Set();
    }
  } checking;
  device.SetTerminal(&checking);
  device.SetTerminalUsage(tuReceive);
  // The wait processes this thread's loop, where InsertText is expected to run; the worker is
  // joined only after that.
  std::thread worker([&] { device.TerminalWrite("OK", 2); });
  EXPECT_EQ(vx::WaitProcessing(checking.done, 5000), vx::WaitResult::Signaled);
  worker.join();
  EXPECT_TRUE(checking.onMain);
  device.SetTerminal(&terminal);

  // Under tuSend, received bytes are not inserted, so shown stays at three entries.
  device.SetTerminalUsage(tuSend);
  device.TerminalWrite("hidden", 6);
  EXPECT_EQ(terminal.shown.size(), 3u);
}

// The terminal's own OnKeyTyped sees a key passed on with echo (a), never one the device takes
// (b), and it sees keys again under a receive-only device (c) and after both devices are destroyed
// (d).
TEST(Terminal, AttachingChainsTheTerminalsOwnHandlerAndDetachingRestoresIt) {
  TestTerminal terminal;
  std::u16string ownKeys;
  terminal.SetOnKeyTyped([&](char16_t Key) {
    ownKeys += Key;
    return false;
  });
  {
    ListDevice device(nullptr);
    device.SetTerminal(&terminal);
    device.SetTerminalUsage(tuBoth);
    device.SetTerminalEcho(true);
    terminal.Type(u'a');  // sent, and passed on because echo is on
    device.SetTerminalEcho(false);
    terminal.Type(u'b');  // sent and taken
    EXPECT_EQ(device.sent, "ab");

    ListDevice other(nullptr);
    device.SetTerminal(nullptr);
    other.SetTerminal(&terminal);  // the terminal's own handler again, under the new device
    other.SetTerminalUsage(tuReceive);
    terminal.Type(u'c');
    // DeviceAttached was called with the first device, with null on detach, then with the other
    // device.
    EXPECT_EQ(terminal.attachedTo, (std::vector<TvxBaseIO*>{&device, nullptr, &other}));
  }
  // Both devices are gone; typing must not reach them.
  terminal.Type(u'd');
  EXPECT_EQ(ownKeys, u"acd");
}

// In design mode an attached terminal reports tuBoth, although no usage was set.
TEST(Terminal, InDesignModeAnAttachedTerminalTakesPartBothWays) {
  ListDevice device(nullptr);
  device.SetDesigning(true);
  TestTerminal terminal;
  device.SetTerminal(&terminal);
  EXPECT_EQ(device.GetTerminalUsage(), tuBoth);
}

}  // namespace
