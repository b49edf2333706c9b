// Byte-string helpers of the AT engine, shared with the code that builds on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx::at {

// Blanks and control characters, as the trims of the driver and reply texts see them.
inline bool IsTrimmed(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

inline char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string Lower(std::string_view s);
bool EqualNoCase(std::string_view a, std::string_view b);
// Every occurrence of `from`, found ignoring ASCII letter case (or exactly when
// ignoreCase is false), replaced by `to`; the scan goes on after each replacement.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to,
                       bool ignoreCase);
// A decimal number with an optional sign; anything else, or a number outside
// 32 bits, gives the default.
int32_t IntField(std::string_view s, int32_t def);
// Lines split at CR LF, CR or LF; a final line break adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);
// A text as UTF-8: a UTF-8 or UTF-16 byte-order mark is honoured (and
// dropped), other text is taken as it is.
std::string DecodeText(std::string bytes);
// A text file as lines: a UTF-8 or UTF-16 byte-order mark is honoured, other
// files are taken as they are (UTF-8). False when the file cannot be read.
bool ReadTextLines(const std::string& path, std::vector<std::string>& lines);

}  // namespace vx::at
