// Driver texts: fields, the line parser with its includes, embedded texts, and
// the response recogniser.
#include <algorithm>
#include <bit>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <vxcommlib/at/vxatcmd.h>
#include <vxcommlib/at/vxatcmd_text.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>
#include "vxatcmd_p.h"

using vx::EqualNoCase;
using vx::Trim;

// ---------------------------------------------------------------------------
// Byte-string helpers

namespace vx::at {

// Scans left to right and replaces non-overlapping matches; replaced text is not scanned again, so
// ReplaceAll("aaa", "aa", "b") gives "ba". An empty from returns s unchanged rather than matching
// at every byte.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to,
                       bool ignoreCase) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // The length check comes first so the comparison never runs past the end of s.
    if (s.size() - i >= from.size() && (ignoreCase ? EqualNoCase(s.substr(i, from.size()), from)
                                                   : s.compare(i, from.size(), from) == 0)) {
      out += to;
      i += from.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

// A UTF-8 byte order mark is dropped; a UTF-16 mark (FF FE little-endian, FE FF big-endian) makes
// the rest be read as 16-bit units and converted to UTF-8; text with no mark comes back unchanged.
std::string DecodeText(std::string bytes) {
  auto starts = [&](std::string_view bom) { return bytes.compare(0, bom.size(), bom) == 0; };
  if (starts("\xEF\xBB\xBF")) return bytes.substr(3);
  if (!starts("\xFF\xFE") && !starts("\xFE\xFF")) return bytes;
  const bool little = bytes[0] == '\xFF';
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // Pairs start after the two-byte mark; an odd final byte has no partner and is dropped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[i + (little ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(bytes[i + (little ? 1 : 0)]);
    units.push_back(static_cast<char16_t>(lo | (hi << 8)));
  }
  return vx::Utf16ToUtf8(units);
}

// Reads the whole file as bytes, decodes it and splits it into lines; a directory, a file that
// cannot be opened or a failed read returns false and leaves lines as they were.
bool ReadTextLines(const std::string& path, std::vector<std::string>& lines) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return false;
  lines = vx::SplitLines(DecodeText(std::move(bytes)));
  return true;
}

// std::from_chars accepts a leading minus but no plus, so one plus is stripped by hand and "+-5"
// is refused. The whole of s must be a number: "+12" gives 12, while "12x", "", " 12" and values
// outside int32_t give nullopt.
std::optional<int32_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Any text ParseInt refuses, including an empty field, yields def.
int32_t IntField(std::string_view s, int32_t def) {
  return ParseInt(s).value_or(def);
}

}  // namespace vx::at

namespace {

// Field N of line, counted from 1 as ExtractField does, read as an integer, or def.
int32_t IntField(std::string_view line, int N, int32_t def) {
  return vx::at::IntField(ExtractField(line, N), def);
}

// What follows the first comma, trimmed; empty when there is no comma.
std::string_view AfterFirstComma(std::string_view line) {
  const size_t comma = line.find(',');
  return comma == std::string_view::npos ? std::string_view() : Trim(line.substr(comma + 1));
}

// Fields firstField to firstField + 7 become the eight data bytes; a missing or invalid field
// gives 0 and each value keeps its low 8 bits, so 300 gives 44 and -1 gives 255.
void ReadData(std::array<uint8_t, 8>& data, std::string_view line, int firstField) {
  for (int i = 0; i < 8; ++i)
    data[i] = static_cast<uint8_t>(IntField(line, firstField + i, 0) & 0xFF);
}

// One map for the process, keyed by lower-cased name; it stores views, so registered data must
// stay alive for as long as it may be loaded.
std::map<std::string, std::string_view>& EmbeddedTexts() {
  static std::map<std::string, std::string_view> texts;
  return texts;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fields and embedded texts

std::string ExtractField(std::string_view S, int N) {
  // Fields are counted from 1 and split at commas, except inside "..." or (...), whose delimiters
  // are dropped: for a, "b,c", (d,e) field 2 is b,c and field 3 is d,e. N of 0 or past the last
  // field gives an empty string.
  const std::string_view s = Trim(S);
  std::string field;
  int number = 1;
  char closing = ',';
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == closing) {
      if (closing == ',') {
        // Nothing after field N matters, so the scan stops at the comma that closes it.
        if (++number > N) break;
      } else {
        closing = ',';
      }
    } else if (closing != ',') {
      if (number == N) field += c;
    } else if (c == '"') {
      closing = '"';
    } else if (c == '(') {
      closing = ')';
    } else if (number == N) {
      field += c;
    }
    // A carriage return ends the text: the byte before it is still used, the rest is not.
    if (i + 1 < s.size() && s[i + 1] == '\r') break;
  }
  return std::string(Trim(field));
}

