// vxgsm send, list, read, delete and watch: the messages of a device, through
// the GSM component's message operations and events.
#include <unistd.h>

#include <QSocketNotifier>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vxcommlib/gsm/vxgsm_atvalue.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>
#include "cli.h"
#include "cli_json.h"
#include "command_args.h"
#include "session.h"
#include "sms_text.h"
#include "stop_signals.h"
#include "terminal_text.h"

namespace vx::cli {
namespace {

void PrintEntry(const MessageEntry& entry, bool json, const std::string& event = {}) {
  PrintLine(json ? EntryJson(entry, event) : EntryLine(entry));
}

// The memory the command names, or the one the device reads from.
std::string SelectMemory(TvxGsm& gsm, const CommandArgs& args) {
  if (auto memory = args.Value("--memory")) {
    // Memory names are upper case ("SM", "ME"); users may type them either way.
    *memory = vx::Upper(*memory);
    if (const char* fault = vx::gsm::AtValueFault(*memory, false))
      throw UsageError("--memory must not hold " + std::string(fault) + ".");
    gsm.SetMemoryRead(*memory);
  }
  if (gsm.MemoryRead().empty()) gsm.SetMemoryRead("SM");
  return gsm.MemoryRead();
}

int ParseIndex(const std::string& text) {
  return static_cast<int>(ParseInteger(text, 1, 65535, "INDEX"));
}

// What a refusal says: "+CMS ERROR: 500" whether the device gave the whole
// line or only its code.
std::string ErrorText(std::string_view reply) {
  std::string text(vx::Trim(reply));
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos)
    return "+CMS ERROR: " + text;
  return text;
}

// A device without PDU mode refuses the line that selects it, and so every
// read and listing of stored messages, which come only as PDUs here: saying
// so tells more than the missing message would. Empty for other failures.
std::string PduModeRefusal(TvxGsm& gsm) {
  const TATReply& reply = gsm.ReplyLast();
  if (!gsm.IsErrorReply(reply) || reply.idDriverCmd < 0 ||
      reply.idDriverCmd >= gsm.Driver()->slCommands().Count())
    return {};
  static constexpr std::string_view kPduMode = "AT+CMGF=0";
  const std::string& line = gsm.Driver()->GetCommands(reply.idDriverCmd)->fCommand;
  if (!vx::EqualNoCase(std::string_view(line).substr(0, kPduMode.size()), kPduMode)) return {};
  return "the device refused PDU mode (" + std::string(kPduMode) + ": " +
         std::string(vx::Trim(reply.sData)) + "), in which stored messages are read.";
}

// ---------------------------------------------------------------------------
// send

void PrintSent(const std::string& number, const std::vector<int>& refs, bool json) {
  if (json) {
    JsonWriter j;
    j.BeginObject();
    j.Key("phone").String(number);
    j.Key("parts").Int(static_cast<long long>(refs.size()));
    j.Key("refs").BeginArray();
    for (int ref : refs) j.Int(ref);
    j.EndArray();
    j.EndObject();
    PrintLine(j.Text());
    return;
  }
  std::string list;
  for (int ref : refs) list += (list.empty() ? "" : ", ") + std::to_string(ref);
  if (refs.size() == 1)
    PrintLine("Sent to " + number + ", reference " + list + ".");
  else
    PrintLine("Sent to " + number + " in " + std::to_string(refs.size()) + " parts, references " +
              list + ".");
}

}  // namespace

int RunSend(const GlobalOptions& options, Args rawArgs) {
  const CommandArgs args("send", rawArgs, {"--report", "--flash"}, {"--coding"});
  const auto& words =
      args.Words(2, "send NUMBER TEXT [--report] [--flash] [--coding auto|7bit|8bit|ucs2]");
  const std::u16string number = Utf16Argument(words[0], "NUMBER");
  if (number.empty() || !IsPhoneNumber(number))
    throw UsageError("NUMBER must be digits with an optional leading +, not \"" + words[0] + "\".");
  TvxPduSms sms(false);
  sms.SetPhone(number);
  sms.SetAutoCutText(true);
  sms.SetCoding(ParseCoding(args.Value("--coding").value_or("auto")));
  sms.SetAlert(args.Has("--flash"));
  sms.SetConfirm(args.Has("--report"));
  sms.SetDateTime(vx::Now());
  sms.SetText(Utf16Argument(words[1], "TEXT"));
  if (sms.PartCount() > vx::kMaxPduParts)
    throw Failure("the text needs " + std::to_string(sms.PartCount()) + " parts, more than the " +
                  std::to_string(vx::kMaxPduParts) + " a message can have.");

  Session session(options);
  session.OpenAndInitialise();
  session.RequireDriverCommand(gsmSendSMSPdu, "send messages");
  TvxGsm& gsm = session.Gsm();
  std::vector<int> refs;
  std::string refusal;
  gsm.SetOnSmsSent(
      [&refs](vx::Object*, const std::string&, int ref, TvxPduSms*) { refs.push_back(ref); });
  gsm.SetOnGsmError([&refusal](vx::Object*, const std::string& text) { refusal = text; });
  gsm.SmsSend(sms);
  const bool confirmed = gsm.SmsSendWait();
  // The parts that went out are named: a resend of the whole would repeat them.
  const std::string parts = gsm.SmsSendPartsText();
  const bool partWay = std::any_of(
      gsm.SmsSendParts().begin(), gsm.SmsSendParts().end(), [](const TvxSmsPartOutcome& p) {
        return p.fate == TvxSmsPartFate::Confirmed || p.fate == TvxSmsPartFate::Written;
      });
  if (!confirmed && !refusal.empty())
    throw Failure("the message to " + words[0] + " was refused: " + ErrorText(refusal) +
                  (partWay ? " (" + parts + ")." : "."));
  if (!confirmed)
    throw Failure("the device did not confirm the message to " + words[0] + " in time" +
                  (parts.empty() ? "." : ": " + parts + "."));
  PrintSent(words[0], refs, options.json);
  return kExitOk;
}

