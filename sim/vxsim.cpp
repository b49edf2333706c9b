// The simulated phone's engine: line assembly, the command line runner, the
// general commands (identity, PIN, status, calls) and the events.
#include "vxsim.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "text.h"
#include "vxdatetime.h"
#include "vxsim_impl.h"

namespace vx::sim {
namespace {

// Real phones keep a few hundred characters of a command line; a longer one is
// refused as a whole rather than cut somewhere in the middle.
constexpr size_t kMaxLine = 1024;
// The longest PDU a phone takes after the prompt (service centre and a full TPDU),
// with room to spare; more is refused as an invalid PDU.
constexpr size_t kMaxPduChars = 2 * (12 + 164) + 64;

bool IsDialChar(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) || OneOf("+*#pPwW,", c);
}

std::string Stamp() {
  const DateTimeParts t = DecodeDateTime(Now());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d,%02d:%02d:%02d", t.Year % 10000, t.Month % 100,
                t.Day % 100, t.Hour % 100, t.Minute % 100, t.Second % 100);
  return buf;
}

const char* VerboseCme(int code) {
  switch (code) {
    case cmeNotAllowed:
      return "operation not allowed";
    case cmeNotSupported:
      return "operation not supported";
    case cmeSimPinRequired:
      return "SIM PIN required";
    case cmeSimPukRequired:
      return "SIM PUK required";
    case cmeSimFailure:
      return "SIM failure";
    case cmeIncorrectPassword:
      return "incorrect password";
    case cmeMemoryFull:
      return "memory full";
    case cmeInvalidIndex:
      return "invalid index";
    case cmeTextTooLong:
      return "text string too long";
    case cmeInvalidText:
      return "invalid characters in text string";
    case cmeNumberTooLong:
      return "dial string too long";
    case cmeInvalidNumber:
      return "invalid characters in dial string";
    case cmeNoNetwork:
      return "no network service";
    default:
      return "unknown";
  }
}

int NumericResult(const std::string& text) {
  static const std::pair<const char*, int> codes[] = {
      {"OK", 0},    {"CONNECT", 1},     {"RING", 2}, {"NO CARRIER", 3},
      {"ERROR", 4}, {"NO DIALTONE", 6}, {"BUSY", 7}, {"NO ANSWER", 8},
  };
  for (const auto& [name, code] : codes)
    if (text == name) return code;
  return 4;
}

}  // namespace

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<int> ToInt(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size() || s.size() - i > 9) return std::nullopt;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

std::vector<Param> SplitParams(std::string_view args) {
  std::vector<Param> out;
  Param cur;
  bool inQuotes = false;
  for (char c : args) {
    if (c == '"') {
      inQuotes = !inQuotes;
      cur.quoted = true;
    } else if (c == ',' && !inQuotes) {
      out.push_back(cur);
      cur = {};
    } else if (inQuotes || !std::isspace(static_cast<unsigned char>(c))) {
      cur.text += c;
    }
  }
  out.push_back(cur);
  return out;
}

int SmsMemory::Used() const {
  return static_cast<int>(
      std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); }));
}

int PhoneBookMemory::Used() const {
  return static_cast<int>(
      std::count_if(slots.begin(), slots.end(), [](const auto& s) { return s.has_value(); }));
}

// ---------------------------------------------------------------------------
// State

