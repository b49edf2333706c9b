// The window driven through its widgets against the simulated phone on a
// pseudo-terminal: the whole path from a click to the line on the port is real.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include <vxcommlib/framework/vxlogfile.h>
#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/system.h>
#include <vxcommlib/serial/vxcomm.h>
#include <vxcommlib/widgets/vxcommbox.h>
#include "scoped_env.h"
#include "simulated.h"
#include "unit1.h"
#include "wait_until.h"

namespace {

// The exact event-list line that marks a connection; Open and several tests wait for it.
const QString kConnected = "========= GSM device connected ===========";

QStringList Tabs(const QTabWidget& pages) {
  QStringList tabs;
  for (int i = 0; i < pages.count(); ++i) tabs << pages.tabText(i);
  return tabs;
}

// Reads one column's texts from top to bottom; every cell in that column must hold an item.
QStringList Column(const QTableWidget& view, int column) {
  QStringList values;
  for (int row = 0; row < view.rowCount(); ++row) values << view.item(row, column)->text();
  return values;
}

// Each test builds the main form and attaches the simulated phone on a pseudo-terminal. Dialog
// texts are collected in messages, and the program's state files go to a temporary directory.
class Window : public ::testing::Test {
 protected:
  void Start(bool terminal = false) {
    // terminal decides whether the form gets the Terminal tab; calling Start again replaces the
    // form.
    form = std::make_unique<TForm1>(terminal);
    // Messages the form would show are collected here, so tests can check their text without any
    // dialog.
    form->ShowMessage = [this](const QString& text) { messages << text; };
    form->show();
    std::string error;
    phone = vx::UseSimulatedPhone(*form, "nokia-6230i", error);
    ASSERT_TRUE(phone) << error;
  }
  // Ticks Open and waits until the connection line appears, failing the test otherwise.
  void Open() {
    QTest::mouseClick(form->CheckBox1, Qt::LeftButton);
    ASSERT_TRUE(vxtest::WaitUntil([&] { return EventsHave(kConnected); }));
  }
  bool EventsHave(const QString& line) const {
    return !form->ListBox1->findItems(line, Qt::MatchExactly).isEmpty();
  }
  QString LastEvent() const { return form->ListBox1->item(form->ListBox1->count() - 1)->text(); }
  void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
  // Ticks Open; the error messages it showed.
  std::vector<std::string> ClickOpen() {
    std::vector<std::string> errors;
    // The handler is set only around the click, so the result holds exactly the errors raised
    // while the click was handled.
    vx::SetErrorMessageHandler([&](const std::string& text) { errors.push_back(text); });
    QTest::mouseClick(form->CheckBox1, Qt::LeftButton);
    vx::SetErrorMessageHandler(nullptr);
    return errors;
  }
  template <class F>
  decltype(auto) OnPhone(F&& fn) {
    return phone->With(std::forward<F>(fn));
  }
  // The last part the phone sent, decoded.
  std::unique_ptr<TvxPduSms> LastSent() {
    // With nothing sent, the object is returned as constructed, never filled.
    auto sms = std::make_unique<TvxPduSms>(true);
    OnPhone([&](vx::sim::Phone& p) {
      if (!p.Sent().empty()) sms->SetAsPDU(p.Sent().back().pdu);
    });
    return sms;
  }
  size_t SentCount() {
    return OnPhone([](vx::sim::Phone& p) { return p.Sent().size(); });
  }

