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
  std::string BusRelations;
  std::string PortName;
  std::string Manufacturer;
  std::string SerialNumber;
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
