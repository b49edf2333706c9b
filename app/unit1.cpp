/*
 * Builds the main window of the GSM demo and drives a TvxGsm component through a TvxComm serial
 * port. The constructor creates the components, builds the pages and status bar, wires signals and
 * component callbacks, and lets FormCreate drop the terminal page; the first show loads drivers
 * and settings into the controls. Clicks go through Guarded, which turns exceptions into error
 * messages, and blocking operations also go through Waiting, which disables the controls while the
 * event loop runs. Other operations start a component sequence whose results arrive in the vxGsm1
 * callbacks. The flags waiting_, connecting_, cancelRequested_ and diagnosing_ tie the Stop
 * button, the progress bar and those callbacks together.
 */
#include "unit1.h"

#include <algorithm>
#include <stdexcept>

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>

#include <vxcommlib/framework/vxlogfile.h>
#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/system.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/serial/vxcomm.h>
#include <vxcommlib/widgets/vxcommbox.h>
#include <vxcommlib/widgets/vxterminaledit.h>

namespace {

// The event list, which can scroll any line, the last one too, to the top of its
// view: each new line then starts the view, with the older ones above it. A list
// view on its own stops where its last line reaches the bottom.
class EventList : public QListWidget {
 public:
  // Per-item scrolling makes the scroll bar count lines, which is what lets updateGeometries set
  // its range from count().
  EventList() {
    setVerticalScrollMode(ScrollPerItem);
    // A bar shown only when needed would come and go as the range changes, each
    // time resizing the view and so laying it out again, without end.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  }

 protected:
  void updateGeometries() override {
    // The view's own range would pull the scroll position back to its end.
    const int top = verticalScrollBar()->value();
    QListWidget::updateGeometries();
    // An empty list keeps the base range, as count() - 1 would be -1.
    if (count() == 0) return;
    verticalScrollBar()->setRange(0, std::max(verticalScrollBar()->maximum(), count() - 1));
    verticalScrollBar()->setValue(top);
  }
};

// Converts library text, UTF-8 in std::string or UTF-16 in std::u16string, into QString.
QString Q(const std::string& utf8) {
  return QString::fromStdString(utf8);
}
QString Q(const std::u16string& text) {
  return QString::fromStdU16String(text);
}

// What marks a message whose fields ran past its PDU: what could be read of
// it is still shown.
// The first "AT" of an opening: how long it waits for any answer, and how
// often it is tried, as a device that has just woken up may miss the first.
constexpr uint32_t kProbeTimeOutMs = 1500;
// Two tries of at most 1500 ms each give up on a silent port after about 3 seconds.
constexpr int kProbeTries = 2;

// The leading space lets the mark be appended straight after a phone number; the list view trims
// it off.
QString DamagedMark(bool damaged) {
  return damaged ? QString(" (damaged)") : QString();
}

// A status report of the network, as opposed to a message.
bool IsReport(const TvxPduSms& sms) {
  // A report needs both flags: an outgoing message marked as report does not count.
  return sms.Incoming() && sms.Report();
}

// The label's & mnemonic moves the focus to the control.
QLabel* Buddy(const QString& caption, QWidget* control) {
  auto* label = new QLabel(caption);
  label->setBuddy(control);
  return label;
}

// A read-only two-column table of names and values with whole-row selection and no row numbers;
// the value column takes the remaining width.
QTableWidget* ReportView(const QString& tip) {
  auto* view = new QTableWidget(0, 2);
  view->setHorizontalHeaderLabels({"Name", "Value"});
  view->verticalHeader()->hide();
  view->horizontalHeader()->setStretchLastSection(true);
  view->setColumnWidth(0, 100);
  view->setShowGrid(true);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setToolTip(tip);
  return view;
}

// Appends a row at the end; the table owns the new items.
void AddRow(QTableWidget* view, const QString& name, const QString& value) {
  const int row = view->rowCount();
  view->insertRow(row);
  view->setItem(row, 0, new QTableWidgetItem(name));
  view->setItem(row, 1, new QTableWidgetItem(value));
}

// A selected index of -1 leaves the box with no selection, for lists filled later.
QComboBox* DropDownList(const QStringList& items, int selected, const QString& tip) {
  auto* box = new QComboBox;
  box->addItems(items);
  box->setCurrentIndex(selected);
  box->setToolTip(tip);
  return box;
}

QPushButton* Button(const QString& caption, const QString& tip) {
  auto* button = new QPushButton(caption);
  button->setToolTip(tip);
  return button;
}

QCheckBox* CheckBox(const QString& caption, const QString& tip) {
  auto* box = new QCheckBox(caption);
  box->setToolTip(tip);
  return box;
}

// The range 0 to 65535 fits a 16-bit application port; eLineGap resets it for its own use.
QSpinBox* SpinEdit(const QString& tip) {
  auto* spin = new QSpinBox;
  spin->setRange(0, 65535);
  spin->setToolTip(tip);
  return spin;
}

// Controls on top and a captioned text that takes the rest of the page.
QWidget* ControlsAndText(QLayout* controls, const QString& caption, QPlainTextEdit* text) {
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addLayout(controls);
  layout->addWidget(Buddy(caption, text));
  // Stretch 1 gives the text all the height the controls leave.
  layout->addWidget(text, 1);
  return page;
}

}  // namespace

// The order matters: the components exist before the pages, since the terminal page hands its edit
// to vxComm1; the status bar exists before the resize, which uses its height; and the wiring comes
// after every widget it connects.
TForm1::TForm1(bool TerminalPage, QWidget* parent) : QMainWindow(parent) {
  setWindowTitle("vxCommLib GSM Demo");
  ShowMessage = [this](const QString& text) {
    QMessageBox::information(this, windowTitle(), text);
  };
  ChooseDriverFile = [this] {
    return QFileDialog::getOpenFileName(this, "Load GSM Driver", {}, "*.inf (*.inf);;*.* (*)");
  };
  CreateComponents();

  controls_ = new QWidget;
  auto* strip = CreateTopStrip();
  Pages = new QTabWidget;
  Pages->addTab(CreateDeviceInfoPage(), "Device Info");
  Pages->addTab(CreateSendPage(), "Send SMS");
  Pages->addTab(CreateStoragePage(), "SMS Storage");
  Pages->addTab(CreateTerminalPage(), "Terminal");
  Pages->addTab(CreatePhoneBookPage(), "Phone Book");
  Pages->addTab(CreateOptionsPage(), "Options");
  Pages->addTab(CreateDriverPage(), "Driver");
  Pages->setMinimumHeight(274);
  auto* controlsLayout = new QVBoxLayout(controls_);
  controlsLayout->setContentsMargins(0, 0, 0, 0);
  controlsLayout->addWidget(strip);
  controlsLayout->addWidget(Pages, 1);

  ListBox1 = new EventList;
  ListBox1->setToolTip("What the device reported: the newest line at the top, earlier ones above");
  ListBox1->setMinimumHeight(65);
  // The event log takes the tooltip colours, so it stands apart from the pages above it.
  QPalette tipColours = ListBox1->palette();
  tipColours.setColor(QPalette::Base, tipColours.color(QPalette::ToolTipBase));
  tipColours.setColor(QPalette::Text, tipColours.color(QPalette::ToolTipText));
  ListBox1->setPalette(tipColours);

  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  // The controls take four parts of the spare height to the event log's one.
  layout->addWidget(controls_, 4);
  layout->addWidget(Buddy("E&vent Log:", ListBox1));
  layout->addWidget(ListBox1, 1);
  setCentralWidget(central);
  CreateStatusBar();
  // The classic size, widened where this desktop's font needs more for the tabs.
  resize(std::max(572, Pages->tabBar()->sizeHint().width() + 40),
         423 + statusBar()->sizeHint().height());

  WireComponents();
  FormCreate(TerminalPage);
}

TForm1::~TForm1() {
  // The port goes first, so that nothing it reports reaches widgets being destroyed.
  vxComm1->SetActive(false);
  // The terminal edit is a child of the window and is destroyed with it, so the port lets go of it
  // first.
  vxComm1->SetTerminal(nullptr);
}

void TForm1::CreateComponents() {
  // The log comes first because both components write to it, and vxGsm1 comes before vxComm1,
  // which hands it the data it receives.
  vxLogFile1 = std::make_unique<TvxLogFile>(nullptr);
  vxLogFile1->SetSizeLimit(204800);
  vxLogFile1->SetFileName("vxcommlib.log");
  vxLogFile1->SetDetailLevel(dlDebug);
  vxLogFile1->SetOptions({loSafeMode, loAutoFileName, loSharedLogFile, loDate, loTime, loDebugOut});
  vxLogFile1->SetAnsiOnly(true);

  vxGsm1 = std::make_unique<TvxGsm>(nullptr);
  vxGsm1->SetActive(true);
  vxGsm1->SetAutodetect(true);
  vxGsm1->SetIgnoreInitErrors(true);
  // 10000 ms: the reply wait that bSendCommandClick reports as 10 s, and the one DeviceAnswers
  // shortens for its probe.
  vxGsm1->SetTimeOut(10000);
  vxGsm1->SetLog(vxLogFile1.get());
  // nsmSkipSave matches index 1 of cbOnNewSms; FormShow copies the mode into that box by index.
  vxGsm1->SetNewSmsMode(nsmSkipSave);
  // FormShow puts this PIN into ePin, replacing the text the box was created with, and the
  // simulated phone is started with it.
  vxGsm1->SetPIN("8257");

  vxComm1 = std::make_unique<TvxComm>(nullptr);
  vxComm1->SetLog(vxLogFile1.get());
  vxComm1->SetBaudRate(115200);
  vxComm1->SetParity(pNone);
  vxComm1->SetStopBits(sbOne);
  vxComm1->SetByteSize(8);
  vxComm1->SetComPortNo(1);
  vxComm1->SetTraceStates({tsRxChar, tsTxEmpty});
  vxComm1->SetEventChar(0);
  vxComm1->SetStreamProtocol(spHardware);
  vxComm1->SetDataProcessor(vxGsm1.get());
  vxComm1->SetBufferInSize(4096);
  vxComm1->SetBufferOutSize(4096);
  vxComm1->SetTimeoutRead(0);
  vxComm1->SetTimeoutWrite(100);
  vxComm1->SetRS485Mode(false);
  vxComm1->SetEnumPorts(epFullPresent);
  vxComm1->SetUseMainThread(true);
  vxComm1->SetKeepConnection(true);
  vxComm1->SetTerminalUsage(tuBoth);
  vxComm1->SetTerminalEcho(false);
}

QWidget* TForm1::CreateTopStrip() {
  CheckBox1 = CheckBox("&Open", "Open the port and connect to the GSM device on it");
  vxDeviceBox1 = new TvxDeviceBox;
  vxDeviceBox1->setToolTip("The serial port of the GSM device");
  vxDeviceBox1->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  vxDeviceBox1->setMinimumContentsLength(16);
  Button1 = Button("..", "Settings of the port: baud rate, data bits, parity, stop bits, flow");
  // The width follows the font, so the button stays just wide enough for its caption at any font
  // size.
  Button1->setMaximumWidth(Button1->fontMetrics().horizontalAdvance("....") + 16);
  Button3 = Button("Dia&gnostic", "Run every diagnostic command of the driver into the log file");
  ePin = new QLineEdit("3719");
  ePin->setToolTip("PIN of the SIM card; double click shows the port's device identity");
  // Wide enough for nine digits in the current font.
  ePin->setMaximumWidth(ePin->fontMetrics().horizontalAdvance("000000000") + 12);
  // A line edit has no double-click signal: eventFilter watches the mouse events for it.
  ePin->installEventFilter(this);

  auto* strip = new QWidget;
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(CheckBox1);
  row->addWidget(vxDeviceBox1, 1);
  row->addWidget(Button1);
  row->addWidget(Button3);
  row->addWidget(Buddy("P&IN", ePin));
  row->addWidget(ePin);
  return strip;
}

QWidget* TForm1::CreateDeviceInfoPage() {
  lvInfo = ReportView("What the connected device says about itself");
  // Placeholder rows that FormShow fills with "..."; vxGsm1AfterInit rebuilds the whole table once
  // a device answers.
  for (const char* name : {"Manufacturer", "Model", "Version", "IMEI", "Used driver"})
    AddRow(lvInfo, name, "");
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(lvInfo);
  return page;
}

QWidget* TForm1::CreateSendPage() {
  Edit1 = new QLineEdit("+15551234567");
  Edit1->setToolTip("Number of the recipient, in international format");
  Button2 = Button("&Send", "Send the text as SMS");
  chConfirm = CheckBox("&Confirm", "Ask the network for a delivery report");
  chAlert = CheckBox("&Alert", "Send as an alert (flash) message, shown at once and not stored");
  Button8 = Button("Send And &Wait Ref#", "Send and wait for the reference the network gives");
  // The index is cast to TvxPduPort in SendSmsPdu, so the order of the items must match it; any
  // index above 0 enables the port boxes.
  cbPort = DropDownList({"App Port : None", "App Port : 8 bit", "App Port : 16 bit"}, 0,
                        "Address the message to an application port of the phone");
  ePortSrc = SpinEdit("Application port of the sender");
  ePortDest = SpinEdit("Application port on the phone that receives it");
  Memo1 = new QPlainTextEdit("Text of SMS");
  Memo1->setToolTip("The text to send");

  auto* grid = new QGridLayout;
  grid->addWidget(Buddy("P&hone:", Edit1), 0, 0);
  grid->addWidget(Edit1, 0, 1);
  grid->addWidget(Button2, 0, 2);
  grid->addWidget(chConfirm, 1, 1);
  grid->addWidget(Button8, 1, 2);
  grid->addWidget(chAlert, 2, 1);
  grid->addWidget(cbPort, 3, 1);
  auto* ports = new QHBoxLayout;
  ports->addWidget(Buddy("Sou&rce Port", ePortSrc));
  ports->addWidget(ePortSrc);
  ports->addWidget(Buddy("Dest Por&t", ePortDest));
  ports->addWidget(ePortDest);
  ports->addStretch();
  grid->addLayout(ports, 4, 1, 1, 2);
  grid->setColumnStretch(1, 1);

  return ControlsAndText(grid, "Type SMS mesage here", Memo1);
}

QWidget* TForm1::CreateStoragePage() {
  // Empty until vxGsm1AfterInit lists the memories the device reads from.
  eMem = DropDownList({}, -1, "Message memory of the device (filled once connected)");
  cbStatus =
      DropDownList({"UnRead", "Read", "UnSent", "Sent", "All"}, 4, "Which messages the list shows");
  Button6 = Button("Get Sms Lis&t", "List the messages of the memory below");
  eNo = SpinEdit("Index of the message in the memory");
  Button4 = Button("&Read", "Read the message with this index");
  Button5 = Button("D&elete", "Delete the message with this index");
  Memo2 = new QPlainTextEdit("Memo2");
  Memo2->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo2->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo2->setToolTip("Messages read and listed");

  auto* grid = new QGridLayout;
  grid->addWidget(Buddy("&Memory:", eMem), 0, 0);
  grid->addWidget(eMem, 0, 1);
  grid->addWidget(Buddy("Stat&us", cbStatus), 0, 2);
  grid->addWidget(cbStatus, 0, 3);
  grid->addWidget(Button6, 0, 4);
  grid->addWidget(Buddy("SMS I&D:", eNo), 1, 0);
  grid->addWidget(eNo, 1, 1);
  grid->addWidget(Button4, 1, 3);
  grid->addWidget(Button5, 1, 4);
  grid->setColumnStretch(1, 1);

  return ControlsAndText(grid, "SMS:", Memo2);
}

QWidget* TForm1::CreateTerminalPage() {
  Memo3 = new QPlainTextEdit("Memo3");
  Memo3->setToolTip(
      "Keys typed here go to the device; double click types the clipboard (\\1Ah is Ctrl-Z, "
      "\\0Dh a carriage return)");
  // The terminal edit wraps Memo3 and is registered with the port, so the page cannot be built
  // before vxComm1 exists.
  Memo3Terminal = new vx::TerminalEdit(Memo3);
  vxComm1->SetTerminal(Memo3Terminal);
  connect(Memo3Terminal, &vx::TerminalEdit::DoubleClicked, this, [this] { Memo3DblClick(); });
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(Memo3);
  return page;
}

QWidget* TForm1::CreatePhoneBookPage() {
  ePhoneBookType = DropDownList(
      {"ME (device) memory", "SIM memory", "Dialed Calls", "Received Calls", "Missed Calls"}, 0,
      "Which list of the device to read");
  Button7 = Button("R&ead", "Read the whole list from the device");
  Label8 = new QLabel("Ready");
  Label8->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lvPhones = ReportView("The records of the list read last");

  auto* row = new QHBoxLayout;
  row->addWidget(ePhoneBookType);
  row->addWidget(Button7);
  row->addWidget(Label8, 1);
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addLayout(row);
  layout->addWidget(lvPhones, 1);
  return page;
}

QWidget* TForm1::CreateOptionsPage() {
  // The index is cast to TgsmNewSmsMode; FormShow replaces this default with the component's mode.
  cbOnNewSms = DropDownList({"Notify only", "Skip Store and Show", "Read and Show"}, 1,
                            "What the device does with a message that arrives");
  eLineGap = SpinEdit(
      "The pause after the device's final result before the next line; the driver's when not set");
  // -1 is shown as "Driver's" and makes the wiring call ResetLineGap; 0 up to kMaxLineGap set a
  // fixed pause.
  eLineGap->setRange(-1, static_cast<int>(kMaxLineGap));
  eLineGap->setSpecialValueText("Driver's");
  eLineGap->setSuffix(" ms");
  eLineGap->setValue(-1);
  eCmd = new QLineEdit("ATI<cr>");
  eCmd->setToolTip("An AT command line; <cr> and the other macros are expanded");
  bSendCommand = Button("Se&nd", "Send the command and show the reply");

  auto* form = new QFormLayout;
  form->addRow(Buddy("On SMS Re&ceive :", cbOnNewSms), cbOnNewSms);
  form->addRow(Buddy("Line gap (pause &between lines):", eLineGap), eLineGap);
  auto* command = new QHBoxLayout;
  command->addWidget(eCmd, 1);
  command->addWidget(bSendCommand);
  form->addRow(Buddy("Direct AT Co&mmand:", eCmd), command);
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addLayout(form);
  layout->addStretch();
  return page;
}

QWidget* TForm1::CreateDriverPage() {
  chAutodetect = CheckBox("A&utodetect GSM driver", "Find the driver the device answers to");
  // Filled by FillDriverList in driver order, so its index can go straight to SetDriverIndex.
  eDrivers = DropDownList({}, -1, "The driver used when not autodetecting");
  bLoadDriver = Button("&Load", "Add a driver from a driver text file");
  bDelAll = Button("Delete &All", "Remove every driver");

  auto* row = new QHBoxLayout;
  row->addWidget(Buddy("GSM d&river:", eDrivers));
  row->addWidget(eDrivers, 1);
  row->addWidget(bLoadDriver);
  row->addWidget(bDelAll);
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(chAutodetect);
  layout->addLayout(row);
  layout->addStretch();
  return page;
}

void TForm1::CreateStatusBar() {
  Progress = new QProgressBar;
  Progress->setMaximumWidth(200);
  bCancel = Button("Sto&p", "Stop the connecting, the reading or the diagnostic");
  // The flag is polled by the connect wait, the AT probe, the phone-book progress and the
  // diagnostic.
  connect(bCancel, &QPushButton::clicked, this, [this] {
    cancelRequested_ = true;
    // Closing the port ends the wait for the device that is running.
    if (connecting_) Guarded([this] { vxComm1->SetActive(false); });
  });
  statusBar()->addPermanentWidget(Progress);
  statusBar()->addPermanentWidget(bCancel);
  // Both stay hidden until ShowProgress shows them.
  Progress->hide();
  bCancel->hide();
}

void TForm1::WireComponents() {
  vxDeviceBox1->SetvxComm(vxComm1.get());

  // Not Guarded: CheckBox1Click catches its own exceptions, so it can put the tick back to the
  // port's real state.
  connect(CheckBox1, &QCheckBox::clicked, this, [this] { CheckBox1Click(); });
  connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(); }); });
  connect(Button3, &QPushButton::clicked, this, [this] { Guarded([this] { Button3Click(); }); });
  connect(Button2, &QPushButton::clicked, this, [this] { Guarded([this] { Button2Click(); }); });
  // Enables the port boxes only while an application port is chosen.
  connect(cbPort, &QComboBox::currentIndexChanged, this, [this] { cbPortChange(); });
  connect(Button8, &QPushButton::clicked, this, [this] { Button8Click(); });
  connect(Button6, &QPushButton::clicked, this, [this] { Guarded([this] { Button6Click(); }); });
  connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(); });
  connect(Button5, &QPushButton::clicked, this, [this] { Button5Click(); });
  connect(Button7, &QPushButton::clicked, this, [this] { Guarded([this] { Button7Click(); }); });
  connect(bSendCommand, &QPushButton::clicked, this, [this] { bSendCommandClick(); });
  // -1, the special value, returns the gap to the driver's own; any other value is set in
  // milliseconds.
  connect(eLineGap, &QSpinBox::valueChanged, this, [this](int ms) {
    if (ms < 0)
      vxGsm1->ResetLineGap();
    else
      vxGsm1->SetLineGap(static_cast<uint32_t>(ms));
  });
  // activated fires only on a user's choice, so FormShow setting the index does not write the mode
  // back.
  connect(cbOnNewSms, &QComboBox::activated, this,
          [this] { Guarded([this] { cbOnNewSmsChange(); }); });
  connect(chAutodetect, &QCheckBox::toggled, this, [this] { chAutodetectClick(); });
  connect(bLoadDriver, &QPushButton::clicked, this,
          [this] { Guarded([this] { bLoadDriverClick(); }); });
  connect(bDelAll, &QPushButton::clicked, this, [this] { Guarded([this] { bDelAllClick(); }); });

  // Each callback ignores the sending object, as there is one component.
  vxGsm1->SetOnAfterInit([this](vx::Object*) { vxGsm1AfterInit(); });
  vxGsm1->SetOnGsmError([this](vx::Object*, const std::string& s) { vxGsm1GsmError(s); });
  vxGsm1->SetOnRing([this](vx::Object*, const std::string& s) { vxGsm1Ring(s); });
  vxGsm1->SetOnSmsReceived([this](vx::Object*, const std::string& aMem, int idSms,
                                  TvxPduSms* aSms) { vxGsm1SmsReceived(aMem, idSms, aSms); });
  vxGsm1->SetOnSmsSent(
      [this](vx::Object*, const std::string&, int, TvxPduSms*) { vxGsm1SmsSent(); });
  vxGsm1->SetOnSmsListItem([this](vx::Object*, const std::string& aMem, int idSms,
                                  TvxPduSms* aSms) { vxGsm1SmsListItem(aMem, idSms, aSms); });
  vxGsm1->SetOnPhoneListProgress(
      [this](vx::Object*, bool& flBreak) { vxGsm1PhoneListProgress(flBreak); });
  vxGsm1->SetOnPhoneListFinish([this](vx::Object*) { vxGsm1PhoneListFinish(); });
  vxGsm1->SetOnSequenceEnd([this](vx::Object*, TvxGsmState aSequence, TvxSequenceEnd aEnd) {
    vxGsm1SequenceEnd(aSequence, aEnd);
  });
  vxGsm1->SetOnDiagnostic([this](vx::Object*, const std::string& aAT, const std::string& aReply,
                                 bool& flBreak) { vxGsm1Diagnostic(aAT, aReply, flBreak); });
  // Every change of the component's state refreshes the buttons and the progress bar.
  vxGsm1->SetOnGsmChangeState([this](vx::Object*) { vxGsm1ChangeState(); });
}