  // state is declared before stateHome, so the directory exists before XDG_STATE_HOME is pointed
  // at it and is removed after the variable is restored.
  QTemporaryDir state;
  vxtest::ScopedEnv stateHome{"XDG_STATE_HOME", state.path().toStdString()};
  std::unique_ptr<TForm1> form;
  // Declared after form, so the phone is destroyed before the form.
  std::unique_ptr<vx::sim::PtyPhone> phone;
  QStringList messages;
};

TEST_F(Window, TabsAndTheDeviceInfoBeforeConnecting) {
  // Both tab layouts are checked; the form left for the later checks is the one with the terminal.
  for (bool terminal : {false, true}) {
    Start(terminal);
    QStringList expected{"Device Info", "Send SMS", "SMS Storage", "Terminal",
                         "Phone Book",  "Options",  "Driver"};
    if (!terminal) expected.removeAll("Terminal");
    EXPECT_EQ(Tabs(*form->Pages), expected);
    EXPECT_EQ(form->Pages->currentIndex(), 0);
    EXPECT_EQ(form->Memo3 != nullptr, terminal);
    EXPECT_EQ(form->vxComm1->GetTerminal() != nullptr, terminal);
  }
  // Before a connection the table has six rows of "..."; connecting replaces them with five rows,
  // as the next test shows.
  EXPECT_EQ(Column(*form->lvInfo, 0),
            (QStringList{"Manufacturer", "Model", "Version", "IMEI", "Used driver", ""}));
  EXPECT_EQ(Column(*form->lvInfo, 1), QStringList(6, "..."));
  EXPECT_EQ(form->ePin->text(), "8257");
  EXPECT_EQ(form->cbOnNewSms->currentIndex(), nsmSkipSave);
  // The port fields start disabled; choosing a port type enables them, as the sending test shows.
  EXPECT_FALSE(form->ePortSrc->isEnabled());
  EXPECT_FALSE(form->eDrivers->isEnabled());
  EXPECT_EQ(form->eDrivers->count(), form->vxGsm1->DriverCount());
  EXPECT_GT(form->eDrivers->count(), 1);
}

TEST_F(Window, OpeningShowsTheDeviceAndItsMemories) {
  Start();
  Open();
  EXPECT_TRUE(form->CheckBox1->isChecked());
  EXPECT_EQ(Column(*form->lvInfo, 0),
            (QStringList{"Manufacturer", "Device", "Version", "IMEI", "Driver"}));
  EXPECT_EQ(form->lvInfo->item(0, 1)->text(), "Nokia");
  EXPECT_GT(form->eMem->count(), 0);
  // After connecting, the last memory in the list is the one selected.
  EXPECT_EQ(form->eMem->currentIndex(), form->eMem->count() - 1);
  // The connection line is the one line not selected.
  EXPECT_EQ(form->ListBox1->currentRow(), -1);

  // A second click closes the port.
  QTest::mouseClick(form->CheckBox1, Qt::LeftButton);
  EXPECT_FALSE(form->vxComm1->GetActive());
}

// Each new line starts the event list's view, the older ones scrolled above it.
TEST_F(Window, EachNewEventLineIsAtTheTopOfTheList) {
  Start();
  Open();
  form->eMem->setCurrentText("SM");
  form->eNo->setValue(9);  // no message there: each read adds "Error"
  QListWidget& list = *form->ListBox1;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Click(form->Button4);
    const int last = list.count() - 1;
    ASSERT_EQ(list.item(last)->text(), "Error");
    // The newest row's top is at the top of the viewport, and the row before it ends above the
    // viewport.
    EXPECT_EQ(list.visualItemRect(list.item(last)).top(), 0);
    EXPECT_LT(list.visualItemRect(list.item(last - 1)).bottom(), 0);
    EXPECT_EQ(list.currentRow(), last);
  }
}

TEST_F(Window, TheOpenBoxFollowsThePortWhenOpeningFails) {
  Start();
  // A path inside the empty temporary directory, so opening it fails and the error must name it.
  form->vxComm1->SetPortName(state.filePath("no-such-port").toStdString());
  const std::vector<std::string> errors = ClickOpen();
  EXPECT_FALSE(form->CheckBox1->isChecked());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("no-such-port"), std::string::npos) << errors[0];
}

