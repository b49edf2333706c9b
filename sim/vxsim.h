// The simulated phone: an engine that reads AT command lines and writes what a
// GSM 07.07/07.05 phone of a given profile writes back, with its SMS memories,
// phone books, SIM PIN, battery, signal and calls.
//
// The engine keeps no timers, threads or transports: bytes go in through
// Receive, and everything the phone says comes out through the output callback,
// tagged so that a front end can give replies their latency. Front ends (the
// in-process device, the pseudo-terminal, the program) serialise the calls. The
// one time it reads, from its clock, tells whether an acknowledgement came in time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::sim {

// Where a device puts a phone book record's items in a "+CPBR:" line (field
// numbers from 1; 0: the item is absent). The text and the time stamp are
// written in the current character set (hex under UCS2); the number only when
// numberInCharset is set, as some phones do.
struct RecordLayout {
  int index = 1;
  int number = 2;
  int text = 4;
  int date = 0;
  bool numberInCharset = false;
};

struct PhoneBookDef {
  std::string name;  // "SM", "ME", "DC", ...
  int capacity = 0;
  int numberLength = 40;
  int textLength = 18;
  RecordLayout layout;
  bool writable = true;
};

// One kind of device: what it answers, which memories and character sets it
// has, and its quirks.
struct Profile {
  std::string name;    // "nokia-6230i"
  std::string driver;  // caption of the driver that knows it; empty when none does
  std::string manufacturer;
  std::string model;
  std::string revision;
  std::string imei;
  // ATI<n> answers; n = -1 stands for a plain ATI. Lines are separated by CR LF.
  // A number missing here is answered with ERROR.
  std::vector<std::pair<int, std::string>> ati;
  bool echo = true;

  // SMS storage. A device without it refuses the memory and listing commands.
  bool smsStorage = true;
  std::vector<std::string> readMemories;     // <mem1> choices
  std::vector<std::string> writeMemories;    // <mem2> choices
  std::vector<std::string> receiveMemories;  // <mem3> choices
  // "+CPMS" takes and reports two memories only.
  bool twoMemoryCpms = false;
  int simCapacity = 20;
  int phoneCapacity = 100;

  // New-message routing (+CNMI): whether it exists, the largest value of each
  // of its five parameters, and the values at power-on.
  bool cnmi = true;
  int cnmiMax[5] = {3, 3, 3, 2, 1};
  int cnmiDefault[5] = {0, 0, 0, 0, 0};
  int csmsDefault = 0;
  bool cnma = true;  // knows +CNMA (acknowledging a directly delivered message)
  bool textMode = true;

  bool battery = true;    // answers +CBC
  bool charging = false;  // on external power at power-on
  std::vector<std::string> charsets;
  std::string charset;  // at power-on
  // Under UCS2 the +CSCS argument itself must be hex-coded UCS2.
  bool charsetNameInCharset = false;
  std::vector<PhoneBookDef> phoneBooks;
  // Takes and gives "80"-prefixed hex names (the SIM's UCS2 alpha form)
  // outside UCS2 mode.
  bool simUcs2Alpha = false;
  // Reads a range of phone book locations in one reply ("+CPBR=first,last");
  // older phones read one location per command only.
  bool phoneBookRange = true;
  // Rings as "+CRING: VOICE" rather than "RING" from power-on (+CRC=1).
  bool extendedRing = false;
  // Vendor and optional commands this device knows, e.g. "^SIND", "+CIND".
  std::vector<std::string> extras;
};

const std::vector<Profile>& Profiles();
// By name, ignoring case; null when unknown.
const Profile* FindProfile(std::string_view name);
// The profile names, separated by blanks (for usage texts).
std::string ProfileNames();

enum class PinState { Ready, Pin, Puk, Blocked };
enum class OutputKind { Echo, Reply, Unsolicited };
// Message status numbers of the PDU-mode listing.
enum SmsStatus { smsRecUnread = 0, smsRecRead = 1, smsStoUnsent = 2, smsStoSent = 3 };
enum class DialResult { Ok, Busy, NoAnswer, NoCarrier, NoDialtone, Error };

// How long a directly delivered message waits for its acknowledgement (+CNMA
// under +CSMS=1) at power-on: a little under the 12 s by which the phone itself
// must answer the network (TR2M, 3GPP TS 24.011).
constexpr uint32_t kAcknowledgementTimeoutMs = 10000;

// How long the phone takes: per reply or notification, and per byte on the line.
struct Latency {
  uint32_t lineMs = 0;
  uint32_t byteUs = 0;
};

struct StoredSms {
  int status = smsRecUnread;
  std::string pdu;  // hex, service-centre field first
};

struct SentSms {
  int ref = 0;
  std::string pdu;        // as received after the prompt, service-centre field first
  std::u16string number;  // the digits, without "+"
  bool international = false;
  std::u16string text;
  bool reportRequested = false;
};

struct PhoneBookEntry {
  int index = 0;
  std::string number;
  std::u16string text;
  int type = 129;
  std::string stamp;       // "yyyy/mm/dd,hh:mm:ss" for call lists
  bool ucs2Alpha = false;  // written in the SIM's UCS2 form: read back in it too
};

// What became of a delivered message or report.
struct Delivery {
  bool ok = false;
  std::string memory;  // empty when delivered directly
  int index = 0;
  std::string error;
};

class Phone {
 public:
  explicit Phone(const Profile& profile);
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  const Profile& GetProfile() const;

  using OutputFn = std::function<void(std::string_view bytes, OutputKind kind)>;
  void SetOutput(OutputFn fn);
  // Bytes from the host. Never throws, whatever they are.
  void Receive(std::string_view bytes);

