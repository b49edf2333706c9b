// The simulated phone's engine: its state, the helpers its commands share,
// line assembly, the command line runner and the dispatch to the handlers.
// The handlers live by concern in vxsim_general.cpp (identity, PIN, status,
// calls), vxsim_sms.cpp and vxsim_phonebook.cpp; what the phone writes in
// vxsim_output.cpp and the public Phone in vxsim_phone.cpp.
#include <vxcommlib/sim/vxsim.h>

#include <algorithm>
#include <cctype>

#include <vxcommlib/platform/ticks.h>
#include "vxsim_p.h"

namespace vx::sim {
namespace {

// Real phones keep a few hundred characters of a command line; a longer one is
// refused as a whole rather than cut somewhere in the middle.
constexpr size_t kMaxLine = 1024;
// The longest PDU a phone takes after the prompt (service centre and a full TPDU),
// with room to spare; more is refused as an invalid PDU.
constexpr size_t kMaxPduChars = 2 * (12 + 164) + 64;

}  // namespace

// Takes an optional sign, then 1 to 9 digits, so the value always fits an int. An empty string, a
// bare sign or anything else fails: "-12" gives -12, "+" gives nullopt, and ten digits give
// nullopt.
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

// Splits at commas outside quotes. Quote marks are dropped but mark the parameter as quoted, and
// blanks outside quotes are dropped. The result always has at least one parameter: `"A,B", 5`
// gives {A,B quoted} and {5}, and an empty string gives one empty one.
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
    } else if (inQuotes || !IsSpace(c)) {
      cur.text += c;
    }
  }
  out.push_back(cur);
  return out;
}

// A memory's capacity is its slot count; only the filled slots count as used.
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

Phone::Impl::Impl(const Profile& p) : profile(p), clock([] { return vx::GetTickCount(); }) {
  // Settings are reset first, because they read the profile and pduMode. csms and charging are
  // power-on values that a settings reset does not touch.
  ResetSettings();
  csms = p.csmsDefault;
  charging = p.charging;
  if (charging) batteryLevel = 100;
  // MT is never a memory of its own: it stands for SM and ME together. A name seen twice keeps its
  // first memory. Capacities come from the profile for SM and ME; BM gets 5 and any other name 10.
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
  // SM is preferred whenever it is listed, then the first choice, then the fallback. The receive
  // memory takes no preference for SM: it is the first choice, or ME.
  auto pick = [](const std::vector<std::string>& list, const char* fallback) {
    if (std::find(list.begin(), list.end(), "SM") != list.end()) return std::string("SM");
    return list.empty() ? std::string(fallback) : list.front();
  };
  mem1 = pick(p.readMemories, "ME");
  mem2 = pick(p.writeMemories, "ME");
  mem3 = p.receiveMemories.empty() ? std::string("ME") : p.receiveMemories.front();

  // The first definition of a book name wins. The current book is SM when defined, else the first
  // one defined; with none, it keeps its default.
  for (const PhoneBookDef& def : p.phoneBooks)
    if (!books.count(def.name))
      books[def.name] = PhoneBookMemory{
          def, std::vector<std::optional<PhoneBookEntry>>(static_cast<size_t>(def.capacity))};
  if (books.count("SM"))
    book = "SM";
  else if (!p.phoneBooks.empty())
    book = p.phoneBooks.front().name;
  // The EN book is seeded with 112 and 911 in its first two slots, as far as its capacity goes.
  if (auto it = books.find("EN"); it != books.end()) {
    const char* numbers[] = {"112", "911"};
    for (size_t i = 0; i < 2 && i < it->second.slots.size(); ++i)
      it->second.slots[i] = PhoneBookEntry{static_cast<int>(i + 1), numbers[i], u"", 129, {}};
  }
}

