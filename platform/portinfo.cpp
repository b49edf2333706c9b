/*
 * Lists the host's serial terminals with what identifies their hardware. ListPortDevices goes
 * through libudev when it can get a context and enumerate the tty subsystem. Otherwise, or for
 * another root such as a test tree, it reads sysfs and udev's database records below that root.
 * Both routes fill the same PortDeviceInfo fields and end in Finish, which sorts by natural
 * kernel-name order and links the terminals of one USB device. ListSerialPorts is a plainer
 * directory scan: real UARTs are numbered by their index plus one, and every other terminal from
 * 4097 on.
 */
#include <vxcommlib/platform/portinfo.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "udev_ptr_p.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kByIdPrefix = "/dev/serial/by-id/";

// A missing or unreadable file gives an empty string, which callers read as no value.
std::string ReadLine(const fs::path& File) {
  std::ifstream in(File);
  std::string line;
  std::getline(in, line);
  return line;
}

// The model and vendor as the hardware database names them, else as the device
// says (udev writes blanks there as underscores).
void TakeProperties(PortDeviceInfo& Info, const std::function<std::string(const char*)>& Property) {
  // A name from the database is kept as it is. Only the device's own string has its underscores
  // turned into blanks: ID_MODEL "USB_Modem" becomes "USB Modem".
  auto named = [&](const char* fromDatabase, const char* fromDevice) {
    std::string text = Property(fromDatabase);
    if (!text.empty()) return text;
    text = Property(fromDevice);
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
  };
  Info.Description = named("ID_MODEL_FROM_DATABASE", "ID_MODEL");
  Info.Manufacturer = named("ID_VENDOR_FROM_DATABASE", "ID_VENDOR");
  // The serial number has no fallback, and its underscores stay.
  Info.SerialNumber = Property("ID_SERIAL_SHORT");
}

void TakeLink(PortDeviceInfo& Info, const std::string& Link) {
  // Only the first link under /dev/serial/by-id/ is kept; later ones and links elsewhere are
  // ignored.
  if (Info.ByIdLink.empty() && Link.starts_with(kByIdPrefix)) Info.ByIdLink = Link;
}

// Sorted, each terminal of a USB device naming the others: which ports are one modem.
void Finish(std::vector<PortDeviceInfo>& Ports) {
  std::sort(Ports.begin(), Ports.end(),
            [](const auto& a, const auto& b) { return NaturalLess(a.KernelName, b.KernelName); });
  // BusRelations becomes a multi-string: the DevPath of each other terminal on the same USB
  // device, each ended by NUL, and then one more NUL. With ttyUSB0 and ttyUSB1 on one device, each
  // names the other and ends in "\0\0". A terminal alone on its device keeps it empty.
  for (auto& port : Ports) {
    if (port.UsbDevPath.empty()) continue;
    for (const auto& other : Ports) {
      if (&other == &port || other.UsbDevPath != port.UsbDevPath) continue;
      port.BusRelations += other.DevPath;
      port.BusRelations += '\0';
    }
    if (!port.BusRelations.empty()) port.BusRelations += '\0';
  }
}

// --- The files below a root

std::string BaseName(const fs::path& Link) {
  std::error_code error;
  // On error read_symlink yields an empty path, so the name is empty and matches no subsystem or
  // driver.
  return fs::read_symlink(Link, error).filename().string();
}

// The driver of the first device above the terminal that has one. The serial
// core's own port and controller devices are skipped: their driver is the core's.
std::string DriverAbove(fs::path Device, const fs::path& Devices) {
  std::error_code error;
  // Climbs parent folders only while strictly below sys/devices, so the walk stops before it and
  // never leaves the root.
  for (; Device.string().starts_with(Devices.string()) && Device != Devices;
       Device = Device.parent_path()) {
    if (!fs::is_symlink(Device / "driver", error)) continue;
    // Devices of the serial-base subsystem are passed over even though they have a driver link.
    if (BaseName(Device / "subsystem") == "serial-base") continue;
    return BaseName(Device / "driver");
  }
  return {};
}

// The USB device above a terminal's hardware, found as udev finds it: the first
// device of the usb subsystem whose kind is a whole device, not one interface.
fs::path UsbDeviceAbove(fs::path Device, const fs::path& Devices) {
  for (; Device.string().starts_with(Devices.string()) && Device != Devices;
       Device = Device.parent_path()) {
    if (BaseName(Device / "subsystem") != "usb") continue;
    std::ifstream uevent(Device / "uevent");
    // The line must match exactly; a usb device of interface type is passed over and the climb
    // goes on.
    for (std::string line; std::getline(uevent, line);)
      if (line == "DEVTYPE=usb_device") return Device;
  }
  return {};
}

// The number of a character device from its "dev" file, "188:0".
uint64_t DeviceNumberOf(const std::string& Text) {
  unsigned major = 0, minor = 0;
  // Anything other than two numbers around ':', such as an empty file, gives device number 0.
  if (std::sscanf(Text.c_str(), "%u:%u", &major, &minor) != 2) return 0;
  return makedev(major, minor);
}

