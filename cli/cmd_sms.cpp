// vxgsm send, list, read, delete and watch: the messages of a device, through
// the GSM component's message operations and events.
#include <signal.h>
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

// The memory --memory names, checked and in upper case; nothing without it.
std::optional<std::string> NamedMemory(const CommandArgs& args) {
  auto memory = args.Value("--memory");
  if (!memory) return std::nullopt;
  // Memory names are upper case ("SM", "ME"); users may type them either way.
  *memory = vx::Upper(*memory);
  if (const char* fault = vx::gsm::AtValueFault(*memory, false))
    throw UsageError("--memory must not hold " + std::string(fault) + ".");
  return memory;
}

bool IsMemoryName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The memories of the first list of a "+CPMS: (...),(...)" reply: the ones
// messages can be read from. Empty when the reply has no such list.
std::vector<std::string> ReadableMemories(const std::string& reply) {
  std::vector<std::string> names;
  const size_t tag = reply.find("+CPMS:");
  if (tag == std::string::npos) return names;
  const size_t open = reply.find('(', tag);
  const size_t close = reply.find(')', open);
  if (open == std::string::npos || close == std::string::npos) return names;
  std::string_view list = std::string_view(reply).substr(open + 1, close - open - 1);
  for (size_t start = 0; start <= list.size();) {
    const size_t comma = std::min(list.find(',', start), list.size());
    std::string name =
        vx::Upper(std::string(vx::Trim(vx::Trim(list.substr(start, comma - start)), '"')));
    if (IsMemoryName(name)) names.push_back(std::move(name));
    start = comma + 1;
  }
  return names;
}

// Where the command looks: the memory --memory names, else every message
// memory the device has, as it lists them (the driver's list for a device
// that does not say), so that no message is left out because another
// program left the read memory elsewhere. "MT" is the SIM and the phone
// memory seen as one: with both listed on their own it would show every
// message twice.
std::vector<std::string> MessageMemories(TvxGsm& gsm, const CommandArgs& args) {
  if (auto memory = NamedMemory(args)) return {*memory};
  std::vector<std::string> names;
  const std::string reply = gsm.CmdSendAndWaitResult("AT+CPMS=?\r");
  if (!reply.empty() && !gsm.IsErrorReply(gsm.ReplyLast())) names = ReadableMemories(reply);
  if (names.empty())
    for (const std::string& name : gsm.MemTypesRead())
      if (IsMemoryName(name)) names.push_back(name);
  if (names.empty()) names.push_back(gsm.MemoryRead().empty() ? "SM" : gsm.MemoryRead());
  std::vector<std::string> unique;
  for (const std::string& name : names)
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(name);
  const auto has = [&unique](const char* name) {
    return std::find(unique.begin(), unique.end(), name) != unique.end();
  };
  if (has("SM") && has("ME"))
    unique.erase(std::remove(unique.begin(), unique.end(), "MT"), unique.end());
  return unique;
}

// "SM", "ME or SM", "ME, SM or BM".
std::string MemoryNames(const std::vector<std::string>& names, const char* last = " or ") {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
  return out;
}

int ParseIndex(const std::string& text) {
  return static_cast<int>(ParseWholeNumber(text, 1, 65535, "INDEX"));
}

