// The simulated phone's messages: memories, sending after the prompt, reading,
// listing and deleting in PDU mode, and the routing of what the network delivers.
#include <algorithm>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/platform/vxdatetime.h>
#include "vxsim_p.h"

namespace vx::sim {
namespace {

// The largest TPDU a phone accepts for sending or storing.
constexpr int kMaxTpdu = 164;

// Formats one +CNMI field's range for the test answer from its allowed maximum: 0 or less gives
// "(0)", 1 gives "(0,1)", and 3 gives "(0-3)".
std::string Range(int max) {
  if (max <= 0) return "(0)";
  if (max == 1) return "(0,1)";
  return "(0-" + std::to_string(max) + ")";
}

// Gives the value of one hex digit in either case, or -1 for any other character; HexOctets
// rejects the whole string on a -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// User data octets that a TP-UDL of `udl` takes under this coding scheme.
std::optional<int> UserDataOctets(uint8_t dcs, int udl) {
  // Stays false for the coding groups not listed (0x8 to 0xB and 0xE), so their TP-UDL counts
  // octets. In groups 0 to 7, bits 2 and 3 pick the alphabet and zero means the 7-bit default;
  // groups 0xC and 0xD always use septets; in group 0xF bit 2 picks 8-bit data over the default
  // alphabet.
  bool septets = false;
  switch (dcs >> 4) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x3:
    case 0x4:
    case 0x5:
    case 0x6:
    case 0x7:
      septets = (dcs >> 2 & 0x03) == 0;
      break;
    case 0xC:
    case 0xD:
      septets = true;
      break;
    case 0xF:
      septets = (dcs & 0x04) == 0;
      break;
    default:
      break;
  }
  // Septets pack seven bits each and are rounded up to whole octets: a UDL of 160 gives (1120+7)/8
  // = 140 octets, and 10 gives 77/8 = 9. Past 160 septets or 140 octets there is no value, and the
  // caller rejects the PDU.
  if (septets) return udl <= 160 ? std::optional<int>((udl * 7 + 7) / 8) : std::nullopt;
  return udl <= 140 ? std::optional<int>(udl) : std::nullopt;
}

}  // namespace

