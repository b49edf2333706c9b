// The short message and its PDU: encoding, decoding and the cutting of long
// texts into concatenated parts.
#include <vxcommlib/pdu/vxgsmpdu.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "vxgsmpdu_p.h"

using namespace vx::pdu;

namespace {

constexpr int kUserDataOctets = 140;
constexpr int kUserDataSeptets = 160;
constexpr uint8_t kFirstOctetHeader = 0x40;

// The elements of the user data header the codec knows, each an identifier
// octet, a length octet and the data of that length.
// A part of a long message: reference, part count, part number.
constexpr int kUdhConcat8 = 0x00;
constexpr int kUdhConcat8Length = 3;
// Application ports of one octet each: destination, source.
constexpr int kUdhPort8 = 0x04;
constexpr int kUdhPort8Length = 2;
// Application ports of two octets each: destination, source.
constexpr int kUdhPort16 = 0x05;
constexpr int kUdhPort16Length = 4;

// Largest text of one part without a header: characters for 7-bit and UCS2,
// octets for 8-bit. pcAuto is only seen before a text was prepared, and is
// then written as UCS2.
int LargestText(TvxPduCoding coding) {
  switch (coding) {
    case pc7bit:
      return kUserDataSeptets;
    case pc8bit:
      return kUserDataOctets;
    default:
      return kUserDataOctets / 2;
  }
}

int HeaderSeptets(int u) {
  return (8 * u + 6) / 7;
}

// The units of text a part carries behind a header of u octets, given the
// capacity maxLen that the cutting computed. A 7-bit text starts on the septet
// boundary after the header, so the fill costs the difference to a whole group.
// The result is also held to what the user data can carry: the plain formula
// lets a 16-bit port header on a single 7-bit part, or any header without
// automatic cutting, run past 140 octets.
int CutLength(TvxPduCoding coding, int maxLen, int u) {
  int capacity = 0;
  switch (coding) {
    case pc7bit:
      if (u % 7 != 0) maxLen += u % 7 - 7;
      capacity = kUserDataSeptets - HeaderSeptets(u);
      break;
    case pc8bit:
      capacity = kUserDataOctets - u;
      break;
    default:
      capacity = (kUserDataOctets - u) / 2;
      break;
  }
  return std::clamp(maxLen, 1, capacity);
}

bool IsLeadUnit(char c) {
  return static_cast<uint8_t>(c) == 27;
}
bool IsLeadUnit(char16_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}

// The length of the part that starts at `start` with room for m units. A part
// ends one unit early rather than separate an escape from its character or the
// halves of a surrogate pair: either half alone decodes to nothing or garbage.
template <typename Unit>
size_t PartLength(std::basic_string_view<Unit> units, size_t start, size_t m) {
  const size_t rest = units.size() - start;
  if (rest <= m) return rest;
  if (m > 1 && IsLeadUnit(units[start + m - 1])) return m - 1;
  return m;
}

template <typename Unit>
int CountParts(std::basic_string_view<Unit> units, size_t m) {
  int count = 0;
  for (size_t start = 0; start < units.size(); start += PartLength(units, start, m)) ++count;
  return count;
}

// Part k (from 1) of the text cut into parts of at most m units.
template <typename Unit>
std::basic_string_view<Unit> PartOf(std::basic_string_view<Unit> units, int k, size_t m) {
  size_t start = 0;
  for (int i = 1; i < k && start < units.size(); ++i) start += PartLength(units, start, m);
  if (start >= units.size()) return {};
  return units.substr(start, PartLength(units, start, m));
}

// A two-digit number with its digits swapped, as time stamps write them.
uint8_t SwappedDecimal(int n) {
  return static_cast<uint8_t>((n % 10) << 4 | (n / 10 % 10));
}

// Relative validity period in days -> its octet. The tiny offset keeps a value
// decoded from an octet from landing just below its step and encoding as the
// octet before; the range is clamped because the octet can say nothing else.
uint8_t RelativeValidity(double days) {
  if (std::isnan(days)) days = 0;
  constexpr double kNudge = 1e-9;
  double octet;
  if (days < 0.5)
    octet = std::trunc(days * 288 + kNudge) - 1;
  else if (days < 1)
    octet = std::trunc((days - 0.5) * 48 + kNudge) + 143;
  else if (days < 31)
    octet = std::trunc(days + 166 + kNudge);
  else
    octet = std::trunc(days / 7 + 192 + kNudge);
  return static_cast<uint8_t>(std::clamp(octet, 0.0, 255.0));
}

double RelativeValidityDays(uint8_t b) {
  if (b <= 143) return (b + 1) / 288.0;
  if (b <= 167) return (b - 143) / 48.0 + 0.5;
  if (b <= 196) return b - 166;
  return (b - 192) * 7.0;
}

// Date-times from 0001-01-01 to 9999-12-31; anything else is written as 0.
vx::DateTimeParts SafeDecodeDateTime(TDateTime value) {
  if (!std::isfinite(value) || value < -693593.0 || value >= 2958466.0) value = 0;
  return vx::DecodeDateTime(value);
}

// The alphabet a data coding scheme names, group by group; reserved codings
// read as the default alphabet, as receivers are to treat them.
TvxPduCoding CodingOfDcs(uint8_t dcs) {
  switch (dcs >> 4) {
    case 0x8:
    case 0x9:
    case 0xA:
    case 0xB:
    case 0xC:  // message waiting, discard
    case 0xD:  // message waiting, store
      return pc7bit;
    case 0xE:  // message waiting, store, UCS2
      return pc16bit;
    case 0xF:  // message class; bit 3 is reserved
      return dcs & 0x04 ? pc8bit : pc7bit;
    default:  // general, also when marked for automatic deletion
      switch (dcs >> 2 & 0x03) {
        case 1:
          return pc8bit;
        case 2:
          return pc16bit;
        default:
          return pc7bit;
      }
  }
}

// A flash message is one of class 0. Only the general groups (where bit 4
// says the class bits count) and group F carry a class; in the
// message-waiting groups bit 4 is the indication's sense.
bool IsClassZero(uint8_t dcs) {
  const bool general = (dcs & 0xC0) == 0;
  const bool automaticDeletion = (dcs & 0xC0) == 0x40;
  const bool classGroup = (dcs & 0xF0) == 0xF0;
  const bool classMeaningful = ((general || automaticDeletion) && (dcs & 0x10)) || classGroup;
  return classMeaningful && (dcs & 0x03) == 0;
}

// Bits of a status report's parameter indicator.
constexpr uint8_t kPiPid = 0x01;
constexpr uint8_t kPiDcs = 0x02;
constexpr uint8_t kPiUserData = 0x04;
// Phones fill the unused tail of a stored report with this octet.
constexpr uint8_t kPiPadding = 0xFF;

std::string_view TrimPdu(std::string_view s) {
  while (!s.empty() && static_cast<uint8_t>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<uint8_t>(s.back()) <= ' ') s.remove_suffix(1);
  // Some phones put a filler in front of a stored PDU.
  constexpr std::string_view kFiller = "000000FF";
  if (s.size() >= kFiller.size() &&
      std::equal(kFiller.begin(), kFiller.end(), s.begin(),
                 [](char a, char b) { return a == (b >= 'a' && b <= 'z' ? b - 'a' + 'A' : b); }))
    s.remove_prefix(kFiller.size());
  return s;
}

}  // namespace

