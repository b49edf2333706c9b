/*
 * Forwards bytes between clients of a Unix socket and a target socket on one thread of its own,
 * which the constructor starts once both pipes and the listening socket exist. Cut, Restore and
 * quit travel as one byte on `wake_`; the loop answers with the same byte on `done_`, so Command
 * returns only after the loop has acted, and `commandMutex_` keeps one command in flight at a
 * time. While the thread runs, only the loop touches `pairs_` and `listenFd_`; Shut touches them
 * after the join. PostgresProxy takes both socket paths from a libpq string and points its host at
 * the proxy's temporary folder.
 */
#include "socket_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vx::gateway {
namespace {

enum : char { kCut = 'c', kRestore = 'r', kQuit = 'q' };

int Connect(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // `sun_path` also needs room for the terminating NUL, so a path as long as the buffer is
  // refused.
  if (path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves what is readable on `from` to `to`; false once either end is done.
bool Forward(int from, int to) {
  char buffer[16384];
  const ssize_t n = ::read(from, buffer, sizeof buffer);
  // End of stream or a hard error ends the pair; EINTR or EAGAIN means nothing moved this time,
  // and the pair stays.
  if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
  // A write may take only part of the chunk, so this loops until all `n` bytes are out; a zero or
  // failing write ends the pair.
  for (ssize_t done = 0; done < n;) {
    const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

}  // namespace

SocketProxy::SocketProxy(std::string listenPath, std::string targetPath)
    : listenPath_(std::move(listenPath)), targetPath_(std::move(targetPath)) {
  // On any failure no thread is started, and `listenFd_` stays -1, so Listening() reports false.
  if (::pipe2(wake_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0 || !Listen()) return;
  thread_ = std::thread([this] { Run(); });
}

SocketProxy::~SocketProxy() {
  Shut();
  for (int fd : {wake_[0], wake_[1], done_[0], done_[1]})
    if (fd >= 0) ::close(fd);
}

void SocketProxy::Shut() {
  // Command waits for the loop's answer to quit, so after the join nothing else uses `pairs_`.
  if (thread_.joinable()) Command(kQuit);
  if (thread_.joinable()) thread_.join();
  for (size_t i = pairs_.size(); i-- > 0;) Drop(i);
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  ::unlink(listenPath_.c_str());
}

bool SocketProxy::Listen() {
  ::unlink(listenPath_.c_str());
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (listenPath_.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, listenPath_.c_str(), listenPath_.size() + 1);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // Whoever the server runs as, the program connecting may be someone else.
  ::chmod(listenPath_.c_str(), 0777);
  return true;
}

void SocketProxy::Drop(size_t i) {
  ::close(pairs_[i].client);
  ::close(pairs_[i].server);
  pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(i));
}

void SocketProxy::Command(int what) {
  std::lock_guard<std::mutex> lock(commandMutex_);
  const char c = static_cast<char>(what);
  // If the byte was not written, the loop will never answer, so there is nothing to wait for.
  if (::write(wake_[1], &c, 1) != 1) return;
  char done = 0;
  while (::read(done_[0], &done, 1) < 0 && errno == EINTR) {
  }
}

void SocketProxy::Cut() {
  Command(kCut);
}

void SocketProxy::Restore() {
  Command(kRestore);
}

void SocketProxy::Run() {
  for (;;) {
    // Rebuilt on each turn: slot 0 is the wake pipe, slot 1 the listener (poll ignores it while it
    // is -1), and then two slots per pair, in the order of `pairs_`.
    std::vector<pollfd> polled{{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const Pair& p : pairs_) {
      polled.push_back({p.client, POLLIN, 0});
      polled.push_back({p.server, POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any command may change `pairs_`, which leaves the slots stale, so the loop polls afresh.
    if (polled[0].revents) {
      char c = 0;
      if (::read(wake_[0], &c, 1) != 1) continue;
      if (c == kCut) {
        for (size_t i = pairs_.size(); i-- > 0;) Drop(i);
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        ::unlink(listenPath_.c_str());
      } else if (c == kRestore && listenFd_ < 0) {
        Listen();
      }
      // The byte is echoed even when the command changed nothing, for example Restore while
      // listening, so that Command never hangs.
      const char done = c;
      [[maybe_unused]] const ssize_t w = ::write(done_[1], &done, 1);
      if (c == kQuit) return;
      continue;
    }
    if (listenFd_ >= 0 && (polled[1].revents & POLLIN)) {
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const int server = Connect(targetPath_);
        if (server < 0) {
          ::close(client);
        } else {
          pairs_.push_back({client, server});
          ++accepted_;
        }
      }
      continue;
    }
    // From the back, so that dropping one leaves the indexes before it alone.
    for (size_t i = pairs_.size(); i-- > 0;) {
      // Pair i sits at slots 2+2i and 3+2i; for i=1, that is slots 4 and 5.
      const pollfd& c = polled[2 + 2 * i];
      const pollfd& s = polled[3 + 2 * i];
      const bool ok = (!c.revents || Forward(c.fd, pairs_[i].server)) &&
                      (!s.revents || Forward(s.fd, pairs_[i].client));
      if (!ok) Drop(i);
    }
  }
}

namespace {

// The value of a keyword in a libpq connection string; `or` when absent.
std::string Keyword(const std::string& conninfo, const std::string& key, const std::string& or_) {
  // The leading space matches the key only at the start or after a space. For "host=/a port=5433"
  // and "port", `at`=8 and `from`=13, which gives "5433".
  const size_t at = (" " + conninfo).find(" " + key + "=");
  if (at == std::string::npos) return or_;
  const size_t from = at + key.size() + 1;
  return conninfo.substr(from, std::min(conninfo.find(' ', from), conninfo.size()) - from);
}

}  // namespace

std::string PostgresProxy::MakeFolder() {
  char dir[] = "/tmp/vxproxy-XXXXXX";
  return ::mkdtemp(dir) ? dir : "";
}

PostgresProxy::PostgresProxy(const std::string& conninfo)
    : SocketProxy(
          MakeFolder() + "/.s.PGSQL." + Keyword(conninfo, "port", "5432"),
          Keyword(conninfo, "host", "/tmp") + "/.s.PGSQL." + Keyword(conninfo, "port", "5432")),
      folder_(ListenPath().substr(0, ListenPath().rfind('/'))) {
  ::chmod(folder_.c_str(), 0755);
  const std::string host = Keyword(conninfo, "host", "");
  const size_t at = (" " + conninfo).find(" host=");
  // `at`+5 skips "host=", and the old value's length skips that value; without a host, one is put
  // in front.
  conninfo_ = at == std::string::npos ? "host=" + folder_ + " " + conninfo
                                      : conninfo.substr(0, at) + "host=" + folder_ +
                                            conninfo.substr(at + 5 + host.size());
}

PostgresProxy::~PostgresProxy() {
  // rmdir removes only an empty folder, so Shut unlinks the socket first.
  Shut();
  ::rmdir(folder_.c_str());
}

}  // namespace vx::gateway