// ---------------------------------------------------------------------------
// list

namespace {

TSmsStatus ParseStatus(const std::string& value) {
  static const std::pair<const char*, TSmsStatus> kStatuses[] = {{"unread", ssUnRead},
                                                                 {"read", ssRead},
                                                                 {"unsent", ssUnSent},
                                                                 {"sent", ssSent},
                                                                 {"all", ssAll}};
  for (const auto& [name, status] : kStatuses)
    if (value == name) return status;
  throw UsageError("--status must be unread, read, unsent, sent or all, not \"" + value + "\".");
}

int LowestIndex(const MessageEntry& e) {
  return e.indexes.empty() ? 0 : *std::min_element(e.indexes.begin(), e.indexes.end());
}

// A second copy of a part already held: shown on its own, so that its
// storage place is not hidden.
vx::SmsAssembly::Message LoneMessage(vx::SmsAssembly::Part part) {
  vx::SmsAssembly::Message m;
  m.sender = part.sms.Phone();
  m.ref = part.sms.PartId();
  m.count = part.sms.PartCount();
  m.parts.resize(static_cast<size_t>(m.count));
  m.parts[static_cast<size_t>(part.sms.PartNumber() - 1)] = std::move(part);
  return m;
}

}  // namespace

int RunList(const GlobalOptions& options, Args rawArgs) {
  const CommandArgs args("list", rawArgs, {}, {"--status", "--memory"});
  args.Words(0, "list [--status unread|read|unsent|sent|all] [--memory M]");
  const TSmsStatus status = ParseStatus(args.Value("--status").value_or("all"));
  Session session(options);
  session.OpenAndInitialise();
  session.RequireDriverCommand(gsmSMSList, "list messages");
  TvxGsm& gsm = session.Gsm();
  const std::string memory = SelectMemory(gsm, args);

  vx::SmsAssembly assembly;
  std::vector<vx::SmsAssembly::Message> messages;
  int received = 0;
  gsm.SetOnSmsListItem([&](vx::Object*, const std::string&, int index, TvxPduSms* sms) {
    if (!sms) return;
    ++received;
    vx::SmsAssembly::Part part;
    part.sms = *sms;
    part.index = index;
    part.status = gsm.LastSmsStatus();
    vx::SmsAssembly::AddResult added = assembly.Add(part);
    if (added.message)
      messages.push_back(std::move(*added.message));
    else if (added.outcome == vx::SmsAssembly::Outcome::Duplicate)
      messages.push_back(LoneMessage(std::move(part)));
  });
  gsm.SmsList(true, status);
  if (const std::string refusal = PduModeRefusal(gsm); !refusal.empty()) throw Failure(refusal);
  if (gsm.SequenceEnd() == seError)
    throw Failure("the device refused to list memory " + memory + ": " +
                  std::string(vx::Trim(gsm.ReplyLast().sData)) + ".");
  // What came of a listing cut short is no listing of the memory.
  if (gsm.SequenceEnd() != seFinished)
    throw Failure("the listing of memory " + memory + " was cut short after " +
                  std::to_string(received) + (received == 1 ? " message: " : " messages: ") +
                  session.CutShortReason() + ".");
  // Parts whose siblings are not stored are shown with the gaps marked.
  for (vx::SmsAssembly::Message& m : assembly.TakeAll()) messages.push_back(std::move(m));

  std::vector<MessageEntry> entries;
  entries.reserve(messages.size());
  for (const auto& m : messages) entries.push_back(EntryOf(m, memory));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return LowestIndex(a) < LowestIndex(b); });
  for (const MessageEntry& e : entries) PrintEntry(e, options.json);
  if (!options.json && entries.empty()) PrintLine("No messages in " + memory + ".");
  return kExitOk;
}

