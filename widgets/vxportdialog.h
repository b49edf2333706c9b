// The port settings dialog: baud rate, data bits, parity, stop bits and flow
// control of one serial port. It edits a copy; only OK hands the copy back, so a
// cancelled dialog changes nothing.
#pragma once

#include <QDialog>
#include <string>

#include <vxcommlib/serial/vxcomm.h>

class QComboBox;
class QDialogButtonBox;

namespace vx {

class PortSettingsDialog : public QDialog {
  Q_OBJECT

 public:
  PortSettingsDialog(const std::string& PortName, const CommConfig& Config,
                     QWidget* parent = nullptr);

  // The settings as the dialog shows them; what the dialog does not show stays as
  // it came, and so does the flow control unless the user chose another.
  CommConfig Config() const;

 private:
  void BaudEdited();

  CommConfig config_;
  QComboBox* baud_;
  QComboBox* dataBits_;
  QComboBox* parity_;
  QComboBox* stopBits_;
  QComboBox* flow_;
  QDialogButtonBox* buttons_;
};

// Makes the serial components' ConfigDialog show this dialog over parent.
void InstallPortSettingsDialog(QWidget* parent);

}  // namespace vx
