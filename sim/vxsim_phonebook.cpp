// The simulated phone's phone books (+CPBS, +CPBR, +CPBW) and the TE character
// sets their names and numbers travel in.
#include <algorithm>
#include <cctype>
#include <cstring>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include <vxcommlib/platform/text.h>
#include "vxsim_p.h"

namespace vx::sim {
namespace {

// A '+' is allowed only in first place; every other character must be a digit or one of "*#pPwW,".
// An empty string is not a number. "+12*3" passes and "1+2" fails.
bool IsDialString(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && i == 0) continue;
    if (!std::isdigit(static_cast<unsigned char>(c)) && !OneOf("*#pPwW,", c)) return false;
  }
  return true;
}

std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

bool GsmRepresentable(std::u16string_view text) {
  // True only when the text comes back unchanged from a round trip through the GSM alphabet, that
  // is, when every character has a GSM code.
  return GsmToText(TextToGsm(text)) == text;
}

}  // namespace

bool KnownCharset(std::string_view name) {
  // The names +CSCS accepts, compared exactly, so case matters.
  for (const char* cs : {"GSM", "IRA", "PCCP437", "8859-1", "UTF-8", "UCS2"})
    if (name == cs) return true;
  return false;
}

std::string EncodeText(std::string_view charset, std::u16string_view text) {
  // UCS2, UTF-8 and GSM are whole conversions. The other sets pass ASCII through, and 8859-1 also
  // passes U+0080 to U+00FF. PCCP437 maps through its table. Any character without a code, such as
  // IRA above 0x7F, becomes '?'.
  if (charset == "UCS2") return TextToUcs2Hex(text);
  if (charset == "UTF-8") return Utf16ToUtf8(text);
  if (charset == "GSM") return TextToGsm(text);
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80 || (charset == "8859-1" && c < 0x100)) {
      out += static_cast<char>(c);
    } else if (charset == "PCCP437") {
      const int b = CharToCp437(c);
      out += b < 0 ? '?' : static_cast<char>(b);
    } else {
      out += '?';
    }
  }
  return out;
}

bool DecodeText(std::string_view charset, std::string_view bytes, std::u16string& text) {
  text.clear();
  // Only UCS2 can fail. Its text must be whole groups of four hex digits, each one UTF-16 unit:
  // "00410042" gives "AB", and "0041004" is rejected.
  if (charset == "UCS2") {
    if (bytes.size() % 4 || !IsHexText(bytes)) return false;
    for (size_t i = 0; i < bytes.size(); i += 4)
      text += static_cast<char16_t>(std::stoi(std::string(bytes.substr(i, 4)), nullptr, 16));
    return true;
  }
  if (charset == "UTF-8") {
    text = Utf8ToUtf16(bytes);
    return true;
  }
  if (charset == "GSM") {
    std::string codes(bytes);
    // GSM codes are seven bits, so a byte with the top bit set becomes '?' before the conversion.
    for (char& c : codes)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    text = GsmToText(codes);
    return true;
  }
  // In the single-byte sets, ASCII passes and 8859-1 takes every byte as its own code point.
  // PCCP437 maps high bytes through its table, and the other sets give '?'.
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80 || charset == "8859-1")
      text += static_cast<char16_t>(b);
    else if (charset == "PCCP437")
      text += Cp437ToChar(b);
    else
      text += u'?';
  }
  return true;
}

// ---------------------------------------------------------------------------

PhoneBookMemory* Phone::Impl::Book(const std::string& name) {
  // Returns null for a memory the profile does not define. The lookup is exact, so callers
  // uppercase the name first.
  auto it = books.find(name);
  return it == books.end() ? nullptr : &it->second;
}

bool Phone::Impl::IsSimUcs2Alpha(std::string_view s) const {
  // Applies only outside UCS2 mode and on profiles with simUcs2Alpha. The text must be "80"
  // followed by whole four-digit hex groups: "800041" counts, while "80" alone and "8004" do not.
  return charset != "UCS2" && profile.simUcs2Alpha && s.size() > 2 && s.compare(0, 2, "80") == 0 &&
         (s.size() - 2) % 4 == 0 && IsHexText(s);
}

bool Phone::Impl::ParamText(const Param& p, std::u16string& text) const {
  const std::string& s = p.text;
  // Strips the "80" marker and decodes the rest as UCS2 whatever the current set is.
  if (IsSimUcs2Alpha(s)) return DecodeText("UCS2", std::string_view(s).substr(2), text);
  return DecodeText(charset, s, text);
}

