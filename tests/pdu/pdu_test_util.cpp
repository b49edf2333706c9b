#include "pdu_test_util.h"

#include <cstdlib>
#include <stdexcept>

namespace vx::test {

// The round-trip test builds its text lengths from single and each, just below, at and above them,
// so a wrong row shows up there as a part count or text mismatch.
const std::vector<Capacity> kCapacities = {
    {pc7bit, ppNone, 160, 153},
    {pc7bit, pp8bit, 153, 146},
    // 153 would need 161 septets behind the seven header octets
    {pc7bit, pp16bit, 152, 146},
    {pc8bit, ppNone, 140, 134},
    {pc8bit, pp8bit, 135, 130},
    {pc8bit, pp16bit, 133, 128},
    {pc16bit, ppNone, 70, 64},
    {pc16bit, pp8bit, 65, 60},
    {pc16bit, pp16bit, 63, 58},
};

// A high surrogate is joined with the next unit, then 1 to 4 bytes are written by range: D83D DE00
// gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80. A high surrogate at the very
// end is written as three bytes of its own value.
std::string Utf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size())
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::u16string Utf16(std::string_view utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The lead byte sets how many continuation bytes follow: under 0x80 none, under 0xE0 one,
    // under 0xF0 two, otherwise three.
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    // The mask keeps the lead byte's payload bits: 0x1F for one extra byte, 0x0F for two, 0x07 for
    // three.
    char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
    // A sequence cut short by the end of the input shifts in only the bytes that exist.
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) cp = cp << 6 | (utf8[i + k] & 0x3F);
    i += 1 + extra;
    // Code points above the BMP become a surrogate pair: 0x1F600 gives D83D then DE00.
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Milliseconds are always 0. An impossible date such as 2011-02-29 throws instead of returning a
// zero value.
TDateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second) {
  TDateTime value = 0;
  if (!TryEncodeDateTime({year, month, day, hour, minute, second, 0}, value))
    throw std::invalid_argument("bad date-time in a test");
  return value;
}

// Decode errors are not checked here; callers look at Error() on the result.
TvxPduSms Decoded(const std::string& pdu) {
  TvxPduSms sms;
  sms.SetAsPDU(pdu);
  return sms;
}

// Selecting each part number before reading AsPDU changes sms, which is left on its last part;
// hence the non-const reference.
std::vector<std::string> EncodeAllParts(TvxPduSms& sms) {
  std::vector<std::string> parts;
  for (int k = 1; k <= sms.PartCount(); ++k) {
    sms.SetPartNumber(k);
    parts.push_back(sms.AsPDU());
  }
  return parts;
}

UserData UserDataOf(const std::string& pdu) {
  auto octet = [&](size_t pos) {
    return static_cast<int>(std::strtol(pdu.substr(pos, 2).c_str(), nullptr, 16));
  };
  // The first octet counts the SMSC address octets; skip them and the count itself, so a PDU
  // starting with 00 has p = 2.
  size_t p = 2 + 2 * octet(0);
  const int fo = octet(p);
  p += 2;
  // The low two bits of the first octet give the message type; 1 is SUBMIT, and anything else is
  // walked as DELIVER.
  const bool submit = (fo & 0x03) == 1;
  if (submit) p += 2;  // message reference
  const int digits = octet(p);
  // The address length counts digits, which sit two per octet: skip the length and type octets (4
  // hex chars), then the digits rounded up to even, so 7 digits skip 12 chars.
  p += 4 + digits + (digits & 1);
  p += 4;  // protocol identifier, data coding scheme
  // DELIVER has a 7-octet timestamp. In SUBMIT, validity bits 0x10 mean one octet, and 0x08 or
  // 0x18 mean seven octets.
  if (!submit)
    p += 14;
  else if ((fo & 0x18) == 0x10)
    p += 2;
  else if (fo & 0x08)
    p += 14;
  UserData ud;
  ud.udl = octet(p);
  ud.hex = pdu.substr(p + 2);
  return ud;
}

// A missing key, or a lookup on a non-object, returns a shared null whose object is empty, so
// chained lookups like j["a"]["b"] never throw.
const Json& Json::operator[](const std::string& key) const {
  static const Json kNullJson;
  const auto it = object.find(key);
  return it == object.end() ? kNullJson : it->second;
}

namespace {

class JsonParser {
 public:
  explicit JsonParser(std::string_view s) : s_(s) {}

  Json Value() {
    Skip();
    Json v;
    if (Eat('{')) {
      v.kind = Json::kObject;
      Skip();
      if (Eat('}')) return v;
      do {
        Skip();
        if (!Eat('"')) Fail();
        std::string key = StringBody();
        Skip();
        if (!Eat(':')) Fail();
        // A repeated key overwrites the earlier value.
        v.object[key] = Value();
        Skip();
      } while (Eat(','));
      if (!Eat('}')) Fail();
    } else if (Eat('"')) {
      v.kind = Json::kString;
      v.string = StringBody();
    } else if (Word("null")) {
    } else if (Word("true")) {
      v.kind = Json::kBool;
      v.boolean = true;
    } else if (Word("false")) {
      v.kind = Json::kBool;
    } else {
      // Any other start is tried as a number. The rest is copied because strtod needs a terminated
      // string, and the view may not be terminated.
      v.kind = Json::kNumber;
      const std::string rest(s_.substr(pos_));
      char* end = nullptr;
      v.number = std::strtod(rest.c_str(), &end);
      // Nothing consumed means no number could be read here.
      if (end == rest.c_str()) Fail();
      pos_ += static_cast<size_t>(end - rest.c_str());
    }
    return v;
  }

  // Only trailing whitespace may follow the top-level value.
  void End() {
    Skip();
    if (pos_ != s_.size()) Fail();
  }

 private:
  [[noreturn]] void Fail() {
    throw std::runtime_error("malformed JSON at " + std::to_string(pos_));
  }
  void Skip() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
      ++pos_;
  }
  bool Eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) return ++pos_, true;
    return false;
  }
  // substr clamps at the end, so a short tail compares unequal rather than throwing.
  bool Word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }
  unsigned Hex4() {
    if (pos_ + 4 > s_.size()) Fail();
    const unsigned v =
        static_cast<unsigned>(std::stoul(std::string(s_.substr(pos_, 4)), nullptr, 16));
    pos_ += 4;
    return v;
  }
  std::string StringBody() {
    std::u16string units;
    std::string out;
    auto flush = [&] {
      out += Utf8(units);
      units.clear();
    };
    while (true) {
      if (pos_ >= s_.size()) Fail();
      const char c = s_[pos_++];
      if (c == '"') break;
      if (c != '\\') {
        flush();
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) Fail();
      const char e = s_[pos_++];
      switch (e) {
        case 'u':
          units += static_cast<char16_t>(Hex4());
          continue;
        case 'n':
          flush();
          out += '\n';
          break;
        case 'r':
          flush();
          out += '\r';
          break;
        case 't':
          flush();
          out += '\t';
          break;
        case 'b':
          flush();
          out += '\b';
          break;
        case 'f':
          flush();
          out += '\f';
          break;
        default:
          flush();
          out += e;
          break;
      }
    }
    flush();
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Json ParseJson(std::string_view text) {
  JsonParser parser(text);
  Json v = parser.Value();
  parser.End();
  return v;
}

}  // namespace vx::test
