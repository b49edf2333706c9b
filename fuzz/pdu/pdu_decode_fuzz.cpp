// Any bytes as a PDU: decoding must not crash, leak or misbehave, and what it
// read must encode again into a well-formed PDU that decodes without error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vxcommlib/pdu/vxgsmpdu.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  TvxPduSms sms;
  sms.SetAsPDU(input);
  (void)sms.ReportText();
  if (sms.Error()) return 0;

  sms.SetPartNumber(1);
  const std::string pdu = sms.AsPDU();
  if (pdu.size() % 2 != 0 || pdu.find_first_not_of("0123456789ABCDEF") != std::string::npos)
    std::abort();
  TvxPduSms again;
  again.SetAsPDU(pdu);
  if (!pdu.empty() && again.Error()) std::abort();
  return 0;
}
