// What the tool's message commands share: arguments that name a coding or
// carry text, and one stored or received message shown as a line for people
// or as one JSON object.
#pragma once

#include <string>
#include <vector>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include <vxcommlib/pdu/vxsmsassembly.h>

namespace vx::cli {

// "7bit", "8bit" or "ucs2".
const char* CodingName(TvxPduCoding coding);
// auto|7bit|8bit|ucs2; throws UsageError otherwise.
TvxPduCoding ParseCoding(const std::string& value);
// Throws UsageError naming `what` when value is not valid UTF-8.
std::u16string Utf16Argument(const std::string& value, const std::string& what);
// A number to send to or call: digits with an optional leading "+", at least
// one digit. Throws UsageError naming `what` otherwise.
std::u16string NumberArgument(const std::string& value, const std::string& what);
// Throws UsageError naming the first character of TEXT, and its position,
// that a forced 7-bit or 8-bit coding cannot carry: the codec would send "?"
// or the low byte in its place.
void RequireCodingFits(std::u16string_view text, TvxPduCoding coding);

// Storage status names of the listing: unread, read, unsent, sent.
const char* StatusName(int status);

// One message as the tool shows it: a single part, a joined long message, or
// what has come of one so far.
struct MessageEntry {
  std::vector<int> indexes;  // where the device stores its parts; empty when delivered directly
  std::string memory;        // empty when delivered directly or stored in more than one memory
  // The memory of each index when the parts lie in more than one; else empty.
  std::vector<std::string> memories;
  int status = -1;                   // storage status; -1 when the device gave none
  const TvxPduSms* first = nullptr;  // the lowest part there: kind, sender, time, coding
  std::u16string text;
  // Concatenation: the reference, the part count, the parts there and those
  // missing. A part read alone names its own number in `part`.
  bool concatenated = false;
  int ref = 0;
  int count = 1;
  int have = 1;
  int part = 0;
  std::vector<int> missing;
  bool damaged = false;  // a part's fields ran past its PDU
};

MessageEntry EntryOf(const vx::SmsAssembly::Message& message, const std::string& memory);
// A part on its own: read from memory, or delivered directly (index 0).
MessageEntry EntryOfPart(const TvxPduSms& sms, int index, int status, const std::string& memory);

// One JSON object: index or indexes, memory (or memories, one per index), status, type, phone,
// text, timestamp, coding, parts, damaged (only when so); a status report adds ref, report_status
// and discharge_time. `event` (when not empty) comes first.
std::string EntryJson(const MessageEntry& entry, const std::string& event = {});
// One line for people.
std::string EntryLine(const MessageEntry& entry);

}  // namespace vx::cli
