#include "simulated.h"

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/serial/vxcomm.h>
#include <vxcommlib/widgets/vxcommbox.h>
#include "unit1.h"

namespace vx {

std::unique_ptr<sim::PtyPhone> UseSimulatedPhone(TForm1& Form, const std::string& Profile,
                                                 std::string& error) {
  // The phone's SIM asks for the PIN the window gives.
  sim::PtyPhoneStart started = sim::StartPtyPhone(Profile, Form.vxGsm1->PIN());
  if (!started.phone) {
    error = started.error;
    return nullptr;
  }
  const std::string path = started.phone->Path();
  Form.vxComm1->SetPortName(path);
  // No list shows a pseudo-terminal: the box names it while nothing of the list is chosen.
  Form.vxDeviceBox1->setPlaceholderText(
      QString("Simulated %1 at %2")
          .arg(QString::fromStdString(Profile), QString::fromStdString(path)));
  return std::move(started.phone);
}

}  // namespace vx
