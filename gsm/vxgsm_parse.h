// Parsers of the GSM component's device replies: pure functions of the reply
// text, so that each is tested and fuzzed without a component or a device.
// The component's members of the same purpose call these and store the result.
// A field that holds no number comes back as none: what stands in for it is
// the component's choice, and it can tell the reply was not understood.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <vxcommlib/platform/vxdatetime.h>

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

// The value of an identity answer (manufacturer, model, revision). Some
// devices answer in several labelled lines ("Manufacturer: ...", "Model: ...",
// "Revision: ...") or with the command's prefix ("+CGMM: ..."): the first line
// carrying one of `labels` gives the value, without its label. An answer
// without such a line stands as it is, trimmed.
std::string ParseIdentity(std::string_view text, std::initializer_list<std::string_view> labels);

// A number of a reply; none when its field is missing or holds something else.
using Number = std::optional<int32_t>;

// A number of a reply that a driver's column asks for.
struct ColumnNumber {
  bool asked = false;  // a column names the field (it is not 0)
  Number value;        // none when not asked too
  bool operator==(const ColumnNumber&) const = default;
};

// One message memory of the memory state reply.
struct MemoryUse {
  std::string name;  // empty when the reply does not name it
  Number used;
  Number total;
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
  ColumnNumber level;
};
BatteryInfo ParseCbc(std::string_view text, int chargingColumn, int levelColumn);

// The signal reply. A quality above the maximum (99: the device cannot measure)
// reads as 0, no signal to show.
struct SignalInfo {
  ColumnNumber quality;
  int32_t maxQuality = 31;
};
// maxQuality 0 stands for the usual scale, 0 to 31.
SignalInfo ParseCsq(std::string_view text, int qualityColumn, int maxQuality);

// The PIN status reply, whole (its CRs included): the CR after the status keeps
// "SIM PIN" from matching "SIM PIN2"; a reply cut off before it is unknown.
TGsmPinStatus ParseCpin(std::string_view text);

// --- Messages

// One stored message as reading or listing shows it.
struct StoredSmsRecord {
  Number index;     // of a listing entry; none for a read, whose reply has none
  Number status;    // 0 unread, 1 read, 2 unsent, 3 sent
  std::string pdu;  // hex, service-centre field first
};

// The whole reply to "AT+CMGR=n": the "+CMGR: stat,[alpha],length" line and the
// PDU line after it. None when the reply holds no message.
std::optional<StoredSmsRecord> ParseCmgr(std::string_view reply);

// A collected listing entry: what followed "+CMGL:" on its line
// (" index,stat,[alpha],length"), the line break, the PDU line and its CR.
// The PDU is empty when its line is missing: the entry's index still counts.
StoredSmsRecord ParseCmglItem(std::string_view text);

// Where a stored-message indication ("+CMTI:", "+CDSI:") says the message is:
// what followed the colon, ` "SM",3`.
struct SmsLocation {
  std::string memory;
  Number index;
};
SmsLocation ParseCmti(std::string_view text);

// A directly delivered message or status report ("+CMT:", "+CDS:"): what
// followed the colon, the line break and the PDU line; the PDU, trimmed
// (empty when there is no second line).
std::string ParseDirectPdu(std::string_view text);

// A send confirmation: what followed "+CMGS:" (normally a blank and the
// reference). The reference.
Number ParseCmgs(std::string_view text);

// --- Phone book

// What a memory reply says of a phone book: used and total locations. Fields
// are counted from the start of the reply, its "+CPBS:" prefix included, so
// field 1 of "+CPBS: \"SM\",12,250" is the prefix and the memory name; a total
// written as a range ("(1-250)") is its upper end. A column of 0 is not read.
struct PhoneBookState {
  ColumnNumber used;
  ColumnNumber total;
};
PhoneBookState ParseCpbs(std::string_view text, int usedColumn, int totalColumn);

// The longest number and name a memory takes, from the reply to "AT+CPBR=?"
// ("+CPBR: (1-250),40,18"), fields counted as for ParseCpbs.
struct PhoneBookLimits {
  ColumnNumber maxNumber;
  ColumnNumber maxText;
};
PhoneBookLimits ParseCpbrLimits(std::string_view text, int numberColumn, int textColumn);

// Where a record's items stand in a "+CPBR:" line, as the driver says: field
// numbers from 1 after the prefix, 0 for an item the line lacks, 100 more for a
// field written as hex-coded UCS-2 (an "80" before the hex is the SIM's marker).
struct PhoneBookColumns {
  int index = 0;
  int number = 0;
  int text = 0;
  int date = 0;
};

// One record as the device gives it.
struct PhoneBookItem {
  Number index;
  std::u16string number;
  std::u16string text;
  TDateTime dateTime = 0;  // the time of a call list entry; 0 when none or unreadable
};

// One "+CPBR:" line (the reply to reading one location, trimmed). None for an
// empty location: no line, or neither number nor name. The name is decoded in
// `charset`, the TE character set the device was switched to ("UCS2", "GSM",
// ...), when it is one DecodeCharset knows; otherwise its column decides.
std::optional<PhoneBookItem> ParseCpbr(std::string_view text, const PhoneBookColumns& columns,
                                       std::string_view charset = {});

// The character set a "AT+CSCS=..." line selects, upper case, from the line as
// sent; none for any other line. `current` is the set the device is in: under
// UCS2 the name itself goes hex-coded.
std::optional<std::string> CharsetSelected(std::string_view line, std::string_view current);

// Text the device wrote in a TE character set: GSM (the 7-bit codes, one per
// byte), UCS2 (hex), PCCP437, IRA (7 bits), 8859-1 or UTF-8. A byte that a 7-bit
// set lacks becomes "?". None for a set not among these.
std::optional<std::u16string> DecodeCharset(std::string_view charset, std::string_view bytes);

// --- Calls

// How a dial line ended: the call is up, one of the call result codes, an
// error, or no reply at all (a time-out, or no port).
enum class CallEnd { Connected, Busy, NoAnswer, NoCarrier, NoDialtone, Error, NoReply };

// The whole reply to a dial line: its last line decides.
CallEnd ParseDialReply(std::string_view reply);
// The result code as the device writes it ("BUSY", "NO ANSWER"), "OK" when
// connected, "ERROR", or "no reply".
const char* CallEndText(CallEnd end);

}  // namespace vx::gsm
