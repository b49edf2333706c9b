#include "terminal_text.h"

#include <unistd.h>

#include <cstdio>

namespace vx::cli {
namespace {

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char code[8];
  const int n = std::snprintf(code, sizeof code, format, value);
  out.append(code, static_cast<size_t>(n > 0 ? n : 0));
}

}  // namespace

std::string TerminalText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') {
      continue;  // a CR LF line break is a line break
    } else if (c == '\n') {
      out += "\n  ";
    } else if (c == '\t') {
      out += '\t';
    } else if (c < 0x20 || c == 0x7F) {
      AppendEscape(out, "\\x%02x", c);
    } else if (c == 0xC2 && i + 1 < utf8.size() &&
               (static_cast<unsigned char>(utf8[i + 1]) & 0xE0) == 0x80) {
      // U+0080..U+009F: the C1 controls, CSI among them.
      AppendEscape(out, "\\u%04x", static_cast<unsigned char>(utf8[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Progress::Progress(bool json) : shown_(!json && ::isatty(STDERR_FILENO)) {}

Progress::~Progress() {
  Clear();
}

void Progress::Show(const std::string& line) {
  if (!shown_) return;
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  dirty_ = true;
}

void Progress::Clear() {
  if (!dirty_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  dirty_ = false;
}

}  // namespace vx::cli
