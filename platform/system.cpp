/*
 * Answers the library's questions to Linux and the Qt desktop. The program path comes from
 * /proc/self/exe and is read once and cached. The state folder is built from the XDG state
 * directory or HOME. The system description combines uname with /etc/os-release, and dates and
 * times are formatted through Qt's system locale after TDateTime is decoded into its parts. Error
 * display goes through one process-wide handler guarded by a mutex: ShowErrorMessage copies the
 * handler under the lock and calls the copy outside it, so a handler may replace itself without
 * deadlock.
 */
#include <vxcommlib/platform/system.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QDate>
#include <QLocale>
#include <QLoggingCategory>
#include <QTime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

Q_LOGGING_CATEGORY(vxLogCategory, "vx.log", QtWarningMsg)

namespace vx {
namespace {

// Function-local statics are built on first use, so the mutex and handler exist before any caller
// reaches them.
std::mutex& HandlerMutex() {
  static std::mutex m;
  return m;
}

ErrorMessageHandler& Handler() {
  static ErrorMessageHandler h;
  return h;
}

// Each prefix ending before a '/' is made with mode 0700, and failures such as an existing
// directory are ignored. The last part is made only when the path ends in '/': "/a/b/" makes /a
// and /a/b, while "/a/b" makes only /a.
void MakeFolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  for (size_t pos = 1; (pos = path.find('/', pos)) != std::string::npos; ++pos)
    ::mkdir(path.substr(0, pos).c_str(), 0700);
}

std::string OsReleasePrettyName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME="; one pair of surrounding quotes is dropped.
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

QDateTime ToQt(TDateTime value) {
  const DateTimeParts p = DecodeDateTime(value);
  return QDateTime(QDate(p.Year, p.Month, p.Day), QTime(p.Hour, p.Minute, p.Second, p.MilliSecond));
}

// The locale's long time format without its time-zone part.
const QString& LongTimeFormat() {
  static const QString format = [] {
    QString f = QLocale::system().timeFormat(QLocale::LongFormat);
    // 't' is the time-zone letter in Qt format strings. The result is computed once, so a locale
    // change after the first call is not seen.
    f.remove(QLatin1Char('t'));
    return f.trimmed();
  }();
  return format;
}

}  // namespace

std::string ProgramPath() {
  static const std::string path = [] {
    char buf[4096];
    // readlink adds no terminator, so the returned length is used; the path is empty when the link
    // cannot be read.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  return path;
}

std::string ProgramName() {
  const std::string path = ProgramPath();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string StateFolder() {
  std::string base;
  // Only an absolute XDG_STATE_HOME counts; otherwise HOME/.local/state, and /tmp as a last
  // resort.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/state";
  } else {
    base = "/tmp";
  }
  std::string name = ProgramName();
  if (name.empty()) name = "vxcommlib";
  std::string folder = base + "/" + name + "/";
  MakeFolders(folder);
  return folder;
}

std::string SystemDescription() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  const std::string kernel = u.release;
  // The release is the kernel's major.minor, as a version number is shown elsewhere.
  const size_t first = kernel.find('.');
  const size_t second =
      first == std::string::npos ? first : kernel.find_first_not_of("0123456789", first + 1);
  const std::string release = kernel.substr(0, second);
  return "Linux " + release + " [" + kernel + "] " + OsReleasePrettyName();
}

std::string LocaleShortDate(TDateTime value) {
  return QLocale::system().toString(ToQt(value).date(), QLocale::ShortFormat).toStdString();
}

std::string LocaleLongTime(TDateTime value) {
  return QLocale::system().toString(ToQt(value).time(), LongTimeFormat()).toStdString();
}

void DebugOutput(std::string_view text) {
  qCDebug(vxLogCategory).noquote()
      << QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void ShowErrorMessage(const std::string& text) {
  ErrorMessageHandler handler;
  {
    std::lock_guard lock(HandlerMutex());
    handler = Handler();
  }
  if (handler)
    handler(text);
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}

void SetErrorMessageHandler(ErrorMessageHandler handler) {
  std::lock_guard lock(HandlerMutex());
  Handler() = std::move(handler);
}

}  // namespace vx