// What a refusal says: "+CMS ERROR: 500" whether the device gave the whole
// line or only its code.
std::string ErrorText(std::string_view reply) {
  std::string text = QuotedReply(reply);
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
  return "the device refused PDU mode (" + std::string(kPduMode) + ": " + QuotedReply(reply.sData) +
         "), in which stored messages are read.";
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
  const std::u16string number = NumberArgument(words[0], "NUMBER");
  TvxPduSms sms(false);
  sms.SetPhone(number);
  sms.SetAutoCutText(true);
  const TvxPduCoding coding = ParseCoding(args.Value("--coding").value_or("auto"));
  const std::u16string text = Utf16Argument(words[1], "TEXT");
  RequireCodingFits(text, coding);
  sms.SetCoding(coding);
  sms.SetAlert(args.Has("--flash"));
  sms.SetConfirm(args.Has("--report"));
  sms.SetDateTime(vx::Now());
  sms.SetText(text);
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

// Where a listed part is stored: the memory's place in the list of memories
// and the index there. Parts carry the number of their place (from 1) as
// their index through the assembly, which keeps one assembly over every memory.
struct Place {
  size_t memory = 0;
  int index = 0;
  bool operator<(const Place& other) const {
    return memory != other.memory ? memory < other.memory : index < other.index;
  }
};

// Turns the place numbers of a listed entry back into indexes, with the
// memory of each (an entry whose parts lie in more than one memory names
// each); gives the lowest place, by which entries are ordered.
Place PlaceEntry(MessageEntry& e, const std::vector<Place>& places,
                 const std::vector<std::string>& memories) {
  std::vector<std::string> names;
  std::vector<int> indexes;
  Place lowest{memories.size(), 0};
  for (int number : e.indexes) {
    const Place& place = places[static_cast<size_t>(number - 1)];
    lowest = std::min(lowest, place);
    // Index 0 is no place a message can be read from again.
    if (place.index <= 0) continue;
    names.push_back(memories[place.memory]);
    indexes.push_back(place.index);
  }
  e.indexes = std::move(indexes);
  if (names.empty()) return lowest;
  if (std::all_of(names.begin(), names.end(), [&](const auto& n) { return n == names[0]; }))
    e.memory = names[0];
  else
    e.memories = std::move(names);
  return lowest;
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
  const std::vector<std::string> memories = MessageMemories(gsm, args);

  // One assembly over every memory: the parts of a long message may have
  // landed in two of them.
  vx::SmsAssembly assembly;
  std::vector<vx::SmsAssembly::Message> messages;
  std::vector<Place> places;
  size_t ordinal = 0;
  int received = 0;
  Progress progress(options.json);
  gsm.SetOnSmsListItem([&](vx::Object*, const std::string&, int index, TvxPduSms* sms) {
    if (!sms) return;
    ++received;
    progress.Show("Listing " + memories[ordinal] + ": " + std::to_string(received));
    vx::SmsAssembly::Part part;
    part.sms = *sms;
    places.push_back({ordinal, index});
    part.index = static_cast<int>(places.size());
    part.status = gsm.LastSmsStatus();
    vx::SmsAssembly::AddResult added = assembly.Add(part);
    if (added.message)
      messages.push_back(std::move(*added.message));
    else if (added.outcome == vx::SmsAssembly::Outcome::Duplicate)
      messages.push_back(LoneMessage(std::move(part)));
  });
  for (; ordinal < memories.size(); ++ordinal) {
    const std::string& memory = memories[ordinal];
    gsm.SetMemoryRead(memory);
    received = 0;
    gsm.SmsList(true, status);
    if (const std::string refusal = PduModeRefusal(gsm); !refusal.empty()) throw Failure(refusal);
    if (gsm.SequenceEnd() == seError)
      throw Failure("the device refused to list memory " + memory + ": " +
                    QuotedReply(gsm.ReplyLast().sData) + ".");
    // What came of a listing cut short is no listing of the memory.
    if (gsm.SequenceEnd() != seFinished)
      throw Failure("the listing of memory " + memory + " was cut short after " +
                    std::to_string(received) + (received == 1 ? " message: " : " messages: ") +
                    session.CutShortReason() + ".");
  }
  progress.Clear();
  // Parts whose siblings are not stored are shown with the gaps marked.
  for (vx::SmsAssembly::Message& m : assembly.TakeAll()) messages.push_back(std::move(m));

  std::vector<std::pair<Place, MessageEntry>> entries;
  entries.reserve(messages.size());
  for (const auto& m : messages) {
    MessageEntry e = EntryOf(m, {});
    const Place lowest = PlaceEntry(e, places, memories);
    entries.emplace_back(lowest, std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [place, e] : entries) PrintEntry(e, options.json);
  if (!options.json && entries.empty()) PrintLine("No messages in " + MemoryNames(memories) + ".");
  return kExitOk;
}

// ---------------------------------------------------------------------------
// read, delete

namespace {

// The memory that holds a message at `index`: the one --memory names, the
// only one there is, or the only one of the device's memories with a message
// there. Reading is the only way to find out, so looking marks an unread
// message read, as reading it would. Throws UsageError when several hold one.
struct Found {
  std::string memory;
  std::optional<TvxPduSms> sms;  // read while looking; empty when not looked at
  int status = -1;               // its storage status, when read
};

// The message at index of memory, read; empty (not read) when there is none.
// A read the device did not answer, or a device without PDU mode, fails: an
// empty message is also what they leave.
Found ReadAt(Session& session, const std::string& memory, int index) {
  TvxGsm& gsm = session.Gsm();
  gsm.SetMemoryRead(memory);
  const TvxPduSms& sms = gsm.SmsGet(index);
  if (!sms.IsEmpty()) return {memory, sms, gsm.LastSmsStatus()};
  if (const std::string reason = session.NoReplyReason(); !reason.empty())
    throw Failure("message " + std::to_string(index) + " of memory " + memory +
                  " could not be read: " + reason + ".");
  if (const std::string refusal = PduModeRefusal(gsm); !refusal.empty()) throw Failure(refusal);
  return {memory, std::nullopt};
}

Found FindMessage(Session& session, const CommandArgs& args, int index) {
  TvxGsm& gsm = session.Gsm();
  const std::vector<std::string> memories = MessageMemories(gsm, args);
  if (memories.size() == 1) return {memories[0], std::nullopt};
  if (!session.HasDriverCommand(gsmSMSReadPDU))
    throw UsageError("the driver " + vx::Utf16ToUtf8(gsm.Driver()->Caption()) +
                     " cannot read messages to find index " + std::to_string(index) +
                     "; name its memory with --memory (" + MemoryNames(memories) + ").");
  std::vector<Found> holding;
  for (const std::string& memory : memories)
    if (Found found = ReadAt(session, memory, index); found.sms)
      holding.push_back(std::move(found));
  if (holding.empty())
    throw Failure("there is no message at index " + std::to_string(index) + " of memory " +
                  MemoryNames(memories) + ".");
  if (holding.size() > 1) {
    std::vector<std::string> names;
    names.reserve(holding.size());
    for (const Found& f : holding) names.push_back(f.memory);
    throw UsageError("a message at index " + std::to_string(index) + " is in " +
                     MemoryNames(names, " and ") + "; name one with --memory.");
  }
  gsm.SetMemoryRead(holding[0].memory);
  return std::move(holding[0]);
}

}  // namespace

int RunRead(const GlobalOptions& options, Args rawArgs) {
  const CommandArgs args("read", rawArgs, {}, {"--memory"});
  const int index = ParseIndex(args.Words(1, "read INDEX [--memory M]")[0]);
  Session session(options);
  session.OpenAndInitialise();
  session.RequireDriverCommand(gsmSMSReadPDU, "read messages");
  Found found = FindMessage(session, args, index);
  const std::string memory = found.memory;
  if (!found.sms) found = ReadAt(session, memory, index);
  if (!found.sms)
    throw Failure("there is no message at index " + std::to_string(index) + " of memory " + memory +
                  ".");
  PrintEntry(EntryOfPart(*found.sms, index, found.status, memory), options.json);
  return kExitOk;
}

int RunDelete(const GlobalOptions& options, Args rawArgs) {
  const CommandArgs args("delete", rawArgs, {}, {"--memory"});
  const int index = ParseIndex(args.Words(1, "delete INDEX [--memory M]")[0]);
  Session session(options);
  session.OpenAndInitialise();
  session.RequireDriverCommand(gsmSMSDelete, "delete messages");
  TvxGsm& gsm = session.Gsm();
  const std::string memory = FindMessage(session, args, index).memory;
  gsm.SetMemoryRead(memory);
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
// Everything the device hands over is shown, also once the count is reached or
// a stop was asked for: in direct mode the phone keeps no copy, so a message
// taken and not shown would be lost. Stopping is asking the phone to store
// again; what comes until it has said so is still shown.
class Watcher {
 public:
  Watcher(TvxGsm& gsm, bool json, long long count, vx::Event& stop)
      : gsm_(gsm), json_(json), count_(count), stop_(stop) {}

  // The next message with this text is the simulated network's greeting: it
  // is shown, but --count counts the user's messages.
  void ExpectGreeting(std::u16string text) { greeting_ = std::move(text); }

  void OnMessage(const std::string& memory, int index, TvxPduSms* sms) {
    ShowMessage(memory, index, sms);
    if (!memory.empty()) WarnWhenFull();
  }

  void ShowMessage(const std::string& memory, int index, TvxPduSms* sms) {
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
      Show(EntryOfPart(part.sms, index, part.status, memory), "status_report");
      Counted();
      return;
    }
    const bool greeting = !greeting_.empty() && sms->Text() == greeting_;
    if (greeting) greeting_.clear();
    vx::SmsAssembly::AddResult added = assembly_.Add(std::move(part));
    if (!added.message) return;
    Show(EntryOf(*added.message, memory), "message");
    if (!greeting) Counted();
  }

  // The caller's number (+CLIP), or what a ring line says instead (the call
  // type of +CRING).
  void OnRing(const std::string& caller) {
    const bool number = !caller.empty() && IsPhoneNumber(vx::Utf8ToUtf16(caller));
    Notice("ring", caller,
           [&](JsonWriter& j) { j.Key(number ? "number" : "text").String(caller); });
  }
  void OnError(const std::string& text) {
    const std::string error = ErrorText(text);
    Notice("error", error, [&](JsonWriter& j) { j.Key("text").String(error); });
  }
  void OnUnsolicited(const std::string& text) {
    const std::string line(vx::Trim(text));
    Notice("unsolicited", line, [&](JsonWriter& j) { j.Key("text").String(line); });
  }

  // A phone whose receive memory is full refuses new messages without a word
  // to the terminal: said once, when a stored message fills it. The memory is
  // asked only once the messages stored since it last answered could have
  // filled it: asking after each one would double a storm's exchanges.
  void WarnWhenFull() {
    if (warnedFull_) return;
    ++storedSinceAsked_;
    const int32_t known = gsm_.MemSpecTotal();
    if (known > 0 && gsm_.MemSpecUsed() + storedSinceAsked_ < known) return;
    gsm_.UpdateMemoryState();
    storedSinceAsked_ = 0;
    const int32_t used = gsm_.MemSpecUsed(), total = gsm_.MemSpecTotal();
    if (total <= 0 || used < total) return;
    warnedFull_ = true;
    const std::string memory = gsm_.MemorySpecial();
    Notice("memory_full",
           "memory " + memory + " is full (" + std::to_string(used) + " of " +
               std::to_string(total) +
               "): the phone takes no more messages; delete some or watch in direct mode",
           [&](JsonWriter& j) {
             j.Key("memory").String(memory).Key("used").Int(used).Key("total").Int(total);
           });
  }

  // Whatever is still incomplete is shown with its gaps, never dropped.
  void Finish(const std::string& memory) {
    for (const auto& m : assembly_.TakeAll()) Show(EntryOf(m, memory), "incomplete_message");
  }

  // How the phone is left: storing new messages and announcing them (the
  // routing of notify mode), or unknown when it did not confirm.
  void Stopped(bool storing) {
    if (json_) {
      JsonWriter j;
      j.BeginObject().Key("event").String("stopped").Key("mode");
      if (storing)
        j.String("notify");
      else
        j.Null();
      Print(j.EndObject().Text());
    } else {
      Print(storing ? "Stopped; the phone stores new messages (notify mode)."
                    : "Stopped; the phone did not confirm that it stores new messages.");
    }
  }

 private:
  void Counted() {
    if (count_ > 0 && ++seen_ >= count_) stop_.Set();
  }

  // Output nobody receives is no watch: it stops, so that the phone stores
  // what comes next instead of handing it to the tool.
  void Print(const std::string& line) {
    if (!PrintLine(line)) stop_.Set();
  }
  void Show(const MessageEntry& entry, const std::string& event) {
    Print(json_ ? EntryJson(entry, event) : EntryLine(entry));
  }

  // One line: "EVENT: TEXT" for people, {"event":EVENT, fields...} in JSON.
  void Notice(const std::string& event, const std::string& text,
              const std::function<void(JsonWriter&)>& fields) {
    if (!json_) {
      Print(event + ": " + TerminalText(text));
      return;
    }
    JsonWriter j;
    j.BeginObject().Key("event").String(event);
    fields(j);
    j.EndObject();
    Print(j.Text());
  }

  TvxGsm& gsm_;
  const bool json_;
  const long long count_;
  long long seen_ = 0;
  vx::Event& stop_;
  std::u16string greeting_;
  vx::SmsAssembly assembly_;
  bool warnedFull_ = false;
  int32_t storedSinceAsked_ = 0;
};

// How long the messages taken while the phone is told to store again may take
// to be handed over: a burst of acknowledgements, each within its time-out.
constexpr uint32_t kHandOverBoundMs = 60000;

// Direct mode hands new messages to the line and keeps no copy: left so, the
// phone would hand what arrives after the tool to nobody. True when the phone
// confirmed that it stores them again, or when the watch never changed that.
bool LeaveStoring(Session& session, TgsmNewSmsMode mode) {
  if (mode != nsmSkipSave || !session.HasDriverCommand(gsmSMSNotifyDirect)) return true;
  TvxGsm& gsm = session.Gsm();
  // A line of the component's own may still be waiting for its answer.
  vx::Event never(true);
  vx::WaitProcessing(never, vx::kInfinite,
                     [&] { return !gsm.IsBusy() || !session.Comm().IsOpen(); });
  return session.Comm().IsOpen() && gsm.ExecDriverCommand(gsmSMSNotifyEnable);
}

// The messages that came until the end are handed over once the component is
// free; a direct one is acknowledged first, which takes a reply or its time-out.
void HandOverWaiting(Session& session) {
  vx::Event never(true);
  vx::WaitProcessing(never, kHandOverBoundMs,
                     [&] { return !session.Gsm().MessagesWaiting() || !session.Comm().IsOpen(); });
}

}  // namespace

int RunWatch(const GlobalOptions& options, Args rawArgs) {
  const CommandArgs args("watch", rawArgs, {}, {"--mode", "--count"});
  args.Words(0, "watch [--mode notify|direct|read] [--count N]");
  const std::string modeName = args.Value("--mode").value_or("direct");
  const TgsmNewSmsMode mode = ParseMode(modeName);
  const long long count =
      args.Has("--count") ? ParseWholeNumber(*args.Value("--count"), 1, 1000000000, "--count") : 0;

  // A reader that goes away (vxgsm watch | head) is output that cannot be
  // written, which ends the watch with the phone storing again, not a death
  // that leaves it handing messages to nobody.
  ::signal(SIGPIPE, SIG_IGN);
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
  std::string watching;
  if (options.json) {
    JsonWriter j;
    j.BeginObject().Key("event").String("watching").Key("mode").String(modeName).EndObject();
    watching = j.Text();
  } else {
    watching = "Watching in " + modeName + " mode; Ctrl-C ends.";
  }
  if (!PrintLine(watching)) stop.Set();
  std::unique_ptr<SimControlFromStdin> control;
  if (vx::sim::PtyPhone* phone = session.SimulatedPhone(); phone && !stop.IsSet()) {
    control = std::make_unique<SimControlFromStdin>(*phone);
    watcher.ExpectGreeting(kSimGreeting);
    phone->With([](vx::sim::Phone& p) { p.DeliverSms(u"+10000", kSimGreeting); });
  }
  vx::WaitProcessing(stop, vx::kInfinite, [&] { return !session.Comm().IsOpen(); });
  const bool gone = !session.Comm().IsOpen();
  const bool storing = !gone && LeaveStoring(session, mode);
  HandOverWaiting(session);
  // After the phone has answered: parts that came meanwhile are joined first.
  watcher.Finish(gsm.MemoryRead());
  if (gone) throw Failure("the port " + session.Comm().ComName() + " went away.");
  watcher.Stopped(storing);
  if (!storing)
    throw Failure(
        "the device did not confirm that it stores new messages again, so what arrives "
        "now may be lost (--log FILE shows the exchange).");
  return kExitOk;
}

}  // namespace vx::cli
