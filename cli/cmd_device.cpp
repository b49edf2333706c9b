// The commands that show what a device is and pass raw commands to it.
#include <cstdio>
#include <string>

#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>
#include "cli.h"
#include "cli_json.h"
#include "session.h"

namespace vx::cli {
namespace {

std::string Utf8(const std::u16string& s) {
  return vx::Utf16ToUtf8(s);
}

// A count the device did not give is -1.
std::string Count(int value) {
  // An unknown count shows as ?, so a known used count with an unknown total reads 3/?.
  return value < 0 ? "?" : std::to_string(value);
}

// A memory with no name shows as a single -, whatever its counts; a named one reads, for example,
// SM 5/20.
std::string MemoryText(const std::string& name, int used, int total) {
  return name.empty() ? "-" : name + " " + Count(used) + "/" + Count(total);
}

// Gives one line in the order read, write, receive, for example: read SM 5/20, write SM 5/20,
// receive -. The receive memory is the component's special memory.
std::string MemoriesText(const TvxGsm& gsm) {
  return "read " + MemoryText(gsm.MemoryRead(), gsm.MemReadUsed(), gsm.MemReadTotal()) +
         ", write " + MemoryText(gsm.MemoryWrite(), gsm.MemWriteUsed(), gsm.MemWriteTotal()) +
         ", receive " + MemoryText(gsm.MemorySpecial(), gsm.MemSpecUsed(), gsm.MemSpecTotal());
}

// {"read":{"name","used","total"},"write":...,"receive":...}; a count the
// device did not give is null, and so is a memory it did not name.
void MemoriesJson(JsonWriter& j, const TvxGsm& gsm) {
  const auto memory = [&j](const char* key, const std::string& name, int used, int total) {
    // A memory the device named none for is no memory called "".
    if (name.empty()) {
      j.Key(key).Null();
      return;
    }
    j.Key(key).BeginObject();
    j.Key("name").String(name);
    j.Key("used");
    // The conditional only picks which writer call runs; each returns the writer, and that result
    // is discarded.
    used < 0 ? j.Null() : j.Int(used);
    j.Key("total");
    total < 0 ? j.Null() : j.Int(total);
    j.EndObject();
  };
  j.BeginObject();
  memory("read", gsm.MemoryRead(), gsm.MemReadUsed(), gsm.MemReadTotal());
  memory("write", gsm.MemoryWrite(), gsm.MemWriteUsed(), gsm.MemWriteTotal());
  memory("receive", gsm.MemorySpecial(), gsm.MemSpecUsed(), gsm.MemSpecTotal());
  j.EndObject();
}

// The device's own text, or null when it gave none.
void TextOrNull(JsonWriter& j, const char* key, const std::u16string& value) {
  j.Key(key);
  value.empty() ? j.Null() : j.String(value);
}

void PrintInfo(Session& session, bool json) {
  TvxGsm& gsm = session.Gsm();
  const std::string port = session.Comm().ComName();
  const std::string driver = Utf8(gsm.Driver()->Caption());
  const std::string pin = TvxGsm::PinStatusName(gsm.PINStatus());
  // The component keeps 0 for a value its initialisation did not read.
  const bool battery = session.InitBatteryGiven();
  const bool signal = session.InitSignalGiven();
  // The JSON branch returns early, so the text rows below are printed only without the json
  // option; where the text form shows -, JSON gives null.
  if (json) {
    JsonWriter j;
    j.BeginObject();
    j.Key("port").String(port);
    j.Key("driver").String(driver);
    TextOrNull(j, "manufacturer", gsm.DeviceManufacturer());
    TextOrNull(j, "model", gsm.DeviceName());
    TextOrNull(j, "revision", gsm.DeviceVersion());
    TextOrNull(j, "imei", gsm.DeviceIMEI());
    TextOrNull(j, "imsi", gsm.DeviceIMSI());
    j.Key("pin_status").String(pin);
    j.Key("memories");
    MemoriesJson(j, gsm);
    j.Key("battery");
    // Battery and signal are written only when the session reports that initialisation gave them,
    // because their stored 0 would otherwise pass for a real reading.
    if (battery) {
      j.BeginObject();
      j.Key("charging").Bool(gsm.BatteryIsCharging());
      j.Key("level").Int(gsm.BatteryLevel());
      j.EndObject();
    } else {
      j.Null();
    }
    j.Key("signal");
    if (signal) {
      j.BeginObject();
      j.Key("quality").Int(gsm.SignalQuality());
      j.Key("max").Int(gsm.SignalQualityMax());
      j.EndObject();
    } else {
      j.Null();
    }
    j.EndObject();
    std::printf("%s\n", j.Text().c_str());
    return;
  }
  // Labels are padded to 13 columns so the values line up. An empty value prints as -, which is
  // why the battery and signal rows pass an empty string when the value was not given.
  const auto row = [](const char* label, const std::string& value) {
    std::printf("%-13s %s\n", label, value.empty() ? "-" : value.c_str());
  };
  row("Port:", port);
  row("Driver:", driver);
  row("Manufacturer:", Utf8(gsm.DeviceManufacturer()));
  row("Model:", Utf8(gsm.DeviceName()));
  row("Revision:", Utf8(gsm.DeviceVersion()));
  row("IMEI:", Utf8(gsm.DeviceIMEI()));
  row("IMSI:", Utf8(gsm.DeviceIMSI()));
  row("PIN status:", pin);
  row("Memories:", MemoriesText(gsm));
  // A charging reading prints, for example, as 80% (on external power).
  row("Battery:", battery ? std::to_string(gsm.BatteryLevel()) + "%" +
                                (gsm.BatteryIsCharging() ? " (on external power)" : "")
                          : std::string());
  row("Signal:",
      signal ? std::to_string(gsm.SignalQuality()) + "/" + std::to_string(gsm.SignalQualityMax())
             : std::string());
}

// The reply as lines: the echo of the command and the blank lines between
// result codes dropped.
std::string ReplyText(const std::string& reply, const std::string& command) {
  std::string out;
  // Only lines exactly equal to the command are dropped as its echo. For lines AT+CSQ, an empty
  // line, +CSQ: 20,99, an empty line and OK, the result is +CSQ: 20,99 and OK joined by one
  // newline, with no trailing newline.
  for (const std::string& line : vx::SplitLines(reply))
    if (!line.empty() && line != command) out += (out.empty() ? "" : "\n") + line;
  return out;
}

}  // namespace

int RunInfo(const GlobalOptions& options, Args args) {
  // Arguments are checked before the Session is made, so bad usage fails before any port is opened
  // here.
  if (!args.empty()) throw UsageError("info takes no arguments.");
  Session session(options);
  // A locked SIM is what info is there to show.
  session.OpenAndInitialise(SimUse::NotNeeded, DetailUse::Needed);
  PrintInfo(session, options.json);
  return kExitOk;
}

int RunMemory(const GlobalOptions& options, Args args) {
  if (!args.empty()) throw UsageError("memory takes no arguments.");
  Session session(options);
  session.OpenAndInitialise();
  TvxGsm& gsm = session.Gsm();
  // Without the set the counts stay what nothing reported: no made-up zeros.
  session.RequireDriverCommand(gsmSetSMSMem, "report the message memories");
  // The memories are asked for again, and the result is checked twice before printing: first for
  // no reply at all, then for an error reply.
  gsm.UpdateMemoryState();
  // Else the counts shown would be the initialisation's, passing for current.
  if (const std::string reason = session.NoReplyReason(); !reason.empty())
    throw Failure("the message memories could not be read: " + reason + ".");
  if (gsm.IsErrorReply(gsm.ReplyLast()))
    throw Failure("the message memories could not be read: the device answered " +
                  QuotedReply(gsm.ReplyLast().sData) + ".");
  if (options.json) {
    JsonWriter j;
    MemoriesJson(j, gsm);
    std::printf("%s\n", j.Text().c_str());
  } else {
    std::printf("%s\n", MemoriesText(gsm).c_str());
  }
  return kExitOk;
}

int RunDrivers(const GlobalOptions& options, Args args) {
  if (!args.empty()) throw UsageError("drivers takes no arguments.");
  // No Session is made, so drivers needs no port or device.
  TvxGsm gsm(nullptr);
  if (options.json) {
    // A stream: one object per line.
    for (int i = 0; i < gsm.DriverCount(); ++i) {
      JsonWriter j;
      j.BeginObject();
      j.Key("index").Int(i);
      j.Key("caption").String(gsm.GetDriver(i)->Caption());
      j.EndObject();
      std::printf("%s\n", j.Text().c_str());
    }
  } else {
    // The index is right-aligned in two columns, for example " 3  " followed by the caption.
    for (int i = 0; i < gsm.DriverCount(); ++i)
      std::printf("%2d  %s\n", i, Utf8(gsm.GetDriver(i)->Caption()).c_str());
  }
  return kExitOk;
}

int RunAt(const GlobalOptions& options, Args args) {
  // An empty string counts as missing, so exactly one non-empty command is required.
  if (args.size() != 1 || args[0].empty())
    throw UsageError("at takes one command, for example: vxgsm --sim at AT+CSQ");
  const std::string& command = args[0];
  Session session(options);
  session.OpenRaw();
  TvxGsm& gsm = session.Gsm();
  // The carriage return ends the command line. An empty reply is taken to mean that no final
  // result came within the time-out.
  const std::string reply = gsm.CmdSendAndWaitResult(command + "\r");
  const bool answered = !reply.empty();
  // ok requires a reply that is not an error, so a time-out is never ok.
  const bool ok = answered && !gsm.IsErrorReply(gsm.ReplyLast());
  const std::string text = ReplyText(reply, command);
  // JSON output is always printed, with timed_out set when there was no reply; the text form
  // prints the reply only when there was one.
  if (options.json) {
    JsonWriter j;
    j.BeginObject();
    j.Key("command").String(command);
    j.Key("reply").String(text);
    j.Key("ok").Bool(ok);
    j.Key("timed_out").Bool(!answered);
    j.EndObject();
    std::printf("%s\n", j.Text().c_str());
  } else if (answered) {
    std::printf("%s\n", text.c_str());
  }
  // Diagnostics go to stderr so that stdout carries only the reply or the JSON; both a time-out
  // and a refusal exit with kExitFailed.
  if (!answered)
    std::fprintf(stderr, "vxgsm: no final reply to %s within %u ms.\n", command.c_str(),
                 gsm.TimeOut());
  else if (!ok)
    std::fprintf(stderr, "vxgsm: the device refused %s.\n", command.c_str());
  return ok ? kExitOk : kExitFailed;
}

}  // namespace vx::cli