// A later registration under the same name, in any case, replaces the earlier one.
void vx::RegisterEmbeddedText(std::string_view name, std::string_view data) {
  EmbeddedTexts()[vx::Lower(name)] = data;
}

// Lookup ignores case; an unknown name gives an empty string, which Include treats like an empty
// text.
std::string LoadResourceText(std::string_view name) {
  const auto& texts = EmbeddedTexts();
  const auto it = texts.find(vx::Lower(name));
  return it == texts.end() ? std::string() : std::string(it->second);
}

// ---------------------------------------------------------------------------
// TCommEventNew

TCommEventNew::TCommEventNew(std::string sEvent) {
  SetStr(std::move(sEvent));
}

void TCommEventNew::SetStr(std::string Value) {
  // Positions of all patterns are exported before the change because the rebuild that the dirty
  // flag triggers reads them back from fReserved; without that every partial match would be lost.
  if (fOwner) fOwner->ExportPositions();
  fStr = std::move(Value);
  fLen = static_cast<int32_t>(fStr.size());
  fReserved = 1;
  if (fOwner) fOwner->recogniser_->indexDirty_ = true;
}

// While the recogniser runs, fReserved lags behind its bit sets, so the sets are copied out first.
int32_t TCommEventNew::Reserved() const {
  if (fOwner) fOwner->ExportPositions();
  return fReserved;
}

// Sends this pattern back to its first byte; exporting first keeps the other patterns' positions
// through the rebuild.
void TCommEventNew::Reset() {
  if (fOwner) {
    fOwner->ExportPositions();
    fOwner->recogniser_->indexDirty_ = true;
  }
  fReserved = 1;
}

// fReserved is the 1-based position of the next expected byte and fLen must be at least 1; a
// nonzero chWild in the pattern matches any byte. For OK and the bytes O, O, K: O moves to 2, the
// second O fails but is the first byte so stays at 2, K completes and returns true with the
// position back at 1.
bool TCommEventNew::Step(char Ch, char chWild) {
  const char p = fStr[fReserved - 1];
  if ((chWild != 0 && p == chWild) || Ch == p) {
    if (++fReserved > fLen) {
      fReserved = 1;
      return true;
    }
    return false;
  }
  // Only the first byte is tried again: the bytes of the failed partial match
  // are not looked at twice, so the stream is never buffered.
  fReserved = Ch == fStr[0] ? 2 : 1;
  return false;
}

// An empty pattern never matches. Stepping one pattern by itself changes its position outside the
// recogniser's sets, so they are exported first and rebuilt on the next IsResponse.
bool TCommEventNew::IsEvent(char Ch, char chWild) {
  if (fLen == 0) return false;
  if (fOwner) {
    fOwner->ExportPositions();
    fOwner->recogniser_->indexDirty_ = true;
  }
  return Step(Ch, chWild);
}

// ---------------------------------------------------------------------------
// TvxCustomATDriver: the parser

TvxCustomATDriver::TvxCustomATDriver() : recogniser_(std::make_unique<Recogniser>()) {}

TvxCustomATDriver::~TvxCustomATDriver() {
  ClearAll();
}

// patterns_ holds raw pointers to the responses, so it is emptied with the lists and
// patternsStale_ is cleared, leaving ExportPositions nothing to write through.
void TvxCustomATDriver::ClearAll() {
  Recogniser& r = *recogniser_;
  fCommands.Clear();
  fResponses.Clear();
  fSettings.Clear();
  r.patterns_.clear();
  r.indexDirty_ = true;
  r.patternsStale_ = false;
}

// Markers are matched in any case: AT<CR> becomes AT followed by a carriage return.
std::string TvxCustomATDriver::ReplaceStr(std::string_view aStr) {
  using vx::at::ReplaceAll;
  return ReplaceAll(ReplaceAll(aStr, "<cr>", "\r", true), "<lf>", "\n", true);
}

// Linear search for the first entry with both ids; -1 when none.
int TvxCustomATDriver::IndexOfCommand(const TATCommandList& List, int32_t aID, int32_t aOrder) {
  for (int i = 0; i < List.Count(); ++i) {
    const TATCommand* line = List.Objects(i);
    if (line->idCmd == aID && line->idOrder == aOrder) return i;
  }
  return -1;
}

