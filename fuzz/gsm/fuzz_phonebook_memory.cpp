// The phone book memory and limit replies on any bytes, with the driver's
// columns from the first two bytes: no fault, and a column of 0 reads nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vxcommlib/gsm/vxgsm_parse.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int first = data[0];
  const int second = data[1];
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const vx::gsm::PhoneBookState state = vx::gsm::ParseCpbs(text, first, second);
  const auto askedBy = [](const vx::gsm::ColumnNumber& n, int column) {
    return n.asked == (column != 0) && (n.asked || !n.value);
  };
  if (!askedBy(state.used, first) || !askedBy(state.total, second)) std::abort();
  const vx::gsm::PhoneBookLimits limits = vx::gsm::ParseCpbrLimits(text, first, second);
  if (!askedBy(limits.maxNumber, first) || !askedBy(limits.maxText, second)) std::abort();
  return 0;
}
