/*
 * Tests the port settings dialog through a serial component's ConfigDialog, with a fake serial
 * device opened in place of a real port. Each test first calls WhenShown, then ConfigDialog; the
 * queued timer fires inside the dialog's modal loop, plays the user's part and closes the dialog
 * with the chosen button. Settings and Of compare the five values the dialog shows, before and
 * after. The fixture installs the dialog with no owner window and opens the component on the fake
 * device at 115200 with hardware flow control.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include <vxcommlib/serial/vxcomm.h>
#include <vxcommlib/widgets/vxportdialog.h>
#include "fakeserialport.h"

namespace {

// Runs `user` on the dialog once it is up, as the user would, and closes it with
// the button named.
void WhenShown(const std::function<void(QDialog&)>& user, QDialogButtonBox::StandardButton close) {
  // The timer must be armed before ConfigDialog, because exec blocks. A zero-delay single shot
  // runs only once the modal loop processes events, and by then the dialog is the active modal
  // widget.
  QTimer::singleShot(0, [=] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    user(*dialog);
    QTest::mouseClick(dialog->findChild<QDialogButtonBox*>()->button(close), Qt::LeftButton);
  });
}

// The dialog's drop-downs in the order they are shown: baud rate, data bits,
// parity, stop bits, flow control.
QList<QComboBox*> Fields(QDialog& dialog) {
  // This relies on the dialog creating its five combo boxes as its own direct children, in the
  // order of the form.
  return dialog.findChildren<QComboBox*>(Qt::FindDirectChildrenOnly);
}

void ChangeEverything(QDialog& dialog) {
  auto fields = Fields(dialog);
  // The size check guards the indexing below.
  ASSERT_EQ(fields.size(), 5);
  fields[0]->setCurrentText("9600");
  fields[1]->setCurrentIndex(2);  // 7
  fields[2]->setCurrentIndex(2);  // even
  fields[3]->setCurrentIndex(2);  // two
  fields[4]->setCurrentIndex(1);  // XON/XOFF
}

// The five values the dialog shows, compared as one through the defaulted ==.
struct Settings {
  uint32_t baud;
  int bits, parity, stop, flow;
  bool operator==(const Settings&) const = default;
};
Settings Of(const TvxComm& comm) {
  return {comm.BaudRate(), comm.ByteSize(), comm.Parity(), comm.StopBits(), comm.StreamProtocol()};
}

class PortDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    vx::InstallPortSettingsDialog(nullptr);
    // Every open goes to the fake device, whatever path is asked for.
    comm.SetPortOpener([this](const std::string&, int& error) { return device->Open(error); });
    comm.SetPortName("/dev/fake");
    comm.SetBaudRate(115200);
    comm.SetStreamProtocol(spHardware);
    // The component is open, so OK must also reach the port; the tests check that through
    // device->State().
    comm.SetActive(true);
  }
  // The hook set by InstallPortSettingsDialog is global, so it is cleared after each test.
  void TearDown() override { vx::SetCommConfigDialog(nullptr); }

  std::shared_ptr<vx::FakeSerialDevice> device = vx::FakeSerialDevice::Create();
  TvxComm comm{nullptr};
};

TEST_F(PortDialog, CancelChangesNothing) {
  const Settings before = Of(comm);
  // The fake port's state is compared as well, so Cancel must not touch the open port.
  const vx::CommState onPort = device->State();
  WhenShown(ChangeEverything, QDialogButtonBox::Cancel);
  comm.ConfigDialog();
  EXPECT_EQ(Of(comm), before);
  EXPECT_EQ(device->State(), onPort);
}

TEST_F(PortDialog, OkGivesTheSettingsToTheComponentAndItsOpenPort) {
  WhenShown(ChangeEverything, QDialogButtonBox::Ok);
  comm.ConfigDialog();
  EXPECT_EQ(Of(comm), (Settings{9600, 7, pEven, sbTwo, spXonXoff}));
  EXPECT_EQ(device->State().BaudRate, 9600u);
  EXPECT_EQ(device->State().Parity, vx::CommParity::Even);
  // Config sets the parity flag whenever the parity is not None.
  EXPECT_TRUE(device->State().Flags & vx::commflag::Parity);
  EXPECT_TRUE(device->State().Flags & vx::commflag::InX);
}

TEST_F(PortDialog, OkWithoutChangesKeepsWhatTheDialogDoesNotShow) {
  comm.SetRS485Mode(true);
  // RS485 mode is not a dialog field, so the whole Dcb must come back as it was when nothing is
  // changed.
  const vx::CommState before = comm.GetCommConfig().Dcb;
  WhenShown([](QDialog&) {}, QDialogButtonBox::Ok);
  comm.ConfigDialog();
  EXPECT_EQ(comm.GetCommConfig().Dcb, before);
  EXPECT_TRUE(comm.RS485Mode());
}

TEST_F(PortDialog, AnyBaudRateMayBeTypedButNotNonsense) {
  WhenShown(
      [](QDialog& dialog) {
        QComboBox* baud = Fields(dialog)[0];
        QPushButton* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        baud->clearEditText();
        // Empty text is not Acceptable to the validator, so OK is disabled.
        EXPECT_FALSE(ok->isEnabled());
        QTest::keyClicks(baud, "x250000");  // the letter is refused
        // The refused 'x' leaves "250000", which is within 1..4000000, so OK is enabled again.
        EXPECT_TRUE(ok->isEnabled());
      },
      QDialogButtonBox::Ok);
  comm.ConfigDialog();
  EXPECT_EQ(comm.BaudRate(), 250000u);
}

}  // namespace
