// Recogniser throughput over a device-sized pattern list, against the plain
// every-pattern-every-byte algorithm, and how soon WaitReply returns once the
// last byte of a reply has reached the processor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <vxcommlib/at/vxatcmd.h>
#include <vxcommlib/at/vxatcmd_responses.h>
#include "reference_recognizer.h"
#include "scripted_device.h"

namespace {

// Forty response lines in the manner of a device text with its includes.
std::string DeviceResponses() {
  const char* patterns[] = {
      "<cr><lf>OK<cr><lf>|0",
      "<cr><lf>RINGING<cr><lf>|1",
      "<cr><lf>CONNECT<cr><lf>|2",
      "<cr><lf>ERROR<cr><lf>|3",
      "<cr><lf>COMMAND NOT SUPPORT<cr><lf>|3",
      "<cr><lf>NO CARRIER<cr><lf>|4",
      "<cr><lf>NO DIALTONE<cr><lf>|5",
      "<cr><lf>BUSY<cr><lf>|6",
      "<cr><lf>NO ANSWER<cr><lf>|7",
      "<cr><lf>RING<cr><lf>|8",
      "<cr><lf>+CPIN: READY<cr><lf><cr><lf>OK<cr><lf>|0",
      "<cr><lf>+CPIN: SIM PIN<cr><lf><cr><lf>OK<cr><lf>|0",
      "<cr><lf>+CPIN: SIM PUK<cr><lf><cr><lf>OK<cr><lf>|0",
      "<cr><lf>+CPIN: SIM PIN2<cr><lf><cr><lf>OK<cr><lf>|0",
      "<cr><lf>+CPIN: SIM PUK2<cr><lf><cr><lf>OK<cr><lf>|0",
      "<cr><lf>+CPIN: PH-SIM PIN<cr><lf><cr><lf>OK<cr><lf>|0",
      "<cr><lf>+CPIN: PH-NET PIN<cr><lf><cr><lf>OK<cr><lf>|0",
      "<cr><lf>>|101",
      "<cr><lf>+CMGS:|102",
      "<cr><lf>+CMS ERROR:|103",
      "<cr><lf>+CMTI:|104",
      "<cr><lf>+CDSI:|104",
      "<cr><lf>+CBSI:|104",
      "<cr><lf>+CMT:|107",
      "<cr><lf>+CDS:|107",
      "<cr><lf>+CBM:|107",
      "<cr><lf>+CBS:|107",
      "<cr><lf>+CLIP:|105",
      "<cr><lf>+CRING:|105",
      "<cr><lf>+CMGL:|106",
      "<cr><lf>+CME ERROR:|111",
      "<cr><lf>+CREG:|111",
      "<cr><lf>+CUSD:|111",
      "<cr><lf>Nokia<cr><lf><cr><lf>OK<cr><lf>|109",
      "<cr><lf>Nokia 6230<cr><lf><cr><lf>OK<cr><lf>|109",
      "<cr><lf>Nokia 6230i<cr><lf><cr><lf>OK<cr><lf>|109",
      "<cr><lf>Nokia 6100<cr><lf><cr><lf>OK<cr><lf>|109",
      "<cr><lf>SIEMENS<cr><lf><cr><lf>OK<cr><lf>|109",
      "WAVECOM MODEM<cr><lf>|109",
      "Sierra Wireless<cr><lf>|109",
  };
  std::string text;
  for (const char* p : patterns) {
    const std::string s = p;
    const size_t bar = s.find('|');
    text += "HKR, Responses, \"" + s.substr(0, bar) + "\", 1, " + s.substr(bar + 1) + "\r\n";
  }
  return text;
}

// What a phone sends during a listing: echoes, final results, and long PDU lines.
std::string Traffic() {
  const std::string pdu = "07919471060040340409D039BA0C00005180207155244001C2A0B41C1D06A9D3ED32";
  std::string one = "AT+CMGL=4\r\r\n+CMGL: 1,1,,30\r\n" + pdu + "\r\n+CMGL: 2,1,,30\r\n" + pdu +
                    "\r\n\r\nOK\r\nAT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n\r\nRING\r\n"
                    "\r\n+CLIP: \"+4912345678\",145\r\n";
  std::string traffic;
  while (traffic.size() < (1 << 16)) traffic += one;
  return traffic;
}

// The synthetic list, or the Nokia 6230i driver as a processor adds it.
std::unique_ptr<TvxCustomATDriver> BenchDriver(bool real) {
  auto driver = std::make_unique<TvxCustomATDriver>();
  driver->LoadFromString(real ? LoadResourceText("vxgsm_Nokia6230i") : DeviceResponses());
  driver->MoveResponses(vx::at::rtOk, 3);
  driver->MoveResponses(vx::at::rtRinging, 0);
  return driver;
}

void RecogniserIndexed(benchmark::State& state) {
  auto owned = BenchDriver(state.range(0) != 0);
  TvxCustomATDriver& driver = *owned;
  if (driver.slResponses().Count() == 0) state.SkipWithError("no driver text embedded");
  const std::string traffic = Traffic();
  int found = 0;
  for (auto _ : state) {
    for (char c : traffic) found += driver.IsResponse(c) >= 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * traffic.size()));
  state.counters["patterns"] = driver.slResponses().Count();
}
BENCHMARK(RecogniserIndexed)->Arg(0)->Arg(1)->ArgNames({"real"});

void RecogniserPlain(benchmark::State& state) {
  auto owned = BenchDriver(state.range(0) != 0);
  TvxCustomATDriver& driver = *owned;
  std::vector<vxtest::RefPattern> list;
  for (int i = 0; i < driver.slResponses().Count(); ++i)
    list.push_back({driver.GetResponse(i)->Str(), driver.GetResponse(i)->Tag});
  const std::string traffic = Traffic();
  int found = 0;
  for (auto _ : state) {
    for (char c : traffic) found += vxtest::RefIsResponse(list, c) >= 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * traffic.size()));
}
BENCHMARK(RecogniserPlain)->Arg(0)->Arg(1)->ArgNames({"real"});

// Reply latency: from the last byte reaching the processor to WaitReply
// returning, for a final result of each kind. The pause a device needs after a
// final result is left out: the next line would wait it out in real time while
// only microseconds are recorded, and the run would last the minimum time over
// microseconds times the pause.
void ReplyLatency(benchmark::State& state, const std::string& reply) {
  vxtest::ScriptedDevice device;
  TvxCustomATProcessor proc(nullptr);
  proc.SetLineGap(0);
  proc.SetActive(true);
  device.SetDataProcessor(&proc);
  device.SetActive(true);
  device.Responder = [&](const std::string&) { return reply; };
  std::vector<double> samples;
  for (auto _ : state) {
    proc.SendCommand("AT\r");
    if (!proc.WaitReply()) state.SkipWithError("no reply");
    const std::chrono::duration<double> latency =
        std::chrono::steady_clock::now() - device.lastByteAt;
    state.SetIterationTime(latency.count());
    samples.push_back(latency.count() * 1e6);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) state.counters["median_us"] = samples[samples.size() / 2];
  device.SetDataProcessor(nullptr);
}
BENCHMARK_CAPTURE(ReplyLatency, error, std::string("AT\r\r\nERROR\r\n"))->UseManualTime();
BENCHMARK_CAPTURE(ReplyLatency, ok, std::string("AT\r\r\nOK\r\n"))->UseManualTime();

}  // namespace