Phone::Impl::Impl(const Profile& p) : profile(p) {
  ResetSettings();
  csms = p.csmsDefault;
  charging = p.charging;
  if (charging) batteryLevel = 100;
  auto addMemory = [this](const std::string& name) {
    if (name == "MT" || smsMemories.count(name)) return;
    int capacity = 10;
    if (name == "SM") capacity = profile.simCapacity;
    if (name == "ME") capacity = profile.phoneCapacity;
    if (name == "BM") capacity = 5;
    smsMemories[name] = SmsMemory{name, std::vector<std::optional<StoredSms>>(capacity)};
  };
  for (const auto* list : {&p.readMemories, &p.writeMemories, &p.receiveMemories})
    for (const std::string& name : *list) {
      addMemory(name);
      if (name == "MT") {
        addMemory("SM");
        addMemory("ME");
      }
    }
  // A phone without SMS access over AT still keeps what it receives.
  if (!p.smsStorage) addMemory("ME");
  auto pick = [](const std::vector<std::string>& list, const char* fallback) {
    if (std::find(list.begin(), list.end(), "SM") != list.end()) return std::string("SM");
    return list.empty() ? std::string(fallback) : list.front();
  };
  mem1 = pick(p.readMemories, "ME");
  mem2 = pick(p.writeMemories, "ME");
  mem3 = p.receiveMemories.empty() ? std::string("ME") : p.receiveMemories.front();

  for (const PhoneBookDef& def : p.phoneBooks)
    if (!books.count(def.name))
      books[def.name] = PhoneBookMemory{
          def, std::vector<std::optional<PhoneBookEntry>>(static_cast<size_t>(def.capacity))};
  if (books.count("SM"))
    book = "SM";
  else if (!p.phoneBooks.empty())
    book = p.phoneBooks.front().name;
  if (auto it = books.find("EN"); it != books.end()) {
    const char* numbers[] = {"112", "911"};
    for (size_t i = 0; i < 2 && i < it->second.slots.size(); ++i)
      it->second.slots[i] = PhoneBookEntry{static_cast<int>(i + 1), numbers[i], u"", 129, {}};
  }
}

void Phone::Impl::ResetSettings() {
  echo = profile.echo;
  verbose = true;
  quiet = false;
  cmee = 0;
  charset = profile.charset;
  cmgf = 0;
  std::copy(std::begin(profile.cnmiDefault), std::end(profile.cnmiDefault), cnmi);
  clip = 0;
  crc = profile.extendedRing ? 1 : 0;
  sregs = {{0, 0}, {3, 13}, {4, 10}, {5, 8}, {7, 50}};
}

bool Phone::Impl::Has(std::string_view extra) const {
  return std::find(profile.extras.begin(), profile.extras.end(), extra) != profile.extras.end();
}

// ---------------------------------------------------------------------------
// Output

void Phone::Impl::FlushEcho() {
  if (echoPending.empty()) return;
  std::string bytes;
  bytes.swap(echoPending);
  if (output) output(bytes, OutputKind::Echo);
}

void Phone::Impl::Emit(std::string_view bytes, OutputKind kind) {
  FlushEcho();
  if (output && !bytes.empty()) output(bytes, kind);
}

std::string Phone::Impl::InfoBlock(const std::vector<std::string>& lines) const {
  if (lines.empty()) return {};
  std::string out = verbose ? "\r\n" : "";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out + "\r\n";
}

std::string Phone::Impl::FinalText(const Outcome& o) const {
  std::string text;
  switch (o.kind) {
    case Outcome::Ok:
      text = "OK";
      break;
    case Outcome::Error:
      text = "ERROR";
      break;
    case Outcome::Final:
      text = o.final;
      break;
    case Outcome::Cme:
      if (cmee == 1)
        text = "+CME ERROR: " + std::to_string(o.code);
      else if (cmee == 2)
        text = std::string("+CME ERROR: ") + VerboseCme(o.code);
      else
        text = "ERROR";
      break;
    case Outcome::Cms:
      text = "+CMS ERROR: " + std::to_string(o.code);
      break;
    case Outcome::Prompt:
      return "\r\n> ";
  }
  const bool errorLine = text.rfind("+CM", 0) == 0;
  if (quiet && !errorLine) return {};
  if (verbose) return "\r\n" + text + "\r\n";
  return errorLine ? text + "\r\n" : std::to_string(NumericResult(text)) + "\r";
}

void Phone::Impl::EmitUnsolicited(std::string text, bool smsRouted) {
  if (unplugged || silent) return;
  if (smsRouted && cnmi[0] == 0) {
    // Mode 0 keeps them in the phone until a later +CNMI asks for them.
    buffered.push_back(std::move(text));
    if (buffered.size() > 16) buffered.erase(buffered.begin());
    return;
  }
  if (inPdu) {
    // Never inside a message being typed: the host would take it for part of
    // the prompt's answer.
    deferred.push_back(std::move(text));
    return;
  }
  Emit(verbose ? "\r\n" + text + "\r\n" : text + "\r\n", OutputKind::Unsolicited);
}

