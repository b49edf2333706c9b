/*
 * Tests TvxLogFile by writing to a log in a fresh temporary folder for each test and comparing the
 * exact bytes that reach the disk. Most tests start from PlainLog, which gives an unstamped log
 * whose opening entries are already gone from the file, so each expected string holds only the
 * entries the test adds. The tests cover the default settings, the stamp options, detail levels
 * and the entry hook, moving a full file aside, PIN masking and file mode, UTF-16 output, failed
 * and deferred saves, where bare names are placed, the visual mirror and concurrent writers.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <vxcommlib/framework/vxlogfile.h>
#include "scoped_env.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps every CR LF exactly as written, so expected strings can spell out each byte.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is a temporary, so it is closed and flushed at the end of this statement, before the
// log touches the file.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; each test
    // gets a folder of its own.
    char tmpl[] = "/tmp/vxlogtest.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ / "test.log";
  }
  // remove_all also takes any moved-aside .1 file with it.
  void TearDown() override { fs::remove_all(dir_); }

  // A log without stamps whose system information entry has been written and dropped.
  std::unique_ptr<TvxLogFile> PlainLog(uint32_t limit) {
    // A limit of 0 during the warm-up means no size limit, so the system information entry and
    // "warm-up" are written without any move aside.
    auto log = std::make_unique<TvxLogFile>(nullptr);
    log->SetFileName(path_.string());
    // Safe mode makes each Add reach the file at once; the test on destruction turns it off and
    // sees nothing on disk until the log is gone.
    log->SetOptions({loSafeMode});
    log->SetSizeLimit(0);
    log->Add("warm-up");
    // Removing the file drops both opening entries, so later reads see only what the caller adds.
    fs::remove(path_);
    // The real limit is set only after the removal, so the warm-up can never cause a move aside.
    log->SetSizeLimit(limit);
    return log;
  }

  // dir_ is the folder made in SetUp and path_ is the log file inside it.
  fs::path dir_, path_;
};

TEST_F(LogFileTest, DefaultLogStartsWithSystemInformationAndStampsEachEntry) {
  {
    TvxLogFile log(nullptr);
    // These expectations pin down the defaults that a log gets from its constructor before any
    // setter runs.
    EXPECT_EQ(log.Options().Bits(), 91u);
    EXPECT_EQ(log.SizeLimit(), 204800u);
    EXPECT_EQ(log.FileName(), "vxcommlib.log");
    log.SetOptions(TLogOptions::FromBits(91 & ~2));  // not the program's own name
    // The padding spaces are trimmed: the regex below reads the file at path_ itself.
    log.SetFileName("  " + path_.string() + " ");
    // CR, LF and 0x1A are not written raw but as the escapes \0Dh, \0Ah and \1Ah, so control bytes
    // cannot break a line of the log.
    log.Add("AT\r\n\x1A");
  }
  // The log was destroyed at the closing brace, so everything it holds is on disk before this
  // read.
  const std::string text = ReadFile(path_);
  // Each entry opens with CR LF and a bracketed stamp; the first entry is the system information
  // line, then comes the escaped AT entry.
  const std::regex expected(
      "\r\n\\[[^\\]\r\n]+\\] vxCommLib [0-9.]+ Linux [^\r\n]*"
      "\r\n\\[[^\\]\r\n]+\\] AT\\\\0Dh\\\\0Ah\\\\1Ah");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(LogFileTest, StampOptionsShapeTheBrackets) {
  auto log = PlainLog(0);
  // With loMSec the bracket holds a plus sign and exactly three digits; with loTime it starts with
  // a digit and may hold spaces.
  log->SetOptions({loSafeMode, loMSec});
  log->Add("ms");
  log->SetOptions({loSafeMode, loTime});
  log->Add("time");
  const std::string text = ReadFile(path_);
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\r\n\\[\\+[0-9]{3}\\] ms\r\n\\[[0-9][^ \\]]*[^\\]]*\\] time")))
      << text;
}

TEST_F(LogFileTest, LevelsFormatsAndTheEntryHook) {
  auto log = PlainLog(0);
  // At dlDetail, dlDebug entries are dropped whether they come through LogFmt or through AddLog.
  log->SetDetailLevel(dlDetail);
  LogFmt(*log, dlDebug, "hidden %d", 1);
  log->AddLog(dlDebug, "hidden");
  log->AddLog(dlDetail, "detail");
  LogFmt(*log, dlSimple, "%s=%d", "n", 5);
  // "%d" given a string does not reach the file as formatted text; the entry is replaced by "Log
  // format ERROR!!!".
  LogFmt(*log, dlSimple, "%d", "not a number");
  // The hook sees each entry before it is written: clearing it drops the entry, assigning replaces
  // the text, and an exception from the hook is swallowed, leaving the entry as it was.
  log->SetOnLogEntry([](vx::Object*, std::string& entry) {
    if (entry == "drop") entry.clear();
    if (entry == "throw") throw std::runtime_error("swallowed");
    if (entry == "upper") entry = "UPPER";
  });
  log->Add("drop");
  log->Add("throw");
  log->Add("upper");
  // "hidden" is gone twice, "drop" is gone, "throw" is kept unchanged and "upper" became "UPPER".
  EXPECT_EQ(ReadFile(path_), "\r\ndetail\r\nn=5\r\nLog format ERROR!!!\r\nthrow\r\nUPPER");
}

// With a limit of 100 bytes: 30 old bytes plus a 40-byte entry make 70, which fits. The next
// 60-byte entry would make 130, so the whole 70-byte file is renamed to .1 and the entry starts a
// new file.
TEST_F(LogFileTest, AFullLogMovesAsideWholeAndNothingIsCut) {
  auto log = PlainLog(100);
  int reached = 0;
  // Counts each time the limit is reached; it rises once per move aside.
  log->SetOnReachLimit([&](vx::Object*) { ++reached; });
  // Whatever was in the file is appended to, not overwritten.
  const std::string old(30, 'o');
  // The log appends to a file it did not write itself.
  WriteFile(path_, old);
  log->Add(std::string(38, 'a'));  // 40 bytes with its CR LF
  EXPECT_EQ(ReadFile(path_), old + "\r\n" + std::string(38, 'a'));
  EXPECT_EQ(reached, 0);

  // Past the limit: the old file keeps every byte under the name .1.
  log->Add(std::string(58, 'n'));
  // 70 + 60 = 130 > 100, so this Add caused the first move aside.
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(ReadFile(path_.string() + ".1"), old + "\r\n" + std::string(38, 'a'));
  EXPECT_EQ(ReadFile(path_), "\r\n" + std::string(58, 'n'));

  // A single entry longer than the limit: its first SizeLimit bytes alone.
  log->Add(std::string(150, 'b'));
  // The 152-byte entry exceeds the limit even on its own: the 60-byte file moves to .1, replacing
  // the old .1, and the new file gets the first 100 bytes, that is CR LF plus 98 of the b's.
  EXPECT_EQ(reached, 2);
  EXPECT_EQ(ReadFile(path_.string() + ".1"), "\r\n" + std::string(58, 'n'));
  EXPECT_EQ(ReadFile(path_), "\r\n" + std::string(98, 'b'));

  // No limit: the file grows, appended to and never overwritten.
  log->SetSizeLimit(0);
  // With the limit at 0, the 100 bytes already there plus 202 new ones give 302, and no further
  // move aside.
  log->Add(std::string(200, 'c'));
  EXPECT_EQ(fs::file_size(path_), 302u);
  EXPECT_EQ(reached, 2);
}

TEST_F(LogFileTest, IsReadableByItsOwnerOnlyAndHidesThePin) {
  auto log = PlainLog(0);
  for (const char* line : {"send:AT+CPIN=1234\r", "send:at+cpin=\"12345678\",\"4321\"",
                           "echo AT+CPIN=1234\r\nOK", "AT+CPIN?", "+CPIN: SIM PIN"})
    log->Add(line);
  // The digits after "AT+CPIN=" become ****, matched without regard to case. For the quoted form
  // everything after = is masked, the second argument too. Masking stops at CR, which is still
  // escaped, and a query or a reply without "=" is left alone.
  EXPECT_EQ(ReadFile(path_),
            "\r\nsend:AT+CPIN=****\\0Dh\r\nsend:at+cpin=****"
            "\r\necho AT+CPIN=****\\0Dh\\0AhOK\r\nAT+CPIN?\r\n+CPIN: SIM PIN");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, Utf16FileWhenNotAnsiOnly) {
  auto log = PlainLog(0);
  // Not ANSI-only: the UTF-8 input is written as UTF-16 little-endian, so é (U+00E9) becomes E9 00
  // and CR LF becomes 0D 00 0A 00. No byte-order mark is written, since the file holds exactly
  // those 6 bytes.
  log->SetAnsiOnly(false);
  log->Add("\xC3\xA9");  // é
  EXPECT_EQ(ReadFile(path_), std::string("\r\0\n\0\xE9\0", 6));
}

TEST_F(LogFileTest, FailedSaveKeepsTheTextForTheNextSave) {
  auto log = PlainLog(0);
  // A file inside a folder that does not exist, so every save fails.
  const std::string bad = (dir_ / "missing" / "x.log").string();
  log->SetFileName(bad);
  try {
    log->Add("first");
    FAIL() << "a failed save raises without a handler";
  } catch (const EvxError& e) {
    // With no fatal-error handler set, the failed save raises EvxError naming the file.
    EXPECT_EQ(std::string(e.what()), "Error when save log file:" + bad);
  }
  // The handler clears raise, so later failed saves return quietly from Add.
  log->SetOnFatalError(
      [](vx::Object*, uint32_t, uint32_t, const std::string&, bool& raise) { raise = false; });
  log->Add("second");
  // Text that failed to save is kept: the first entry is still pending alongside the second.
  EXPECT_EQ(log->PendingText(), "\r\nfirst\r\nsecond");
  log->SetFileName(path_.string());
  // Once the name points to a writable place, one Save writes all pending text and empties the
  // buffer.
  log->Save();
  EXPECT_EQ(ReadFile(path_), "\r\nfirst\r\nsecond");
  EXPECT_EQ(log->PendingText(), "");
}

TEST_F(LogFileTest, PendingEntriesAreWrittenAtDestructionWithoutSafeMode) {
  {
    auto log = PlainLog(0);
    // With no options set, safe mode is off, so Add only buffers the entry.
    log->SetOptions({});
    log->Add("kept");
    // Nothing is on disk yet; the entry is written when the log is destroyed at the closing brace.
    EXPECT_FALSE(fs::exists(path_));
  }
  EXPECT_EQ(ReadFile(path_), "\r\nkept");
}

TEST_F(LogFileTest, BareNamesLiveInTheStateFolder) {
  // A bare file name is placed under this state folder, in a subfolder named framework_tests.
  const vxtest::ScopedEnv state("XDG_STATE_HOME", dir_.string());
  TvxLogFile log(nullptr);
  log.SetOptions({loSafeMode});
  log.SetFileName("bare.log");
  // Setting the name does not create the file; Add below does.
  EXPECT_EQ(log.LogFileName(), (dir_ / "framework_tests" / "bare.log").string());
  log.Add("x");
  EXPECT_TRUE(fs::exists(log.LogFileName()));
  // loAutoFileName replaces the set name with framework_tests.log in the same folder.
  log.SetOptions({loSafeMode, loAutoFileName});
  EXPECT_EQ(log.LogFileName(), (dir_ / "framework_tests" / "framework_tests.log").string());
  // Clear deletes the file that the current LogFileName points to.
  log.Clear();
  EXPECT_FALSE(fs::exists(log.LogFileName()));
}

// A LogView that records what it is given, or throws when fail is set.
class RecordingView : public vx::LogView {
 public:
  using vx::LogView::LogView;
  void AppendText(std::string_view text) override {
    if (fail) throw std::runtime_error("widget gone");
    shown += text;
  }
  bool fail = false;
  std::string shown;
};

TEST_F(LogFileTest, VisualMirrorGetsEachEntryAndItsFailureIsFatal) {
  auto log = PlainLog(0);
  {
    RecordingView view(nullptr);
    // The log mirrors each entry to the view, with the same leading CR LF that the file gets.
    log->SetVisualOut(&view);
    log->Add("one");
    EXPECT_EQ(view.shown, "\r\none");
    view.fail = true;
    // A throw from the view reaches the caller of Add as EvxError.
    EXPECT_THROW(log->Add("two"), EvxError);
  }
  // The view's destruction at the brace left the log with no mirror, so later entries go only to
  // the file.
  EXPECT_EQ(log->VisualOut(), nullptr);  // cleared when the control went away
  // "two" raised before it was saved, so it is still pending and goes out with "three".
  log->Add("three");
  // "two" raised before its save and went out with the next one.
  EXPECT_EQ(ReadFile(path_), "\r\none\r\ntwo\r\nthree");
  EXPECT_EQ(log->PendingText(), "");
}

TEST_F(LogFileTest, ConcurrentWritersNeverTearAnEntryAndHoldTheLimit) {
  // A 4096-byte limit with 1600 entries of about 16 bytes each forces several moves aside while
  // the threads write.
  auto log = PlainLog(4096);
  constexpr int kThreads = 4, kEntries = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i)
        log->Add("T" + std::to_string(t) + "-" + std::to_string(i) + "-payload");
    });
  for (auto& th : threads) th.join();
  // The count includes the system information and warm-up entries from PlainLog, even though the
  // file holding them was removed.
  EXPECT_EQ(log->LinesCount(), 1 + 1 + kThreads * kEntries);
  // Both files hold whole lines only, within the limit.
  int count = 0;
  for (const fs::path& file : {path_, fs::path(path_.string() + ".1")}) {
    const std::string text = ReadFile(file);
    EXPECT_LE(text.size(), 4096u);
    // substr(2) skips the CR LF that opens the first entry. Splitting on LF leaves a trailing CR
    // on every line but the last, hence the optional \r in the pattern.
    std::istringstream lines(text.substr(2));  // each entry opens with CR LF
    std::string line;
    // Any line cut between two entries or mixed from two threads fails this pattern.
    const std::regex whole("T[0-3]-[0-9]+-payload\r?");
    while (std::getline(lines, line, '\n')) {
      EXPECT_TRUE(std::regex_match(line, whole)) << line;
      ++count;
    }
  }
  // Each full file holds roughly 250 such lines, so more than 100 shows that the files were really
  // filled and checked.
  EXPECT_GT(count, 100);
}

}  // namespace
