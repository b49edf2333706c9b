// A printf-style formatter whose arguments carry their types, so that a format
// and its arguments that do not match are an error instead of undefined behaviour.
//
// A specifier is "%" [index ":"] ["-"] [width] ["." precision] type, where width
// and precision may be "*" (taken from the next integer argument) and type is
// one of (in either case):
//   d  signed integer; a precision gives the least number of digits, zero-padded
//   u  unsigned integer (a negative 32-bit value reads as its two's complement)
//   x  integer in upper-case hexadecimal, precision as for d
//   f, e, g, n  floating point (fixed, scientific, general, fixed)
//   s  string or character; a precision cuts it
//   p  pointer, as eight or sixteen hexadecimal digits
// "%%" is a percent sign. Width pads with blanks on the left ("-": on the right).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vx {

class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FormatArg {
 public:
  struct Signed {
    int64_t value;
    bool wide;  // more than 32 bits
  };
  using Value = std::variant<Signed, uint64_t, double, std::string, const void*>;

  template <class T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, char>) FormatArg(T v)
      : value_(Signed{v, sizeof(T) > 4}) {}
  template <class T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>) FormatArg(T v)
      : value_(static_cast<uint64_t>(v)) {}
  FormatArg(bool v) : value_(static_cast<uint64_t>(v)) {}
  FormatArg(double v) : value_(v) {}
  FormatArg(char c) : value_(std::string(1, c)) {}
  FormatArg(char16_t c);
  FormatArg(const char* s) : value_(std::string(s ? s : "")) {}
  FormatArg(std::string s) : value_(std::move(s)) {}
  FormatArg(std::string_view s) : value_(std::string(s)) {}
  FormatArg(const char16_t* s);
  FormatArg(std::u16string_view s);
  FormatArg(const std::u16string& s) : FormatArg(std::u16string_view(s)) {}
  FormatArg(const void* p) : value_(p) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

using FormatArgs = std::span<const FormatArg>;

// Throws FormatError on a malformed format, a missing argument or a type mismatch.
std::string FormatList(std::string_view format, FormatArgs args);

template <class... A>
std::string Format(std::string_view format, A&&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FormatList(format, {});
  } else {
    const FormatArg list[] = {FormatArg(std::forward<A>(args))...};
    return FormatList(format, list);
  }
}

}  // namespace vx
