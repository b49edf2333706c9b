// The PostgreSQL server the store's tests run on: a database of each test's
// own, and nothing left behind, also by a run that died.
#include <libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "postgres_server.h"

namespace vx::gateway {
namespace {

namespace fs = std::filesystem;

// The rows one statement gives, or -1 when it failed.
int Rows(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  int rows = -1;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* r = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) rows = PQntuples(r);
    PQclear(r);
  }
  PQfinish(conn);
  return rows;
}

pid_t PostmasterOf(const std::string& folder) {
  std::ifstream in(fs::path(folder) / "data" / "postmaster.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Gone or a zombie, within a few seconds: the server leaves its pid file just
// before it exits, and whoever inherits it reaps it when it gets to it.
bool Ends(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidField, comm, state;
    if (!(stat >> pidField >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(PostgresTest, EachTestHasAnEmptyDatabaseOfItsOwn) {
  const char* const tables =
      "SELECT 1 FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema')";
  EXPECT_EQ(Rows(conninfo_, tables), 0);
  ASSERT_EQ(Rows(conninfo_, "CREATE TABLE mine (x INTEGER)"), 0);
  const std::string other = PostgresServer::Shared().CreateDatabase("other");
  EXPECT_NE(other, conninfo_);
  EXPECT_EQ(Rows(other, tables), 0);
  EXPECT_EQ(Rows(conninfo_, tables), 1);
}

// A server started beside the shared one: stopping it ends its process and
// removes its folder; one whose run died is removed by the next start.
TEST(PostgresServerTest, LeavesNothingBehind) {
  PostgresServer server;
  if (!server.Start()) GTEST_SKIP() << server.Reason();
  const std::string folder = server.Folder();
  const pid_t postmaster = PostmasterOf(folder);
  ASSERT_GT(postmaster, 0);
  server.Stop();
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(Ends(postmaster));

  PostgresServer orphan;
  ASSERT_TRUE(orphan.Start()) << orphan.Reason();
  const std::string orphanFolder = orphan.Folder();
  const pid_t orphanPostmaster = PostmasterOf(orphanFolder);
  // Owned by a process that has ended, as if the run had crashed.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  std::ofstream(fs::path(orphanFolder) / "owner") << child << '\n';

  PostgresServer next;
  ASSERT_TRUE(next.Start()) << next.Reason();
  EXPECT_FALSE(fs::exists(orphanFolder));
  EXPECT_TRUE(Ends(orphanPostmaster));
}

}  // namespace
}  // namespace vx::gateway