// ---------------------------------------------------------------------------
// The window's own events

void TForm1::FormCreate(bool TerminalPage) {
  // A sixth, empty row below the five placeholders; FormShow gives it "..." like the rest.
  AddRow(lvInfo, "", "");
  // Brings the port boxes in line with the initial index 0: disabled.
  cbPortChange();
  if (TerminalPage) return;
  // The port lets go of the terminal before the page that holds it is deleted.
  vxComm1->SetTerminal(nullptr);
  QWidget* page = Memo3->parentWidget();
  Pages->removeTab(Pages->indexOf(page));
  // removeTab does not delete the page, so it is deleted here with Memo3 and the terminal edit
  // inside it, and both pointers are cleared.
  delete page;
  Memo3 = nullptr;
  Memo3Terminal = nullptr;
}

// FormShow runs on the first show only; hiding and showing the window again keeps what the user
// set.
void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (shown_) return;
  shown_ = true;
  FormShow();
}

void TForm1::FormShow() {
  FillDriverList();
  // Setting the tick fires toggled only when it changes, so chAutodetectClick is also called
  // directly for the unchanged case.
  chAutodetect->setChecked(vxGsm1->Autodetect());
  chAutodetectClick();
  Pages->setCurrentIndex(0);
  // Every value cell shows "..." until a device answers.
  for (int row = 0; row < lvInfo->rowCount(); ++row) lvInfo->item(row, 1)->setText("...");
  cbOnNewSms->setCurrentIndex(vxGsm1->NewSmsMode());
  // The box now shows the component's PIN, which CheckBox1Click writes back on each open or close.
  ePin->setText(Q(vxGsm1->PIN()));
}

