#include <vxcommlib/sim/vxsim_pty.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <vxcommlib/platform/ticks.h>

namespace vx::sim {
namespace {

// Output waiting for the opener beyond this holds back new input, as a modem
// deasserts its flow control: nothing written is ever dropped for it.
constexpr size_t kMaxPending = size_t{64} * 1024;

}  // namespace

PtyPhone::PtyPhone(const Profile& profile) : phone_(profile) {
  // Called with mutex_ held: by the serving thread inside Receive, or by a
  // caller of With that delivers an event.
  phone_.SetOutput([this](std::string_view bytes, OutputKind kind) {
    schedule_.Push(vx::GetTickCount(), bytes, kind, phone_.GetLatency());
    Wake();
  });
  phone_.SetOnUnplug([this] {
    unplug_ = true;
    Wake();
  });
  phone_.SetOnReplug([this] {
    replug_ = true;
    Wake();
  });
}

PtyPhone::~PtyPhone() {
  Stop();
}

bool PtyPhone::Start(std::string* error) {
  if (thread_.joinable()) return true;
  const auto fail = [&](const char* what) {
    if (error && what) *error = std::string(what) + ": " + std::strerror(errno);
    CloseTerminal();
    return false;
  };
  if (!OpenTerminal(error)) return fail(nullptr);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return fail("eventfd");
  if (!PointLink(error)) return fail(nullptr);
  stop_ = false;
  ended_ = false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

bool PtyPhone::OpenTerminal(std::string* error) {
  const auto fail = [&](const char* what) {
    if (error) *error = std::string(what) + ": " + std::strerror(errno);
    CloseLine();
    return false;
  };
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return fail("posix_openpt");
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return fail("unlockpt");
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) return fail("ptsname");
  // Holding the terminal open ourselves keeps the master from hanging up
  // while no one else has it, so openers may come and go like on a real port.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return fail(name);
  // Raw from the start: a client that never sets the line up must still see
  // the phone's bytes as they are, and not have its own echoed back.
  termios tio{};
  if (::tcgetattr(slave_, &tio) != 0) return fail("tcgetattr");
  ::cfmakeraw(&tio);
  if (::tcsetattr(slave_, TCSANOW, &tio) != 0) return fail("tcsetattr");
  if (::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK) != 0) return fail("fcntl");
  path_ = name;
  return true;
}

// The link is replaced in one step, so an opener never finds it missing or
// half made while the phone is plugged in.
bool PtyPhone::PointLink(std::string* error) {
  if (link_.empty()) return true;
  const auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
  };
  struct stat st {};
  if (::lstat(link_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    errno = EEXIST;
    return fail(link_ + " is there and is no symbolic link");
  }
  const std::string temp = link_ + ".new";
  ::unlink(temp.c_str());
  if (::symlink(path_.c_str(), temp.c_str()) != 0) return fail(temp);
  if (::rename(temp.c_str(), link_.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return fail(link_);
  }
  return true;
}

// Only a link to our own terminal goes: one pointing elsewhere is not ours.
void PtyPhone::RemoveLink() {
  if (link_.empty() || path_.empty()) return;
  char target[256];
  const ssize_t n = ::readlink(link_.c_str(), target, sizeof target);
  if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == path_) ::unlink(link_.c_str());
}

std::string PtyPhone::Path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

void PtyPhone::WaitForRoom() {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [this] { return ended_ || master_ < 0 || pending_.size() <= kMaxPending; });
}

void PtyPhone::Settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  settled_.wait(lock, [this] { return ended_ || (!unplug_ && !replug_); });
}

void PtyPhone::ApplyPlugChange() {
  if (unplug_) {
    // Unplugged: the line goes dead at once, with whatever was on it; the
    // link goes with it, as a device node does.
    RemoveLink();
    CloseLine();
    path_.clear();
    schedule_.Clear();
    pending_.clear();
    unplug_ = false;
    room_.notify_all();
  }
  if (replug_) {
    std::string error;
    if (!OpenTerminal(&error) || !PointLink(&error))
      std::fprintf(stderr, "vxgsm-sim: cannot plug the phone in again: %s\n", error.c_str());
    replug_ = false;
  }
  settled_.notify_all();
}

void PtyPhone::Stop() {
  if (thread_.joinable()) {
    stop_ = true;
    Wake();
    thread_.join();
  }
  RemoveLink();
  CloseTerminal();
}

void PtyPhone::Wake() {
  if (wake_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void PtyPhone::CloseLine() {
  for (int* fd : {&master_, &slave_})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

void PtyPhone::CloseTerminal() {
  CloseLine();
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

void PtyPhone::WritePending() {
  while (!pending_.empty() && master_ >= 0) {
    const ssize_t n = ::write(master_, pending_.data(), pending_.size());
    if (n > 0) {
      pending_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Full (the opener is not reading) or gone: keep the rest for later.
    break;
  }
}

void PtyPhone::Serve() {
  char buffer[4096];
  while (!stop_) {
    int timeout = -1;
    // The line as of this turn: only this thread closes or replaces it.
    int master;
    bool writing;
    bool full;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ApplyPlugChange();
      const uint32_t now = vx::GetTickCount();
      pending_ += schedule_.TakeDue(now);
      WritePending();
      full = pending_.size() > kMaxPending;
      if (!full) room_.notify_all();
      if (!schedule_.Empty()) timeout = static_cast<int>(schedule_.WaitFor(now));
      if (!pending_.empty() && master_ >= 0 && timeout < 0) timeout = 1000;
      master = master_;
      writing = !pending_.empty();
    }
    // Over the bound the opener's commands wait in the terminal until it has
    // read the output down, so its replies cannot pile up either.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {master, full ? short{0} : short{POLLIN}, 0}};
    if (writing) fds[1].events |= POLLOUT;
    const nfds_t count = master >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t value;
      [[maybe_unused]] const ssize_t n = ::read(wake_, &value, sizeof value);
    }
    if (count == 2 && (fds[1].revents & POLLIN)) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        phone_.Receive(std::string_view(buffer, static_cast<size_t>(n)));
      }
    } else if (count == 2 && (fds[1].revents & (POLLHUP | POLLERR))) {
      // Not expected while we hold the terminal open; do not spin on it.
      ::poll(nullptr, 0, 50);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  settled_.notify_all();
  room_.notify_all();
}

PtyPhoneStart StartPtyPhone(std::string_view profile, const std::string& pin) {
  PtyPhoneStart result;
  const Profile* found = FindProfile(profile);
  if (!found) {
    result.unknownProfile = true;
    result.error = "unknown phone profile \"" + std::string(profile) +
                   "\"; the profiles are: " + ProfileNames() + ".";
    return result;
  }
  auto phone = std::make_unique<PtyPhone>(*found);
  if (!pin.empty()) phone->With([&](Phone& p) { p.SetPin(pin); });
  std::string error;
  if (!phone->Start(&error))
    result.error = "the simulated phone cannot start: " + error;
  else
    result.phone = std::move(phone);
  return result;
}

}  // namespace vx::sim
