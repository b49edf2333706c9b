// UTF-8 (the command line and the terminal) to and from UTF-16 (the library).
#pragma once

#include <string>
#include <string_view>

namespace vx::cli {

// False when `in` is not valid UTF-8.
bool Utf8ToUtf16(std::string_view in, std::u16string& out);
// A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view in);

}  // namespace vx::cli