TvxPduSms::TvxPduSms(bool aIncoming) {
  Clear();
  fIncoming = aIncoming;
  fCoding = pcAuto;
  if (!aIncoming) {
    fTTLType = ttlOffset;
    fTTLValue = 4.0;
  }
}

void TvxPduSms::Clear() {
  fPhone.clear();
  fServiceCenter.clear();
  fPhoneType = 0;
  fServiceCenterType = 0;
  fText.clear();
  fDateTime = 0;
  fPartCount = 1;
  fPartNumber = 1;
  fPartId = 0;
  fIsEmpty = true;
  fAutoCutText = false;
  fReportStatus = 0;
  fRefId = 0;
  fReport = false;
  fAlert = false;
  fPortType = ppNone;
  fPortSrc = 0;
  fPortDest = 0;
  fDamaged = false;
  fDamagedNeed = 0;
}

void TvxPduSms::Assign(const TvxPduSms* aSrc) {
  if (aSrc == nullptr || aSrc == this) return;
  // Member by member, the decoded fields too: a received part copied without
  // its concatenation element or its report fields reads as another message.
  TvxPduSms::operator=(*aSrc);
}

void TvxPduSms::SetText(std::u16string_view v) {
  fText = v;
  fIsEmpty = fText.empty();
  PrepareText();
}

