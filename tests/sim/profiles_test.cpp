// Each profile against the built-in driver it stands for: detection in driver
// order picks that driver (and no earlier one), and the driver's initialisation,
// memory, phone book and diagnostic lines draw the answers the driver expects.
// The driver data below is copied from the drivers' texts until those texts
// land in the tree.
#include <map>
#include <set>

#include "sim_fixture.h"

namespace {

using vxtest::SimPhone;

struct DetectLine {
  std::string command;
  std::vector<std::string> replies;  // patterns of this order
};

struct Driver {
  std::string caption;
  std::vector<DetectLine> detect;
};

std::string Framed(const std::string& name) {
  return "\r\n" + name + "\r\n\r\nOK\r\n";
}

std::vector<std::string> FramedAll(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(Framed(n));
  return out;
}

const std::vector<Driver>& Drivers() {
  static const std::vector<Driver> drivers = {
      {"Nokia 6230i",
       {{"ATI\r", FramedAll({"Nokia"})},
        {"ATI3\r", FramedAll({"Nokia 6230", "Nokia 6230i", "Nokia 6100"})}}},
      {"Nokia 7110",
       {{"ATI\r", FramedAll({"Nokia Mobile Phones"})}, {"ATI3\r", FramedAll({"NSE-5"})}}},
      {"Nokia 6120",
       {{"ATI\r", FramedAll({"Nokia"})}, {"ATI3\r", FramedAll({"Nokia 6120", "Nokia E71"})}}},
      {"Nokia 5310",
       {{"ATI\r", FramedAll({"Nokia"})}, {"ATI3\r", FramedAll({"Nokia 5310 XpressMusic"})}}},
      {"Nokia CS-10",
       {{"AT+CGMM\r", FramedAll({"Nokia Internet Stick CS-10", "Nokia Internet Stick CS-12",
                                 "Nokia Internet Stick CS-15", "Nokia Internet Stick CS-18"})}}},
      {"Samsung SGH-C120", {{"AT+CGMI\r", FramedAll({"Samsung"})}}},
      {"Sony Ericsson T630",
       {{"ATI\r", FramedAll({"T630-T628", "Sony Ericsson W810", "Sony Ericsson K750",
                             "Sony Ericsson K618", "Sony Ericsson K660"})}}},
      {"Siemens A65", {{"AT+CGMI\r", FramedAll({"SIEMENS"})}, {"AT+CGMM\r", FramedAll({"A65"})}}},
      {"Siemens M35i[t]",
       {{"AT+CGMI\r", FramedAll({"SIEMENS"})},
        {"AT+CGMM\r", FramedAll({"MC35i", "TC35i", "MC75"})}}},
      {"Wavecom Modem", {{"ATI0\r", {"WAVECOM MODEM\r\n"}}}},
      {"Wavecom Wireless CPU", {{"AT+CGMI\r", {"WAVECOM WIRELESS CPU\r\n"}}}},
      {"BenQ M2x",
       {{"AT+CGMI\r", FramedAll({"BenQ"})}, {"AT+CGMM\r", FramedAll({"M22", "M23", "M23G"})}}},
      {"Huawei E220", {{"AT+CGMI\r", FramedAll({"huawei", "+GMI: HUAWEI TECHNOLOGIES CO., LTD"})}}},
      {"Simcom SIM340",
       {{"AT+CGMI\r", FramedAll({"SIMCOM_Ltd", "SIMCOM Ltd"})},
        {"AT+CGMM\r",
         FramedAll({"SIMCOM_SIM340", "SIMCOM SIM340", "SIMCOM_SIM300", "SIMCOM SIM300"})}}},
      {"iTegno (iWOW)", {{"AT+CGMI\r", FramedAll({"iWOW"})}, {"AT+CGMM\r", FramedAll({"TR-800"})}}},
      {"Novatel Ovation MC950D",
       {{"AT+CGMI\r", FramedAll({"Novatel Wireless Incorporated"})},
        {"AT+CGMM\r", FramedAll({"Ovation MC950D Card"})}}},
      {"Sierra Wireless", {{"AT+CGMI\r", {"Sierra Wireless\r\n"}}}},
      {"ZTE", {{"AT+CGMI\r", FramedAll({"ZTE INCORPORATED", "ZTE CORPORATION"})}}},
  };
  return drivers;
}

// The recogniser's matching: byte by byte, on a mismatch only the first
// pattern byte is tried again. Returns the order (1-based line) of the first
// detection pattern to complete, 0 when the final OK or ERROR came first.
int FirstDetection(const Driver& driver, const std::string& reply) {
  struct Pattern {
    std::string bytes;
    int order;
    size_t pos = 0;
  };
  std::vector<Pattern> patterns;
  for (size_t k = 0; k < driver.detect.size(); ++k)
    for (const std::string& r : driver.detect[k].replies)
      patterns.push_back({r, static_cast<int>(k + 1)});
  // Detection replies are tried ahead of the plain final results.
  patterns.push_back({"\r\nOK\r\n", 0});
  patterns.push_back({"\r\nERROR\r\n", 0});
  for (char c : reply) {
    for (Pattern& p : patterns) {
      if (c == p.bytes[p.pos]) {
        if (++p.pos == p.bytes.size()) return p.order;
      } else {
        p.pos = c == p.bytes[0] ? 1 : 0;
      }
    }
  }
  return 0;
}

// Runs detection as the GSM component does: every driver in order, each line
// sent once (later drivers reuse the stored reply), echo still on. Returns the
// caption of the first driver whose every line drew its own-order reply.
std::string Detect(const vx::sim::Profile& profile) {
  SimPhone phone(profile.name, true);
  std::map<std::string, std::string> cache;
  for (const Driver& driver : Drivers()) {
    bool all = true;
    for (size_t k = 0; k < driver.detect.size() && all; ++k) {
      const std::string& line = driver.detect[k].command;
      if (!cache.count(line)) cache[line] = phone.Send(line);
      all = FirstDetection(driver, cache[line]) == static_cast<int>(k + 1);
    }
    if (all) return driver.caption;
  }
  return "";
}

TEST(Profiles, EachIsDetectedAsItsOwnDriverAndGenericAsNone) {
  ASSERT_EQ(vx::sim::Profiles().size(), 19u);
  std::set<std::string> drivers;
  for (const vx::sim::Profile& p : vx::sim::Profiles()) {
    EXPECT_EQ(Detect(p), p.driver) << p.name;
    if (!p.driver.empty()) drivers.insert(p.driver);
  }
  EXPECT_EQ(drivers.size(), Drivers().size());
}

TEST(Profiles, FoundByNameIgnoringCase) {
  EXPECT_EQ(vx::sim::FindProfile("Siemens-MC35I"), vx::sim::FindProfile("siemens-mc35i"));
  EXPECT_EQ(vx::sim::FindProfile("nokia"), nullptr);
  EXPECT_EQ(vx::sim::Profiles().front().name, "nokia-6230i");
}

// What each driver sends during initialisation and for its notifications, and
// its memories; every line must end in OK on the device it stands for.
struct DriverLines {
  std::string profile;
  std::vector<std::string> lines;
  std::string setSmsMemory;  // empty: the driver has no such line
  int memoryPairs;
};

const std::vector<DriverLines>& InitLines() {
  static const std::vector<std::string> common = {"AT",      "ATZ",       "ATE0",     "AT+CGMI",
                                                  "AT+CGMM", "AT+CGMR",   "AT+CGSN",  "AT+CIMI",
                                                  "AT+CSQ",  "AT+CMGF=0", "AT+CLIP=1"};
  auto with = [](std::vector<std::string> extra) {
    std::vector<std::string> all = common;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  static const std::vector<DriverLines> table = {
      {"nokia-6230i", with({"AT+CPIN?", "AT+CBC", "AT+CPMS?", "AT+CNMI=2,1,,2", "AT+CNMI=2,2,,1"}),
       "AT+CPMS=\"SM\",\"SM\",\"MT\"", 3},
      {"nokia-7110", with({"AT+CPIN?", "AT+CBC", "AT+CPMS?", "AT+CNMI=2,1", "AT+CNMI=2,2"}),
       "AT+CPMS=\"ME\",\"ME\",\"SM\"", 3},
      {"nokia-6120", with({"AT+CBC"}), "", 0},
      {"nokia-5310", with({"AT+CBC"}), "", 0},
      {"nokia-cs10", with({"AT+CPIN?", "AT+CBC", "AT+CPMS?", "AT+CNMI=2,1", "AT+CNMI=2,2"}),
       "AT+CPMS=\"ME\",\"SM\",\"MT\"", 3},
      {"samsung-c120", with({"AT+CPIN?", "AT+CBC", "AT+CPMS?", "AT+CNMI=2,1", "AT+CNMI=2,2"}),
       "AT+CPMS=\"SM\",\"ME\",\"MT\"", 3},
      {"se-t630", with({"AT+CPIN?", "AT+CBC", "AT+CPMS?", "AT+CNMI=2,1", "AT+CNMI=2,3"}),
       "AT+CPMS=\"SM\",\"SM\",\"ME\"", 3},
      {"siemens-a65",
       with({"AT+CPIN?", "AT+CBC", "AT+CPMS?", "AT+CSMS=1", "AT+CNMI=1,1", "AT+CNMI=1,2"}),
       "AT+CPMS=\"MT\",\"MT\",\"MT\"", 3},
      {"siemens-mc35i",
       with({"AT+CPIN?", "AT+CPMS?", "AT+CSMS=1", "AT+CNMI=1,1,2,1", "AT+CNMI=1,2,2,1"}),
       "AT+CPMS=\"SM\",\"SM\",\"MT\"", 3},
      {"wavecom-modem",
       with({"AT+CPIN?", "AT+CPMS?", "AT+CSMS=1", "AT+CNMI=2,1,2,2", "AT+CNMI=2,2,2,1"}),
       "AT+CPMS=\"SR\",\"SM\"", 2},
      {"wavecom-cpu",
       with({"AT+CFUN=1", "AT+CPIN?", "AT+CPMS?", "AT+CSMS=1", "AT+CNMI=2,1,2,2",
             "AT+CNMI=2,2,2,1"}),
       "AT+CPMS=\"BM\",\"SM\"", 2},
      {"benq-m22", with({"AT+CPIN?", "AT+CBC", "AT+CPMS?", "AT+CNMI=2,1,2,1", "AT+CNMI=2,2,2,1"}),
       "AT+CPMS=\"ME\",\"SM\",\"SM\"", 3},
      {"huawei-e220",
       with({"AT^CURC=0", "AT+CSMS=0", "AT+CPIN?", "AT+CPMS?", "AT+CNMI=1,1,2,1,0",
             "AT+CNMI=1,2,2,1,0"}),
       "AT+CPMS=\"SM\",\"SM\",\"SM\"", 3},
      {"simcom-sim340",
       with({"AT+CPIN?", "AT+CPMS?", "AT+CSMS=1", "AT+CNMI=1,1,2,1", "AT+CNMI=1,2,2,1"}),
       "AT+CPMS=\"SM\",\"SM\",\"SM\"", 3},
      {"itegno", with({"AT+CPIN?", "AT+CBC", "AT+CPMS?", "AT+CNMI=2,1,2,1", "AT+CNMI=2,2,2,1"}),
       "AT+CPMS=\"SM\",\"ME\",\"SM\"", 3},
      {"novatel-mc950d",
       with({"AT+CPIN?", "AT+CBC", "AT+CPMS?", "AT+CNMI=2,1,2,1", "AT+CNMI=2,2,2,1"}),
       "AT+CPMS=\"SM\",\"SM\",\"SM\"", 3},
      {"sierra", with({"AT+CPIN?", "AT+CPMS?", "AT+CNMI=2,1,1,2", "AT+CNMI=2,2,2,1"}),
       "AT+CPMS=\"SM\",\"SM\"", 2},
      {"zte", with({"AT+CPIN?", "AT+CPMS?", "AT+CNMI=1,1,2,1,0", "AT+CNMI=1,2,2,1,0"}),
       "AT+CPMS=\"SM\",\"SM\",\"SM\"", 3},
  };
  return table;
}

bool EndsWithOk(const std::string& reply) {
  return reply.size() >= 6 && reply.compare(reply.size() - 6, 6, "\r\nOK\r\n") == 0;
}

TEST(Profiles, AnswerTheirDriversInitialisationAndMemoryLines) {
  for (const DriverLines& d : InitLines()) {
    SimPhone phone(d.profile);
    for (const std::string& line : d.lines)
      EXPECT_TRUE(EndsWithOk(phone.At(line))) << d.profile << ": " << line;
    if (d.setSmsMemory.empty()) {
      // No memory lines in the driver: the device has no storage over AT.
      EXPECT_EQ(phone.At("AT+CPMS?"), "\r\nERROR\r\n") << d.profile;
      continue;
    }
    const std::string reply = phone.At(d.setSmsMemory);
    ASSERT_TRUE(EndsWithOk(reply)) << d.profile << ": " << d.setSmsMemory << " -> " << reply;
    // The set form gives used,total for each memory the driver names.
    const size_t commas = std::count(reply.begin(), reply.end(), ',');
    EXPECT_EQ(commas, static_cast<size_t>(2 * d.memoryPairs - 1)) << d.profile << ": " << reply;
  }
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
}

// The phone book memories each driver maps its list types to, with the
// character set lines around its reads.
TEST(Profiles, AnswerTheirDriversPhoneBookLines) {
  struct Row {
    const char* profile;
    std::vector<const char*> memories;
    const char* charsetOn;
    const char* charsetOff;
  };
  const Row rows[] = {
      {"nokia-6230i", {"ME", "SM", "DC", "RC", "MC", "FD"}, "UCS2", "PCCP437"},
      {"nokia-7110", {"ME", "SM", "DC", "RC", "MC", "FD"}, "PCCP437", "PCCP437"},
      {"nokia-5310", {"ME", "SM", "DC", "RC", "MC", "FD"}, "UCS2", "PCCP437"},
      {"nokia-cs10", {"ME", "SM", "DC", "RC", "MC", "FD"}, "UCS2", "PCCP437"},
      {"samsung-c120", {"ME", "SM", "DC", "RC", "MC", "FD"}, "UCS2", "GSM"},
      {"se-t630", {"ME", "SM", "DC", "RC", "MC", "FD"}, "UCS2", "005500540046002D0038"},
      {"siemens-a65", {"ME", "SM", "LD", "RC", "MC", "ON"}, "UCS2", "GSM"},
      {"siemens-mc35i", {"ME", "SM", "LD", "RC", "MC", "ON"}, "UCS2", "GSM"},
      {"wavecom-modem", {"ME", "SM", "LD", "RC", "MC", "ON"}, "GSM", "GSM"},
      {"wavecom-cpu", {"ME", "SM", "LD", "RC", "MC", "ON"}, "GSM", "GSM"},
      {"benq-m22", {"EN", "SM", "DC", "RC", "MC", "FD", "LD"}, "UCS2", "PCCP437"},
      {"huawei-e220", {"SM", "DC", "LD", "FD", "MC", "ON"}, "UCS2", "GSM"},
      {"simcom-sim340", {"SM", "DC", "LD", "FD", "MC", "ON"}, "UCS2", "GSM"},
      {"itegno", {"EN", "SM", "DC", "RC", "MC", "FD", "LD"}, "UCS2", "PCCP437"},
      {"novatel-mc950d", {"SM", "DC", "FD", "LD"}, "UCS2", "GSM"},
      {"sierra", {"ME", "SM", "LD", "RC", "MC", "ON"}, "GSM", "GSM"},
      {"zte", {"SM", "DC", "LD", "FD", "MC", "ON"}, "UCS2", "GSM"},
  };
  for (const Row& r : rows) {
    SimPhone phone(r.profile);
    for (const char* memory : r.memories) {
      const std::string m = memory;
      EXPECT_TRUE(EndsWithOk(phone.At("AT+CPBS=\"" + m + "\""))) << r.profile << " " << m;
      EXPECT_TRUE(EndsWithOk(phone.At("AT+CPBS?"))) << r.profile << " " << m;
      EXPECT_TRUE(EndsWithOk(phone.At("AT+CPBR=?"))) << r.profile << " " << m;
      EXPECT_TRUE(EndsWithOk(phone.At(std::string("AT+CSCS=\"") + r.charsetOn + "\"")))
          << r.profile;
      EXPECT_TRUE(EndsWithOk(phone.At("AT+CPBR=1"))) << r.profile << " " << m;
      EXPECT_TRUE(EndsWithOk(phone.At(std::string("AT+CSCS=\"") + r.charsetOff + "\"")))
          << r.profile;
    }
  }
  SimPhone s60("nokia-6120");
  EXPECT_EQ(s60.At("AT+CPBS?"), "\r\nERROR\r\n");
}

TEST(Profiles, AnswerEveryDiagnosticLineWithAFinalResult) {
  const char* sweep[] = {
      "ATI",       "ATI0",      "ATI1",      "ATI2",      "ATI3",      "ATI4",      "ATI5",
      "ATI6",      "ATI7",      "AT+CGMI",   "AT+CGMM",   "AT+CGSN",   "AT+CGMR",   "AT+CPMS=?",
      "AT+CPMS?",  "AT+CPBS=?", "AT+CPBS?",  "AT+CPBR=?", "AT+CPBW=?", "AT+CSCS=?", "AT+CMGF=?",
      "AT+CBC=?",  "AT+CSQ=?",  "AT+CNMI=?", "AT+CLIP=?", "AT+CMGL=?", "AT+CSMS=?", "AT+CSMS?",
      "AT+CIMI=?", "AT+CIND?",  "AT+CIND=?", "AT^SIND?",  "AT^SIND=?", "AT^CURC?",  "AT^CURC=?",
      "AT+CFUN=?", "AT+CFUN?",  "AT+CNMA=?", "AT+WHCNF?", "AT+WBHV?"};
  for (const vx::sim::Profile& p : vx::sim::Profiles()) {
    SimPhone phone(p.name);
    std::map<std::string, bool> ok;
    for (const char* line : sweep) {
      const std::string reply = phone.At(line);
      const bool error =
          reply.size() >= 9 && reply.compare(reply.size() - 9, 9, "\r\nERROR\r\n") == 0;
      EXPECT_TRUE(EndsWithOk(reply) || error) << p.name << ": " << line << " -> " << reply;
      ok[line] = EndsWithOk(reply);
    }
    const bool siemens = p.name.rfind("siemens", 0) == 0;
    EXPECT_EQ(ok["AT^SIND?"], siemens) << p.name;
    EXPECT_EQ(ok["AT^CURC?"], p.name == "huawei-e220") << p.name;
    EXPECT_EQ(ok["AT+WHCNF?"], p.name == "wavecom-cpu" || p.name == "sierra") << p.name;
    EXPECT_EQ(ok["AT+CBC=?"], p.battery) << p.name;
    EXPECT_TRUE(ok["AT+CSQ=?"] && ok["AT+CGMI"] && ok["ATI"]) << p.name;
  }
}

}  // namespace
