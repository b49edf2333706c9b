// The phone book records, their list and its file.
#include <vxcommlib/gsm/vxgsm_phonebook_model.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <utility>

#include <vxcommlib/at/vxatcmd_text.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>

using vx::at::ParseInt;

namespace {

struct KindSuffix {
  char16_t letter;
  TvxPhoneRecordType kind;
};
constexpr std::array<KindSuffix, 5> kKindSuffixes{{
    {u'H', prtHome},
    {u'W', prtWork},
    {u'M', prtMobile},
    {u'F', prtFax},
    {u'O', prtOther},
}};

// The kind a caption's suffix names, prtUnknown when it names none.
TvxPhoneRecordType KindOfCaption(std::u16string_view caption) {
  if (caption.size() <= 2 || caption[caption.size() - 2] != u'/') return prtUnknown;
  for (const KindSuffix& suffix : kKindSuffixes) {
    if (suffix.letter == caption.back()) return suffix.kind;
  }
  return prtUnknown;
}

// Whole-text match of `text` against `pattern`: "*" any run, "?" one unit.
// Backtracks only to the last star, so the work stays linear in practice.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view text) {
  size_t p = 0, t = 0;
  size_t starP = std::u16string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starT = t;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// A value between the double quotes of a file line. The format is one record
// per line and groups by quotes: a quote is written twice and a line break
// as a blank, so that every value reads back as it was.
std::string QuotedFileValue(std::u16string_view value) {
  std::string out = "\"";
  for (const char c : vx::Utf16ToUtf8(value)) {
    if (c == '"') {
      out += "\"\"";
    } else if (c == '\r' || c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Well-formed UTF-8: no stray or missing continuation byte, no overlong form,
// no surrogate and nothing beyond U+10FFFF.
bool IsUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t more = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2, code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3, code = lead & 0x07u;
    } else {
      return false;
    }
    if (s.size() - i <= more) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    if ((more == 2 && code < 0x800) || (more == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += more + 1;
  }
  return true;
}

bool IsSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDFFF;
}
bool IsHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

// The text of a file as UTF-8, its byte-order mark dropped. What UTF-16 cannot
// stand for (half a pair, an odd last byte) becomes a byte that no UTF-8 text
// holds, so that the line it is on is the one refused.
std::string FileText(std::string_view bytes) {
  const auto starts = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (starts("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  if (!starts("\xFF\xFE") && !starts("\xFE\xFF")) return std::string(bytes);
  const bool little = bytes[0] == '\xFF';
  std::u16string units;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[i + (little ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(bytes[i + (little ? 1 : 0)]);
    units.push_back(static_cast<char16_t>(lo | (hi << 8)));
  }
  std::string text;
  std::u16string run;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (!IsSurrogate(unit)) {
      run += unit;
    } else if (IsHighSurrogate(unit) && i + 1 < units.size() && IsSurrogate(units[i + 1]) &&
               !IsHighSurrogate(units[i + 1])) {
      run += unit;
      run += units[++i];
    } else {
      text += vx::Utf16ToUtf8(run) + '\xFF';
      run.clear();
    }
  }
  text += vx::Utf16ToUtf8(run);
  if (bytes.size() % 2 != 0) text += '\xFF';
  return text;
}

constexpr int32_t kLastLocation = 65535;

// One line of a file, read, or the reason it is refused; a blank line leaves
// the index 0, which no record has.
struct FileRecord {
  int32_t index = 0;
  TvxPhoneBookType type = pltUnknown;
  std::string phone, caption;
};

std::string ReadFileLine(std::string_view line, FileRecord& record) {
  if (line.size() > vx::gsm::kPhoneBookFileMaxLineBytes)
    return "it is longer than " + std::to_string(vx::gsm::kPhoneBookFileMaxLineBytes) + " bytes";
  if (!IsUtf8(line) || line.find('\0') != std::string_view::npos)
    return "it is not UTF-8 text (save the file as UTF-8)";
  if (vx::Trim(line).empty()) return {};  // no record, and none refused
  vx::gsm::PhoneBookFileFields fields = vx::gsm::SplitPhoneBookFileLine(line);
  const std::optional<int32_t> index = ParseInt(fields.index);
  if (!index || (*index != -1 && (*index < 1 || *index > kLastLocation)))
    return "its index is not a location number from 1 to " + std::to_string(kLastLocation) +
           ", nor -1 for the first free one";
  const std::optional<int32_t> type = ParseInt(fields.type);
  if (!type || *type < pltMem || *type > pltUnknown)
    return "its list is not a number from " + std::to_string(pltMem) + " to " +
           std::to_string(pltUnknown);
  if (fields.phone.size() > vx::gsm::kPhoneBookFileMaxValueBytes ||
      fields.caption.size() > vx::gsm::kPhoneBookFileMaxValueBytes)
    return "a value is longer than " + std::to_string(vx::gsm::kPhoneBookFileMaxValueBytes) +
           " bytes";
  record = {*index, static_cast<TvxPhoneBookType>(*type), std::move(fields.phone),
            std::move(fields.caption)};
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// TvxPhoneRecord

void TvxPhoneRecord::Assign(const TvxPhoneRecord* aSource) {
  if (aSource == nullptr) return;
  fCaption = aSource->fCaption;
  fPhone = aSource->fPhone;
  fType = aSource->fType;
  fDateTime = aSource->fDateTime;
  fPhoneType = aSource->fPhoneType;
}

bool TvxPhoneRecord::IsMatchPattern(std::u16string_view aPattern, bool flCaseSens, bool flPhone,
                                    bool flCaption) const {
  if (aPattern.empty()) return false;
  auto matches = [&](const std::u16string& value) {
    if (value.empty()) return false;
    if (flCaseSens) return WildcardMatch(aPattern, value);
    return WildcardMatch(vx::LowerText(aPattern), vx::LowerText(value));
  };
  return (flPhone && matches(fPhone)) || (flCaption && matches(fCaption));
}

// ---------------------------------------------------------------------------
// TvxPhoneBook

TvxPhoneRecord* TvxPhoneBook::AddRecord(int32_t aIndex, std::u16string aPhone,
                                        std::u16string aCaption) {
  auto record = std::make_unique<TvxPhoneRecord>();
  record->fPhone = std::move(aPhone);
  record->fType = fType;
  record->fDateTime = 0;
  record->fPhoneType = KindOfCaption(aCaption);
  if (record->fPhoneType != prtUnknown) aCaption.resize(aCaption.size() - 2);
  record->fCaption = std::move(aCaption);

  TvxPhoneRecord* added = record.get();
  if (aIndex == -1) {
    int32_t position = 0;
    record->fIndex = GetFirstAvailableIndex(position);
    ++fUsed;
    fItems.insert(fItems.begin() + position, std::move(record));
  } else {
    record->fIndex = aIndex;
    fItems.push_back(std::move(record));
  }
  return added;
}

void TvxPhoneBook::Delete(int32_t Index) {
  if (Index < 0 || Index >= Count()) return;
  fItems.erase(fItems.begin() + Index);
}

void TvxPhoneBook::DeleteRecord(const TvxPhoneRecord* aRec) {
  const auto it = std::find_if(fItems.begin(), fItems.end(),
                               [aRec](const auto& item) { return item.get() == aRec; });
  if (it != fItems.end()) fItems.erase(it);
}

void TvxPhoneBook::Clear() {
  fItems.clear();
}

void TvxPhoneBook::Assign(const TvxPhoneBook* aSource) {
  if (aSource == nullptr || aSource == this) return;
  Clear();
  for (const auto& source : aSource->fItems) {
    AddRecord(source->fIndex, source->fPhone, source->fCaption)->Assign(source.get());
  }
  fTotal = aSource->fTotal;
  fUsed = aSource->fUsed;
  fType = aSource->fType;
  fMaxNumLen = aSource->fMaxNumLen;
  fMaxTxtLen = aSource->fMaxTxtLen;
}

int32_t TvxPhoneBook::GetFirstAvailableIndex(int32_t& aListIndex) const {
  int32_t previous = 0;
  for (int32_t i = 0; i < Count(); ++i) {
    const int32_t n = fItems[i]->fIndex;
    // Compared in 64 bits: the numbers come from files and devices.
    if (n > previous && int64_t{n} - previous > 1) {
      aListIndex = i;
      return n - 1;
    }
    previous = n;
  }
  aListIndex = Count();
  // Without a gap the last number is at most the record count.
  return fItems.empty() ? 1 : fItems.back()->fIndex + 1;
}

TvxPhoneRecord* TvxPhoneBook::GetPhoneItem(int32_t Index) const {
  return Index >= 0 && Index < Count() ? fItems[Index].get() : nullptr;
}

std::string TvxPhoneBook::SaveToText() const {
  std::string text = "\xEF\xBB\xBF";
  for (const auto& record : fItems) {
    // The kind goes back on the caption, where the device keeps it.
    const std::u16string caption =
        record->fCaption + std::u16string(vx::gsm::PhoneKindSuffix(record->fPhoneType));
    text += std::to_string(record->fIndex) + ',' + std::to_string(record->fType) + ',' +
            QuotedFileValue(record->fPhone) + ',' + QuotedFileValue(caption) + "\r\n";
  }
  return text;
}

void TvxPhoneBook::SaveToFile(const std::string& aFileName) const {
  std::ofstream file(aFileName, std::ios::binary | std::ios::trunc);
  if (!file) return;
  file << SaveToText();
}

vx::gsm::PhoneBookFileFault TvxPhoneBook::LoadFromText(std::string_view bytes) {
  if (bytes.size() > vx::gsm::kPhoneBookFileMaxBytes)
    return {0,
            "it is larger than " + std::to_string(vx::gsm::kPhoneBookFileMaxBytes >> 20) + " MiB"};
  const std::vector<std::string> lines = vx::SplitLines(FileText(bytes));
  std::vector<std::pair<int32_t, FileRecord>> records;  // with their line
  for (size_t n = 0; n < lines.size(); ++n) {
    FileRecord record;
    if (std::string reason = ReadFileLine(lines[n], record); !reason.empty())
      return {static_cast<int32_t>(n + 1), std::move(reason)};
    if (record.index != 0) records.push_back({static_cast<int32_t>(n + 1), std::move(record)});
  }
  TvxPhoneBook read;
  for (const auto& [line, r] : records) {
    // -1 asks for a free number, handed out here as the file is read.
    TvxPhoneRecord* record =
        read.AddRecord(r.index, vx::Utf8ToUtf16(r.phone), vx::Utf8ToUtf16(r.caption));
    // One past the last location would not read back.
    if (record->fIndex > kLastLocation)
      return {line,
              "no location is free after " + std::to_string(kLastLocation) + " for its index -1"};
    record->fType = r.type;
  }
  fItems = std::move(read.fItems);
  fUsed += read.fUsed;
  return {};
}

void TvxPhoneBook::LoadFromFile(const std::string& aFileName) {
  std::string bytes;
  if (vx::gsm::ReadPhoneBookFileBytes(aFileName, bytes)) LoadFromText(bytes);
}

// ---------------------------------------------------------------------------

namespace vx::gsm {

std::u16string_view PhoneKindSuffix(TvxPhoneRecordType kind) {
  switch (kind) {
    case prtHome:
      return u"/H";
    case prtWork:
      return u"/W";
    case prtMobile:
      return u"/M";
    case prtFax:
      return u"/F";
    case prtOther:
      return u"/O";
    case prtUnknown:
      break;
  }
  return {};
}

PhoneBookFileFields SplitPhoneBookFileLine(std::string_view line) {
  std::array<std::string, 4> values;
  size_t field = 0;
  // Where the quoted text of the current field begins and ends: the trim at
  // the field's ends stops there.
  size_t quotedBegin = std::string::npos, quotedEnd = 0;
  auto finishField = [&]() {
    std::string& value = values[field];
    size_t begin = 0, end = value.size();
    while (begin < std::min(end, quotedBegin) && vx::IsBlankOrControl(value[begin])) ++begin;
    while (end > std::max(begin, quotedEnd) && vx::IsBlankOrControl(value[end - 1])) --end;
    value = value.substr(begin, end - begin);
    quotedBegin = std::string::npos, quotedEnd = 0;
  };
  char closing = 0;  // the character that ends the current group, 0 outside one
  for (size_t i = 0; i < line.size() && field < values.size(); ++i) {
    const char c = line[i];
    std::string& value = values[field];
    if (closing == '"' && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      value += c;
      ++i;
    } else if (closing != 0 && c == closing) {
      closing = 0;
    } else if (closing == 0 && c == ',') {
      finishField();
      ++field;
      continue;
    } else if (closing == 0 && (c == '"' || c == '(')) {
      closing = c == '"' ? '"' : ')';
      if (c == '"') quotedBegin = std::min(quotedBegin, value.size());
    } else {
      value += c;
    }
    if (closing == '"') quotedEnd = value.size();
  }
  if (field < values.size()) finishField();
  return {values[0], values[1], values[2], values[3]};
}

bool ReadPhoneBookFileBytes(const std::string& path, std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  bytes.clear();
  char chunk[65536];
  while (bytes.size() <= kPhoneBookFileMaxBytes) {
    const size_t got = std::fread(chunk, 1, sizeof chunk, file);
    bytes.append(chunk, got);
    if (got < sizeof chunk) break;
  }
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (bytes.size() > kPhoneBookFileMaxBytes + 1) bytes.resize(kPhoneBookFileMaxBytes + 1);
  return !failed;
}

}  // namespace vx::gsm
