/*
 * Classifies one reply line, after trimming, as the final result of an AT command: exact OK or
 * ERROR, a +CMS or +CME error with its code, otherwise the default result.
 */
#include <vxcommlib/at/vxatcmd_result.h>

#include <vxcommlib/at/vxatcmd_text.h>
#include <vxcommlib/platform/bytetext.h>

namespace vx::at {

FinalResult TypeFinalLine(std::string_view line) {
  line = vx::Trim(line);
  if (line == "OK") return {FinalKind::Ok};
  if (line == "ERROR") return {FinalKind::Error};
  struct Prefix {
    std::string_view text;
    FinalKind kind;
  };
  static constexpr Prefix kErrors[] = {{"+CMS ERROR:", FinalKind::CmsError},
                                       {"+CME ERROR:", FinalKind::CmeError}};
  for (const Prefix& p : kErrors)
    if (line.substr(0, p.text.size()) == p.text)
      return {p.kind, IntField(vx::Trim(line.substr(p.text.size())), -1)};
  return {};
}

}  // namespace vx::at