// The record udev keeps of a character device: "E:KEY=value" properties and
// "S:link" links below /dev.
void ReadUdevRecord(PortDeviceInfo& Info, const fs::path& Record) {
  std::ifstream in(Record);
  std::map<std::string, std::string> properties;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("E:")) {
      const size_t equals = line.find('=');
      // The key runs from after "E:" to the first '=', so a value may itself hold '='. A repeated
      // key keeps its last value.
      if (equals != std::string::npos)
        properties[line.substr(2, equals - 2)] = line.substr(equals + 1);
    } else if (line.starts_with("S:")) {
      // Link lines are relative to /dev; TakeLink keeps only a by-id one.
      TakeLink(Info, "/dev/" + line.substr(2));
    }
  }
  TakeProperties(Info, [&](const char* key) {
    const auto found = properties.find(key);
    return found == properties.end() ? std::string() : found->second;
  });
}

// --- libudev

std::string DriverAbove(udev_device* Tty) {
  // Starts at the parent, so a driver bound to the terminal itself is never taken.
  for (udev_device* d = udev_device_get_parent(Tty); d; d = udev_device_get_parent(d)) {
    const char* driver = udev_device_get_driver(d);
    if (driver && UdevText(udev_device_get_subsystem(d)) != "serial-base") return driver;
  }
  return {};
}

PortDeviceInfo ReadUdevDevice(udev_device* Tty) {
  PortDeviceInfo info;
  info.DevPath = UdevText(udev_device_get_devpath(Tty));
  info.KernelName = UdevText(udev_device_get_sysname(Tty));
  info.SysPath = UdevText(udev_device_get_syspath(Tty));
  const std::string node = UdevText(udev_device_get_devnode(Tty));
  // A device without a node in udev gets /dev/ and its kernel name, the form the file route always
  // uses.
  info.Path = node.empty() ? "/dev/" + info.KernelName : node;
  info.Present =
      !IsPlaceholderUart(info.KernelName, UdevText(udev_device_get_sysattr_value(Tty, "type")));
  info.Driver = DriverAbove(Tty);
  info.Subsystem = UdevText(udev_device_get_subsystem(Tty));
  info.DeviceNumber = udev_device_get_devnum(Tty);
  // Owned by the terminal's record.
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(Tty, "usb", "usb_device"))
    info.UsbDevPath = UdevText(udev_device_get_devpath(usb));
  TakeProperties(
      info, [&](const char* key) { return UdevText(udev_device_get_property_value(Tty, key)); });
  udev_list_entry* link;
  udev_list_entry_foreach(link, udev_device_get_devlinks_list_entry(Tty)) {
    TakeLink(info, UdevText(udev_list_entry_get_name(link)));
  }
  return info;
}

std::optional<std::vector<PortDeviceInfo>> ListByUdev() {
  UdevPtr<udev> context(udev_new());
  // nullopt, here and below, tells ListPortDevices to fall back to reading the files.
  if (!context) return std::nullopt;
  UdevPtr<udev_enumerate> scan(udev_enumerate_new(context.get()));
  if (!scan || udev_enumerate_add_match_subsystem(scan.get(), "tty") < 0 ||
      udev_enumerate_scan_devices(scan.get()) < 0)
    return std::nullopt;
  std::vector<PortDeviceInfo> ports;
  udev_list_entry* entry;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan.get())) {
    const char* sysPath = udev_list_entry_get_name(entry);
    // Consoles and pseudo-terminals, most of the list, are passed over unread.
    if (std::string_view(sysPath).find("/devices/virtual/") != std::string_view::npos) continue;
    UdevPtr<udev_device> tty(udev_device_new_from_syspath(context.get(), sysPath));
    // A device that cannot be opened from its path is left out; the others are still listed.
    if (!tty) continue;  // gone meanwhile
    ports.push_back(ReadUdevDevice(tty.get()));
  }
  Finish(ports);
  return ports;
}

}  // namespace

// Compares runs of digits as numbers and other bytes one by one, so "ttyUSB2" sorts before
// "ttyUSB10". Only the first 18 digits of a run are compared, which keeps stoull in range. Runs of
// equal value such as "01" and "1" count as equal, and the comparison goes on after them.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) &&
        std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      const unsigned long long x = std::stoull(a.substr(i, std::min<size_t>(ei - i, 18)));
      const unsigned long long y = std::stoull(b.substr(j, std::min<size_t>(ej - j, 18)));
      if (x != y) return x < y;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // Once one side runs out, the side with fewer bytes left is less: a proper prefix sorts first,
  // and two exhausted sides are not less either way.
  return a.size() - i < b.size() - j;
}