// aLine is matched against idOrder.
int TvxCustomATDriver::IndexOfSetting(int32_t aID, int32_t aLine) const {
  return IndexOfCommand(fSettings, aID, aLine);
}

// The first setting named LineGap, in any case, whose trimmed command is an integer from 0 to
// kMaxLineGap; invalid ones are skipped so a later one can still apply. The sign is checked before
// the cast to unsigned.
std::optional<uint32_t> TvxCustomATDriver::LineGap() const {
  for (int i = 0; i < fSettings.Count(); ++i) {
    const TATCommand* setting = fSettings.Objects(i);
    if (!EqualNoCase(setting->fName, "LineGap")) continue;
    const std::optional<int32_t> value = vx::at::ParseInt(Trim(setting->fCommand));
    if (value && *value >= 0 && static_cast<uint32_t>(*value) <= kMaxLineGap)
      return static_cast<uint32_t>(*value);
  }
  return std::nullopt;
}

bool TvxCustomATDriver::LoadFromString(std::string_view aStr) {
  // Text after the first NUL byte is ignored.
  const size_t zero = aStr.find('\0');
  if (zero != std::string_view::npos) aStr = aStr.substr(0, zero);
  return ParseLines(vx::SplitLines(aStr));
}

bool TvxCustomATDriver::LoadFromFile(const std::string& aFileName) {
  std::vector<std::string> lines;
  if (!vx::at::ReadTextLines(aFileName, lines)) return false;
  return ParseLines(lines);
}

// An exception stops the parse and gives false, but the lines parsed before it stay added.
bool TvxCustomATDriver::ParseLines(const std::vector<std::string>& Lines) {
  try {
    for (const std::string& line : Lines) ParseLine(line);
    return true;
  } catch (...) {
    return false;
  }
}

void TvxCustomATDriver::ParseLine(std::string_view Line) {
  std::string_view line = Trim(Line);
  if (line.empty()) return;

  // Comments know nothing of quotes: command texts write a semicolon as "<sem>".
  for (std::string_view mark : {std::string_view(";"), std::string_view("//")}) {
    const size_t at = line.find(mark);
    // A line starting with either mark is a whole comment; otherwise the text from the mark on is
    // cut.
    if (at == 0) return;
    if (at != std::string_view::npos) line = line.substr(0, at);
  }

  std::string blankFree;
  // Blanks are removed only to find the include, so Include = modem.txt names modem.txt; the mark
  // may stand anywhere in the line and is checked before the HKR test.
  std::remove_copy(line.begin(), line.end(), std::back_inserter(blankFree), ' ');
  const size_t include = vx::Lower(blankFree).find("include=");
  if (include != std::string::npos) {
    Include(std::string(Trim(std::string_view(blankFree).substr(include + 8))));
    return;
  }

  // Only HKR lines carry data; others are ignored.
  if (!EqualNoCase(ExtractField(line, 1), "HKR")) return;
  const std::string key = ExtractField(line, 2);
  // Drops field 1, so the key is now field 1. A command keeps the key as its name: HKR, Init,
  // "AT<cr>", 1 gives fName Init, fCommand AT<cr> unreplaced, idOrder 1, idExpectedReply 0 and
  // data bytes 0.
  line = AfterFirstComma(line);

  if (EqualNoCase(key, "Responses")) {
    // Responses drop the key as well: HKR, Responses, "OK<cr><lf>", 1, 0 gives the pattern OK CR
    // LF with iOrder 1, Tag 0 and Data 0, stored under the text "OK<cr><lf>", 1, 0.
    line = AfterFirstComma(line);
    auto pattern = std::make_unique<TCommEventNew>(ReplaceStr(ExtractField(line, 1)));
    // A missing order defaults to 1 here, where settings and commands default to 0.
    pattern->iOrder = IntField(line, 2, 1);
    pattern->Tag = IntField(line, 3, 0);
    // A negative value wraps when cast to unsigned.
    pattern->Data = static_cast<uint32_t>(IntField(line, 4, 0));
    AddResponse(std::string(line), std::move(pattern));
  } else if (EqualNoCase(key, "Settings")) {
    // HKR, Settings, LineGap, 0, 50 gives fName LineGap, idOrder 0 and fCommand 50, with the data
    // bytes read from field 4 on.
    line = AfterFirstComma(line);
    auto setting = std::make_unique<TATCommand>();
    setting->fName = ExtractField(line, 1);
    setting->idOrder = IntField(line, 2, 0);
    setting->fCommand = ExtractField(line, 3);
    ReadData(setting->Data, line, 4);
    fSettings.Add(std::string(line), std::move(setting));
  } else {
    auto command = std::make_unique<TATCommand>();
    command->fName = ExtractField(line, 1);
    command->fCommand = ExtractField(line, 2);
    command->idOrder = IntField(line, 3, 0);
    command->idExpectedReply = IntField(line, 4, 0);
    ReadData(command->Data, line, 5);
    fCommands.Add(std::string(line), std::move(command));
  }
}

