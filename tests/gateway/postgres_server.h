// A PostgreSQL server of the test binary's own: a cluster made with initdb in
// a temporary folder, listening only on a Unix socket in that folder, so that
// it never meets another server on the machine. Under root it runs as nobody,
// since the server refuses to run as root. One server serves the whole run
// (started on first use, stopped and removed when the run ends, failed or
// not); each test gets a database of its own on it. Where no server can be
// started, the tests that need one are skipped with the reason.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace vx::gateway {

class PostgresServer {
 public:
  PostgresServer() = default;
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  ~PostgresServer() { Stop(); }

  // The run's server, stopped by a global environment when the run ends.
  static PostgresServer& Shared();

  // Starts it unless it runs; false when it cannot, and Reason() says why.
  // The first try decides: a server that could not start is not tried again.
  bool Start();
  // Stops the server and removes its folder.
  void Stop();
  const std::string& Reason() const { return reason_; }
  const std::string& Folder() const { return folder_; }

  // A new empty database named after `hint`; its libpq connection string.
  std::string CreateDatabase(const std::string& hint);
  // The connection string of a database on this server.
  std::string ConnInfo(const std::string& database) const;

 private:
  bool tried_ = false;
  bool running_ = false;
  std::string reason_;
  std::string folder_;
  std::string bin_;    // the folder of initdb and pg_ctl
  std::string runAs_;  // the command prefix that drops root, or empty
  int databases_ = 0;
};

// A test on a fresh database of the shared server, skipped without a server.
class PostgresTest : public testing::Test {
 protected:
  void SetUp() override;
  std::string conninfo_;
};

}  // namespace vx::gateway
