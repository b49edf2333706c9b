/*
 * Runs one throwaway PostgreSQL server per test process and gives each test a database of its own
 * on it. The first call to Start finds initdb and pg_ctl, picks the user nobody when running as
 * root, stops servers left behind by runs that died, then creates a cluster in a fresh temporary
 * folder and starts it listening only on a Unix socket in that folder. Later calls return the
 * first attempt's result, with Reason explaining a failure. A global gtest environment calls Stop
 * once the tests end, and Stop is also called when a start fails part way, so the folder is
 * removed in both cases. PostgresTest::SetUp skips its test when no server could be started.
 */
#include "postgres_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace vx::gateway {
namespace {

namespace fs = std::filesystem;

// Prefix of each server folder; RemoveOrphans finds earlier runs' folders by it.
constexpr const char* kPrefix = "vxgw_pg_";
constexpr const char* kUser = "vxtest";
// The socket's name only; nothing listens on TCP.
constexpr int kPort = 5432;

// Shell single quoting: a quote inside becomes '\'' so that it ends the quoted text, adds an
// escaped quote, and starts again. For example, it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool Executable(const fs::path& p) {
  return ::access(p.c_str(), X_OK) == 0;
}

// PATH first, then the versioned folders Debian installs into, newest first.
std::string FindBin() {
  std::vector<fs::path> candidates;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream in(path);
    for (std::string dir; std::getline(in, dir, ':');)
      if (!dir.empty()) candidates.emplace_back(dir);
  }
  std::vector<fs::path> versioned;
  std::error_code ec;
  // A missing folder only sets ec and leaves the list empty.
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
    versioned.push_back(e.path() / "bin");
  std::sort(versioned.begin(), versioned.end(), [](const fs::path& a, const fs::path& b) {
    const std::string va = a.parent_path().filename(), vb = b.parent_path().filename();
    return std::atoi(va.c_str()) > std::atoi(vb.c_str());
  });
  candidates.insert(candidates.end(), versioned.begin(), versioned.end());
  for (const auto& dir : candidates)
    if (Executable(dir / "initdb") && Executable(dir / "pg_ctl")) return dir.string();
  return {};
}

// The last non-empty line of a log, used as the reason given when a step fails.
std::string Tail(const fs::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

int Run(const std::string& command) {
  const int status = std::system(command.c_str());
  // A command killed by a signal gives -1, so it never counts as success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A run that died (a crash, a kill) could not stop its server: the next run
// stops and removes every server whose owner is gone.
void RemoveOrphans(const std::string& bin, const std::string& runAs) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    if (e.path().filename().string().rfind(kPrefix, 0) != 0) continue;
    std::ifstream in(e.path() / "owner");
    pid_t owner = 0;
    if (!(in >> owner) || owner <= 0) continue;
    // kill with signal 0 only checks the process. Only ESRCH shows the owner is gone; EPERM means
    // it still lives under another user, and its folder is kept.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    Run("cd / && " + runAs + Quote(bin + "/pg_ctl") + " -D " + Quote(e.path() / "data") +
        " -m immediate -w stop >/dev/null 2>&1");
    fs::remove_all(e.path(), ec);
  }
}

class StopAtEnd : public testing::Environment {
 public:
  void TearDown() override { PostgresServer::Shared().Stop(); }
};

[[maybe_unused]] testing::Environment* const kStopAtEnd =
    testing::AddGlobalTestEnvironment(new StopAtEnd);

}  // namespace

PostgresServer& PostgresServer::Shared() {
  // Built on first use and shared by every test in the process.
  static PostgresServer server;
  return server;
}