// Opening waits for one answer to AT before it detects: a port where nothing
// answers fails in seconds, as the tool does, instead of trying every driver.
TEST_F(Window, OpeningAPortWhereNothingAnswersFailsInSeconds) {
  Start();
  OnPhone([](vx::sim::Phone& p) { p.SetSilent(true); });
  QElapsedTimer spent;
  spent.start();
  const std::vector<std::string> errors = ClickOpen();
  // The whole failed open, including its wait for an answer to AT, must take under six seconds.
  EXPECT_LT(spent.elapsed(), 6000);
  EXPECT_FALSE(form->CheckBox1->isChecked());
  EXPECT_FALSE(form->vxComm1->GetActive());
  EXPECT_FALSE(EventsHave(kConnected));
  ASSERT_EQ(errors.size(), 1u);
  // The error names the pseudo-terminal's path.
  EXPECT_EQ(errors[0], "No device answered on " + phone->Path() + " (nothing came back to AT).");
  EXPECT_TRUE(form->Pages->isEnabled());

  // Once the phone answers again, the same click connects.
  OnPhone([](vx::sim::Phone& p) { p.SetSilent(false); });
  Open();
}

TEST_F(Window, TheDetectionCanBeStopped) {
  Start();
  // Slow enough that the detection still waits when Stop is pressed.
  OnPhone([](vx::sim::Phone& p) { p.SetLatency({800, 0}); });
  bool detecting = false;
  QTimer stopper;
  // Polls every 5 ms while the click's handling is still detecting, and clicks Stop once as soon
  // as detection runs and the button is shown. That is why detecting is already set when
  // mouseClick returns.
  QObject::connect(&stopper, &QTimer::timeout, [&] {
    if (form->vxGsm1->GetState() != gsDetect || !form->bCancel->isVisible()) return;
    detecting = true;
    stopper.stop();
    Click(form->bCancel);
  });
  stopper.start(5);
  QTest::mouseClick(form->CheckBox1, Qt::LeftButton);
  EXPECT_TRUE(detecting);
  EXPECT_FALSE(form->CheckBox1->isChecked());
  EXPECT_FALSE(form->vxComm1->GetActive());
  EXPECT_FALSE(form->vxGsm1->IsBusy());
  EXPECT_FALSE(form->bCancel->isVisible());
  EXPECT_FALSE(EventsHave(kConnected));
  // The last event names the port that was closed.
  EXPECT_EQ(LastEvent(), "Connecting stopped: the port " + QString::fromStdString(phone->Path()) +
                             " is closed.");
}

// Nothing that needs the device passes for done on a closed port.
TEST_F(Window, OperationsOnAClosedPortSaySo) {
  Start();
  // Pairs each button, as a pointer to a member of TForm1, with the opening words its message must
  // have.
  const struct {
    QPushButton* TForm1::*button;
    const char* message;
  } cases[] = {
      {&TForm1::Button2, "Sending"},
      {&TForm1::Button8, "Sending"},
      {&TForm1::Button6, "The SMS list"},
      {&TForm1::Button4, "Reading a message"},
      {&TForm1::Button5, "Deleting a message"},
      {&TForm1::Button7, "The phone book"},
      {&TForm1::bSendCommand, "The command"},
      {&TForm1::Button3, "The diagnostic"},
  };
  for (const auto& c : cases) {
    messages.clear();
    Click(form.get()->*c.button);
    // Each click must raise exactly one message.
    ASSERT_EQ(messages.size(), 1) << c.message;
    EXPECT_EQ(messages[0],
              QString(c.message) + " needs the device: tick Open to connect to it first.");
  }
  // Nothing may have started: no phone-book progress, no listing in the memo and no message sent.
  EXPECT_FALSE(form->Label8->text().startsWith("Reading"));
  EXPECT_FALSE(form->Memo2->toPlainText().contains("LIST"));
  EXPECT_EQ(SentCount(), 0u);
}