// An odd length or any non-hex character gives nullopt, never a partial vector; "0a1F" gives
// {0x0A, 0x1F}, and an empty string gives an empty vector.
std::optional<std::vector<uint8_t>> HexOctets(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The first octet is the service-centre address length, and the TPDU is everything after that
// address. With 25 octets and a first octet of 7 the result is 25-1-7 = 17. The result is -1 for
// empty input, for an address length over 12, or for an address that runs past the end.
int TpduLength(const std::vector<uint8_t>& octets) {
  if (octets.empty()) return -1;
  const size_t sca = octets[0];
  if (sca > 12 || 1 + sca > octets.size()) return -1;
  return static_cast<int>(octets.size() - 1 - sca);
}

// Walks an SMS-DELIVER (MTI 0) or SMS-SUBMIT (MTI 1) field by field and checks, before each read,
// that the next field still fits in the n TPDU octets. submitOnly turns DELIVER away, and MTIs 2
// and 3 are always refused.
bool WellFormedTpdu(const std::vector<uint8_t>& octets, bool submitOnly) {
  const int length = TpduLength(octets);
  if (length < 1) return false;
  // t points just past the service-centre address; the check on length guarantees at least the
  // first octet there.
  const uint8_t* t = octets.data() + 1 + octets[0];
  const int n = length;
  const uint8_t fo = t[0];
  const int mti = fo & 0x03;
  int i = 1;
  if (mti == 1) {
    i += 1;  // message reference
  } else if (mti != 0 || submitOnly) {
    return false;
  }
  // Address: digit count, type, digits in swapped nibbles.
  if (i + 2 > n) return false;
  // The address length counts digits, not octets: 11 digits take (11+1)/2 = 6 octets after the
  // type octet.
  const int digits = t[i];
  if (digits > 20) return false;
  i += 2 + (digits + 1) / 2;
  if (i + 2 > n) return false;
  // The coding scheme is read before i moves past it, because it decides how many octets the user
  // data length stands for.
  const uint8_t dcs = t[i + 1];
  i += 2;  // protocol identifier and coding scheme
  if (mti == 0) {
    i += 7;  // service-centre time stamp
  } else {
    // Bits 3 and 4 give the validity-period format: 2 is relative and takes one octet, 0 means
    // none, and 1 or 3 take seven octets.
    const int vpf = fo >> 3 & 0x03;
    i += vpf == 2 ? 1 : vpf == 0 ? 0 : 7;
  }
  if (i + 1 > n) return false;
  const int udl = t[i++];
  const std::optional<int> ud = UserDataOctets(dcs, udl);
  // Short user data is a cut PDU. Phones pass a surplus on: real ones write
  // reserved coding schemes whose length reads one way or the other.
  if (!ud || n - i < *ud || n - i > 140) return false;
  // A header must fit inside the user data.
  if ((fo & 0x40) && udl > 0 && (*ud == 0 || t[i] + 1 > *ud)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Memories

bool Phone::Impl::SmsMemoryKnown(const std::string& name) const {
  // "MT" counts as known only when both of the memories it combines exist.
  if (name == "MT") return smsMemories.count("SM") && smsMemories.count("ME");
  return smsMemories.count(name) > 0;
}

// Counts slots whether filled or not. An unknown name gives 0, and "MT" gives the SIM and phone
// capacities added together.
int Phone::Impl::Capacity(const std::string& name) const {
  if (name == "MT") return Capacity("SM") + Capacity("ME");
  auto it = smsMemories.find(name);
  return it == smsMemories.end() ? 0 : static_cast<int>(it->second.slots.size());
}

// Counts filled slots in the same way as Capacity, with "MT" as the sum of SM and ME.
int Phone::Impl::Used(const std::string& name) const {
  if (name == "MT") return Used("SM") + Used("ME");
  auto it = smsMemories.find(name);
  return it == smsMemories.end() ? 0 : it->second.Used();
}

// "MT" is the SIM and the phone memory seen as one, SIM locations first.
StoredSms* Phone::Impl::Slot(const std::string& name, int index) {
  // With a 10-slot SIM, MT indexes 1 to 10 are SM 1 to 10, and MT 12 is ME slot 2.
  if (name == "MT") {
    const int sim = Capacity("SM");
    return index <= sim ? Slot("SM", index) : Slot("ME", index - sim);
  }
  // Gives nullptr for an unknown memory, for an index outside 1 to the slot count, and for an
  // empty slot.
  auto it = smsMemories.find(name);
  if (it == smsMemories.end() || index < 1 || index > static_cast<int>(it->second.slots.size()))
    return nullptr;
  // Indexes on the line are 1-based and the vector is 0-based.
  auto& slot = it->second.slots[static_cast<size_t>(index - 1)];
  return slot ? &*slot : nullptr;
}

// The first empty slot wins. The result is its 1-based index, or -1 when the memory is unknown or
// has no free slot.
int Phone::Impl::Store(const std::string& name, StoredSms sms) {
  if (name == "MT") {
    // New messages land in the phone memory while it has room, as phones that
    // number "MT" this way do; the SIM takes the overflow.
    const int phone = Store("ME", sms);
    // ME is passed a copy, so sms is still whole for the SIM if the phone memory is full. An ME
    // index is given back in MT numbering: ME slot 3 behind a 10-slot SIM is MT 13.
    if (phone > 0) return Capacity("SM") + phone;
    return Store("SM", std::move(sms));
  }
  auto it = smsMemories.find(name);
  if (it == smsMemories.end()) return -1;
  auto& slots = it->second.slots;
  for (size_t i = 0; i < slots.size(); ++i)
    if (!slots[i]) {
      slots[i] = std::move(sms);
      return static_cast<int>(i + 1);
    }
  return -1;
}

// Gives the "used,capacity" pair that +CPMS answers, such as "3,10".
std::string Phone::Impl::MemoryPair(const std::string& name) const {
  return std::to_string(Used(name)) + "," + std::to_string(Capacity(name));
}

// Quotes each name and joins them inside parentheses: {"SM","ME"} gives ("SM","ME"), and an empty
// list gives "()".
std::string Phone::Impl::MemoryList(const std::vector<std::string>& names) const {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "\"" : ",\"") + n + "\"";
  return "(" + out + ")";
}

// ---------------------------------------------------------------------------
// Commands

Outcome Phone::Impl::Cmgf(const Command& c) {
  // There are three cases. Without PDU mode only text mode 1 is allowed. A profile with text mode
  // allows 0 and 1. Otherwise only PDU mode 0 is allowed. Each case passes NumericSetting the
  // not-supported CMS error for values outside its set.
  if (!pduMode)
    return NumericSetting(
        c, {"+CMGF", "(1)", [](int v) { return v == 1; }, Outcome::CmsError(cmsNotSupported)}, cmgf,
        info);
  if (profile.textMode)
    return NumericSetting(c, {"+CMGF", "(0,1)", ZeroOrOne, Outcome::CmsError(cmsNotSupported)},
                          cmgf, info);
  return NumericSetting(
      c, {"+CMGF", "(0)", [](int v) { return v == 0; }, Outcome::CmsError(cmsNotSupported)}, cmgf,
      info);
}

Outcome Phone::Impl::Csms(const Command& c) {
  Outcome o = NumericSetting(
      c, {"+CSMS", "(0,1)", ZeroOrOne, Outcome::CmsError(cmsNotSupported), ",1,1,1"}, csms, info);
  // A successful set adds the line with the supported service flags after whatever NumericSetting
  // produced.
  if (c.form == Command::Set && o.kind == Outcome::Ok) info.push_back("+CSMS: 1,1,1");
  return o;
}

Outcome Phone::Impl::Cpms(const Command& c) {
  if (!profile.smsStorage) return Outcome::Fail();
  if (auto e = SimCheck(true)) return *e;
  // Profiles with two-memory +CPMS leave the receive memory out of the test, read and set answers
  // alike.
  const bool two = profile.twoMemoryCpms;
  if (c.form == Command::Test) {
    std::string line =
        "+CPMS: " + MemoryList(profile.readMemories) + "," + MemoryList(profile.writeMemories);
    if (!two) line += "," + MemoryList(profile.receiveMemories);
    info.push_back(line);
    return Outcome::Success();
  }
  if (c.form == Command::Read) {
    std::string line =
        "+CPMS: \"" + mem1 + "\"," + MemoryPair(mem1) + ",\"" + mem2 + "\"," + MemoryPair(mem2);
    if (!two) line += ",\"" + mem3 + "\"," + MemoryPair(mem3);
    info.push_back(line);
    return Outcome::Success();
  }
  if (c.form != Command::Set) return Outcome::Fail();
  const std::vector<Param> p = SplitParams(c.args);
  // More parameters than the profile has memories is refused, and so is an empty first parameter.
  if (p.size() > (two ? 2u : 3u) || p[0].Empty()) return Outcome::CmsError(cmsNotAllowed);
  const std::vector<std::string>* lists[] = {&profile.readMemories, &profile.writeMemories,
                                             &profile.receiveMemories};
  // The current memories are copied first, so an empty parameter keeps its memory. Every name is
  // checked before any is assigned, so a bad third name leaves the first two unchanged.
  std::string chosen[3] = {mem1, mem2, mem3};
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].Empty()) continue;
    // Names are upper-cased and must appear in the profile's list for their position: read, write
    // or receive.
    const std::string name = Upper(p[i].text);
    if (std::find(lists[i]->begin(), lists[i]->end(), name) == lists[i]->end())
      return Outcome::CmsError(cmsNotAllowed);
    chosen[i] = name;
  }
  mem1 = chosen[0];
  mem2 = chosen[1];
  mem3 = chosen[2];
  // The set answer gives the used,capacity pairs alone, without the memory names.
  std::string line = "+CPMS: " + MemoryPair(mem1) + "," + MemoryPair(mem2);
  if (!two) line += "," + MemoryPair(mem3);
  info.push_back(line);
  return Outcome::Success();
}

