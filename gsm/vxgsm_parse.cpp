#include <vxcommlib/gsm/vxgsm_parse.h>

#include <algorithm>

#include <vxcommlib/at/vxatcmd.h>
#include <vxcommlib/at/vxatcmd_text.h>
#include <vxcommlib/pdu/vxgsmpdu.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>

namespace vx::gsm {

namespace {

constexpr int32_t kUsualMaxQuality = 31;

Number FieldNumber(std::string_view s, int column) {
  return vx::at::ParseInt(ExtractField(s, column));
}

ColumnNumber AskedNumber(std::string_view s, int column) {
  if (column == 0) return {};
  return {true, FieldNumber(s, column)};
}

// What follows the first line break (CR, and the LF after it) of a collected
// two-line notification, trimmed.
std::string_view SecondLine(std::string_view text) {
  const size_t cr = text.find('\r');
  if (cr == std::string_view::npos || cr + 2 > text.size()) return {};
  return vx::Trim(text.substr(cr + 2));
}

}  // namespace

std::string StripReplyPrefix(std::string_view text) {
  std::string_view s = vx::Trim(text);
  if (!s.empty() && s.front() == '+') {
    const size_t colon = s.find(':');
    s = colon == std::string_view::npos ? std::string_view() : s.substr(colon + 1);
  }
  return std::string(vx::Trim(s));
}

std::string ParseIdentity(std::string_view text, std::initializer_list<std::string_view> labels) {
  for (const std::string& line : vx::SplitLines(text)) {
    const std::string_view s = vx::Trim(line);
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view label = vx::Trim(s.substr(0, colon));
    for (std::string_view wanted : labels)
      if (vx::EqualNoCase(label, wanted)) return std::string(vx::Trim(s.substr(colon + 1)));
  }
  return std::string(vx::Trim(text));
}

MemoryState ParseCpms(std::string_view text, bool queryForm) {
  const std::string s = StripReplyPrefix(text);
  MemoryState state;
  int column = 1;
  for (MemoryUse& memory : state.memories) {
    if (queryForm) memory.name = ExtractField(s, column++);
    memory.used = FieldNumber(s, column++);
    memory.total = FieldNumber(s, column++);
  }
  return state;
}

BatteryInfo ParseCbc(std::string_view text, int chargingColumn, int levelColumn) {
  const std::string s = StripReplyPrefix(text);
  BatteryInfo info;
  if (chargingColumn != 0) info.charging = ExtractField(s, chargingColumn) == "1";
  info.level = AskedNumber(s, levelColumn);
  return info;
}

SignalInfo ParseCsq(std::string_view text, int qualityColumn, int maxQuality) {
  SignalInfo info;
  info.maxQuality = maxQuality != 0 ? maxQuality : kUsualMaxQuality;
  info.quality = AskedNumber(StripReplyPrefix(text), qualityColumn);
  if (info.quality.value && *info.quality.value > info.maxQuality) info.quality.value = 0;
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
  const std::vector<std::string> lines = vx::SplitLines(reply);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = vx::Trim(lines[i]);
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    StoredSmsRecord record;
    record.status = FieldNumber(line.substr(kPrefix.size()), 1);
    for (size_t k = i + 1; k < lines.size() && record.pdu.empty(); ++k)
      record.pdu = vx::Trim(lines[k]);
    if (record.pdu.empty() || record.pdu == "OK") return std::nullopt;
    return record;
  }
  return std::nullopt;
}

StoredSmsRecord ParseCmglItem(std::string_view text) {
  return {FieldNumber(text, 1), FieldNumber(text, 2), std::string(SecondLine(text))};
}

SmsLocation ParseCmti(std::string_view text) {
  return {ExtractField(text, 1), FieldNumber(text, 2)};
}

std::string ParseDirectPdu(std::string_view text) {
  return std::string(SecondLine(text));
}

Number ParseCmgs(std::string_view text) {
  return FieldNumber(text, 1);
}

PhoneBookState ParseCpbs(std::string_view text, int usedColumn, int totalColumn) {
  PhoneBookState state;
  state.used = AskedNumber(text, usedColumn);
  if (totalColumn != 0) {
    std::string total = ExtractField(text, totalColumn);
    if (const size_t dash = total.find('-'); dash != std::string::npos) total.erase(0, dash + 1);
    state.total = {true, vx::at::ParseInt(total)};
  }
  return state;
}

PhoneBookLimits ParseCpbrLimits(std::string_view text, int numberColumn, int textColumn) {
  return {AskedNumber(text, numberColumn), AskedNumber(text, textColumn)};
}

namespace {

constexpr int kUcs2Column = 100;

// The field of a record line that a driver column names, decoded.
std::u16string ColumnText(std::string_view s, int column) {
  if (column == 0) return {};
  const std::string field = ExtractField(s, column % kUcs2Column);
  return column > kUcs2Column ? Ucs2HexToText(field, 1) : vx::Utf8ToUtf16(field);
}

}  // namespace

std::optional<PhoneBookItem> ParseCpbr(std::string_view text, const PhoneBookColumns& columns) {
  const std::string s = StripReplyPrefix(text);
  if (s.empty()) return std::nullopt;
  PhoneBookItem item;
  item.number = ColumnText(s, columns.number);
  item.text = ColumnText(s, columns.text);
  if (item.number.empty() && item.text.empty()) return std::nullopt;
  item.index = FieldNumber(s, columns.index);
  const std::u16string date = ColumnText(s, columns.date);
  if (!date.empty()) item.dateTime = TextToDateTime(date);
  return item;
}

namespace {

struct CallEndName {
  CallEnd end;
  std::string_view text;
};

constexpr CallEndName kCallEndNames[] = {
    {CallEnd::Connected, "OK"},           {CallEnd::Busy, "BUSY"},
    {CallEnd::NoAnswer, "NO ANSWER"},     {CallEnd::NoCarrier, "NO CARRIER"},
    {CallEnd::NoDialtone, "NO DIALTONE"}, {CallEnd::Error, "ERROR"},
    {CallEnd::NoReply, "no reply"},
};

}  // namespace

CallEnd ParseDialReply(std::string_view reply) {
  const std::vector<std::string> lines = vx::SplitLines(reply);
  auto last = std::find_if(lines.rbegin(), lines.rend(),
                           [](const std::string& l) { return !vx::Trim(l).empty(); });
  if (last == lines.rend()) return CallEnd::NoReply;
  const std::string_view line = vx::Trim(*last);
  if (vx::at::TypeFinalLine(line).IsError()) return CallEnd::Error;
  // "no reply" names the missing reply; a device that writes it said something.
  for (const CallEndName& n : kCallEndNames)
    if (n.end != CallEnd::NoReply && line == n.text) return n.end;
  // Anything else (a CONNECT of a data call, say) did not end in a known way.
  return CallEnd::Error;
}

const char* CallEndText(CallEnd end) {
  for (const CallEndName& n : kCallEndNames)
    if (n.end == end) return n.text.data();
  return "ERROR";
}

}  // namespace vx::gsm
