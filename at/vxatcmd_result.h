// Final result lines of the AT protocol, typed once: what a line that ends a
// command says about it, whatever driver is current.
#pragma once

#include <cstdint>
#include <string_view>

namespace vx::at {

enum class FinalKind : uint8_t { None, Ok, Error, CmsError, CmeError };

struct FinalResult {
  FinalKind kind = FinalKind::None;
  // The number of a message-service or equipment error; -1 when the device gave
  // a text instead (verbose error reports) or for the other kinds.
  int32_t code = -1;

  bool IsError() const {
    return kind == FinalKind::Error || kind == FinalKind::CmsError || kind == FinalKind::CmeError;
  }
  bool operator==(const FinalResult&) const = default;
};

// Types one line, without its line break: "OK", "ERROR", "+CMS ERROR: n",
// "+CME ERROR: n". Anything else, a listing line or a notification, is None.
FinalResult TypeFinalLine(std::string_view line);

}  // namespace vx::at
