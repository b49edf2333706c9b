// The SMS codec: one short message (SMS-SUBMIT, SMS-DELIVER or SMS-STATUS-REPORT)
// and its hexadecimal PDU form, plus the character-set and octet conversions
// beneath it. Standard C++ only, so that the simulated phone and the tools can
// use it without the platform layer.
//
// Conventions shared by every function here:
// - A hex string is upper-case hexadecimal digits, two per octet, high nibble
//   first. Functions that read one take a 1-based character position, so the
//   next octet is two positions further. A digit that is missing or is not one
//   of 0-9, A-F reads as 0: readers never fail and never throw.
// - A GSM string holds one GSM 7-bit code (0..127) per byte; an extension
//   character is two bytes, 27 (escape) and its extension code.
// - Text is UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <vxcommlib/platform/vxdatetime.h>

namespace vx::pdu {
class HexReader;
}

enum TvxPduCoding : uint8_t { pcAuto, pc7bit, pc8bit, pc16bit };
enum TvxPduTTL : uint8_t { ttlNone, ttlOffset, ttlExt, ttlAbs };
enum TvxPduPort : uint8_t { ppNone, pp8bit, pp16bit };

// --- Character sets and octet conversions ------------------------------------

// The octet written by the characters at p and p+1 (0 when either is missing or
// is not an upper-case hex digit).
uint8_t HexToByte(std::string_view s, int p);
// The two-digit number of a swapped-nibble octet: "21" is 12.
int SemiOctetToInt(uint8_t v);
// Characters in neither the default table nor its extension become "?".
std::string TextToGsm(std::u16string_view text);
// An escape followed by a code outside the extension table, or at the end,
// yields nothing.
std::u16string GsmToText(std::string_view g);
// Packs septets least significant bit first. A phase f (0..6) makes the first
// character act as character f+1 of a group of eight, so that a text can start
// on the septet boundary after a user data header.
std::string PackSeptets(std::string_view g, int f);
// Unpacks n septets from position p; with a phase the first septet (the fill
// bits) is dropped.
std::string UnpackSeptets(std::string_view s, int p, int n, int f);
std::string TextToUcs2Hex(std::u16string_view text);
// SIMs put an octet 0x80 in front of UCS2 names, so that a field of an odd
// number of octets starting with it is read without it; in a field of whole
// UCS2 units that octet starts a character (U+80xx).
std::u16string Ucs2HexToText(std::string_view s, int p);
std::string BytesToHex(std::u16string_view text);
std::u16string HexToBytes(std::string_view s, int p);
// The PC code page 437, a terminal character set of some phones: the
// character of a byte, and the byte of a character (-1 when the page lacks it).
char16_t Cp437ToChar(uint8_t b);
int CharToCp437(char16_t c);
// Hexadecimal digits of either case only; the empty text counts.
bool IsHexText(std::string_view s);
// Digits with an optional leading "+"; the empty text counts.
bool IsPhoneNumber(std::u16string_view text);
// pc7bit when the default alphabet and its extension hold every character,
// pc16bit otherwise. Never pc8bit: phones show 8-bit data as garbage.
TvxPduCoding DetectCoding(std::u16string_view text);
// A complete address field (length, type, digits); "00" for an empty address.
std::string EncodeAddress(std::u16string_view text, bool aServiceCenter);
// n is the number of hex characters the digit field occupies, t the type of
// address. No "+" is added for international numbers.
std::u16string DecodeAddress(std::string_view s, int p, int n, int t);
// "yyyy/mm/dd,hh:nn" with any separators; 0 when it is not a valid date-time.
TDateTime TextToDateTime(std::u16string_view text);

namespace vx {

// Largest number of parts a concatenated message can have (one octet counts
// them); a longer text is refused.
inline constexpr int kMaxPduParts = 255;

}  // namespace vx

// --- The message ---------------------------------------------------------------

class TvxPduSms {
 public:
  explicit TvxPduSms(bool aIncoming = false);
  virtual ~TvxPduSms() = default;

  void Clear();
  // Copies every field of the message, the decoded ones included (parts and
  // their reference, report fields, direction, coding as prepared), so that
  // the copy reads and encodes as aSrc does. Nothing when aSrc is null.
  void Assign(const TvxPduSms* aSrc);

  // Reading encodes the part PartNumber (with AutoCutText, else the first);
  // an empty string when the text needs more than vx::kMaxPduParts parts.
  virtual std::string GetAsPDU();
  // Decodes; never throws. Error() tells whether the input was too short,
  // Damaged() whether a field said more than the PDU holds (what is there is
  // still decoded).
  virtual void SetAsPDU(std::string_view aPDU);
  std::string AsPDU() { return GetAsPDU(); }

  const std::u16string& Phone() const { return fPhone; }
  void SetPhone(std::u16string_view v) { fPhone = v; }
  const std::u16string& ServiceCenter() const { return fServiceCenter; }
  void SetServiceCenter(std::u16string_view v) { fServiceCenter = v; }
  // The numbers as people and scripts read them: an international one (by
  // the type of address decoded with it) with its "+", which Phone() and
  // ServiceCenter() leave out.
  std::u16string ShownPhone() const;
  std::u16string ShownServiceCenter() const;
  TDateTime DateTime() const { return fDateTime; }
  void SetDateTime(TDateTime v) { fDateTime = v; }
  int32_t PartNumber() const { return fPartNumber; }
  void SetPartNumber(int32_t v) { fPartNumber = v; }
  int32_t PartId() const { return fPartId; }
  void SetPartId(int32_t v) { fPartId = v; }
  bool Confirm() const { return fConfirm; }
  void SetConfirm(bool v) { fConfirm = v; }
  int32_t Tag() const { return fTag; }
  void SetTag(int32_t v) { fTag = v; }
  bool IsHeader() const { return fIsHeader; }
  void SetIsHeader(bool v) { fIsHeader = v; }

