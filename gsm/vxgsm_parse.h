// Parsers of the GSM component's device replies: pure functions of the reply
// text, so that each is tested and fuzzed without a component or a device.
// The component's members of the same purpose call these and store the result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum TGsmPinStatus {
  pinUnknown,
  pinError,
  pinReady,
  pinPIN,
  pinPUK,
  pinPIN2,
  pinPUK2,
  pinPhSimPIN,
  pinPhNetPIN
};

namespace vx::gsm {

// The reply without its "+XXXX:" prefix, trimmed.
std::string StripReplyPrefix(std::string_view text);

// One message memory of the memory state reply; a missing or non-numeric count is -1.
struct MemoryUse {
  std::string name;  // empty when the reply does not name it
  int32_t used = -1;
  int32_t total = -1;
  bool operator==(const MemoryUse&) const = default;
};

// The read, write and special memories, in that order.
struct MemoryState {
  std::array<MemoryUse, 3> memories;
};

// The memory state reply: the query form ("AT+CPMS?") names each memory before
// its counts, the set form ("AT+CPMS=...") gives the counts only.
MemoryState ParseCpms(std::string_view text, bool queryForm);

// The battery reply; a field is read only when its 1-based column is given (not 0).
struct BatteryInfo {
  std::optional<bool> charging;
  std::optional<int32_t> level;  // 0 when the field is not a number
};
BatteryInfo ParseCbc(std::string_view text, int chargingColumn, int levelColumn);

// The signal reply. A quality above the maximum (99: the device cannot measure)
// reads as 0, no signal to show.
struct SignalInfo {
  std::optional<int32_t> quality;  // 0 when the field is not a number
  int32_t maxQuality = 31;
};
// maxQuality 0 stands for the usual scale, 0 to 31.
SignalInfo ParseCsq(std::string_view text, int qualityColumn, int maxQuality);

// The PIN status reply, whole (its CRs included): the CR after the status keeps
// "SIM PIN" from matching "SIM PIN2"; a reply cut off before it is unknown.
TGsmPinStatus ParseCpin(std::string_view text);

}  // namespace vx::gsm
