// The serial port component's device list: the ports of the machine, numbered and
// named for people to choose from.
//
// The quick list is every terminal with hardware behind it (a UART that is there,
// or a hot-plugged device); the full modes complete it with what the device
// manager knows (model, vendor, driver, serial number, by-id link, the other
// terminals of the same modem), and the full-information mode also lists the
// UARTs that are not there.
#include <algorithm>

#include <vxcommlib/platform/portinfo.h>
#include <vxcommlib/serial/vxcomm.h>

namespace {

// Found from the device manager: what the list shows and keeps of a port.
void TakeDeviceInfo(TvxDevice& Device, const vx::PortDeviceInfo& Found, bool WithInstance) {
  Device.Service = Found.Driver;
  Device.Description = Found.Description;
  if (!Found.Description.empty()) Device.NameFriendly += " (" + Found.Description + ")";
  Device.Driver = Found.Driver;
  Device.Manufacturer = Found.Manufacturer;
  Device.PortName = Found.Path;
  Device.RegKey = Found.SysPath;
  Device.NameSymbolic = Found.ByIdLink;
  Device.SerialNumber = Found.SerialNumber;
  Device.BusRelations = vx::JoinMultiString(Found.BusRelations, ";");
  std::copy_n(Found.Subsystem.begin(),
              std::min(Found.Subsystem.size(), Device.GuidClass.size() - 1),
              Device.GuidClass.begin());
  if (WithInstance) {
    Device.InstanceId = Found.DevPath;
    Device.DevInst = static_cast<uintptr_t>(Found.DeviceNumber);
  }
}

std::unique_ptr<TvxDevice> NewPortDevice(const std::string& Path, const std::string& KernelName,
                                         int Number) {
  auto device = std::make_unique<TvxDevice>();
  device->NameFriendly = Path;
  device->NameDeviceDos = Path;
  device->NamePDO = KernelName;
  device->Data = Number;
  device->PortName = Path;
  return device;
}

}  // namespace

void TvxCustomSerialComm::DeviceListLoad() {
  const auto quick = vx::ListSerialPorts(portListRoot_ + "/sys/class/tty");
  std::vector<vx::PortDeviceInfo> found;
  if (fEnumPorts != epQuickAll) {
    found = vx::ListPortDevices(portListRoot_);
    if (fEnumPorts == epFullPresent)
      std::erase_if(found, [](const vx::PortDeviceInfo& f) { return !f.Present; });
  }
  auto insert = [this](std::unique_ptr<TvxDevice> device) {
    // A number the list has already keeps its first record.
    if (DeviceInsert(device.get()) >= 0) static_cast<void>(device.release());
  };
  // Ports the quick list does not have are numbered after the ones it has.
  int extra = 4096;
  for (const auto& port : quick) {
    extra = std::max(extra, port.Number);
    auto device = NewPortDevice(port.Path, port.KernelName, port.Number);
    if (fEnumPorts != epQuickAll) {
      const bool searched = !found.empty();
      const auto match = std::find_if(found.begin(), found.end(),
                                      [&](const auto& f) { return f.Path == port.Path; });
      if (match != found.end()) {
        TakeDeviceInfo(*device, *match, true);
        found.erase(match);
      } else if (fEnumPorts == epFullPresent && searched) {
        continue;  // gone since the quick list was read
      }
    }
    insert(std::move(device));
  }
  for (const auto& f : found) {
    const int uart = vx::UartIndex(f.KernelName);
    auto device = NewPortDevice(f.Path, f.KernelName, uart >= 0 ? uart + 1 : ++extra);
    TakeDeviceInfo(*device, f, false);
    insert(std::move(device));
  }
}

void TvxCustomSerialComm::Update() {
  DeviceListClear();
  GetDeviceList(nullptr);
  DoNotify(ncDeviceListChanged);
}
