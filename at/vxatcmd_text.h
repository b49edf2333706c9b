// Byte-string helpers of the AT engine, shared with the code that builds on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::at {

// Every occurrence of `from`, found ignoring ASCII letter case (or exactly when
// ignoreCase is false), replaced by `to`; the scan goes on after each replacement.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to,
                       bool ignoreCase);
// A decimal number with an optional sign; nothing for anything else, or a
// number outside 32 bits.
std::optional<int32_t> ParseInt(std::string_view s);
// ParseInt, with a default for what is no number.
int32_t IntField(std::string_view s, int32_t def);
// A text as UTF-8: a UTF-8 or UTF-16 byte-order mark is honoured (and
// dropped), other text is taken as it is.
std::string DecodeText(std::string bytes);
// A text file as lines: a UTF-8 or UTF-16 byte-order mark is honoured, other
// files are taken as they are (UTF-8). False when the file cannot be read.
bool ReadTextLines(const std::string& path, std::vector<std::string>& lines);

}  // namespace vx::at
