// The reply parsers on the reply shapes the built-in drivers' devices give,
// one table each; rows are named by device and reply form.
#include <gtest/gtest.h>

#include <optional>

#include <vxcommlib/gsm/vxgsm_parse.h>

namespace vx::gsm {

// Declared inside vx::gsm so GoogleTest finds these printers by argument-dependent lookup and a
// failed EXPECT_EQ shows readable values. An empty Number prints "none".
void PrintTo(const Number& n, std::ostream* os) {
  if (n)
    *os << *n;
  else
    *os << "none";
}

// Prints the memory name in quotes, then used/total, so the first Nokia row shows as "SM" 3/30.
void PrintTo(const MemoryUse& m, std::ostream* os) {
  *os << '"' << m.name << "\" ";
  PrintTo(m.used, os);
  *os << '/';
  PrintTo(m.total, os);
}

// When asked is false the value is never printed, so two unasked columns look the same in a
// failure message whatever they hold.
void PrintTo(const ColumnNumber& c, std::ostream* os) {
  if (c.asked)
    PrintTo(c.value, os);
  else
    *os << "not asked";
}

}  // namespace vx::gsm

namespace {

using vx::gsm::BatteryInfo;
using vx::gsm::ColumnNumber;
using vx::gsm::MemoryUse;
using vx::gsm::SignalInfo;

constexpr std::nullopt_t kNone = std::nullopt;
// The value ParseCbc and ParseCsq are expected to return when they are passed column 0.
const ColumnNumber kNotAsked{};
// The column was read but held no number, as in "+CBC: 0,--" or "+CSQ: ,0".
const ColumnNumber kNoNumber{true, kNone};
ColumnNumber Asked(int32_t value) {
  return {true, value};
}

// The expected values show that the prefix may be any of the given labels in either case, with or
// without a blank after the colon, and the value is trimmed. Among several lines only the labelled
// one counts. Without a labelled line the reply is only trimmed at its ends: "  MC35i \r\n" gives
// "MC35i", while the Nokia reply keeps its inner CR LF.
TEST(GsmParse, IdentityTakesTheLabelledLine) {
  struct Case {
    const char* reply;
    const char* value;
  };
  const Case cases[] = {
      {"E220", "E220"},
      {"  MC35i \r\n", "MC35i"},
      {"+CGMM: MC35i", "MC35i"},
      {"+cgmm:MC35i", "MC35i"},
      {"Model: Ovation MC950D Card", "Ovation MC950D Card"},
      // Every identity in one answer: only the model's line.
      {"Manufacturer: huawei\r\nModel: E220\r\nRevision: 11.117.10.02.00\r\nIMEI: 1", "E220"},
      {"Manufacturer: ZTE CORPORATION\nModel: MF-Series Modem", "MF-Series Modem"},
      // No labelled line: the answer stands whole.
      {"Manufacturer: Nokia\r\nRevision: V 05.50", "Manufacturer: Nokia\r\nRevision: V 05.50"},
      {"SIEMENS MC35i", "SIEMENS MC35i"},
      {"", ""},
  };
  // The reply is streamed after each check, so a failing row can be told apart from the others.
  for (const Case& c : cases)
    EXPECT_EQ(vx::gsm::ParseIdentity(c.reply, {"Model", "+CGMM", "+GMM"}), c.value) << c.reply;
}

// In the query form each memory is three fields: a quoted name, used and total. In the set form
// each memory is two fields and has no name. A reply with fewer memories leaves the rest with an
// empty name and no numbers. A field that is not a number gives no number, and that applies only
// to its own slot.
TEST(GsmParse, MemoryState) {
  struct Row {
    const char* name;
    const char* reply;
    bool queryForm;
    MemoryUse read, write, special;
  };
  const Row rows[] = {
      {"Nokia 6230i query, all on the SIM",
       "+CPMS: \"SM\",3,30,\"SM\",3,30,\"SM\",3,30",
       true,
       {"SM", 3, 30},
       {"SM", 3, 30},
       {"SM", 3, 30}},
      {"Sony Ericsson T630 query, phone and SIM",
       "+CPMS: \"ME\",1,150,\"SM\",0,20,\"ME\",1,150",
       true,
       {"ME", 1, 150},
       {"SM", 0, 20},
       {"ME", 1, 150}},
      {"Siemens MC35i query, blanks around fields",
       "+CPMS:  \"MT\" , 5 , 75 ,\"SM\",0,25,\"MT\",5,75",
       true,
       {"MT", 5, 75},
       {"SM", 0, 25},
       {"MT", 5, 75}},
      {"Wavecom query, two memories only",
       "+CPMS: \"SM\",2,20,\"SM\",2,20",
       true,
       {"SM", 2, 20},
       {"SM", 2, 20},
       {"", kNone, kNone}},
      {"Huawei E220 set form",
       "+CPMS: 0,100,0,100,0,100",
       false,
       {"", 0, 100},
       {"", 0, 100},
       {"", 0, 100}},
      {"Wavecom set form, two memories",
       "+CPMS: 2,20,2,20",
       false,
       {"", 2, 20},
       {"", 2, 20},
       {"", kNone, kNone}},
      {"set form without prefix", "7,50,1,20,7,50", false, {"", 7, 50}, {"", 1, 20}, {"", 7, 50}},
      {"negative counts are numbers",
       "+CPMS: -1,0,1,-1,0,0",
       false,
       {"", -1, 0},
       {"", 1, -1},
       {"", 0, 0}},
      {"query with a count that is no number",
       "+CPMS: \"SM\",x,20,\"SM\",,20,\"SM\",3,+",
       true,
       {"SM", kNone, 20},
       {"SM", kNone, 20},
       {"SM", 3, kNone}},
      {"query with an unnamed memory",
       "+CPMS: ,1,10,\"SM\",2,20,\"\",3,30",
       true,
       {"", 1, 10},
       {"SM", 2, 20},
       {"", 3, 30}},
      {"prefix without colon",
       "+CPMS 1,2,3,4,5,6",
       false,
       {"", kNone, kNone},
       {"", kNone, kNone},
       {"", kNone, kNone}},
      {"empty reply", "", true, {"", kNone, kNone}, {"", kNone, kNone}, {"", kNone, kNone}},
  };
  // The slots are checked in the order read, write, special. For "Sony Ericsson T630" the write
  // slot must be {"SM", 0, 20}, not the phone memory.
  for (const Row& r : rows) {
    const vx::gsm::MemoryState state = vx::gsm::ParseCpms(r.reply, r.queryForm);
    EXPECT_EQ(state.memories[0], r.read) << r.name;
    EXPECT_EQ(state.memories[1], r.write) << r.name;
    EXPECT_EQ(state.memories[2], r.special) << r.name;
  }
}

// Columns count from 1, and 0 means the column is not read. The rows expect charging to be true
// only for a value of 1, so 2 (no battery) counts as not charging. An empty reply with both
// columns given gives charging false and a level that was asked but holds no number.
TEST(GsmParse, Battery) {
  struct Row {
    const char* name;
    const char* reply;
    int chargingColumn, levelColumn;
    std::optional<bool> charging;
    ColumnNumber level;
  };
  // Every built-in driver reads charging from column 1 and the level from column 2.
  const Row rows[] = {
      {"Nokia 6230i charging, full", "+CBC: 1,100", 1, 2, true, Asked(100)},
      {"Siemens A65 on battery", "+CBC: 0,80", 1, 2, false, Asked(80)},
      {"Sony Ericsson T630 no battery fitted", "+CBC: 2,0", 1, 2, false, Asked(0)},
      {"one percent left", "+CBC: 0,1", 1, 2, false, Asked(1)},
      {"Samsung SGH-C120 level not a number", "+CBC: 0,--", 1, 2, false, kNoNumber},
      {"bare fields", "1,55", 1, 2, true, Asked(55)},
      {"level only, read from the given column", "+CBC: 0,70", 0, 2, kNone, Asked(70)},
      {"no columns: nothing read", "+CBC: 1,100", 0, 0, kNone, kNotAsked},
      {"empty reply", "", 1, 2, false, kNoNumber},
  };
  // Charging is compared as an optional: kNone means it was not asked, which is not the same as
  // false.
  for (const Row& r : rows) {
    const BatteryInfo info = vx::gsm::ParseCbc(r.reply, r.chargingColumn, r.levelColumn);
    EXPECT_EQ(info.charging, r.charging) << r.name;
    EXPECT_EQ(info.level, r.level) << r.name;
  }
}

// A maximum of 0 is expected to become 31. A quality above the maximum becomes 0: 99 on the 0 to
// 31 scale gives 0, and 6 on a driver's own scale of 5 gives 0 too. The maximum is returned even
// when no quality column is read.
TEST(GsmParse, Signal) {
  struct Row {
    const char* name;
    const char* reply;
    int qualityColumn, maxQuality;
    ColumnNumber quality;
    int32_t expectedMax;
  };
  const Row rows[] = {
      {"Nokia 6230i measured", "+CSQ: 17,99", 1, 31, Asked(17), 31},
      {"Huawei E220 cannot measure", "+CSQ: 99,99", 1, 31, Asked(0), 31},
      {"ZTE at the top of the scale", "+CSQ: 31,0", 1, 31, Asked(31), 31},
      {"scale 0 stands for 0 to 31", "+CSQ: 20,0", 1, 0, Asked(20), 31},
      {"a driver's own scale, above it", "+CSQ: 6,0", 1, 5, Asked(0), 5},
      {"quality not a number", "+CSQ: ,0", 1, 31, kNoNumber, 31},
      {"no quality column: only the scale", "+CSQ: 17,99", 0, 31, kNotAsked, 31},
  };
  // The reported maximum is checked as well as the quality, because a scale of 0 must come back as
  // 31.
  for (const Row& r : rows) {
    const SignalInfo info = vx::gsm::ParseCsq(r.reply, r.qualityColumn, r.maxQuality);
    EXPECT_EQ(info.quality, r.quality) << r.name;
    EXPECT_EQ(info.maxQuality, r.expectedMax) << r.name;
  }
}

// The expected statuses need the CR after the status word. "SIM PIN2" must not be taken as "SIM
// PIN", and "+CPIN: READY" without a CR is pinUnknown. A +CME ERROR that comes before a status
// wins over it.
TEST(GsmParse, PinStatusFirstMatchingSubstring) {
  struct Row {
    const char* name;
    const char* reply;
    TGsmPinStatus status;
  };
  const Row rows[] = {
      {"ready, with OK", "\r\n+CPIN: READY\r\n\r\nOK\r\n", pinReady},
      {"PIN asked, with OK", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", pinPIN},
      {"PIN2 is not PIN", "\r\n+CPIN: SIM PIN2\r\n", pinPIN2},
      {"PUK", "\r\n+CPIN: SIM PUK\r\n", pinPUK},
      {"PUK2", "\r\n+CPIN: SIM PUK2\r\n", pinPUK2},
      {"phone-to-SIM lock", "\r\n+CPIN: PH-SIM PIN\r", pinPhSimPIN},
      {"network lock", "\r\n+CPIN: PH-NET PIN\r", pinPhNetPIN},
      {"Siemens MC35i no SIM", "\r\n+CME ERROR: 10\r\n", pinError},
      {"error before a status", "\r\n+CME ERROR: 13\r\n+CPIN: READY\r\n", pinError},
      {"cut off before the CR", "\r\n+CPIN: READY", pinUnknown},
      {"status of another kind", "\r\n+CPIN: BLOCKED\r\n", pinUnknown},
      {"empty reply", "", pinUnknown},
  };
  // Every reply keeps its CR LF framing because the parser depends on it.
  for (const Row& r : rows) EXPECT_EQ(vx::gsm::ParseCpin(r.reply), r.status) << r.name;
}

// Only the last non-empty line decides the result. The echo of the dial command and an earlier
// RING are passed over. Any final line that is not a known result, even the text "no reply", gives
// Error. Only an empty reply gives NoReply.
TEST(GsmParse, DialReplyEndsByItsLastLine) {
  using vx::gsm::CallEnd;
  struct Row {
    const char* name;
    const char* reply;
    CallEnd end;
  };
  const Row rows[] = {
      {"voice call up", "\r\nOK\r\n", CallEnd::Connected},
      {"busy", "\r\nBUSY\r\n", CallEnd::Busy},
      {"no answer", "\r\nNO ANSWER\r\n", CallEnd::NoAnswer},
      {"no carrier, with the echo before it", "ATDT123;\r\r\nNO CARRIER\r\n", CallEnd::NoCarrier},
      {"no dial tone", "\r\nNO DIALTONE\r\n", CallEnd::NoDialtone},
      {"refused", "\r\nERROR\r\n", CallEnd::Error},
      {"equipment error", "\r\n+CME ERROR: 30\r\n", CallEnd::Error},
      {"a ring before the result", "\r\nRING\r\n\r\nBUSY\r\n", CallEnd::Busy},
      {"something unknown", "\r\nCONNECT 9600\r\n", CallEnd::Error},
      {"the words of the missing reply, said by the device", "\r\nno reply\r\n", CallEnd::Error},
      {"nothing", "", CallEnd::NoReply},
  };
  // Each row is named in a failure, because several rows expect the same CallEnd.
  for (const Row& r : rows) EXPECT_EQ(vx::gsm::ParseDialReply(r.reply), r.end) << r.name;
}

}  // namespace
