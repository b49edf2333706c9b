// The GSM 7-bit alphabet, septet packing, UCS2 and 8-bit octets, semi-octet
// addresses and the coding a text needs.
#include <algorithm>
#include <array>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include "vxgsmpdu_p.h"

namespace vx::pdu {
namespace {

// The upper half of the PC code page 437; the lower half is ASCII.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Indexed by a nibble value, so the hex written is always upper case.
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr uint8_t kEscape = 27;

// -1 for a character that is not a hex digit.
constexpr uint8_t kNoNibble = 0xFF;

// Every byte value maps to kNoNibble unless it is a hex digit; lower-case a-f are accepted only
// when anyCase is set.
constexpr std::array<uint8_t, 256> MakeNibbleTable(bool anyCase) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kNoNibble;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['A' + i] = static_cast<uint8_t>(10 + i);
    if (anyCase) t['a' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}
// HexReader::Octet picks one of these two tables by its case setting.
constexpr auto kUpperNibbles = MakeNibbleTable(false);
constexpr auto kAnyCaseNibbles = MakeNibbleTable(true);

// GSM code -> character, the GSM 03.38 default alphabet.
constexpr std::array<char16_t, 128> MakeDefaultTable() {
  // Starts as identity, so each code not listed in kDiffer (line feed, carriage return, ASCII
  // letters and digits) maps to the same code point; code 27 stays U+001B, though AppendGsmToText
  // handles the escape before it reaches the table.
  std::array<char16_t, 128> t{};
  for (int i = 0; i < 128; ++i) t[i] = static_cast<char16_t>(i);
  constexpr std::pair<uint8_t, char16_t> kDiffer[] = {
      {0x00, u'@'},      {0x01, u'\u00A3'}, {0x02, u'$'},      {0x03, u'\u00A5'}, {0x04, u'\u00E8'},
      {0x05, u'\u00E9'}, {0x06, u'\u00F9'}, {0x07, u'\u00EC'}, {0x08, u'\u00F2'}, {0x09, u'\u00C7'},
      {0x0B, u'\u00D8'}, {0x0C, u'\u00F8'}, {0x0E, u'\u00C5'}, {0x0F, u'\u00E5'}, {0x10, u'\u0394'},
      {0x11, u'_'},      {0x12, u'\u03A6'}, {0x13, u'\u0393'}, {0x14, u'\u039B'}, {0x15, u'\u03A9'},
      {0x16, u'\u03A0'}, {0x17, u'\u03A8'}, {0x18, u'\u03A3'}, {0x19, u'\u0398'}, {0x1A, u'\u039E'},
      {0x1C, u'\u00C6'}, {0x1D, u'\u00E6'}, {0x1E, u'\u00DF'}, {0x1F, u'\u00C9'}, {0x24, u'\u00A4'},
      {0x40, u'\u00A1'}, {0x5B, u'\u00C4'}, {0x5C, u'\u00D6'}, {0x5D, u'\u00D1'}, {0x5E, u'\u00DC'},
      {0x5F, u'\u00A7'}, {0x60, u'\u00BF'}, {0x7B, u'\u00E4'}, {0x7C, u'\u00F6'}, {0x7D, u'\u00F1'},
      {0x7E, u'\u00FC'}, {0x7F, u'\u00E0'},
  };
  for (const auto& [code, ch] : kDiffer) t[code] = ch;
  return t;
}
constexpr auto kGsmDefault = MakeDefaultTable();

// Extension code -> character; 0 where the code is not in the table.
constexpr std::array<char16_t, 128> MakeExtensionTable() {
  // Zero-filled, so 0 marks a code with no extension character; AppendGsmToText drops such codes
  // after an escape.
  std::array<char16_t, 128> t{};
  t[0x0A] = u'\f';
  t[0x14] = u'^';
  t[0x28] = u'{';
  t[0x29] = u'}';
  t[0x2F] = u'\\';
  t[0x3C] = u'[';
  t[0x3D] = u'~';
  t[0x3E] = u']';
  t[0x40] = u'|';
  t[0x65] = u'\u20AC';
  return t;
}
constexpr auto kGsmExtension = MakeExtensionTable();

// Character (U+0000..U+00FF) -> GSM code, kExtended | code for an extension
// character, kNoGsm when neither table has it. The few characters above U+00FF
// (Greek capitals, the euro sign) are looked up by GsmCodeOf.
constexpr uint16_t kNoGsm = 0xFFFF;
// A bit above every 7-bit code, so one uint16_t says both which table matched and which code: the
// euro sign is kExtended | 0x65.
constexpr uint16_t kExtended = 0x100;
// The extension pass runs first so the default pass overwrites any shared entry; the euro sign and
// the Greek capitals are skipped by the < 256 tests and left to GsmCodeOf.
constexpr std::array<uint16_t, 256> MakeReverseTable() {
  std::array<uint16_t, 256> t{};
  for (auto& v : t) v = kNoGsm;
  for (int code = 0; code < 128; ++code)
    if (kGsmExtension[code] != 0 && kGsmExtension[code] < 256)
      t[kGsmExtension[code]] = static_cast<uint16_t>(kExtended | code);
  // The default table wins over the extension.
  for (int code = 0; code < 128; ++code) {
    // U+001B would come back as an escape and swallow the next character.
    if (code == kEscape || kGsmDefault[code] >= 256) continue;
    t[kGsmDefault[code]] = static_cast<uint16_t>(code);
  }
  return t;
}
constexpr auto kToGsm = MakeReverseTable();

// Above U+00FF only the default codes 0x10..0x1A (all Greek capitals except 0x11, which is '_' and
// never matches) and the euro sign are GSM characters; anything else is kNoGsm.
uint16_t GsmCodeOf(char16_t c) {
  if (c < 256) return kToGsm[c];
  for (int code = 0x10; code <= 0x1A; ++code)
    if (kGsmDefault[code] == c) return static_cast<uint16_t>(code);
  return c == kGsmExtension[0x65] ? static_cast<uint16_t>(kExtended | 0x65) : kNoGsm;
}

// ASCII digits only; other Unicode digits are rejected.
bool IsDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

}  // namespace

// p is the position of the high digit, so both p and p+1 must be inside: for "1A", Octet(1) is
// 0x1A and Octet(2) is 0.
uint8_t HexReader::Octet(int p) const {
  if (p < 1 || p >= Length()) return 0;
  const auto& nibbles = anyCase_ ? kAnyCaseNibbles : kUpperNibbles;
  // The cast keeps a negative char from indexing before the table.
  const uint8_t hi = nibbles[static_cast<uint8_t>(s_[p - 1])];
  const uint8_t lo = nibbles[static_cast<uint8_t>(s_[p])];
  if (hi == kNoNibble || lo == kNoNibble) return 0;
  return static_cast<uint8_t>(hi << 4 | lo);
}

// Unlike Octet, the last position itself is readable; without anyCase the character comes back as
// it is, lower case included.
char HexReader::At(int p) const {
  if (p < 1 || p > Length()) return 0;
  const char c = s_[p - 1];
  return anyCase_ && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The result is always 1..length+1, where length+1 is the position just past the end, so a loop
// starting there runs zero times.
int ClampPosition(int p, int length) {
  if (p < 1) return 1;
  return p > length + 1 ? length + 1 : p;
}

void AppendHexOctet(std::string& out, uint8_t v) {
  out.push_back(kHexDigits[v >> 4]);
  out.push_back(kHexDigits[v & 0x0F]);
}

// An extension character becomes two bytes (escape, code), so the output can be longer than the
// text.
void AppendTextToGsm(std::string& out, std::u16string_view text) {
  for (char16_t c : text) {
    const uint16_t code = GsmCodeOf(c);
    if (code == kNoGsm) {
      out.push_back('?');
    } else if (code & kExtended) {
      out.push_back(static_cast<char>(kEscape));
      out.push_back(static_cast<char>(code & 0x7F));
    } else {
      out.push_back(static_cast<char>(code));
    }
  }
}

// An escape as the last byte leaves escaped set and adds nothing; a byte of 128 or more is not a
// GSM code and passes through as the character of that value.
void AppendGsmToText(std::u16string& out, std::string_view g) {
  bool escaped = false;
  for (char ch : g) {
    const auto code = static_cast<uint8_t>(ch);
    if (escaped) {
      escaped = false;
      if (code < 128 && kGsmExtension[code] != 0) out.push_back(kGsmExtension[code]);
    } else if (code == kEscape) {
      escaped = true;
    } else {
      out.push_back(code < 128 ? kGsmDefault[code] : static_cast<char16_t>(code));
    }
  }
}

// With f = 0, each group of eight characters fills seven octets: character i is shifted right by
// e-1 and the low bits of character i+1 fill the octet's top, e.g. octet 1 is s1 | s2<<7 and octet
// 7 is s7>>6 | s8<<1.
void AppendPackedSeptets(std::string& out, std::string_view g, int f, bool leadingBlank) {
  f &= 7;
  const int lead = leadingBlank ? 1 : 0;
  const int len = static_cast<int>(g.size()) + lead;
  // Character i (1-based) of the blank-prefixed text, 0 past the end.
  auto septet = [&](int i) -> unsigned {
    // Past the end the next septet is 0, so the last octet's unused high bits are zero.
    if (i > len) return 0;
    if (i <= lead) return ' ';
    return static_cast<uint8_t>(g[i - 1 - lead]) & 0x7Fu;
  };
  for (int i = 1; i <= len; ++i) {
    const int e = (i + f) % 8;
    // With e == 0 the whole character was already placed in the high seven bits of the previous
    // octet, so no octet is written for it.
    if (e == 0) continue;  // this character went into the previous octet
    AppendHexOctet(out, static_cast<uint8_t>((septet(i) >> (e - 1)) | (septet(i + 1) << (8 - e))));
  }
}

// The inverse of AppendPackedSeptets: n counts septets produced, the dropped fill septet included,
// and reading stops early at the string's end.
void AppendUnpackedSeptets(std::string& out, const HexReader& s, int p, int n, int f) {
  f &= 7;
  p = ClampPosition(p, s.Length());
  bool dropFill = f != 0;
  int produced = 0;
  auto produce = [&](unsigned septet) {
    ++produced;
    if (dropFill)
      dropFill = false;
    else
      out.push_back(static_cast<char>(septet & 0x7F));
  };
  unsigned carry = 0;
  for (int b = 1; p <= s.Length() && produced < n; ++b) {
    const int e = (b + f) % 8;
    // The eighth septet of a group was emitted with the seventh octet, so this step reads nothing
    // and does not advance p.
    if (e == 0) continue;  // a whole septet was left in the carry
    const unsigned d = s.Octet(p);
    // The low 8-e bits of this octet, shifted up, joined with the top e-1 bits of the previous
    // octet held in carry.
    produce(((d & (0xFFu >> e)) << (e - 1)) | (carry >> (9 - e)));
    carry = d;
    // The seventh octet of a group holds a whole septet in its top seven bits.
    if (e == 7 && produced < n) {
      produce(d >> 1);
      carry = 0;
    }
    p += 2;
  }
}

// Each UTF-16 unit is written high octet first; surrogate pairs go out as their two units
// unchanged.
void AppendUcs2Hex(std::string& out, std::u16string_view text) {
  for (char16_t c : text) {
    AppendHexOctet(out, static_cast<uint8_t>(c >> 8));
    AppendHexOctet(out, static_cast<uint8_t>(c & 0xFF));
  }
}

void AppendUcs2Text(std::u16string& out, const HexReader& s, int p, int last) {
  last = std::min(last, s.Length());
  if (last < 2) return;
  // Four hex digits per unit; a last unit with only its high octet present reads its low octet as
  // 0.
  for (int q = ClampPosition(p, last); q <= last; q += 4)
    out.push_back(static_cast<char16_t>(s.Octet(q) << 8 | s.Octet(q + 2)));
}

// Only the low byte of each character is kept; a character above U+00FF loses its high byte.
void AppendBytesHex(std::string& out, std::u16string_view text) {
  for (char16_t c : text) AppendHexOctet(out, static_cast<uint8_t>(c & 0xFF));
}

void AppendBytesText(std::u16string& out, const HexReader& s, int p, int last) {
  last = std::min(last, s.Length());
  // q < last guarantees both digits of the octet lie before last, so no half octet is read.
  for (int q = ClampPosition(p, last); q < last; q += 2) out.push_back(s.Octet(q));
}

// A numeric address is always written with type 91, with or without its "+". For "12345" the
// length octet is 05 as a destination (a digit count) and 04 as a service centre (type octet plus
// three digit octets); the digits go out as "2143F5".
void AppendAddress(std::string& out, std::u16string_view text, bool serviceCenter) {
  if (IsPhoneNumber(text)) {
    if (!text.empty() && text.front() == u'+') text.remove_prefix(1);
    const size_t digits = text.size();
    // Covers both the empty text and a lone "+".
    if (digits == 0) {
      out += "00";
      return;
    }
    AppendHexOctet(out, static_cast<uint8_t>(serviceCenter ? (digits + 1) / 2 + 1 : digits));
    out += "91";
    for (size_t i = 0; i < digits; i += 2) {
      out.push_back(i + 1 < digits ? static_cast<char>(text[i + 1]) : 'F');
      out.push_back(static_cast<char>(text[i]));
    }
    return;
  }
  // Alphanumeric: the length counts hex digits of the packed name, whatever
  // kind of address this is.
  std::string gsm;
  AppendTextToGsm(gsm, text);
  const size_t lengthAt = out.size();
  // Length placeholder and type D0; the length is patched once the packed size is known: "ABC"
  // packs to three octets, six hex digits, so it becomes "06D0".
  out += "00D0";
  AppendPackedSeptets(out, gsm, 0, false);
  const size_t hexDigits = out.size() - lengthAt - 4;
  out[lengthAt] = kHexDigits[(hexDigits >> 4) & 0x0F];
  out[lengthAt + 1] = kHexDigits[hexDigits & 0x0F];
}

void AppendDecodedAddress(std::u16string& out, const HexReader& s, int p, int n, int t) {
  if (n <= 0) return;
  // Any type with all of the 0xD0 bits set is read as an alphanumeric name.
  if ((t & 0xD0) == 0xD0) {
    const int octets = n / 2;
    std::string gsm;
    // n/2 octets hold octets*8/7 septets, rounded down: 7 octets give 8, 10 give 8+3 = 11.
    AppendUnpackedSeptets(gsm, s, p, octets / 7 * 8 + octets % 7, 0);
    AppendGsmToText(out, gsm);
    return;
  }
  // Semi-octets: each pair is written low digit first; an F fills an odd count.
  p = ClampPosition(p, s.Length());
  // An odd n leaves its last digit unread; a digit other than 0-9 or F is copied as it is.
  for (int i = 0; i + 1 < n; i += 2) {
    const char first = s.At(p + i);
    const char second = s.At(p + i + 1);
    // The second character of a pair is the earlier digit, so "21" yields "12"; an F filler or a
    // missing digit ends the number.
    if (second == 0 || second == 'F') return;
    out.push_back(static_cast<uint8_t>(second));
    if (first == 'F') return;
    out.push_back(static_cast<uint8_t>(first));
  }
}

}  // namespace vx::pdu

using namespace vx::pdu;

uint8_t HexToByte(std::string_view s, int p) {
  return HexReader(s, false).Octet(p);
}

// Neither nibble is checked: 0x90 is 9, and 0xF1 is 1*10+15 = 25.
int SemiOctetToInt(uint8_t v) {
  return (v & 0x0F) * 10 + (v >> 4);
}

std::string TextToGsm(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendTextToGsm(out, text);
  return out;
}

std::u16string GsmToText(std::string_view g) {
  std::u16string out;
  out.reserve(g.size());
  AppendGsmToText(out, g);
  return out;
}

std::string PackSeptets(std::string_view g, int f) {
  std::string out;
  // An upper bound: seven octets, fourteen digits, carry eight characters.
  out.reserve(g.size() * 2);
  AppendPackedSeptets(out, g, f, false);
  return out;
}

std::string UnpackSeptets(std::string_view s, int p, int n, int f) {
  std::string out;
  // Lower-case digits in s read as 0 here, unlike in the decoder.
  AppendUnpackedSeptets(out, HexReader(s, false), p, n, f);
  return out;
}

std::string TextToUcs2Hex(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 4);
  AppendUcs2Hex(out, text);
  return out;
}

