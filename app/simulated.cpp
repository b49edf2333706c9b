/*
 * Connects a simulated phone to the demo window and lets the user play the network's side of it.
 * UseSimulatedPhone starts the phone on a pseudo-terminal with the window's PIN. It then adds the
 * terminal's path to the device box, points the serial port at it and adds a menu that opens a
 * SimulatedPhoneControl. Each button of that dialog first waits for room, then runs one network
 * event on the phone inside With. The outcome is written as a sentence into the Answer label.
 */
#include "simulated.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSpinBox>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/serial/vxcomm.h>
#include <vxcommlib/widgets/vxcommbox.h>
#include "unit1.h"

namespace vx {
namespace {

// Turns a delivery into a sentence for the Answer label: the error when it failed, a direct
// hand-over when no memory was named, otherwise the memory and index, e.g. memory "SM" at index 3
// gives "The message was stored in SM at 3 and announced.".
QString Said(const sim::Delivery& delivery, const QString& what) {
  if (!delivery.ok) return "Not delivered: " + QString::fromStdString(delivery.error);
  // An empty memory name means the phone passed the message on without storing it, so there is no
  // index to show.
  if (delivery.memory.empty()) return what + " was delivered to the program directly.";
  return what + QString(" was stored in %1 at %2 and announced.")
                    .arg(QString::fromStdString(delivery.memory))
                    .arg(delivery.index);
}

}  // namespace

std::unique_ptr<sim::PtyPhone> UseSimulatedPhone(TForm1& Form, const std::string& Profile,
                                                 std::string& error) {
  // The phone's SIM asks for the PIN the window gives.
  sim::PtyPhoneStart started = sim::StartPtyPhone(Profile, Form.vxGsm1->PIN());
  // On failure the window is left untouched: no port entry, no port name and no menu are added.
  if (!started.phone) {
    error = started.error;
    return nullptr;
  }
  // The path is copied once and used both for the box entry's caption and for its value.
  const std::string path = started.phone->Path();
  // No port list shows a pseudo-terminal: the box keeps an entry of its own for it.
  Form.vxDeviceBox1->AddPortEntry(
      QString("Simulated %1 (%2)")
          .arg(QString::fromStdString(Profile), QString::fromStdString(path)),
      path);
  // Only the name is set here; the port opens on this path when the user ticks Open.
  Form.vxComm1->SetPortName(path);

  // The dialog has the form as its Qt parent and is deleted with it; it keeps a reference to the
  // phone, which is why the phone must outlive the window.
  auto* control = new SimulatedPhoneControl(*started.phone, &Form);
  QMenu* menu = Form.menuBar()->addMenu("Si&mulated Phone");
  // With control as context, the connection goes when the dialog does; show, raise and activate
  // bring an already open, non-modal dialog back to the front.
  menu->addAction("&Messages and Calls...", control, [control] {
    control->show();
    control->raise();
    control->activateWindow();
  });
  // Ownership of the phone passes to the caller, who keeps it alive while the window runs.
  return std::move(started.phone);
}

SimulatedPhoneControl::SimulatedPhoneControl(sim::PtyPhone& Phone, QWidget* parent)
    : QDialog(parent), phone_(Phone) {
  setWindowTitle("Simulated Phone");
  Number = new QLineEdit("+4917012345678");
  Number->setToolTip("The number of the sender or the caller");
  Text = new QLineEdit("Hello from the simulated network");
  Text->setToolTip("The text of the message that arrives; a long one arrives in parts");
  Reference = new QSpinBox;
  // Both the reference and the status are limited to 0 to 255.
  Reference->setRange(0, 255);
  Reference->setToolTip("The reference of the sent message the report is for");
  Status = new QSpinBox;
  Status->setRange(0, 255);
  Status->setToolTip("The status the report gives: 0 delivered");
  Deliver = new QPushButton("&Deliver Message");
  Report = new QPushButton("Status &Report");
  Ring = new QPushButton("R&ing");
  Hangup = new QPushButton("&Hang Up");
  Answer = new QLabel;
  Answer->setWordWrap(true);

  auto* form = new QFormLayout;
  form->addRow("&Number:", Number);
  form->addRow("&Text:", Text);
  auto* report = new QHBoxLayout;
  report->addWidget(Reference);
  report->addWidget(new QLabel("Status:"));
  report->addWidget(Status);
  report->addStretch();
  form->addRow("Reference:", report);
  auto* buttons = new QGridLayout;
  buttons->addWidget(Deliver, 0, 0);
  buttons->addWidget(Report, 0, 1);
  buttons->addWidget(Ring, 1, 0);
  buttons->addWidget(Hangup, 1, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(buttons);
  layout->addWidget(Answer);

  // A source of events waits until the window has read what came before.
  connect(Deliver, &QPushButton::clicked, this, [this] {
    phone_.WaitForRoom();
    const sim::Delivery delivery = phone_.With([&](sim::Phone& p) {
      // Spaces are removed from the number, so "+49 170 1234" is passed on as "+491701234".
      return p.DeliverSms(Number->text().remove(' ').toStdU16String(),
                          Text->text().toStdU16String());
    });
    Answer->setText(Said(delivery, "The message"));
  });
  connect(Report, &QPushButton::clicked, this, [this] {
    phone_.WaitForRoom();
    const sim::Delivery delivery = phone_.With(
        [&](sim::Phone& p) { return p.DeliverStatusReport(Reference->value(), Status->value()); });
    Answer->setText(Said(delivery, "The status report"));
  });
  connect(Ring, &QPushButton::clicked, this, [this] {
    phone_.WaitForRoom();
    const bool rang = phone_.With(
        [&](sim::Phone& p) { return p.Ring(Number->text().remove(' ').toStdU16String()); });
    // Ring gives false when the phone is in a state where it cannot take a call.
    Answer->setText(rang ? QString("The phone rings.")
                         : QString("The phone cannot take a call now."));
  });
  connect(Hangup, &QPushButton::clicked, this, [this] {
    phone_.WaitForRoom();
    const bool ended = phone_.With([](sim::Phone& p) { return p.RemoteHangup(); });
    Answer->setText(ended ? QString("The call is over.") : QString("There is no call."));
  });
}

}  // namespace vx
