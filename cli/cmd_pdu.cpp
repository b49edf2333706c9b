// vxgsm pdu decode|encode: the SMS codec on the command line, no device needed.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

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
  if (sms.DateTime() != 0) json.Key("timestamp").String(FormatDateTime(sms.DateTime()));
  json.Key("tz_minutes").Int(sms.GmtMinutes());
  if (!sms.Error() && !sms.Incoming()) {
    json.Key("validity_days");
    if (sms.TTLType() == ttlOffset)
      json.Number(sms.TTLValue());
    else
      json.Null();
  }
  json.Key("ref").Int(sms.RefId());
  json.Key("status").Int(sms.ReportStatus());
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
      json.Key("bits").Int(sms.PortType() == pp8bit ? 8 : 16);
      json.Key("dest").Int(sms.PortDest());
      json.Key("src").Int(sms.PortSrc());
      json.EndObject();
    }
    json.EndObject();
  }
  json.Key("report_text").String(sms.ReportText());
  json.EndObject();
  return json.Text();
}

int Decode(Args args) {
  if (args.empty()) throw UsageError("pdu decode needs the PDU as hexadecimal digits.");
  if (args.size() > 1) throw UsageError("pdu decode takes one PDU, not " + args[1] + ".");
  TvxPduSms sms(true);
  sms.SetAsPDU(args[0]);
  std::printf("%s\n", DecodeToJson(sms).c_str());
  return sms.Error() ? kExitFailed : kExitOk;
}

// "DEST:SRC" with both numbers in [0, max].
void ParsePorts(const std::string& value, const std::string& option, int max, TvxPduSms& sms) {
  const auto colon = value.find(':');
  const std::string what = option + " needs DEST:SRC with numbers from 0 to " +
                           std::to_string(max) + ", not \"" + value + "\".";
  if (colon == std::string::npos) throw UsageError(what);
  try {
    sms.SetPortDest(static_cast<int32_t>(ParseInteger(value.substr(0, colon), 0, max, option)));
    sms.SetPortSrc(static_cast<int32_t>(ParseInteger(value.substr(colon + 1), 0, max, option)));
  } catch (const UsageError&) {
    throw UsageError(what);
  }
}

void ParseValidity(const std::string& value, TvxPduSms& sms) {
  if (value == "none") {
    sms.SetTTLType(ttlNone);
    return;
  }
  double days = -1;
  const auto end = value.data() + value.size();
  const auto result = std::from_chars(value.data(), end, days);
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
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value.");
      return args[++i];
    };
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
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
      if (portGiven) throw UsageError("give only one of --port8 and --port16.");
      portGiven = true;
      const bool wide = arg == "--port16";
      sms.SetPortType(wide ? pp16bit : pp8bit);
      ParsePorts(value(), arg, wide ? 65535 : 255, sms);
    } else if (arg == "--validity") {
      ParseValidity(value(), sms);
    } else if (arg == "--ref") {
      // One reference for the message and, when it is cut, for its parts.
      const auto ref = static_cast<uint8_t>(ParseInteger(value(), 0, 255, "--ref"));
      sms.SetRefId(ref);
      sms.SetPartId(ref);
    } else {
      throw UsageError("unknown option " + arg + " for pdu encode.");
    }
  }
  if (!text) throw UsageError("pdu encode needs the TEXT to encode.");

  sms.SetAutoCutText(true);
  sms.SetText(Utf16Argument(*text, "TEXT"));
  if (sms.PartCount() > vx::kMaxPduParts) {
    std::fprintf(stderr, "vxgsm: the text needs %d parts, more than the %d a message can have.\n",
                 sms.PartCount(), vx::kMaxPduParts);
    return kExitFailed;
  }
  for (int k = 1; k <= sms.PartCount(); ++k) {
    sms.SetPartNumber(k);
    std::printf("%s\n", sms.AsPDU().c_str());
  }
  return kExitOk;
}

}  // namespace

int RunPdu(const GlobalOptions&, Args args) {
  if (args.empty()) throw UsageError("pdu needs a subcommand: decode or encode.");
  const std::string& sub = args[0];
  const Args rest = args.subspan(1);
  if (sub == "decode") return Decode(rest);
  if (sub == "encode") return Encode(rest);
  throw UsageError("unknown pdu subcommand " + sub + "; use decode or encode.");
}

}  // namespace vx::cli