std::u16string Ucs2HexToText(std::string_view s, int p) {
  const HexReader reader(s, false);
  std::u16string out;
  if (s.size() < 2) return out;
  // Octets from the clamped start to the end: "8000410042" from 1 is five octets, odd, so the
  // leading 0x80 is skipped and "0041", "0042" give "AB"; "80410042" is even and yields U+8041,
  // U+0042.
  const int octets =
      (static_cast<int>(s.size()) - ClampPosition(p, static_cast<int>(s.size())) + 1) / 2;
  if (octets % 2 == 1 && reader.Octet(p) == 0x80) p += 2;
  AppendUcs2Text(out, reader, p, reader.Length());
  return out;
}

std::string BytesToHex(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  AppendBytesHex(out, text);
  return out;
}

std::u16string HexToBytes(std::string_view s, int p) {
  std::u16string out;
  const HexReader reader(s, false);
  AppendBytesText(out, reader, p, reader.Length());
  return out;
}

// Accepts lower case although the public readers read it as 0.
bool IsHexText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  });
}

char16_t Cp437ToChar(uint8_t b) {
  return b < 0x80 ? static_cast<char16_t>(b) : kCp437High[b - 0x80];
}

int CharToCp437(char16_t c) {
  // Code points below 0x80, control characters included, map to themselves; the upper half is a
  // linear search.
  if (c < 0x80) return c;
  const auto* it = std::find(kCp437High.begin(), kCp437High.end(), c);
  return it == kCp437High.end() ? -1 : static_cast<int>(0x80 + (it - kCp437High.begin()));
}