Outcome Phone::Impl::Cnmi(const Command& c) {
  if (!profile.cnmi) return Outcome::Fail();
  if (c.form == Command::Test) {
    std::string line = "+CNMI: ";
    // With maxima {2,3,1,2,1} the line is "+CNMI: (0-2),(0-3),(0,1),(0-2),(0,1)".
    for (int i = 0; i < 5; ++i) line += (i ? "," : "") + Range(profile.cnmiMax[i]);
    info.push_back(line);
    return Outcome::Success();
  }
  if (c.form == Command::Read) {
    std::string line = "+CNMI: ";
    for (int i = 0; i < 5; ++i) line += (i ? "," : "") + std::to_string(cnmi[i]);
    info.push_back(line);
    return Outcome::Success();
  }
  if (c.form != Command::Set) return Outcome::Fail();
  const std::vector<Param> p = SplitParams(c.args);
  if (p.size() > 5) return Outcome::CmsError(cmsNotSupported);
  // Works on a copy of the settings, so missing or empty fields keep their values. cnmi changes
  // only once every field has passed its range check against cnmiMax.
  int next[5];
  std::copy(std::begin(cnmi), std::end(cnmi), next);
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i].Empty()) continue;
    const std::optional<int> v = ToInt(p[i].text);
    if (!v || *v < 0 || *v > profile.cnmiMax[i]) return Outcome::CmsError(cmsNotSupported);
    next[i] = *v;
  }
  std::copy(std::begin(next), std::end(next), cnmi);
  if (cnmi[0] != 0) {
    // What mode 0 held back comes out now, unless the host asked to drop it.
    if (cnmi[4] == 0) deferred.insert(deferred.end(), buffered.begin(), buffered.end());
    // The buffer is emptied whether its messages were passed on or dropped, so a later return to
    // mode 0 starts empty.
    buffered.clear();
  }
  return Outcome::Success();
}

