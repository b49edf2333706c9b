// vxgsm-sim as a process of its own, the way scripts use it. The including test
// defines VXGSM_SIM_PROGRAM, the path of the program.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_program.h"

namespace vx::test {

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

// The simulated phone: the path of its terminal, its control lines, and the
// lines it prints (answers, and one per message part sent through it). Linked,
// its terminal is also reached by a symbolic link that outlives an unplug.
// `more` are further options of the program's own (--imei, say).
class SimProcess {
 public:
  explicit SimProcess(const std::string& profile, bool linked = false,
                      const std::vector<std::string>& more = {})
      : dir_(linked ? MakeDir() : std::string()),
        link_(linked ? dir_ + "/phone" : std::string()),
        child_(VXGSM_SIM_PROGRAM, Arguments(profile, link_, more)),
        path_(Line()) {}
  ~SimProcess() {
    child_.Write("quit\n");
    child_.Reap();
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

  bool Started() const { return path_.rfind("/dev/pts/", 0) == 0; }
  const std::string& Path() const { return path_; }
  const std::string& Link() const { return link_; }
  // Sends a control line and returns the phone's answer ("ok ..." or
  // "error: ..."), which comes once the phone has done what the line says.
  std::string Say(const std::string& line) {
    child_.Write(line + "\n");
    return Line();
  }
  // Sends a control line without waiting for its answer, for a caller that
  // reads the lines itself (answers among the lines of parts being sent).
  bool Tell(const std::string& line) { return child_.Write(line + "\n"); }
  // Sends the control lines in one write, so that the phone acts on them back
  // to back (a burst of messages, say), and returns its answers in order.
  std::vector<std::string> SayAll(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    child_.Write(text);
    std::vector<std::string> answers;
    for (size_t i = 0; i < lines.size(); ++i) answers.push_back(Line());
    return answers;
  }
  // The next line the phone prints, without its end; empty when none came in time.
  std::string Line(int timeoutMs = 5000) { return lines_.Next(timeoutMs); }

 private:
  static std::string MakeDir() {
    char dir[] = "/tmp/vxsim-XXXXXX";
    return ::mkdtemp(dir) ? dir : "/tmp";
  }
  static std::vector<std::string> Arguments(const std::string& profile, const std::string& link,
                                            const std::vector<std::string>& more) {
    std::vector<std::string> args{"--profile", profile};
    if (!link.empty()) args.insert(args.end(), {"--link", link});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::string dir_, link_;
  ChildProcess child_;
  LineReader lines_{child_};
  std::string path_;
};

}  // namespace vx::test
