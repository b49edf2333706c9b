/*
 * Builds the serial port settings dialog as five fields over a copy of a CommConfig, and installs
 * it as the dialog that serial components' ConfigDialog shows. The constructor fills each field
 * from the copy's Dcb, mapping values outside a field's range to its nearest end entry. Config
 * writes the fields back into a fresh copy, so settings the dialog has no field for keep their
 * incoming values. BaudEdited enables OK only while the baud text is a whole number from 1 to
 * kMaxBaudRate.
 */
#include <vxcommlib/widgets/vxportdialog.h>

#include <algorithm>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QIntValidator>
#include <QPointer>
#include <QPushButton>

namespace vx {
namespace {

// Offered in the list only; the editable field also takes rates not listed here.
constexpr int kBaudRates[] = {300,   1200,   2400,   4800,   9600,   19200,  38400,
                              57600, 115200, 230400, 460800, 921600, 3000000};
// What the line can take; rates between the usual ones are set as they are.
constexpr int kMaxBaudRate = 4000000;

// The current index doubles as the value, so callers pass a value already limited to the list's
// range.
QComboBox* Choice(QWidget* parent, const QStringList& items, int current, const QString& tip) {
  auto* box = new QComboBox(parent);
  box->addItems(items);
  box->setCurrentIndex(current);
  box->setToolTip(tip);
  return box;
}

}  // namespace

PortSettingsDialog::PortSettingsDialog(const std::string& PortName, const CommConfig& Config,
                                       QWidget* parent)
    : QDialog(parent), config_(Config) {
  setWindowTitle(tr("Port Settings: %1").arg(QString::fromStdString(PortName)));
  const CommState& dcb = Config.Dcb;

  baud_ = new QComboBox(this);
  baud_->setEditable(true);
  for (int rate : kBaudRates) baud_->addItem(QString::number(rate));
  // The validator is parented to the combo box, and it limits typed text to integers from 1 to
  // 4000000.
  baud_->setValidator(new QIntValidator(1, kMaxBaudRate, baud_));
  baud_->setCurrentText(QString::number(dcb.BaudRate));
  baud_->setToolTip(tr("Bits per second; any rate the port takes may be typed"));
  // ByteSize 5..8 maps to index 0..3: for example, 8 gives index 3, and 4 is clamped to index 0.
  dataBits_ = Choice(this, {"5", "6", "7", "8"}, std::clamp<int>(dcb.ByteSize, 5, 8) - 5,
                     tr("Data bits of each character"));
  parity_ = Choice(this, {tr("None"), tr("Odd"), tr("Even"), tr("Mark"), tr("Space")},
                   std::min<int>(static_cast<int>(dcb.Parity), pSpace),
                   tr("Parity bit of each character"));
  // Index 0..2 stands for 1, 1.5 and 2 stop bits; any value above sbTwo shows as 2.
  stopBits_ = Choice(this, {"1", "1.5", "2"}, std::min<int>(dcb.StopBits, sbTwo),
                     tr("Stop bits of each character (1.5 is 2 on this system)"));
  flow_ = Choice(this, {tr("None"), tr("XON/XOFF"), tr("Hardware (RTS/CTS)")}, FlowControlOf(dcb),
                 tr("How either end tells the other to wait"));

  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(baud_, &QComboBox::editTextChanged, this, &PortSettingsDialog::BaudEdited);

  auto* form = new QFormLayout(this);
  form->addRow(tr("&Baud rate:"), baud_);
  form->addRow(tr("&Data bits:"), dataBits_);
  form->addRow(tr("&Parity:"), parity_);
  form->addRow(tr("&Stop bits:"), stopBits_);
  form->addRow(tr("&Flow control:"), flow_);
  form->addRow(buttons_);
  // Runs once so OK starts in the state that matches the initial baud text.
  BaudEdited();
}

void PortSettingsDialog::BaudEdited() {
  // validate takes its arguments by non-const reference, so it gets a copy.
  QString text = baud_->currentText();
  int pos = 0;
  buttons_->button(QDialogButtonBox::Ok)
      ->setEnabled(baud_->validator()->validate(text, pos) == QValidator::Acceptable);
}

CommConfig PortSettingsDialog::Config() const {
  CommConfig result = config_;
  CommState& dcb = result.Dcb;
  bool ok = false;
  const uint32_t baud = baud_->currentText().toUInt(&ok);
  // Text that does not parse, or parses to 0, keeps the incoming baud rate.
  if (ok && baud > 0) dcb.BaudRate = baud;
  dcb.ByteSize = static_cast<uint8_t>(dataBits_->currentIndex() + 5);
  dcb.Parity = static_cast<CommParity>(parity_->currentIndex());
  // The parity flag follows the parity: Even sets it and None clears it.
  if (dcb.Parity == CommParity::None)
    dcb.Flags &= ~commflag::Parity;
  else
    dcb.Flags |= commflag::Parity;
  dcb.StopBits = static_cast<uint8_t>(stopBits_->currentIndex());
  const auto flow = static_cast<TStreamProtocol>(flow_->currentIndex());
  // SetFlowControl runs only when the choice differs from the incoming Dcb's. A kept choice
  // therefore leaves the flow-related flags exactly as they came.
  if (flow != FlowControlOf(config_.Dcb)) SetFlowControl(dcb, flow, false);
  return result;
}

void InstallPortSettingsDialog(QWidget* parent) {
  SetCommConfigDialog(
      [owner = QPointer<QWidget>(parent)](const std::string& PortName, CommConfig& Config) {
        PortSettingsDialog dialog(PortName, Config, owner.data());
        // On Cancel, Config is left untouched and false is returned.
        if (dialog.exec() != QDialog::Accepted) return false;
        Config = dialog.Config();
        return true;
      });
}

}  // namespace vx