TEST_F(Window, SendingPlainAlertAndToAnApplicationPort) {
  Start();
  Open();
  form->Edit1->setText("+4915112345678");
  form->Memo1->setPlainText("Hello from the window");
  Click(form->Button2);
  // No second operation while this one runs.
  EXPECT_FALSE(form->Button2->isEnabled());
  EXPECT_FALSE(form->Button7->isEnabled());
  ASSERT_TRUE(vxtest::WaitUntil([&] { return EventsHave("sms has been sent"); }));
  auto plain = LastSent();
  EXPECT_EQ(plain->Text(), u"Hello from the window");
  EXPECT_FALSE(plain->Alert());
  EXPECT_EQ(plain->PortType(), ppNone);

  // Waits until the first send is over, since a busy device keeps the send button disabled.
  ASSERT_TRUE(vxtest::WaitUntil([&] { return !form->vxGsm1->IsBusy(); }));
  form->chAlert->setChecked(true);
  Click(form->Button2);
  ASSERT_TRUE(vxtest::WaitUntil([&] { return SentCount() == 2; }));
  EXPECT_TRUE(LastSent()->Alert());

  // A port without the alert box still goes as one alert part, however long.
  ASSERT_TRUE(vxtest::WaitUntil([&] { return !form->vxGsm1->IsBusy(); }));
  form->chAlert->setChecked(false);
  // Choosing a port type enables the source port field.
  form->cbPort->setCurrentIndex(pp8bit);
  EXPECT_TRUE(form->ePortSrc->isEnabled());
  form->ePortSrc->setValue(16);
  form->ePortDest->setValue(32);
  // Four hundred characters would need several plain parts; with a port the test expects a single
  // part.
  form->Memo1->setPlainText(QString(400, 'x'));
  Click(form->Button2);
  ASSERT_TRUE(vxtest::WaitUntil([&] { return SentCount() == 3; }));
  EXPECT_TRUE(vxtest::WaitUntil([&] { return !form->vxGsm1->IsBusy(); }));

  // The count is still three once the device is idle, so the long text went as one message.
  EXPECT_EQ(SentCount(), 3u);
  auto ported = LastSent();
  EXPECT_TRUE(ported->Alert());
  EXPECT_EQ(ported->PortType(), pp8bit);
  EXPECT_EQ(ported->PortSrc(), 16);
  EXPECT_EQ(ported->PortDest(), 32);
  EXPECT_EQ(ported->PartCount(), 1);
}

TEST_F(Window, SendAndWaitShowsTheReference) {
  Start();
  Open();
  // The next reference is set to 77 and must appear in the confirmation.
  OnPhone([](vx::sim::Phone& p) { p.SetNextReference(77); });
  Click(form->Button8);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0].trimmed(), "SMS is sent. Ref#: 77");
  EXPECT_TRUE(form->Button8->isEnabled());

  // A refused message is not reported as sent.
  OnPhone([](vx::sim::Phone& p) { p.SetSendError(500); });
  Click(form->Button8);
  ASSERT_EQ(messages.size(), 2);
  EXPECT_TRUE(messages[1].startsWith("SMS is not sent")) << messages[1].toStdString();
}

