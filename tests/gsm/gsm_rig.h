// The GSM component on a simulated phone of one profile, with every line it
// sends recorded: the rig of the component's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/sim/vxsim_device.h>
#include "memory_log.h"
#include "wait_until.h"

namespace vxtest {

struct Rig {
  explicit Rig(const vx::sim::Profile& profile) : device(nullptr, profile), gsm(nullptr) {
    gsm.SetLog(&log);
    // The simulated phone needs no pause after a final result; a test about
    // the pause sets it back.
    gsm.SetLineGap(0);
    gsm.SetActive(true);
    gsm.SetOnDataSend([this](vx::Object*, const char* p, uint32_t n, bool, bool&) {
      sent.emplace_back(p, n);
      if (gsm.GetState() == gsDetect) detecting.emplace_back(p, n);
      if (onSend) onSend();
    });
    gsm.SetOnAfterInit([this](vx::Object*) { initDone.Set(); });
    device.SetDataProcessor(&gsm);
  }
  ~Rig() { device.SetActive(false); }

  bool OpenAndInit(uint32_t timeoutMs = 20000) {
    device.SetActive(true);
    return vx::WaitProcessing(initDone, timeoutMs) == vx::WaitResult::Signaled;
  }
  static int Count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  // Opens the device and waits until the initialisation has finished or stopped;
  // true when it finished.
  bool OpenAndSettle(uint32_t timeoutMs = 20000) {
    device.SetActive(true);
    const vx::WaitResult settled =
        vx::WaitProcessing(initDone, timeoutMs, [this] { return !gsm.IsBusy(); });
    EXPECT_NE(settled, vx::WaitResult::TimedOut)
        << "the initialisation neither finished nor stopped";
    return initDone.IsSet();
  }
  int TimesSent(const std::string& line) const { return Count(sent, line); }
  // Runs the event loop until cond holds; false after timeoutMs.
  bool WaitFor(const std::function<bool()>& cond, uint32_t timeoutMs = 10000) {
    return WaitUntil(cond, timeoutMs, 0);
  }
  std::string Caption() const { return vx::Utf16ToUtf8(gsm.Driver()->Caption()); }

  vxtest::MemoryLog log;
  vx::sim::Device device;
  TvxGsm gsm;
  vx::Event initDone{true};
  std::vector<std::string> sent;
  std::vector<std::string> detecting;  // sent while detecting the driver
  std::function<void()> onSend;        // after each line is recorded, before it goes out
};

}  // namespace vxtest
