// The simulated phone's general commands: identity, PIN, character set,
// status, indicators, vendor settings and calls.
#include <cctype>
#include <cstdio>

#include <vxcommlib/platform/text.h>
#include <vxcommlib/platform/vxdatetime.h>
#include <vxcommlib/sim/vxsim.h>
#include "vxsim_p.h"

namespace vx::sim {
namespace {

// The network of the simulated SIM (MCC 001, MNC 01: the test network).
constexpr const char* kOperatorName = "Test Network";

bool IsDialChar(char c) {
  // Digits plus + * # p P w W and the comma are the only characters a dialled number keeps.
  return std::isdigit(static_cast<unsigned char>(c)) || OneOf("+*#pPwW,", c);
}

std::string Stamp() {
  const DateTimeParts t = DecodeDateTime(Now());
  char buf[32];
  // Each field is cut by modulo to its printed width, so the text always fits in buf.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d,%02d:%02d:%02d", t.Year % 10000, t.Month % 100,
                t.Day % 100, t.Hour % 100, t.Minute % 100, t.Second % 100);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// General commands

Outcome Phone::Impl::Basic(const Command& c) {
  // No argument counts as 0, so "ATE" is "ATE0". A non-numeric argument gives nullopt, and the
  // commands that check it fail.
  const std::optional<int> v = c.args.empty() ? std::optional<int>(0) : ToInt(c.args);
  const std::string& n = c.name;
  if (n == "E" || n == "V" || n == "Q") {
    // Values above 1 fail. The flag is picked by the command's name and set to whether the value
    // is 1.
    if (!v || *v > 1) return Outcome::Fail();
    (n == "E" ? echo : n == "V" ? verbose : quiet) = *v == 1;
    return Outcome::Success();
  }
  if (n == "Z" || n == "&F") {
    ResetSettings();
    return Outcome::Success();
  }
  // Plain ATI looks up entry -1, and a non-numeric argument looks up 99. Each succeeds only if the
  // profile has such an entry.
  if (n == "I") return Ati(c.args.empty() ? -1 : v.value_or(99));
  // Only ATH or ATH0 hangs up; any other value fails.
  if (n == "H") return v && *v == 0 ? Hangup() : Outcome::Fail();
  if (n == "A") return Answer();
  if (n == "D") return Dial(c.args);
  if (n == "S") {
    const size_t eq = c.args.find('=');
    // The register number is the text before '=', or all of the args when there is none, e.g.
    // "7=30" gives register 7 and value 30.
    const std::optional<int> reg = ToInt(c.args.substr(0, eq));
    if (!reg || *reg > 99) return Outcome::Fail();
    if (c.form == Command::Read) {
      char buf[8];
      // Reads print three digits, so register 7 holding 30 gives "030". A register never set reads
      // "000".
      std::snprintf(buf, sizeof buf, "%03d", sregs.count(*reg) ? sregs[*reg] % 1000 : 0);
      info.push_back(buf);
      return Outcome::Success();
    }
    const std::optional<int> value = ToInt(c.args.substr(eq + 1));
    // Register values are limited to 0–255.
    if (!value || *value > 255 || *value < 0) return Outcome::Fail();
    sregs[*reg] = *value;
    return Outcome::Success();
  }
  // Modem settings that mean nothing to a phone on a virtual line.
  if (n == "X" || n == "L" || n == "M" || n == "&C" || n == "&D" || n == "&K" || n == "&W")
    return Outcome::Success();
  // Any letter or & command not handled above gives ERROR.
  return Outcome::Fail();
}

Outcome Phone::Impl::Identity(const Command& c, const std::string& value) {
  // The test form answers OK with no info line. Only the exec form prints the value, and read or
  // set forms fail.
  if (c.form == Command::Test) return Outcome::Success();
  if (c.form != Command::Exec) return Outcome::Fail();
  info.push_back(value);
  return Outcome::Success();
}

Outcome Phone::Impl::Ati(int n) {
  for (const auto& [number, text] : profile.ati) {
    if (number != n) continue;
    size_t start = 0;
    // Splits the profile text at each CRLF into info lines, e.g. "A\r\nB" gives "A" and "B". A
    // text ending in CRLF adds an empty last line.
    while (start <= text.size()) {
      const size_t end = text.find("\r\n", start);
      info.push_back(text.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    return Outcome::Success();
  }
  return Outcome::Fail();
}

// nullopt lets the command go on. The sms flag picks +CMS codes over +CME codes for the same SIM
// state.
std::optional<Outcome> Phone::Impl::SimCheck(bool sms) const {
  switch (pinState) {
    case PinState::Ready:
      return std::nullopt;
    case PinState::Pin:
      return sms ? Outcome::CmsError(cmsSimPinRequired) : Outcome::CmeError(cmeSimPinRequired);
    case PinState::Puk:
      return sms ? Outcome::CmsError(cmsSimPukRequired) : Outcome::CmeError(cmeSimPukRequired);
    case PinState::Blocked:
      // With a blocked SIM, SMS commands answer "not inserted" while others answer "SIM failure".
      return sms ? Outcome::CmsError(cmsSimNotInserted) : Outcome::CmeError(cmeSimFailure);
  }
  return std::nullopt;
}

Outcome Phone::Impl::Cpin(const Command& c) {
  if (c.form == Command::Test) return Outcome::Success();
  if (c.form == Command::Read) {
    switch (pinState) {
      case PinState::Ready:
        info.push_back("+CPIN: READY");
        break;
      case PinState::Pin:
        info.push_back("+CPIN: SIM PIN");
        break;
      case PinState::Puk:
        info.push_back("+CPIN: SIM PUK");
        break;
      case PinState::Blocked:
        // A blocked SIM has no +CPIN state to show, so the read answers with an error instead.
        return Outcome::CmeError(cmeSimFailure);
    }
    return Outcome::Success();
  }
  if (c.form != Command::Set) return Outcome::Fail();
  const std::vector<Param> p = SplitParams(c.args);
  switch (pinState) {
    case PinState::Ready:
      return Outcome::CmeError(cmeNotAllowed);
    case PinState::Blocked:
      return Outcome::CmeError(cmeSimFailure);
    case PinState::Pin:
      // A correct PIN readies the SIM and gives back three tries.
      if (p[0].text == pin) {
        pinState = PinState::Ready;
        pinTries = 3;
        return Outcome::Success();
      }
      // Each wrong PIN costs a try. With three tries, the third wrong PIN in a row switches the
      // SIM to asking for its PUK.
      if (--pinTries <= 0) pinState = PinState::Puk;
      return Outcome::CmeError(cmeIncorrectPassword);
    case PinState::Puk: {
      // In PUK state, a new PIN of 4–8 digits is required. Without one, the answer is "PUK
      // required" and no try is counted.
      if (p.size() < 2 || p[1].text.size() < 4 || p[1].text.size() > 8 || !ToInt(p[1].text))
        return Outcome::CmeError(cmeSimPukRequired);
      if (p[0].text == puk) {
        pin = p[1].text;
        pinState = PinState::Ready;
        pinTries = 3;
        pukTries = 10;
        return Outcome::Success();
      }
      // Each wrong PUK costs a try, and when they are used up the SIM is blocked for good.
      if (--pukTries <= 0) pinState = PinState::Blocked;
      return Outcome::CmeError(cmeIncorrectPassword);
    }
  }
  return Outcome::Fail();
}

Outcome Phone::Impl::Cscs(const Command& c) {
  if (c.form == Command::Read) {
    info.push_back("+CSCS: \"" + charset + "\"");
    return Outcome::Success();
  }
  if (c.form == Command::Test) {
    std::string list;
    for (const std::string& cs : profile.charsets)
      list += (list.empty() ? "\"" : ",\"") + cs + "\"";
    info.push_back("+CSCS: (" + list + ")");
    return Outcome::Success();
  }
  if (c.form != Command::Set) return Outcome::Fail();
  const std::vector<Param> p = SplitParams(c.args);
  std::string name = p[0].text;
  // For profiles that set charsetNameInCharset, while UCS2 is active the name itself arrives
  // encoded in UCS2 and is decoded before the lookup.
  if (charset == "UCS2" && profile.charsetNameInCharset) {
    std::u16string decoded;
    if (!DecodeText("UCS2", name, decoded)) return Outcome::CmeError(cmeNotSupported);
    name = Utf16ToUtf8(decoded);
  }
  // Names are compared upper-cased, and only names listed in the profile are accepted.
  name = Upper(name);
  if (std::find(profile.charsets.begin(), profile.charsets.end(), name) == profile.charsets.end())
    return Outcome::CmeError(cmeNotSupported);
  charset = name;
  return Outcome::Success();
}

Outcome Phone::Impl::Cbc(const Command& c) {
  if (c.form == Command::Test) {
    info.push_back("+CBC: (0-3),(0-100)");
    return Outcome::Success();
  }
  if (c.form != Command::Exec) return Outcome::Fail();
  // Shows charging as 1 or 0, then the level as it was set.
  info.push_back("+CBC: " + std::to_string(charging ? 1 : 0) + "," + std::to_string(batteryLevel));
  return Outcome::Success();
}

Outcome Phone::Impl::Csq(const Command& c) {
  if (c.form == Command::Test) {
    info.push_back("+CSQ: (0-31,99),(0-7,99)");
    return Outcome::Success();
  }
  if (c.form != Command::Exec) return Outcome::Fail();
  // With the radio not on, the signal always reads 99 (unknown), whatever rssi holds.
  const int level = cfun == 1 ? rssi : 99;
  info.push_back("+CSQ: " + std::to_string(level) + "," + std::to_string(ber));
  return Outcome::Success();
}

// One helper serves the test, read and set forms of every single-number setting. The rule gives
// the name, the range text, the check, the answer for a bad value and what a read appends after
// the value.
Outcome NumericSetting(const Command& c, const SettingRule& rule, int& value,
                       std::vector<std::string>& info) {
  const std::string name = rule.name;
  if (c.form == Command::Test) {
    info.push_back(name + ": " + rule.range);
    return Outcome::Success();
  }
  if (c.form == Command::Read) {
    info.push_back(name + ": " + std::to_string(value) + rule.readSuffix);
    return Outcome::Success();
  }
  if (c.form != Command::Set) return Outcome::Fail();
  const std::optional<int> v = ToInt(SplitParams(c.args)[0].text);
  // A value that fails to parse or fails the rule returns the rule's own error, leaving the
  // setting unchanged.
  if (!v || !rule.valid(*v)) return rule.invalid;
  value = *v;
  return Outcome::Success();
}

Outcome Phone::Impl::Clip(const Command& c) {
  // A +CLIP read appends ",1" after the value.
  return NumericSetting(c, {"+CLIP", "(0,1)", ZeroOrOne, Outcome::CmeError(cmeNotSupported), ",1"},
                        clip, info);
}

Outcome Phone::Impl::Crc(const Command& c) {
  return NumericSetting(c, {"+CRC", "(0,1)", ZeroOrOne, Outcome::CmeError(cmeNotSupported)}, crc,
                        info);
}

Outcome Phone::Impl::Cmee(const Command& c) {
  // A bad +CMEE value gets plain ERROR, not a +CME error.
  return NumericSetting(
      c, {"+CMEE", "(0-2)", [](int v) { return v >= 0 && v <= 2; }, Outcome::Fail()}, cmee, info);
}

Outcome Phone::Impl::Cfun(const Command& c) {
  Outcome o =
      NumericSetting(c,
                     {"+CFUN", "(0,1,4),(0,1)", [](int v) { return v == 0 || v == 1 || v == 4; },
                      Outcome::CmeError(cmeNotSupported)},
                     cfun, info);
  // This runs after every +CFUN form: any level other than 1 drops a call, ringing or active.
  if (cfun != 1) call = Call::Idle;
  return o;
}

// On the network at home while the SIM is ready and the radio on; the
// unsolicited registration reports are not simulated.
Outcome Phone::Impl::Creg(const Command& c) {
  if (c.form == Command::Test) {
    info.push_back("+CREG: (0-2)");
    return Outcome::Success();
  }
  if (c.form == Command::Read) {
    // Registration shows as home ("0,1") only with the SIM ready and the radio on, and "0,0"
    // otherwise.
    const bool on = pinState == PinState::Ready && cfun == 1;
    info.push_back(std::string("+CREG: 0,") + (on ? "1" : "0"));
    return Outcome::Success();
  }
  return c.form == Command::Set ? Outcome::Success() : Outcome::Fail();
}

Outcome Phone::Impl::Cops(const Command& c) {
  if (c.form == Command::Test) {
    info.push_back("+COPS: (2,\"" + std::string(kOperatorName) + "\",\"" + kOperatorName +
                   "\",\"00101\"),,(0-4),(0-2)");
    return Outcome::Success();
  }
  if (c.form == Command::Read) {
    const bool on = pinState == PinState::Ready && cfun == 1;
    // Without service, the read shows mode 0 with no operator.
    info.push_back(on ? "+COPS: 0,0,\"" + std::string(kOperatorName) + "\"" : "+COPS: 0");
    return Outcome::Success();
  }
  return c.form == Command::Set ? Outcome::Success() : Outcome::Fail();
}

Outcome Phone::Impl::Cind(const Command& c) {
  if (c.form == Command::Test) {
    info.push_back(
        "+CIND: (\"battchg\",(0-5)),(\"signal\",(0-5)),(\"service\",(0,1)),(\"call\",(0,1)),"
        "(\"roam\",(0,1)),(\"smsfull\",(0,1)),(\"message\",(0,1))");
    return Outcome::Success();
  }
  if (c.form != Command::Read) return Outcome::Fail();
  const bool service = cfun == 1 && pinState == PinState::Ready;
  // Maps rssi 0–31 to 0–5 bars, e.g. rssi 10 gives (10+5)/6 = 2, and rssi 31 gives 6, capped to 5.
  // Unknown or no service gives 0.
  const int signal = service && rssi != 99 ? std::min(5, (rssi + 5) / 6) : 0;
  bool unread = false;
  for (const auto& [name, memory] : smsMemories)
    for (const auto& slot : memory.slots) unread |= slot && slot->status == smsRecUnread;
  const bool full = Used(mem3) >= Capacity(mem3);
  // The battery level is clamped to 0–100, then divided by 20, so 100 gives 5 and 59 gives 2.
  info.push_back("+CIND: " + std::to_string(std::clamp(batteryLevel, 0, 100) / 20) + "," +
                 std::to_string(signal) + "," + (service ? "1" : "0") + "," +
                 (call == Call::Active ? "1" : "0") + ",0," + (full ? "1" : "0") + "," +
                 (unread ? "1" : "0"));
  return Outcome::Success();
}

// Vendor commands the diagnostic sweep asks about: this phone knows them and
// answers with a plausible setting, nothing more.
Outcome Phone::Impl::Vendor(const Command& c) {
  if (c.form == Command::Test) {
    info.push_back(c.name + ": (0,1)");
  } else if (c.form == Command::Read) {
    info.push_back(c.name + ": 0");
  } else if (c.form == Command::Set) {
    // A set only checks that its first parameter is a number; the value is not kept. Exec falls
    // through to OK.
    const std::optional<int> v = ToInt(SplitParams(c.args)[0].text);
    if (!v) return Outcome::CmeError(cmeNotSupported);
  }
  return Outcome::Success();
}

// ---------------------------------------------------------------------------
// Calls

void Phone::Impl::RecordCall(const char* memory, const std::string& number) {
  std::vector<std::string> lists = {memory};
  // Phones that keep "last dialled" rather than "dialled calls" log there.
  if (std::string(memory) == "DC") lists.push_back("LD");
  for (const std::string& name : lists) {
    auto it = books.find(name);
    // A list that this phone lacks, or one with no slots, is skipped.
    if (it == books.end() || it->second.slots.empty()) continue;
    auto& slots = it->second.slots;
    // The list keeps its size. The oldest entry is dropped from the end, the new call goes in
    // front, and renumbering makes the newest index 1. A number starting with '+' gets type 145,
    // others 129.
    slots.pop_back();
    slots.insert(slots.begin(),
                 PhoneBookEntry{1, number, u"", number.rfind('+', 0) == 0 ? 145 : 129, Stamp()});
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i]) slots[i]->index = static_cast<int>(i + 1);
  }
}

Outcome Phone::Impl::Dial(std::string_view args) {
  std::string number;
  bool voice = false;
  size_t i = 0;
  while (i < args.size() && OneOf("TtPp ", args[i])) ++i;
  for (; i < args.size(); ++i) {
    const char ch = args[i];
    // A ';' marks a voice call, and anything after it is ignored.
    if (ch == ';') {
      voice = true;
      break;
    }
    // Separators are dropped, so "0123-45;" dials "012345" as a voice call.
    if (ch == ' ' || ch == '-' || ch == '(' || ch == ')') continue;
    if (!IsDialChar(ch)) return Outcome::Fail();
    number += ch;
  }
  if (number.empty()) return Outcome::Fail();
  // 112 and 911 may be dialled whatever the SIM state.
  const bool emergency = number == "112" || number == "911";
  if (!emergency)
    if (auto e = SimCheck(false)) return *e;
  // Dialling while a call rings or is active is refused.
  if (call != Call::Idle) return Outcome::CmeError(cmeNotAllowed);
  // No data or fax calls on this phone.
  if (!voice || cfun != 1) return Outcome::Result("NO CARRIER");
  // The outcome set by the dial control line decides how the call ends; only Ok goes on to set up
  // the call.
  switch (dialResult) {
    case DialResult::Ok:
      break;
    case DialResult::Busy:
      return Outcome::Result("BUSY");
    case DialResult::NoAnswer:
      return Outcome::Result("NO ANSWER");
    case DialResult::NoCarrier:
      return Outcome::Result("NO CARRIER");
    case DialResult::NoDialtone:
      return Outcome::Result("NO DIALTONE");
    case DialResult::Error:
      return Outcome::Fail();
  }
  // The dialled number is kept as the call's party and logged among dialled calls.
  call = Call::Active;
  caller = number;
  RecordCall("DC", number);
  return Outcome::Success();
}

Outcome Phone::Impl::Answer() {
  // Answering with nothing ringing gives NO CARRIER.
  if (call != Call::Ringing) return Outcome::Result("NO CARRIER");
  call = Call::Active;
  RecordCall("RC", caller);
  return Outcome::Success();
}

Outcome Phone::Impl::Hangup() {
  // A call refused while it rings counts as missed.
  if (call == Call::Ringing) RecordCall("MC", caller);
  call = Call::Idle;
  return Outcome::Success();
}

}  // namespace vx::sim
