// What the commands of vxgsm share: the global options, the way a command
// reports bad usage, and the command table main() dispatches through.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <vxcommlib/platform/program.h>

namespace vx::cli {

// Options that stand before or after the command. Only device commands use
// most of them; they are parsed for every command so that a script can pass
// the same options to all.
struct GlobalOptions {
  std::string port;
  bool sim = false;
  std::string simProfile = "nokia-6230i";
  int baud = 0;
  std::string pin;
  std::string driver;
  // The reply time-out the desktop window gives the component too.
  int timeoutMs = 10000;
  // The pause after a final result before the next line; unset leaves the
  // driver's or the library's.
  std::optional<int> lineGapMs;
  std::string logFile;
  bool json = false;
};

using Args = std::span<const std::string>;
using CommandFn = int (*)(const GlobalOptions& options, Args args);

// Commands, one file each.
int RunPdu(const GlobalOptions& options, Args args);
int RunDrivers(const GlobalOptions& options, Args args);
int RunInfo(const GlobalOptions& options, Args args);
int RunAt(const GlobalOptions& options, Args args);
int RunMemory(const GlobalOptions& options, Args args);
int RunSend(const GlobalOptions& options, Args args);
int RunList(const GlobalOptions& options, Args args);
int RunRead(const GlobalOptions& options, Args args);
int RunDelete(const GlobalOptions& options, Args args);
int RunWatch(const GlobalOptions& options, Args args);
int RunPhoneBook(const GlobalOptions& options, Args args);
int RunStatus(const GlobalOptions& options, Args args);
int RunCall(const GlobalOptions& options, Args args);
int RunAnswer(const GlobalOptions& options, Args args);
int RunHangup(const GlobalOptions& options, Args args);
int RunDiag(const GlobalOptions& options, Args args);
int RunPorts(const GlobalOptions& options, Args args);

// The path of a port named as vxgsm ports lists it (its name or kernel name), or
// the path given; throws UsageError for a name no port has.
std::string PortPathFor(const std::string& NameOrPath);

}  // namespace vx::cli