Outcome Phone::Impl::Cnma(const Command& c) {
  if (c.form == Command::Test) {
    info.push_back("+CNMA: (0-2)");
    return Outcome::Success();
  }
  if (c.form == Command::Read) return Outcome::Fail();
  // Each acknowledgement clears the oldest pending deadline. Outside phase 2+ (csms 1), or with no
  // deadline pending, the answer is the no-acknowledgement-expected error.
  if (csms != 1 || ackDeadlines.empty()) return Outcome::CmsError(cmsNoAckExpected);
  ackDeadlines.pop_front();
  return Outcome::Success();
}

Outcome Phone::Impl::Csca(const Command& c) {
  if (auto e = SimCheck(true)) return *e;
  if (c.form == Command::Test) return Outcome::Success();
  if (c.form == Command::Read) {
    // The address type follows the stored number: a leading '+' gives 145 (international), and
    // anything else gives 129.
    const int type = serviceCentre.rfind('+', 0) == 0 ? 145 : 129;
    info.push_back("+CSCA: \"" + serviceCentre + "\"," + std::to_string(type));
    return Outcome::Success();
  }
  if (c.form != Command::Set) return Outcome::Fail();
  const std::vector<Param> p = SplitParams(c.args);
  // The number is stored as given if it has 1 to 20 characters; any type parameter is not read.
  if (p[0].text.empty() || p[0].text.size() > 20) return Outcome::CmsError(cmsNotAllowed);
  serviceCentre = p[0].text;
  return Outcome::Success();
}

// Serves both +CMGS and +CMGW (write). It checks the length and, for write, the status, keeps them
// in pduWrite, pduLength and pduStatus, and answers with the prompt. SendPdu or WritePdu later
// checks the PDU that follows against them.
Outcome Phone::Impl::Cmgs(const Command& c, bool write) {
  if (write && !profile.smsStorage) return Outcome::Fail();
  if (auto e = SimCheck(true)) return *e;
  if (c.form == Command::Test) return Outcome::Success();
  if (c.form != Command::Set) return Outcome::Fail();
  const std::vector<Param> p = SplitParams(c.args);
  const std::optional<int> length = ToInt(p[0].text);
  // The length counts TPDU octets, from 1 to 164. Sending takes one parameter, and writing takes
  // up to two.
  if (!length || *length < 1 || *length > kMaxTpdu || p.size() > (write ? 2u : 1u))
    return Outcome::CmsError(cmsInvalidPdu);
  // A written message without a status is stored as unsent; given statuses must be 0 to 3.
  int status = smsStoUnsent;
  if (write && p.size() == 2 && !p[1].Empty()) {
    const std::optional<int> s = ToInt(p[1].text);
    if (!s || *s < 0 || *s > 3) return Outcome::CmsError(cmsInvalidPdu);
    status = *s;
  }
  pduWrite = write;
  pduLength = *length;
  pduStatus = status;
  return Outcome::Prompted();
}

// The type of number of an SMS-SUBMIT's destination (checked well formed):
// after the service centre, the first octet, the reference and the digit count.
static bool InternationalDestination(const std::vector<uint8_t>& octets) {
  // The type octet follows the address-length octet, the address, the first octet, the reference
  // and the digit count: with an empty service centre ("00") it is octet 4. Bits 4 to 6 equal to
  // 001 mark an international number.
  const size_t type = 1 + octets[0] + 3;
  return (octets[type] & 0x70) == 0x10;
}