  const std::u16string& Text() const { return fText; }
  // Prepares the text: fixes the coding and computes the parts. Set Coding,
  // AutoCutText and the ports first.
  void SetText(std::u16string_view v);

  uint8_t PID() const { return fPID; }
  uint8_t DCS() const { return fDCS; }
  int32_t GMT() const { return fGmt; }
  int32_t PartCount() const { return fPartCount; }
  int32_t PartMaxLen() const { return fPartMaxLen; }
  bool Error() const { return fError; }
  bool Damaged() const { return fDamaged; }
  // For a damaged message: the octets its fields asked for, of which the PDU
  // held fewer (0 otherwise).
  int32_t DamagedNeed() const { return fDamagedNeed; }
  bool IsEmpty() const { return fIsEmpty; }

  TvxPduCoding Coding() const { return fCoding; }
  void SetCoding(TvxPduCoding v) { fCoding = v; }
  bool Incoming() const { return fIncoming; }
  void SetIncoming(bool v) { fIncoming = v; }
  bool Report() const { return fReport; }
  void SetReport(bool v) { fReport = v; }
  uint8_t ReportStatus() const { return fReportStatus; }
  void SetReportStatus(uint8_t v) { fReportStatus = v; }
  TDateTime ReportDateTime() const { return fReportDateTime; }
  void SetReportDateTime(TDateTime v) { fReportDateTime = v; }
  bool NotLast() const { return fNotLast; }
  void SetNotLast(bool v) { fNotLast = v; }
  TvxPduTTL TTLType() const { return fTTLType; }
  void SetTTLType(TvxPduTTL v) { fTTLType = v; }
  TDateTime TTLValue() const { return fTTLValue; }
  void SetTTLValue(TDateTime v) { fTTLValue = v; }
  bool AutoCutText() const { return fAutoCutText; }
  void SetAutoCutText(bool v) { fAutoCutText = v; }
  uint8_t RefId() const { return fRefId; }
  void SetRefId(uint8_t v) { fRefId = v; }
  bool Alert() const { return fAlert; }
  void SetAlert(bool v) { fAlert = v; }
  TvxPduPort PortType() const { return fPortType; }
  void SetPortType(TvxPduPort v) { fPortType = v; }
  int32_t PortSrc() const { return fPortSrc; }
  void SetPortSrc(int32_t v) { fPortSrc = v; }
  int32_t PortDest() const { return fPortDest; }
  void SetPortDest(int32_t v) { fPortDest = v; }

  // "REPORT: Sms is Delivered to <phone> at <time stamp>" for a status report,
  // empty otherwise.
  std::u16string ReportText() const;

  // Not properties of the message model, but what a reader of a decoded PDU
  // wants to see: the text in GSM codes, the first octet as received, and the
  // time zone to the quarter hour (GMT() holds whole hours only).
  const std::string& Text7bit() const { return fText7bit; }
  uint8_t FirstOctet() const { return fFo; }
  int32_t GmtMinutes() const { return fGmtMinutes; }

 protected:
  uint8_t GetFirstOctet();
  void SetFirstOctet(uint8_t aFo);
  TDateTime DecodeTimeField(std::string_view s, int& p);
  int ParseUDH(std::string_view s, int p);
  // The decoder reads through a reader that accepts either case of hex digit.
  TDateTime DecodeTimeField(const vx::pdu::HexReader& s, int& p);
  int ParseUDH(const vx::pdu::HexReader& s, int p);

  std::u16string fPhone;
  std::u16string fServiceCenter;
  // Types of address as decoded; 0 when not decoded from a PDU.
  uint8_t fPhoneType = 0;
  uint8_t fServiceCenterType = 0;
  std::u16string fText;
  std::string fText7bit;
  TDateTime fDateTime = 0;
  int32_t fGmt = 0;
  uint8_t fFo = 0;
  uint8_t fPID = 0;
  uint8_t fDCS = 0;
  int32_t fPartNumber = 1;
  int32_t fPartId = 0;
  int32_t fPartCount = 1;
  bool fError = false;
  bool fDamaged = false;
  int32_t fDamagedNeed = 0;
  TvxPduCoding fCoding = pcAuto;
  int32_t fTag = 0;
  bool fConfirm = false;
  bool fIsHeader = false;
  int32_t fPartMaxLen = 0;
  bool fIsEmpty = true;
  bool fIncoming = false;
  bool fNotLast = false;
  TDateTime fTTLValue = 0;
  TvxPduTTL fTTLType = ttlNone;
  bool fAutoCutText = false;
  bool fReport = false;
  uint8_t fReportStatus = 0;
  uint8_t fRefId = 0;
  TDateTime fReportDateTime = 0;
  bool fAlert = false;
  TvxPduPort fPortType = ppNone;
  int32_t fPortSrc = 0;
  int32_t fPortDest = 0;
  // The zone in minutes; fGmt is derived from it.
  int32_t fGmtMinutes = 0;

 private:
  bool IsStatusReport() const { return fIncoming && fReport; }
  void PrepareText();
  int BuildUDH(uint8_t (&udh)[16]) const;
  int PartTextLength(int u) const;
  void AppendTimeField(std::string& out, TDateTime value, bool absolute) const;
};