TEST_F(Window, StorageListsReadsAndDeletes) {
  Start();
  // Stores a read received text (status 1) in SM before connecting; the result is the index of its
  // first part.
  const int index = OnPhone(
      [](vx::sim::Phone& p) { return p.StoreText("SM", 1, u"+4917000000", u"stored text"); });
  Open();
  form->eMem->setCurrentText("SM");
  form->eNo->setValue(index);
  form->Memo2->clear();
  Click(form->Button6);
  ASSERT_TRUE(vxtest::WaitUntil(
      [&] { return form->Memo2->toPlainText().contains("GET SMS LIST DONE!!!"); }));
  // Each listed message has a header with its memory and index.
  EXPECT_TRUE(form->Memo2->toPlainText().contains(QString("SMS: SM,%1 ======= ").arg(index)));
  EXPECT_TRUE(form->Memo2->toPlainText().contains("stored text"));

  // Reads the message at eNo into the memo.
  Click(form->Button4);
  EXPECT_EQ(form->Memo2->toPlainText(), "stored text");
  EXPECT_EQ(LastEvent(), "OK");

  // Deletes the message at eNo; afterwards the phone's SM must be empty.
  Click(form->Button5);
  EXPECT_EQ(LastEvent(), "OK");
  EXPECT_TRUE(OnPhone([](vx::sim::Phone& p) { return p.Messages("SM").empty(); }));
  // Reading the emptied slot adds "Error", and that row is selected.
  Click(form->Button4);
  EXPECT_EQ(LastEvent(), "Error");
  EXPECT_EQ(form->ListBox1->currentRow(), form->ListBox1->count() - 1);

  // A message whose length runs past its data: what is there, and the word.
  const int damaged = OnPhone([](vx::sim::Phone& p) {
    // Stored raw through StorePdu, which does not require a well-formed PDU, so the damaged
    // message gets into the memory.
    return p.StorePdu("SM", 1,
                      "00040791674523F1000001504241300000"
                      "0AE8329BFD06");
  });
  form->Memo2->clear();
  Click(form->Button6);
  ASSERT_TRUE(vxtest::WaitUntil(
      [&] { return form->Memo2->toPlainText().contains("GET SMS LIST DONE!!!"); }));
  EXPECT_TRUE(
      form->Memo2->toPlainText().contains(QString("SMS: SM,%1 ======= (damaged)").arg(damaged)));
  form->eNo->setValue(damaged);
  Click(form->Button4);
  EXPECT_EQ(form->Memo2->toPlainText(), "hello");
  EXPECT_EQ(LastEvent(), "OK (damaged)");
}

TEST_F(Window, ALongMessageReceivedShowsAsOneText) {
  Start();
  Open();
  // Three hundred characters arrive as several parts, and the window must join them into one text.
  const std::u16string text(300, u'y');
  OnPhone([&](vx::sim::Phone& p) { p.DeliverSms(u"+4917000001", text); });
  const QString line = " text: " + QString::fromStdU16String(text);
  EXPECT_TRUE(vxtest::WaitUntil(
      [&] { return !form->ListBox1->findItems(line, Qt::MatchEndsWith).isEmpty(); }));
  EXPECT_TRUE(LastEvent().startsWith("SMS: From: +4917000001 text: ")) << LastEvent().toStdString();
}

// The simulated phone's dialog plays the network: what it does shows in the
// event list as it would from a real phone.
TEST_F(Window, TheSimulatedPhoneReceivesAndRings) {
  Start();
  Open();
  QAction* item = nullptr;
  // Finds the first item of the simulated phone's menu, which opens the control dialog.
  for (QAction* menu : form->menuBar()->actions())
    if (menu->text() == "Si&mulated Phone") item = menu->menu()->actions().value(0);
  ASSERT_TRUE(item);
  item->trigger();
  auto* control = form->findChild<vx::SimulatedPhoneControl*>();
  ASSERT_TRUE(control);
  EXPECT_TRUE(control->isVisible());
  // The number is typed with spaces, and the event shows it without them.
  control->Number->setText("+49 170 555");
  control->Text->setText("From the network");
  control->Reference->setValue(42);

  // Each case names a dialog button, the start of the event it must add (none checked when empty)
  // and the dialog's answer.
  const struct {
    QPushButton* vx::SimulatedPhoneControl::*button;
    QString event;
    QString answer;
  } cases[] = {
      {&vx::SimulatedPhoneControl::Deliver, "SMS: From: +49170555 text: From the network",
       "The message was delivered to the program directly."},
      {&vx::SimulatedPhoneControl::Report, "Ref# 42: REPORT: Sms is Delivered to ",
       "The status report was delivered to the program directly."},
      {&vx::SimulatedPhoneControl::Ring, "RING: ", "The phone rings."},
      {&vx::SimulatedPhoneControl::Hangup, "", "The call is over."},
      {&vx::SimulatedPhoneControl::Hangup, "", "There is no call."},
  };
  for (const auto& c : cases) {
    // Only lines added after the click are searched.
    const int before = form->ListBox1->count();
    Click(control->*c.button);
    EXPECT_EQ(control->Answer->text(), c.answer);
    if (c.event.isEmpty()) continue;
    EXPECT_TRUE(vxtest::WaitUntil([&] {
      for (int i = before; i < form->ListBox1->count(); ++i)
        if (form->ListBox1->item(i)->text().startsWith(c.event)) return true;
      return false;
    })) << c.event.toStdString();
  }
}

