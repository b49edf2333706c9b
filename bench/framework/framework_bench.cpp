// Log throughput with and without a save per entry, and what an idle
// ProcessMessages costs (waits call it whenever they wake).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include <vxcommlib/framework/vxlogfile.h>

namespace {

std::string TempLogPath() {
  return "/tmp/vxbench-" + std::to_string(::getpid()) + ".log";
}

void LogAdd(benchmark::State& state) {
  TvxLogFile log(nullptr);
  log.SetFileName(TempLogPath());
  TLogOptions options{loDate, loTime, loMSec};
  if (state.range(0)) options.Include(loSafeMode);
  log.SetOptions(options);
  const std::string line = "vxAT: send: AT+CMGS=23\r";
  for (auto _ : state) {
    log.Add(line);
    if (!state.range(0) && log.LinesCount() % 1000 == 0) log.Save();
  }
  state.SetItemsProcessed(state.iterations());
  ::unlink(TempLogPath().c_str());
}
BENCHMARK(LogAdd)->Arg(0)->Arg(1)->ArgNames({"safe"});

void ProcessMessagesIdle(benchmark::State& state) {
  for (auto _ : state) vx::MainThread::ProcessMessages();
}
BENCHMARK(ProcessMessagesIdle);

}  // namespace