void Phone::Impl::FlushDeferred() {
  if (inPdu) return;
  std::vector<std::string> pending;
  pending.swap(deferred);
  for (std::string& text : pending) EmitUnsolicited(std::move(text), false);
}

// ---------------------------------------------------------------------------
// Lines

void Phone::Impl::Feed(char c) {
  if (inPdu) {
    if (c == 0x1A) return FinishPduEntry(false);
    if (c == 0x1B) return FinishPduEntry(true);
    if (echo) echoPending += c;
    if (c == '\r' || c == '\n' || c == ' ') return;
    if (pdu.size() >= kMaxPduChars)
      pduOverflow = true;
    else
      pdu += c;
    return;
  }
  if (echo) echoPending += c;
  if (c == '\r') {
    std::string l;
    l.swap(line);
    const bool overflow = lineOverflow;
    lineOverflow = false;
    if (overflow) {
      Emit(FinalText(Outcome::Fail()), OutputKind::Reply);
      return;
    }
    RunLine(l);
    return;
  }
  if (c == '\n') return;
  if (c == '\b') {
    if (!line.empty()) line.pop_back();
    return;
  }
  if (line.size() >= kMaxLine)
    lineOverflow = true;
  else
    line += c;
}

bool Phone::Impl::ParseLine(std::string_view body, std::vector<Command>& out) const {
  size_t i = 0;
  const size_t n = body.size();
  auto digits = [&]() {
    std::string s;
    while (i < n && std::isdigit(static_cast<unsigned char>(body[i]))) s += body[i++];
    return s;
  };
  while (i < n) {
    const char c = body[i];
    if (c == ' ' || c == ';') {
      ++i;
      continue;
    }
    Command cmd;
    if (OneOf("+^*$%#", c)) {
      cmd.name = c;
      ++i;
      while (i < n && (std::isalnum(static_cast<unsigned char>(body[i])) || body[i] == '_'))
        cmd.name += static_cast<char>(std::toupper(static_cast<unsigned char>(body[i++])));
      if (cmd.name.size() == 1) return false;
      if (i + 1 < n && body[i] == '=' && body[i + 1] == '?') {
        cmd.form = Command::Test;
        i += 2;
      } else if (i < n && body[i] == '=') {
        cmd.form = Command::Set;
        bool inQuotes = false;
        for (++i; i < n && (inQuotes || body[i] != ';'); ++i) {
          if (body[i] == '"') inQuotes = !inQuotes;
          cmd.args += body[i];
        }
      } else if (i < n && body[i] == '?') {
        cmd.form = Command::Read;
        ++i;
      }
    } else if (c == '&') {
      if (i + 1 >= n || !std::isalpha(static_cast<unsigned char>(body[i + 1]))) return false;
      cmd.name = "&" + Upper(body.substr(i + 1, 1));
      i += 2;
      cmd.args = digits();
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      cmd.name = Upper(body.substr(i, 1));
      ++i;
      if (cmd.name == "D") {
        cmd.args = std::string(body.substr(i));
        i = n;
      } else if (cmd.name == "S") {
        cmd.args = digits();
        if (i < n && body[i] == '?') {
          cmd.form = Command::Read;
          ++i;
        } else if (i < n && body[i] == '=') {
          ++i;
          cmd.form = Command::Set;
          cmd.args += "=" + digits();
        } else {
          return false;
        }
      } else {
        cmd.args = digits();
      }
    } else {
      return false;
    }
    out.push_back(std::move(cmd));
  }
  return true;
}