// The simulated phone is a port of the box like any other: picked away from
// and back, it opens again.
TEST_F(Window, TheSimulatedPhoneStaysInThePortList) {
  Start();
  const QString entry = "Simulated nokia-6230i (" + QString::fromStdString(phone->Path()) + ")";
  EXPECT_EQ(form->vxDeviceBox1->currentText(), entry);
  // Choosing another port moves the box off the simulated entry, but the entry stays listed.
  form->vxComm1->SetPortName(state.filePath("another-port").toStdString());
  const int listed = form->vxDeviceBox1->findText(entry);
  ASSERT_GE(listed, 0);
  EXPECT_NE(form->vxDeviceBox1->currentIndex(), listed);
  form->vxDeviceBox1->setCurrentIndex(listed);
  // activated is emitted as a user's choice would emit it, and the port name must follow the
  // entry.
  emit form->vxDeviceBox1->activated(listed);
  EXPECT_EQ(form->vxComm1->PortName(), phone->Path());
  EXPECT_EQ(form->vxDeviceBox1->currentText(), entry);
  Open();
}

TEST_F(Window, PhoneBookReadsWithProgress) {
  Start();
  // More records than the phone gives in one reply, so that a stop can come
  // between two of its replies.
  constexpr int kRecords = 120;
  OnPhone([](vx::sim::Phone& p) {
    // The first record is named "Name A", since u'@' + 1 is u'A'.
    for (int i = 1; i <= kRecords; ++i)
      p.WritePhoneBook("ME", i, "+49170" + std::to_string(i),
                       u"Name " + std::u16string(1, u'@' + i));
  });
  Open();
  QStringList seen;
  // Chooses the phone's own memory, where the records were written.
  form->ePhoneBookType->setCurrentIndex(pltMem);
  Click(form->Button7);
  EXPECT_EQ(form->Label8->text(), "Reading ... ");
  // Samples the label on every poll so that the "Read :" progress texts between start and end are
  // recorded.
  ASSERT_TRUE(vxtest::WaitUntil([&] {
    seen << form->Label8->text();
    return form->Label8->text().startsWith("Ready. Total:");
  }));
  EXPECT_EQ(form->Label8->text(), QString("Ready. Total:%1").arg(kRecords));
  EXPECT_TRUE(seen.filter("Read :").size() > 0);
  EXPECT_EQ(form->lvPhones->rowCount(), kRecords);
  EXPECT_EQ(form->lvPhones->item(0, 0)->text(), "Name A");
  EXPECT_EQ(form->lvPhones->item(0, 1)->text(), "+491701");
  EXPECT_FALSE(form->Progress->isVisible());

  // Stopped after the first records, the list holds what was read.
  Click(form->Button7);
  ASSERT_TRUE(vxtest::WaitUntil([&] { return form->Label8->text().startsWith("Read :"); }));
  ASSERT_TRUE(form->bCancel->isVisible());
  // Stops between two of the phone's replies; the rows read so far remain, and the total matches
  // them.
  Click(form->bCancel);
  ASSERT_TRUE(vxtest::WaitUntil([&] { return form->Label8->text().startsWith("Ready. Total:"); }));
  EXPECT_LT(form->lvPhones->rowCount(), kRecords);
  EXPECT_EQ(form->Label8->text(), QString("Ready. Total:%1").arg(form->lvPhones->rowCount()));
}