void TvxCustomATDriver::Include(const std::string& Name) {
  const std::string key = vx::Lower(Name);
  // Names are compared lower-cased against the includes still being read, so a text that includes
  // itself or an ancestor stops there; a name included again after its first include has finished
  // loads again.
  if (std::find(includeStack_.begin(), includeStack_.end(), key) != includeStack_.end()) return;
  includeStack_.push_back(key);
  try {
    const std::string text = LoadResourceText(Name);
    // An unknown or empty text adds nothing, and the result of the parse is not reported.
    if (!text.empty()) LoadFromString(text);
  } catch (...) {
    // A broken include costs its own lines only.
  }
  includeStack_.pop_back();
}

void TvxCustomATDriver::AddResponse(std::string Text, std::unique_ptr<TCommEventNew> Pattern) {
  // Positions are exported before the index is marked dirty so the rebuild keeps partial matches;
  // fOwner lets the pattern's own methods keep the sets in step. Appended last, the pattern loses
  // to every earlier one that completes on the same byte.
  ExportPositions();
  Pattern->fOwner = this;
  fResponses.Add(std::move(Text), std::move(Pattern));
  recogniser_->indexDirty_ = true;
}

// ---------------------------------------------------------------------------
// TvxCustomATDriver: the recogniser
//
// Pattern i standing at position j (expecting its j-th byte) is bit i of the
// set at_[j]; a pattern at position 1 is in no set. A byte c moves each set
// at once: the patterns of at_[j] that expect c go to j + 1 (or complete at
// their last byte), the others drop out; then every pattern that did not
// advance is at 1 again, or at 2 when c is its first byte. That is the step
// of TCommEventNew applied to all patterns, and the lowest completed index is
// the pattern the list order makes win.

namespace {

void SetBit(std::vector<uint64_t>& bits, size_t i) {
  bits[i / 64] |= uint64_t{1} << (i % 64);
}

}  // namespace