void Phone::Impl::RunLine(std::string_view l) {
  size_t at = std::string_view::npos;
  for (size_t i = 0; i + 1 < l.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(l[i])) == 'A' &&
        std::toupper(static_cast<unsigned char>(l[i + 1])) == 'T') {
      at = i;
      break;
    }
  // Anything that is not a command is noise on the line, and phones ignore it.
  if (at == std::string_view::npos) return;
  std::vector<Command> commands;
  if (!ParseLine(l.substr(at + 2), commands)) {
    Emit(FinalText(Outcome::Fail()), OutputKind::Reply);
    return;
  }
  std::string reply;
  for (const Command& c : commands) {
    info.clear();
    const Outcome o = Dispatch(c);
    reply += InfoBlock(info);
    info.clear();
    if (o.kind == Outcome::Prompt) {
      inPdu = true;
      pdu.clear();
      pduOverflow = false;
      Emit(reply + FinalText(o), OutputKind::Reply);
      return;
    }
    if (o.kind != Outcome::Ok) {
      Emit(reply + FinalText(o), OutputKind::Reply);
      FlushDeferred();
      return;
    }
  }
  Emit(reply + FinalText(Outcome::Success()), OutputKind::Reply);
  FlushDeferred();
}

void Phone::Impl::FinishPduEntry(bool cancelled) {
  inPdu = false;
  std::string text;
  text.swap(pdu);
  Outcome o;
  info.clear();
  if (!cancelled) o = pduWrite ? WritePdu(text) : SendPdu(text);
  Emit(InfoBlock(info) + FinalText(o), OutputKind::Reply);
  info.clear();
  FlushDeferred();
}

Outcome Phone::Impl::Dispatch(const Command& c) {
  const std::string& n = c.name;
  if (n.size() <= 2 && (std::isalpha(static_cast<unsigned char>(n[0])) || n[0] == '&'))
    return Basic(c);
  if (n == "+CGMI" || n == "+GMI") return Identity(c, profile.manufacturer);
  if (n == "+CGMM" || n == "+GMM") return Identity(c, profile.model);
  if (n == "+CGMR" || n == "+GMR") return Identity(c, profile.revision);
  if (n == "+CGSN" || n == "+GSN") return Identity(c, profile.imei);
  if (n == "+CIMI") {
    if (auto e = SimCheck(false)) return *e;
    return Identity(c, "00101" + profile.imei.substr(5, 10));
  }
  if (n == "+CPIN") return Cpin(c);
  if (n == "+CSCS") return Cscs(c);
  if (n == "+CBC" && profile.battery) return Cbc(c);
  if (n == "+CSQ") return Csq(c);
  if (n == "+CLIP") return Clip(c);
  if (n == "+CRC") return Crc(c);
  if (n == "+CMEE") return Cmee(c);
  if (n == "+CFUN" && Has("+CFUN")) return Cfun(c);
  if (n == "+CIND" && Has("+CIND")) return Cind(c);
  if (n == "+CHUP") return c.form == Command::Exec ? Hangup() : Outcome::Success();
  if (n == "+CMGF") return Cmgf(c);
  if (n == "+CSMS") return Csms(c);
  if (n == "+CPMS") return Cpms(c);
  if (n == "+CNMI") return Cnmi(c);
  if (n == "+CNMA" && profile.cnma) return Cnma(c);
  if (n == "+CSCA") return Csca(c);
  if (n == "+CMGS") return Cmgs(c, false);
  if (n == "+CMGW") return Cmgs(c, true);
  if (n == "+CMGR") return Cmgr(c);
  if (n == "+CMGL") return Cmgl(c);
  if (n == "+CMGD") return Cmgd(c);
  if (n == "+CPBS") return Cpbs(c);
  if (n == "+CPBR") return Cpbr(c);
  if (n == "+CPBW") return Cpbw(c);
  if (Has(n)) return Vendor(c);
  return Outcome::Fail();
}

// ---------------------------------------------------------------------------
// General commands