void TvxPduSms::PrepareText() {
  if (fCoding == pcAuto) fCoding = DetectCoding(fText);
  if (fCoding == pc7bit) {
    fText7bit.clear();
    AppendTextToGsm(fText7bit, fText);
  }
  if (!fAutoCutText) return;
  // With ports, the header's length octet and the port element.
  const int portOctets = fPortType == pp8bit    ? 1 + 2 + kUdhPort8Length
                         : fPortType == pp16bit ? 1 + 2 + kUdhPort16Length
                                                : 0;
  fPartMaxLen = LargestText(fCoding) - portOctets;
  const int single = CutLength(fCoding, fPartMaxLen, portOctets);
  const size_t length = fCoding == pc7bit ? fText7bit.size() : fText.size();
  if (length <= static_cast<size_t>(single)) {
    fPartCount = 1;
    return;
  }
  // The concatenation element, plus the header's length octet when no port
  // element already brought it.
  const int concatOctets = 2 + kUdhConcat8Length + (portOctets == 0 ? 1 : 0);
  fPartMaxLen -= concatOctets;
  const auto each = static_cast<size_t>(CutLength(fCoding, fPartMaxLen, portOctets + concatOctets));
  fPartCount = fCoding == pc7bit ? CountParts(std::string_view(fText7bit), each)
                                 : CountParts(std::u16string_view(fText), each);
}

uint8_t TvxPduSms::GetFirstOctet() {
  if (!fIsHeader && (fPartCount > 1 || fPortType != ppNone)) fIsHeader = true;
  uint8_t fo = 0;
  if (!fIncoming) {
    static constexpr uint8_t kValidityBits[] = {0x00, 0x10, 0x08, 0x18};
    fo = 0x01 | kValidityBits[fTTLType & 3];
  } else {
    if (!fNotLast) fo |= 0x04;
    if (fReport) fo |= 0x02;
  }
  if (fConfirm) fo |= 0x20;
  if (fIsHeader) fo |= kFirstOctetHeader;
  return fo;
}

void TvxPduSms::SetFirstOctet(uint8_t aFo) {
  const int type = aFo & 0x03;
  fIncoming = type == 3 || (aFo & 0x01) == 0;
  fIsHeader = aFo & 0x40;
  fReport = aFo & 0x02;
  fConfirm = aFo & 0x20;
  fNotLast = !(aFo & 0x04);
  if ((aFo & 0x18) == 0x18)
    fTTLType = ttlAbs;
  else if (aFo & 0x08)
    fTTLType = ttlExt;
  else if (aFo & 0x10)
    fTTLType = ttlOffset;
  else
    fTTLType = ttlNone;
}

int TvxPduSms::BuildUDH(uint8_t (&udh)[16]) const {
  int n = 1;
  if (fPortType == pp8bit) {
    for (int v : {kUdhPort8, kUdhPort8Length, fPortDest & 0xFF, fPortSrc & 0xFF})
      udh[n++] = static_cast<uint8_t>(v);
  } else if (fPortType == pp16bit) {
    for (int v : {kUdhPort16, kUdhPort16Length, fPortDest >> 8 & 0xFF, fPortDest & 0xFF,
                  fPortSrc >> 8 & 0xFF, fPortSrc & 0xFF})
      udh[n++] = static_cast<uint8_t>(v);
  }
  if (fPartCount > 1) {
    for (int v :
         {kUdhConcat8, kUdhConcat8Length, fPartId & 0xFF, fPartCount & 0xFF, fPartNumber & 0xFF})
      udh[n++] = static_cast<uint8_t>(v);
  }
  if (n == 1) return 0;
  udh[0] = static_cast<uint8_t>(n - 1);
  return n;
}

