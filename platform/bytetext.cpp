/*
 * Builds new strings from byte views or consumes a caller's view, with the ASCII-only tests of
 * bytetext.h. Lower and Upper copy the argument and map each byte, so bytes above 127 pass
 * unchanged.
 */
#include <vxcommlib/platform/bytetext.h>

namespace vx {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

// For rest "  send  hi there \n", gives "send" and leaves rest "hi there". A rest of blanks only
// gives an empty word and an empty rest.
std::string_view NextWord(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && IsSpace(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !IsSpace(rest[j])) ++j;
  const std::string_view word = rest.substr(i, j - i);
  rest.remove_prefix(j);
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
  return word;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    // CR LF counts as one break, two CRs as two: "a\r\nb" gives "a","b", but "a\r\rb" gives
    // "a","","b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Only a non-empty tail adds a line, so "a\n" gives one line and an empty text gives none.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace vx