// The base call still runs, so the line edit handles the double click as usual.
bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ePin && event->type() == QEvent::MouseButtonDblClick)
    Guarded([this] { ePinDblClick(); });
  return QMainWindow::eventFilter(watched, event);
}

void TForm1::WMDeviceChange(const vx::DeviceChange& Msg) {
  // An error from a device change is shown instead of escaping into the port monitor's callback.
  Guarded([&] { vxComm1->WMDeviceChange(Msg); });
}

// ---------------------------------------------------------------------------
// Handlers

void TForm1::CheckBox1Click() {
  // The controls are copied into the component before every open or close, so changes made while
  // the port was closed count on the next open.
  try {
    vxGsm1->SetNewSmsMode(static_cast<TgsmNewSmsMode>(cbOnNewSms->currentIndex()));
    vxGsm1->SetAutodetect(chAutodetect->isChecked());
    vxGsm1->SetPIN(ePin->text().toStdString());
    // A driver index is set only when autodetection is off.
    if (!chAutodetect->isChecked()) vxGsm1->SetDriverIndex(eDrivers->currentIndex());
    if (CheckBox1->isChecked())
      Connect();
    else
      vxComm1->SetActive(false);
  } catch (const std::exception& e) {
    // After a failure the tick mirrors the port: an open that failed leaves it unticked.
    CheckBox1->setChecked(vxComm1->GetActive());
    vx::ShowErrorMessage(e.what());
  }
}

