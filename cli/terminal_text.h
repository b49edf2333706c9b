// Text from a device or the network, made safe to print for people: it may
// hold escape sequences that would recolour the terminal, set its title or
// forge lines the tool prints.
#pragma once

#include <string>
#include <string_view>

namespace vx::cli {

// UTF-8 text with every control character except tab and line feed written
// as \xHH (C1 controls as \u0080..\u009F; a CR before a line feed is left
// out), and each line after the first indented by two blanks, so that no line
// of it starts where the tool's own lines do. A backslash stays as it is.
std::string TerminalText(std::string_view utf8);

// Progress of long work goes to a terminal only: scripts and --json see the
// results alone. The line is rewritten in place and cleared at the end.
class Progress {
 public:
  explicit Progress(bool json);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool Shown() const { return shown_; }
  void Show(const std::string& line);
  void Clear();

 private:
  bool shown_;
  bool dirty_ = false;
};

}  // namespace vx::cli
