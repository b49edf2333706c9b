// Owners of libudev's reference-counted objects, for the units that talk to udev.
#pragma once

#include <libudev.h>

#include <memory>
#include <string>

namespace vx {

struct UdevDeleter {
  void operator()(udev* p) const { udev_unref(p); }
  void operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
  void operator()(udev_monitor* p) const { udev_monitor_unref(p); }
  void operator()(udev_device* p) const { udev_device_unref(p); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// libudev gives null for a value a device does not have.
inline std::string UdevText(const char* s) {
  return s ? s : "";
}

}  // namespace vx
