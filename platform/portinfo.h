// What the device manager knows of the machine's serial ports: model, vendor,
// driver, serial number and stable link of every terminal with hardware behind it.
//
// On this machine it is asked through libudev. The same information is also read
// from the files udev keeps (sysfs, and the property records under run/udev/data)
// below any root folder: when udev cannot be reached, and for recorded port sets
// in tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// A serial port the machine has. Number: n + 1 for /dev/ttySn, 4097 and up for the
// others in natural name order.
struct SerialPortInfo {
  std::string KernelName;  // ttyUSB0
  std::string Path;        // /dev/ttyUSB0
  int Number = 0;
};
// The ports under a sysfs tty class folder that have a device behind them, by
// number. Placeholder UARTs (port type 0) are left out.
std::vector<SerialPortInfo> ListSerialPorts(const std::string& SysClassTty = "/sys/class/tty");

// One port as the device manager knows it.
struct PortDeviceInfo {
  std::string KernelName;    // ttyUSB0
  std::string Path;          // /dev/ttyUSB0
  std::string SysPath;       // /sys/devices/.../tty/ttyUSB0
  std::string DevPath;       // /devices/.../tty/ttyUSB0: where it sits in the device tree
  std::string Description;   // the model
  std::string Manufacturer;  // the vendor
  std::string Driver;        // the driver of the hardware: cdc_acm, option, serial, ...
  std::string SerialNumber;
  std::string ByIdLink;       // /dev/serial/by-id/..., which stays the same across plugging
  std::string Subsystem;      // tty: the class the kernel lists the terminal under
  uint64_t DeviceNumber = 0;  // of its character device (major and minor, as dev_t)
  // DevPath of the USB device the terminal belongs to: the modem or phone as a
  // whole, whose interfaces each may have a terminal. Empty when not on USB.
  std::string UsbDevPath;
  // The DevPath of every other terminal of the same USB device, in list order: each
  // ended by a zero character and the list by one more. Empty when there is none.
  std::string BusRelations;
  // False for the placeholders that the 8250 driver registers for UARTs that are not there.
  bool Present = true;
};

// The ports, in natural order of their kernel names. Root empty: this machine.
std::vector<PortDeviceInfo> ListPortDevices(const std::string& Root = "");

// The same from the files below Root ("/" for this machine).
std::vector<PortDeviceInfo> ReadPortDeviceFiles(const std::string& Root);

// The texts of a zero-separated list (BusRelations) with Separator between them.
// The list ends at an empty text (two zeros in a row) or at the end of Chars: "A",
// zero, "B", zero, zero gives "A;B" with ";"; "X", zero, zero gives "X".
std::string JoinMultiString(std::string_view Chars, std::string_view Separator);

// n for the UART ttySn, -1 for other terminals.
int UartIndex(const std::string& KernelName);
// Whether a ttyS terminal with this "type" file content is a placeholder UART.
bool IsPlaceholderUart(const std::string& KernelName, const std::string& TypeText);

// "ttyUSB2" before "ttyUSB10".
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace vx
