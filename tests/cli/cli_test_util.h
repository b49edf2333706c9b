// What the tests of vxgsm share: running the tool, and vxgsm-sim as a process.
#pragma once

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"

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

// A scratch folder of the test, removed with it.
class ScratchFolder {
 public:
  ScratchFolder()
      : path_(std::filesystem::temp_directory_path() /
              ("vxgsm_cli_" + std::to_string(::getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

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
