/*
 * Draws one progress line on standard error, only when that is a terminal and JSON is off,
 * rewriting it with a carriage return and erase-to-end-of-line.
 */
#include "terminal_text.h"

#include <unistd.h>

#include <cstdio>

namespace vx::cli {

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