// Restores the settings that a reset brings back, from the profile where it has them. The phone
// starts in PDU mode (0) when pduMode is on, and in text mode (1) otherwise.
void Phone::Impl::ResetSettings() {
  echo = profile.echo;
  verbose = true;
  quiet = false;
  cmee = 0;
  charset = profile.charset;
  cmgf = pduMode ? 0 : 1;
  std::copy(std::begin(profile.cnmiDefault), std::end(profile.cnmiDefault), cnmi);
  clip = 0;
  crc = profile.extendedRing ? 1 : 0;
  sregs = {{0, 0}, {3, 13}, {4, 10}, {5, 8}, {7, 50}};
}

// Matches the whole name against the profile's extras; Dispatch also uses it to gate +CFUN, +CIND
// and vendor commands.
bool Phone::Impl::Has(std::string_view extra) const {
  return std::find(profile.extras.begin(), profile.extras.end(), extra) != profile.extras.end();
}

// ---------------------------------------------------------------------------
// Lines

void Phone::Impl::Feed(char c) {
  // During PDU entry, 0x1A sends and 0x1B cancels. CR, LF and blanks are echoed but not kept. Past
  // kMaxPduChars the rest is dropped and only flagged, so the terminator still ends the entry.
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
  // Every byte is echoed, CR included. Only CR runs the line; LF is ignored and backspace removes
  // the last character kept.
  if (echo) echoPending += c;
  if (c == '\r') {
    std::string l;
    l.swap(line);
    const bool overflow = lineOverflow;
    lineOverflow = false;
    // An overlong line is answered with one failure at its CR, and none of it runs. The swap above
    // has already emptied the buffer for the next line.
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

// Splits the text after "AT" into commands, skipping blanks and semicolons between them.
// "E0V1+CMGF=1;+CSCS?" gives E "0", V "1", +CMGF Set "1" and +CSCS Read. Any other character makes
// the whole line fail.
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
        cmd.name += UpperAscii(body[i++]);
      // A prefix character with no name after it is a syntax error.
      if (cmd.name.size() == 1) return false;
      if (i + 1 < n && body[i] == '=' && body[i + 1] == '?') {
        cmd.form = Command::Test;
        i += 2;
      } else if (i < n && body[i] == '=') {
        cmd.form = Command::Set;
        bool inQuotes = false;
        // A set command's arguments run to the first semicolon outside quotes, quotes included.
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
        // D takes the rest of the line as it stands, semicolons too, so nothing can follow a dial.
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

// Overdue acknowledgements are settled before any command runs. Commands start at the first "AT"
// in either case, and whatever comes before it is ignored.
void Phone::Impl::RunLine(std::string_view l) {
  ExpireAcknowledgements();
  size_t at = std::string_view::npos;
  for (size_t i = 0; i + 1 < l.size(); ++i)
    if (UpperAscii(l[i]) == 'A' && UpperAscii(l[i + 1]) == 'T') {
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
  // Each command's information lines are gathered into one reply. The first result other than Ok
  // ends the line, keeping the earlier lines and skipping later commands.
  for (const Command& c : commands) {
    info.clear();
    const Outcome o = Dispatch(c);
    reply += InfoBlock(info);
    info.clear();
    // A prompt switches to PDU entry and drops the rest of the line. Deferred output is not
    // flushed here but waits for FinishPduEntry.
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
  // Whatever was deferred is written only after the final result.
  Emit(reply + FinalText(Outcome::Success()), OutputKind::Reply);
  FlushDeferred();
}

// The entered text goes to WritePdu or SendPdu as pduWrite says. A cancel runs neither and answers
// with a default-constructed Outcome.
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

// Names of at most two characters that start with a letter or '&' are basic commands. Extended
// names start with a prefix character, so they never reach Basic.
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
    // The IMSI is "00101" followed by ten IMEI characters from the sixth on: 15 digits for a
    // 15-digit IMEI.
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
  if (n == "+CREG") return Creg(c);
  if (n == "+COPS") return Cops(c);
  if (n == "+CIND" && Has("+CIND")) return Cind(c);
  // Only the execute form hangs up; any other form succeeds without effect.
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
  // A command gated off above (+CBC without battery, +CNMA without cnma) also ends here. It goes
  // to Vendor only when the extras list it, and fails otherwise.
  if (Has(n)) return Vendor(c);
  return Outcome::Fail();
}

}  // namespace vx::sim
