// The phone book records, their list and its file.
#include <vxcommlib/gsm/vxgsm_phonebook_model.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>

#include <vxcommlib/at/vxatcmd_text.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>

using vx::at::IntField;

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

TvxPhoneBookType ListTypeOfField(std::string_view field) {
  const int32_t type = IntField(field, pltUnknown);
  return type >= pltMem && type <= pltUnknown ? static_cast<TvxPhoneBookType>(type) : pltUnknown;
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

void TvxPhoneBook::LoadFromText(std::string_view bytes) {
  LoadLines(vx::SplitLines(vx::at::DecodeText(std::string(bytes))));
}

void TvxPhoneBook::LoadFromFile(const std::string& aFileName) {
  std::vector<std::string> lines;
  if (vx::at::ReadTextLines(aFileName, lines)) LoadLines(lines);
}

void TvxPhoneBook::LoadLines(const std::vector<std::string>& lines) {
  Clear();
  for (const std::string& line : lines) {
    const vx::gsm::PhoneBookFileFields fields = vx::gsm::SplitPhoneBookFileLine(line);
    // -1 asks for a free number. No location has a negative number, so any
    // other negative one is taken as that request too: kept as it is, it could
    // itself be handed out as the free number -1 and read differently next time.
    const int32_t index = std::max(IntField(fields.index, 1), -1);
    TvxPhoneRecord* record =
        AddRecord(index, vx::Utf8ToUtf16(fields.phone), vx::Utf8ToUtf16(fields.caption));
    record->fType = ListTypeOfField(fields.type);
  }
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

}  // namespace vx::gsm
