// A plain blocking client of the gateway's HTTP side, run on a thread of its
// own while the main thread's loop serves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include <vxcommlib/platform/mainthread.h>

#include "wait_until.h"

namespace vx::gateway {

// A blocking client socket; every wait on it ends after `timeoutMs`.
class Client {
 public:
  explicit Client(uint16_t port, int timeoutMs = 10000) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // One whole answer, head and body; empty when the connection ended first.
  std::string Answer() {
    for (;;) {
      const size_t head = held_.find("\r\n\r\n");
      if (head != std::string::npos) {
        const size_t at = held_.find("Content-Length: ");
        const size_t length = at < head ? std::stoul(held_.substr(at + 16)) : 0;
        if (held_.size() >= head + 4 + length) {
          std::string answer = held_.substr(0, head + 4 + length);
          held_.erase(0, answer.size());
          return answer;
        }
      }
      if (!Receive()) return {};
    }
  }
  // Whether the server ends the connection, reading and dropping what it sends.
  bool Ended() {
    while (Receive()) {
    }
    return ended_;
  }

 private:
  bool Receive() {
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) held_.append(buffer, static_cast<size_t>(n));
    ended_ = n == 0 || (n < 0 && errno == ECONNRESET);
    return n > 0;
  }
  int fd_;
  bool connected_ = false;
  bool ended_ = false;
  std::string held_;
};

inline int StatusOf(const std::string& answer) {
  return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0;
}
inline std::string BodyOf(const std::string& answer) {
  const size_t head = answer.find("\r\n\r\n");
  return head == std::string::npos ? std::string() : answer.substr(head + 4);
}
inline bool HasHeader(const std::string& answer, const std::string& line) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

inline std::string Get(const std::string& path, const std::string& more = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: gw\r\n" + more + "\r\n";
}

// Runs `client` on a thread while the main loop serves; false when it did not
// end within the time.
template <typename Fn>
inline bool WithClients(Fn client, uint32_t ms = 60000) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    client();
    done = true;
    vx::MainThread::Wake();
  });
  const bool ended = vxtest::WaitUntil([&] { return done.load(); }, ms, 10);
  t.join();
  return ended;
}

}  // namespace vx::gateway
