// Conversions between UTF-8 (the system encoding) and UTF-16 (user-visible text).
// Malformed input never fails: each bad sequence becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace vx {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);
// Bytes of a device (any of the 256 values) as UTF-8 text: each byte becomes the
// character of the same code, so that a log of them is valid text and loses none.
std::string Latin1ToUtf8(std::string_view bytes);
// Every character in its lower-case form (Unicode's simple mapping).
std::u16string LowerText(std::u16string_view text);

}  // namespace vx
