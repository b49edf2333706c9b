// Control lines: what a user or a script tells the simulated phone to do or to
// become, one line at a time (the stdin of vxgsm-sim).
#include <cctype>

#include "text.h"
#include "vxsim_impl.h"

namespace vx::sim {
namespace {

// Splits off the first blank-separated word; `rest` keeps the remainder with
// its inner blanks (a message text).
std::string Word(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
  size_t j = i;
  while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
  std::string word(rest.substr(i, j - i));
  rest.remove_prefix(j);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
    rest.remove_prefix(1);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back())))
    rest.remove_suffix(1);
  return word;
}

ControlResult Ok(std::string message = "ok") {
  return {true, false, std::move(message)};
}

ControlResult Fail(std::string why) {
  return {false, false, "error: " + std::move(why)};
}

ControlResult FromDelivery(const char* what, const Delivery& d) {
  if (!d.ok) return Fail(d.error);
  if (d.memory.empty()) return Ok(std::string("ok ") + what + " delivered");
  return Ok(std::string("ok ") + what + " stored " + d.memory + " " + std::to_string(d.index));
}

std::optional<int> Status(const std::string& word) {
  if (word == "unread") return smsRecUnread;
  if (word == "read") return smsRecRead;
  if (word == "unsent") return smsStoUnsent;
  if (word == "sent") return smsStoSent;
  return std::nullopt;
}

}  // namespace

const char* ControlHelp() {
  return "sms NUMBER TEXT          a message arrives (stored or direct, as +CNMI says)\n"
         "pdu HEX                  an SMS-DELIVER PDU arrives\n"
         "report REF [STATUS]      a status report for the sent message REF (0: delivered)\n"
         "ring NUMBER              an incoming call rings, with the caller's number\n"
         "hangup                   the caller gives up, or the other party ends the call\n"
         "silence [on|off]         the phone stops (or resumes) answering\n"
         "unplug                   the phone is gone, its line closes\n"
         "replug                   the phone is back, on a new line (--link follows it)\n"
         "latency MS [US_PER_BYTE] time per reply and per byte\n"
         "pin [PIN]                the SIM asks for PIN (none: the SIM is ready)\n"
         "puk                      the SIM asks for its PUK\n"
         "battery LEVEL [charging] battery level 0-100\n"
         "signal RSSI [BER]        signal quality 0-31 (99: unknown)\n"
         "store MEM STATUS NUMBER TEXT   a stored message (STATUS: unread|read|unsent|sent)\n"
         "contact MEM INDEX NUMBER NAME  a phone book entry\n"
         "send-error CODE          refuse sends with +CMS ERROR: CODE (0: send again)\n"
         "dial ok|busy|no-answer|no-carrier|no-dialtone|error   how outgoing calls end\n"
         "help                     this list\n"
         "quit                     end the program\n";
}