// A listing or a reading the phone stops answering ends, and says it was cut
// short instead of showing what came as all there is.
TEST_F(Window, AListingOrReadingCutShortSaysSo) {
  Start();
  Open();
  // A 300 ms timeout, so the silent phone ends each operation quickly.
  form->vxGsm1->SetTimeOut(300);
  OnPhone([](vx::sim::Phone& p) { p.SetSilent(true); });
  form->Memo2->clear();
  Click(form->Button6);
  ASSERT_TRUE(vxtest::WaitUntil([&] { return form->Memo2->toPlainText().contains("LIST"); }));
  // The memo holds only the cut-short line, with no partial listing.
  EXPECT_EQ(form->Memo2->toPlainText(), "======= GET SMS LIST CUT SHORT: timed out =============");
  EXPECT_TRUE(EventsHave("SMS list cut short: timed out"));

  form->ePhoneBookType->setCurrentIndex(pltMem);
  Click(form->Button7);
  ASSERT_TRUE(vxtest::WaitUntil([&] { return !form->vxGsm1->IsBusy(); }));
  EXPECT_EQ(form->Label8->text(), "Cut short (timed out). Read:0");
  EXPECT_TRUE(EventsHave("Phone book reading cut short: timed out"));
}

// A device that stopped answering: nothing it did not say passes for its reply.
TEST_F(Window, OnASilentDeviceTheCommandAndTheDiagnosticSaySo) {
  Start();
  Open();
  form->vxGsm1->SetTimeOut(300);
  OnPhone([](vx::sim::Phone& p) { p.SetSilent(true); });
  Click(form->bSendCommand);
  ASSERT_EQ(messages.size(), 1);
  // The message states the 0.3 s timeout set just before.
  EXPECT_EQ(messages[0], "No reply: the device did not answer within 0.3 s.");

  Click(form->Button3);
  // The diagnostic runs on its own, so the test waits for its message.
  ASSERT_TRUE(vxtest::WaitUntil([&] { return messages.size() == 2; }));
  EXPECT_TRUE(
      messages[1].startsWith("The diagnostic sweep was cut short (timed out).\n"
                             "The device answered none of the diagnostic lines"))
      << messages[1].toStdString();
}

TEST_F(Window, OptionsSendACommandAndChooseTheNewMessageMode) {
  Start();
  Open();
  Click(form->bSendCommand);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages[0].startsWith("Reply:")) << messages[0].toStdString();
  // The reply must hold the simulated profile's manufacturer.
  EXPECT_TRUE(messages[0].contains("Nokia")) << messages[0].toStdString();

  form->cbOnNewSms->setCurrentIndex(nsmRead);
  // setCurrentIndex alone does not emit activated, so the signal is emitted as a user's choice
  // would emit it.
  emit form->cbOnNewSms->activated(nsmRead);
  EXPECT_EQ(form->vxGsm1->NewSmsMode(), nsmRead);
}

TEST_F(Window, DriversLoadAndDeleteAll) {
  Start();
  // With autodetect unticked, the driver list and Delete all are enabled.
  form->chAutodetect->setChecked(false);
  EXPECT_TRUE(form->eDrivers->isEnabled());
  EXPECT_TRUE(form->bDelAll->isEnabled());
  // Deletes every driver from both the list and vxGsm1.
  Click(form->bDelAll);
  EXPECT_EQ(form->eDrivers->count(), 0);
  EXPECT_EQ(form->vxGsm1->DriverCount(), 0);

  // No driver: a port where nothing answers is still no device, and a device
  // that answers is not passed off as one the window can run.
  OnPhone([](vx::sim::Phone& p) { p.SetSilent(true); });
  const std::vector<std::string> errors = ClickOpen();
  EXPECT_FALSE(form->CheckBox1->isChecked());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("No device answered on ")) << errors[0];
  EXPECT_FALSE(EventsHave(kConnected));
  OnPhone([](vx::sim::Phone& p) { p.SetSilent(false); });
  const QString unsupported = "GSM device connected without a driver: load one on the Driver tab";
  QTest::mouseClick(form->CheckBox1, Qt::LeftButton);
  ASSERT_TRUE(vxtest::WaitUntil([&] { return EventsHave(unsupported); }));
  EXPECT_FALSE(EventsHave(kConnected));
  // Without a driver, the list button gives a message and starts no listing.
  Click(form->Button6);
  ASSERT_EQ(messages.size(), 1);
  EXPECT_EQ(messages[0],
            "The SMS list needs a driver: load one on the Driver tab and open the port again.");
  EXPECT_FALSE(form->Memo2->toPlainText().contains("LIST"));
  // Closes the port before a driver is loaded.
  QTest::mouseClick(form->CheckBox1, Qt::LeftButton);

  // Replaces the file dialog with a fixed driver file from the build's driver directory.
  form->ChooseDriverFile = [] { return QString(VX_DRIVERS_DIR "/vxgsm_nokia6230i.inf"); };
  Click(form->bLoadDriver);
  ASSERT_EQ(form->eDrivers->count(), 1);
  EXPECT_TRUE(form->eDrivers->itemText(0).contains("vxgsm_nokia6230i"))
      << form->eDrivers->itemText(0).toStdString();

  // The loaded driver runs the device.
  Open();
  // Row 4, Driver, shows the entry of the driver just loaded.
  EXPECT_EQ(form->lvInfo->item(4, 1)->text(), form->eDrivers->itemText(0));
}

