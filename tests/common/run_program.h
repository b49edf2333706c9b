// Runs a program of the project the way a script does, and collects what it says.
// Every wait here has a deadline: a program that hangs fails its test, it never
// hangs the suite, and a program that could not be started says why.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vx::test {

// Writes all of bytes to fd unless it takes nothing for timeoutMs: a reader
// that has stopped fails the test at once instead of blocking the suite.
inline bool WriteWithin(int fd, std::string_view bytes, int timeoutMs = 10000) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool ok = true;
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      struct pollfd p = {fd, POLLOUT, 0};
      ok = ::poll(&p, 1, timeoutMs) > 0;
    } else if (n < 0 && errno != EINTR) {
      ok = false;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return ok;
}

// Reads fd until `until` has arrived, the other end closes or the time is up.
inline std::string ReadUntil(int fd, const std::string& until, int timeoutMs = 5000) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fd >= 0 && got.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Where a started program's outputs go.
struct Redirect {
  int stdoutFd = -1;  // -1: a pipe read through ChildProcess::Out()
  int stderrFd = -1;  // -1: inherited
};

// A started program, killed and reaped when it goes out of scope. Its standard
// input and output are pipes (In(), Out()) unless the caller redirects them.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, std::vector<std::string> args, Redirect redirect = {}) {
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1};
    if (::pipe2(toChild, O_CLOEXEC) != 0 ||
        (redirect.stdoutFd < 0 && ::pipe2(fromChild, O_CLOEXEC) != 0)) {
      error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
      CloseAll({toChild[0], toChild[1]});
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions,
                                     redirect.stdoutFd >= 0 ? redirect.stdoutFd : fromChild[1], 1);
    if (redirect.stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, redirect.stderrFd, 2);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    CloseAll({toChild[0], fromChild[1]});
    in_ = toChild[1];
    out_ = fromChild[0];
    if (spawned != 0) {
      pid_ = -1;
      error_ = "cannot start " + program + ": " + std::strerror(spawned);
      return;
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) Reap(0);
    CloseAll({in_, out_, pidfd_});
  }

  bool Started() const { return pid_ > 0; }
  const std::string& Error() const { return error_; }
  int In() const { return in_; }
  int Out() const { return out_; }

  // Writes all of text to the program's standard input.
  bool Write(const std::string& text) const { return in_ >= 0 && WriteWithin(in_, text); }

  // Reads the program's output until `until` has arrived, the output ends or the time is up.
  std::string ReadUntil(const std::string& until, int timeoutMs = 5000) const {
    return vx::test::ReadUntil(out_, until, timeoutMs);
  }

  bool Signal(int signal) const { return pid_ > 0 && ::kill(pid_, signal) == 0; }

  // Closes its input, waits up to timeoutMs for it to end and returns its exit
  // status; -1 when it did not start, was killed by a signal or had to be killed.
  int Reap(int timeoutMs = 5000) {
    if (pid_ <= 0) return -1;
    CloseAll({in_});
    in_ = -1;
    if (!AwaitEnd(timeoutMs)) ::kill(pid_, SIGKILL);
    int status = 0;
    const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  bool AwaitEnd(int timeoutMs) const {
    pollfd ended{pidfd_, POLLIN, 0};
    if (pidfd_ >= 0) return ::poll(&ended, 1, timeoutMs) == 1;
    // Without a process descriptor (a kernel before 5.3), look now and then.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      siginfo_t info{};
      if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        return true;
      ::usleep(10000);
    }
    return false;
  }
  static void CloseAll(std::initializer_list<int> fds) {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }

  pid_t pid_ = -1;
  int pidfd_ = -1, in_ = -1, out_ = -1;
  std::string error_;
};

struct Outcome {
  int status = -1;  // the exit status; -1 when it did not run, did not exit or ran out of time
  std::string out, err;
};

inline std::string ReadAllAndClose(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(fd);
  return text;
}

// Runs the program to its end, with standard input at its end. Both outputs go to
// files, so that a program writing much to one of them never blocks on the
// other. One that has not ended after timeoutMs is killed; err then says so.
inline Outcome RunProgram(const std::string& program, std::vector<std::string> args,
                          int timeoutMs = 60000) {
  char outName[] = "/tmp/vxtest-out.XXXXXX", errName[] = "/tmp/vxtest-err.XXXXXX";
  const int out = mkstemp(outName), err = mkstemp(errName);
  Outcome run;
  if (out < 0 || err < 0) {
    run.err = std::string("cannot make a temporary file: ") + std::strerror(errno);
    return run;
  }
  unlink(outName);
  unlink(errName);
  {
    ChildProcess child(program, std::move(args), {out, err});
    if (!child.Started()) run.err = child.Error();
    run.status = child.Reap(timeoutMs);
  }
  const std::string error = run.err;
  run.out = ReadAllAndClose(out);
  run.err = error + ReadAllAndClose(err);
  if (error.empty() && run.status < 0)
    run.err += "\n" + program + " was killed or did not end by itself in time";
  return run;
}

// Runs the program to its end with its standard output on /dev/full, which
// takes no byte (out stays empty).
inline Outcome RunProgramIntoFullDevice(const std::string& program, std::vector<std::string> args,
                                        int timeoutMs = 60000) {
  char errName[] = "/tmp/vxtest-err.XXXXXX";
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC), err = mkstemp(errName);
  Outcome run;
  if (full < 0 || err < 0) {
    run.err = std::string("cannot open /dev/full or a temporary file: ") + std::strerror(errno);
    if (full >= 0) close(full);
    if (err >= 0) close(err);
    return run;
  }
  unlink(errName);
  {
    ChildProcess child(program, std::move(args), {full, err});
    run.status = child.Reap(timeoutMs);
  }
  close(full);
  run.err = ReadAllAndClose(err);
  if (run.status < 0) run.err += "\n" + program + " was killed or did not end by itself in time";
  return run;
}

}  // namespace vx::test
