// Arbitrary bytes down the line to the simulated phone, on every profile: the
// first byte picks the profile; the rest is split at NUL into line input and,
// every other piece, a control line, so that events interleave with commands.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <vxcommlib/sim/vxsim.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& profiles = vx::sim::Profiles();
  vx::sim::Phone phone(profiles[data[0] % profiles.size()]);
  size_t out = 0;
  phone.SetOutput([&](std::string_view bytes, vx::sim::OutputKind) { out += bytes.size(); });
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  bool control = false;
  while (!rest.empty()) {
    const size_t cut = rest.find('\0');
    const std::string_view piece = rest.substr(0, cut);
    if (control)
      vx::sim::RunControl(phone, piece);
    else
      phone.Receive(piece);
    control = !control;
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
  }
  return 0;
}
