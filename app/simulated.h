// The simulated phone behind the window's port, for trying the window without a
// phone: it runs on a pseudo-terminal that the window's serial port opens, and a
// small dialog plays the network's side of it.
#pragma once

#include <QDialog>
#include <memory>
#include <string>

#include <vxcommlib/sim/vxsim_pty.h>

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class TForm1;

namespace vx {

// Starts a phone of the profile, lists its terminal in the window's port box
// (it stays there when another port is picked) and selects it, and adds the
// Simulated Phone menu with its control dialog; nullptr with the reason in
// error when it cannot run. The phone must outlive the window's use of it.
std::unique_ptr<sim::PtyPhone> UseSimulatedPhone(TForm1& Form, const std::string& Profile,
                                                 std::string& error);

// What the network does to the simulated phone: a message arrives, a status
// report for a message sent, a call rings or the caller hangs up.
class SimulatedPhoneControl : public QDialog {
  Q_OBJECT

 public:
  SimulatedPhoneControl(sim::PtyPhone& Phone, QWidget* parent);

  QLineEdit* Number;
  QLineEdit* Text;
  QSpinBox* Reference;
  QSpinBox* Status;
  QPushButton* Deliver;
  QPushButton* Report;
  QPushButton* Ring;
  QPushButton* Hangup;
  // What the phone made of the last of them.
  QLabel* Answer;

 private:
  sim::PtyPhone& phone_;
};

}  // namespace vx