TEST_F(Window, DiagnosticSaysWhereTheLogIs) {
  Start();
  Open();
  Click(form->Button3);
  // The diagnostic sweep may take up to 60 seconds.
  ASSERT_TRUE(vxtest::WaitUntil([&] { return !messages.isEmpty(); }, 60000));
  const QString log = QString::fromStdString(form->vxLogFile1->LogFileName());
  // The log lies under XDG_STATE_HOME, which the fixture points at its temporary directory:
  // <state>/<program>/<program>.log.
  EXPECT_EQ(log, state.filePath(
                     QString::fromStdString(vx::ProgramName() + "/" + vx::ProgramName() + ".log")));
  EXPECT_TRUE(messages[0].contains(log)) << messages[0].toStdString();
  EXPECT_TRUE(messages[0].startsWith("Log  file with diagnostic onformation has been saved as "));
  // Writes the log out, so the file read below holds the diagnostic.
  form->vxLogFile1->Save();
  QFile file(log);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().contains("Diagnostic:"));
}

TEST_F(Window, TerminalTypesTheClipboardOnDoubleClick) {
  Start(true);
  Open();
  form->Memo3->clear();
  QApplication::clipboard()->setText("AT+CGMI\\0Dh");
  // Double-clicking the terminal types the clipboard's text to the port.
  QTest::mouseDClick(form->Memo3->viewport(), Qt::LeftButton);
  // The phone's answer shows in the terminal.
  EXPECT_TRUE(vxtest::WaitUntil([&] { return form->Memo3->toPlainText().contains("Nokia"); }))
      << form->Memo3->toPlainText().toStdString();
}

// --help and --version answer without a display: on a machine with none, or
// over ssh, they still work.
TEST(Program, AnswersHelpAndVersionWithoutADisplay) {
  // Each case pairs an argument with the text its standard output must begin with.
  const struct {
    const char* arg;
    QString out;
  } cases[] = {
      {"--help", "usage: vxgsm-gui [d] [--sim [PROFILE]] [--help] [--version]\n"},
      {"--version", QString("vxgsm-gui %1 (Qt %2)\n").arg(VX_VERSION, qVersion())},
  };
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Removes the variables that would give Qt a display or a platform plugin.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
  for (const auto& c : cases) {
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(VX_GUI_PROGRAM, {c.arg});
    ASSERT_TRUE(program.waitForFinished(20000)) << c.arg;
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << c.arg;
    EXPECT_EQ(program.exitCode(), 0) << c.arg;
    const std::string out = program.readAllStandardOutput().toStdString();
    // The output need only begin with the expected line, but standard error must stay empty.
    EXPECT_TRUE(out.starts_with(c.out.toStdString())) << c.arg << ": " << out;
    EXPECT_EQ(program.readAllStandardError().toStdString(), "") << c.arg;
  }
}

}  // namespace
