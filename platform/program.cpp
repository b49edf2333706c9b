/*
 * RunReporting runs a program's work and turns a UsageError or any other std::exception into one
 * line on stderr and an exit code. It then flushes stdout and turns a write that failed into a
 * failure. The other functions check argument text and make outside text safe to print.
 */
#include <vxcommlib/platform/program.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vx {
namespace {

void AppendEscape(std::string& out, const char* format, unsigned value) {
  char code[8];
  const int n = std::snprintf(code, sizeof code, format, value);
  out.append(code, static_cast<size_t>(n > 0 ? n : 0));
}

void PrintReason(const char* program, const std::exception& e) {
  std::fprintf(stderr, "%s: %s\n", program, TerminalText(e.what()).c_str());
}

int AfterOutput(const char* program, int status) {
  errno = 0;
  // errno is cleared first, so a flush failure that sets none is recorded as EIO. Only the first
  // fault is kept.
  if (std::fflush(stdout) != 0 && stdoutFault == 0) stdoutFault = errno != 0 ? errno : EIO;
  if (std::ferror(stdout) && stdoutFault == 0) stdoutFault = EIO;
  // Status 1 or 2 stays as it is; only a run that succeeded becomes a failure.
  if (status != kExitOk || stdoutFault == 0) return status;
  std::fprintf(stderr, "%s: the output could not be written (%s).\n", program,
               std::strerror(stdoutFault));
  return kExitFailed;
}

}  // namespace

int RunReporting(const char* program, const std::function<int()>& work) {
  // Kept when an exception other than UsageError stops the work.
  int status = kExitFailed;
  try {
    status = work();
  } catch (const UsageError& e) {
    PrintReason(program, e);
    status = kExitUsage;
  } catch (const std::exception& e) {
    // Failure and whatever else stopped the work.
    PrintReason(program, e);
  }
  return AfterOutput(program, status);
}

long long ParseWholeNumber(const std::string& text, long long min, long long max,
                           const std::string& what) {
  const size_t digitsAt = text.starts_with('-') ? 1 : 0;
  // strtoll alone would accept leading blanks, a plus sign and trailing text. "12a", "+5" and a
  // lone "-" fail this check, and an overflowing value fails through ERANGE.
  bool ok =
      text.size() > digitsAt && text.find_first_not_of("0123456789", digitsAt) == std::string::npos;
  long long value = 0;
  if (ok) {
    errno = 0;
    value = std::strtoll(text.c_str(), nullptr, 10);
    ok = errno == 0 && value >= min && value <= max;
  }
  if (!ok)
    throw UsageError(what + " must be a whole number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + text + "\".");
  return value;
}

std::string CommandLineFile(const std::string& name) {
  // "port.log" becomes "./port.log"; "logs/port.log" stays as typed.
  return name.find('/') == std::string::npos ? "./" + name : name;
}

std::string TerminalText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // A lone CR is not skipped and is escaped below as \x0d.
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

}  // namespace vx
