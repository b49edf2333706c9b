/*
 * Checks the serial port list TvxComm builds from a machine's files. Each test lays out ports with
 * PortTree, points the component at that folder with SetPortListRoot, picks a mode with
 * SetEnumPorts and reads GetDeviceList or GetDevice. The cases cover which terminals each mode
 * lists and with what names and numbers, the udev details a record carries, how the terminals of
 * one USB device name each other, multi-string joining and a hot-plug update. The last test
 * compares the udev reader with the file reader on the machine that runs it.
 */
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <tuple>
#include <utility>

#include <vxcommlib/platform/portinfo.h>
#include <vxcommlib/serial/vxcomm.h>
#include "port_tree.h"

namespace {

using vxtest::PortTree;
using vxtest::TreePort;

// The USB controller's path below sys/devices, shared by both machines; the expected device paths
// are built from it.
const char* const kUsb = "pci0000:00/0000:00:14.0/usb1";

// A desktop with a USB stick modem (two terminals), a phone on cdc_acm, two UARTs and
// the placeholders the 8250 driver registers, a SoC UART, consoles and ptmx.
std::vector<TreePort> Desktop() {
  // The ports are added in this order, so they get device numbers 188:1 to 188:9. ttyUSB1 is added
  // before ttyUSB0, yet every expected list puts ttyUSB0 first.
  return {
      {"ttyS0",
       {"pnp0", "00:00=pnp:serial", "00:00:0=serial-base:ctrl", "00:00:0.0=serial-base:port"},
       "4"},
      {"ttyS1", {"platform", "serial8250=platform:serial8250"}, "0"},
      {"ttyS10", {"platform", "serial8250=platform:serial8250"}, "4"},
      {"ttyUSB1",
       {kUsb, "1-2=usb:usb", "1-2:1.1=usb:option", "ttyUSB1=usb-serial:option1"},
       nullptr,
       {"E:ID_MODEL=E220_HSDPA_Modem", "E:ID_VENDOR=HUAWEI_Technology",
        "E:ID_VENDOR_FROM_DATABASE=Huawei Technologies Co., Ltd.", "E:ID_SERIAL_SHORT=0123456789",
        "S:serial/by-path/pci-0000:00:14.0-usb-0:2:1.1-port0",
        "S:serial/by-id/usb-HUAWEI_Technology_HUAWEI_Mobile-if01-port0"}},
      {"ttyUSB0",
       {kUsb, "1-2=usb:usb", "1-2:1.0=usb:option", "ttyUSB0=usb-serial:option1"},
       nullptr,
       {"E:ID_MODEL=E220_HSDPA_Modem", "E:ID_VENDOR=HUAWEI_Technology"}},
      {"ttyACM0",
       {kUsb, "1-3=usb:usb", "1-3:1.0=usb:cdc_acm"},
       nullptr,
       {"E:ID_MODEL_FROM_DATABASE=Nokia 6230i Modem", "E:ID_VENDOR=Nokia_Mobile_Phones"}},
      {"ttySAC0", {"platform", "13800000.serial=platform:samsung-uart"}},
      {"tty1", {}},
      {"ptmx", {}},
  };
}

// A laptop with a built-in modem of three terminals (data, diagnostics, positions),
// a phone on cdc_acm with one, and a UART; udev saw them in this order.
std::vector<TreePort> Laptop() {
  // Each terminal sits on its own interface of the one USB device 1-4, so all three share a
  // parent.
  const auto modem = [](const std::string& name, const std::string& interface) -> TreePort {
    return {
        name,
        {kUsb, "1-4=usb:usb", "1-4:1." + interface + "=usb:option", name + "=usb-serial:option1"},
        nullptr,
        {"E:ID_MODEL=LTE_Module", "E:ID_VENDOR=Modem_Maker"}};
  };
  // Adding them in the order ttyS0, ttyUSB2, ttyUSB0, ttyACM0, ttyUSB1 gives device numbers 188:1
  // to 188:5.
  return {
      {"ttyS0", {"pnp0", "00:00=pnp:serial"}, "4"},
      modem("ttyUSB2", "3"),
      modem("ttyUSB0", "0"),
      {"ttyACM0",
       {kUsb, "1-6=usb:usb", "1-6:1.1=usb:cdc_acm"},
       nullptr,
       {"E:ID_MODEL=Phone", "E:ID_VENDOR=Phone_Maker"}},
      modem("ttyUSB1", "2"),
  };
}

// As a container without the device manager's records has them.
std::vector<TreePort> WithoutUdevRecords(std::vector<TreePort> ports) {
  // With the records gone no model is known, so the full-present list comes out the same as the
  // quick one.
  for (auto& port : ports) port.udev.clear();
  return ports;
}

using Entry = std::pair<std::string, int>;

// Data is the number a program passes to SetComPortNo, as the hot-plug test shows with 4097.
std::vector<Entry> Listed(TvxComm& comm) {
  vx::DeviceEntries entries;
  comm.GetDeviceList(&entries);
  std::vector<Entry> listed;
  for (const auto& e : entries) listed.emplace_back(e.Text, e.Object->Data);
  return listed;
}

TEST(PortList, BuiltFromARecordedMachineByTheModesRules) {
  // ttyS<n> gets n + 1, so ttyS10 gives 11. Other names count up from 4097 in name order. tty1 and
  // ptmx, which have no hardware, appear in no mode.
  const std::vector<Entry> quick = {{"/dev/ttyS0", 1},      {"/dev/ttyS10", 11},
                                    {"/dev/ttyACM0", 4097}, {"/dev/ttySAC0", 4098},
                                    {"/dev/ttyUSB0", 4099}, {"/dev/ttyUSB1", 4100}};
  // Full modes append the model in brackets: ID_MODEL with its underscores turned to spaces, or
  // ID_MODEL_FROM_DATABASE as it stands.
  const std::vector<Entry> present = {{"/dev/ttyS0", 1},
                                      {"/dev/ttyS10", 11},
                                      {"/dev/ttyACM0 (Nokia 6230i Modem)", 4097},
                                      {"/dev/ttySAC0", 4098},
                                      {"/dev/ttyUSB0 (E220 HSDPA Modem)", 4099},
                                      {"/dev/ttyUSB1 (E220 HSDPA Modem)", 4100}};
  // Only epFullInfo keeps ttyS1, whose UART type reads 0, as number 2 in second place.
  std::vector<Entry> all = present;
  all.insert(all.begin() + 1, {"/dev/ttyS1", 2});  // the UART that is not there
  // In the "no ports" case, a virtual terminal and a UART of type 0 leave the present list empty.
  const struct {
    const char* name;
    std::vector<TreePort> ports;
    TvxEnumPorts mode;
    std::vector<Entry> expected;
  } cases[] = {
      {"quick", Desktop(), epQuickAll, quick},
      {"full, present", Desktop(), epFullPresent, present},
      {"full", Desktop(), epFullInfo, all},
      {"no ports",
       {{"tty1", {}}, {"ttyS3", {"platform", "serial8250=platform:serial8250"}, "0"}},
       epFullPresent,
       {}},
      {"no udev records", WithoutUdevRecords(Desktop()), epFullPresent, quick},
      {"modem with three terminals",
       Laptop(),
       epFullPresent,
       {{"/dev/ttyS0", 1},
        {"/dev/ttyACM0 (Phone)", 4097},
        {"/dev/ttyUSB0 (LTE Module)", 4098},
        {"/dev/ttyUSB1 (LTE Module)", 4099},
        {"/dev/ttyUSB2 (LTE Module)", 4100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortTree tree(c.ports);
    TvxComm comm(nullptr);
    comm.SetPortListRoot(tree.Root());
    comm.SetEnumPorts(c.mode);
    EXPECT_EQ(Listed(comm), c.expected);
  }
}

TEST(PortList, RecordsCarryWhatTheDeviceManagerKnows) {
  PortTree tree(Desktop());
  TvxComm comm(nullptr);
  comm.SetPortListRoot(tree.Root());
  comm.SetEnumPorts(epFullPresent);
  // Passing nullptr builds the list without returning it. GetDevice indexes in list order, so
  // index 5 is ttyUSB1.
  comm.GetDeviceList(nullptr);
  const TvxDevice* modem = comm.GetDevice(5);
  ASSERT_NE(modem, nullptr);
  EXPECT_EQ(modem->PortName, "/dev/ttyUSB1");
  EXPECT_EQ(modem->NamePDO, "ttyUSB1");
  EXPECT_EQ(modem->Description, "E220 HSDPA Modem");
  EXPECT_EQ(modem->Manufacturer, "Huawei Technologies Co., Ltd.");
  // Driver and Service come from the innermost level, usb-serial's option1, not from the
  // interface's option.
  EXPECT_EQ(modem->Driver, "option1");
  EXPECT_EQ(modem->Service, "option1");
  EXPECT_EQ(modem->SerialNumber, "0123456789");
  EXPECT_EQ(modem->NameSymbolic,
            "/dev/serial/by-id/usb-HUAWEI_Technology_HUAWEI_Mobile-if01-port0");
  // The path has one folder per hardware level, as PortTree lays them out, then tty/ttyUSB1.
  // RegKey is the same path under /sys.
  const std::string devPath = std::string("/devices/") + kUsb + "/1-2/1-2:1.1/ttyUSB1/tty/ttyUSB1";
  EXPECT_EQ(modem->InstanceId, devPath);
  EXPECT_EQ(modem->RegKey, "/sys" + devPath);
  // The serial core's own port and controller are not the driver of a UART.
  EXPECT_EQ(comm.GetDevice(0)->Driver, "serial");
  // ttyACM0 has no usb-serial level, so the interface's cdc_acm is its driver.
  EXPECT_EQ(comm.GetDevice(2)->Driver, "cdc_acm");

  // The quick list alone knows only names and numbers.
  comm.SetEnumPorts(epQuickAll);
  // Update rebuilds the list in the new mode. The quick list has the same order, so index 5 is
  // still ttyUSB1.
  comm.Update();
  EXPECT_EQ(comm.GetDevice(5)->PortName, "/dev/ttyUSB1");
  EXPECT_TRUE(comm.GetDevice(5)->Description.empty());
  EXPECT_TRUE(comm.GetDevice(5)->Driver.empty());
}

// The terminals of one USB device name each other, so that a program can tell which
// ports are one modem; the device manager's number and class come with them.
TEST(PortList, TheTerminalsOfOneModemNameEachOther) {
  const auto modem = [](const std::string& interface, const std::string& name) {
    return std::string("/devices/") + kUsb + "/1-4/1-4:1." + interface + "/" + name + "/tty/" +
           name;
  };
  // DevInst is makedev(188, n), with n the order of adding. Each modem terminal's relations join
  // the other two terminals' paths with ";" in list order and leave out its own. ttyACM0, on
  // device 1-6, has none. The quick mode fills none of the three fields.
  const std::string usb0 = modem("0", "ttyUSB0"), usb1 = modem("2", "ttyUSB1"),
                    usb2 = modem("3", "ttyUSB2");
  using Record = std::tuple<std::string, uintptr_t, std::string>;  // relations, number, class
  // In list order: ttyS0, ttyACM0, ttyUSB0, ttyUSB1, ttyUSB2.
  const std::vector<Record> full = {{"", makedev(188, 1), "tty"},
                                    {"", makedev(188, 4), "tty"},
                                    {usb1 + ";" + usb2, makedev(188, 3), "tty"},
                                    {usb0 + ";" + usb2, makedev(188, 5), "tty"},
                                    {usb0 + ";" + usb1, makedev(188, 2), "tty"}};
  const struct {
    TvxEnumPorts mode;
    std::vector<Record> expected;
  } cases[] = {
      {epQuickAll, std::vector<Record>(5, {"", 0, ""})},
      {epFullPresent, full},
      {epFullInfo, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    PortTree tree(Laptop());
    TvxComm comm(nullptr);
    comm.SetPortListRoot(tree.Root());
    comm.SetEnumPorts(c.mode);
    vx::DeviceEntries entries;
    comm.GetDeviceList(&entries);
    std::vector<Record> records;
    for (const auto& e : entries) {
      const TvxDevice& d = *e.Object;
      records.emplace_back(d.BusRelations, d.DevInst,
                           reinterpret_cast<const char*>(d.GuidClass.data()));
    }
    EXPECT_EQ(records, c.expected);
  }
}

// The s literals keep the embedded zeros that a plain char pointer would stop at. Joining stops at
// the first empty text: "A\0\0B\0\0" gives "A" and "\0A\0\0" gives "", while a missing final zero
// still ends the last text.
TEST(PortList, JoinMultiStringEndsTheListAtAnEmptyText) {
  using namespace std::string_literals;
  const struct {
    std::string chars;
    const char* joined;
  } cases[] = {
      {"A\0B\0\0"s, "A;B"}, {"X\0\0"s, "X"},  {"X"s, "X"},          {"A\0B"s, "A;B"}, {""s, ""},
      {"\0\0"s, ""},        {"\0A\0\0"s, ""}, {"A\0\0B\0\0"s, "A"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vx::JoinMultiString(c.chars, ";"), c.joined) << testing::PrintToString(c.chars);
}

TEST(PortList, AHotPluggedModemShowsAfterTheUpdate) {
  PortTree tree({Desktop()[0]});
  TvxComm comm(nullptr);
  comm.SetPortListRoot(tree.Root());
  comm.SetEnumPorts(epFullPresent);
  // 4097 is chosen before any such port exists, so the index stays -1 until ttyACM0 arrives.
  comm.SetComPortNo(4097);
  EXPECT_EQ(Listed(comm), (std::vector<Entry>{{"/dev/ttyS0", 1}}));
  EXPECT_EQ(comm.DeviceIndex(), -1);
  // Desktop()[5] is ttyACM0. Adding it only writes files, and the list changes with the event that
  // follows.
  tree.Add(Desktop()[5]);
  EXPECT_TRUE(comm.WMDeviceChange(
      {vx::DeviceChangeEvent::Arrival, vx::DeviceChangeType::Port, "/dev/ttyACM0"}));
  EXPECT_EQ(comm.DeviceCount(), 2);
  // 4097, the first number for a port not named ttyS, now resolves to ttyACM0 at index 1.
  EXPECT_EQ(comm.DeviceIndex(), 1);
  EXPECT_EQ(comm.ComName(), "/dev/ttyACM0");
}

TEST(PortList, ThisMachinesPortsReadTheSameThroughUdevAndTheFiles) {
  // Ports are paired by index, so both readers must return them in the same order.
  const auto byUdev = vx::ListPortDevices();
  const auto byFiles = vx::ReadPortDeviceFiles("/");
  ASSERT_EQ(byUdev.size(), byFiles.size());
  for (size_t i = 0; i < byUdev.size(); ++i) {
    SCOPED_TRACE(byUdev[i].KernelName);
    EXPECT_EQ(byUdev[i].KernelName, byFiles[i].KernelName);
    EXPECT_EQ(byUdev[i].Path, byFiles[i].Path);
    EXPECT_EQ(byUdev[i].SysPath, byFiles[i].SysPath);
    EXPECT_EQ(byUdev[i].DevPath, byFiles[i].DevPath);
    EXPECT_EQ(byUdev[i].Present, byFiles[i].Present);
    EXPECT_EQ(byUdev[i].Driver, byFiles[i].Driver);
    EXPECT_EQ(byUdev[i].Description, byFiles[i].Description);
    EXPECT_EQ(byUdev[i].ByIdLink, byFiles[i].ByIdLink);
    EXPECT_EQ(byUdev[i].Subsystem, byFiles[i].Subsystem);
    EXPECT_EQ(byUdev[i].DeviceNumber, byFiles[i].DeviceNumber);
    EXPECT_EQ(byUdev[i].UsbDevPath, byFiles[i].UsbDevPath);
    EXPECT_EQ(byUdev[i].BusRelations, byFiles[i].BusRelations);
  }
  // Each mode lists every port that is there, whatever this machine has.
  std::vector<std::string> ports[3];
  for (TvxEnumPorts mode : {epQuickAll, epFullInfo, epFullPresent}) {
    TvxComm comm(nullptr);
    comm.SetEnumPorts(mode);
    vx::DeviceEntries entries;
    comm.GetDeviceList(&entries);
    // Only ports that the file reader marks present are kept, so extras a mode adds, such as
    // absent UARTs, do not count; equality below also demands the same order.
    for (const auto& e : entries)
      if (std::find_if(byFiles.begin(), byFiles.end(), [&](const auto& f) {
            return f.Path == e.Object->PortName && f.Present;
          }) != byFiles.end())
        ports[mode].push_back(e.Object->PortName);
  }
  EXPECT_EQ(ports[epFullPresent], ports[epQuickAll]);
  EXPECT_EQ(ports[epFullInfo], ports[epQuickAll]);
}

}  // namespace
