/*
 * Checks that TvxComm's SaveConfig and LoadConfig carry a port's line settings through
 * vx::Settings, kept in a scratch folder for each process. Tests set a line with Apply, save it,
 * overwrite it with kOther, load it and check it with ExpectLine. Store and Stored reach the raw
 * saved bytes, so a test can inspect the block's layout or plant damaged and partial copies.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <vxcommlib/platform/settings.h>
#include <vxcommlib/serial/vxcomm.h>
#include "memory_log.h"

namespace {

namespace fs = std::filesystem;
constexpr auto kUser = vx::SettingsScope::User;
const char* const kKey = "Software\\vxtest\\Port";

// Settings kept in a scratch folder of the test's own.
class Config : public ::testing::Test {
 protected:
  // Clears leftovers of an earlier run with the same process id before Settings is pointed at the
  // folder.
  Config() {
    fs::remove_all(folder_);
    vx::Settings::SetFolder(folder_.string());
    comm.SetLog(&log);
  }
  ~Config() override {
    vx::Settings::SetFolder("");
    fs::remove_all(folder_);
  }

  // ASSERT_TRUE needs a void function, so a failed write returns from this helper only, though
  // gtest still marks the test failed.
  static void Store(const std::string& Name, std::vector<uint8_t> Bytes) {
    ASSERT_TRUE(vx::Settings(kUser, kKey).WriteBytes(Name, Bytes));
  }
  // A value never written comes back as an empty vector, so size checks fail rather than the
  // optional throwing.
  static std::vector<uint8_t> Stored(const std::string& Name) {
    return vx::Settings(kUser, kKey).ReadBytes(Name).value_or(std::vector<uint8_t>{});
  }

  fs::path folder_ = fs::temp_directory_path() / ("vx-config-" + std::to_string(::getpid()));
  vxtest::MemoryLog log;
  TvxComm comm{nullptr};
};

struct Line {
  uint16_t port;
  uint32_t baud;
  TParity parity;
  TStopBits stopBits;
  uint8_t byteSize;
  char eventChar;
  uint32_t readInterval;
  uint32_t writeConstant;
};

void Apply(TvxComm& comm, const Line& l) {
  comm.SetComPortNo(l.port);
  comm.SetBaudRate(l.baud);
  comm.SetParity(l.parity);
  comm.SetStopBits(l.stopBits);
  comm.SetByteSize(l.byteSize);
  comm.SetEventChar(l.eventChar);
  comm.SetTimeoutRead(l.readInterval);
  comm.SetTimeoutWrite(l.writeConstant);
}

void ExpectLine(TvxComm& comm, const Line& l) {
  EXPECT_EQ(comm.ComPortNo(), l.port);
  EXPECT_EQ(comm.BaudRate(), l.baud);
  EXPECT_EQ(comm.Parity(), l.parity);
  EXPECT_EQ(comm.StopBits(), l.stopBits);
  EXPECT_EQ(comm.ByteSize(), l.byteSize);
  EXPECT_EQ(comm.EventChar(), l.eventChar);
  EXPECT_EQ(comm.TimeoutRead(), l.readInterval);
  EXPECT_EQ(comm.TimeoutWrite(), l.writeConstant);
}

// Its port and rate differ from every saved line, so a load that restores nothing shows in
// ExpectLine.
const Line kOther{2, 9600, pNone, sbOne, 8, 0, 0, 100};

TEST_F(Config, SaveAndLoadRestoreThePortAndItsLine) {
  // A UART, a port above 255, and a USB modem as Linux numbers it.
  for (const Line& saved : {Line{3, 57600, pEven, sbTwo, 7, '\n', 20, 500},
                            Line{300, 115200, pOdd, sbOne, 8, 'x', 0, 0},
                            Line{4097, 460800, pSpace, sbOneAndHalf, 5, 0, 7, 9}}) {
    SCOPED_TRACE(saved.port);
    Apply(comm, saved);
    comm.SaveConfig(kUser, kKey, "Line");
    Apply(comm, kOther);
    comm.LoadConfig(kUser, kKey, "Line");
    ExpectLine(comm, saved);
    // The value keeps its layout: the low 8 bits of the number, then the state record.
    const auto block = Stored("Line");
    ASSERT_EQ(block.size(), 49u);
    // Only the low byte of the port is kept. 300 is 0x12C, which gives 0x2C (44) and then 0; 4097
    // gives 1 and then 0.
    EXPECT_EQ(block[0], saved.port & 0xFF);
    EXPECT_EQ(block[1], 0);
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 2, block.begin() + 6),
              (std::vector<uint8_t>{28, 0, 0, 0}));
    // The rate is little-endian in bytes 6 to 9: 57600 is 0xE100, stored as 00 E1 00 00.
    EXPECT_EQ(block[6] | block[7] << 8 | block[8] << 16 | block[9] << 24, saved.baud);
    EXPECT_EQ(block[20], saved.byteSize);
    EXPECT_EQ(block[27], static_cast<uint8_t>(saved.eventChar));
  }
  EXPECT_TRUE(log.Has("vxComm: Configuration was saved"));
  EXPECT_TRUE(log.Has("vxComm: Configuration was loaded"));
}

TEST_F(Config, AValueAloneGivesTheLowBitsAndLeavesTheTimeOuts) {
  Apply(comm, {300, 115200, pOdd, sbOne, 8, 'x', 0, 0});
  comm.SaveConfig(kUser, kKey, "Line");
  Store("Bare", Stored("Line"));  // as another program writes it: no values beside it
  Apply(comm, kOther);
  // The port loads as 300 & 0xFF = 44, and the time-outs keep kOther's values, since the copy
  // carries only the block.
  comm.LoadConfig(kUser, kKey, "Bare");
  ExpectLine(comm, {44, 115200, pOdd, sbOne, 8, 'x', kOther.readInterval, kOther.writeConstant});

  // A number beside it that is not of the same save is not taken either.
  Store("Bare.PortNo", {0x01, 0x10});  // 4097
  comm.LoadConfig(kUser, kKey, "Bare");
  EXPECT_EQ(comm.ComPortNo(), 44);
}

TEST_F(Config, ValuesThatAreNotASavedLineChangeNothing) {
  Apply(comm, {5, 38400, pEven, sbTwo, 7, 'z', 0, 0});
  comm.SaveConfig(kUser, kKey, "Line");
  const auto good = Stored("Line");
  auto zeroRate = good;
  // Zeroes the four rate bytes. Offset 20, changed below, is the data-bit count the first test
  // reads back.
  zeroRate[6] = zeroRate[7] = zeroRate[8] = zeroRate[9] = 0;
  auto wideBytes = good;
  wideBytes[20] = 9;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"48 bytes", {good.begin(), good.end() - 1}},
      {"50 bytes",
       [&] {
         auto b = good;
         b.push_back(0);
         return b;
       }()},
      {"empty", {}},
      {"rate 0", zeroRate},
      {"9 data bits", wideBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is also the value name, so each case is stored apart.
    Store(c.name, c.bytes);
    Apply(comm, kOther);
    comm.LoadConfig(kUser, kKey, c.name);
    ExpectLine(comm, kOther);
  }
  comm.LoadConfig(kUser, kKey, "never saved");
  ExpectLine(comm, kOther);
  // Six loads ran: five damaged values and one name never saved. The count expects one message per
  // call, though none of them changed the line.
  EXPECT_EQ(log.CountContaining("Configuration was loaded"), 6);
}

TEST_F(Config, AFailedSaveIsAFatalError) {
  // A path below /dev/null cannot be a folder, so the write fails.
  vx::Settings::SetFolder("/dev/null/nowhere");
  EXPECT_THROW(
      {
        try {
          comm.SaveConfig(kUser, kKey, "Line");
        } catch (const EvxError& e) {
          // Rethrowing after the message check lets EXPECT_THROW still see the EvxError.
          EXPECT_STREQ(e.what(), "Error on save config information from registry");
          throw;
        }
      },
      EvxError);
  bool raised = true;
  // Clearing raise makes SaveConfig return instead of throwing, and raised turning false shows
  // that the handler ran.
  comm.SetOnFatalError([&](vx::Object*, uint32_t, uint32_t, const std::string&, bool& raise) {
    raise = raised = false;
  });
  comm.SaveConfig(kUser, kKey, "Line");
  EXPECT_FALSE(raised);
}

}  // namespace