// Detection tries every driver with the full time-out each: on a port where
// nothing answers that takes minutes. One short "AT" first tells in seconds,
// and the detection that follows can be stopped.
void TForm1::Connect() {
  // A second call while the first still waits on the event loop returns at once.
  if (waiting_) return;
  // The component starts detecting as soon as the port opens: it waits for the probe.
  vxGsm1->SetActive(false);
  try {
    vxComm1->SetActive(true);
  } catch (...) {
    // If the port cannot open, the component is made active again before the error goes on, so it
    // is never left inactive.
    vxGsm1->SetActive(true);
    throw;
  }
  vxGsm1->SetActive(true);
  // The name of the opened port, for the progress and the messages.
  const QString port = Q(vxComm1->ComName());
  waiting_ = true;
  connecting_ = true;
  cancelRequested_ = false;
  controls_->setEnabled(false);
  ShowProgress("Connecting to the device on " + port + " ...", 0, 0, true);
  // Restores the window on both the normal and the exception path; vxGsm1ChangeState catches up on
  // the state changes it skipped while waiting_ was set.
  const auto done = [this] {
    connecting_ = false;
    waiting_ = false;
    controls_->setEnabled(true);
    HideProgress();
    vxGsm1ChangeState();
  };
  bool answered = false;
  try {
    answered = DeviceAnswers();
    if (answered && !cancelRequested_) {
      // The wait ends when the state leaves gsDetect, when Stop is pressed, or when the port
      // closes, which Stop also causes.
      vxGsm1->Update();
      // The drivers are tried on the loop: the progress and Stop stay until one is found.
      vx::Event never;
      vx::WaitProcessing(never, vx::kInfinite, [this] {
        return vxGsm1->GetState() != gsDetect || cancelRequested_ || !vxComm1->IsOpen();
      });
    }
  } catch (...) {
    done();
    throw;
  }
  done();
  // Read after done, which does not touch it; the port is closed and the tick cleared by this
  // method itself.
  const bool stopped = cancelRequested_;
  if (stopped) {
    vxComm1->SetActive(false);
    CheckBox1->setChecked(false);
    AddEvent("Connecting stopped: the port " + port + " is closed.");
    return;
  }
  // The device answered and was not stopped: vxGsm1AfterInit reports the connection.
  if (answered) return;
  // No answer: a port that closed is told apart from one where nothing replied; the error reaches
  // CheckBox1Click, which clears the tick.
  const bool gone = !vxComm1->IsOpen();
  vxComm1->SetActive(false);
  throw std::runtime_error(gone ? "The port " + port.toStdString() + " closed while connecting."
                                : "No device answered on " + port.toStdString() +
                                      " (nothing came back to AT).");
}

