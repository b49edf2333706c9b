// Test doubles for the framework: a device kind on /dev/null and a processor that
// records what reaches it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <vxcommlib/framework/vxclasses.h>
#include "memory_log.h"

namespace vxtest {

// Opens /dev/null so writes on the handle succeed, counts each open, and returns
// INVALID_HANDLE_VALUE when failOpen is set.
class TestDevice : public TvxBaseIO {
 public:
  using TvxBaseIO::TvxBaseIO;
  // Closing here means listeners hear ncDeviceClosed even when a test never closes the device.
  ~TestDevice() override { Close(); }

  THandle OpenDevice() override {
    ++opens;
    return failOpen ? INVALID_HANDLE_VALUE : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  // Like every device kind, tells the listeners once the skeleton has done its part.
  void Open() override {
    TvxBaseIO::Open();
    if (IsOpen()) DoNotify(ncDeviceOpened);
  }
  void Close() override {
    // The guard keeps a second Close, such as the destructor's after an explicit one, from sending
    // a second ncDeviceClosed.
    if (!IsOpen()) return;
    TvxBaseIO::Close();
    DoNotify(ncDeviceClosed);
  }
  // Both send paths skip the handle and append to sent, so tests read back exactly what was sent.
  void SendData(const char* Buff, uint32_t N) override { sent.append(Buff, N); }
  void SendString(const std::string& S) override { sent += S; }
  void SetThreaded(bool value) { isThreaded = value; }

  bool failOpen = false;
  int opens = 0;
  std::string sent;
};

// Writes each piece of data and each medium event to a journal shared by several processors, with
// its name in front, so tests can check order across processors.
class RecordingProcessor : public TvxCustomDataProcessor {
 public:
  RecordingProcessor(TvxComponent* owner, std::vector<std::string>* journal, std::string name)
      : TvxCustomDataProcessor(owner), journal_(journal), name_(std::move(name)) {}

  void DoProcessing(const char* Data, uint32_t Len, TIgnoreTypes& R) override {
    journal_->push_back(name_ + ":" + std::string(Data, Len));
    // itTerminal is added before the base processing runs, so the base sees it in R.
    if (skipTerminal) R.Include(itTerminal);
    TvxCustomDataProcessor::DoProcessing(Data, Len, R);
  }
  // Counts each call and reports ignoreAfterSend through flIgnore.
  void DoAfterSendComplete(bool& flIgnore) override {
    ++afterSend;
    flIgnore = ignoreAfterSend;
  }
  void DoMediumOpened() override {
    journal_->push_back(name_ + ":opened");
    TvxCustomDataProcessor::DoMediumOpened();
  }
  void DoMediumClosed() override {
    journal_->push_back(name_ + ":closed");
    TvxCustomDataProcessor::DoMediumClosed();
  }

  bool skipTerminal = false;
  bool ignoreAfterSend = false;
  int afterSend = 0;

 private:
  // Not owned: the vector must outlive the processor.
  std::vector<std::string>* journal_;
  std::string name_;
};

}  // namespace vxtest
