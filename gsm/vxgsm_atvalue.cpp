/*
 * Checks whether a value can sit in an AT command line without ending it or starting another, both
 * alone and at each place a line uses a macro, and whether a text is a dialable number.
 * AtValueFaultIn finds each case-insensitive occurrence of the macro and asks AtValueFault whether
 * the value fits there, quoted or not.
 */
#include <vxcommlib/gsm/vxgsm_atvalue.h>

#include <algorithm>

#include <vxcommlib/platform/bytetext.h>

namespace vx::gsm {

const char* AtValueFault(std::string_view value, bool quoted) {
  for (const char c : value) {
    if (c == '"') return "a quote";
    if (c == '\r' || c == '\n') return "a line break";
    // Bytes from 0x80 up are UTF-8 sequences, never controls.
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') return "a control character";
    if (c == ';' && !quoted) return "a semicolon";
  }
  return nullptr;
}

const char* AtValueFaultIn(std::string_view line, std::string_view macro, std::string_view value) {
  // An empty macro would match at every position.
  if (macro.empty()) return nullptr;
  const char* fault = nullptr;
  for (size_t pos = 0; pos + macro.size() <= line.size(); ++pos) {
    if (!vx::EqualNoCase(line.substr(pos, macro.size()), macro)) continue;
    const size_t end = pos + macro.size();
    // With macro %N in "X\"%N\"", pos 2 has a quote before it and end 4 has one after, so it
    // counts as quoted.
    const bool quoted = pos > 0 && line[pos - 1] == '"' && end < line.size() && line[end] == '"';
    if (const char* f = AtValueFault(value, quoted)) {
      // The unquoted place decides: it refuses more than a quoted one.
      if (!quoted) return f;
      fault = f;
    }
    // With the loop's increment, the next search starts at end, so one occurrence is never matched
    // twice.
    pos = end - 1;
  }
  return fault;
}

bool IsPhoneNumber(std::u16string_view number) {
  return std::all_of(number.begin(), number.end(), [](char16_t c) {
    return (c >= u'0' && c <= u'9') || c == u'+' || c == u'*' || c == u'#' || c == u'p' ||
           c == u'P' || c == u'w' || c == u'W';
  });
}

}  // namespace vx::gsm
