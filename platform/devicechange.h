// A device-change message, as device lists take it: what the host's hot-plug
// monitor (portmonitor.h) reports, without the monitor.
#pragma once

#include <string>

namespace vx {

// A device arrived or left, or the device tree changed in some other way.
enum class DeviceChangeEvent { Arrival, RemoveComplete, NodesChanged, Other };
enum class DeviceChangeType { Port, Volume, Other };
struct DeviceChange {
  DeviceChangeEvent Event = DeviceChangeEvent::Other;
  DeviceChangeType Type = DeviceChangeType::Other;
  std::string Node;  // the device node, such as /dev/ttyUSB0, when known
};

}  // namespace vx
