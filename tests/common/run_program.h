// Runs a program of the project the way a script does, and collects what it says.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace vx::test {

struct Outcome {
  int status = -1;  // the exit status; -1 when it did not run or did not exit
  std::string out, err;
};

inline std::string ReadAllAndClose(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fd);
  return text;
}

// Both outputs go to files, so that a program writing much to one of them
// never blocks on the other.
inline Outcome RunProgram(const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char outName[] = "/tmp/vxtest-out.XXXXXX", errName[] = "/tmp/vxtest-err.XXXXXX";
  const int out = mkstemp(outName), err = mkstemp(errName);
  Outcome run;
  if (out < 0 || err < 0) return run;
  unlink(outName);
  unlink(errName);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.status = WEXITSTATUS(status);
  lseek(out, 0, SEEK_SET);
  lseek(err, 0, SEEK_SET);
  run.out = ReadAllAndClose(out);
  run.err = ReadAllAndClose(err);
  return run;
}

}  // namespace vx::test
