#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <cerrno>
#include <memory>

#include <vxcommlib/platform/system.h>
#include <vxcommlib/serial/vxcomm.h>
#include <vxcommlib/widgets/vxcommbox.h>
#include "fakeserialport.h"

namespace {

// A serial port component whose port list is what the test says it is, with the
// component's own selection rules on top.
class ListComm : public TvxComm {
 public:
  using TvxComm::TvxComm;
  void DeviceListLoad() override {
    for (int number : ports) {
      auto device = std::make_unique<TvxDevice>();
      device->Data = number;
      device->PortName = "/dev/test" + std::to_string(number);
      device->NameFriendly = device->PortName + " (Modem " + std::to_string(number) + ")";
      if (DeviceInsert(device.get()) >= 0) device.release();
    }
  }
  std::vector<int> ports{1, 4097, 4098};
};

QStringList Items(const QComboBox& box) {
  QStringList items;
  for (int i = 0; i < box.count(); ++i) items << box.itemText(i);
  return items;
}

// The user picks the entry below the current one.
void PickNext(QComboBox& box) {
  QTest::keyClick(&box, Qt::Key_Down);
}

TEST(DeviceBox, ShowsTheListWithTheComponentsSelectionAndSelectsWhatTheUserPicks) {
  ListComm comm(nullptr);
  comm.SetComPortNo(4097);
  TvxDeviceBox box;
  QSignalSpy changed(&box, &TvxDeviceBox::Changed);

  box.SetvxComm(&comm);
  EXPECT_EQ(Items(box), (QStringList{"/dev/test1 (Modem 1)", "/dev/test4097 (Modem 4097)",
                                     "/dev/test4098 (Modem 4098)"}));
  EXPECT_EQ(box.currentIndex(), 1);
  EXPECT_FALSE(box.isEditable());
  // A program reading the box gets the records, not only their names.
  for (int i = 0; i < box.count(); ++i) {
    EXPECT_EQ(box.itemData(i).value<TvxDevice*>(), comm.GetDevice(i));
    EXPECT_EQ(box.Device(i), comm.GetDevice(i));
  }
  EXPECT_EQ(box.Device(1)->Data, 4097);
  EXPECT_EQ(box.Device(3), nullptr);

  PickNext(box);
  EXPECT_EQ(comm.ComPortNo(), 4098);
  EXPECT_EQ(comm.GetComName(), "/dev/test4098");
  EXPECT_EQ(box.currentIndex(), 2);
  EXPECT_EQ(changed.count(), 1);

  // A selection made elsewhere shows in the box.
  comm.SetComPortNo(1);
  EXPECT_EQ(box.currentIndex(), 0);
  EXPECT_EQ(changed.count(), 1);

  // A port the list does not hold leaves the box without a selection.
  comm.SetComPortNo(7);
  EXPECT_EQ(box.currentIndex(), -1);
  EXPECT_EQ(box.count(), 3);

  // An entry added by path has no record behind it.
  box.AddPortEntry("a pseudo-terminal", "/dev/pts/9");
  EXPECT_EQ(box.count(), 4);
  EXPECT_EQ(box.Device(2), comm.GetDevice(2));
  EXPECT_EQ(box.Device(3), nullptr);
}

TEST(DeviceBox, UnboundBoxTakesNoPick) {
  TvxDeviceBox box;
  box.addItem("an entry");
  box.addItem("another");
  QSignalSpy changed(&box, &TvxDeviceBox::Changed);
  PickNext(box);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(box.vxComm(), nullptr);
}

TEST(DeviceBox, HotPlugReloadsEveryBoxOnThePortAndUnbindingOneKeepsTheOther) {
  ListComm comm(nullptr);
  TvxDeviceBox first, second;
  first.SetvxComm(&comm);
  second.SetvxComm(&comm);

  comm.ports = {1, 4097, 4098, 4099};
  first.WMDeviceChange({vx::DeviceChangeEvent::Arrival, vx::DeviceChangeType::Port, "/dev/x"});
  EXPECT_EQ(first.count(), 4);
  EXPECT_EQ(second.count(), 4);

  // A change that is not a port's leaves the list alone.
  comm.ports = {1};
  first.WMDeviceChange({vx::DeviceChangeEvent::Arrival, vx::DeviceChangeType::Volume, ""});
  EXPECT_EQ(second.count(), 4);

  // A pick in one box shows in the other.
  PickNext(first);
  EXPECT_EQ(second.currentIndex(), first.currentIndex());

  first.SetvxComm(nullptr);
  EXPECT_EQ(first.count(), 0);
  comm.Update();
  EXPECT_EQ(first.count(), 0);
  EXPECT_EQ(second.count(), 1);
}

TEST(DeviceBox, OutlivesItsComponentAndLeavesEveryComponentItWasBoundTo) {
  auto comm = std::make_unique<ListComm>(nullptr);
  TvxDeviceBox box;
  box.SetvxComm(comm.get());
  comm.reset();
  EXPECT_EQ(box.vxComm(), nullptr);
  EXPECT_EQ(box.currentIndex(), -1);
  EXPECT_EQ(box.count(), 3);
  EXPECT_FALSE(box.itemData(0).isValid());  // the records went with the component
  EXPECT_EQ(box.Device(0), nullptr);
  PickNext(box);  // nothing bound: nothing to tell

  // A box moved from one component to another, then destroyed: neither component
  // calls it afterwards.
  ListComm a(nullptr), b(nullptr);
  {
    TvxDeviceBox moved;
    moved.SetvxComm(&a);
    moved.SetvxComm(&b);
    a.Update();
    EXPECT_EQ(moved.vxComm(), &b);
  }
  a.Update();
  b.Update();
}

TEST(DeviceBox, APickThatTheComponentCannotOpenIsReportedAndTheBoxFollowsTheComponent) {
  auto device = vx::FakeSerialDevice::Create();
  ListComm comm(nullptr);
  comm.SetPortOpener([&](const std::string& path, int& error) -> std::unique_ptr<vx::SerialPort> {
    if (path == "/dev/test1") return device->Open(error);
    error = ENOENT;
    return nullptr;
  });
  comm.SetComPortNo(1);
  TvxDeviceBox box;
  box.SetvxComm(&comm);
  comm.SetActive(true);
  ASSERT_TRUE(comm.GetActive());

  std::vector<std::string> shown;
  vx::SetErrorMessageHandler([&](const std::string& text) { shown.push_back(text); });
  QSignalSpy changed(&box, &TvxDeviceBox::Changed);
  PickNext(box);
  vx::SetErrorMessageHandler(nullptr);

  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("/dev/test4097"), std::string::npos) << shown[0];
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(box.currentIndex(), comm.DeviceIndex());
}

}  // namespace