// Lowers the component's time-out to at most kProbeTimeOutMs, so 10000 becomes 1500, sends "AT" up
// to kProbeTries times and puts the old time-out back.
bool TForm1::DeviceAnswers() {
  const uint32_t timeOut = vxGsm1->TimeOut();
  vxGsm1->SetTimeOut(std::min(timeOut, kProbeTimeOutMs));
  // Whatever comes back counts, an echo or an error too: the port has a device.
  for (int i = 0;
       i < kProbeTries && vxComm1->TotalReceived() == 0 && vxComm1->IsOpen() && !cancelRequested_;
       ++i)
    vxGsm1->CmdSendAndWaitResult("AT\r");
  vxGsm1->SetTimeOut(timeOut);
  return vxComm1->TotalReceived() > 0 && vxComm1->IsOpen();
}

bool TForm1::Ready(const QString& What, bool NeedsDriver) {
  if (!vxComm1->IsOpen()) {
    ShowMessage(What + " needs the device: tick Open to connect to it first.");
    return false;
  }
  // Without a driver a sequence has no lines: it would finish at once, empty.
  if (NeedsDriver && vxGsm1->Driver() == vxGsm1->DefaultDriver()) {
    ShowMessage(What + " needs a driver: load one on the Driver tab and open the port again.");
    return false;
  }
  return true;
}

void TForm1::Button1Click() {
  vxComm1->ConfigDialog();
}