// The checks a phone makes on what follows the prompt: hex only, the octet
// count given with the command, and a TPDU that holds together.
static bool AcceptablePdu(const std::string& hex, int length, bool overflow, bool submitOnly) {
  // An overflow flagged by the caller turns the PDU away before any parsing.
  if (overflow) return false;
  const auto octets = HexOctets(hex);
  // The length must match the TPDU alone, not counting the service-centre part: "00" followed by
  // 20 TPDU octets needs a length of 20.
  return octets && TpduLength(*octets) == length && WellFormedTpdu(*octets, submitOnly);
}

Outcome Phone::Impl::SendPdu(const std::string& hex) {
  // Refusals come in this order: a bad PDU, then the radio not at full function (cfun not 1), then
  // a configured send error.
  if (!AcceptablePdu(hex, pduLength, pduOverflow, true)) return Outcome::CmsError(cmsInvalidPdu);
  if (cfun != 1) return Outcome::CmsError(cmsNoNetwork);
  if (sendError) return Outcome::CmsError(sendError);
  TvxPduSms decoded(false);
  decoded.SetAsPDU(hex);
  SentSms s;
  // Each accepted message takes the current reference.
  s.ref = nextRef;
  s.pdu = Upper(hex);
  s.number = decoded.Phone();
  s.text = decoded.Text();
  s.reportRequested = decoded.Confirm();
  // AcceptablePdu has already proved that the hex parses into a well-formed TPDU, so the
  // dereference and the index stay inside the octets.
  s.international = InternationalDestination(*HexOctets(hex));
  // An early report goes out only for a message that asked for one, and only when earlyReport
  // holds a status.
  const bool reportNow = earlyReport && s.reportRequested;
  sent.push_back(std::move(s));
  if (onSent) onSent(sent.back());
  // Out before the confirmation's line: the host must take it while it still
  // waits for the reference the report names.
  if (reportNow) RouteStatusReport(nextRef, *earlyReport);
  info.push_back("+CMGS: " + std::to_string(nextRef));
  // References stay within 0 to 255 and wrap: 255 is followed by 0.
  nextRef = (nextRef + 1) & 0xFF;
  return Outcome::Success();
}

Outcome Phone::Impl::WritePdu(const std::string& hex) {
  // Writing accepts SUBMIT and DELIVER alike (submitOnly false). The PDU goes to the write memory
  // mem2 with the status from the command, and a full memory gives the memory-full error.
  if (!AcceptablePdu(hex, pduLength, pduOverflow, false)) return Outcome::CmsError(cmsInvalidPdu);
  const int index = Store(mem2, StoredSms{pduStatus, Upper(hex)});
  if (index < 0) return Outcome::CmsError(cmsMemoryFull);
  info.push_back("+CMGW: " + std::to_string(index));
  return Outcome::Success();
}

static int TpduLengthOf(const std::string& hex) {
  const auto octets = HexOctets(hex);
  // Gives 0 when the hex does not parse, and otherwise TpduLength's result, which is -1 for a bad
  // service-centre length.
  return octets ? TpduLength(*octets) : 0;
}

// A message as reading and listing show it: the header with the TPDU's length,
// then the PDU. The host has now seen it, so it counts as read.
void Phone::Impl::ListEntry(std::string header, StoredSms& sms) {
  // The empty field between the status and the length is the alpha field, as in "+CMGR: 0,,23".
  info.push_back(std::move(header) + ",," + std::to_string(TpduLengthOf(sms.pdu)));
  info.push_back(sms.pdu);
  // Only unread received messages change state; stored sent or unsent ones keep their status.
  if (sms.status == smsRecUnread) sms.status = smsRecRead;
}

Outcome Phone::Impl::Cmgr(const Command& c) {
  if (!profile.smsStorage) return Outcome::Fail();
  if (auto e = SimCheck(true)) return *e;
  if (c.form == Command::Test) return Outcome::Success();
  if (c.form != Command::Set) return Outcome::Fail();
  // A missing number, an index outside the memory and an empty slot all give the invalid-index
  // error.
  const std::optional<int> index = ToInt(SplitParams(c.args)[0].text);
  StoredSms* sms = index ? Slot(mem1, *index) : nullptr;
  if (!sms) return Outcome::CmsError(cmsInvalidIndex);
  // The status shown is the one before ListEntry marks the message read, so a first read reports
  // 0.
  ListEntry("+CMGR: " + std::to_string(sms->status), *sms);
  return Outcome::Success();
}

