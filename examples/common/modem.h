// What both examples do first: open the port and bring the device up.
#pragma once

#include <string>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/mainthread.h>
#include <vxcommlib/serial/vxcomm.h>

namespace example {

// The port and the GSM component on it. The port closes first, so that no
// received byte reaches a component that is already gone.
struct Modem {
  TvxComm comm{nullptr};
  TvxGsm gsm{nullptr};
  ~Modem() { comm.SetActive(false); }
};

// Opens the port and waits until the device is detected and initialised.
// Throws EvxError when the port cannot be opened.
inline bool OpenAndInitialise(Modem& modem, const std::string& port) {
  vx::Event initialised(true);
  // A line a device does not know is no reason to give up on it.
  modem.gsm.SetIgnoreInitErrors(true);
  modem.gsm.SetOnAfterInit([&initialised](vx::Object*) { initialised.Set(); });
  modem.comm.SetPortName(port);
  modem.comm.SetDataProcessor(&modem.gsm);
  modem.comm.SetActive(true);
  if (!modem.comm.IsOpen()) return false;
  modem.gsm.SetActive(true);
  modem.gsm.Update();
  vx::WaitProcessing(initialised, vx::kInfinite,
                     [&modem] { return !modem.gsm.IsBusy() || !modem.comm.IsOpen(); });
  return initialised.IsSet();
}

}  // namespace example
