/*
 * Turns the text of device replies into plain values for the GSM component, keeping no state
 * between calls. Fields are picked out with ExtractField and numbers read with vx::at::ParseInt,
 * so a field that does not parse comes back as none. Where devices differ, the driver's column
 * numbers say where each item stands. Phone book names are also decoded through the character set
 * the device was switched to. Dial replies are judged by their last non-blank line, using one
 * table that also gives CallEndText its words.
 */
#include <vxcommlib/gsm/vxgsm_parse.h>

#include <algorithm>

#include <vxcommlib/at/vxatcmd.h>
#include <vxcommlib/at/vxatcmd_text.h>
#include <vxcommlib/pdu/vxgsmpdu.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>

namespace vx::gsm {

namespace {

// Used only when the driver passes a maximum of 0.
constexpr int32_t kUsualMaxQuality = 31;

Number FieldNumber(std::string_view s, int column) {
  return vx::at::ParseInt(ExtractField(s, column));
}

// Column 0 gives {false, none}. Any other column is marked as asked even when its field holds no
// number, so a caller can tell "not asked" from "not understood".
ColumnNumber AskedNumber(std::string_view s, int column) {
  if (column == 0) return {};
  return {true, FieldNumber(s, column)};
}

// What follows the first line break (CR, and the LF after it) of a collected
// two-line notification, trimmed.
std::string_view SecondLine(std::string_view text) {
  // The two characters after the first CR are skipped without checking that the second is LF. For
  // example, "3,1\r\n0791..." gives "0791...", while text that ends at the CR or just after it
  // gives an empty view.
  const size_t cr = text.find('\r');
  if (cr == std::string_view::npos || cr + 2 > text.size()) return {};
  return vx::Trim(text.substr(cr + 2));
}

}  // namespace

std::string StripReplyPrefix(std::string_view text) {
  std::string_view s = vx::Trim(text);
  // A reply that starts with '+' but has no colon reduces to an empty string rather than to its
  // own text. Text without '+' is only trimmed.
  if (!s.empty() && s.front() == '+') {
    const size_t colon = s.find(':');
    s = colon == std::string_view::npos ? std::string_view() : s.substr(colon + 1);
  }
  return std::string(vx::Trim(s));
}

std::string ParseIdentity(std::string_view text, std::initializer_list<std::string_view> labels) {
  // Lines are tried in order and labels compared without case, so the first labelled line that
  // matches any label wins, even if a later line matches an earlier label.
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
  // The column counter runs across all three memories. In the query form each memory takes three
  // fields, so the write memory's name is field 4. In the set form each takes two, so its used
  // count is field 3.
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
  // Only the exact field "1" means charging; any other text reads as not charging. Column 0 leaves
  // the optional empty.
  if (chargingColumn != 0) info.charging = ExtractField(s, chargingColumn) == "1";
  info.level = AskedNumber(s, levelColumn);
  return info;
}

SignalInfo ParseCsq(std::string_view text, int qualityColumn, int maxQuality) {
  SignalInfo info;
  info.maxQuality = maxQuality != 0 ? maxQuality : kUsualMaxQuality;
  info.quality = AskedNumber(StripReplyPrefix(text), qualityColumn);
  // For example, 99 on the usual 0-31 scale becomes 0. A quality with no value is left as none.
  if (info.quality.value && *info.quality.value > info.maxQuality) info.quality.value = 0;
  return info;
}

TGsmPinStatus ParseCpin(std::string_view text) {
  struct Rule {
    std::string_view substring;
    TGsmPinStatus status;
  };
  // The first rule found wins, so an error marker anywhere beats any status. Each status ends in
  // CR so that ": SIM PIN\r" cannot match inside ": SIM PIN2\r".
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
  // Only the first "+CMGR:" line counts. Its PDU is the first non-blank line after it, and when
  // that line is the final "OK" the location is taken as empty.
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
  // Index and status are fields 1 and 2 of the text after the prefix. The PDU is whatever follows
  // the line break.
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
    // Only the text after the dash is handed to ParseInt, so "(1-250)" is read from its upper end.
    // The total counts as asked even if that text holds no number.
    if (const size_t dash = total.find('-'); dash != std::string::npos) total.erase(0, dash + 1);
    state.total = {true, vx::at::ParseInt(total)};
  }
  return state;
}

PhoneBookLimits ParseCpbrLimits(std::string_view text, int numberColumn, int textColumn) {
  return {AskedNumber(text, numberColumn), AskedNumber(text, textColumn)};
}

