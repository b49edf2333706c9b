// The log interface every component writes its traces to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <vxcommlib/framework/vxcomponent.h>
#include <vxcommlib/platform/format.h>

enum TDetailLevel { dlSimple, dlDetail, dlDebug };

using TOnFatalErrorEvent =
    std::function<void(vx::Object* Sender, uint32_t ErrorCode, uint32_t Detail,
                       const std::string& ErrorMsg, bool& RaiseException)>;

// Where every component writes its traces. Text is UTF-8. Callers on any thread
// may call any of these.
class TvxCustomLogFile : public TvxComponent {
 public:
  using TvxComponent::TvxComponent;

  const TOnFatalErrorEvent& OnFatalError() const { return fOnFatalError; }
  void SetOnFatalError(TOnFatalErrorEvent Value) { fOnFatalError = std::move(Value); }

  virtual void DoFatalErrors(uint32_t Code, uint32_t Detail, const std::string& Msg);
  virtual void Save();
  virtual void Clear();
  virtual void Add(const std::string& s);
  virtual void AddSysInfo();
  virtual void AddLog(TDetailLevel l, const std::string& s);
  virtual void AddFmt(std::string_view Format, vx::FormatArgs Args);
  virtual void AddLogFmt(TDetailLevel l, std::string_view Format, vx::FormatArgs Args);

 private:
  TOnFatalErrorEvent fOnFatalError;
};

// Formats a log line with typed arguments, for WriteLogFmt and AddLogFmt callers.
template <class... A>
void LogFmt(TvxCustomLogFile& log, TDetailLevel level, std::string_view format, A&&... args) {
  const vx::FormatArg list[] = {vx::FormatArg(std::forward<A>(args))..., vx::FormatArg(0)};
  log.AddLogFmt(level, format, vx::FormatArgs(list, sizeof...(A)));
}
