// What the library asks of the operating system and the desktop: where the
// program and its per-user state live, what system it runs on, locale formats,
// the debug output and the error display.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <vxcommlib/platform/vxdatetime.h>

namespace vx {

// Full path of the running program ("/usr/bin/vxgsm").
std::string ProgramPath();
// Base name of the running program ("vxgsm").
std::string ProgramName();
// The per-user state folder of this program, with a trailing "/":
// $XDG_STATE_HOME/<program>/ (default ~/.local/state/<program>/), created on demand.
std::string StateFolder();

// "Linux <release> [<kernel>] <distribution>", for example
// "Linux 6.1 [6.1.0-18-amd64] Debian GNU/Linux 12 (bookworm)".
std::string SystemDescription();

// The user's locale formats: short date and long time (without a time zone).
std::string LocaleShortDate(TDateTime value);
std::string LocaleLongTime(TDateTime value);

// Debug output: the logging category "vx.log", silent unless enabled
// (QT_LOGGING_RULES="vx.log.debug=true").
void DebugOutput(std::string_view text);

// Shows an error to the user: stderr unless a program installs its own display.
void ShowErrorMessage(const std::string& text);
using ErrorMessageHandler = std::function<void(const std::string&)>;
void SetErrorMessageHandler(ErrorMessageHandler handler);

}  // namespace vx
