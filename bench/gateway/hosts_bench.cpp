// Several vxgsmd hosts on one PostgreSQL database, on a server the bench
// starts itself (removed when it ends):
// - claims per second, three store connections claiming at once as three
//   hosts would, with 1, 10 and 100 messages waiting for each;
// - the time from a message queued through one connection to the first part
//   the modem of a daemon elsewhere takes (its AT+CMGS answered with the
//   prompt and the part written: one exchange past the command itself, which
//   at no latency is well under a millisecond), median over 50 messages,
//   goal under 100 ms;
// - one modem's send rate with the daemon on PostgreSQL beside the same on
//   SQLite: the same phone, 200 one-part messages queued before it starts,
//   the time from the first part the phone took to the last.
// The server syncs every commit to the disk, as the SQLite store does.
// The phone is the simulator in this process on a pseudo-terminal, without
// latency unless the argument names one, and the daemon's line gap is 0.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <vxcommlib/gateway/vxgateway_store.h>
#include <vxcommlib/sim/vxsim.h>
#include <vxcommlib/sim/vxsim_pty.h>
#include "postgres_server.h"
#include "run_program.h"

namespace {

using namespace vx::gateway;
using Clock = std::chrono::steady_clock;

// The tests' server syncs nothing; here it syncs every commit as a server in
// service does, and as the SQLite store does, so that the two compare.
bool Durable(PostgresServer& server) {
  PGconn* conn = PQconnectdb(server.ConnInfo("postgres").c_str());
  bool done = PQstatus(conn) == CONNECTION_OK;
  for (const char* sql : {"ALTER SYSTEM SET fsync = on", "ALTER SYSTEM SET synchronous_commit = on",
                          "ALTER SYSTEM SET full_page_writes = on", "SELECT pg_reload_conf()"}) {
    if (!done) break;
    PGresult* r = PQexec(conn, sql);
    done = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
  }
  PQfinish(conn);
  return done;
}

PostgresServer& Server() {
  static PostgresServer server;
  static const bool durable = server.Start() && Durable(server);
  if (!durable) std::fprintf(stderr, "the server does not sync its commits\n");
  return server;
}

// A new database on the bench's server; empty, with the run marked, without one.
std::string NewDatabase(benchmark::State& state, const std::string& hint) {
  if (!Server().Start()) {
    state.SkipWithError(Server().Reason().c_str());
    return {};
  }
  return Server().CreateDatabase(hint);
}

std::vector<OutgoingRequest> Requests(int count) {
  std::vector<OutgoingRequest> requests(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    requests[static_cast<size_t>(i)].number = "+4915550" + std::to_string(i);
    requests[static_cast<size_t>(i)].text = "message " + std::to_string(i);
  }
  return requests;
}

void BM_ClaimsThreeHosts(benchmark::State& state) {
  const int waiting = static_cast<int>(state.range(0));
  const std::string url = NewDatabase(state, "claims" + std::to_string(waiting));
  if (url.empty()) return;
  constexpr int kHosts = 3;
  std::vector<std::unique_ptr<Store>> hosts;
  for (int h = 0; h < kHosts; ++h) hosts.push_back(OpenStore(url));
  int64_t claims = 0;
  for (auto _ : state) {
    state.PauseTiming();
    hosts[0]->SubmitMany(Requests(kHosts * waiting), NowMs());
    state.ResumeTiming();
    // Each takes its share one at a time; a claim that found every row taken
    // by the others at that moment is tried again.
    std::vector<std::thread> threads;
    for (int h = 0; h < kHosts; ++h) {
      threads.emplace_back([&, h] {
        const std::string modem = "h" + std::to_string(h + 1) + "m1";
        for (int got = 0; got < waiting;)
          if (hosts[static_cast<size_t>(h)]->Claim(modem, NowMs(), 600000)) ++got;
      });
    }
    for (std::thread& t : threads) t.join();
    claims += kHosts * waiting;
  }
  state.SetItemsProcessed(claims);
  state.counters["claims_per_s"] =
      benchmark::Counter(static_cast<double>(claims), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClaimsThreeHosts)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A phone in this process that notes when it takes each part.
class TimedPhone {
 public:
  explicit TimedPhone(uint32_t latencyMs) : phone_(*vx::sim::FindProfile("siemens-mc35i")) {
    phone_.With([&](vx::sim::Phone& p) {
      p.SetLatency({latencyMs, 0});
      p.SetOnSent([this](const vx::sim::SentSms&) {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_.push_back(Clock::now());
        changed_.notify_all();
      });
    });
    started_ = phone_.Start();
  }
  ~TimedPhone() { phone_.Stop(); }
  bool Started() const { return started_; }
  std::string Path() const { return phone_.Path(); }
  // Waits until the phone took `count` parts in all; false after `ms`.
  bool AwaitTaken(size_t count, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return taken_.size() >= count; });
  }
  std::vector<Clock::time_point> Taken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
  }

 private:
  vx::sim::PtyPhone phone_;
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> taken_;
};

