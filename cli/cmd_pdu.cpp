// vxgsm pdu decode|encode: the SMS codec on the command line, no device needed.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include <vxcommlib/platform/text.h>
#include "cli.h"
#include "cli_json.h"
#include "sms_text.h"

namespace vx::cli {
namespace {

// Relative validity periods end at 63 weeks.
constexpr double kMaxValidityDays = 441;

std::string DecodeToJson(TvxPduSms& sms) {
  // A status report is an incoming message with the report flag set; every other incoming message
  // is shown as a deliver, and an outgoing one as a submit.
  const bool statusReport = sms.Incoming() && sms.Report();
  JsonWriter json;
  json.BeginObject().Key("type");
  if (sms.Error())
    json.Null();
  else
    json.String(statusReport ? "status-report" : sms.Incoming() ? "deliver" : "submit");
  json.Key("error").Bool(sms.Error());
  if (sms.Damaged()) json.Key("damaged").Bool(true);
  json.Key("smsc").String(sms.ShownServiceCenter());
  json.Key("phone").String(sms.ShownPhone());
  json.Key("text").String(sms.Text());
  json.Key("coding").String(CodingName(sms.Coding()));
  json.Key("dcs").Int(sms.DCS());
  json.Key("pid").Int(sms.PID());
  json.Key("first_octet").Int(sms.FirstOctet());
  json.Key("flash").Bool(sms.Alert());
  json.Key("report_requested").Bool(sms.Confirm());
  // In an SMS-SUBMIT that bit asks to reject duplicates instead.
  json.Key("more_messages").Bool(sms.Incoming() && sms.NotLast());
  // The timestamp key is left out when DateTime() is 0, while tz_minutes below stays in the object
  // with null.
  if (sms.DateTime() != 0) json.Key("timestamp").String(FormatDateTime(sms.DateTime()));
  // Only a time stamp carries a zone.
  json.Key("tz_minutes");
  if (sms.DateTime() != 0)
    json.Int(sms.GmtMinutes());
  else
    json.Null();
  // validity_days exists only for an outgoing message that decoded; it is a number only for a
  // relative period (ttlOffset) and null for any other type.
  if (!sms.Error() && !sms.Incoming()) {
    json.Key("validity_days");
    if (sms.TTLType() == ttlOffset)
      json.Number(sms.TTLValue());
    else
      json.Null();
  }
  // A DELIVER has no message reference, and only a report has a status.
  json.Key("ref");
  if (!sms.Error() && (statusReport || !sms.Incoming()))
    json.Int(sms.RefId());
  else
    json.Null();
  json.Key("status");
  if (statusReport)
    json.Int(sms.ReportStatus());
  else
    json.Null();
  json.Key("discharge_time");
  if (statusReport && sms.ReportDateTime() != 0)
    json.String(FormatDateTime(sms.ReportDateTime()));
  else
    json.Null();
  json.Key("udh");
  if (!sms.IsHeader()) {
    json.Null();
  } else {
    json.BeginObject();
    // Parts of a concatenated message; a header without that element leaves
    // the values Clear() gives.
    if (sms.PartCount() != 1 || sms.PartNumber() != 1 || sms.PartId() != 0) {
      json.Key("concat").BeginObject();
      json.Key("ref").Int(sms.PartId());
      json.Key("count").Int(sms.PartCount());
      json.Key("part").Int(sms.PartNumber());
      json.EndObject();
    }
    if (sms.PortType() != ppNone) {
      json.Key("port").BeginObject();
      // ppNone was excluded above, so every type but pp8bit is written as 16 bits.
      json.Key("bits").Int(sms.PortType() == pp8bit ? 8 : 16);
      json.Key("dest").Int(sms.PortDest());
      json.Key("src").Int(sms.PortSrc());
      json.EndObject();
    }
    json.EndObject();
  }
  // report_text is written for every message, reports or not.
  json.Key("report_text").String(sms.ReportText());
  json.EndObject();
  return json.Text();
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Refuses what is no PDU at all (a usage error) and hex that is cut or has a
// gap (a failure naming the octet): the decoder itself reads any text. Gives
// the number of octets.
size_t CheckPduText(std::string_view pdu) {
  while (!pdu.empty() && IsBlank(pdu.front())) pdu.remove_prefix(1);
  while (!pdu.empty() && IsBlank(pdu.back())) pdu.remove_suffix(1);
  // Runs before the blank check so that a foreign character is a usage error even when blanks also
  // sit inside the hex; the position is counted from the first character left after the leading
  // blanks are trimmed.
  for (size_t i = 0; i < pdu.size(); ++i)
    if (!IsHexDigit(pdu[i]) && !IsBlank(pdu[i]))
      throw UsageError("pdu decode needs hexadecimal digits; character " + std::to_string(i + 1) +
                       " is not one.");
  // Only inner blanks remain here; the octet number is the digit position halved, so a blank at
  // index 4 lands in octet 3.
  for (size_t i = 0; i < pdu.size(); ++i)
    if (IsBlank(pdu[i]))
      throw Failure("the PDU has a blank in octet " + std::to_string(i / 2 + 1) +
                    " where a hexadecimal digit was expected.");
  // An odd digit count leaves a half octet: 7 digits give octet 4 with one digit.
  if (pdu.size() % 2 != 0)
    throw Failure("the PDU's last octet (" + std::to_string(pdu.size() / 2 + 1) +
                  ") has one hexadecimal digit; two were expected.");
  return pdu.size() / 2;
}

std::string DamageText(const TvxPduSms& sms, size_t octets) {
  // A need beyond the octets given means the PDU was cut short; any other damage is put down to a
  // user data header overrunning the user data length.
  if (sms.DamagedNeed() > static_cast<int32_t>(octets))
    return "the PDU ends after octet " + std::to_string(octets) + "; its fields ask for " +
           std::to_string(sms.DamagedNeed()) + " octets.";
  return "the user data header runs past the length the PDU gives its user data.";
}

int Decode(Args args) {
  if (args.empty()) throw UsageError("pdu decode needs the PDU as hexadecimal digits.");
  if (args.size() > 1) throw UsageError("pdu decode takes one PDU, not " + args[1] + ".");
  // The text is checked before SetAsPDU because the decoder reads any text; the octet count is
  // kept for DamageText.
  const size_t octets = CheckPduText(args[0]);
  TvxPduSms sms(true);
  sms.SetAsPDU(args[0]);
  // The JSON is printed before the error and damage checks, so a short or damaged PDU still shows
  // what could be read while the exit code reports the failure.
  std::printf("%s\n", DecodeToJson(sms).c_str());
  if (sms.Error()) throw Failure("the PDU is too short to decode.");
  if (sms.Damaged()) throw Failure(DamageText(sms, octets));
  return kExitOk;
}

// "DEST:SRC" with both numbers in [0, max].
void ParsePorts(const std::string& value, const std::string& option, int max, TvxPduSms& sms) {
  // The value is split at its first colon: DEST before it, SRC after it.
  const auto colon = value.find(':');
  const std::string what = option + " needs DEST:SRC with numbers from 0 to " +
                           std::to_string(max) + ", not \"" + value + "\".";
  if (colon == std::string::npos) throw UsageError(what);
  // A range or number error from either half is replaced by one message showing the expected
  // DEST:SRC form and the bound.
  try {
    sms.SetPortDest(static_cast<int32_t>(ParseWholeNumber(value.substr(0, colon), 0, max, option)));
    sms.SetPortSrc(static_cast<int32_t>(ParseWholeNumber(value.substr(colon + 1), 0, max, option)));
  } catch (const UsageError&) {
    throw UsageError(what);
  }
}

void ParseValidity(const std::string& value, TvxPduSms& sms) {
  if (value == "none") {
    sms.SetTTLType(ttlNone);
    return;
  }
  // from_chars must consume the whole text, so "7d" is refused while "1.5" gives 1.5 days.
  double days = -1;
  const auto end = value.data() + value.size();
  const auto result = std::from_chars(value.data(), end, days);
  // The negated range test also refuses NaN, which fails both comparisons; an infinite value fails
  // the upper bound of 441.
  if (result.ec != std::errc() || result.ptr != end || !(days >= 0 && days <= kMaxValidityDays))
    throw UsageError("--validity must be none or a number of days from 0 to 441, not \"" + value +
                     "\".");
  sms.SetTTLType(ttlOffset);
  sms.SetTTLValue(days);
}

int Encode(Args args) {
  TvxPduSms sms(false);
  std::optional<std::string> text;
  bool portGiven = false;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Reading an option's value advances i, so the loop never takes that value as TEXT or as
    // another option.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value.");
      return args[++i];
    };
    // Anything not starting with "--" is TEXT, so "-5" or "-x" is taken as the message; after a
    // bare "--" every word is TEXT, even one starting with "--".
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      // A second TEXT is refused rather than joined to the first.
      if (text) throw UsageError("pdu encode takes one TEXT; quote a text with blanks.");
      text = arg;
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--to") {
      sms.SetPhone(Utf16Argument(value(), "--to"));
    } else if (arg == "--smsc") {
      sms.SetServiceCenter(Utf16Argument(value(), "--smsc"));
    } else if (arg == "--report") {
      sms.SetConfirm(true);
    } else if (arg == "--flash") {
      sms.SetAlert(true);
    } else if (arg == "--coding") {
      sms.SetCoding(ParseCoding(value()));
    } else if (arg == "--port8" || arg == "--port16") {
      // Only one port option may be given, whichever kind it is; the second one is refused.
      if (portGiven) throw UsageError("give only one of --port8 and --port16.");
      portGiven = true;
      const bool wide = arg == "--port16";
      sms.SetPortType(wide ? pp16bit : pp8bit);
      ParsePorts(value(), arg, wide ? 65535 : 255, sms);
    } else if (arg == "--validity") {
      ParseValidity(value(), sms);
    } else if (arg == "--ref") {
      // One reference for the message and, when it is cut, for its parts.
      const auto ref = static_cast<uint8_t>(ParseWholeNumber(value(), 0, 255, "--ref"));
      sms.SetRefId(ref);
      sms.SetPartId(ref);
    } else {
      throw UsageError("unknown option " + arg + " for pdu encode.");
    }
  }
  if (!text) throw UsageError("pdu encode needs the TEXT to encode.");

