// A machine's ports as files: sys/class/tty entries linked into sys/devices, the
// drivers above them, and udev's property records under run/udev/data, laid out
// below a scratch folder as the kernel and udev lay them out.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vxtest {

// One terminal. Hardware: the device folders above it below sys/devices, outermost
// first, each "folder" or "folder=subsystem:driver". Empty hardware: a virtual one.
// Terminals are numbered 188:1, 188:2, ... in the order they are added.
struct TreePort {
  std::string name;                    // ttyUSB0
  std::vector<std::string> hardware;   // {"pci0000:00", "1-2:1.0=usb:option"}
  const char* uartType = nullptr;      // the "type" file of a UART
  std::vector<std::string> udev = {};  // "E:ID_MODEL=...", "S:serial/by-id/..."
};

class PortTree {
 public:
  PortTree()
      : root_(std::filesystem::temp_directory_path() /
              ("vx-ports-" + std::to_string(::getpid()) + "-" + std::to_string(++count_))) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "sys/class/tty");
  }
  explicit PortTree(const std::vector<TreePort>& Ports) : PortTree() {
    for (const auto& port : Ports) Add(port);
  }
  ~PortTree() { std::filesystem::remove_all(root_); }
  PortTree(const PortTree&) = delete;
  PortTree& operator=(const PortTree&) = delete;

  std::string Root() const { return root_.string(); }

  // The port is unplugged: its class entry goes, as the kernel takes it away.
  void Remove(const std::string& Name) { std::filesystem::remove(root_ / "sys/class/tty" / Name); }

  void Add(const TreePort& Port) {
    namespace fs = std::filesystem;
    fs::path device = root_ / "sys/devices";
    if (Port.hardware.empty()) device /= "virtual";
    for (const auto& level : Port.hardware) {
      const size_t equals = level.find('=');
      device /= level.substr(0, equals);
      // Ports on one controller share its folder.
      if (!fs::create_directories(device) || equals == std::string::npos) continue;
      const std::string kind = level.substr(equals + 1);
      const size_t colon = kind.find(':');
      const fs::path bus = root_ / "sys/bus" / kind.substr(0, colon);
      fs::create_directories(bus / "drivers" / kind.substr(colon + 1));
      fs::create_directory_symlink(fs::relative(bus, device), device / "subsystem");
      fs::create_directory_symlink(fs::relative(bus / "drivers" / kind.substr(colon + 1), device),
                                   device / "driver");
      // USB names its interfaces "1-2:1.0" after the device "1-2" they belong to.
      if (kind.substr(0, colon) == "usb")
        std::ofstream(device / "uevent")
            << (device.filename().string().find(':') == std::string::npos
                    ? "DEVTYPE=usb_device\n"
                    : "DEVTYPE=usb_interface\n");
    }
    const fs::path tty = device / "tty" / Port.name;
    fs::create_directories(tty);
    if (!Port.hardware.empty()) fs::create_directory_symlink("../..", tty / "device");
    const std::string number = std::to_string(188) + ":" + std::to_string(++minor_);
    std::ofstream(tty / "dev") << number << "\n";
    if (Port.uartType) std::ofstream(tty / "type") << Port.uartType << "\n";
    fs::create_directory_symlink(fs::relative(tty, root_ / "sys/class/tty"),
                                 root_ / "sys/class/tty" / Port.name);
    if (Port.udev.empty()) return;
    fs::create_directories(root_ / "run/udev/data");
    std::ofstream record(root_ / "run/udev/data" / ("c" + number));
    for (const auto& line : Port.udev) record << line << "\n";
  }

 private:
  inline static int count_ = 0;
  std::filesystem::path root_;
  int minor_ = 0;
};

}  // namespace vxtest