// ---------------------------------------------------------------------------
// read, delete

int RunRead(const GlobalOptions& options, Args rawArgs) {
  const CommandArgs args("read", rawArgs, {}, {"--memory"});
  const int index = ParseIndex(args.Words(1, "read INDEX [--memory M]")[0]);
  Session session(options);
  session.OpenAndInitialise();
  session.RequireDriverCommand(gsmSMSReadPDU, "read messages");
  TvxGsm& gsm = session.Gsm();
  const std::string memory = SelectMemory(gsm, args);
  const TvxPduSms& sms = gsm.SmsGet(index);
  // An empty message is also what a read nobody answered leaves.
  if (const std::string reason = session.NoReplyReason(); sms.IsEmpty() && !reason.empty())
    throw Failure("message " + std::to_string(index) + " of memory " + memory +
                  " could not be read: " + reason + ".");
  if (const std::string refusal = PduModeRefusal(gsm); sms.IsEmpty() && !refusal.empty())
    throw Failure(refusal);
  if (sms.IsEmpty())
    throw Failure("there is no message at index " + std::to_string(index) + " of memory " + memory +
                  ".");
  PrintEntry(EntryOfPart(sms, index, gsm.LastSmsStatus(), memory), options.json);
  return kExitOk;
}

int RunDelete(const GlobalOptions& options, Args rawArgs) {
  const CommandArgs args("delete", rawArgs, {}, {"--memory"});
  const int index = ParseIndex(args.Words(1, "delete INDEX [--memory M]")[0]);
  Session session(options);
  session.OpenAndInitialise();
  session.RequireDriverCommand(gsmSMSDelete, "delete messages");
  TvxGsm& gsm = session.Gsm();
  const std::string memory = SelectMemory(gsm, args);
  if (!gsm.SmsDelete(index))
    throw Failure("the device did not delete message " + std::to_string(index) + " of memory " +
                  memory + ".");
  if (options.json) {
    JsonWriter j;
    j.BeginObject().Key("deleted").Int(index).Key("memory").String(memory).EndObject();
    PrintLine(j.Text());
  } else {
    PrintLine("Deleted message " + std::to_string(index) + " of memory " + memory + ".");
  }
  return kExitOk;
}

// ---------------------------------------------------------------------------
// watch

namespace {

// With --sim the phone is inside the tool, so its control lines ("sms NUMBER
// TEXT", "ring NUMBER", ...) come from stdin; the answers go to stderr, so
// that stdout stays the stream of what arrives.
class SimControlFromStdin {
 public:
  explicit SimControlFromStdin(vx::sim::PtyPhone& phone)
      : phone_(phone), notifier_(STDIN_FILENO, QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { ReadLines(); });
  }

 private:
  void ReadLines() {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      // The end of the input ends the control lines, not the watch.
      notifier_.setEnabled(false);
      return;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      const vx::sim::ControlResult r =
          phone_.With([&](vx::sim::Phone& p) { return vx::sim::RunControl(p, line); });
      if (!r.message.empty())
        std::fprintf(stderr, "%s%s", r.message.c_str(), r.message.back() == '\n' ? "" : "\n");
    }
  }

  vx::sim::PtyPhone& phone_;
  QSocketNotifier notifier_;
  std::string pending_;
};

// What the simulated network says first, so that a watch on the phone inside
// the tool shows a message arriving at once.
constexpr char16_t kSimGreeting[] =
    u"Welcome to the simulated phone. Type control lines here, such as: sms +4912345 Hello "
    u"(help lists them).";

TgsmNewSmsMode ParseMode(const std::string& value) {
  if (value == "notify") return nsmNotifyOnly;
  if (value == "direct") return nsmSkipSave;
  if (value == "read") return nsmRead;
  throw UsageError("--mode must be notify, direct or read, not \"" + value + "\".");
}

// Prints what arrives and counts the messages; long ones are joined first.
class Watcher {
 public:
  Watcher(TvxGsm& gsm, bool json, long long count, vx::Event& stop)
      : gsm_(gsm), json_(json), count_(count), stop_(stop) {}

  void OnMessage(const std::string& memory, int index, TvxPduSms* sms) {
    if (Done()) return;
    if (!sms || sms->IsEmpty()) {
      // Only announced: the device stored it at memory and index.
      Notice("stored", memory + " " + std::to_string(index),
             [&](JsonWriter& j) { j.Key("memory").String(memory).Key("index").Int(index); });
      Counted();
      return;
    }
    vx::SmsAssembly::Part part;
    part.sms = *sms;
    part.index = index;
    part.status = memory.empty() ? -1 : gsm_.LastSmsStatus();
    if (sms->Incoming() && sms->Report()) {
      PrintEntry(EntryOfPart(part.sms, index, part.status, memory), json_, "status_report");
      Counted();
      return;
    }
    vx::SmsAssembly::AddResult added = assembly_.Add(std::move(part));
    if (!added.message) return;
    PrintEntry(EntryOf(*added.message, memory), json_, "message");
    Counted();
  }