void TForm1::ePinDblClick() {
  // The selected port of the list; a port given by path has no list entry.
  const TvxDevice* device = vxComm1->GetDevice(vxComm1->DeviceIndex());
  if (!device) {
    ShowMessage("The port in use is not one of the list.");
    return;
  }
  // The low 32 bits of DevInst as eight upper-case hex digits, e.g. 0x1A2B gives "00001A2B";
  // toUpper runs before the instance id is filled in, so that keeps its own case.
  ShowMessage(QString("%1 %2")
                  .arg(static_cast<qulonglong>(device->DevInst) & 0xFFFFFFFFu, 8, 16, QChar('0'))
                  .toUpper()
                  .arg(Q(device->InstanceId)));
}

void TForm1::Button3Click() {
  // Without a second argument Ready also checks the driver, which the diagnostic needs.
  if (!Ready("The diagnostic")) return;
  cancelRequested_ = false;
  // Only while this flag is set does vxGsm1Diagnostic respond; the answer count starts again at
  // zero.
  diagnosing_ = true;
  diagnosticAnswers_ = 0;
  vxGsm1->RunDiagnostic();
}

void TForm1::Button2Click() {
  if (!Ready("Sending")) return;
  // An alert or an application port needs a PDU built here; a plain message goes through the text
  // call.
  if (chAlert->isChecked() || cbPort->currentIndex() > 0) {
    SendSmsPdu();
    return;
  }
  vxGsm1->SmsSend(Edit1->text().toStdU16String(), Memo1->toPlainText().toStdU16String(),
                  chConfirm->isChecked());
}

void TForm1::SendSmsPdu() {
  TvxPduSms sms;
  sms.SetText(Memo1->toPlainText().toStdU16String());
  sms.SetPhone(Edit1->text().toStdU16String());
  sms.SetConfirm(chConfirm->isChecked());
  // The alert check box only chose this path: what it sends is always an alert.
  sms.SetAlert(true);
  // The combo box index is taken as the TvxPduPort value.
  sms.SetPortType(static_cast<TvxPduPort>(cbPort->currentIndex()));
  sms.SetPortSrc(ePortSrc->value());
  sms.SetPortDest(ePortDest->value());
  vxGsm1->SmsSend(sms);
}

void TForm1::cbPortChange() {
  const bool port = cbPort->currentIndex() > 0;
  ePortSrc->setEnabled(port);
  ePortDest->setEnabled(port);
}

void TForm1::Button8Click() {
  if (!Ready("Sending")) return;
  // The send waits for the network's reference, so it runs through Waiting with the controls
  // disabled.
  Waiting("Sending", [this] {
    const std::string r =
        vxGsm1->SmsSendWaitRefID(Edit1->text().toStdU16String(),
                                 Memo1->toPlainText().toStdU16String(), chConfirm->isChecked());
    // No reference: the device refused the message or never confirmed it.
    ShowMessage(r.empty() ? QString("SMS is not sent: the device refused it or did not confirm it.")
                          : "SMS is sent. Ref#:" + Q(r));
  });
}

void TForm1::Button6Click() {
  if (!Ready("The SMS list")) return;
  // The listing reads the memory chosen in eMem; its messages arrive one by one in
  // vxGsm1SmsListItem.
  vxGsm1->SetMemoryRead(eMem->currentText().toStdString());
  vxGsm1->SmsList(false, static_cast<TSmsStatus>(cbStatus->currentIndex()));
}

void TForm1::Button4Click() {
  if (!Ready("Reading a message")) return;
  Waiting("Reading the message", [this] {
    vxGsm1->SetMemoryRead(eMem->currentText().toStdString());
    // A message that could not be read comes back empty.
    TvxPduSms& m = vxGsm1->SmsGet(eNo->value());
    if (m.IsEmpty()) {
      AddEvent("Error");
      return;
    }
    // A status report shows its report text instead of a message text.
    Memo2->setPlainText(Q(IsReport(m) ? m.ReportText() : m.Text()));
    AddEvent("OK" + DamagedMark(m.Damaged()));
  });
}

void TForm1::Button5Click() {
  if (!Ready("Deleting a message")) return;
  Waiting("Deleting the message", [this] {
    vxGsm1->SetMemoryRead(eMem->currentText().toStdString());
    // SmsDelete reports success as a bool, shown as OK or Error.
    AddEvent(vxGsm1->SmsDelete(eNo->value()) ? "OK" : "Error");
  });
}

void TForm1::Memo3DblClick() {
  Guarded([this] { Memo3Terminal->PasteClipboard(); });
}

void TForm1::Button7Click() {
  if (!Ready("The phone book")) return;
  cancelRequested_ = false;
  // The index of ePhoneBookType is cast to the list type.
  vxGsm1->SetPhoneListType(static_cast<TvxPhoneBookType>(ePhoneBookType->currentIndex()));
  // Before the reading: one that ends at once says so itself.
  Label8->setText("Reading ... ");
  // The records arrive through vxGsm1PhoneListProgress and then vxGsm1PhoneListFinish, or through
  // vxGsm1SequenceEnd when cut short.
  vxGsm1->PhoneBookRead();
}

void TForm1::bSendCommandClick() {
  if (!Ready("The command", false)) return;
  if (eCmd->text().trimmed().isEmpty()) {
    ShowMessage("Type an AT command first.");
    return;
  }
  Waiting("Waiting for the reply", [this] {
    // The component waits on the event loop for the reply, inside Waiting.
    const std::string r = vxGsm1->CmdSendAndWaitResult(eCmd->text().toStdString());
    // An empty reply is explained by a closed port or by the time-out, shown in seconds: 10000 ms
    // gives "10 s".
    if (!r.empty())
      ShowMessage("Reply:" + Q(r));
    else if (!vxComm1->IsOpen())
      ShowMessage("No reply: the port closed.");
    else
      ShowMessage(QString("No reply: the device did not answer within %1 s.")
                      .arg(vxGsm1->TimeOut() / 1000.0));
  });
}

void TForm1::cbOnNewSmsChange() {
  // The mode takes effect at once, even while the port is open.
  vxGsm1->SetNewSmsMode(static_cast<TgsmNewSmsMode>(cbOnNewSms->currentIndex()));
}

void TForm1::chAutodetectClick() {
  eDrivers->setEnabled(!chAutodetect->isChecked());
  UpdateOperations();
}

