#include <vxcommlib/sim/vxsim_device.h>

#include <sys/eventfd.h>

#include <cerrno>

#include <vxcommlib/platform/ticks.h>
#include <vxcommlib/platform/timer.h>

namespace vx::sim {

Device::Device(TvxComponent* AOwner, const Profile& profile)
    : TvxBaseIO(AOwner),
      phone_(profile),
      timer_(std::make_unique<vx::Timer>([this] { Deliver(); })) {
  sLogPrefix = "vxSim: ";
  phone_.SetOutput([this](std::string_view bytes, OutputKind kind) { OnOutput(bytes, kind); });
  phone_.SetOnUnplug([this] {
    // Whatever was on its way is lost with the device; the close itself runs
    // from the loop, not from inside whoever pulled the plug.
    schedule_.Clear();
    unplugPending_ = true;
    timer_->Start(0);
  });
}

Device::~Device() {
  Close();
}

THandle Device::OpenDevice() {
  if (phone_.Unplugged()) {
    DoFatalErrors(ENODEV, 0, "The simulated phone is unplugged", false);
    return INVALID_HANDLE_VALUE;
  }
  // The handle only has to be a real descriptor that the base can close.
  return ::eventfd(0, EFD_CLOEXEC);
}

void Device::Open() {
  TvxBaseIO::Open();
  if (IsOpen()) DoNotify(ncDeviceOpened);
}

void Device::Close() {
  if (!IsOpen()) return;
  schedule_.Clear();
  timer_->Stop();
  unplugPending_ = false;
  TvxBaseIO::Close();
  DoNotify(ncDeviceClosed);
}

void Device::SendData(const char* Buff, uint32_t N) {
  if (IsOpen() && Buff && N) phone_.Receive(std::string_view(Buff, N));
}

void Device::SendString(const std::string& S) {
  SendData(S.data(), static_cast<uint32_t>(S.size()));
}

void Device::SendChar(char Ch) {
  SendData(&Ch, 1);
}

void Device::ClearDeviceInput() {
  schedule_.Clear();
}

void Device::ClearDeviceBuffers() {
  ClearDeviceInput();
}

void Device::OnOutput(std::string_view bytes, OutputKind kind) {
  if (!IsOpen()) return;
  schedule_.Push(vx::GetTickCount(), bytes, kind, phone_.GetLatency());
  Arm();
}

void Device::Arm() {
  if (unplugPending_) return;
  if (schedule_.Empty()) {
    timer_->Stop();
    return;
  }
  timer_->Start(schedule_.WaitFor(vx::GetTickCount()));
}

void Device::Deliver() {
  timer_->Stop();
  if (unplugPending_) {
    unplugPending_ = false;
    Close();
    return;
  }
  const std::string bytes = schedule_.TakeDue(vx::GetTickCount());
  // The host may answer from inside DoDataReceived; what the phone says then
  // is scheduled, and Arm below picks it up.
  if (!bytes.empty() && IsOpen()) DoDataReceived(bytes.data(), static_cast<uint32_t>(bytes.size()));
  Arm();
}

}  // namespace vx::sim