Outcome Phone::Impl::Basic(const Command& c) {
  const std::optional<int> v = c.args.empty() ? std::optional<int>(0) : ToInt(c.args);
  const std::string& n = c.name;
  if (n == "E" || n == "V" || n == "Q") {
    if (!v || *v > 1) return Outcome::Fail();
    (n == "E" ? echo : n == "V" ? verbose : quiet) = *v == 1;
    return Outcome::Success();
  }
  if (n == "Z" || n == "&F") {
    ResetSettings();
    return Outcome::Success();
  }
  if (n == "I") return Ati(c.args.empty() ? -1 : v.value_or(99));
  if (n == "H") return v && *v == 0 ? Hangup() : Outcome::Fail();
  if (n == "A") return Answer();
  if (n == "D") return Dial(c.args);
  if (n == "S") {
    const size_t eq = c.args.find('=');
    const std::optional<int> reg = ToInt(c.args.substr(0, eq));
    if (!reg || *reg > 99) return Outcome::Fail();
    if (c.form == Command::Read) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%03d", sregs.count(*reg) ? sregs[*reg] % 1000 : 0);
      info.push_back(buf);
      return Outcome::Success();
    }
    const std::optional<int> value = ToInt(c.args.substr(eq + 1));
    if (!value || *value > 255 || *value < 0) return Outcome::Fail();
    sregs[*reg] = *value;
    return Outcome::Success();
  }
  // Modem settings that mean nothing to a phone on a virtual line.
  if (n == "X" || n == "L" || n == "M" || n == "&C" || n == "&D" || n == "&K" || n == "&W")
    return Outcome::Success();
  return Outcome::Fail();
}

Outcome Phone::Impl::Identity(const Command& c, const std::string& value) {
  if (c.form == Command::Test) return Outcome::Success();
  if (c.form != Command::Exec) return Outcome::Fail();
  info.push_back(value);
  return Outcome::Success();
}

