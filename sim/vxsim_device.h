// The simulated phone as a byte device of the framework, for tests and demos
// that need no port: what is sent reaches the phone at once, and what the phone
// says comes back through the main thread's loop after its latency.
#pragma once

#include <memory>

#include <vxcommlib/framework/vxclasses.h>
#include <vxcommlib/sim/vxsim.h>

namespace vx {
class Timer;
}

namespace vx::sim {

class Device : public TvxBaseIO {
 public:
  explicit Device(TvxComponent* AOwner, const Profile& profile = Profiles().front());
  ~Device() override;

  Phone& GetPhone() { return phone_; }

  THandle OpenDevice() override;
  void Open() override;
  void Close() override;
  void SendData(const char* Buff, uint32_t N) override;
  void SendString(const std::string& S) override;
  void SendChar(char Ch) override;
  // Drops what the phone said and the host has not been given yet.
  void ClearDeviceInput() override;
  // Nothing waits on the way to the phone.
  void ClearDeviceOutput() override {}
  void ClearDeviceBuffers() override;

 private:
  void OnOutput(std::string_view bytes, OutputKind kind);
  void Deliver();
  void Arm();

  Phone phone_;
  OutputSchedule schedule_;
  std::unique_ptr<vx::Timer> timer_;
  bool unplugPending_ = false;
};

}  // namespace vx::sim
