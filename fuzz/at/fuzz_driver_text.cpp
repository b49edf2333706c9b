// The driver text parser on any bytes, with embedded texts that include each
// other and themselves; then the parsed patterns recognise the same bytes, and
// the indexed recogniser must agree with the plain one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <vxcommlib/at/vxatcmd.h>

namespace {

struct Plain {
  std::string str;
  int pos = 1;
};

int PlainIsResponse(std::vector<Plain>& list, char ch) {
  for (size_t i = 0; i < list.size(); ++i) {
    Plain& p = list[i];
    if (p.str.empty()) continue;
    if (ch == p.str[p.pos - 1]) {
      if (++p.pos > static_cast<int>(p.str.size())) {
        for (auto& q : list) q.pos = 1;
        return static_cast<int>(i);
      }
    } else {
      p.pos = ch == p.str[0] ? 2 : 1;
    }
  }
  return -1;
}

void RegisterTexts() {
  static const bool done = [] {
    vx::RegisterEmbeddedText("fz_a",
                             "HKR, Responses, \"<cr><lf>OK<cr><lf>\", 1, 0\nInclude = fz_b");
    vx::RegisterEmbeddedText("fz_b", "HKR, gsmB, \"AT<cr>\", 1\ninclude=FZ_A\nInclude = fz_b");
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegisterTexts();
  const std::string text(reinterpret_cast<const char*>(data), size);
  TvxCustomATDriver driver;
  if (!driver.LoadFromString(text)) std::abort();

  std::vector<Plain> plain;
  for (int i = 0; i < driver.slResponses().Count(); ++i)
    plain.push_back({driver.GetResponse(i)->Str()});
  for (char c : text)
    if (driver.IsResponse(c) != PlainIsResponse(plain, c)) std::abort();
  if (!text.empty()) {
    driver.MoveResponses(static_cast<unsigned char>(text[0]) % 4, 1);
    for (char c : text) driver.IsResponse(c);
  }
  return 0;
}