bool PostgresServer::Start() {
  // Only the first call tries, so one failed start skips every later test with the same reason,
  // without retrying.
  if (tried_) return running_;
  tried_ = true;
  bin_ = FindBin();
  if (bin_.empty()) {
    reason_ =
        "no PostgreSQL server: initdb and pg_ctl are neither on PATH nor in "
        "/usr/lib/postgresql/*/bin";
    return false;
  }
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  // initdb and the server refuse to run as root, so both are started through setpriv as nobody
  // with its group and no extra groups.
  if (uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) {
      reason_ = "no PostgreSQL server: running as root and there is no user nobody to run it as";
      return false;
    }
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    runAs_ = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
             " --clear-groups -- ";
  }
  RemoveOrphans(bin_, runAs_);

  std::string templ = (fs::temp_directory_path() / (std::string(kPrefix) + "XXXXXX")).string();
  if (!::mkdtemp(templ.data())) {
    reason_ = "no PostgreSQL server: cannot make a temporary folder";
    return false;
  }
  folder_ = templ;
  // The owner file holds this process's id, which RemoveOrphans checks in later runs.
  std::ofstream(fs::path(folder_) / "owner") << ::getpid() << '\n';
  if (::chown(folder_.c_str(), uid, gid) != 0) {
    reason_ = "no PostgreSQL server: cannot hand its folder to the user it runs as";
    Stop();
    return false;
  }
  const fs::path data = fs::path(folder_) / "data";
  const fs::path initLog = fs::path(folder_) / "initdb.log";
  // The server's working folder must be one the unprivileged user may enter.
  const std::string cd = "cd " + Quote(folder_) + " && ";
  // trust auth lets the test user connect without a password over the socket, which is only in
  // this folder.
  if (Run(cd + runAs_ + Quote(bin_ + "/initdb") + " -D " + Quote(data) + " -U " + kUser +
          " --auth=trust --no-sync -E UTF8 --locale=C >" + Quote(initLog) + " 2>&1") != 0) {
    reason_ = "no PostgreSQL server: initdb failed: " + Tail(initLog);
    Stop();
    return false;
  }
  {
    // Durability is not under test; a server that syncs nothing starts and
    // creates databases several times faster.
    std::ofstream conf(data / "postgresql.conf", std::ios::app);
    // An empty listen_addresses disables TCP. Appended settings override earlier ones in the file.
    conf << "listen_addresses = ''\n"
         << "unix_socket_directories = '" << folder_ << "'\n"
         << "port = " << kPort << "\n"
         << "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
  }
  const fs::path serverLog = fs::path(folder_) / "server.log";
  // -w -t 60 waits up to 60 s for the server to accept connections before pg_ctl returns.
  if (Run(cd + runAs_ + Quote(bin_ + "/pg_ctl") + " -D " + Quote(data) + " -l " + Quote(serverLog) +
          " -w -t 60 start >/dev/null 2>&1") != 0) {
    reason_ = "no PostgreSQL server: it did not start: " + Tail(serverLog);
    Stop();
    return false;
  }
  running_ = true;
  return true;
}

void PostgresServer::Stop() {
  if (folder_.empty()) return;
  const fs::path data = fs::path(folder_) / "data";
  std::error_code ec;
  // postmaster.pid is only there while a server may be running, so a folder whose initdb failed is
  // just removed.
  if (fs::exists(data / "postmaster.pid", ec))
    Run("cd / && " + runAs_ + Quote(bin_ + "/pg_ctl") + " -D " + Quote(data) +
        " -m immediate -w stop >/dev/null 2>&1");
  fs::remove_all(folder_, ec);
  folder_.clear();
  running_ = false;
}

std::string PostgresServer::ConnInfo(const std::string& database) const {
  return "host=" + folder_ + " port=" + std::to_string(kPort) + " user=" + kUser +
         " dbname=" + database;
}

std::string PostgresServer::CreateDatabase(const std::string& hint) {
  // The name is t, a counter and an underscore, then the hint lowercased with anything not a
  // letter or digit turned into _, and it stops growing at 60 characters. For example, the first
  // database with hint Copies_A gives t1_copies_a. The counter keeps names from clashing within
  // one cluster.
  std::string name = "t" + std::to_string(++databases_) + "_";
  for (char c : hint) {
    if (name.size() >= 60) break;
    name += std::isalnum(static_cast<unsigned char>(c))
                ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                : '_';
  }
  PGconn* conn = PQconnectdb(ConnInfo("postgres").c_str());
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    // The name needs no quoting: it holds only lowercase letters, digits and underscores.
    PGresult* r = PQexec(conn, ("CREATE DATABASE " + name).c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) error = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(conn);
  if (!error.empty()) throw std::runtime_error("cannot create database " + name + ": " + error);
  return ConnInfo(name);
}

void PostgresTest::SetUp() {
  PostgresServer& server = PostgresServer::Shared();
  if (!server.Start()) GTEST_SKIP() << server.Reason();
  // The database is named after the running test, which makes a leftover one easy to trace.
  conninfo_ = server.CreateDatabase(testing::UnitTest::GetInstance()->current_test_info()->name());
}

}  // namespace vx::gateway
