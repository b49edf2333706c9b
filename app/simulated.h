// The simulated phone behind the window's port, for trying the window without a
// phone: it runs on a pseudo-terminal that the window's serial port opens.
#pragma once

#include <memory>
#include <string>

#include <vxcommlib/sim/vxsim_pty.h>

class TForm1;

namespace vx {

// Starts a phone of the profile and selects its terminal as the window's port;
// nullptr with the reason in error when it cannot run.
std::unique_ptr<sim::PtyPhone> UseSimulatedPhone(TForm1& Form, const std::string& Profile,
                                                 std::string& error);

}  // namespace vx
