// The desktop window: one serial port, the GSM component on it, their log and a
// device box, with a tab for each feature. It holds no protocol of its own: every
// button calls a component operation and every line of the event list comes from
// a component event. Main thread only.
#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>

#include <vxcommlib/framework/vxclasses.h>
#include <vxcommlib/pdu/vxsmsassembly.h>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class TvxComm;
class TvxDeviceBox;
class TvxGsm;
enum TvxGsmState : uint8_t;
enum TvxSequenceEnd : uint8_t;
class TvxLogFile;
class TvxPduSms;
namespace vx {
class TerminalEdit;
}

class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  // TerminalPage: the window gets the Terminal tab (the program's parameter d).
  explicit TForm1(bool TerminalPage, QWidget* parent = nullptr);
  ~TForm1() override;

  // A hot-plug report of the machine, for the port list.
  void WMDeviceChange(const vx::DeviceChange& Msg);

  // What the window shows in a message box, and how it asks for a driver file;
  // tests answer these themselves.
  std::function<void(const QString&)> ShowMessage;
  std::function<QString()> ChooseDriverFile;

  // The components.
  std::unique_ptr<TvxLogFile> vxLogFile1;
  std::unique_ptr<TvxComm> vxComm1;
  std::unique_ptr<TvxGsm> vxGsm1;

  // The top strip.
  QCheckBox* CheckBox1;
  TvxDeviceBox* vxDeviceBox1;
  QPushButton* Button1;
  QPushButton* Button3;
  QLineEdit* ePin;
  QTabWidget* Pages;
  // Device Info.
  QTableWidget* lvInfo;
  // Send SMS.
  QLineEdit* Edit1;
  QPushButton* Button2;
  QCheckBox* chConfirm;
  QCheckBox* chAlert;
  QPushButton* Button8;
  QComboBox* cbPort;
  QSpinBox* ePortSrc;
  QSpinBox* ePortDest;
  QPlainTextEdit* Memo1;
  // SMS Storage.
  QComboBox* eMem;
  QComboBox* cbStatus;
  QPushButton* Button6;
  QSpinBox* eNo;
  QPushButton* Button4;
  QPushButton* Button5;
  QPlainTextEdit* Memo2;
  // Terminal: null without the Terminal tab.
  QPlainTextEdit* Memo3 = nullptr;
  vx::TerminalEdit* Memo3Terminal = nullptr;
  // Phone Book.
  QComboBox* ePhoneBookType;
  QPushButton* Button7;
  QLabel* Label8;
  QTableWidget* lvPhones;
  // Options.
  QComboBox* cbOnNewSms;
  QSpinBox* eLineGap;
  QLineEdit* eCmd;
  QPushButton* bSendCommand;
  // Driver.
  QCheckBox* chAutodetect;
  QComboBox* eDrivers;
  QPushButton* bLoadDriver;
  QPushButton* bDelAll;
  // The event list and the progress of long operations.
  QListWidget* ListBox1;
  QProgressBar* Progress;
  QPushButton* bCancel;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateComponents();
  QWidget* CreateTopStrip();
  QWidget* CreateDeviceInfoPage();
  QWidget* CreateSendPage();
  QWidget* CreateStoragePage();
  QWidget* CreateTerminalPage();
  QWidget* CreatePhoneBookPage();
  QWidget* CreateOptionsPage();
  QWidget* CreateDriverPage();
  void CreateStatusBar();
  void WireComponents();

  void FormCreate(bool TerminalPage);
  void FormShow();
  void CheckBox1Click();
  // Opens the port and connects to the device on it; throws when nothing answers.
  void Connect();
  // Whether anything at all comes back to "AT" within a few seconds.
  bool DeviceAnswers();
  // False, having said why, when the port is closed or, for what needs one,
  // no driver runs the device.
  bool Ready(const QString& What, bool NeedsDriver = true);
  void Button1Click();
  void ePinDblClick();
  void Button3Click();
  void Button2Click();
  void SendSmsPdu();
  void cbPortChange();
  void Button8Click();
  void Button6Click();
  void Button4Click();
  void Button5Click();
  void Memo3DblClick();
  void Button7Click();
  void bSendCommandClick();
  void cbOnNewSmsChange();
  void chAutodetectClick();
  void bLoadDriverClick();
  void bDelAllClick();
  void FillDriverList();
  void UpdateOperations();

  void vxGsm1AfterInit();
  void vxGsm1GsmError(const std::string& sData);
  void vxGsm1Ring(const std::string& sData);
  void vxGsm1SmsReceived(const std::string& aMem, int idSms, TvxPduSms* aSms);
  void vxGsm1SmsSent();
  void vxGsm1SmsListItem(const std::string& aMem, int idSms, TvxPduSms* aSms);
  void vxGsm1SequenceEnd(TvxGsmState aSequence, TvxSequenceEnd aEnd);
  void vxGsm1PhoneListProgress(bool& flBreak);
  void vxGsm1PhoneListFinish();
  void vxGsm1Diagnostic(const std::string& aAT, const std::string& aReply, bool& flBreak);
  void vxGsm1ChangeState();

  void AddDeviceInfo(const QString& Name, const QString& Value);
  void AddEvent(const QString& Line, bool Select = true);
  // The text of a received message: a part of a long message waits for the rest.
  QString ReceivedText(const std::string& aMem, int idSms, TvxPduSms& aSms);
  // Runs a handler; what it throws is shown, as the application shows errors.
  void Guarded(const std::function<void()>& Handler);
  // Runs an operation that waits for the device: the window keeps drawing and
  // shows that it waits, but takes no second operation meanwhile.
  void Waiting(const QString& What, const std::function<void()>& Operation);
  void ShowProgress(const QString& What, int Value, int Maximum, bool Cancellable);
  void HideProgress();

  QWidget* controls_ = nullptr;  // what an operation that waits disables
  bool shown_ = false;
  bool waiting_ = false;
  bool progressShown_ = false;
  bool cancelRequested_ = false;
  bool diagnosing_ = false;
  int diagnosticAnswers_ = 0;
  bool connecting_ = false;
  vx::SmsAssembly assembly_;
};