int TvxPduSms::PartTextLength(int u) const {
  return CutLength(fCoding, fPartMaxLen > 0 ? fPartMaxLen : LargestText(fCoding), u);
}

void TvxPduSms::AppendTimeField(std::string& out, TDateTime value, bool absolute) const {
  if (!absolute) {
    AppendHexOctet(out, RelativeValidity(value));
    return;
  }
  const vx::DateTimeParts t = SafeDecodeDateTime(value);
  for (int n : {t.Year % 100, t.Month, t.Day, t.Hour, t.Minute, t.Second})
    AppendHexOctet(out, SwappedDecimal(n));
  // Quarter hours; the sign goes in bit 3, so 79 is the most the octet holds.
  const int quarters = std::min(std::abs(fGmtMinutes) / 15, 79);
  AppendHexOctet(out, SwappedDecimal(quarters) | (fGmtMinutes < 0 ? 0x08 : 0x00));
}

std::string TvxPduSms::GetAsPDU() {
  if (fPartCount > vx::kMaxPduParts) return {};
  std::string out;
  out.reserve(size_t{2} * (12 + 2 + 12 + 3 + 7 + 1 + kUserDataOctets));
  AppendAddress(out, fServiceCenter, true);

  uint8_t udh[16];
  const int u = BuildUDH(udh);
  uint8_t fo = GetFirstOctet();
  // No header is written when no port and no concatenation needs one (a
  // decoded header of unknown elements is not kept); the indicator alone would
  // make the receiver read the text's first octets as a header.
  if (u == 0) fo &= static_cast<uint8_t>(~kFirstOctetHeader);
  AppendHexOctet(out, fo);
  if (!fIncoming || IsStatusReport()) AppendHexOctet(out, fRefId);
  const size_t phoneAt = out.size();
  AppendAddress(out, fPhone, false);
  // Unlike the service centre's, this length counts digits, so the type octet
  // is there even when there are none; phones reject the address without it.
  if (out.size() - phoneAt == 2) out += "81";

  if (IsStatusReport()) {
    AppendTimeField(out, fDateTime, true);
    AppendTimeField(out, fReportDateTime, true);
    AppendHexOctet(out, fReportStatus);
    fIsEmpty = false;
    return out;
  }

  out += "00";  // protocol identifier
  const auto m = static_cast<size_t>(PartTextLength(u));
  const int k = fAutoCutText ? std::max(fPartNumber, 1) : 1;
  std::string_view gsmPart;
  std::u16string_view textPart;
  uint8_t dcs = fAlert ? 0x10 : 0x00;
  int udl = u;
  if (fCoding == pc7bit) {
    gsmPart = PartOf(std::string_view(fText7bit), k, m);
    udl = HeaderSeptets(u) + static_cast<int>(gsmPart.size());
  } else {
    textPart = PartOf(std::u16string_view(fText), k, m);
    dcs |= fCoding == pc8bit ? 0x04 : 0x08;
    udl += static_cast<int>(textPart.size()) * (fCoding == pc8bit ? 1 : 2);
  }
  AppendHexOctet(out, dcs);

  if (fIncoming)
    AppendTimeField(out, fDateTime, true);
  else if (fTTLType != ttlNone)
    AppendTimeField(out, fTTLValue, fTTLType != ttlOffset);

  AppendHexOctet(out, static_cast<uint8_t>(udl));
  for (int i = 0; i < u; ++i) AppendHexOctet(out, udh[i]);
  if (fCoding == pc7bit) {
    const int phase = u % 7;
    AppendPackedSeptets(out, gsmPart, phase, phase != 0);
  } else if (fCoding == pc8bit) {
    AppendBytesHex(out, textPart);
  } else {
    AppendUcs2Hex(out, textPart);
  }
  fIsEmpty = false;
  return out;
}