Outcome Phone::Impl::Ati(int n) {
  for (const auto& [number, text] : profile.ati) {
    if (number != n) continue;
    size_t start = 0;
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

std::optional<Outcome> Phone::Impl::SimCheck(bool sms) const {
  switch (pinState) {
    case PinState::Ready:
      return std::nullopt;
    case PinState::Pin:
      return sms ? Outcome::CmsError(cmsSimPinRequired) : Outcome::CmeError(cmeSimPinRequired);
    case PinState::Puk:
      return sms ? Outcome::CmsError(cmsSimPukRequired) : Outcome::CmeError(cmeSimPukRequired);
    case PinState::Blocked:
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
      if (p[0].text == pin) {
        pinState = PinState::Ready;
        pinTries = 3;
        return Outcome::Success();
      }
      if (--pinTries <= 0) pinState = PinState::Puk;
      return Outcome::CmeError(cmeIncorrectPassword);
    case PinState::Puk: {
      if (p.size() < 2 || p[1].text.size() < 4 || p[1].text.size() > 8 || !ToInt(p[1].text))
        return Outcome::CmeError(cmeSimPukRequired);
      if (p[0].text == puk) {
        pin = p[1].text;
        pinState = PinState::Ready;
        pinTries = 3;
        pukTries = 10;
        return Outcome::Success();
      }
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
  if (charset == "UCS2" && profile.charsetNameInCharset) {
    std::u16string decoded;
    if (!DecodeText("UCS2", name, decoded)) return Outcome::CmeError(cmeNotSupported);
    name = Utf16ToUtf8(decoded);
  }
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
  info.push_back("+CBC: " + std::to_string(charging ? 1 : 0) + "," + std::to_string(batteryLevel));
  return Outcome::Success();
}

Outcome Phone::Impl::Csq(const Command& c) {
  if (c.form == Command::Test) {
    info.push_back("+CSQ: (0-31,99),(0-7,99)");
    return Outcome::Success();
  }
  if (c.form != Command::Exec) return Outcome::Fail();
  const int level = cfun == 1 ? rssi : 99;
  info.push_back("+CSQ: " + std::to_string(level) + "," + std::to_string(ber));
  return Outcome::Success();
}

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
  if (!v || !rule.valid(*v)) return rule.invalid;
  value = *v;
  return Outcome::Success();
}

Outcome Phone::Impl::Clip(const Command& c) {
  return NumericSetting(c, {"+CLIP", "(0,1)", ZeroOrOne, Outcome::CmeError(cmeNotSupported), ",1"},
                        clip, info);
}

Outcome Phone::Impl::Crc(const Command& c) {
  return NumericSetting(c, {"+CRC", "(0,1)", ZeroOrOne, Outcome::CmeError(cmeNotSupported)}, crc,
                        info);
}

Outcome Phone::Impl::Cmee(const Command& c) {
  return NumericSetting(
      c, {"+CMEE", "(0-2)", [](int v) { return v >= 0 && v <= 2; }, Outcome::Fail()}, cmee, info);
}

Outcome Phone::Impl::Cfun(const Command& c) {
  const Outcome o =
      NumericSetting(c,
                     {"+CFUN", "(0,1,4),(0,1)", [](int v) { return v == 0 || v == 1 || v == 4; },
                      Outcome::CmeError(cmeNotSupported)},
                     cfun, info);
  if (cfun != 1) call = Call::Idle;
  return o;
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
  const int signal = service && rssi != 99 ? std::min(5, (rssi + 5) / 6) : 0;
  bool unread = false;
  for (const auto& [name, memory] : smsMemories)
    for (const auto& slot : memory.slots) unread |= slot && slot->status == smsRecUnread;
  const bool full = Used(mem3) >= Capacity(mem3);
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
    if (it == books.end() || it->second.slots.empty()) continue;
    auto& slots = it->second.slots;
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
    if (ch == ';') {
      voice = true;
      break;
    }
    if (ch == ' ' || ch == '-' || ch == '(' || ch == ')') continue;
    if (!IsDialChar(ch)) return Outcome::Fail();
    number += ch;
  }
  if (number.empty()) return Outcome::Fail();
  const bool emergency = number == "112" || number == "911";
  if (!emergency)
    if (auto e = SimCheck(false)) return *e;
  if (call != Call::Idle) return Outcome::CmeError(cmeNotAllowed);
  // No data or fax calls on this phone.
  if (!voice || cfun != 1) return Outcome::Result("NO CARRIER");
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
  call = Call::Active;
  caller = number;
  RecordCall("DC", number);
  return Outcome::Success();
}

Outcome Phone::Impl::Answer() {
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

// ---------------------------------------------------------------------------
// Phone

Phone::Phone(const Profile& profile) : d(std::make_unique<Impl>(profile)) {}
Phone::~Phone() = default;

const Profile& Phone::GetProfile() const {
  return d->profile;
}

void Phone::SetOutput(OutputFn fn) {
  d->output = std::move(fn);
}

void Phone::Receive(std::string_view bytes) {
  if (d->unplugged || d->silent) return;
  for (char c : bytes) d->Feed(c);
  d->FlushEcho();
}

void Phone::SetPin(std::string pin) {
  if (pin.empty()) {
    d->pinState = PinState::Ready;
    return;
  }
  d->pin = std::move(pin);
  d->pinState = PinState::Pin;
  d->pinTries = 3;
}

void Phone::SetPinState(PinState state) {
  d->pinState = state;
  if (state == PinState::Pin) d->pinTries = 3;
  if (state == PinState::Puk) d->pukTries = 10;
}

PinState Phone::GetPinState() const {
  return d->pinState;
}
const std::string& Phone::Pin() const {
  return d->pin;
}
const std::string& Phone::Puk() const {
  return d->puk;
}

void Phone::SetBattery(bool charging, int level) {
  d->charging = charging;
  d->batteryLevel = std::clamp(level, 0, 100);
}

void Phone::SetSignal(int rssi, int ber) {
  d->rssi = rssi == 99 ? 99 : std::clamp(rssi, 0, 31);
  d->ber = ber == 99 ? 99 : std::clamp(ber, 0, 7);
}

void Phone::SetLatency(Latency latency) {
  d->latency = latency;
}
Latency Phone::GetLatency() const {
  return d->latency;
}
void Phone::SetServiceCentre(std::string number) {
  d->serviceCentre = std::move(number);
}
void Phone::SetNextReference(int ref) {
  d->nextRef = ref & 0xFF;
}
void Phone::SetSendError(int code) {
  d->sendError = code;
}
void Phone::SetDialResult(DialResult result) {
  d->dialResult = result;
}
const std::vector<SentSms>& Phone::Sent() const {
  return d->sent;
}
void Phone::SetOnSent(std::function<void(const SentSms&)> fn) {
  d->onSent = std::move(fn);
}
int Phone::PendingAcknowledgements() const {
  return d->pendingAcks;
}
bool Phone::Echo() const {
  return d->echo;
}
const std::string& Phone::Charset() const {
  return d->charset;
}

bool Phone::Ring(std::u16string_view number) {
  if (d->unplugged || d->silent || d->call == Impl::Call::Active || d->cfun != 1 ||
      d->pinState != PinState::Ready)
    return false;
  d->call = Impl::Call::Ringing;
  d->caller = Utf16ToUtf8(number);
  d->EmitUnsolicited(d->crc ? "+CRING: VOICE" : "RING", false);
  if (d->clip) {
    const int type = d->caller.rfind('+', 0) == 0 ? 145 : 129;
    d->EmitUnsolicited("+CLIP: \"" + d->caller + "\"," + std::to_string(type), false);
  }
  return true;
}

bool Phone::RemoteHangup() {
  if (d->call == Impl::Call::Idle) return false;
  if (d->call == Impl::Call::Ringing) {
    d->RecordCall("MC", d->caller);
  } else {
    d->EmitUnsolicited("NO CARRIER", false);
  }
  d->call = Impl::Call::Idle;
  return true;
}

void Phone::SetSilent(bool silent) {
  d->silent = silent;
}
bool Phone::Silent() const {
  return d->silent;
}

void Phone::Unplug() {
  if (d->unplugged) return;
  d->unplugged = true;
  if (d->onUnplug) d->onUnplug();
}

bool Phone::Unplugged() const {
  return d->unplugged;
}

void Phone::SetOnUnplug(std::function<void()> fn) {
  d->onUnplug = std::move(fn);
}

bool Phone::Replug() {
  if (!d->unplugged) return false;
  d->unplugged = false;
  d->line.clear();
  d->lineOverflow = false;
  d->echoPending.clear();
  d->inPdu = false;
  d->pdu.clear();
  d->deferred.clear();
  if (d->onReplug) d->onReplug();
  return true;
}

void Phone::SetOnReplug(std::function<void()> fn) {
  d->onReplug = std::move(fn);
}

// ---------------------------------------------------------------------------
// Output schedule

void OutputSchedule::Push(uint32_t now, std::string_view bytes, OutputKind kind, Latency latency) {
  if (bytes.empty()) return;
  // Relative to the chunk before: the line is busy until it is out. Tick
  // counts wrap, so compare by difference.
  uint32_t start = now;
  if (head_ < chunks_.size() && static_cast<int32_t>(last_ - now) > 0) start = last_;
  uint64_t us = carryUs_ + static_cast<uint64_t>(latency.byteUs) * bytes.size();
  carryUs_ = static_cast<uint32_t>(us % 1000);
  uint32_t due = start + static_cast<uint32_t>(us / 1000);
  if (kind != OutputKind::Echo) due += latency.lineMs;
  last_ = due;
  if (head_ < chunks_.size() && chunks_.back().due == due) {
    chunks_.back().bytes.append(bytes);
    return;
  }
  chunks_.push_back({due, std::string(bytes)});
}

std::string OutputSchedule::TakeDue(uint32_t now) {
  std::string out;
  while (head_ < chunks_.size() && static_cast<int32_t>(chunks_[head_].due - now) <= 0)
    out += chunks_[head_++].bytes;
  if (head_ == chunks_.size()) {
    chunks_.clear();
    head_ = 0;
  } else if (head_ > 64) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  return out;
}

uint32_t OutputSchedule::WaitFor(uint32_t now) const {
  if (head_ >= chunks_.size()) return 0;
  const int32_t wait = static_cast<int32_t>(chunks_[head_].due - now);
  return wait > 0 ? static_cast<uint32_t>(wait) : 0;
}

void OutputSchedule::Clear() {
  chunks_.clear();
  head_ = 0;
  carryUs_ = 0;
}

}  // namespace vx::sim