// vxgsmd on one phone, in a scratch folder of its own.
class Daemon {
 public:
  Daemon(const std::string& url, const std::string& port) {
    char dir[] = "/tmp/vxgsmd_bench_XXXXXX";
    dir_ = ::mkdtemp(dir) ? dir : "/tmp";
    const std::string conf = dir_ + "/vxgsmd.conf";
    std::ofstream(conf) << "[gateway]\nhost = bench\n[modem b1]\nport = " << port
                        << "\nline_gap = 0\n";
    log_ = dir_ + "/daemon.log";
    const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    child_ = std::make_unique<vx::test::ChildProcess>(
        VXGSMD_PROGRAM,
        std::vector<std::string>{"--config", conf, "--database", url, "run", "--listen",
                                 "127.0.0.1:0"},
        vx::test::Redirect{fd, fd});
    ::close(fd);
  }
  ~Daemon() {
    child_->Signal(SIGTERM);
    child_->Reap(30000);
    std::filesystem::remove_all(dir_);
  }
  // Waits until its modem is open and initialised.
  bool AwaitModem() {
    for (int waited = 0; waited < 30000; waited += 20) {
      if (vx::test::ReadAllAndClose(::open(log_.c_str(), O_RDONLY)).find("b1: opened") !=
          std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string Log() const { return vx::test::ReadAllAndClose(::open(log_.c_str(), O_RDONLY)); }

 private:
  std::string dir_, log_;
  std::unique_ptr<vx::test::ChildProcess> child_;
};

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_QueuedToModemOnAnotherHost(benchmark::State& state) {
  constexpr int kMessages = 50;
  for (auto _ : state) {
    const std::string url = NewDatabase(state, "latency");
    if (url.empty()) return;
    TimedPhone phone(0);
    if (!phone.Started()) return state.SkipWithError("no pseudo-terminal");
    Daemon daemon(url, phone.Path());
    if (!daemon.AwaitModem()) return state.SkipWithError(daemon.Log().c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto other = OpenStore(url);
    std::vector<double> ms;
    for (int i = 0; i < kMessages; ++i) {
      const Clock::time_point queued = Clock::now();
      other->Submit(Requests(i + 1).back(), NowMs());
      if (!phone.AwaitTaken(static_cast<size_t>(i + 1), 10000))
        return state.SkipWithError(("a message was not sent\n" + daemon.Log()).c_str());
      ms.push_back(Ms(phone.Taken().back() - queued));
      // The modem idle again, as a host waiting for work is.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters["max_ms"] = ms.back();
  }
}
BENCHMARK(BM_QueuedToModemOnAnotherHost)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Arguments: 0 SQLite, 1 PostgreSQL; the phone's latency in ms.
void BM_SendRatePerModem(benchmark::State& state) {
  constexpr int kMessages = 200;
  const bool postgres = state.range(0) == 1;
  state.SetLabel(postgres ? "postgresql" : "sqlite");
  for (auto _ : state) {
    char dir[] = "/tmp/vxgsmd_bench_db_XXXXXX";
    const std::string folder = ::mkdtemp(dir) ? dir : "/tmp";
    const std::string url = postgres ? NewDatabase(state, "rate") : "sqlite:" + folder + "/g.db";
    if (url.empty()) return;
    OpenStore(url)->SubmitMany(Requests(kMessages), NowMs());
    TimedPhone phone(static_cast<uint32_t>(state.range(1)));
    if (!phone.Started()) return state.SkipWithError("no pseudo-terminal");
    {
      Daemon daemon(url, phone.Path());
      if (!phone.AwaitTaken(kMessages, 120000))
        return state.SkipWithError(("not every message was sent\n" + daemon.Log()).c_str());
    }
    std::filesystem::remove_all(folder);
    const auto taken = phone.Taken();
    state.counters["msg_per_s"] = (kMessages - 1) / (Ms(taken.back() - taken.front()) / 1000);
  }
}
BENCHMARK(BM_SendRatePerModem)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 5})
    ->Args({1, 5})
    ->Args({0, 50})
    ->Args({1, 50})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
