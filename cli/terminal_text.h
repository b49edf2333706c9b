// Progress shown to a person at a terminal, never to a script.
#pragma once

#include <string>

namespace vx::cli {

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
