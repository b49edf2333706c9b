// The device list of a device kind: one record for each device of the machine.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class TvxBaseIO;

// One device of a device list, for example one serial port of the machine. The
// list it belongs to owns it.
class TvxDevice {
 public:
  int Index() const { return fIndex; }
  TvxBaseIO* Parent() const { return fParent; }

 private:
  friend class TvxBaseIO;
  int fIndex = -1;
  TvxBaseIO* fParent = nullptr;

 public:
  uintptr_t Handle = 0;
  // Tells the device from the others while it stays plugged in. For a serial port
  // the number of its character device (major and minor, as dev_t): a port plugged
  // in again may get another. 0 when not known, as in the quick port list.
  uintptr_t DevInst = 0;
  // Number of the device within its kind; for serial ports the port number.
  int Data = 0;
  int DataEx = 0;
  std::string NameFriendly;
  std::string NamePDO;
  std::string NameDeviceDos;
  std::string NameSymbolic;
  std::string RegKey;
  std::string Description;
  std::string Service;
  std::string Driver;
  std::string InstanceId;
  // The InstanceId of every other device on the same parent device, separated by
  // ";". For a serial port: the other terminals of the same USB modem or phone,
  // so that a program can tell which ports are one device. Empty for a port alone
  // on its device, and in the quick port list.
  std::string BusRelations;
  std::string PortName;
  std::string Manufacturer;
  std::string SerialNumber;
  // The device's class, where other systems keep a class GUID: here its name in
  // the kernel's device classes, as text zero-padded to the 16 bytes ("tty" for
  // every serial port). All zero when not known.
  std::array<uint8_t, 16> GuidClass{};
};

namespace vx {

// One entry of a device list: the display name the device had when it was added,
// and the device.
struct DeviceEntry {
  std::string Text;
  TvxDevice* Object = nullptr;
};
using DeviceEntries = std::vector<DeviceEntry>;

}  // namespace vx