Outcome Phone::Impl::Cmgl(const Command& c) {
  if (!profile.smsStorage) return Outcome::Fail();
  if (auto e = SimCheck(true)) return *e;
  if (c.form == Command::Test) {
    info.push_back("+CMGL: (0-4)");
    return Outcome::Success();
  }
  if (c.form == Command::Read) return Outcome::Fail();
  // The execute form without parameters lists unread messages only, and status 4 lists all of
  // them.
  int status = smsRecUnread;
  if (c.form == Command::Set) {
    const std::optional<int> s = ToInt(SplitParams(c.args)[0].text);
    if (!s || *s < 0 || *s > 4) return Outcome::CmsError(cmsNotAllowed);
    status = *s;
  }
  const int capacity = Capacity(mem1);
  for (int i = 1; i <= capacity; ++i) {
    StoredSms* sms = Slot(mem1, i);
    // Listing marks every unread message it shows as read, through ListEntry.
    if (!sms || (status != 4 && sms->status != status)) continue;
    ListEntry("+CMGL: " + std::to_string(i) + "," + std::to_string(sms->status), *sms);
  }
  return Outcome::Success();
}

Outcome Phone::Impl::Cmgd(const Command& c) {
  if (!profile.smsStorage) return Outcome::Fail();
  if (auto e = SimCheck(true)) return *e;
  const int capacity = Capacity(mem1);
  if (c.form == Command::Test) {
    info.push_back("+CMGD: (1-" + std::to_string(capacity) + "),(0-4)");
    return Outcome::Success();
  }
  if (c.form != Command::Set) return Outcome::Fail();
  const std::vector<Param> p = SplitParams(c.args);
  const std::optional<int> index = ToInt(p[0].text);
  // A missing or empty flag counts as 0, which deletes the one message at the index.
  const std::optional<int> flag = p.size() > 1 && !p[1].Empty() ? ToInt(p[1].text) : 0;
  if (!flag || *flag < 0 || *flag > 4 || p.size() > 2) return Outcome::CmsError(cmsNotAllowed);
  // The index is checked only for flag 0; flags 1 to 4 ignore it.
  if (*flag == 0 && (!index || *index < 1 || *index > capacity))
    return Outcome::CmsError(cmsInvalidIndex);
  // Flags sweep away more and more: 1 the read, 2 and the sent, 3 and the
  // unsent, 4 everything.
  for (int i = 1; i <= capacity; ++i) {
    StoredSms* sms = Slot(mem1, i);
    if (!sms) continue;
    bool erase = false;
    if (*flag == 0)
      erase = i == *index;
    else
      erase = *flag == 4 || sms->status == smsRecRead ||
              (*flag >= 2 && sms->status == smsStoSent) ||
              (*flag >= 3 && sms->status == smsStoUnsent);
    if (!erase) continue;
    // An MT position is split back into its memory and local index, as Slot does: with a 10-slot
    // SIM, i = 13 is ME slot 3.
    const std::string memory = mem1 == "MT" ? (i <= Capacity("SM") ? "SM" : "ME") : mem1;
    const int local = mem1 == "MT" && memory == "ME" ? i - Capacity("SM") : i;
    // Resetting the optional frees the slot for the next Store.
    smsMemories[memory].slots[static_cast<size_t>(local - 1)].reset();
  }
  return Outcome::Success();
}

// ---------------------------------------------------------------------------
// Delivery

std::string Phone::Impl::BuildDeliver(std::u16string_view number, std::u16string_view text,
                                      int partId, int part, int* parts) {
  // Builds the given part of an SMS-DELIVER that carries the service centre, the sender and the
  // current time. parts receives how many parts the library cuts the text into. Callers read an
  // empty result as text that could not be encoded.
  TvxPduSms sms(true);
  sms.SetServiceCenter(Utf8ToUtf16(serviceCentre));
  sms.SetPhone(number);
  sms.SetAutoCutText(true);
  sms.SetPartId(partId);
  sms.SetText(text);
  sms.SetDateTime(Now());
  sms.SetPartNumber(part);
  if (parts) *parts = sms.PartCount();
  return sms.GetAsPDU();
}

// Under phase 2+ a directly delivered message waits for +CNMA, on the phones
// that know the command.
bool Phone::Impl::AcknowledgementWanted() const {
  // Acknowledgement is expected only in phase 2+ (csms 1) on a profile whose cnma flag is set.
  return csms == 1 && profile.cnma;
}

