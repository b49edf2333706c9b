#include "vxgsm_parse.h"

#include "vxatcmd.h"
#include "vxatcmd_text.h"

namespace vx::gsm {

namespace {

constexpr int32_t kMissingCount = -1;
constexpr int32_t kUsualMaxQuality = 31;

int32_t NumberOr(std::string_view s, int column, int32_t def) {
  return vx::at::IntField(ExtractField(s, column), def);
}

// What follows the first line break (CR, and the LF after it) of a collected
// two-line notification, trimmed.
std::string_view SecondLine(std::string_view text) {
  const size_t cr = text.find('\r');
  if (cr == std::string_view::npos || cr + 2 > text.size()) return {};
  return vx::at::Trim(text.substr(cr + 2));
}

}  // namespace

std::string StripReplyPrefix(std::string_view text) {
  std::string_view s = vx::at::Trim(text);
  if (!s.empty() && s.front() == '+') {
    const size_t colon = s.find(':');
    s = colon == std::string_view::npos ? std::string_view() : s.substr(colon + 1);
  }
  return std::string(vx::at::Trim(s));
}

MemoryState ParseCpms(std::string_view text, bool queryForm) {
  const std::string s = StripReplyPrefix(text);
  MemoryState state;
  int column = 1;
  for (MemoryUse& memory : state.memories) {
    if (queryForm) memory.name = ExtractField(s, column++);
    memory.used = NumberOr(s, column++, kMissingCount);
    memory.total = NumberOr(s, column++, kMissingCount);
  }
  return state;
}

BatteryInfo ParseCbc(std::string_view text, int chargingColumn, int levelColumn) {
  const std::string s = StripReplyPrefix(text);
  BatteryInfo info;
  if (chargingColumn != 0) info.charging = ExtractField(s, chargingColumn) == "1";
  if (levelColumn != 0) info.level = NumberOr(s, levelColumn, 0);
  return info;
}

SignalInfo ParseCsq(std::string_view text, int qualityColumn, int maxQuality) {
  SignalInfo info;
  info.maxQuality = maxQuality != 0 ? maxQuality : kUsualMaxQuality;
  if (qualityColumn == 0) return info;
  const int32_t quality = NumberOr(StripReplyPrefix(text), qualityColumn, 0);
  info.quality = quality > info.maxQuality ? 0 : quality;
  return info;
}

TGsmPinStatus ParseCpin(std::string_view text) {
  struct Rule {
    std::string_view substring;
    TGsmPinStatus status;
  };
  static constexpr Rule kRules[] = {
      {" ERROR:", pinError},           {": READY\r", pinReady},         {": SIM PIN\r", pinPIN},
      {": SIM PUK\r", pinPUK},         {": SIM PIN2\r", pinPIN2},       {": SIM PUK2\r", pinPUK2},
      {": PH-SIM PIN\r", pinPhSimPIN}, {": PH-NET PIN\r", pinPhNetPIN},
  };
  for (const Rule& r : kRules)
    if (text.find(r.substring) != std::string_view::npos) return r.status;
  return pinUnknown;
}

std::optional<StoredSmsRecord> ParseCmgr(std::string_view reply) {
  static constexpr std::string_view kPrefix = "+CMGR:";
  const std::vector<std::string> lines = vx::at::SplitLines(reply);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = vx::at::Trim(lines[i]);
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    StoredSmsRecord record;
    record.status = vx::at::IntField(ExtractField(line.substr(kPrefix.size()), 1), -1);
    for (size_t k = i + 1; k < lines.size() && record.pdu.empty(); ++k)
      record.pdu = vx::at::Trim(lines[k]);
    if (record.pdu.empty() || record.pdu == "OK") return std::nullopt;
    return record;
  }
  return std::nullopt;
}

std::optional<StoredSmsRecord> ParseCmglItem(std::string_view text) {
  StoredSmsRecord record;
  record.index = vx::at::IntField(ExtractField(text, 1), 1);
  record.status = vx::at::IntField(ExtractField(text, 2), -1);
  record.pdu = SecondLine(text);
  if (record.pdu.empty()) return std::nullopt;
  return record;
}

SmsLocation ParseCmti(std::string_view text) {
  return {ExtractField(text, 1), vx::at::IntField(ExtractField(text, 2), 1)};
}

std::string ParseDirectPdu(std::string_view text) {
  return std::string(SecondLine(text));
}

int32_t ParseCmgs(std::string_view text) {
  return vx::at::IntField(ExtractField(text, 1), 0);
}

}  // namespace vx::gsm
