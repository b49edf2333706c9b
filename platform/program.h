// What every command-line program of ours promises its caller: a result on
// stdout, one sentence on stderr when it fails, and the exit code saying how
// (0 done, 1 failed, 2 used wrongly).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vx {

// Thrown for bad usage; reported as one sentence, exit code 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown when the device or the operation failed; reported, exit code 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The errno of the first output stdout did not take (a full disk, a pipe nobody
// reads any more); 0 while everything got there.
inline int stdoutFault = 0;

// Runs a program's work and reports what stopped it as "PROGRAM: reason" on
// stderr. What a command printed is its result: output that never got there
// makes a command that otherwise succeeded a failure.
int RunReporting(const char* program, const std::function<int()>& work);

// A whole decimal number (a leading minus allowed, nothing else) in [min, max];
// throws UsageError naming `what` otherwise.
long long ParseWholeNumber(const std::string& text, long long min, long long max,
                           const std::string& what);

// A file the user named on the command line: a name without a folder is the
// working folder's, as typed, where the library would put it in its state folder.
std::string CommandLineFile(const std::string& name);

// UTF-8 text with every control character except tab and line feed written
// as \xHH (C1 controls as \u0080..\u009F; a CR before a line feed is left
// out), and each line after the first indented by two blanks, so that no line
// of it starts where the program's own lines do. A backslash stays as it is.
// Text from a device, the network or a file may hold escape sequences that
// would recolour the terminal, set its title or forge lines.
std::string TerminalText(std::string_view utf8);

}  // namespace vx
