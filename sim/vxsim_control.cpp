// Control lines: what a user or a script tells the simulated phone to do or to
// become, one line at a time (the stdin of vxgsm-sim).
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <vxcommlib/platform/text.h>
#include "vxsim_p.h"

namespace vx::sim {
namespace {

// The default message is the bare "ok". A blank or comment line passes an empty message, so it
// still succeeds but prints nothing of its own.
ControlResult Ok(std::string message = "ok") {
  return {true, false, std::move(message)};
}

// Every failure answer starts with "error: ". A script can therefore tell failure from success by
// the first word alone.
ControlResult Fail(std::string why) {
  return {false, false, "error: " + std::move(why)};
}

// An empty memory name means the phone handed the message on directly instead of storing it. A
// stored one is reported with its place, e.g. "ok sms stored SM 3" for index 3 in memory SM.
ControlResult FromDelivery(const char* what, const Delivery& d) {
  if (!d.ok) return Fail(d.error);
  if (d.memory.empty()) return Ok(std::string("ok ") + what + " delivered");
  return Ok(std::string("ok ") + what + " stored " + d.memory + " " + std::to_string(d.index));
}

// Maps the four words a control line may use onto the SMS status codes. Any other word gives
// nullopt, which the callers turn into a usage answer.
std::optional<int> Status(std::string_view word) {
  if (word == "unread") return smsRecUnread;
  if (word == "read") return smsRecRead;
  if (word == "unsent") return smsStoUnsent;
  if (word == "sent") return smsStoSent;
  return std::nullopt;
}

// Anything that is not unread, read or unsent prints as "sent". This makes it the inverse of
// Status only for those four codes.
const char* StatusWord(int status) {
  if (status == smsRecUnread) return "unread";
  if (status == smsRecRead) return "read";
  return status == smsStoUnsent ? "unsent" : "sent";
}

// Listings are one answer, printed whole: a script reading other lines
// meanwhile (parts being sent) finds one in a piece after its first line.
ControlResult Held(const Phone& phone, const std::string& memory) {
  // The first line carries the count, e.g. "ok held SM 2", followed by one "INDEX STATUS PDU" line
  // per message in the order Messages returns them.
  const auto messages = phone.Messages(memory);
  std::string held = "ok held " + memory + " " + std::to_string(messages.size());
  for (const auto& m : messages)
    held += "\n" + std::to_string(m.first) + " " + StatusWord(m.second.status) + " " + m.second.pdu;
  return Ok(held);
}

ControlResult SentList(const Phone& phone) {
  // The count comes first, then one SentLine per part, with the same escaping the phone uses
  // elsewhere for sent lines.
  std::string sent = "ok sent " + std::to_string(phone.Sent().size());
  for (const SentSms& sms : phone.Sent()) sent += "\n" + SentLine(sms);
  return Ok(sent);
}

using Handler = std::optional<ControlResult> (*)(Phone& phone, std::string_view rest);

// One control verb: the words `help` shows for it and what it does. A handler
// answers nullopt when the arguments do not fit; the line then gets the verb's
// usage.
struct Verb {
  const char* name;
  // Empty when the verb takes no arguments. Synopsis then prints the name alone.
  const char* args;
  const char* help;
  // Gets the rest of the line after the verb's name, with the name already taken off.
  Handler run;
  // Also taken while the phone is unplugged.
  bool unplugged = false;
  // A second name, not listed: "exit" is what the fingers type after a shell.
  const char* alias = nullptr;
};

// Declared ahead because the help verb's handler in kVerbs calls it before its definition.
ControlResult Help();

// The order here is both the order help lists the verbs in and the order FindVerb searches them.
const Verb kVerbs[] =
    {
        {"sms", "NUMBER TEXT", "a message arrives (stored or direct, as +CNMI says)",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           // The number is the first word, and everything left on the line becomes the message
           // text, inner spaces included.
           const std::string_view number = NextWord(rest);
           if (number.empty()) return std::nullopt;
           return FromDelivery("sms", phone.DeliverSms(Utf8ToUtf16(number), Utf8ToUtf16(rest)));
         }},
        {"pdu", "HEX", "an SMS-DELIVER PDU arrives",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           // Words after the hex are ignored. An empty hex is passed on for the phone to refuse.
           return FromDelivery("pdu", phone.DeliverPdu(std::string(NextWord(rest))));
         }},
        {"report", "REF [STATUS]", "a status report for the sent message REF (0: delivered)",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::optional<int> ref = ToInt(NextWord(rest));
           const std::string_view status = NextWord(rest);
           // A missing status means 0. Both the reference and the status must fit in 0–255, or the
           // line gets the usage answer.
           const std::optional<int> code = status.empty() ? 0 : ToInt(status);
           if (!ref || *ref < 0 || *ref > 255 || !code || *code < 0 || *code > 255)
             return std::nullopt;
           return FromDelivery("report", phone.DeliverStatusReport(*ref, *code));
         }},
        {"ring", "NUMBER", "an incoming call rings, with the caller's number",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::string_view number = NextWord(rest);
           if (number.empty()) return std::nullopt;
           // Ring answering false means the phone turned the call down in its present state.
           return phone.Ring(Utf8ToUtf16(number)) ? Ok() : Fail("the phone cannot take a call now");
         }},
        {"hangup", "", "the caller gives up, or the other party ends the call",
         [](Phone& phone, std::string_view) -> std::optional<ControlResult> {
           return phone.RemoteHangup() ? Ok() : Fail("no call");
         }},
        {"silence", "[on|off]", "the phone stops (or resumes) answering",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::string_view mode = NextWord(rest);
           // A bare "silence" counts as "on": only an explicit "off" makes the phone answer again.
           if (mode != "" && mode != "on" && mode != "off") return std::nullopt;
           phone.SetSilent(mode != "off");
           return Ok();
         }},
        {"radio", "on|off", "the radio goes off (until AT+CFUN=1) or on",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::string_view mode = NextWord(rest);
           if (mode != "on" && mode != "off") return std::nullopt;
           phone.SetRadio(mode == "on");
           return Ok();
         }},
        {"unplug", "", "the phone is gone, its line closes",
         [](Phone& phone, std::string_view) -> std::optional<ControlResult> {
           // Always succeeds. From then on, RunControl refuses every verb not marked unplugged
           // until replug.
           phone.Unplug();
           return Ok();
         }},
        {"replug", "", "the phone is back, on a new line (--link follows it)",
         [](Phone& phone, std::string_view) -> std::optional<ControlResult> {
           return phone.Replug() ? Ok() : Fail("the phone is not unplugged");
         },
         true},
        {"latency", "MS [US_PER_BYTE]", "time per reply and per byte",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::optional<int> ms = ToInt(NextWord(rest));
           const std::string_view perByte = NextWord(rest);
           // The per-byte time defaults to 0. Both values are checked non-negative before the
           // casts to unsigned.
           const std::optional<int> us = perByte.empty() ? 0 : ToInt(perByte);
           if (!ms || *ms < 0 || !us || *us < 0) return std::nullopt;
           phone.SetLatency({static_cast<uint32_t>(*ms), static_cast<uint32_t>(*us)});
           return Ok();
         }},
        {"pin", "[PIN]", "the SIM asks for PIN (none: the SIM is ready)",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::string pin(NextWord(rest));
           // A non-empty PIN must be 4 to 8 characters and parse as a number, e.g. "1234" passes
           // and "12ab" fails. An empty PIN is handed to SetPin as it is.
           if (!pin.empty() && (pin.size() < 4 || pin.size() > 8 || !ToInt(pin)))
             return Fail("a PIN is 4 to 8 digits");
           phone.SetPin(pin);
           return Ok();
         }},
        {"puk", "", "the SIM asks for its PUK",
         [](Phone& phone, std::string_view) -> std::optional<ControlResult> {
           phone.SetPinState(PinState::Puk);
           // The PUK is echoed back so that a script can unlock the SIM with it.
           return Ok("ok PUK " + phone.Puk());
         }},
        {"battery", "LEVEL [charging]", "battery level 0-100",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::optional<int> level = ToInt(NextWord(rest));
           if (!level) return std::nullopt;
           // The phone is charging only when the second word is exactly "charging". The level is
           // not range-checked here.
           phone.SetBattery(NextWord(rest) == "charging", *level);
           return Ok();
         }},
        {"signal", "RSSI [BER]", "signal quality 0-31 (99: unknown)",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::optional<int> rssi = ToInt(NextWord(rest));
           const std::string_view berText = NextWord(rest);
           // Leaving out BER gives 99.
           const std::optional<int> ber = berText.empty() ? 99 : ToInt(berText);
           if (!rssi || !ber) return std::nullopt;
           phone.SetSignal(*rssi, *ber);
           return Ok();
         }},
        {"store", "MEM STATUS NUMBER TEXT", "a stored message (STATUS: unread|read|unsent|sent)",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::string memory(NextWord(rest));
           const std::optional<int> status = Status(NextWord(rest));
           const std::string_view number = NextWord(rest);
           if (!status || number.empty()) return std::nullopt;
           std::vector<int> indexes;
           // A text may be stored in more than one slot. Every index filled is listed in the
           // answer, e.g. "ok stored SM 4 5".
           if (phone.StoreText(memory, *status, Utf8ToUtf16(number), Utf8ToUtf16(rest), &indexes) <
               0)
             return Fail("no room in memory " + memory);
           // The memory name is upper-cased only in the answer; StoreText got it as typed.
           std::string stored = "ok stored " + Upper(memory);
           for (int index : indexes) stored += " " + std::to_string(index);
           return Ok(stored);
         }},
        {"store-pdu", "MEM STATUS HEX", "a stored message as its PDU, kept as it is",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::string memory(NextWord(rest));
           const std::optional<int> status = Status(NextWord(rest));
           const std::string_view pdu = NextWord(rest);
           // Unlike store, the PDU must be the last word. Anything after it gives the usage
           // answer.
           if (!status || pdu.empty() || !rest.empty()) return std::nullopt;
           const int index = phone.StorePdu(memory, *status, std::string(pdu));
           if (index < 0)
             return Fail("not stored in memory " + memory + ": unknown, full or no PDU");
           return Ok("ok stored " + Upper(memory) + " " + std::to_string(index));
         }},
        {"contact", "MEM INDEX NUMBER NAME", "a phone book entry",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::string memory(NextWord(rest));
           const std::optional<int> index = ToInt(NextWord(rest));
           const std::string_view number = NextWord(rest);
           if (!index || number.empty()) return std::nullopt;
           // The number goes in as UTF-8 bytes, while the name is converted to UTF-16 like message
           // texts.
           if (!phone.WritePhoneBook(memory, *index, std::string(number), Utf8ToUtf16(rest)))
             return Fail("no such phone book location or bad number");
           return Ok();
         }},
        {"send-error", "CODE", "refuse sends with +CMS ERROR: CODE (0: send again)",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::optional<int> code = ToInt(NextWord(rest));
           // Codes 0–511 are taken. Per the help text, 0 means "send again".
           if (!code || *code < 0 || *code > 511) return std::nullopt;
           phone.SetSendError(*code);
           return Ok();
         }},
        {"early-report", "[STATUS|off]",
         "each part sent asking for a report gets it, before its +CMGS (0: delivered)",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::string_view word = NextWord(rest);
           // "off" is checked before parsing, because ToInt would reject it as a status.
           if (word == "off") {
             phone.SetEarlyReports(std::nullopt);
             return Ok();
           }
           // No word means status 0. A status must be the last word on the line.
           const std::optional<int> status = word.empty() ? 0 : ToInt(word);
           if (!status || *status < 0 || *status > 255 || !rest.empty()) return std::nullopt;
           phone.SetEarlyReports(*status);
           return Ok();
         }},
        {"pdu-mode", "on|off", "off: messages in text mode only, AT+CMGF=0 refused",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::string_view mode = NextWord(rest);
           if (mode != "on" && mode != "off") return std::nullopt;
           phone.SetPduMode(mode == "on");
           return Ok();
         }},
        {"dial", "ok|busy|no-answer|no-carrier|no-dialtone|error", "how outgoing calls end",
         [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
           const std::string_view how = NextWord(rest);
           // Looked up by exact word; an unknown word falls through to nullopt and the usage
           // answer.
           static const std::pair<const char*, DialResult> results[] = {
               {"ok", DialResult::Ok},
               {"busy", DialResult::Busy},
               {"no-answer", DialResult::NoAnswer},
               {"no-carrier", DialResult::NoCarrier},
               {"no-dialtone", DialResult::NoDialtone},
               {"error", DialResult::Error}};
           for (const auto& [name, result] : results)
             if (how == name) {
               phone.SetDialResult(result);
               return Ok();
             }
           return std::nullopt;
         }},
        {"help", "", "this list",
         [](Phone&, std::string_view) -> std::optional<ControlResult> { return Help(); }, true},
        {"quit", "", "end the program",
         [](Phone&, std::string_view) -> std::optional<ControlResult> {
           // The second field is set only here, and it is what tells the caller to end the
           // program.
           return ControlResult{true, true, "ok bye"};
         },
         true, "exit"},
};

