/*
 * Tests vx::TerminalEdit, which serves a QPlainTextEdit as a device's terminal. Keys typed in the
 * edit go to the device, and bytes the device writes to its terminal appear in the edit. KeyDevice
 * records what it is sent. Rig wires an edit, its TerminalEdit and a KeyDevice with a given usage
 * and echo.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include <vxcommlib/framework/vxclasses.h>
#include <vxcommlib/widgets/vxterminaledit.h>

namespace {

// A device that keeps what its terminal sends it.
class KeyDevice : public TvxBaseIO {
 public:
  using TvxBaseIO::TvxBaseIO;
  // Every character the terminal passes to the device lands here.
  void SendChar(char Ch) override { sent += Ch; }
  std::string sent;
};

struct Rig {
  Rig(TTerminalUsage usage, bool echo) {
    device.SetTerminal(terminal);
    device.SetTerminalUsage(usage);
    device.SetTerminalEcho(echo);
  }
  std::string Received(std::string_view bytes) {
    device.TerminalWrite(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return edit.toPlainText().toStdString();
  }
  QPlainTextEdit edit;
  // The terminal is the edit's QObject child, so it is destroyed with the edit. device is declared
  // last, so it is destroyed first, while its terminal still exists.
  vx::TerminalEdit* terminal = new vx::TerminalEdit(&edit);
  KeyDevice device{nullptr};
};

TEST(TerminalEdit, TypedKeysGoToTheDeviceAndShowAsUsageAndEchoSay) {
  struct Case {
    TTerminalUsage usage;
    bool echo;
    const char* sent;
    const char* shown;
  };
  // With tuBoth or tuSend, Return goes out as CR and Ctrl-Z as 0x1A, and text shows only with
  // echo. With tuReceive or tuNone nothing is sent: the edit shows the letters and the line break
  // itself, and Ctrl-Z shows nothing.
  for (const Case& c : {Case{tuBoth, false, "at\r\x1a", ""}, Case{tuBoth, true, "at\r\x1a", "at\n"},
                        Case{tuSend, false, "at\r\x1a", ""}, Case{tuReceive, false, "", "at\n"},
                        Case{tuNone, false, "", "at\n"}}) {
    Rig rig(c.usage, c.echo);
    QTest::keyClicks(&rig.edit, "at");
    QTest::keyClick(&rig.edit, Qt::Key_Return);
    QTest::keyClick(&rig.edit, Qt::Key_Z, Qt::ControlModifier);  // ends an SMS text
    EXPECT_EQ(rig.device.sent, c.sent) << c.usage << c.echo;
    EXPECT_EQ(rig.edit.toPlainText().toStdString(), c.shown) << c.usage << c.echo;
  }
}

TEST(TerminalEdit, ReceivedBytesAppearAtTheCaret) {
  Rig rig(tuBoth, false);
  // CR, CR, LF gives two breaks, because the LF right after a CR is dropped; "OK\r\n" gives one.
  EXPECT_EQ(rig.Received("AT\r\r\nOK\r\n"), "AT\n\nOK\n");
  // A CR LF cut between two reads is still one line break.
  EXPECT_EQ(rig.Received("+CSQ: 20\r"), "AT\n\nOK\n+CSQ: 20\n");
  // The after-CR state lasts between writes, so this lone LF adds nothing.
  EXPECT_EQ(rig.Received("\n"), "AT\n\nOK\n+CSQ: 20\n");
  rig.edit.clear();
  // The NUL bytes are dropped, since they are control codes other than tab.
  EXPECT_EQ(rig.Received(std::string_view("A\0\0B", 4)), "AB");
  // Backspace deletes the character before the caret, so "AB" becomes "A".
  EXPECT_EQ(rig.Received("\x08"), "A");
  EXPECT_EQ(rig.Received("\xE9\x07"), "A\u00E9");  // each byte its own character; BEL not shown
  rig.edit.moveCursor(QTextCursor::Start);
  // With the caret moved to the start, "<" goes in front of the existing text.
  EXPECT_EQ(rig.Received("<"), "<A\u00E9");
  // Nothing is sent back while the device writes to its terminal.
  EXPECT_EQ(rig.device.sent, "");
}

TEST(TerminalEdit, ClipboardTextIsTypedWithItsFirstControlCodesExpanded) {
  struct Case {
    const char* clipboard;
    const char* typed;
  };
  // Only the first occurrence of each code is replaced, as the third case shows: the second "\1Ah"
  // and the second "\0Dh" stay literal.
  for (const Case& c : {Case{"AT+CMGS=1\\0Dh", "AT+CMGS=1\r"}, Case{"hello\\1Ah", "hello\x1a"},
                        Case{"a\\1Ah\\1Ah\\0Dh\\0Dh", "a\x1a\\1Ah\r\\0Dh"},
                        Case{"\\0Dh\\1Ah", "\r\x1a"}, Case{"plain", "plain"}})
    EXPECT_EQ(vx::TerminalEdit::PasteText(c.clipboard).toStdString(), c.typed) << c.clipboard;

  Rig rig(tuBoth, false);
  QSignalSpy doubleClicked(rig.terminal, &vx::TerminalEdit::DoubleClicked);
  QApplication::clipboard()->setText("AT+CMGS=1\\0Dh");
  // The double-click is caught on the viewport and still passed on to the edit.
  QTest::mouseDClick(rig.edit.viewport(), Qt::LeftButton);
  EXPECT_EQ(doubleClicked.count(), 1);
  // The pasted text is typed character by character: "\0Dh" goes out as CR, and without echo
  // nothing shows.
  rig.terminal->PasteClipboard();
  EXPECT_EQ(rig.device.sent, "AT+CMGS=1\r");
  EXPECT_EQ(rig.edit.toPlainText().toStdString(), "");
}

TEST(TerminalEdit, GoesWithItsEditAndTheDeviceForgetsIt) {
  KeyDevice device(nullptr);
  auto edit = std::make_unique<QPlainTextEdit>();
  device.SetTerminal(new vx::TerminalEdit(edit.get()));
  device.SetTerminalUsage(tuBoth);
  // Destroying the edit destroys its TerminalEdit child; the device must then report no terminal
  // and ignore the write.
  edit.reset();
  EXPECT_EQ(device.GetTerminal(), nullptr);
  device.TerminalWrite("OK", 2);
}

}  // namespace