// Splits at NULs and stops at the first empty entry, so the double NUL that ends a multi-string
// ends the join. "a\0b\0\0" joined with ", " gives "a, b". Text without a NUL is one entry.
std::string JoinMultiString(std::string_view Chars, std::string_view Separator) {
  std::string joined;
  size_t start = 0;
  while (start < Chars.size()) {
    const size_t end = std::min(Chars.find('\0', start), Chars.size());
    if (end == start) break;
    if (start > 0) joined += Separator;
    joined += Chars.substr(start, end - start);
    start = end + 1;
  }
  return joined;
}

int UartIndex(const std::string& name) {
  // Accepts "ttyS" followed by one to six digits, so stoi cannot overflow: "ttyS12" gives 12,
  // while "ttyS" and "ttySAC0" give -1.
  if (name.rfind("ttyS", 0) != 0 || name.size() == 4 || name.size() > 10) return -1;
  for (size_t i = 4; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
  return std::stoi(name.substr(4));
}

bool IsPlaceholderUart(const std::string& KernelName, const std::string& TypeText) {
  if (UartIndex(KernelName) < 0) return false;
  try {
    // Only a type that reads as the number 0 marks a placeholder. An empty or non-numeric type
    // throws inside stoi and leaves the port present.
    return std::stoi(TypeText) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<PortDeviceInfo> ReadPortDeviceFiles(const std::string& Root) {
  // Paths inside are compared with the root as the links resolve them.
  const fs::path root = fs::weakly_canonical(Root.empty() ? "/" : Root);
  const fs::path classFolder = root / "sys/class/tty";
  const fs::path devices = fs::weakly_canonical(root / "sys/devices");
  std::vector<PortDeviceInfo> ports;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(classFolder, error)) {
    const fs::path& folder = entry.path();
    // Consoles and pseudo-terminals have no device behind them.
    if (!fs::is_symlink(folder / "device", error)) continue;
    PortDeviceInfo info;
    info.KernelName = folder.filename().string();
    info.Path = "/dev/" + info.KernelName;
    // udev's DevPath: where the device sits below sys.
    const auto devPath = [&](const fs::path& real) {
      const std::string relative = real.lexically_relative(root).string();
      return relative.starts_with("sys/") ? relative.substr(3) : std::string();
    };
    const fs::path real = fs::weakly_canonical(folder, error);
    info.SysPath = "/" + real.lexically_relative(root).string();
    info.DevPath = devPath(real);
    info.Present = !IsPlaceholderUart(info.KernelName, ReadLine(folder / "type"));
    const fs::path hardware = fs::weakly_canonical(folder / "device", error);
    info.Driver = DriverAbove(hardware, devices);
    // Always the folder name "tty", the subsystem the libudev route matches.
    info.Subsystem = classFolder.filename().string();
    const fs::path usb = UsbDeviceAbove(hardware, devices);
    if (!usb.empty()) info.UsbDevPath = devPath(usb);
    std::string record = ReadLine(folder / "dev");
    info.DeviceNumber = DeviceNumberOf(record);
    // udev names a character device's record "c<major>:<minor>".
    record.insert(0, 1, 'c');
    ReadUdevRecord(info, root / "run/udev/data" / record);
    ports.push_back(std::move(info));
  }
  Finish(ports);
  return ports;
}

std::vector<PortDeviceInfo> ListPortDevices(const std::string& Root) {
  // A given root is only ever read as files, even when libudev is available.
  if (!Root.empty()) return ReadPortDeviceFiles(Root);
  if (auto ports = ListByUdev()) return std::move(*ports);
  return ReadPortDeviceFiles("/");
}

std::vector<SerialPortInfo> ListSerialPorts(const std::string& SysClassTty) {
  std::vector<SerialPortInfo> uarts, others;
  // An unreadable folder gives an empty list.
  DIR* dir = ::opendir(SysClassTty.c_str());
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string folder = SysClassTty + "/" + name;
    struct stat st;
    // Virtual terminals and pseudo-terminals have no device behind them.
    if (::lstat((folder + "/device").c_str(), &st) != 0) continue;
    SerialPortInfo info{name, "/dev/" + name, 0};
    const int uart = UartIndex(name);
    if (uart >= 0) {
      // Placeholder UARTs are left out here, while ListPortDevices keeps them with Present false.
      if (IsPlaceholderUart(name, ReadLine(folder + "/type"))) continue;
      // UART numbers start at 1: ttyS0 is 1 and ttyS3 is 4.
      info.Number = uart + 1;
      uarts.push_back(info);
    } else {
      others.push_back(info);
    }
  }
  ::closedir(dir);
  std::sort(uarts.begin(), uarts.end(),
            [](const auto& a, const auto& b) { return a.Number < b.Number; });
  std::sort(others.begin(), others.end(),
            [](const auto& a, const auto& b) { return NaturalLess(a.KernelName, b.KernelName); });
  // The other terminals are numbered in natural name order from 4097: ttyACM0 is 4097, ttyUSB0 is
  // 4098.
  int next = 4097;
  for (auto& info : others) info.Number = next++;
  // UARTs come first, in number order, and then the other terminals.
  uarts.insert(uarts.end(), others.begin(), others.end());
  return uarts;
}

}  // namespace vx