// What the phone did and holds, for a script that checks a client's work.
const Verb kQueries[] = {
    {"held", "MEM", "what memory MEM holds: a count, then INDEX STATUS PDU lines",
     [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
       // The memory name is upper-cased before the lookup, so "held sm" and "held SM" list the
       // same memory.
       const std::string memory = Upper(NextWord(rest));
       if (memory.empty() || !rest.empty()) return std::nullopt;
       return Held(phone, memory);
     },
     true},
    {"sent", "", "every part sent so far: a count, then one sent line each",
     [](Phone& phone, std::string_view rest) -> std::optional<ControlResult> {
       if (!rest.empty()) return std::nullopt;
       return SentList(phone);
     },
     true},
};

// Verbs come before queries, both in the help text and in the search for a name.
const std::span<const Verb> kVerbLists[] = {kVerbs, kQueries};

// "NAME ARGS", as in the help and the usage answers.
std::string Synopsis(const Verb& verb) {
  // A verb without arguments gets no trailing space.
  return *verb.args ? std::string(verb.name) + " " + verb.args : std::string(verb.name);
}

std::string HelpText() {
  // The explanations line up, except after a synopsis too long for the column.
  constexpr size_t kColumn = 25;
  std::string text;
  for (const auto& verbs : kVerbLists)
    for (const Verb& verb : verbs) {
      const std::string synopsis = Synopsis(verb);
      text += synopsis;
      // Pads to the column, or uses three spaces when the synopsis is too long. "sms NUMBER TEXT"
      // (15 characters) gets 10 spaces; "store MEM STATUS NUMBER TEXT" (28) gets 3.
      text.append(synopsis.size() < kColumn ? kColumn - synopsis.size() : 3, ' ');
      text += verb.help;
      text += '\n';
    }
  return text;
}