void Phone::Impl::AwaitAcknowledgement() {
  // Deadlines queue in delivery order, one for each message that must be acknowledged, so +CNMA
  // clears them oldest first.
  if (AcknowledgementWanted()) ackDeadlines.push_back(clock() + ackTimeoutMs);
}

// 3GPP TS 27.005, +CNMA: without the acknowledgement in time the phone answers
// the network itself and turns routing to the line off.
void Phone::Impl::ExpireAcknowledgements() {
  // Only the oldest deadline decides. The signed difference keeps the comparison right across
  // clock wraparound: (int32_t)(now - deadline) < 0 means not yet due. Once it is due, every
  // pending acknowledgement is dropped and both message and report routing to the line are set to
  // 0.
  if (ackDeadlines.empty() || static_cast<int32_t>(clock() - ackDeadlines.front()) < 0) return;
  ackDeadlines.clear();
  cnmi[1] = 0;
  cnmi[3] = 0;
}

// Turns delivery away when the phone is unplugged, silent, not ready or off the network. Otherwise
// it first expires overdue acknowledgements, so a missed +CNMA has already turned direct routing
// off before this message is routed.
Delivery Phone::Impl::Route(std::string pdu, bool statusReport) {
  Delivery result;
  if (unplugged) {
    result.error = "the phone is unplugged";
    return result;
  }
  if (silent) {
    result.error = "the phone is not answering";
    return result;
  }
  if (pinState != PinState::Ready || cfun != 1) {
    result.error = "the phone is not on the network (SIM locked or radio off)";
    return result;
  }
  ExpireAcknowledgements();
  const std::string length = std::to_string(TpduLengthOf(pdu));
  // Direct and announced routing both need a profile with both +CNMI and storage; without them a
  // report is refused and a message is stored without announcement.
  const bool routed = profile.cnmi && profile.smsStorage;
  if (statusReport) {
    // ds 1 sends the report directly as +CDS. Any value above 1 stores it, in SR when that memory
    // exists and otherwise in the receive memory, and announces it with +CDSI.
    const int ds = routed ? cnmi[3] : 0;
    if (ds == 0) {
      result.error = "status reports are not routed to the line (+CNMI)";
      return result;
    }
    if (ds == 1) {
      EmitUnsolicited("+CDS: " + length + "\r\n" + pdu, true);
      AwaitAcknowledgement();
      result.ok = true;
      return result;
    }
    return StoreAnnounced(smsMemories.count("SR") ? "SR" : mem3, std::move(pdu), "+CDSI", true);
  }
  // mt 2 delivers directly as +CMT with an empty alpha field. Any other value stores the message
  // in the receive memory (ME without storage) and announces it with +CMTI only for 1 or 3.
  const int mt = profile.cnmi ? cnmi[1] : 0;
  if (mt == 2 && routed) {
    EmitUnsolicited("+CMT: ," + length + "\r\n" + pdu, true);
    AwaitAcknowledgement();
    result.ok = true;
    return result;
  }
  return StoreAnnounced(profile.smsStorage ? mem3 : "ME", std::move(pdu), "+CMTI",
                        routed && (mt == 1 || mt == 3));
}

Delivery Phone::Impl::StoreAnnounced(const std::string& memory, std::string pdu, const char* code,
                                     bool announce) {
  Delivery result;
  // Every stored delivery starts as unread. A full memory gives an error that names it, and
  // otherwise the result carries the memory and the index it got.
  const int index = Store(memory, StoredSms{smsRecUnread, std::move(pdu)});
  if (index < 0) {
    result.error = "memory " + memory + " is full";
    return result;
  }
  if (announce)
    EmitUnsolicited(std::string(code) + ": \"" + memory + "\"," + std::to_string(index), true);
  return {true, memory, index, {}};
}

// ---------------------------------------------------------------------------
// Phone: messages

int Phone::StorePdu(const std::string& memory, int status, const std::string& pdu) {
  const std::string name = Upper(memory);
  // The name is upper-cased and must be known, and the status must be 0 to 3. The PDU only needs
  // to parse and hold at least one TPDU octet; it need not be well formed, so damaged messages can
  // be stored.
  if (!d->SmsMemoryKnown(name) || status < 0 || status > 3) return -1;
  const auto octets = HexOctets(pdu);
  if (!octets || TpduLength(*octets) < 1) return -1;
  return d->Store(name, StoredSms{status, Upper(pdu)});
}