  // Automatic cutting is switched on before the text is set, and PartCount is read only after
  // SetText.
  sms.SetAutoCutText(true);
  const std::u16string utf16 = Utf16Argument(*text, "TEXT");
  // The text is checked against the chosen coding before it is handed to the message.
  RequireCodingFits(utf16, sms.Coding());
  sms.SetText(utf16);
  // A text needing more parts than kMaxPduParts prints no PDU at all and exits with kExitFailed.
  if (sms.PartCount() > vx::kMaxPduParts) {
    std::fprintf(stderr, "vxgsm: the text needs %d parts, more than the %d a message can have.\n",
                 sms.PartCount(), vx::kMaxPduParts);
    return kExitFailed;
  }
  // Every part is printed as its own PDU line, in order from part 1 to PartCount, by setting the
  // part number before each AsPDU.
  for (int k = 1; k <= sms.PartCount(); ++k) {
    sms.SetPartNumber(k);
    std::printf("%s\n", sms.AsPDU().c_str());
  }
  return kExitOk;
}

}  // namespace

// The global options are not used; the first word picks the subcommand and the remaining words go
// to it.
int RunPdu(const GlobalOptions&, Args args) {
  if (args.empty()) throw UsageError("pdu needs a subcommand: decode or encode.");
  const std::string& sub = args[0];
  const Args rest = args.subspan(1);
  if (sub == "decode") return Decode(rest);
  if (sub == "encode") return Encode(rest);
  throw UsageError("unknown pdu subcommand " + sub + "; use decode or encode.");
}

}  // namespace vx::cli