TDateTime TvxPduSms::DecodeTimeField(const HexReader& s, int& p) {
  if (fIncoming || fTTLType == ttlExt || fTTLType == ttlAbs) {
    int n[6];
    for (int i = 0; i < 6; ++i) n[i] = SemiOctetToInt(s.Octet(p + 2 * i));
    const uint8_t zone = s.Octet(p + 12);
    const int quarters = (zone & 0x07) * 10 + (zone >> 4);
    fGmtMinutes = (zone & 0x08 ? -15 : 15) * quarters;
    fGmt = fGmtMinutes / 60;
    p += 14;
    vx::DateTimeParts parts;
    parts.Year = n[0] <= 90 ? 2000 + n[0] : 1900 + n[0];
    parts.Month = n[1];
    parts.Day = n[2];
    parts.Hour = n[3];
    parts.Minute = n[4];
    parts.Second = n[5];
    TDateTime value = 0;
    return vx::TryEncodeDateTime(parts, value) ? value : 0;
  }
  if (fTTLType == ttlOffset) {
    const uint8_t b = s.Octet(p);
    p += 2;
    return RelativeValidityDays(b);
  }
  return 0;
}

TDateTime TvxPduSms::DecodeTimeField(std::string_view s, int& p) {
  return DecodeTimeField(HexReader(s, false), p);
}

int TvxPduSms::ParseUDH(const HexReader& s, int p) {
  const int end = p + 2 + 2 * s.Octet(p);
  // The known elements are read with their standard lengths whatever their
  // length octet says; every step moves at least four characters.
  for (int q = p + 2; q < end;) {
    switch (s.Octet(q)) {
      case kUdhConcat8:
        fPartId = s.Octet(q + 4);
        fPartCount = s.Octet(q + 6);
        fPartNumber = s.Octet(q + 8);
        q += 2 * (2 + kUdhConcat8Length);
        break;
      case kUdhPort8:
        fPortType = pp8bit;
        fPortDest = s.Octet(q + 4);
        fPortSrc = s.Octet(q + 6);
        q += 2 * (2 + kUdhPort8Length);
        break;
      case kUdhPort16:
        fPortType = pp16bit;
        fPortDest = s.Octet(q + 4) << 8 | s.Octet(q + 6);
        fPortSrc = s.Octet(q + 8) << 8 | s.Octet(q + 10);
        q += 2 * (2 + kUdhPort16Length);
        break;
      default:
        q += 4 + 2 * s.Octet(q + 2);
        break;
    }
  }
  return end;
}

int TvxPduSms::ParseUDH(std::string_view s, int p) {
  return ParseUDH(HexReader(s, false), p);
}

