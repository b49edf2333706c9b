/*
 * Interprets a printf-style format against typed arguments. Formatter walks the format once: it
 * copies plain bytes, turns "%%" into one percent sign, and for every other "%" parses a Specifier
 * and emits one converted argument padded to its width. Arguments are taken in order through
 * next_, and an explicit index can move it. A type mismatch, an unknown conversion, a missing
 * argument or a format that ends inside a specifier throws FormatError quoting the whole format.
 * UTF-16 text is turned into UTF-8 when the argument is built, so %s only ever sees std::string.
 */
#include <vxcommlib/platform/format.h>

#include <cctype>
#include <charconv>
#include <cstdio>

#include <vxcommlib/platform/text.h>

namespace vx {

FormatArg::FormatArg(char16_t c) : value_(Utf16ToUtf8(std::u16string_view(&c, 1))) {}
// A null pointer formats as an empty string, as with const char*.
FormatArg::FormatArg(const char16_t* s)
    : value_(Utf16ToUtf8(s ? std::u16string_view(s) : std::u16string_view())) {}
FormatArg::FormatArg(std::u16string_view s) : value_(Utf16ToUtf8(s)) {}

namespace {

struct Specifier {
  bool left = false;
  int width = -1;
  int precision = -1;
  char type = 0;
};

class Formatter {
 public:
  Formatter(std::string_view format, FormatArgs args) : fmt_(format), args_(args) {}

  std::string Run() {
    while (pos_ < fmt_.size()) {
      const char c = fmt_[pos_++];
      if (c != '%') {
        out_.push_back(c);
      } else if (pos_ < fmt_.size() && fmt_[pos_] == '%') {
        out_.push_back('%');
        ++pos_;
      } else {
        Emit(ParseSpecifier());
      }
    }
    return std::move(out_);
  }

 private:
  [[noreturn]] void Fail(const char* why) const {
    throw FormatError(std::string("Format '") + std::string(fmt_) + "' " + why);
  }

  bool AtDigit() const {
    return pos_ < fmt_.size() && std::isdigit(static_cast<unsigned char>(fmt_[pos_]));
  }

  int ReadNumber() {
    int n = 0;
    while (AtDigit()) {
      n = n * 10 + (fmt_[pos_++] - '0');
      // The cap is checked after each digit, so an overlong number fails before the int can
      // overflow.
      if (n > 100000) Fail("has a width or precision too large");
    }
    return n;
  }

  // A width or precision: digits, or "*" for the next integer argument.
  int ReadCount() {
    if (pos_ < fmt_.size() && fmt_[pos_] == '*') {
      ++pos_;
      const auto& v = NextArg().value();
      // A negative '*' value counts as no width for Pad and as no precision for every conversion.
      if (const auto* s = std::get_if<FormatArg::Signed>(&v)) return static_cast<int>(s->value);
      if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<int>(*u);
      Fail("takes an integer for '*'");
    }
    return ReadNumber();
  }

  Specifier ParseSpecifier() {
    Specifier conversion;
    if (AtDigit()) {
      const size_t start = pos_;
      const int n = ReadNumber();
      // Digits followed by ':' are a zero-based argument index, and the arguments after it follow
      // on from there: "%1:s %s" reads args[1], then args[2]. Digits without ':' were a width, so
      // pos_ rewinds to read them again.
      if (pos_ < fmt_.size() && fmt_[pos_] == ':') {
        ++pos_;
        next_ = static_cast<size_t>(n);
      } else {
        pos_ = start;
      }
    }
    if (pos_ < fmt_.size() && fmt_[pos_] == '-') {
      conversion.left = true;
      ++pos_;
    }
    // A '*' here takes its argument before the value the specifier converts.
    if (AtDigit() || (pos_ < fmt_.size() && fmt_[pos_] == '*')) conversion.width = ReadCount();
    if (pos_ < fmt_.size() && fmt_[pos_] == '.') {
      ++pos_;
      conversion.precision = ReadCount();
    }
    if (pos_ >= fmt_.size()) Fail("ends inside a specifier");
    // The type is lowered, so %X and %x both give upper-case hexadecimal, and %D works as %d.
    conversion.type = static_cast<char>(std::tolower(static_cast<unsigned char>(fmt_[pos_++])));
    return conversion;
  }

