#include <vxcommlib/framework/vxlogfile.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/system.h>
#include <vxcommlib/platform/text.h>

#ifndef VX_VERSION
#define VX_VERSION "0"
#endif

namespace {

// Control characters become \XXh, so that every entry is exactly one line.
void AppendEscaped(std::string& out, const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 32) {
      out.push_back(ch);
    } else {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
      out += 'h';
    }
  }
}

// What follows "+CPIN=" (the PIN, or the PUK and a new PIN) up to the end of
// its line is written as stars: a log is read by others than the SIM's owner.
size_t FindNoCase(std::string_view text, std::string_view word, size_t from) {
  for (size_t at = from; at + word.size() <= text.size(); ++at)
    if (vx::EqualNoCase(text.substr(at, word.size()), word)) return at;
  return std::string_view::npos;
}

std::string WithoutSecrets(std::string text) {
  static constexpr std::string_view kSecret = "+CPIN=";
  for (size_t at = 0; (at = FindNoCase(text, kSecret, at)) != std::string::npos;) {
    at += kSecret.size();
    size_t end = at;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    if (end > at) text.replace(at, end - at, "****");
  }
  return text;
}

// The bytes of the file: UTF-8, or UTF-16 little-endian without a byte-order mark.
std::string Encode(const std::string& text, bool ansiOnly) {
  if (ansiOnly) return text;
  const std::u16string wide = vx::Utf8ToUtf16(text);
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  for (const char16_t u : wide) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Owns an open descriptor.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

TvxLogFile::TvxLogFile(TvxComponent* AOwner) : TvxCustomLogFile(AOwner) {}

TvxLogFile::~TvxLogFile() {
  NotifyRemoval();
  if (!fOptions.Contains(loSafeMode)) {
    try {
      Save();
    } catch (...) {
      // Nobody is left to tell of a failed last save.
    }
  }
}

void TvxLogFile::Notification(TvxComponent* AComponent, TOperation Operation) {
  TvxCustomLogFile::Notification(AComponent, Operation);
  if (Operation == opRemove && AComponent && AComponent == fEdit) fEdit = nullptr;
}

void TvxLogFile::SetFileName(const std::string& Value) {
  fFileName = vx::Trim(Value, ' ');
}

void TvxLogFile::SetVisualOut(vx::LogView* Value) {
  fEdit = Value;
  if (Value) FreeNotification(Value);
}

std::string TvxLogFile::PendingText() const {
  std::lock_guard lock(cs);
  return Log;
}

std::string TvxLogFile::LogFileName() const {
  if (fOptions.Contains(loAutoFileName)) return vx::StateFolder() + vx::ProgramName() + ".log";
  if (!fFileName.empty() && fFileName.find('/') == std::string::npos)
    return vx::StateFolder() + fFileName;
  return fFileName;
}

std::string TvxLogFile::Stamp(TDateTime now) const {
  std::string p;
  if (fOptions.Contains(loDate)) p = vx::LocaleShortDate(now);
  if (fOptions.Contains(loTime)) p.append(" ").append(vx::LocaleLongTime(now));
  if (fOptions.Contains(loMSec))
    p = vx::Format("%s +%0.3d", p, vx::DecodeDateTime(now).MilliSecond);
  return std::string(vx::Trim(p));
}

void TvxLogFile::Add(const std::string& s) {
  std::lock_guard lock(cs);
  if (flVersion) {
    flVersion = false;
    AddSysInfo();
  }
  std::string text = WithoutSecrets(s);
  if (fOnLogEntry) {
    try {
      fOnLogEntry(this, text);
      if (text.empty()) return;
    } catch (...) {
      text = WithoutSecrets(s);
    }
  }
  const std::string stamp = Stamp(vx::Now());
  // CR LF first: the entry opens a new line of the file.
  std::string entry = "\r\n";
  entry.reserve(stamp.size() + text.size() + 8);
  if (!stamp.empty()) entry.append("[").append(stamp).append("] ");
  AppendEscaped(entry, text);
  if (fOptions.Contains(loDebugOut)) vx::DebugOutput(std::string_view(entry).substr(2));
  Log += entry;
  ++fLinesCount;
  if (fEdit) {
    try {
      fEdit->AppendText(entry);
    } catch (...) {
      DoFatalErrors(0, 0, "");
    }
  }
  if (fOptions.Contains(loSafeMode)) Save();
}

void TvxLogFile::AddSysInfo() {
  Add("vxCommLib " VX_VERSION " " + vx::SystemDescription());
}

void TvxLogFile::AddLog(TDetailLevel l, const std::string& s) {
  if (l <= fDetailLevel) Add(s);
}

void TvxLogFile::AddFmt(std::string_view Format, vx::FormatArgs Args) {
  std::string text;
  try {
    text = vx::FormatList(Format, Args);
  } catch (const vx::FormatError&) {
    text = "Log format ERROR!!!";
  }
  Add(text);
}

void TvxLogFile::AddLogFmt(TDetailLevel l, std::string_view Format, vx::FormatArgs Args) {
  if (l <= fDetailLevel) AddFmt(Format, Args);
}

void TvxLogFile::Save() {
  std::lock_guard lock(cs);
  const std::string name = LogFileName();
  if (name.empty()) return;
  if (WriteToFile(name, Log)) {
    Log.clear();
    return;
  }
  DoFatalErrors(0, 0, "Error when save log file:" + name);
}

void TvxLogFile::Clear() {
  std::lock_guard lock(cs);
  Log.clear();
  const std::string name = LogFileName();
  if (!name.empty()) ::unlink(name.c_str());
}

bool TvxLogFile::WriteToFile(const std::string& name, const std::string& text) {
  std::lock_guard lock(cs);
  // Readable by its owner only: a log holds numbers, texts and identities.
  File file(::open(name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  // Another writer holding the file makes this save fail; the text stays pending.
  if (file.fd() < 0 || ::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) return false;

  std::string bytes = Encode(text, fAnsiOnly);
  if (fSizeLimit != 0) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (bytes.size() > fSizeLimit) bytes.resize(fSizeLimit);
    if (size != 0 && size + bytes.size() > fSizeLimit) {
      if (fReachLimit) fReachLimit(this);
      // The full file moves aside whole, never cut: what it held may not be
      // this log's. The lock goes with it, so the new file is locked anew.
      const std::string aside = name + ".1";
      if (::rename(name.c_str(), aside.c_str()) != 0) return false;
      File fresh(::open(name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      if (fresh.fd() < 0 || ::flock(fresh.fd(), LOCK_EX | LOCK_NB) != 0) return false;
      return WriteAll(fresh.fd(), bytes.data(), bytes.size());
    }
  }
  return WriteAll(file.fd(), bytes.data(), bytes.size());
}