  // --- State ---------------------------------------------------------------
  // A non-empty PIN makes the SIM ask for it; the empty PIN makes it ready.
  void SetPin(std::string pin);
  void SetPinState(PinState state);
  PinState GetPinState() const;
  const std::string& Pin() const;
  const std::string& Puk() const;

  // Stores a message; returns its index, or -1 when the memory is unknown or
  // full. The PDU is kept as a phone keeps what it holds, damaged or not: only
  // hex with a service-centre field that fits is asked for.
  int StorePdu(const std::string& memory, int status, const std::string& pdu);
  // A text longer than one message is stored as the parts of a long one; the
  // index returned is the first part's, `indexes` gets every part's.
  int StoreText(const std::string& memory, int status, std::u16string_view number,
                std::u16string_view text, std::vector<int>* indexes = nullptr);
  // The stored messages of a memory by index (MT: both parts, combined numbers).
  std::vector<std::pair<int, StoredSms>> Messages(const std::string& memory) const;

  bool WritePhoneBook(const std::string& memory, int index, std::string number, std::u16string text,
                      std::string stamp = {});
  std::vector<PhoneBookEntry> PhoneBook(const std::string& memory) const;

  void SetBattery(bool charging, int level);
  void SetSignal(int rssi, int ber);
  void SetLatency(Latency latency);
  Latency GetLatency() const;
  void SetServiceCentre(std::string number);
  // The reference the next sent message gets (0..255).
  void SetNextReference(int ref);
  // Non-zero: every following send is refused with "+CMS ERROR: code".
  void SetSendError(int code);
  // Set: every part sent that asks for a status report gets one with this
  // status at once, ahead of its +CMGS confirmation, as a fast network may
  // deliver it. nullopt: reports come only when asked for (DeliverStatusReport).
  void SetEarlyReports(std::optional<int> status);
  // Off: the phone does messages in text mode only and refuses AT+CMGF=0.
  void SetPduMode(bool on);
  void SetDialResult(DialResult result);
  const std::vector<SentSms>& Sent() const;
  // Called for every message part the phone accepts for sending.
  void SetOnSent(std::function<void(const SentSms&)> fn);
  // Directly delivered messages and reports still waiting for +CNMA. One that
  // waits past the time-out is answered to the network by the phone, which then
  // routes nothing more to the line (+CNMI mt and ds become 0): later messages
  // are stored, and a late +CNMA is refused.
  int PendingAcknowledgements() const;
  void SetAcknowledgementTimeout(uint32_t ms);
  // Milliseconds of any monotonic clock; the platform's tick count unless set.
  void SetClock(std::function<uint32_t()> now);
  bool Echo() const;
  const std::string& Charset() const;

  // --- Events ---------------------------------------------------------------
  // A message from the network, stored and announced, or delivered directly,
  // as +CNMI says. A long text arrives as several concatenated parts; the
  // result tells where the last one went.
  Delivery DeliverSms(std::u16string_view number, std::u16string_view text);
  // An SMS-DELIVER PDU (service-centre field first).
  Delivery DeliverPdu(const std::string& pdu);
  // A status report for the sent message with this reference (0: delivered).
  Delivery DeliverStatusReport(int ref, int status = 0);
  // An incoming voice call: RING (or +CRING) and, with +CLIP=1, the number.
  bool Ring(std::u16string_view number);
  // The caller gives up or the other party ends the call.
  bool RemoteHangup();
  // The radio off (+CFUN=0, until AT+CFUN=1 turns it on) or on: off the
  // network, messages are refused and none arrive.
  void SetRadio(bool on);
  // A silent phone takes bytes and answers nothing.
  void SetSilent(bool silent);
  bool Silent() const;
  // Gone for good: nothing in, nothing out; the front end is told.
  void Unplug();
  bool Unplugged() const;
  void SetOnUnplug(std::function<void()> fn);
  // Plugged in again after Unplug, on a new line: nothing half-typed survives,
  // the stored messages and settings do. False when it was not unplugged.
  bool Replug();
  void SetOnReplug(std::function<void()> fn);

  struct Impl;

 private:
  std::unique_ptr<Impl> d;
};

// Schedules the phone's output by its latency: each chunk is due after the one
// before it, plus the per-line cost for replies and notifications and the
// per-byte cost of its length; each line of a chunk is due as its own bytes
// are out. Times are milliseconds of any monotonic clock.
class OutputSchedule {
 public:
  void Push(uint32_t now, std::string_view bytes, OutputKind kind, Latency latency);
  // Everything due at `now`, in order; empty when nothing is.
  std::string TakeDue(uint32_t now);
  bool Empty() const { return chunks_.empty(); }
  // Milliseconds from `now` until the next chunk is due (0 when one is due).
  uint32_t WaitFor(uint32_t now) const;
  void Clear();

 private:
  struct Chunk {
    uint32_t due;
    std::string bytes;
  };
  std::vector<Chunk> chunks_;
  size_t head_ = 0;
  uint32_t last_ = 0;
  uint32_t carryUs_ = 0;
};

// One control line ("sms NUMBER TEXT", "ring NUMBER", ...): what a user or a
// script tells the phone. The result is a line for people: "ok ..." or "error: ...".
struct ControlResult {
  bool ok = false;
  bool quit = false;
  std::string message;
};
ControlResult RunControl(Phone& phone, std::string_view line);
// The control lines, one per line, for help texts.
const char* ControlHelp();
// "sent NUMBER REF TEXT": one message part the phone sent, as one line (line
// breaks and backslashes in the text written as \n, \r and \\).
std::string SentLine(const SentSms& sms);

}  // namespace vx::sim