void TvxCustomATDriver::RebuildIndex() {
  Recogniser& r = *recogniser_;
  // Exported positions are read back below from fReserved, so a rebuild keeps partial matches.
  ExportPositions();
  const size_t count = static_cast<size_t>(fResponses.Count());
  r.patterns_.resize(count);
  r.maxLen_ = 1;
  for (size_t i = 0; i < count; ++i) {
    r.patterns_[i] = fResponses.Objects(static_cast<int>(i));
    r.maxLen_ = std::max(r.maxLen_, r.patterns_[i]->fStr.size());
  }
  // At least one word even with no patterns. Rows run to maxLen_ + 1 because a pattern at the
  // longest position still writes the row after it, and Expecting at maxLen_ reads
  // expectsAt_[maxLen_ + 1].
  const size_t W = r.words_ = std::max<size_t>(1, (count + 63) / 64);
  r.all_.assign(W, 0);
  // masks_ starts with one empty mask at offset 0, which first_ uses for bytes no pattern starts
  // with.
  r.masks_.assign(W, 0);
  r.first_.assign(256, 0);
  r.expects_.clear();
  r.expectsAt_.assign(r.maxLen_ + 2, 0);
  r.endsAt_.assign((r.maxLen_ + 1) * W, 0);
  r.at_.assign((r.maxLen_ + 2) * W, 0);
  r.occupied_.assign((r.maxLen_ + 2 + 63) / 64, 0);
  r.scratch_.assign(2 * W, 0);

  // The mask of the patterns expecting byte c at position j, created on demand.
  std::array<uint32_t, 256> slot{};
  // Offset 0 in slot means no mask yet, which works because real masks start at offset W.
  auto maskFor = [&](char c) -> uint32_t& {
    uint32_t& offset = slot[static_cast<unsigned char>(c)];
    if (offset == 0) {
      offset = static_cast<uint32_t>(r.masks_.size());
      r.masks_.resize(r.masks_.size() + W, 0);
    }
    return offset;
  };
  for (size_t i = 0; i < count; ++i) {
    const TCommEventNew& p = *r.patterns_[i];
    if (p.fStr.empty()) continue;
    SetBit(r.all_, i);
    // endsAt_ row L holds the patterns of length L; a pattern standing at its last position
    // completes instead of moving on.
    r.endsAt_[p.fStr.size() * W + i / 64] |= uint64_t{1} << (i % 64);
    r.masks_[maskFor(p.fStr[0]) + i / 64] |= uint64_t{1} << (i % 64);
    // Only positions 2 to the length are loaded back; position 1 is the absence of a bit.
    if (p.fReserved > 1 && static_cast<size_t>(p.fReserved) <= p.fStr.size()) {
      r.at_[p.fReserved * W + i / 64] |= uint64_t{1} << (i % 64);
      SetBit(r.occupied_, static_cast<size_t>(p.fReserved));
    }
  }
  // first_ takes the position-1 offsets before slot is reused for later positions.
  for (int c = 0; c < 256; ++c) r.first_[c] = slot[c];
  r.idle_ = true;
  for (uint64_t bits : r.occupied_) r.idle_ = r.idle_ && bits == 0;
  slot.fill(0);
  // For each position j from 2, slot forgets only the bytes of position j - 1, so each distinct
  // byte at j gets one fresh mask and one expects_ entry. With OK as pattern 0 and OR as pattern
  // 1, first_ for O holds both, position 2 expects K for 0 and R for 1, and endsAt_ row 2 holds
  // both.
  for (size_t j = 2; j <= r.maxLen_; ++j) {
    for (uint32_t e = r.expectsAt_[j - 1]; e < r.expects_.size(); ++e)
      slot[static_cast<unsigned char>(r.expects_[e].byte)] = 0;
    r.expectsAt_[j] = static_cast<uint32_t>(r.expects_.size());
    for (size_t i = 0; i < count; ++i) {
      const std::string& str = r.patterns_[i]->fStr;
      if (str.size() < j) continue;
      const char c = str[j - 1];
      const bool fresh = slot[static_cast<unsigned char>(c)] == 0;
      const uint32_t offset = maskFor(c);
      if (fresh) r.expects_.push_back({c, offset});
      r.masks_[offset + i / 64] |= uint64_t{1} << (i % 64);
    }
  }
  // Closing bound, read by Expecting at position maxLen_.
  r.expectsAt_[r.maxLen_ + 1] = static_cast<uint32_t>(r.expects_.size());
  r.indexDirty_ = false;
  r.patternsStale_ = false;
}

// Runs only when the sets have moved since the last export; every pattern goes back to 1 and each
// one in row j gets fReserved j.
void TvxCustomATDriver::ExportPositions() {
  Recogniser& r = *recogniser_;
  if (!r.patternsStale_) return;
  r.patternsStale_ = false;
  for (TCommEventNew* p : r.patterns_) p->fReserved = 1;
  for (size_t j = 2; j <= r.maxLen_; ++j) {
    if (!(r.occupied_[j / 64] >> (j % 64) & 1)) continue;
    for (size_t i = 0; i < r.patterns_.size(); ++i)
      if (r.at_[j * r.words_ + i / 64] >> (i % 64) & 1)
        r.patterns_[i]->fReserved = static_cast<int32_t>(j);
  }
}

int TvxCustomATDriver::IsResponse(char Ch) {
  // The index is rebuilt lazily on the first byte after any change.
  if (recogniser_->indexDirty_) RebuildIndex();
  const int index = recogniser_->Step(Ch);
  // A completion resets every pattern, so partial matches of the others are dropped. The index is
  // that of fResponses, which patterns_ mirrors.
  if (index >= 0) ResponsesResetState();
  return index;
}

int TvxCustomATDriver::Recogniser::Step(char Ch) {
  // Most bytes of a reply neither continue nor start any pattern.
  if (idle_ && first_[static_cast<unsigned char>(Ch)] == 0) return -1;
  // Past this point the sets may move, so fReserved is out of date until exported.
  patternsStale_ = true;
  // A single word runs the version with fixed-size stack buffers; more words use scratch_.
  return words_ == 1 ? Recognise<1>(Ch) : Recognise<0>(Ch);
}

