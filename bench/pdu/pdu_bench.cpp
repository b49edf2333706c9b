// Messages per second (items_per_second) for encoding a text into its PDUs
// and decoding those PDUs, ours and the peer's, for three messages: 160
// characters of 7-bit text, 70 of UCS2, and a text cut into three parts.
// Both sides start from UTF-16 text and end with hex PDUs (or the reverse),
// and both reuse one message structure across decodes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <gammu.h>
}

#include <vxcommlib/pdu/vxgsmpdu.h>

namespace {

constexpr char16_t kNumber[] = u"+4917012345678";

std::u16string Repeat(std::u16string_view piece, size_t length) {
  std::u16string text;
  while (text.size() < length) text += piece;
  text.resize(length);
  return text;
}

struct Case {
  const char* name;
  std::u16string text;
  bool ucs2;
};

const Case& CaseAt(int index) {
  static const Case kCases[] = {
      {"7bit_160", Repeat(u"The quick brown fox jumps over the lazy dog. ", 160), false},
      {"ucs2_70", Repeat(u"\u0421\u044A\u0435\u0448\u044C \u0436\u0435 \u0435\u0449\u0451 ", 70),
       true},
      {"7bit_3parts", Repeat(u"Concatenated messages are cut into parts of 153. ", 400), false},
  };
  return kCases[index];
}

std::vector<std::string> OurPdus(const Case& c) {
  TvxPduSms sms(false);
  sms.SetPhone(kNumber);
  sms.SetAutoCutText(true);
  sms.SetText(c.text);
  std::vector<std::string> pdus;
  for (int k = 1; k <= sms.PartCount(); ++k) {
    sms.SetPartNumber(k);
    pdus.push_back(sms.AsPDU());
  }
  return pdus;
}

void Ours_Encode(benchmark::State& state) {
  const Case& c = CaseAt(static_cast<int>(state.range(0)));
  state.SetLabel(c.name);
  for (auto _ : state) {
    TvxPduSms sms(false);
    sms.SetPhone(kNumber);
    sms.SetAutoCutText(true);
    sms.SetText(c.text);
    for (int k = 1; k <= sms.PartCount(); ++k) {
      sms.SetPartNumber(k);
      std::string pdu = sms.AsPDU();
      benchmark::DoNotOptimize(pdu.data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Ours_Decode(benchmark::State& state) {
  const Case& c = CaseAt(static_cast<int>(state.range(0)));
  state.SetLabel(c.name);
  const std::vector<std::string> pdus = OurPdus(c);
  TvxPduSms sms(true);
  for (auto _ : state) {
    for (const std::string& pdu : pdus) {
      sms.SetAsPDU(pdu);
      benchmark::DoNotOptimize(sms.Text().data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The peer's text form: UCS2 big-endian, two zero octets at the end.
void ToPeerText(std::u16string_view text, unsigned char* out) {
  for (char16_t u : text) {
    *out++ = static_cast<unsigned char>(u >> 8);
    *out++ = static_cast<unsigned char>(u & 0xFF);
  }
  *out++ = 0;
  *out = 0;
}

// The peer encodes into its phone frame layout; an AT modem wants the fields
// of that frame one after another, as its AT driver lays them out.
size_t PeerFrameToPdu(const unsigned char* frame, int length, unsigned char* pdu) {
  const GSM_SMSMessageLayout& layout = PHONE_SMSSubmit;
  size_t n = 0;
  auto put = [&](int at, int count) {
    std::memcpy(pdu + n, frame + at, static_cast<size_t>(count));
    n += static_cast<size_t>(count);
  };
  put(layout.SMSCNumber, 1 + frame[layout.SMSCNumber]);
  put(layout.firstbyte, 1);
  put(layout.TPMR, 1);
  put(layout.Number, 2 + (frame[layout.Number] + 1) / 2);
  put(layout.TPPID, 1);
  put(layout.TPDCS, 1);
  if ((frame[layout.firstbyte] & 0x18) == 0x10) put(layout.TPVP, 1);
  put(layout.TPUDL, 1);
  put(layout.Text, length - layout.Text);
  return n;
}

// Encodes the case's text with the peer; false when it fails.
bool PeerEncode(const unsigned char* text, bool ucs2, const unsigned char* number,
                std::vector<std::string>* pdus) {
  static GSM_MultiSMSMessage multi;
  static GSM_MultiPartSMSInfo info;
  GSM_Debug_Info* debug = GSM_GetGlobalDebug();
  GSM_ClearMultiPartSMSInfo(&info);
  info.EntriesNum = 1;
  info.UnicodeCoding = ucs2;
  info.Entries[0].ID = SMS_ConcatenatedTextLong;
  info.Entries[0].Buffer = const_cast<unsigned char*>(text);
  if (GSM_EncodeMultiPartSMS(debug, &info, &multi) != ERR_NONE) return false;
  unsigned char frame[400], pdu[200];
  char hex[401];
  for (int i = 0; i < multi.Number; ++i) {
    GSM_SMSMessage& sms = multi.SMS[i];
    std::memcpy(sms.Number, number, sizeof sms.Number);
    sms.SMSC.Number[0] = sms.SMSC.Number[1] = 0;
    sms.SMSC.Validity.Format = SMS_Validity_RelativeFormat;
    sms.SMSC.Validity.Relative = static_cast<GSM_ValidityPeriod>(0xAA);  // 4 days, as ours
    sms.PDU = SMS_Submit;
    int length = 0;
    if (GSM_EncodeSMSFrame(debug, &sms, frame, PHONE_SMSSubmit, &length, TRUE) != ERR_NONE)
      return false;
    const size_t n = PeerFrameToPdu(frame, length, pdu);
    EncodeHexBin(hex, pdu, n);
    benchmark::DoNotOptimize(hex);
    if (pdus) pdus->emplace_back(hex, 2 * n);
  }
  return true;
}

void Peer_Encode(benchmark::State& state) {
  const Case& c = CaseAt(static_cast<int>(state.range(0)));
  state.SetLabel(c.name);
  std::vector<unsigned char> text(2 * c.text.size() + 2);
  ToPeerText(c.text, text.data());
  unsigned char number[(GSM_MAX_NUMBER_LENGTH + 1) * 2] = {};
  ToPeerText(kNumber, number);

  // Measure only what is the same message: the peer's parts must read back,
  // through our decoder, as the text.
  std::vector<std::string> pdus;
  std::u16string joined;
  if (PeerEncode(text.data(), c.ucs2, number, &pdus)) {
    for (const std::string& pdu : pdus) {
      TvxPduSms sms;
      sms.SetAsPDU(pdu);
      joined += sms.Text();
    }
  }
  if (joined != c.text || pdus.size() != OurPdus(c).size()) {
    state.SkipWithError("the peer's PDUs do not read back as the text");
    return;
  }
  for (auto _ : state) {
    if (!PeerEncode(text.data(), c.ucs2, number, nullptr)) {
      state.SkipWithError("the peer could not encode the text");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void Peer_Decode(benchmark::State& state) {
  const Case& c = CaseAt(static_cast<int>(state.range(0)));
  state.SetLabel(c.name);
  GSM_Debug_Info* debug = GSM_GetGlobalDebug();
  const std::vector<std::string> pdus = OurPdus(c);
  static GSM_SMSMessage sms;
  unsigned char frame[400];
  for (auto _ : state) {
    for (const std::string& pdu : pdus) {
      DecodeHexBin(frame, reinterpret_cast<const unsigned char*>(pdu.data()), pdu.size());
      size_t end = 0;
      if (GSM_DecodePDUFrame(debug, &sms, frame, pdu.size() / 2, &end, TRUE) != ERR_NONE) {
        state.SkipWithError("the peer could not decode a PDU");
        break;
      }
      benchmark::DoNotOptimize(sms.Text);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Ours_Encode)->DenseRange(0, 2);
BENCHMARK(Peer_Encode)->DenseRange(0, 2);
BENCHMARK(Ours_Decode)->DenseRange(0, 2);
BENCHMARK(Peer_Decode)->DenseRange(0, 2);

}  // namespace
