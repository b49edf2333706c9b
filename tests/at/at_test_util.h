// Shared pieces of the AT engine tests: a log kept in memory, readable dumps of
// a driver, and a processor wired to a scripted device.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <vxcommlib/at/vxatcmd.h>
#include "scripted_device.h"
#include "wait_until.h"

namespace vxtest {

// The framework's memory log, with the time of each entry.
class TimedLog : public MemoryLog {
 public:
  using MemoryLog::MemoryLog;
  void Add(const std::string& s) override {
    MemoryLog::Add(s);
    times.push_back(std::chrono::steady_clock::now());
  }
  int Count(const std::string& entry) const {
    return static_cast<int>(std::count(entries.begin(), entries.end(), entry));
  }
  // Index of the first entry that starts with `prefix`, or -1.
  int Find(const std::string& prefix) const {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }

  std::vector<std::chrono::steady_clock::time_point> times;
};

inline std::string DataText(const std::array<uint8_t, 8>& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) out += (i ? "," : "") + std::to_string(data[i]);
  return out;
}

// One line per entry: "C name|text|order|reply|data", "S name|order|value|data",
// "R pattern|order|tag|data", lists in that order.
inline std::vector<std::string> Dump(const TvxCustomATDriver& d) {
  std::vector<std::string> out;
  for (int i = 0; i < d.slCommands().Count(); ++i) {
    const TATCommand& c = *d.GetCommands(i);
    out.push_back("C " + c.fName + "|" + c.fCommand + "|" + std::to_string(c.idOrder) + "|" +
                  std::to_string(c.idExpectedReply) + "|" + DataText(c.Data));
  }
  for (int i = 0; i < d.slSettings().Count(); ++i) {
    const TATCommand& s = *d.GetSettings(i);
    out.push_back("S " + s.fName + "|" + std::to_string(s.idOrder) + "|" + s.fCommand + "|" +
                  DataText(s.Data));
  }
  for (int i = 0; i < d.slResponses().Count(); ++i) {
    const TCommEventNew& r = *d.GetResponse(i);
    out.push_back("R " + r.Str() + "|" + std::to_string(r.iOrder) + "|" + std::to_string(r.Tag) +
                  "|" + std::to_string(r.Data));
  }
  return out;
}

// A processor whose lines carry ids from a name table, and which counts the
// hooks the queue calls.
class TestProcessor : public TvxCustomATProcessor {
 public:
  using TvxCustomATProcessor::IsQueuedLineWaiting;
  using TvxCustomATProcessor::TvxCustomATProcessor;

  int32_t GetCommandID(const TATCommand& aLine) override {
    const auto it = ids.find(aLine.fName);
    return it == ids.end() ? 0 : it->second;
  }
  bool DoReplyOK() override {
    ++replyOK;
    const bool done = TvxCustomATProcessor::DoReplyOK();
    if (refuseReplies > 0) {
      --refuseReplies;
      return false;
    }
    return done;
  }
  void DoError() override {
    ++errors;
    TvxCustomATProcessor::DoError();
  }
  void DoQueueFinished() override {
    ++finished;
    TvxCustomATProcessor::DoQueueFinished();
  }
  std::string ExpandMacros(const std::string& S) override {
    std::string out = TvxCustomATProcessor::ExpandMacros(S);
    for (size_t at; (at = out.find("<N>")) != std::string::npos;) out.replace(at, 3, number);
    return out;
  }

  std::map<std::string, int32_t> ids;
  std::string number;
  int refuseReplies = 0;
  int replyOK = 0;
  int errors = 0;
  int finished = 0;
};

// A processor on an open scripted device, logging into memory.
class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest() {
    proc.SetLog(&log);
    proc.SetActive(true);
    proc.SetTimeOut(2000);
    device.SetDataProcessor(&proc);
    device.SetActive(true);
  }
  ~ProcessorTest() override { device.SetDataProcessor(nullptr); }

  // Runs the event loop until cond holds or the time has passed.
  bool RunUntil(const std::function<bool()>& cond, uint32_t ms = 10000) {
    return WaitUntil(cond, ms);
  }

  TimedLog log{nullptr};
  TestProcessor proc{nullptr};
  ScriptedDevice device{nullptr};
};

}  // namespace vxtest
