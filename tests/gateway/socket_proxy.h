// A Unix-socket proxy between a program and a server's socket, which a test
// cuts (every connection through it dropped, and new ones refused) and
// restores, as a network between a host and its database would fail. It
// forwards bytes as they come, on a thread of its own.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::gateway {

class SocketProxy {
 public:
  // Listens at `listenPath` and connects each client to `targetPath`.
  SocketProxy(std::string listenPath, std::string targetPath);
  ~SocketProxy();
  SocketProxy(const SocketProxy&) = delete;
  SocketProxy& operator=(const SocketProxy&) = delete;

  // False when the listening socket could not be made.
  bool Listening() const { return listenFd_ >= 0; }
  // Drops every connection and refuses new ones until Restore; returns once done.
  void Cut();
  void Restore();
  // Connections accepted since the start.
  int Accepted() const { return accepted_; }
  const std::string& ListenPath() const { return listenPath_; }

 protected:
  // Ends the thread and every connection, and removes the listening socket.
  void Shut();

 private:
  struct Pair {
    int client, server;
  };
  void Run();
  bool Listen();
  void Drop(size_t i);
  // Tells the loop to act on a change, and waits until it has.
  void Command(int what);

  const std::string listenPath_, targetPath_;
  int listenFd_ = -1;
  // Commands to the loop, and its word that it acted on one.
  int wake_[2] = {-1, -1}, done_[2] = {-1, -1};
  std::vector<Pair> pairs_;
  std::atomic<int> accepted_{0};
  std::mutex commandMutex_;
  std::thread thread_;
};

// A proxy in front of a PostgreSQL server listening on a Unix socket, in a
// folder of its own (removed with it), and the connection string through it.
class PostgresProxy : public SocketProxy {
 public:
  // `conninfo`: libpq's keywords, host a socket folder.
  explicit PostgresProxy(const std::string& conninfo);
  ~PostgresProxy();
  // `conninfo` with its host replaced by the proxy's folder.
  const std::string& ConnInfo() const { return conninfo_; }

 private:
  static std::string MakeFolder();
  const std::string folder_;
  std::string conninfo_;
};

}  // namespace vx::gateway
