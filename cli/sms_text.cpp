/*
 * Turns command-line text into checked UTF-16 and codings, and turns a stored or received message
 * into a MessageEntry, then into one JSON object or one line for people. EntryOf builds the entry
 * from a joined message of an assembly, EntryOfPart from a single PDU. Both keep only a pointer to
 * the first PDU, so an entry is usable only while that message or PDU lives. EntryJson and
 * EntryLine read the entry and that PDU; a status report shows its own fields instead of sender,
 * time and parts.
 */
#include "sms_text.h"

#include <cstdio>

#include <vxcommlib/platform/text.h>
#include "cli.h"
#include "cli_json.h"
#include "terminal_text.h"

namespace vx::cli {
namespace {

// Only incoming messages count as status reports, whatever Report() says of an outgoing one.
bool IsStatusReport(const TvxPduSms& sms) {
  return sms.Incoming() && sms.Report();
}

const char* TypeName(const TvxPduSms& sms) {
  if (IsStatusReport(sms)) return "status-report";
  return sms.Incoming() ? "deliver" : "submit";
}

// Comma-separated without spaces: {3, 5, 7} gives "3,5,7", an empty vector an empty string.
std::string Joined(const std::vector<int>& numbers) {
  std::string out;
  for (int n : numbers) out += (out.empty() ? "" : ",") + std::to_string(n);
  return out;
}

// The "part" key appears only for a part read alone (part above 0), "missing" only when parts are
// absent; ref, count and have are always written.
void ConcatenationJson(JsonWriter& json, const MessageEntry& e) {
  json.Key("parts").BeginObject();
  json.Key("ref").Int(e.ref);
  json.Key("count").Int(e.count);
  json.Key("have").Int(e.have);
  if (e.part) json.Key("part").Int(e.part);
  if (!e.missing.empty()) {
    json.Key("missing").BeginArray();
    for (int k : e.missing) json.Int(k);
    json.EndArray();
  }
  json.EndObject();
}

// A part read alone with part 2, count 3, ref 17 gives "[part 2 of 3, ref 17] "; a joined message
// with have 2, count 3, missing {3} gives "[2/3 parts, ref 17, missing 3] ". The trailing space
// parts it from the text EntryLine appends.
std::string ConcatenationText(const MessageEntry& e) {
  std::string out = "[";
  if (e.part)
    out += "part " + std::to_string(e.part) + " of " + std::to_string(e.count);
  else
    out += std::to_string(e.have) + "/" + std::to_string(e.count) + " parts";
  out += ", ref " + std::to_string(e.ref);
  if (!e.part && !e.missing.empty()) out += ", missing " + Joined(e.missing);
  return out + "] ";
}

}  // namespace

const char* CodingName(TvxPduCoding coding) {
  switch (coding) {
    case pc8bit:
      return "8bit";
    case pc16bit:
      return "ucs2";
    default:
      // A message without user data keeps pcAuto; its DCS 0 means 7-bit.
      return "7bit";
  }
}

// "ucs2" selects pc16bit, the name CodingName gives back for it; "auto" has no such return name.
TvxPduCoding ParseCoding(const std::string& value) {
  if (value == "auto") return pcAuto;
  if (value == "7bit") return pc7bit;
  if (value == "8bit") return pc8bit;
  if (value == "ucs2") return pc16bit;
  throw UsageError("--coding must be auto, 7bit, 8bit or ucs2, not \"" + value + "\".");
}

std::u16string Utf16Argument(const std::string& value, const std::string& what) {
  std::u16string text = vx::Utf8ToUtf16(value);
  // Valid UTF-8 comes back unchanged; a malformed sequence was replaced.
  if (vx::Utf16ToUtf8(text) != value) throw UsageError(what + " is not valid UTF-8.");
  return text;
}

// Only a forced 7-bit or 8-bit coding is checked, as auto and ucs2 carry any text. position counts
// characters, not UTF-16 units, so a surrogate pair counts once.
void RequireCodingFits(std::u16string_view text, TvxPduCoding coding) {
  if (coding != pc7bit && coding != pc8bit) return;
  size_t position = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    ++position;
    // A high surrogate followed by a low one is one character of two units; a lone surrogate is
    // taken as one unit and checked as it is.
    const bool pair = text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() &&
                      text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
    const std::u16string_view character = text.substr(i, pair ? 2 : 1);
    if (pair) ++i;
    // 7-bit asks DetectCoding whether the character alone stays in the GSM alphabet; 8-bit takes
    // one unit up to 0xFF, and no pair fits.
    const bool fits =
        coding == pc7bit ? DetectCoding(character) == pc7bit : !pair && character[0] <= 0xFF;
    if (fits) continue;
    // Rebuilds the code point from the pair: for D83D DE00, 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    const char32_t code =
        pair ? 0x10000 + ((char32_t{character[0]} - 0xD800) << 10) + (character[1] - 0xDC00)
             : character[0];
    char codeText[16];
    // %04X pads to at least four hex digits, so "é" reads U+00E9; the 16-byte buffer holds "U+"
    // and up to six digits.
    std::snprintf(codeText, sizeof codeText, "U+%04X", static_cast<unsigned>(code));
    throw UsageError(
        "TEXT character " + std::to_string(position) + ", \"" +
        TerminalText(vx::Utf16ToUtf8(std::u16string(character))) + "\" (" + codeText + "), " +
        (coding == pc7bit ? "is not in the GSM 7-bit alphabet"
                          : "does not fit in 8-bit data, which holds U+0000 to U+00FF") +
        "; use --coding ucs2 or auto.");
  }
}