int Phone::StoreText(const std::string& memory, int status, std::u16string_view number,
                     std::u16string_view text, std::vector<int>* indexes) {
  // Statuses 0 and 1 (received) are stored as DELIVER parts built with the service centre and time
  // stamp, and any other status as SUBMIT parts.
  const bool received = status == smsRecUnread || status == smsRecRead;
  // One reference for all the parts of this text, drawn from the counter DeliverSms also uses and
  // kept within 0 to 255.
  const int id = d->nextConcat++ & 0xFF;
  TvxPduSms submit(false);
  submit.SetPhone(number);
  submit.SetAutoCutText(true);
  submit.SetPartId(id);
  submit.SetText(text);
  // The loop bound starts from the SUBMIT split. For received messages each BuildDeliver call
  // overwrites it with the DELIVER part count.
  int parts = submit.PartCount();
  int first = -1;
  for (int part = 1; part <= parts; ++part) {
    std::string pdu;
    if (received) {
      pdu = d->BuildDeliver(number, text, id, part, &parts);
    } else {
      submit.SetPartNumber(part);
      pdu = submit.GetAsPDU();
    }
    const int index = pdu.empty() ? -1 : StorePdu(memory, status, pdu);
    // A failure part-way returns -1 and leaves the parts already stored in place.
    if (index < 0) return -1;
    if (first < 0) first = index;
    if (indexes) indexes->push_back(index);
  }
  return first;
}

// Returns copies of the filled slots with their 1-based indexes, in MT numbering when "MT" is
// asked.
std::vector<std::pair<int, StoredSms>> Phone::Messages(const std::string& memory) const {
  std::vector<std::pair<int, StoredSms>> out;
  const std::string name = Upper(memory);
  const int capacity = d->Capacity(name);
  for (int i = 1; i <= capacity; ++i)
    if (const StoredSms* sms = d->Slot(name, i)) out.emplace_back(i, *sms);
  return out;
}

Delivery Phone::DeliverSms(std::u16string_view number, std::u16string_view text) {
  // parts starts at 1, and the first BuildDeliver call sets the real count: a text cut into three
  // parts loops three times.
  int parts = 1;
  const int id = d->nextConcat++ & 0xFF;
  Delivery last;
  for (int part = 1; part <= parts; ++part) {
    const std::string pdu = d->BuildDeliver(number, text, id, part, &parts);
    if (pdu.empty()) {
      last = {};
      last.error = "the text is too long";
      return last;
    }
    last = d->Route(pdu, false);
    // Stops at the first part that is turned away; earlier parts have already been delivered.
    if (!last.ok) return last;
  }
  return last;
}

Delivery Phone::DeliverPdu(const std::string& pdu) {
  const auto octets = HexOctets(pdu);
  // Beyond being well formed, the first TPDU octet must have MTI 0, an SMS-DELIVER.
  if (!octets || !WellFormedTpdu(*octets, false) || ((*octets)[1 + (*octets)[0]] & 0x03) != 0) {
    Delivery bad;
    bad.error = "not an SMS-DELIVER PDU";
    return bad;
  }
  return d->Route(Upper(pdu), false);
}

Delivery Phone::Impl::RouteStatusReport(int ref, int status) {
  std::u16string number = u"+15550000000";
  // Searches the newest sends first, so a reference reused after wraparound matches the latest
  // message.
  for (auto it = sent.rbegin(); it != sent.rend(); ++it)
    if (it->ref == (ref & 0xFF)) {
      number = it->number;
      break;
    }
  TvxPduSms report(true);
  report.SetServiceCenter(Utf8ToUtf16(serviceCentre));
  report.SetReport(true);
  report.SetRefId(static_cast<uint8_t>(ref & 0xFF));
  report.SetPhone(number);
  report.SetDateTime(Now());
  report.SetReportDateTime(Now());
  report.SetReportStatus(static_cast<uint8_t>(status & 0xFF));
  // Goes through Route flagged as a status report, so +CNMI's report setting decides between +CDS,
  // storing and refusal.
  return Route(report.GetAsPDU(), true);
}

Delivery Phone::DeliverStatusReport(int ref, int status) {
  return d->RouteStatusReport(ref, status);
}

}  // namespace vx::sim