void TForm1::UpdateOperations() {
  // One operation at a time: one started while another runs cuts the first short,
  // and the component then stays busy with the one cut short.
  const bool idle = !vxGsm1->IsBusy();
  for (QPushButton* button :
       {Button2, Button8, Button6, Button4, Button5, Button7, bSendCommand, Button3})
    button->setEnabled(idle);
  // The driver buttons also need autodetection off, which is when eDrivers is enabled.
  bLoadDriver->setEnabled(idle && eDrivers->isEnabled());
  bDelAll->setEnabled(idle && eDrivers->isEnabled());
}

void TForm1::bLoadDriverClick() {
  // ChooseDriverFile gives an empty path when the user cancels.
  const QString file = ChooseDriverFile();
  if (file.isEmpty()) return;
  if (!vxGsm1->AddDriverFromFile(u"", file.toStdString()))
    ShowMessage("The driver file " + file + " cannot be read.");
  // The list is refilled after every load, also after one that failed.
  FillDriverList();
}

void TForm1::bDelAllClick() {
  vxGsm1->DriversClearAll();
  FillDriverList();
}

void TForm1::FillDriverList() {
  // Cleared and refilled in driver order, so the box index matches the component's driver index.
  eDrivers->clear();
  for (int i = 0; i < vxGsm1->DriverCount(); ++i)
    eDrivers->addItem(Q(vxGsm1->GetDriver(i)->Caption()));
}

// ---------------------------------------------------------------------------
// Component events

void TForm1::vxGsm1AfterInit() {
  // Without a driver nothing but raw AT commands can work.
  if (vxGsm1->Driver() == vxGsm1->DefaultDriver())
    AddEvent("GSM device connected without a driver: load one on the Driver tab");
  else
    AddEvent("========= GSM device connected ===========", false);
  // The table is rebuilt from scratch; AddDeviceInfo skips blank values, so fewer than five rows
  // can show.
  lvInfo->setRowCount(0);
  AddDeviceInfo("Manufacturer", Q(vxGsm1->DeviceManufacturer()));
  AddDeviceInfo("Device", Q(vxGsm1->DeviceName()));
  AddDeviceInfo("Version", Q(vxGsm1->DeviceVersion()));
  AddDeviceInfo("IMEI", Q(vxGsm1->DeviceIMEI()));
  // With no driver the value is empty and its row is skipped.
  AddDeviceInfo("Driver", vxGsm1->Driver() ? Q(vxGsm1->Driver()->Caption()) : QString());
  eMem->clear();
  for (const std::string& memory : vxGsm1->MemTypesRead()) eMem->addItem(Q(memory));
  // The last memory is selected; with none the index is -1 and nothing is selected.
  eMem->setCurrentIndex(eMem->count() - 1);
}

void TForm1::vxGsm1GsmError(const std::string& sData) {
  AddEvent("GSM Error: " + Q(sData));
}

void TForm1::vxGsm1Ring(const std::string& sData) {
  AddEvent("RING: " + Q(sData));
}

void TForm1::vxGsm1SmsReceived(const std::string& aMem, int idSms, TvxPduSms* aSms) {
  // An empty memory name means the message came without being stored, so there is no index to
  // show.
  AddEvent(aMem.empty() ? QString("Sms is received ")
                        : QString("Sms is received \"%1\",%2").arg(Q(aMem)).arg(idSms));
  // Without a message only the notice line is logged.
  if (aSms) AddEvent(ReceivedText(aMem, idSms, *aSms));
}

QString TForm1::ReceivedText(const std::string& aMem, int idSms, TvxPduSms& aSms) {
  // The reference is what ties the report to the message sent ("Ref#" on sending).
  if (IsReport(aSms)) return QString("Ref# %1: ").arg(aSms.RefId()) + Q(aSms.ReportText());
  const QString from = "SMS: From: " + Q(aSms.ShownPhone()) + DamagedMark(aSms.Damaged());
  // A single-part message is shown at once with its text.
  if (aSms.PartCount() <= 1) return from + " text: " + Q(aSms.Text());
  vx::SmsAssembly::Part part;
  part.sms = aSms;
  // Index 0 for a part that came without being stored.
  part.index = aMem.empty() ? 0 : idSms;
  part.received = vx::Now();
  // Parts of a longer message are gathered in assembly_: for a message in three parts the first
  // two show "(part n of 3 ...)", and the part that completes the set shows the whole text.
  vx::SmsAssembly::AddResult added = assembly_.Add(std::move(part));
  if (added.outcome == vx::SmsAssembly::Outcome::Complete)
    return from + " text: " + Q(added.message->Text());
  // A part that came twice shows only its own text.
  if (added.outcome == vx::SmsAssembly::Outcome::Duplicate)
    return from + " text: " + Q(aSms.Text());
  return from + QString(" (part %1 of %2; the text follows with the last part)")
                    .arg(aSms.PartNumber())
                    .arg(aSms.PartCount());
}

void TForm1::vxGsm1SmsSent() {
  AddEvent("sms has been sent");
}

void TForm1::vxGsm1SmsListItem(const std::string& aMem, int idSms, TvxPduSms* aSms) {
  // A null message is the end marker of the listing.
  if (!aSms) {
    // What came of a listing cut short is not all the memory holds.
    if (vxGsm1->SequenceEnd() != seFinished)
      Memo2->appendPlainText(QString("======= GET SMS LIST CUT SHORT: %1 =============")
                                 .arg(TvxGsm::SequenceEndName(vxGsm1->SequenceEnd())));
    else
      Memo2->appendPlainText("======= GET SMS LIST DONE!!! =============");
    return;
  }
  if (IsReport(*aSms)) {
    Memo2->appendPlainText(QString("REPORT: %1,%2 ======= ").arg(Q(aMem)).arg(idSms));
    Memo2->appendPlainText(Q(aSms->ReportText()));
  } else {
    Memo2->appendPlainText(QString("SMS: %1,%2 ======= ").arg(Q(aMem)).arg(idSms) +
                           DamagedMark(aSms->Damaged()).trimmed());
    Memo2->appendPlainText(Q(aSms->Text()));
  }
}

