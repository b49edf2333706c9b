// Typing the final result lines of the AT protocol.
#include <gtest/gtest.h>

#include <vxcommlib/at/vxatcmd_result.h>

namespace {

using vx::at::FinalKind;

// Only exact, upper-case OK and ERROR, after trimming blanks, and the +CMS/+CME ERROR forms are
// typed. The error code is -1 when it is missing or not a number. Any other line, "ok" included,
// gives the default result.
TEST(FinalResult, TypesEachFinalLine) {
  const struct {
    const char* line;
    vx::at::FinalResult result;
  } cases[] = {
      {"OK", {FinalKind::Ok}},
      {"  OK ", {FinalKind::Ok}},
      {"ERROR", {FinalKind::Error}},
      {"+CMS ERROR: 500", {FinalKind::CmsError, 500}},
      {"+CMS ERROR:304", {FinalKind::CmsError, 304}},
      {"+CME ERROR: 10", {FinalKind::CmeError, 10}},
      {"+CME ERROR: SIM PIN required", {FinalKind::CmeError, -1}},
      {"+CMS ERROR:", {FinalKind::CmsError, -1}},
      {"ok", {}},
      {"OKAY", {}},
      {"+CMGS: 12", {}},
      {"+CMTI: \"SM\",3", {}},
      {"RING", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::at::TypeFinalLine(c.line), c.result) << c.line;
  // Both error forms and plain ERROR count as errors; OK does not.
  EXPECT_TRUE(vx::at::TypeFinalLine("+CME ERROR: 3").IsError());
  EXPECT_FALSE(vx::at::TypeFinalLine("OK").IsError());
}

}  // namespace
