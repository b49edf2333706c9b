// Inside the simulated phone: its state and the command handlers, shared by the
// engine's source files (commands and events, SMS, phone book, texts).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/sim/vxsim.h>

namespace vx::sim {

// What a command handler tells the line runner.
struct Outcome {
  enum Kind { Ok, Error, Cme, Cms, Final, Prompt };
  Kind kind = Ok;
  int code = 0;
  std::string final;  // Final: the result code the handler chose ("NO CARRIER")

  static Outcome Success() { return {}; }
  static Outcome Fail() { return {Error, 0, {}}; }
  static Outcome CmeError(int c) { return {Cme, c, {}}; }
  static Outcome CmsError(int c) { return {Cms, c, {}}; }
  static Outcome Result(std::string r) { return {Final, 0, std::move(r)}; }
  static Outcome Prompted() { return {Prompt, 0, {}}; }
};

// One command of a line: "+CMGS" with form and argument text, or a basic
// command such as "E" with its digits.
struct Command {
  enum Form { Exec, Read, Test, Set };
  std::string name;
  Form form = Exec;
  std::string args;
};

// A numeric setting with the usual read ("+NAME: value") and test forms.
struct SettingRule {
  const char* name;
  const char* range;  // the test form's answer
  bool (*valid)(int);
  Outcome invalid;
  const char* readSuffix = "";
};
Outcome NumericSetting(const Command& c, const SettingRule& rule, int& value,
                       std::vector<std::string>& info);
inline bool ZeroOrOne(int v) {
  return v == 0 || v == 1;
}

// Error numbers the phone reports.
enum CmeCode {
  cmeNotAllowed = 3,
  cmeNotSupported = 4,
  cmeSimPinRequired = 11,
  cmeSimPukRequired = 12,
  cmeSimFailure = 13,
  cmeIncorrectPassword = 16,
  cmeMemoryFull = 20,
  cmeInvalidIndex = 21,
  cmeTextTooLong = 24,
  cmeInvalidText = 25,
  cmeNumberTooLong = 26,
  cmeInvalidNumber = 27,
  cmeNoNetwork = 30,
  cmeUnknown = 100,
};
enum CmsCode {
  cmsNotAllowed = 302,
  cmsNotSupported = 303,
  cmsInvalidPdu = 304,
  cmsSimNotInserted = 310,
  cmsSimPinRequired = 311,
  cmsSimPukRequired = 316,
  cmsInvalidIndex = 321,
  cmsMemoryFull = 322,
  cmsNoNetwork = 331,
  cmsNoAckExpected = 340,
  cmsUnknown = 500,
};

struct SmsMemory {
  std::string name;
  std::vector<std::optional<StoredSms>> slots;
  int Used() const;
};

struct PhoneBookMemory {
  PhoneBookDef def;
  std::vector<std::optional<PhoneBookEntry>> slots;
  int Used() const;
};

// Quoted or bare comma-separated parameters of a command. Quotes group; a
// missing parameter is an empty, unquoted one.
struct Param {
  std::string text;
  bool quoted = false;
  bool Empty() const { return text.empty() && !quoted; }
};
std::vector<Param> SplitParams(std::string_view args);
// A whole decimal number (an optional sign, then digits); nothing else.
std::optional<int> ToInt(std::string_view s);
// c is one of the characters of set (never a NUL, unlike strchr's answer).
inline bool OneOf(std::string_view set, char c) {
  return set.find(c) != std::string_view::npos;
}

// Text in a TE character set, as +CSCS names them.
bool KnownCharset(std::string_view name);
std::string EncodeText(std::string_view charset, std::u16string_view text);
// False when the bytes are not a text of that set (bad hex under UCS2).
bool DecodeText(std::string_view charset, std::string_view bytes, std::u16string& text);

// A PDU given after the prompt, as octets. Empty optional when the text holds
// anything but pairs of hex digits.
std::optional<std::vector<uint8_t>> HexOctets(std::string_view hex);
// The octets after the service-centre field; -1 when that field overruns.
int TpduLength(const std::vector<uint8_t>& octets);
// The TPDU of an SMS-SUBMIT (or an SMS-DELIVER too, unless submitOnly) is
// complete: every field present and the user data as long as its length says.
bool WellFormedTpdu(const std::vector<uint8_t>& octets, bool submitOnly);

struct Phone::Impl {
  explicit Impl(const Profile& p);

  // --- output (vxsim_output.cpp)
  void FlushEcho();
  void Emit(std::string_view bytes, OutputKind kind);
  void EmitUnsolicited(std::string text, bool smsRouted);
  std::string InfoBlock(const std::vector<std::string>& lines) const;
  std::string FinalText(const Outcome& o) const;
  void FlushDeferred();

  // --- input and lines (vxsim.cpp)
  void Feed(char c);
  void RunLine(std::string_view line);
  bool ParseLine(std::string_view body, std::vector<Command>& out) const;
  Outcome Dispatch(const Command& c);
  void FinishPduEntry(bool cancelled);
  void ResetSettings();
  bool Has(std::string_view extra) const;