void TvxPduSms::SetAsPDU(std::string_view aPDU) {
  fError = true;
  Clear();
  fPID = 0;
  fDCS = 0;
  fText7bit.clear();
  const HexReader s(TrimPdu(aPDU), true);
  const int length = s.Length();
  if (length < 4) return;
  // Whether the field ending at position `end` lies inside the PDU; a field
  // that does not is read as far as it goes and marks the message.
  const auto within = [&](int end) {
    if (end > length && !fDamaged) {
      fDamaged = true;
      fDamagedNeed = (end + 1) / 2;
    }
    return end <= length;
  };

  int p = 3;
  const int scLength = s.Octet(1);
  if (scLength != 0) within(2 + 2 * scLength);
  if (scLength != 0 && scLength < length) {
    fServiceCenterType = s.Octet(3);
    AppendDecodedAddress(fServiceCenter, s, 5, 2 * scLength - 2, fServiceCenterType);
    p = 3 + 2 * scLength;
  }

  fFo = s.Octet(p);
  SetFirstOctet(fFo);
  p += 2;
  const bool statusReport = IsStatusReport();
  if (!fIncoming || statusReport) {
    fRefId = s.Octet(p);
    p += 2;
  }

  const int digits = s.Octet(p);
  if (digits == 0) {
    p += 4;  // an empty address still has its type octet
  } else {
    const int hexDigits = digits + (digits & 1);
    within(p + 3 + hexDigits);
    if (digits < length) {
      fPhoneType = s.Octet(p + 2);
      AppendDecodedAddress(fPhone, s, p + 4, hexDigits, fPhoneType);
      p += 4 + hexDigits;
    }
  }

  if (!statusReport) {
    fPID = s.Octet(p);
    fDCS = s.Octet(p + 2);
    p += 4;
  }

  const TDateTime stamp = DecodeTimeField(s, p);
  if (fIncoming)
    fDateTime = stamp;
  else
    fTTLValue = stamp;

  bool hasUserData = true;
  if (statusReport) {
    fReportDateTime = DecodeTimeField(s, p);
    fReportStatus = s.Octet(p);
    p += 2;
    within(p - 1);
    // The optional fields follow only as the indicator names them.
    uint8_t pi = 0;
    if (p < length) {
      pi = s.Octet(p);
      p += 2;
    }
    if (pi == kPiPadding) pi = 0;
    if (pi & kPiPid) {
      fPID = s.Octet(p);
      p += 2;
    }
    if (pi & kPiDcs) {
      fDCS = s.Octet(p);
      p += 2;
    }
    hasUserData = pi & kPiUserData;
  }
  fAlert = IsClassZero(fDCS);
  fCoding = CodingOfDcs(fDCS);

  if (hasUserData) {
    const int udl = s.Octet(p);
    within(p + 1);
    p += 2;
    const int octets = fCoding == pc7bit ? (7 * udl + 7) / 8 : udl;
    // The user data ends where its length says: what a phone pads after it
    // is no text.
    const int last = p - 1 + 2 * octets;
    within(last);
    int u = 0;
    if (fIsHeader) {
      u = s.Octet(p) + 1;
      // Phones store an empty draft with the header bit set and no header.
      if (udl != 0 && u > octets) fDamaged = true;
      p = ParseUDH(s, p);
    }
    if (fCoding == pc7bit) {
      const int phase = u % 7;
      const int septets = std::max(udl - HeaderSeptets(u), 0);
      AppendUnpackedSeptets(fText7bit, s, p, septets + (phase != 0 ? 1 : 0), phase);
      AppendGsmToText(fText, fText7bit);
    } else if (fCoding == pc8bit) {
      AppendBytesText(fText, s, p, last);
    } else {
      AppendUcs2Text(fText, s, p, last);
    }
  }
  fError = false;
  fIsEmpty = false;
}

namespace {

// Type of number in bits 6..4 of the type of address: 001 is international.
std::u16string ShownNumber(const std::u16string& number, uint8_t typeOfAddress) {
  const bool international = (typeOfAddress & 0x70) == 0x10;
  if (!international || number.empty() || number.front() == u'+') return number;
  return u'+' + number;
}

}  // namespace

std::u16string TvxPduSms::ShownPhone() const {
  return ShownNumber(fPhone, fPhoneType);
}

std::u16string TvxPduSms::ShownServiceCenter() const {
  return ShownNumber(fServiceCenter, fServiceCenterType);
}

std::u16string TvxPduSms::ReportText() const {
  if (!IsStatusReport()) return {};
  // A fixed day-first form rather than the user's locale: the standard library
  // offers no portable short date format, and the line is read by people.
  const vx::DateTimeParts t = SafeDecodeDateTime(fDateTime);
  char stamp[32];
  const int n = std::snprintf(stamp, sizeof stamp, "%02d.%02d.%04d %02d:%02d:%02d", t.Day, t.Month,
                              t.Year, t.Hour, t.Minute, t.Second);
  std::u16string out = u"REPORT: Sms is Delivered to ";
  out += ShownPhone();
  out += u" at ";
  out.append(stamp, stamp + std::max(n, 0));
  return out;
}
