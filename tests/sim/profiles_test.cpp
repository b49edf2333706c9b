// The profiles themselves; that each answers the lines of the built-in driver it
// stands for is tested with the real driver texts beside the GSM component.
#include "sim_fixture.h"

namespace {

using vxtest::SimPhone;

TEST(Profiles, FoundByNameIgnoringCase) {
  EXPECT_EQ(vx::sim::FindProfile("Siemens-MC35I"), vx::sim::FindProfile("siemens-mc35i"));
  EXPECT_EQ(vx::sim::FindProfile("nokia"), nullptr);
  EXPECT_EQ(vx::sim::Profiles().front().name, "nokia-6230i");
}

// Memory names the drivers offer (write, read, third), and which of them the
// device refuses as a first memory.
TEST(Profiles, OfferTheMemoriesOfTheirDrivers) {
  struct Row {
    const char* profile;
    const char* test;
  };
  const Row rows[] = {
      {"nokia-6230i", "+CPMS: (\"ME\",\"SM\"),(\"ME\",\"SM\"),(\"MT\")"},
      {"siemens-mc35i", "+CPMS: (\"ME\",\"SM\",\"MT\"),(\"ME\",\"SM\",\"MT\"),(\"SM\",\"MT\")"},
      {"wavecom-modem", "+CPMS: (\"SM\",\"BM\",\"SR\"),(\"SM\")"},
      {"huawei-e220", "+CPMS: (\"SM\"),(\"SM\"),(\"SM\")"},
  };
  for (const Row& r : rows) {
    SimPhone phone(r.profile);
    EXPECT_EQ(phone.At("AT+CPMS=?"), std::string("\r\n") + r.test + "\r\n\r\nOK\r\n") << r.profile;
  }
  SimPhone wavecom("wavecom-modem");
  EXPECT_EQ(wavecom.At("AT+CPMS=\"SM\",\"SM\",\"SM\""), "\r\n+CMS ERROR: 302\r\n");
  SimPhone huawei("huawei-e220");
  EXPECT_EQ(huawei.At("AT+CPMS=\"ME\""), "\r\n+CMS ERROR: 302\r\n");
  // Devices whose drivers have no memory lines keep no messages over AT.
  for (const char* profile : {"nokia-6120", "nokia-5310"})
    EXPECT_EQ(SimPhone(profile).At("AT+CPMS?"), "\r\nERROR\r\n") << profile;
  // Nor phone books, on the first of them.
  EXPECT_EQ(SimPhone("nokia-6120").At("AT+CPBS?"), "\r\nERROR\r\n");
}

}  // namespace