void TForm1::vxGsm1PhoneListProgress(bool& flBreak) {
  const TvxPhoneBook& list = vxGsm1->PhoneList();
  Label8->setText(QString("Read :%1").arg(list.Count()));
  // Used is -1 when the device does not tell it, and Total stands in: Used -1, Total 250, 30 read
  // gives 30 of 250; the max keeps the maximum from falling below the count.
  const int expected = list.Used() != -1 ? list.Used() : list.Total();
  ShowProgress("Reading the phone book", list.Count(), std::max(expected, list.Count()), true);
  // Setting flBreak asks the component to stop reading.
  if (cancelRequested_) flBreak = true;
}

void TForm1::vxGsm1PhoneListFinish() {
  const TvxPhoneBook& list = vxGsm1->PhoneList();
  // The table is rebuilt from the whole list on every finish.
  lvPhones->setRowCount(0);
  for (int i = 0; i < list.Count(); ++i) {
    const TvxPhoneRecord* record = list.GetPhoneItem(i);
    AddRow(lvPhones, Q(record->Caption()), Q(record->Phone()));
  }
  Label8->setText(QString("Ready. Total:%1").arg(list.Count()));
}

// A reading cut short gives no finish: only this says it is over.
void TForm1::vxGsm1SequenceEnd(TvxGsmState aSequence, TvxSequenceEnd aEnd) {
  // A sequence that finished reports through its own callbacks.
  if (aEnd == seFinished) return;
  const QString why = TvxGsm::SequenceEndName(aEnd);
  if (aSequence == gsPhoneBookRead)
    Label8->setText(QString("Cut short (%1). Read:%2").arg(why).arg(vxGsm1->PhoneList().Count()));
  // Any state not named here is reported as the diagnostic.
  const char* what = aSequence == gsSmsList         ? "SMS list"
                     : aSequence == gsPhoneBookRead ? "Phone book reading"
                     : aSequence == gsSmsSend       ? "SMS send"
                     : aSequence == gsSmsRead       ? "SMS read"
                     : aSequence == gsSmsDelete     ? "SMS delete"
                     : aSequence == gsHealth        ? "Health query"
                     : aSequence == gsRadioCycle    ? "Radio off and on"
                     : aSequence == gsIdentity      ? "Identity"
                                                    : "Diagnostic";
  AddEvent(QString("%1 cut short: %2").arg(what, why));
}

void TForm1::vxGsm1Diagnostic(const std::string& aAT, const std::string& aReply, bool& flBreak) {
  if (!diagnosing_) return;
  // A non-empty command is one line of the sweep; an empty one marks its end.
  if (!aAT.empty()) {
    if (!aReply.empty()) ++diagnosticAnswers_;
    // The bar has no range: the count of lines in the sweep is not known.
    ShowProgress("Diagnostic: " + Q(aAT), 0, 0, true);
    if (cancelRequested_) flBreak = false;
    return;
  }
  // The end marker: the log now holds the sweep, whole unless the device cut it short.
  diagnosing_ = false;
  // The message starts with the reason when the sweep did not finish.
  QString cut = vxGsm1->SequenceEnd() == seFinished
                    ? QString()
                    : QString("The diagnostic sweep was cut short (%1).\n")
                          .arg(TvxGsm::SequenceEndName(vxGsm1->SequenceEnd()));
  // A time-out with no answer at all means the log holds only unanswered commands.
  if (diagnosticAnswers_ == 0 && vxGsm1->SequenceEnd() == seTimedOut)
    cut += "The device answered none of the diagnostic lines: the log holds no reply.\n";
  ShowMessage(cut + "Log  file with diagnostic onformation has been saved as \n" +
              Q(vxLogFile1->LogFileName()) +
              " file.\nPlease send this file to the technical support service of vxCommLib.");
}

void TForm1::vxGsm1ChangeState() {
  UpdateOperations();
  // An operation that waits shows its own progress; the phone book and the
  // diagnostic refine this one as they go.
  if (waiting_) return;
  // A busy component without a progress of its own gets one without range and without Stop.
  if (!vxGsm1->IsBusy())
    HideProgress();
  else if (!progressShown_)
    ShowProgress("Talking to the device", 0, 0, false);
}

// ---------------------------------------------------------------------------
// Helpers

void TForm1::AddDeviceInfo(const QString& Name, const QString& Value) {
  // Blank or whitespace-only values add no row.
  if (!Value.trimmed().isEmpty()) AddRow(lvInfo, Name, Value);
}

// Each new line is scrolled to the top of the view, which EventList allows even for the last line;
// Select false leaves the current selection where it was.
void TForm1::AddEvent(const QString& Line, bool Select) {
  ListBox1->addItem(Line);
  QListWidgetItem* last = ListBox1->item(ListBox1->count() - 1);
  ListBox1->scrollToItem(last, QAbstractItemView::PositionAtTop);
  if (Select) ListBox1->setCurrentItem(last);
}

// Only std::exception is caught and shown; any other exception goes on to the caller.
void TForm1::Guarded(const std::function<void()>& Handler) {
  try {
    Handler();
  } catch (const std::exception& e) {
    vx::ShowErrorMessage(e.what());
  }
}

void TForm1::Waiting(const QString& What, const std::function<void()>& Operation) {
  // The event loop runs while the component waits: a second click must not start
  // a second wait inside the first.
  if (waiting_) return;
  waiting_ = true;
  controls_->setEnabled(false);
  // Stop is hidden: these operations cannot be cancelled.
  ShowProgress(What + " ...", 0, 0, false);
  // Guarded catches the operation's errors, so the controls are enabled again and the flag cleared
  // whatever happens.
  Guarded(Operation);
  controls_->setEnabled(true);
  waiting_ = false;
  HideProgress();
}

void TForm1::ShowProgress(const QString& What, int Value, int Maximum, bool Cancellable) {
  statusBar()->showMessage(What);
  // A maximum of 0 with a value of 0 makes the bar a busy indicator without a percentage.
  Progress->setRange(0, Maximum);
  Progress->setValue(Value);
  Progress->show();
  bCancel->setVisible(Cancellable);
  // vxGsm1ChangeState reads this flag so that it does not replace a progress already shown.
  progressShown_ = true;
}

// Clears the message, hides the bar and Stop, and marks that no progress shows.
void TForm1::HideProgress() {
  statusBar()->clearMessage();
  Progress->hide();
  bCancel->hide();
  progressShown_ = false;
}
