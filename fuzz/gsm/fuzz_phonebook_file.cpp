// The phone book file reader on any bytes: no fault, and what it read survives
// a save and a second load unchanged, the bytes of both saves equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <vxcommlib/gsm/vxgsm_phonebook_model.h>

namespace {

bool SameRecords(const TvxPhoneBook& a, const TvxPhoneBook& b) {
  if (a.Count() != b.Count()) return false;
  for (int32_t i = 0; i < a.Count(); ++i) {
    const TvxPhoneRecord& x = *a.GetPhoneItem(i);
    const TvxPhoneRecord& y = *b.GetPhoneItem(i);
    if (x.Index() != y.Index() || x.ItemType() != y.ItemType() || x.Phone() != y.Phone() ||
        x.Caption() != y.Caption() || x.PhoneType() != y.PhoneType()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TvxPhoneBook book;
  book.LoadFromText(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string saved = book.SaveToText();
  TvxPhoneBook again;
  again.LoadFromText(saved);
  if (!SameRecords(book, again) || again.SaveToText() != saved) std::abort();
  return 0;
}
