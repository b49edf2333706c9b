// What the tests of vxgsm share: running the tool, and vxgsm-sim as a process.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "run_program.h"

namespace vx::test {

inline Outcome Vxgsm(std::vector<std::string> args) {
  return RunProgram(VXGSM_PROGRAM, std::move(args));
}

// Lines of a process's output, one at a time, whatever chunks they come in.
class LineReader {
 public:
  explicit LineReader(const ChildProcess& child) : child_(child) {}
  // The next line without its end; empty when none came in time.
  std::string Next(int timeoutMs = 5000) {
    size_t end;
    while ((end = pending_.find('\n')) == std::string::npos) {
      const std::string more = child_.ReadUntil("\n", timeoutMs);
      if (more.empty()) return {};
      pending_ += more;
    }
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }

 private:
  const ChildProcess& child_;
  std::string pending_;
};

// vxgsm-sim as its own process: the path of its terminal, its control lines,
// and the lines it prints (answers, and one per message part sent through it).
class SimProcess {
 public:
  explicit SimProcess(const std::string& profile)
      : child_(VXGSM_SIM_PROGRAM, {"--profile", profile}), path_(Line()) {}
  ~SimProcess() { child_.Write("quit\n"); }
  // Sends a control line and returns the phone's answer to it.
  std::string Say(const std::string& line) {
    child_.Write(line + "\n");
    return Line();
  }
  // The next line the phone prints, without its end; empty when none came in time.
  std::string Line() { return lines_.Next(); }
  const std::string& Path() const { return path_; }

 private:
  ChildProcess child_;
  LineReader lines_{child_};
  std::string path_;
};

}  // namespace vx::test