// N is the number of mask words when known at compile time (lists of up to 64
// patterns, every device text), 0 otherwise.
template <size_t N>
int TvxCustomATDriver::Recogniser::Recognise(char Ch) {
  const size_t W = N ? N : words_;
  // advanced marks the patterns that moved on this byte, which must not restart; completed
  // collects those that finish.
  uint64_t local[2 * (N ? N : 1)];
  uint64_t* advanced = N ? local : scratch_.data();
  uint64_t* completed = advanced + W;
  for (size_t w = 0; w < 2 * W; ++w) advanced[w] = 0;

  // Highest position first, so that the set at j + 1 has been moved on before
  // the patterns from j arrive there.
  for (size_t ow = occupied_.size(); ow-- > 0;) {
    // Each word is walked as a copy taken before its loop, so the bit set for j + 1 is not visited
    // again in this pass; a j + 1 in the next word lies in a word already walked.
    for (uint64_t bits = occupied_[ow]; bits != 0;) {
      const int b = 63 - std::countl_zero(bits);
      bits &= ~(uint64_t{1} << b);
      occupied_[ow] &= ~(uint64_t{1} << b);
      const size_t j = ow * 64 + static_cast<size_t>(b);
      uint64_t* here = at_.data() + j * W;
      // When no pattern at j expects Ch, the whole row drops out and is just cleared below.
      if (const uint64_t* expect = Expecting(j, Ch)) {
        uint64_t* next = here + W;
        const uint64_t* ends = endsAt_.data() + j * W;
        uint64_t any = 0;
        for (size_t w = 0; w < W; ++w) {
          const uint64_t moved = here[w] & expect[w];
          advanced[w] |= moved;
          completed[w] |= moved & ends[w];
          next[w] = moved & ~ends[w];
          any |= next[w];
        }
        if (any) SetBit(occupied_, j + 1);
      }
      for (size_t w = 0; w < W; ++w) here[w] = 0;
    }
  }

  // Bytes that start no pattern map to offset 0, the empty mask.
  const uint64_t* first = masks_.data() + first_[static_cast<unsigned char>(Ch)];
  const uint64_t* ends = endsAt_.data() + W;
  // Row 2 was cleared when position 2 was walked and nothing writes it from position 1, so it is
  // simply assigned here.
  uint64_t* second = at_.data() + 2 * W;
  uint64_t any = 0;
  for (size_t w = 0; w < W; ++w) {
    // Patterns that did not advance restart if Ch is their first byte; those of length 1 complete
    // at once. After O, O against OK, the second O fails at position 2 and restarts the pattern
    // here at 2.
    const uint64_t started = all_[w] & ~advanced[w] & first[w];
    completed[w] |= started & ends[w];
    second[w] = started & ~ends[w];
    any |= second[w];
  }
  if (any) occupied_[0] |= uint64_t{1} << 2;
  idle_ = true;
  for (uint64_t bits : occupied_) idle_ = idle_ && bits == 0;

  // When several patterns complete on one byte the lowest index wins, since completed is searched
  // from word 0 and bit 0 up.
  for (size_t w = 0; w < W; ++w)
    if (completed[w] != 0) return static_cast<int>(w * 64) + std::countr_zero(completed[w]);
  return -1;
}

void TvxCustomATDriver::ResponsesResetState() {
  Recogniser& r = *recogniser_;
  for (int i = 0; i < fResponses.Count(); ++i) fResponses.Objects(i)->fReserved = 1;
  // Only occupied rows are cleared, each found by taking the lowest set bit; afterwards patterns
  // and sets agree on position 1, so nothing is stale.
  for (size_t ow = 0; ow < r.occupied_.size(); ++ow) {
    for (uint64_t bits = r.occupied_[ow]; bits != 0; bits &= bits - 1) {
      const size_t j = ow * 64 + static_cast<size_t>(std::countr_zero(bits));
      std::fill_n(r.at_.begin() + static_cast<std::ptrdiff_t>(j * r.words_), r.words_, 0);
    }
    r.occupied_[ow] = 0;
  }
  r.idle_ = true;
  r.patternsStale_ = false;
}

void TvxCustomATDriver::MoveResponses(int32_t aTag, int aPos) {
  const int count = fResponses.Count();
  // Brings every response with tag aTag to position aPos, where it wins over later patterns;
  // nothing happens if aPos is out of range or already holds that tag. Exporting first lets
  // partial matches travel with their patterns into the rebuild.
  if (aPos < 0 || aPos >= count) return;
  if (fResponses.Objects(aPos)->Tag == aTag) return;
  ExportPositions();
  for (int i = 0; i < count; ++i) {
    if (fResponses.Objects(i)->Tag == aTag && i != aPos) {
      fResponses.Move(i, aPos);
      recogniser_->indexDirty_ = true;
    }
  }
}
