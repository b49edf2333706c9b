// Takes a picture of each tab of the window, connected to the simulated phone, for
// the README: vxgsm-gui-screenshots FOLDER (scripts/screenshots runs it offscreen).
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <cstdio>
#include <functional>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/mainthread.h>
#include <vxcommlib/widgets/vxterminaledit.h>
#include "simulated.h"
#include "unit1.h"

namespace {

// Runs the event loop until done() holds, checked after every event; false after
// the time-out.
bool Await(const std::function<bool()>& done, uint32_t ms = 20000) {
  if (done()) return true;
  vx::Event never;
  return vx::WaitProcessing(never, ms, done) == vx::WaitResult::Stopped;
}

// The simulated phone with something to show.
void Fill(vx::sim::PtyPhone& phone) {
  phone.With([](vx::sim::Phone& p) {
    p.StoreText("SM", 1, u"+4917012345", u"See you at the station at eight.");
    p.StoreText("SM", 1, u"+4930555010", u"Your parcel has been delivered.");
    const char16_t* names[] = {u"Anna", u"Bernd", u"Carla", u"Dieter", u"Eva", u"Frank"};
    int i = 1;
    for (const char16_t* name : names)
      p.WritePhoneBook("ME", i, "+49170555" + std::to_string(100 + i), name), ++i;
  });
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: vxgsm-gui-screenshots FOLDER\n");
    return 2;
  }
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  TForm1 form(true);
  form.ShowMessage = [](const QString&) {};
  form.show();
  std::string error;
  auto phone = vx::UseSimulatedPhone(form, "nokia-6230i", error);
  if (!phone) {
    std::fprintf(stderr, "vxgsm-gui-screenshots: %s\n", error.c_str());
    return 1;
  }
  Fill(*phone);
  form.CheckBox1->click();
  const bool connected =
      Await([&] { return form.ListBox1->count() > 0 && !form.vxGsm1->IsBusy(); });
  form.Button6->click();
  Await([&] { return form.Memo2->toPlainText().contains("DONE"); });
  form.Button7->click();
  Await([&] { return form.Label8->text().startsWith("Ready."); });
  // A command typed into the terminal; the device's reply shows there.
  form.Memo3->clear();
  for (const QChar key : QString("ATI\r")) form.Memo3Terminal->TypeChar(key.unicode());
  Await([&] { return form.Memo3->toPlainText().contains("OK"); });
  if (!connected) std::fprintf(stderr, "vxgsm-gui-screenshots: the phone did not answer\n");

  for (int i = 0; i < form.Pages->count(); ++i) {
    form.Pages->setCurrentIndex(i);
    QApplication::processEvents();
    const QString name =
        QString("%1-%2.png").arg(i + 1).arg(form.Pages->tabText(i).toLower().replace(' ', '-'));
    if (!form.grab().save(folder.filePath(name))) {
      std::fprintf(stderr, "vxgsm-gui-screenshots: cannot write %s\n", qPrintable(name));
      return 1;
    }
    std::printf("%s\n", qPrintable(folder.filePath(name)));
  }
  form.CheckBox1->click();
  return connected ? 0 : 1;
}