namespace {

// A driver column above this value marks a hex UCS-2 field, and column % 100 gives its position:
// 103 is field 3, hex-coded.
constexpr int kUcs2Column = 100;

// The SIM keeps a name it cannot hold in the GSM alphabet as "80" and UCS-2
// hex, and some devices hand that form out whatever the character set.
bool IsSimUcs2Form(std::string_view s) {
  // Requires "80" followed by whole groups of four hex digits. "800041" passes, since (6 - 2) % 4
  // == 0, while a bare "80" fails the size test.
  return s.size() > 2 && s.substr(0, 2) == "80" && (s.size() - 2) % 4 == 0 && IsHexText(s);
}

// The field of a record line that a driver column names, decoded.
std::u16string ColumnText(std::string_view s, int column) {
  if (column == 0) return {};
  const std::string field = ExtractField(s, column % kUcs2Column);
  return column > kUcs2Column ? Ucs2HexToText(field, 1) : vx::Utf8ToUtf16(field);
}

// The name field: in the character set the device was switched to. A column
// marked UCS-2 still takes the SIM's own form under another set.
std::u16string NameText(std::string_view s, int column, std::string_view charset) {
  if (column == 0) return {};
  const std::string field = ExtractField(s, column % kUcs2Column);
  // The SIM's own UCS-2 form is tested first. Next comes the device's set. If DecodeCharset does
  // not know the set, including the empty default, the column's own coding decides.
  if (column > kUcs2Column && charset != "UCS2" && IsSimUcs2Form(field))
    return Ucs2HexToText(field, 1);
  if (std::optional<std::u16string> text = DecodeCharset(charset, field)) return std::move(*text);
  return ColumnText(s, column);
}

}  // namespace

std::optional<std::u16string> DecodeCharset(std::string_view charset, std::string_view bytes) {
  if (charset == "UCS2") return Ucs2HexToText(bytes, 1);
  if (charset == "UTF-8") return vx::Utf8ToUtf16(bytes);
  if (charset == "GSM") {
    // GSM text carries 7-bit codes, so any byte with the top bit set becomes '?' before the GSM
    // table sees it.
    std::string codes(bytes);
    for (char& c : codes)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    return GsmToText(codes);
  }
  const bool latin1 = charset == "8859-1";
  const bool cp437 = charset == "PCCP437";
  if (!latin1 && !cp437 && charset != "IRA") return std::nullopt;
  std::u16string text;
  text.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // 8859-1 bytes map straight to code points. IRA keeps only bytes below 0x80, and PCCP437 looks
    // the others up in its table.
    if (b < 0x80 || latin1)
      text += static_cast<char16_t>(b);
    else
      text += cp437 ? Cp437ToChar(b) : u'?';
  }
  return text;
}

std::optional<std::string> CharsetSelected(std::string_view line, std::string_view current) {
  static constexpr std::string_view kPrefix = "AT+CSCS=";
  const std::string_view s = vx::Trim(line);
  // The prefix is compared without case, and a line holding nothing after "=" gives none.
  if (s.size() <= kPrefix.size() || !vx::EqualNoCase(s.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  std::string name = vx::Upper(vx::Trim(vx::Trim(s.substr(kPrefix.size())), '"'));
  // Under UCS2 the set's own name is sent hex-coded: twelve hex digits decode to a three-letter
  // name, which is then upper-cased.
  if (current == "UCS2" && !name.empty() && name.size() % 4 == 0 && IsHexText(name))
    name = vx::Upper(vx::Utf16ToUtf8(Ucs2HexToText(name, 1)));
  return name;
}

std::optional<PhoneBookItem> ParseCpbr(std::string_view text, const PhoneBookColumns& columns,
                                       std::string_view charset) {
  const std::string s = StripReplyPrefix(text);
  if (s.empty()) return std::nullopt;
  PhoneBookItem item;
  item.number = ColumnText(s, columns.number);
  item.text = NameText(s, columns.text, charset);
  // A line with neither number nor name is an empty location. Its index is read only after this
  // check.
  if (item.number.empty() && item.text.empty()) return std::nullopt;
  item.index = FieldNumber(s, columns.index);
  const std::u16string date = ColumnText(s, columns.date);
  // The date is converted only when present, so dateTime otherwise keeps 0.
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
  // Trailing blank lines are skipped, and a reply with no text at all means no reply came.
  auto last = std::find_if(lines.rbegin(), lines.rend(),
                           [](const std::string& l) { return !vx::Trim(l).empty(); });
  if (last == lines.rend()) return CallEnd::NoReply;
  const std::string_view line = vx::Trim(*last);
  // Error final lines are checked before the table, so an extended error line also counts as Error
  // even though it matches no entry.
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
  // Every CallEnd value has an entry in the table, so this fallback is reached only by a value
  // outside the enum.
  return "ERROR";
}

}  // namespace vx::gsm
