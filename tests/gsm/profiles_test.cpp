// Each simulated device answers the lines of the built-in driver it stands for,
// as the driver texts give them and the component expands them: notification
// and memory settings, phone book lines for every list type, the diagnostic sweep.
#include <gtest/gtest.h>

#include <map>

#include "../sim/sim_fixture.h"
#include "gsm_rig.h"
#include "select_driver.h"

namespace {

using vxtest::Rig;

// The driver's lines of one command set, expanded as the component sends them.
std::vector<std::string> LinesOf(TvxGsm& gsm, int32_t id) {
  std::vector<std::string> lines;
  const auto& commands = gsm.Driver()->slCommands();
  for (int k = 0; k < commands.Count(); ++k)
    if (commands.Objects(k)->idCmd == id)
      lines.push_back(gsm.ExpandMacros(commands.Objects(k)->fCommand));
  return lines;
}

void SelectOwnDriver(TvxGsm& gsm, const vx::sim::Profile& profile) {
  gsm.SetAutodetect(false);
  vxtest::SelectDriver(gsm, vx::Utf8ToUtf16(profile.driver));
}

bool EndsWith(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string Printable(std::string s) {
  std::replace(s.begin(), s.end(), '\r', '|');
  return s;
}

// Sends every line of the command sets to a phone of the profile; each must draw OK.
void ExpectOk(TvxGsm& gsm, vxtest::SimPhone& phone, std::initializer_list<int32_t> ids,
              const std::string& what) {
  for (const int32_t id : ids)
    for (const std::string& line : LinesOf(gsm, id)) {
      const std::string reply = phone.Send(line);
      EXPECT_TRUE(EndsWith(reply, "\r\nOK\r\n"))
          << what << " " << id << ": " << Printable(line) << " -> " << Printable(reply);
    }
}

// The memory names in these lines are those the component learnt while initialising.
TEST(Profiles, AnswerTheSettingAndPhoneBookLinesOfTheirDrivers) {
  for (const vx::sim::Profile& profile : vx::sim::Profiles()) {
    if (profile.driver.empty()) continue;
    SCOPED_TRACE(profile.name);
    Rig rig(profile);
    SelectOwnDriver(rig.gsm, profile);
    if (!rig.OpenAndInit() || rig.Caption() != profile.driver) {
      ADD_FAILURE() << "not initialised with its own driver";
      continue;  // the other profiles are still tried
    }
    vxtest::SimPhone phone(profile.name);
    ExpectOk(
        rig.gsm, phone,
        {gsmSMSNotifyEnable, gsmSMSNotifyDirect, gsmRingNotifyEnable, gsmSetSMSMem, gsmGetSMSMem},
        "settings");
    for (const auto& [type, memory] : rig.gsm.PhoneBookTypes()) {
      rig.gsm.SetPhoneListType(static_cast<TvxPhoneBookType>(type));
      ExpectOk(rig.gsm, phone, {gsmSetPhoneBookMem, gsmGetPhoneBookMem, gsmGetPhoneBookMemRange},
               "phone book " + memory);
    }
  }
}

// Every diagnostic line ends in a final result, never in silence; the lines a
// family has of its own draw OK on that family only.
TEST(Profiles, AnswerEveryDiagnosticLineWithAFinalResult) {
  struct Own {
    std::string line;
    std::vector<std::string> profiles;
  };
  const Own own[] = {
      {"AT^SIND?\r", {"siemens-a65", "siemens-mc35i"}},
      {"AT^CURC?\r", {"huawei-e220"}},
      {"AT+WHCNF?\r", {"wavecom-cpu", "sierra"}},
  };
  for (const vx::sim::Profile& profile : vx::sim::Profiles()) {
    if (profile.driver.empty()) continue;
    SCOPED_TRACE(profile.name);
    TvxGsm gsm(nullptr);
    SelectOwnDriver(gsm, profile);
    vxtest::SimPhone phone(profile.name);
    std::map<std::string, bool> ok;
    const std::vector<std::string> sweep = LinesOf(gsm, gsmDiagnostics);
    EXPECT_GE(sweep.size(), 38u);  // the common sweep, and a family's own lines
    for (const std::string& line : sweep) {
      const std::string reply = phone.Send(line);
      ok[line] = EndsWith(reply, "\r\nOK\r\n");
      EXPECT_TRUE(ok[line] || EndsWith(reply, "\r\nERROR\r\n"))
          << Printable(line) << " -> " << Printable(reply);
    }
    for (const Own& o : own)
      EXPECT_EQ(ok[o.line], std::count(o.profiles.begin(), o.profiles.end(), profile.name) > 0)
          << o.line;
    EXPECT_EQ(ok["AT+CBC=?\r"], profile.battery);
    EXPECT_TRUE(ok["AT+CSQ=?\r"] && ok["AT+CGMI\r"] && ok["ATI\r"]);
  }
}

}  // namespace