ControlResult RunControl(Phone& phone, std::string_view line) {
  std::string_view rest = line;
  const std::string verb = Word(rest);
  if (verb.empty() || verb[0] == '#') return Ok("");
  if (verb == "quit" || verb == "exit") return {true, true, "ok bye"};
  if (verb == "help") return Ok(ControlHelp());
  if (verb == "replug") return phone.Replug() ? Ok() : Fail("the phone is not unplugged");
  if (phone.Unplugged()) return Fail("the phone is unplugged");

  if (verb == "sms") {
    const std::string number = Word(rest);
    if (number.empty()) return Fail("usage: sms NUMBER TEXT");
    return FromDelivery("sms", phone.DeliverSms(Utf8ToUtf16(number), Utf8ToUtf16(rest)));
  }
  if (verb == "pdu") {
    const std::string hex = Word(rest);
    return FromDelivery("pdu", phone.DeliverPdu(hex));
  }
  if (verb == "report") {
    const std::optional<int> ref = ToInt(Word(rest));
    const std::string status = Word(rest);
    const std::optional<int> code = status.empty() ? 0 : ToInt(status);
    if (!ref || *ref < 0 || *ref > 255 || !code || *code < 0 || *code > 255)
      return Fail("usage: report REF [STATUS]");
    return FromDelivery("report", phone.DeliverStatusReport(*ref, *code));
  }
  if (verb == "ring") {
    const std::string number = Word(rest);
    if (number.empty()) return Fail("usage: ring NUMBER");
    return phone.Ring(Utf8ToUtf16(number)) ? Ok() : Fail("the phone cannot take a call now");
  }
  if (verb == "hangup") return phone.RemoteHangup() ? Ok() : Fail("no call");
  if (verb == "silence") {
    const std::string mode = Word(rest);
    if (mode != "" && mode != "on" && mode != "off") return Fail("usage: silence [on|off]");
    phone.SetSilent(mode != "off");
    return Ok();
  }
  if (verb == "unplug") {
    phone.Unplug();
    return Ok();
  }
  if (verb == "latency") {
    const std::optional<int> ms = ToInt(Word(rest));
    const std::string perByte = Word(rest);
    const std::optional<int> us = perByte.empty() ? 0 : ToInt(perByte);
    if (!ms || *ms < 0 || !us || *us < 0) return Fail("usage: latency MS [US_PER_BYTE]");
    phone.SetLatency({static_cast<uint32_t>(*ms), static_cast<uint32_t>(*us)});
    return Ok();
  }
  if (verb == "pin") {
    const std::string pin = Word(rest);
    if (!pin.empty() && (pin.size() < 4 || pin.size() > 8 || !ToInt(pin)))
      return Fail("a PIN is 4 to 8 digits");
    phone.SetPin(pin);
    return Ok();
  }
  if (verb == "puk") {
    phone.SetPinState(PinState::Puk);
    return Ok("ok PUK " + phone.Puk());
  }
  if (verb == "battery") {
    const std::optional<int> level = ToInt(Word(rest));
    if (!level) return Fail("usage: battery LEVEL [charging]");
    phone.SetBattery(Word(rest) == "charging", *level);
    return Ok();
  }
  if (verb == "signal") {
    const std::optional<int> rssi = ToInt(Word(rest));
    const std::string berText = Word(rest);
    const std::optional<int> ber = berText.empty() ? 99 : ToInt(berText);
    if (!rssi || !ber) return Fail("usage: signal RSSI [BER]");
    phone.SetSignal(*rssi, *ber);
    return Ok();
  }
  if (verb == "store") {
    const std::string memory = Word(rest);
    const std::optional<int> status = Status(Word(rest));
    const std::string number = Word(rest);
    if (!status || number.empty()) return Fail("usage: store MEM STATUS NUMBER TEXT");
    const int index = phone.StoreText(memory, *status, Utf8ToUtf16(number), Utf8ToUtf16(rest));
    if (index < 0) return Fail("no room in memory " + memory);
    return Ok("ok stored " + Upper(memory) + " " + std::to_string(index));
  }
  if (verb == "contact") {
    const std::string memory = Word(rest);
    const std::optional<int> index = ToInt(Word(rest));
    const std::string number = Word(rest);
    if (!index || number.empty()) return Fail("usage: contact MEM INDEX NUMBER NAME");
    if (!phone.WritePhoneBook(memory, *index, number, Utf8ToUtf16(rest)))
      return Fail("no such phone book location or bad number");
    return Ok();
  }
  if (verb == "send-error") {
    const std::optional<int> code = ToInt(Word(rest));
    if (!code || *code < 0 || *code > 511) return Fail("usage: send-error CODE");
    phone.SetSendError(*code);
    return Ok();
  }
  if (verb == "dial") {
    const std::string how = Word(rest);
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
    return Fail("usage: dial ok|busy|no-answer|no-carrier|no-dialtone|error");
  }
  return Fail("unknown control line \"" + verb + "\" (help lists them)");
}

}  // namespace vx::sim

namespace vx::sim {

std::string SentLine(const SentSms& sms) {
  std::string text;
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
  return "sent " + std::string(sms.international ? "+" : "") + Utf16ToUtf8(sms.number) + " " +
         std::to_string(sms.ref) + " " + text;
}

}  // namespace vx::sim
