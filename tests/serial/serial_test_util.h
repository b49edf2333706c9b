// Test doubles of the serial tests: a log and a processor that may be reached
// from the message thread, a monitor control, and a wait on a condition.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <vxcommlib/platform/ticks.h>
#include <vxcommlib/serial/vxcomm.h>
#include "memory_log.h"
#include "wait_until.h"

namespace vxtest {

// Collects what reaches it, notes on which thread, and counts drained-output reports.
class Collector : public TvxCustomDataProcessor {
 public:
  Collector() : TvxCustomDataProcessor(nullptr) {}
  void DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R) override {
    std::lock_guard lock(mutex_);
    data_.append(Data, Len);
    (vx::MainThread::IsMainThread() ? onMain_ : offMain_) = true;
    TvxCustomDataProcessor::DoProcessing(Data, Len, R);
  }
  void DoAfterSendComplete(bool& flIgnore) override {
    std::lock_guard lock(mutex_);
    ++afterSend_;
    flIgnore = ignoreAfterSend;
  }
  void DeviceNotify(vx::Object* Sender, int Code) override {
    {
      std::lock_guard lock(mutex_);
      codes_.push_back(Code);
      codesOnMain_ = codesOnMain_ && vx::MainThread::IsMainThread();
    }
    TvxCustomDataProcessor::DeviceNotify(Sender, Code);
  }

  std::string Data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  size_t Size() const {
    std::lock_guard lock(mutex_);
    return data_.size();
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    data_.clear();
    onMain_ = offMain_ = false;
  }
  bool OnMain() const {
    std::lock_guard lock(mutex_);
    return onMain_;
  }
  bool OffMain() const {
    std::lock_guard lock(mutex_);
    return offMain_;
  }
  int AfterSend() const {
    std::lock_guard lock(mutex_);
    return afterSend_;
  }
  std::vector<int> Codes() const {
    std::lock_guard lock(mutex_);
    return codes_;
  }
  bool CodesOnMain() const {
    std::lock_guard lock(mutex_);
    return codesOnMain_;
  }

  bool ignoreAfterSend = false;

 private:
  mutable std::mutex mutex_;
  std::string data_;
  bool onMain_ = false, offMain_ = false;
  int afterSend_ = 0;
  std::vector<int> codes_;
  bool codesOnMain_ = true;
};

// A check box, as the serial port sees one.
class TestMonitor : public TvxComponent, public vx::MonitorControl {
 public:
  TestMonitor() : TvxComponent(nullptr) {}
  void SetChecked(bool Value) override { checked = Value; }
  bool checked = false;
};

}  // namespace vxtest
