// A device that answers each line it receives with scripted bytes, delivered
// later through the main loop in chunks, the way a serial port hands them over.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_device.h"

namespace vxtest {

// The framework's test device (on /dev/null, telling its listeners when it
// opens and closes) with a script.
class ScriptedDevice : public TestDevice {
 public:
  explicit ScriptedDevice(TvxComponent* owner = nullptr) : TestDevice(owner) {}
  ~ScriptedDevice() override { *alive_ = false; }

  // Answers the next lines with these replies, one each, in order; a line that
  // finds the script empty gets no answer. "" answers nothing.
  void Script(std::vector<std::string> replies) {
    for (auto& r : replies) script_.push_back(std::move(r));
  }
  // Replaces the script: the reply to a line is whatever this returns.
  std::function<std::string(const std::string& line)> Responder;

  // Bytes per delivery; 0 delivers each reply whole.
  size_t chunk = 0;

  // Bytes the device delivers as if it had received them, later.
  void Deliver(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const size_t n = chunk == 0 ? bytes.size() : std::min(chunk, bytes.size() - at);
      std::string part = bytes.substr(at, n);
      at += n;
      const bool last = at == bytes.size();
      vx::MainThread::Post([this, alive = alive_, part = std::move(part), last] {
        if (!*alive || !IsOpen()) return;
        if (last) lastByteAt = std::chrono::steady_clock::now();
        DoDataReceived(part.data(), static_cast<uint32_t>(part.size()));
      });
    }
  }

  void SendData(const char* Buff, uint32_t N) override {
    TestDevice::SendData(Buff, N);
    Received(std::string(Buff, N));
  }
  void SendString(const std::string& S) override {
    TestDevice::SendString(S);
    Received(S);
  }

  // Every line received, in order.
  std::vector<std::string> lines;
  // When the last byte of the latest delivery reached the processor chain.
  std::chrono::steady_clock::time_point lastByteAt;

 private:
  void Received(const std::string& line) {
    lines.push_back(line);
    std::string reply;
    if (Responder) {
      reply = Responder(line);
    } else if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
    }
    Deliver(reply);
  }

  std::deque<std::string> script_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vxtest
