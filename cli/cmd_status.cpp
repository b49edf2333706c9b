// vxgsm status, call, answer, hangup and diag: the device's battery and
// signal, voice calls, and the diagnostic sweep, through the GSM component.
#include <cstdio>
#include <optional>
#include <string>

#include <vxcommlib/at/vxatcmd_text.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/system.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/platform/vxdatetime.h>
#include "cli.h"
#include "cli_json.h"
#include "command_args.h"
#include "session.h"
#include "sms_text.h"
#include "stop_signals.h"

namespace vx::cli {
namespace {

// Runs the update of one value; whether the device gave one. The component
// keeps the value read before, which must not pass for a current one: a
// device that says nothing fails the command, one that refuses leaves the
// value out.
bool Read(Session& session, int32_t id, void (TvxGsm::*update)(), const char* what) {
  if (!session.HasDriverCommand(id)) return false;
  TvxGsm& gsm = session.Gsm();
  (gsm.*update)();
  if (const std::string reason = session.NoReplyReason(); !reason.empty())
    throw Failure(std::string("the ") + what + " could not be read: " + reason + ".");
  return !gsm.IsErrorReply(gsm.ReplyLast());
}

// Battery and signal as the device gives them now; a value the device did not
// give is left out instead of showing a made-up 0.
void PrintStatus(Session& session, bool json, bool stamped) {
  TvxGsm& gsm = session.Gsm();
  const bool battery = Read(session, gsmGetBatteryStatus, &TvxGsm::UpdateBatteryInfo, "battery");
  const bool signal = Read(session, gsmGetSignalStatus, &TvxGsm::UpdateSignalInfo, "signal");
  const std::string time = FormatDateTime(vx::Now());
  if (json) {
    JsonWriter j;
    j.BeginObject();
    if (stamped) j.Key("time").String(time);
    j.Key("battery");
    if (battery) {
      j.BeginObject().Key("charging").Bool(gsm.BatteryIsCharging());
      j.Key("level").Int(gsm.BatteryLevel()).EndObject();
    } else {
      j.Null();
    }
    j.Key("signal");
    if (signal) {
      j.BeginObject().Key("quality").Int(gsm.SignalQuality());
      j.Key("max").Int(gsm.SignalQualityMax()).EndObject();
    } else {
      j.Null();
    }
    j.EndObject();
    PrintLine(j.Text());
    return;
  }
  const std::string batteryText = battery ? std::to_string(gsm.BatteryLevel()) + "%" +
                                                (gsm.BatteryIsCharging() ? " (charging)" : "")
                                          : "not reported";
  const std::string signalText =
      signal ? std::to_string(gsm.SignalQuality()) + "/" + std::to_string(gsm.SignalQualityMax())
             : "not reported";
  PrintLine((stamped ? time.substr(11) + "  " : std::string()) + "battery " + batteryText +
            ", signal " + signalText);
}

// A call operation whose outcome the component keeps to itself: the last
// line of its reply tells, OK or a call result such as NO CARRIER.
bool LastReplyOk(TvxGsm& gsm) {
  return vx::gsm::ParseDialReply(gsm.ReplyLast().sData) == vx::gsm::CallEnd::Connected;
}

void PrintCallOutcome(bool json, const char* action, bool ok) {
  if (json) {
    JsonWriter j;
    j.BeginObject().Key("action").String(action).Key("ok").Bool(ok).EndObject();
    PrintLine(j.Text());
  }
}

// One sweep line and its reply for people: the line without its "<cr>", and
// the reply's lines indented under it.
void PrintDiagnostic(const std::string& line, const std::string& reply) {
  std::string command = vx::at::ReplaceAll(line, "<cr>", "", true);
  std::string text = "> " + command;
  for (const std::string& replyLine : vx::SplitLines(reply))
    if (!replyLine.empty() && replyLine != command) text += "\n  " + replyLine;
  PrintLine(text);
}

}  // namespace

int RunStatus(const GlobalOptions& options, Args rawArgs) {
  const CommandArgs args("status", rawArgs, {}, {"--watch"});
  args.Words(0, "status [--watch SECONDS]");
  const std::optional<std::string> watch = args.Value("--watch");
  const long long seconds = watch ? ParseWholeNumber(*watch, 1, 86400, "--watch") : 0;
  Session session(options);
  // Battery and signal need no SIM.
  session.OpenAndInitialise(SimUse::NotNeeded, DetailUse::Needed);
  PrintStatus(session, options.json, watch.has_value());
  vx::Event stop(true);
  std::optional<StopOnSignals> interrupts;
  if (watch) interrupts.emplace(stop);
  // A line that could not be written ends the repetition: nobody reads it.
  while (watch && stdoutFault == 0) {
    vx::WaitProcessing(stop, static_cast<uint32_t>(seconds * 1000),
                       [&] { return !session.Comm().IsOpen(); });
    if (stop.IsSet()) break;
    if (!session.Comm().IsOpen())
      throw Failure("the port " + session.Comm().ComName() + " went away.");
    PrintStatus(session, options.json, true);
  }
  return kExitOk;
}

int RunCall(const GlobalOptions& options, Args rawArgs) {
  const CommandArgs args("call", rawArgs, {}, {});
  const std::string number = args.Words(1, "call NUMBER")[0];
  const std::u16string phone = NumberArgument(number, "NUMBER");
  Session session(options);
  session.OpenAndInitialise();
  session.RequireDriverCommand(gsmCallVoice, "make voice calls");
  TvxGsm& gsm = session.Gsm();
  const bool connected = gsm.MakeCall(phone);
  const vx::gsm::CallEnd end = gsm.LastCallEnd();
  const char* result = vx::gsm::CallEndText(end);
  if (options.json) {
    JsonWriter j;
    j.BeginObject().Key("phone").String(number).Key("connected").Bool(connected);
    j.Key("result");
    end == vx::gsm::CallEnd::NoReply ? j.Null() : j.String(result);
    j.EndObject();
    PrintLine(j.Text());
  } else if (connected) {
    PrintLine("Called " + number + ": the call is up (vxgsm hangup ends it).");
  }
  switch (end) {
    case vx::gsm::CallEnd::Connected:
      return kExitOk;
    case vx::gsm::CallEnd::Error:
      throw Failure("the device refused the call to " + number + ": " +
                    QuotedReply(gsm.ReplyLast().sData) + ".");
    case vx::gsm::CallEnd::NoReply:
      throw Failure("the device did not answer the call to " + number + " within " +
                    std::to_string(gsm.TimeOut()) + " ms.");
    default:
      throw Failure("the call to " + number + " ended: " + result + ".");
  }
}

int RunAnswer(const GlobalOptions& options, Args args) {
  if (!args.empty()) throw UsageError("answer takes no arguments.");
  Session session(options);
  session.OpenAndInitialise();
  session.RequireDriverCommand(gsmCallAnswer, "answer calls");
  session.Gsm().AnswerCall();
  const bool ok = LastReplyOk(session.Gsm());
  PrintCallOutcome(options.json, "answer", ok);
  if (!ok) throw Failure("the device did not answer the call (is it ringing?).");
  if (!options.json) PrintLine("Answered the call.");
  return kExitOk;
}

int RunHangup(const GlobalOptions& options, Args args) {
  if (!args.empty()) throw UsageError("hangup takes no arguments.");
  Session session(options);
  session.OpenAndInitialise();
  session.RequireDriverCommand(gsmCallHungup, "end calls");
  session.Gsm().Hungup();
  const bool ok = LastReplyOk(session.Gsm());
  PrintCallOutcome(options.json, "hangup", ok);
  if (!ok) throw Failure("the device did not end the call.");
  if (!options.json) PrintLine("Hung up.");
  return kExitOk;
}

int DiagnosticLineCount(const TvxGsm& gsm) {
  const auto& commands = gsm.Driver()->slCommands();
  int count = 0;
  for (int k = 0; k < commands.Count(); ++k) count += commands.Objects(k)->idCmd == gsmDiagnostics;
  return count;
}

int RunDiag(const GlobalOptions& givenOptions, Args args) {
  if (!args.empty()) throw UsageError("diag takes no arguments.");
  // The sweep is meant for a report: it always goes to a log file, in the
  // state folder unless --log names another.
  GlobalOptions options = givenOptions;
  if (options.logFile.empty()) options.logFile = vx::StateFolder() + "vxgsm-diag.log";
  Session session(options);
  // A locked SIM is one more thing the sweep is there to show.
  session.OpenAndInitialise(SimUse::NotNeeded, DetailUse::Needed);
  session.RequireDriverCommand(gsmDiagnostics, "run the diagnostic sweep");
  vx::Event stop(true);
  StopOnSignals interrupts(stop);
  TvxGsm& gsm = session.Gsm();
  vx::Event finished(true);
  int lines = 0;
  gsm.SetOnDiagnostic(
      [&](vx::Object*, const std::string& line, const std::string& reply, bool& flBreak) {
        if (line.empty() && reply.empty()) {
          finished.Set();
          return;
        }
        ++lines;
        if (options.json) {
          JsonWriter j;
          j.BeginObject().Key("command").String(line).Key("reply").String(reply).EndObject();
          PrintLine(j.Text());
        } else {
          PrintDiagnostic(line, reply);
        }
        // Ctrl-C, or output nobody can read, ends the sweep after the line that is answered.
        if (stdoutFault != 0) stop.Set();
        if (stop.IsSet()) flBreak = false;
      });
  gsm.RunDiagnostic();
  vx::WaitProcessing(finished, vx::kInfinite,
                     [&] { return !gsm.IsBusy() || !session.Comm().IsOpen(); });
  const std::string log = session.Log()->LogFileName();
  if (!options.json) PrintLine(std::to_string(lines) + " lines sent; the log is " + log + ".");
  // A sweep cut short by a line nobody answered also ends with its end marker:
  // only a sweep that went to its end, or the user's own stop, is a success.
  const bool cut = !finished.IsSet() || gsm.SequenceEnd() != seFinished;
  const bool complete = !cut && lines == DiagnosticLineCount(gsm);
  if (!cut || stop.IsSet()) {
    if (options.json) {
      JsonWriter j;
      j.BeginObject().Key("lines").Int(lines).Key("log").String(log);
      j.Key("complete").Bool(complete).EndObject();
      PrintLine(j.Text());
    }
    return kExitOk;
  }
  throw Failure("the sweep was cut short after " + std::to_string(lines) +
                " lines: " + session.CutShortReason() + " (the log is " + log + ").");
}

}  // namespace vx::cli
