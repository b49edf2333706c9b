// Byte strings as devices, driver texts and command lines have them: ASCII
// letter case, trimming, words and lines. No locale is consulted: a byte above
// 127 is never a letter or a blank. A view returned points into the argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vx {

// Blanks and control characters: what the trims of replies and texts drop.
constexpr bool IsBlankOrControl(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// The blanks of the C locale: space, tab and the line and page breaks.
constexpr bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Without the blanks and control characters at both ends.
constexpr std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlankOrControl(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankOrControl(s.back())) s.remove_suffix(1);
  return s;
}

// Without the byte c at both ends.
constexpr std::string_view Trim(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

constexpr bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

std::string Lower(std::string_view s);
std::string Upper(std::string_view s);

// Splits off the first word (bytes up to a blank, see IsSpace); `rest` keeps
// what follows without the blanks around it, its inner blanks intact (the text
// of a message).
std::string_view NextWord(std::string_view& rest);

// Lines split at CR LF, CR or LF; a final line break adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace vx
