// vxgsm-gui [d] [--sim [PROFILE]] [--help] [--version]: the desktop window; d adds
// the Terminal tab, --sim runs a simulated phone on a pseudo-terminal and selects it.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <string>

#include <vxcommlib/platform/portmonitor.h>
#include <vxcommlib/platform/system.h>
#include <vxcommlib/widgets/vxportdialog.h>
#include "simulated.h"
#include "unit1.h"

namespace {

constexpr const char* kUsage =
    "usage: vxgsm-gui [d] [--sim [PROFILE]] [--help] [--version]\n"
    "  d              show the Terminal tab (only as the first parameter)\n"
    "  --sim PROFILE  run a simulated phone (default nokia-6230i) and select it\n";

struct Options {
  bool terminal = false;
  bool sim = false;
  std::string profile = "nokia-6230i";
};

void PrintVersion() {
  std::printf("vxgsm-gui %s (Qt %s)\n", VX_VERSION, qVersion());
}

// --help and --version need no display, and the application cannot start
// without one: they are answered before it exists. -1 when neither is asked.
int AnswerWithoutDisplay(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      PrintVersion();
      return 0;
    }
  }
  return -1;
}

// False, with the exit status in status, when the program is to end at once.
bool Parse(const QStringList& args, Options& options, int& status) {
  for (int i = 1; i < args.size(); ++i) {
    const QString& arg = args[i];
    if (i == 1 && arg == "d") {
      options.terminal = true;
    } else if (arg == "--sim") {
      options.sim = true;
      if (i + 1 < args.size() && !args[i + 1].startsWith("-"))
        options.profile = args[++i].toStdString();
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      status = 0;
      return false;
    } else if (arg == "--version") {
      PrintVersion();
      status = 0;
      return false;
    } else {
      std::fprintf(stderr, "vxgsm-gui: unknown parameter \"%s\".\n%s", qPrintable(arg), kUsage);
      status = 2;
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int answered = AnswerWithoutDisplay(argc, argv); answered >= 0) return answered;
  QApplication app(argc, argv);
  QApplication::setApplicationName("vxgsm-gui");
  QApplication::setApplicationVersion(VX_VERSION);
  QApplication::setDesktopFileName("vxgsm-gui");
  QApplication::setWindowIcon(QIcon(":/vxgsm-gui.svg"));
  Options options;
  int status = 0;
  if (!Parse(QApplication::arguments(), options, status)) return status;

  vx::SetErrorMessageHandler([](const std::string& text) {
    QMessageBox::critical(QApplication::activeWindow(), "vxgsm-gui", QString::fromStdString(text));
  });
  TForm1 form(options.terminal);
  vx::InstallPortSettingsDialog(&form);
  std::unique_ptr<vx::sim::PtyPhone> phone;
  if (options.sim) {
    std::string error;
    phone = vx::UseSimulatedPhone(form, options.profile, error);
    if (!phone) {
      std::fprintf(stderr, "vxgsm-gui: %s\n", error.c_str());
      return 1;
    }
  }
  // Ports that come and go show in the port list at once.
  vx::PortMonitor monitor([&form](const vx::DeviceChange& change) { form.WMDeviceChange(change); });
  form.show();
  const int result = QApplication::exec();
  vx::SetCommConfigDialog(nullptr);
  vx::SetErrorMessageHandler(nullptr);
  return result;
}