ControlResult Help() {
  return Ok(ControlHelp());
}

const Verb* FindVerb(std::string_view name) {
  for (const auto& verbs : kVerbLists)
    for (const Verb& verb : verbs)
      if (name == verb.name || (verb.alias && name == verb.alias)) return &verb;
  return nullptr;
}

}  // namespace

const char* ControlHelp() {
  // Built once on the first call. The static string keeps the returned pointer valid for the rest
  // of the program.
  static const std::string text = HelpText();
  return text.c_str();
}

ControlResult RunControl(Phone& phone, std::string_view line) {
  std::string_view rest = line;
  const std::string_view name = NextWord(rest);
  // An empty line or one starting with '#' succeeds with an empty message, so scripts may carry
  // comments and blank lines.
  if (name.empty() || name[0] == '#') return Ok("");
  const Verb* verb = FindVerb(name);
  // This check comes before the unknown-verb check. While unplugged, an unknown word is answered
  // "unplugged", and only verbs marked unplugged get through.
  if ((!verb || !verb->unplugged) && phone.Unplugged()) return Fail("the phone is unplugged");
  if (!verb) return Fail("unknown control line \"" + std::string(name) + "\" (help lists them)");
  // A handler's nullopt means its arguments did not fit, and the line is answered with the verb's
  // synopsis.
  if (std::optional<ControlResult> result = verb->run(phone, rest)) return std::move(*result);
  return Fail("usage: " + Synopsis(*verb));
}

}  // namespace vx::sim

namespace vx::sim {

std::string SentLine(const SentSms& sms) {
  std::string text;
  // Backslash is doubled first, then newline and CR become \n and \r, which keeps each sent part
  // on one line. A text "a", newline, "b" prints as a\nb.
  for (const char c : Utf16ToUtf8(sms.text)) {
    if (c == '\\')
      text += "\\\\";
    else if (c == '\n')
      text += "\\n";
    else if (c == '\r')
      text += "\\r";
    else
      text += c;
  }
  // A "+" is put back in front of the number only for international numbers.
  return "sent " + std::string(sms.international ? "+" : "") + Utf16ToUtf8(sms.number) + " " +
         std::to_string(sms.ref) + " " + text;
}

}  // namespace vx::sim