  const FormatArg& NextArg() {
    // An index past the end fails here too, not only too many specifiers.
    if (next_ >= args_.size()) Fail("has more specifiers than arguments");
    return args_[next_++];
  }

  void Emit(const Specifier& conversion) {
    const auto& v = NextArg().value();
    std::string text;
    switch (conversion.type) {
      case 'd':
      case 'u':
      case 'x':
        text = Integer(conversion, v);
        break;
      case 'f':
      case 'e':
      case 'g':
      case 'n':
        text = Floating(conversion, v);
        break;
      case 's':
        if (!std::holds_alternative<std::string>(v)) Fail("takes a string for %s");
        text = std::get<std::string>(v);
        if (conversion.precision >= 0 && text.size() > static_cast<size_t>(conversion.precision))
          text.resize(static_cast<size_t>(conversion.precision));
        break;
      case 'p': {
        if (!std::holds_alternative<const void*>(v)) Fail("takes a pointer for %p");
        char buf[32];
        // Zero-padded to two digits per byte of a pointer: 16 digits on a 64-bit build.
        std::snprintf(
            buf, sizeof buf, "%0*llX", static_cast<int>(sizeof(void*) * 2),
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(std::get<const void*>(v))));
        text = buf;
        break;
      }
      default:
        Fail("has an unknown conversion");
    }
    Pad(conversion, text);
  }

  std::string Integer(const Specifier& conversion, const FormatArg::Value& v) {
    bool negative = false;
    uint64_t magnitude;
    if (const auto* s = std::get_if<FormatArg::Signed>(&v)) {
      if (conversion.type == 'd') {
        negative = s->value < 0;
        magnitude =
            negative ? 0 - static_cast<uint64_t>(s->value) : static_cast<uint64_t>(s->value);
      } else {
        // Unsigned and hexadecimal views of a negative number are its two's complement.
        magnitude = s->wide ? static_cast<uint64_t>(s->value)
                            : static_cast<uint32_t>(static_cast<int32_t>(s->value));
      }
    } else if (const auto* u = std::get_if<uint64_t>(&v)) {
      magnitude = *u;
    } else {
      Fail("takes an integer for %d, %u and %x");
    }
    // 24 bytes hold the 20 decimal digits of the largest uint64_t.
    char buf[24];
    const auto res =
        std::to_chars(buf, buf + sizeof buf, magnitude, conversion.type == 'x' ? 16 : 10);
    std::string digits(buf, res.ptr);
    if (conversion.type == 'x')
      for (char& ch : digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The zeros go between the sign and the digits: "%.4d" of -7 gives "-0007".
    if (conversion.precision > static_cast<int>(digits.size()))
      digits.insert(0, static_cast<size_t>(conversion.precision) - digits.size(), '0');
    return negative ? "-" + digits : digits;
  }

  std::string Floating(const Specifier& conversion, const FormatArg::Value& v) {
    double d;
    if (const auto* f = std::get_if<double>(&v))
      d = *f;
    else
      Fail("takes a floating-point number for %f, %e, %g and %n");
    // 'n' maps to fixed notation, like 'f'. It never writes through a pointer as C's %n does.
    const char conv = conversion.type == 'e' ? 'E' : conversion.type == 'g' ? 'G' : 'f';
    // Without a precision, %f gives two decimals and %e and %g fifteen digits. The precision
    // passed on is capped at 300, and snprintf cuts any longer output to the buffer.
    const int precision = conversion.precision >= 0 ? conversion.precision : (conv == 'f' ? 2 : 15);
    const char fmt[] = {'%', '.', '*', conv, 0};
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, std::min(precision, 300), d);
    return buf;
  }

  void Pad(const Specifier& conversion, std::string& text) {
    // Width counts bytes, so a multi-byte UTF-8 character fills more than one place of the width.
    const size_t width = conversion.width > 0 ? static_cast<size_t>(conversion.width) : 0;
    if (text.size() < width) {
      const std::string pad(width - text.size(), ' ');
      out_ += conversion.left ? text + pad : pad + text;
    } else {
      out_ += text;
    }
  }

  std::string_view fmt_;
  FormatArgs args_;
  size_t pos_ = 0;
  size_t next_ = 0;
  std::string out_;
};

}  // namespace

std::string FormatList(std::string_view format, FormatArgs args) {
  // A fresh Formatter for each call, so no state carries over from one format to the next.
  return Formatter(format, args).Run();
}

}  // namespace vx
