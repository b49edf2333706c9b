// One phone book record line on any bytes, with the driver's four columns from
// the first four bytes and a character set by the input's length: no fault; a
// record always has a number or a name, and neither holds more UTF-16 units
// than the line has bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include <vxcommlib/gsm/vxgsm_parse.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const vx::gsm::PhoneBookColumns columns{data[0], data[1], data[2], data[3]};
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
  static constexpr std::string_view kCharsets[] = {"",    "GSM",    "UCS2", "PCCP437",
                                                   "IRA", "8859-1", "UTF-8"};
  const std::string_view charset = kCharsets[size % std::size(kCharsets)];
  const std::optional<vx::gsm::PhoneBookItem> item = vx::gsm::ParseCpbr(text, columns, charset);
  if (!item) return 0;
  if (item->number.empty() && item->text.empty()) std::abort();
  if (item->number.size() > text.size() || item->text.size() > text.size()) std::abort();
  return 0;
}