  // --- commands (vxsim_general.cpp)
  Outcome Basic(const Command& c);
  Outcome Identity(const Command& c, const std::string& value);
  Outcome Ati(int n);
  Outcome Cpin(const Command& c);
  Outcome Cscs(const Command& c);
  Outcome Cbc(const Command& c);
  Outcome Csq(const Command& c);
  Outcome Clip(const Command& c);
  Outcome Crc(const Command& c);
  Outcome Cmee(const Command& c);
  Outcome Cfun(const Command& c);
  Outcome Creg(const Command& c);
  Outcome Cops(const Command& c);
  Outcome Cind(const Command& c);
  Outcome Dial(std::string_view args);
  Outcome Answer();
  Outcome Hangup();
  Outcome Vendor(const Command& c);
  std::optional<Outcome> SimCheck(bool sms) const;
  void RecordCall(const char* memory, const std::string& number);

  // --- SMS (vxsim_sms.cpp)
  void ListEntry(std::string header, StoredSms& sms);
  Delivery StoreAnnounced(const std::string& memory, std::string pdu, const char* code,
                          bool announce);
  Outcome Cmgf(const Command& c);
  Outcome Csms(const Command& c);
  Outcome Cpms(const Command& c);
  Outcome Cnmi(const Command& c);
  Outcome Cnma(const Command& c);
  Outcome Csca(const Command& c);
  Outcome Cmgs(const Command& c, bool write);
  Outcome Cmgr(const Command& c);
  Outcome Cmgl(const Command& c);
  Outcome Cmgd(const Command& c);
  Outcome SendPdu(const std::string& hex);
  Outcome WritePdu(const std::string& hex);
  bool SmsMemoryKnown(const std::string& name) const;
  int Capacity(const std::string& name) const;
  int Used(const std::string& name) const;
  StoredSms* Slot(const std::string& name, int index);
  int Store(const std::string& name, StoredSms sms);
  std::string MemoryPair(const std::string& name) const;
  std::string MemoryList(const std::vector<std::string>& names) const;
  Delivery Route(std::string pdu, bool statusReport);
  Delivery RouteStatusReport(int ref, int status);
  bool AcknowledgementWanted() const;
  void AwaitAcknowledgement();
  // Routing goes off when the oldest acknowledgement is overdue.
  void ExpireAcknowledgements();
  std::string BuildDeliver(std::u16string_view number, std::u16string_view text, int partId,
                           int part, int* parts);

  // --- phone book (vxsim_phonebook.cpp)
  Outcome Cpbs(const Command& c);
  Outcome Cpbr(const Command& c);
  Outcome Cpbw(const Command& c);
  PhoneBookMemory* Book(const std::string& name);
  std::string RecordLine(const PhoneBookMemory& m, const PhoneBookEntry& e) const;
  // A name in the SIM's own UCS2 form ("80" and hex) outside UCS2 mode.
  bool IsSimUcs2Alpha(std::string_view s) const;
  bool ParamText(const Param& p, std::u16string& text) const;
  bool ParamNumber(const Param& p, std::string& number) const;

  const Profile profile;  // a copy: callers may build profiles of their own
  Phone::OutputFn output;
  std::function<void()> onUnplug;
  std::function<void(const SentSms&)> onSent;
  std::function<void()> onReplug;

  // Line assembly.
  std::string echoPending;
  std::vector<std::string> info;  // information lines of the command being run
  std::string line;
  bool lineOverflow = false;
  bool inPdu = false;
  bool pduWrite = false;
  int pduLength = 0;
  int pduStatus = smsStoUnsent;
  std::string pdu;
  bool pduOverflow = false;
  std::vector<std::string> deferred;  // notifications held while a PDU is typed

  // Settings that ATZ restores.
  bool echo = true;
  bool verbose = true;
  bool quiet = false;
  int cmee = 0;
  std::string charset;
  int cmgf = 0;
  int cnmi[5] = {0, 0, 0, 0, 0};
  int clip = 0;
  int crc = 0;
  std::map<int, int> sregs;

  int csms = 0;
  int cfun = 1;
  PinState pinState = PinState::Ready;
  std::string pin = "0000";
  std::string puk = "12345678";
  int pinTries = 3;
  int pukTries = 10;

  std::map<std::string, SmsMemory> smsMemories;
  std::string mem1, mem2, mem3;
  std::string serviceCentre = "+15550000100";
  int nextRef = 1;
  int nextConcat = 1;
  int sendError = 0;
  std::optional<int> earlyReport;
  bool pduMode = true;
  // When each directly delivered message still waiting for +CNMA is overdue.
  std::deque<uint32_t> ackDeadlines;
  uint32_t ackTimeoutMs = kAcknowledgementTimeoutMs;
  std::function<uint32_t()> clock;
  std::vector<std::string> buffered;  // SMS notifications held while +CNMI mode is 0
  std::vector<SentSms> sent;

  std::map<std::string, PhoneBookMemory> books;
  std::string book;

  bool charging = false;
  int batteryLevel = 80;
  int rssi = 20;
  int ber = 99;

  enum class Call { Idle, Ringing, Active };
  Call call = Call::Idle;
  std::string caller;
  DialResult dialResult = DialResult::Ok;

  Latency latency;
  bool silent = false;
  bool unplugged = false;
};

}  // namespace vx::sim