bool Phone::Impl::ParamNumber(const Param& p, std::string& number) const {
  number = p.text;
  // Under UCS2 phones take the number hex-coded too; a plain number whose
  // digits happen to be hex (four of them, say) is not mistaken for one.
  std::u16string decoded;
  if (charset == "UCS2" && !number.empty() && DecodeText("UCS2", number, decoded)) {
    const std::string plain = Utf16ToUtf8(decoded);
    // A decoded text that is not a dial string leaves the raw parameter to be judged as it was
    // typed.
    if (IsDialString(plain)) number = plain;
  }
  return IsDialString(number);
}

std::string Phone::Impl::RecordLine(const PhoneBookMemory& m, const PhoneBookEntry& e) const {
  const RecordLayout& l = m.def.layout;
  // Layout fields are 1-based positions, and a position of 0 is left out because put ignores it.
  // The type always sits right after the number. Example: index 1, number 2, text 4, date 0 gives
  // four fields: index, number, type, text.
  const int width = std::max({l.index, l.number + 1, l.text, l.date});
  std::vector<std::string> fields(static_cast<size_t>(width));
  auto put = [&fields](int at, std::string value) {
    if (at > 0) fields[static_cast<size_t>(at - 1)] = std::move(value);
  };
  const bool ucs2 = charset == "UCS2";
  put(l.index, std::to_string(e.index));
  put(l.number + 1, std::to_string(e.type));
  const std::u16string number = Utf8ToUtf16(e.number);
  // The number is hex-coded only under UCS2, and only when the layout says numbers travel in the
  // character set.
  put(l.number, Quoted(ucs2 && l.numberInCharset ? TextToUcs2Hex(number) : e.number));
  // A name stored in the SIM's UCS2 form comes back in it.
  if (!ucs2 && profile.simUcs2Alpha && (e.ucs2Alpha || !GsmRepresentable(e.text)))
    put(l.text, Quoted("80" + TextToUcs2Hex(e.text)));
  else
    put(l.text, Quoted(EncodeText(charset, e.text)));
  if (l.date > 0) put(l.date, Quoted(EncodeText(charset, Utf8ToUtf16(e.stamp))));
  // A call list's count of calls from that number.
  for (std::string& f : fields)
    if (f.empty()) f.assign(1, '1');
  std::string line = "+CPBR: ";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += ',';
    line += fields[i];
  }
  return line;
}

Outcome Phone::Impl::Cpbs(const Command& c) {
  // A profile without phone books answers plain ERROR, before the SIM check is made.
  if (books.empty()) return Outcome::Fail();
  if (auto e = SimCheck(false)) return *e;
  if (c.form == Command::Test) {
    std::string list;
    for (const PhoneBookDef& def : profile.phoneBooks)
      if (list.find("\"" + def.name + "\"") == std::string::npos)
        list += (list.empty() ? "\"" : ",\"") + def.name + "\"";
    info.push_back("+CPBS: (" + list + ")");
    return Outcome::Success();
  }
  if (c.form == Command::Read) {
    const PhoneBookMemory& m = books.at(book);
    info.push_back("+CPBS: \"" + book + "\"," + std::to_string(m.Used()) + "," +
                   std::to_string(m.def.capacity));
    return Outcome::Success();
  }
  if (c.form != Command::Set) return Outcome::Fail();
  // The memory name is matched after uppercasing, so "sm" selects "SM". An unknown name gives +CME
  // ERROR 4 and keeps the current book.
  const std::string name = Upper(SplitParams(c.args)[0].text);
  if (!Book(name)) return Outcome::CmeError(cmeNotSupported);
  book = name;
  return Outcome::Success();
}

Outcome Phone::Impl::Cpbr(const Command& c) {
  if (books.empty()) return Outcome::Fail();
  if (auto e = SimCheck(false)) return *e;
  const PhoneBookMemory& m = books.at(book);
  if (c.form == Command::Test) {
    info.push_back("+CPBR: (1-" + std::to_string(m.def.capacity) + ")," +
                   std::to_string(m.def.numberLength) + "," + std::to_string(m.def.textLength));
    return Outcome::Success();
  }
  if (c.form != Command::Set) return Outcome::Fail();
  const std::vector<Param> p = SplitParams(c.args);
  // A second index is accepted only on profiles with phoneBookRange.
  if (p.size() > 1 && !profile.phoneBookRange) return Outcome::CmeError(cmeNotSupported);
  const std::optional<int> first = ToInt(p[0].text);
  const std::optional<int> last = p.size() > 1 ? ToInt(p[1].text) : first;
  // With capacity 100, "5,3", "0" and "101" give +CME ERROR 21, and "3" reads slot 3 alone. Empty
  // slots in the range produce no line.
  if (!first || !last || p.size() > 2 || *first < 1 || *last < *first || *last > m.def.capacity)
    return Outcome::CmeError(cmeInvalidIndex);
  for (int i = *first; i <= *last; ++i) {
    const auto& slot = m.slots[static_cast<size_t>(i - 1)];
    if (slot) info.push_back(RecordLine(m, *slot));
  }
  return Outcome::Success();
}

