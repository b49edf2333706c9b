// What the tests of vxgsm share: running the tool, and reading what it wrote.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "scratch_folder.h"
#include "sim_process.h"

namespace vx::test {

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Runs vxgsm with its standard error on a terminal, where progress shows;
// what that terminal showed. status gets the exit status.
inline std::string StderrOnATerminal(const std::vector<std::string>& args, int& status) {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return {};
  const int stderrFd = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  {
    ChildProcess run(VXGSM_PROGRAM, args, {-1, stderrFd});
    ::close(stderrFd);
    status = run.Reap(30000);
  }
  std::string shown;
  char chunk[4096];
  ::fcntl(terminal, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = ::read(terminal, chunk, sizeof chunk)) > 0;)
    shown.append(chunk, static_cast<size_t>(n));
  ::close(terminal);
  return shown;
}

inline Outcome Vxgsm(std::vector<std::string> args) {
  return RunProgram(VXGSM_PROGRAM, std::move(args));
}

}  // namespace vx::test
