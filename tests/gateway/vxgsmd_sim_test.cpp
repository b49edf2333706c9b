// vxgsmd run --sim: the daemon on phones of its own, with no port given.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "scoped_env.h"

namespace vx::test {
namespace {

// Runs `show --json` and parses its stdout; output that is not JSON yields an empty object, so a
// poll on its "state" simply keeps waiting.
QJsonObject Shown(const std::string& db, const std::string& id) {
  const Outcome show = RunProgram(VXGSMD_PROGRAM, {"--database", db, "--json", "show", id});
  return QJsonDocument::fromJson(QByteArray::fromStdString(show.out)).object();
}

// The arguments become `--database db send NUMBER` followed by the caller's text and options; the
// first stdout line is taken as the new message's id, or the whole output if it has no newline.
std::string Queue(const std::string& db, std::vector<std::string> args) {
  args.insert(args.begin(), {"--database", db, "send", "+4912345678"});
  const Outcome sent = RunProgram(VXGSMD_PROGRAM, std::move(args));
  EXPECT_EQ(sent.status, 0) << sent.err;
  return sent.out.substr(0, sent.out.find('\n'));
}

TEST(VxgsmdSim, RunsOnSimulatedPhonesNamedSim1ToSimN) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vxgsmd_sim_" + std::to_string(::getpid()));
  // Clearing first keeps leftovers of an earlier run under the same pid from failing the
  // empty-runtime check at the end.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "runtime");
  // The phones' links go under the runtime folder, which shows they are cleared away.
  const vxtest::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "runtime").string());
  const std::string db = (dir / "g.db").string(), log = (dir / "daemon.log").string();
  const std::string libraryLog = (dir / "lines.log").string();
  // The daemon's stdout and stderr both append here; it is read back only to explain a failed
  // expectation.
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto daemonLog = [&] { return ReadAllAndClose(::open(log.c_str(), O_RDONLY)); };
  {
    // `--sim 2` gives two simulated phones, which the checks below expect as sim1 and sim2.
    ChildProcess daemon(
        VXGSMD_PROGRAM,
        {"--database", db, "run", "--sim", "2", "--log", libraryLog, "--listen", "127.0.0.1:0"},
        {logFd, logFd});
    const std::string any = Queue(db, {"to any phone"});
    const std::string second = Queue(db, {"to the second", "--modem", "sim2"});
    // Each message is polled every 100 ms for up to 30 s; the expectation after the loop reports
    // the final state together with the log.
    for (const std::string& id : {any, second}) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (Shown(db, id)["state"] != "sent" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(Shown(db, id)["state"], "sent") << daemonLog();
    }
    // The first message named no modem, so either phone may have sent it.
    const QString anyModem = Shown(db, any)["modem"].toString();
    EXPECT_TRUE(anyModem == "sim1" || anyModem == "sim2") << anyModem.toStdString();
    EXPECT_EQ(Shown(db, second)["modem"], "sim2");
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Reap(30000), 0) << daemonLog();
  }
  ::close(logFd);
  // Every line names its modem.
  EXPECT_NE(
      ReadAllAndClose(::open(libraryLog.c_str(), O_RDONLY)).find("] sim2 vxGsm: send:AT+CMGS="),
      std::string::npos)
      << "the lines of a send are in the library's log";
  // Checked only after the daemon has been reaped, once its shutdown has had the chance to remove
  // the links.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "runtime")) << "the phones' links are gone";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vx::test
