// The log file: every entry becomes one time-stamped line, kept in memory and
// appended to a text file. A file that would grow past SizeLimit bytes moves
// whole to NAME.1 and a new one starts; PINs are never written.
#pragma once

#include <mutex>
#include <string>

#include <vxcommlib/framework/vxclasses.h>

enum TLogOption { loSafeMode, loAutoFileName, loSharedLogFile, loDate, loTime, loMSec, loDebugOut };
// Stored as one byte: loSafeMode is 1, loAutoFileName 2, ... loDebugOut 64.
using TLogOptions = vx::EnumSet<TLogOption>;

using TOnLogEntry = std::function<void(vx::Object* Sender, std::string& logEntry)>;

namespace vx {
// A control that mirrors the log: each entry (CR LF first) is appended to its text.
class LogView : public TvxComponent {
 public:
  using TvxComponent::TvxComponent;
  virtual void AppendText(std::string_view text) = 0;
};
}  // namespace vx

class TvxLogFile : public TvxCustomLogFile {
 public:
  explicit TvxLogFile(TvxComponent* AOwner);
  ~TvxLogFile() override;

  void Notification(TvxComponent* AComponent, TOperation Operation) override;

  void Save() override;
  void Clear() override;
  void Add(const std::string& s) override;
  void AddSysInfo() override;
  void AddLog(TDetailLevel l, const std::string& s) override;
  void AddFmt(std::string_view Format, vx::FormatArgs Args) override;
  void AddLogFmt(TDetailLevel l, std::string_view Format, vx::FormatArgs Args) override;

  uint32_t SizeLimit() const { return fSizeLimit; }
  void SetSizeLimit(uint32_t Value) { fSizeLimit = Value; }
  const std::string& FileName() const { return fFileName; }
  void SetFileName(const std::string& Value);
  vx::LogView* VisualOut() const { return fEdit; }
  void SetVisualOut(vx::LogView* Value);
  TDetailLevel DetailLevel() const { return fDetailLevel; }
  void SetDetailLevel(TDetailLevel Value) { fDetailLevel = Value; }
  TLogOptions Options() const { return fOptions; }
  void SetOptions(TLogOptions Value) { fOptions = Value; }
  bool AnsiOnly() const { return fAnsiOnly; }
  void SetAnsiOnly(bool Value) { fAnsiOnly = Value; }
  const TNotifyEvent& OnReachLimit() const { return fReachLimit; }
  void SetOnReachLimit(TNotifyEvent Value) { fReachLimit = std::move(Value); }
  const TOnLogEntry& OnLogEntry() const { return fOnLogEntry; }
  void SetOnLogEntry(TOnLogEntry Value) { fOnLogEntry = std::move(Value); }

  // The entries not yet written to the file, each beginning with CR LF.
  std::string PendingText() const;
  int LinesCount() const { return fLinesCount; }
  // The file the log writes to: the state folder for a bare name or loAutoFileName.
  std::string LogFileName() const;

 private:
  std::string Stamp(TDateTime now) const;
  bool WriteToFile(const std::string& name, const std::string& text);

  std::string Log;
  uint32_t fSizeLimit = 204800;
  std::string fFileName = "vxcommlib.log";
  TDetailLevel fDetailLevel = dlSimple;
  TLogOptions fOptions = TLogOptions::FromBits(91);
  int fLinesCount = 0;
  TNotifyEvent fReachLimit;
  bool flVersion = true;
  bool fAnsiOnly = true;
  TOnLogEntry fOnLogEntry;
  mutable std::recursive_mutex cs;
  vx::LogView* fEdit = nullptr;
};
