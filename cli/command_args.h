// What the device commands share: their own arguments, and one line of output.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"

namespace vx::cli {

// A command's own arguments: options with and without values, and the words
// that stand for themselves, in order.
class CommandArgs {
 public:
  CommandArgs(const std::string& command, Args args, std::vector<std::string> flags,
              std::vector<std::string> valued) {
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
        words_.push_back(arg);
      } else if (arg == "--") {
        optionsEnded = true;
      } else if (std::find(flags.begin(), flags.end(), arg) != flags.end()) {
        values_.emplace_back(arg, std::string());
      } else if (std::find(valued.begin(), valued.end(), arg) != valued.end()) {
        if (i + 1 >= args.size()) throw UsageError(arg + " needs a value.");
        values_.emplace_back(arg, args[++i]);
      } else {
        throw UsageError("unknown option " + arg + " for " + command + ".");
      }
    }
  }

  bool Has(const std::string& option) const { return Find(option) != nullptr; }
  std::optional<std::string> Value(const std::string& option) const {
    const std::string* v = Find(option);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  const std::vector<std::string>& AllWords() const { return words_; }
  // Throws UsageError unless exactly `count` words were given.
  const std::vector<std::string>& Words(size_t count, const std::string& usage) const {
    if (words_.size() != count) throw UsageError("usage: vxgsm " + usage);
    return words_;
  }

 private:
  const std::string* Find(const std::string& option) const {
    for (auto it = values_.rbegin(); it != values_.rend(); ++it)
      if (it->first == option) return &it->second;
    return nullptr;
  }

  std::vector<std::string> words_;
  std::vector<std::pair<std::string, std::string>> values_;
};

// One line on stdout, flushed at once: scripts read the streams as they come.
// False when it could not be written: what a command shows is its result, so
// main() fails the command, and a watch stops taking what it cannot show.
inline bool PrintLine(const std::string& line) {
  errno = 0;
  const bool written = std::printf("%s\n", line.c_str()) >= 0 && std::fflush(stdout) == 0;
  if (!written && stdoutFault == 0) stdoutFault = errno != 0 ? errno : EIO;
  return written;
}

}  // namespace vx::cli
