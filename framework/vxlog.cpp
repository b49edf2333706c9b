/*
 * Default log behaviour: each fatal error passes through the optional OnFatalError callback, and
 * each writing method throws EvxAbstractError until a concrete log provides it.
 */
#include <vxcommlib/framework/vxlog.h>

void TvxCustomLogFile::DoFatalErrors(uint32_t Code, uint32_t Detail, const std::string& Msg) {
  // Starts true, so a fatal error throws unless a callback clears it.
  bool RaiseException = true;
  if (fOnFatalError) fOnFatalError(this, Code, Detail, Msg, RaiseException);
  if (RaiseException) throw EvxError(Msg);
}

void TvxCustomLogFile::Save() {
  throw EvxAbstractError("Save");
}
void TvxCustomLogFile::Clear() {
  throw EvxAbstractError("Clear");
}
void TvxCustomLogFile::Add(const std::string&) {
  throw EvxAbstractError("Add");
}
void TvxCustomLogFile::AddSysInfo() {
  throw EvxAbstractError("AddSysInfo");
}
void TvxCustomLogFile::AddLog(TDetailLevel, const std::string&) {
  throw EvxAbstractError("AddLog");
}
void TvxCustomLogFile::AddFmt(std::string_view, vx::FormatArgs) {
  throw EvxAbstractError("AddFmt");
}
void TvxCustomLogFile::AddLogFmt(TDetailLevel, std::string_view, vx::FormatArgs) {
  throw EvxAbstractError("AddLogFmt");
}