// A "+" is accepted only as the first character; a lone "+" counts.
bool IsPhoneNumber(std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i)
    if (!IsDigit(text[i]) && !(i == 0 && text[i] == u'+')) return false;
  return true;
}

// The empty text yields pc7bit; with pc7bit, TextToGsm never needs its "?" substitute.
TvxPduCoding DetectCoding(std::u16string_view text) {
  for (char16_t c : text)
    if (GsmCodeOf(c) == kNoGsm) return pc16bit;
  return pc7bit;
}

std::string EncodeAddress(std::u16string_view text, bool aServiceCenter) {
  std::string out;
  AppendAddress(out, text, aServiceCenter);
  return out;
}

std::u16string DecodeAddress(std::string_view s, int p, int n, int t) {
  std::u16string out;
  AppendDecodedAddress(out, HexReader(s, false), p, n, t);
  return out;
}

TDateTime TextToDateTime(std::u16string_view text) {
  while (!text.empty() && text.front() <= u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() <= u' ') text.remove_suffix(1);
  // 1-based first character and width of each field; separators are ignored.
  auto field = [&](size_t first, size_t width) {
    // A field that runs past the text, or holds a non-digit, gives -1, which goes to
    // TryEncodeDateTime as it is.
    if (text.size() < first - 1 + width) return -1;
    int value = 0;
    for (size_t i = first - 1; i < first - 1 + width; ++i) {
      if (!IsDigit(text[i])) return -1;
      value = value * 10 + (text[i] - u'0');
    }
    return value;
  };
  vx::DateTimeParts parts;
  // For "yyyy/mm/dd,hh:nn" the fields start at 1, 6, 9, 12 and 15; characters 5, 8, 11 and 14 may
  // be anything, and text after position 16 is ignored.
  parts.Year = field(1, 4);
  parts.Month = field(6, 2);
  parts.Day = field(9, 2);
  parts.Hour = field(12, 2);
  parts.Minute = field(15, 2);
  // The text has no seconds, so the result is always on a whole minute.
  parts.Second = 0;
  TDateTime result = 0;
  if (!vx::TryEncodeDateTime(parts, result)) return 0;
  return result;
}