Outcome Phone::Impl::Cpbw(const Command& c) {
  if (books.empty()) return Outcome::Fail();
  if (auto e = SimCheck(false)) return *e;
  PhoneBookMemory& m = books.at(book);
  if (c.form == Command::Test) {
    info.push_back("+CPBW: (1-" + std::to_string(m.def.capacity) + ")," +
                   std::to_string(m.def.numberLength) + ",(129,145)," +
                   std::to_string(m.def.textLength));
    return Outcome::Success();
  }
  if (c.form != Command::Set) return Outcome::Fail();
  if (!m.def.writable) return Outcome::CmeError(cmeNotAllowed);
  const std::vector<Param> p = SplitParams(c.args);
  if (p.size() > 4) return Outcome::Fail();
  std::optional<int> index;
  if (!p[0].Empty()) {
    index = ToInt(p[0].text);
    if (!index || *index < 1 || *index > m.def.capacity) return Outcome::CmeError(cmeInvalidIndex);
  }
  // Only a lone index, or an empty number with no text, erases. "5" and "5,," clear slot 5.
  // "5,,,"x"" does not erase; it goes on and fails as an invalid number.
  const bool erase = p.size() == 1 || (p[1].Empty() && (p.size() < 4 || p[3].Empty()));
  if (erase) {
    if (!index) return Outcome::CmeError(cmeInvalidIndex);
    m.slots[static_cast<size_t>(*index - 1)].reset();
    return Outcome::Success();
  }
  PhoneBookEntry entry;
  if (!ParamNumber(p[1], entry.number)) return Outcome::CmeError(cmeInvalidNumber);
  if (static_cast<int>(entry.number.size()) > m.def.numberLength)
    return Outcome::CmeError(cmeNumberTooLong);
  // The type is taken from the leading '+' unless an explicit type from 128 to 255 is given.
  entry.type = entry.number[0] == '+' ? 145 : 129;
  if (p.size() > 2 && !p[2].Empty()) {
    const std::optional<int> type = ToInt(p[2].text);
    if (!type || *type < 128 || *type > 255) return Outcome::CmeError(cmeInvalidNumber);
    entry.type = *type;
  }
  if (p.size() > 3 && !ParamText(p[3], entry.text)) return Outcome::CmeError(cmeInvalidText);
  entry.ucs2Alpha = p.size() > 3 && IsSimUcs2Alpha(p[3].text);
  // The limit counts UTF-16 units after decoding, not the bytes as typed.
  if (static_cast<int>(entry.text.size()) > m.def.textLength)
    return Outcome::CmeError(cmeTextTooLong);
  if (!index) {
    // Without an index the lowest free slot is used: if slots 1 and 2 are taken and 3 is free, the
    // entry goes to 3.
    for (size_t i = 0; i < m.slots.size() && !index; ++i)
      if (!m.slots[i]) index = static_cast<int>(i + 1);
    if (!index) return Outcome::CmeError(cmeMemoryFull);
  }
  entry.index = *index;
  m.slots[static_cast<size_t>(*index - 1)] = std::move(entry);
  return Outcome::Success();
}

// ---------------------------------------------------------------------------

bool Phone::WritePhoneBook(const std::string& memory, int index, std::string number,
                           std::u16string text, std::string stamp) {
  PhoneBookMemory* m = d->Book(Upper(memory));
  // This host-side write checks only the memory, the index range and the dial-string form. It
  // ignores the writable flag, the SIM state and the length limits.
  if (!m || index < 1 || index > m->def.capacity || !IsDialString(number)) return false;
  const int type = number[0] == '+' ? 145 : 129;
  m->slots[static_cast<size_t>(index - 1)] =
      PhoneBookEntry{index, std::move(number), std::move(text), type, std::move(stamp)};
  return true;
}

std::vector<PhoneBookEntry> Phone::PhoneBook(const std::string& memory) const {
  // Returns copies of the occupied slots in index order. An unknown memory gives an empty list.
  std::vector<PhoneBookEntry> out;
  if (const PhoneBookMemory* m = d->Book(Upper(memory)))
    for (const auto& slot : m->slots)
      if (slot) out.push_back(*slot);
  return out;
}

}  // namespace vx::sim