// The UTF-8 check runs first, so a malformed value is reported as such before its form is judged.
std::u16string NumberArgument(const std::string& value, const std::string& what) {
  std::u16string number = Utf16Argument(value, what);
  // "+" alone is no number: a message or a call would go nowhere.
  if (number.find_first_of(u"0123456789") == std::u16string::npos || !IsPhoneNumber(number))
    throw UsageError(what + " must be digits with an optional leading +, not \"" + value + "\".");
  return number;
}

// Statuses 0 to 3 have names; -1 (none given) and any other value yield null, which callers take
// as no status to show.
const char* StatusName(int status) {
  static const char* const kNames[] = {"unread", "read", "unsent", "sent"};
  return status >= 0 && status < 4 ? kNames[status] : nullptr;
}

// Indexes of 0 or below are dropped, as a directly delivered part has index 0, and memory is kept
// only when some part has a place. The first part supplies status and the PDU pointer, so first
// points into message.
MessageEntry EntryOf(const vx::SmsAssembly::Message& message, const std::string& memory) {
  MessageEntry e;
  const vx::SmsAssembly::Part& first = message.First();
  for (int index : message.Indexes())
    if (index > 0) e.indexes.push_back(index);
  e.memory = e.indexes.empty() ? std::string() : memory;
  e.status = first.status;
  e.first = &first.sms;
  e.text = message.Text();
  e.concatenated = message.Concatenated();
  e.ref = message.ref;
  e.count = message.count;
  e.have = message.Have();
  e.missing = message.Missing();
  e.damaged = message.Damaged();
  return e;
}

// Only a PDU of more than one part gets concatenation fields and its own number in part, which
// makes EntryLine write the "part N of M" form.
MessageEntry EntryOfPart(const TvxPduSms& sms, int index, int status, const std::string& memory) {
  MessageEntry e;
  if (index > 0) {
    e.indexes = {index};
    e.memory = memory;
  }
  e.status = status;
  e.first = &sms;
  e.text = sms.Text();
  e.damaged = sms.Damaged();
  e.concatenated = sms.PartCount() > 1;
  if (e.concatenated) {
    e.ref = sms.PartId();
    e.count = sms.PartCount();
    e.part = sms.PartNumber();
  }
  return e;
}

// Keys follow a fixed order with event first; one index is written as "index", several as
// "indexes". A zero timestamp or discharge time is left out.
std::string EntryJson(const MessageEntry& e, const std::string& event) {
  const TvxPduSms& sms = *e.first;
  JsonWriter json;
  json.BeginObject();
  if (!event.empty()) json.Key("event").String(event);
  if (e.indexes.size() == 1) {
    json.Key("index").Int(e.indexes[0]);
  } else if (!e.indexes.empty()) {
    json.Key("indexes").BeginArray();
    for (int index : e.indexes) json.Int(index);
    json.EndArray();
  }
  if (!e.memory.empty()) json.Key("memory").String(e.memory);
  if (!e.memories.empty()) {
    json.Key("memories").BeginArray();
    for (const std::string& memory : e.memories) json.String(memory);
    json.EndArray();
  }
  if (const char* status = StatusName(e.status)) json.Key("status").String(status);
  json.Key("type").String(TypeName(sms));
  json.Key("phone").String(sms.ShownPhone());
  json.Key("text").String(e.text);
  if (sms.DateTime() != 0) json.Key("timestamp").String(FormatDateTime(sms.DateTime()));
  json.Key("coding").String(CodingName(sms.Coding()));
  if (e.concatenated) ConcatenationJson(json, e);
  if (e.damaged) json.Key("damaged").Bool(true);
  if (IsStatusReport(sms)) {
    json.Key("ref").Int(sms.RefId());
    json.Key("report_status").Int(sms.ReportStatus());
    if (sms.ReportDateTime() != 0)
      json.Key("discharge_time").String(FormatDateTime(sms.ReportDateTime()));
  }
  json.EndObject();
  return json.Text();
}

// Builds place, status, "damaged", direction and phone, time, parts and text, each present field
// followed by two spaces. A status report ends the line early with its report text, without
// sender, time or parts.
std::string EntryLine(const MessageEntry& e) {
  const TvxPduSms& sms = *e.first;
  std::string line;
  if (!e.memories.empty()) {
    // "ME 5 + SM 1,2": the places of the parts, memory by memory.
    for (size_t i = 0; i < e.indexes.size(); ++i) {
      // Needs one memory name per index; a repeated memory adds only a comma, a new one " + " and
      // its name.
      const bool sameMemory = i > 0 && e.memories[i] == e.memories[i - 1];
      line += sameMemory ? "," : (i > 0 ? " + " : "") + e.memories[i] + " ";
      line += std::to_string(e.indexes[i]);
    }
    line += "  ";
  } else if (!e.indexes.empty()) {
    line += e.memory + " " + Joined(e.indexes) + "  ";
  }
  if (const char* status = StatusName(e.status)) line += std::string(status) + "  ";
  if (e.damaged) line += "damaged  ";
  if (IsStatusReport(sms))
    return line + "report on message " + std::to_string(sms.RefId()) + ": " +
           TerminalText(vx::Utf16ToUtf8(sms.ReportText()));
  line +=
      (sms.Incoming() ? "from " : "to ") + TerminalText(vx::Utf16ToUtf8(sms.ShownPhone())) + "  ";
  if (sms.DateTime() != 0) line += FormatDateTime(sms.DateTime()) + "  ";
  if (e.concatenated) line += ConcatenationText(e);
  return line + TerminalText(vx::Utf16ToUtf8(e.text));
}

}  // namespace vx::cli