  // The caller's number (+CLIP), or what a ring line says instead (the call
  // type of +CRING).
  void OnRing(const std::string& caller) {
    if (Done()) return;
    const bool number = !caller.empty() && IsPhoneNumber(vx::Utf8ToUtf16(caller));
    Notice("ring", caller,
           [&](JsonWriter& j) { j.Key(number ? "number" : "text").String(caller); });
  }
  void OnError(const std::string& text) {
    if (Done()) return;
    const std::string error = ErrorText(text);
    Notice("error", error, [&](JsonWriter& j) { j.Key("text").String(error); });
  }
  void OnUnsolicited(const std::string& text) {
    if (Done()) return;
    const std::string line(vx::Trim(text));
    Notice("unsolicited", line, [&](JsonWriter& j) { j.Key("text").String(line); });
  }

  // Whatever is still incomplete is shown with its gaps, never dropped.
  void Finish(const std::string& memory) {
    for (const auto& m : assembly_.TakeAll())
      PrintEntry(EntryOf(m, memory), json_, "incomplete_message");
  }

 private:
  void Counted() {
    if (count_ > 0 && ++seen_ >= count_) stop_.Set();
  }
  // Events handled after the end was asked for, in the same turn of the loop,
  // are not shown: --count N shows N messages.
  bool Done() const { return stop_.IsSet(); }

  // One line: "EVENT: TEXT" for people, {"event":EVENT, fields...} in JSON.
  void Notice(const std::string& event, const std::string& text,
              const std::function<void(JsonWriter&)>& fields) {
    if (!json_) {
      PrintLine(event + ": " + TerminalText(text));
      return;
    }
    JsonWriter j;
    j.BeginObject().Key("event").String(event);
    fields(j);
    j.EndObject();
    PrintLine(j.Text());
  }

  TvxGsm& gsm_;
  const bool json_;
  const long long count_;
  long long seen_ = 0;
  vx::Event& stop_;
  vx::SmsAssembly assembly_;
};

}  // namespace

int RunWatch(const GlobalOptions& options, Args rawArgs) {
  const CommandArgs args("watch", rawArgs, {}, {"--mode", "--count"});
  args.Words(0, "watch [--mode notify|direct|read] [--count N]");
  const std::string modeName = args.Value("--mode").value_or("direct");
  const TgsmNewSmsMode mode = ParseMode(modeName);
  const long long count =
      args.Has("--count") ? ParseInteger(*args.Value("--count"), 1, 1000000000, "--count") : 0;

  vx::Event stop(true);
  StopOnSignals interrupts(stop);
  Session session(options);
  TvxGsm& gsm = session.Gsm();
  Watcher watcher(gsm, options.json, count, stop);
  gsm.SetOnSmsReceived([&watcher](vx::Object*, const std::string& memory, int index,
                                  TvxPduSms* sms) { watcher.OnMessage(memory, index, sms); });
  gsm.SetOnRing([&watcher](vx::Object*, const std::string& number) { watcher.OnRing(number); });
  gsm.SetOnGsmError([&watcher](vx::Object*, const std::string& text) { watcher.OnError(text); });
  gsm.SetOnUnsolicited(
      [&watcher](vx::Object*, const std::string& text) { watcher.OnUnsolicited(text); });
  // The port is not open yet: the mode is only stored, and the
  // initialisation sends the routing that goes with it.
  gsm.SetNewSmsMode(mode);
  session.OpenAndInitialise();
  // Scripts start sending once they read this line: from now on nothing is missed.
  if (options.json) {
    JsonWriter j;
    j.BeginObject().Key("event").String("watching").Key("mode").String(modeName).EndObject();
    PrintLine(j.Text());
  } else {
    PrintLine("Watching in " + modeName + " mode; Ctrl-C ends.");
  }
  std::unique_ptr<SimControlFromStdin> control;
  if (vx::sim::PtyPhone* phone = session.SimulatedPhone()) {
    control = std::make_unique<SimControlFromStdin>(*phone);
    phone->With([](vx::sim::Phone& p) { p.DeliverSms(u"+10000", kSimGreeting); });
  }
  vx::WaitProcessing(stop, vx::kInfinite, [&] { return !session.Comm().IsOpen(); });
  watcher.Finish(gsm.MemoryRead());
  if (!stop.IsSet()) throw Failure("the port " + session.Comm().ComName() + " went away.");
  return kExitOk;
}

}  // namespace vx::cli
