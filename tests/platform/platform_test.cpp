/*
 * Tests of the platform layer: printf-style formatting with typed arguments and its errors, UTF-8
 * and UTF-16 conversion with replacement, date-times stored as day counts, command-line number
 * parsing, events, the main-thread wait loop and Synchronize. The wait tests need the test body on
 * the main thread, which the Synchronize test asserts. WaitProcessing runs posted calls and timers
 * while it waits, and several tests depend on that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <vxcommlib/platform/format.h>
#include <vxcommlib/platform/mainthread.h>
#include <vxcommlib/platform/program.h>
#include <vxcommlib/platform/text.h>
#include <vxcommlib/platform/ticks.h>
#include <vxcommlib/platform/timer.h>
#include <vxcommlib/platform/vxdatetime.h>

namespace {

struct FormatCase {
  const char* format;
  std::vector<vx::FormatArg> args;
  const char* expected;
};

// The width of %u follows the argument's type, so -1 prints as 32- or 64-bit. Both %x and %X print
// upper case, and plain %f prints two decimals. %1:s picks an argument by index, and the next %s
// continues after it, giving "b a b". %p prints 16 hex digits.
TEST(Format, FormatsLikePrintfWithTypedArguments) {
  const void* p = reinterpret_cast<const void*>(0x1234);
  const FormatCase cases[] = {
      {"Fatal Error: %u, %u, %s", {3u, 7u, "boom"}, "Fatal Error: 3, 7, boom"},
      {"%s +%0.3d", {"12:00:01", 7}, "12:00:01 +007"},
      {"Try to send char %2Xh ...", {10}, "Try to send char  Ah ..."},
      {"%x|%.4x|%X", {255, 10, 0xABCDu}, "FF|000A|ABCD"},
      {"%d|%5d|%-5d|", {-42, 42, 42}, "-42|   42|42   |"},
      {"%u", {-1}, "4294967295"},
      {"%u", {int64_t{-1}}, "18446744073709551615"},
      {"%.3s|%s|%s", {"abcdef", std::u16string(u"\u00e9t\u00e9"), 'c'}, "abc|\xC3\xA9t\xC3\xA9|c"},
      {"%f|%.1f|%g", {1.5, 2.25, 0.5}, "1.50|2.2|0.5"},
      {"%1:s %0:s %s", {"a", "b"}, "b a b"},
      {"%*d|%.*d", {4, 7, 3, 5}, "   7|005"},
      {"100%% %p", {p}, "100% 0000000000001234"},
  };
  for (const auto& c : cases) EXPECT_EQ(vx::FormatList(c.format, c.args), c.expected) << c.format;
}

// Each throws FormatError: a type mismatch, too few arguments, an unknown conversion, or a lone %
// at the end.
TEST(Format, MismatchesAreErrors) {
  const FormatCase cases[] = {
      {"%d", {"text"}, ""}, {"%s", {5}, ""}, {"%f", {5}, ""},
      {"%d %d", {1}, ""},   {"%q", {1}, ""}, {"abc %", {}, ""},
  };
  for (const auto& c : cases)
    EXPECT_THROW(vx::FormatList(c.format, c.args), vx::FormatError) << c.format;
}

// Each bad byte, overlong form or truncated sequence becomes one U+FFFD. A lone surrogate becomes
// its UTF-8 form EF BF BD.
TEST(Text, RoundTripsAndReplacesMalformedInput) {
  const std::u16string wide = u"h\u00e9llo \u20ac \U0001F600";
  EXPECT_EQ(vx::Utf8ToUtf16(vx::Utf16ToUtf8(wide)), wide);
  EXPECT_EQ(vx::Utf8ToUtf16("a\xFF"
                            "b"),
            u"a\uFFFDb");
  EXPECT_EQ(vx::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD");  // overlong
  EXPECT_EQ(vx::Utf8ToUtf16("\xE2\x82"), u"\uFFFD");  // truncated
  EXPECT_EQ(vx::Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(DateTime, EncodesAndDecodesDaysSince1899) {
  TDateTime t = -1;
  ASSERT_TRUE(vx::TryEncodeDateTime({2010, 5, 24, 14, 3, 7, 45}, t));
  // 40322 whole days for the date, plus seconds over 86400 with the 45 ms as 7.045 s.
  EXPECT_NEAR(t, 40322.0 + (14 * 3600 + 3 * 60 + 7.045) / 86400.0, 1e-9);
  const auto p = vx::DecodeDateTime(t);
  EXPECT_EQ(std::tie(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.MilliSecond),
            std::make_tuple(2010, 5, 24, 14, 3, 7, 45));
  // Rejects 29 February outside leap years and hour 24.
  EXPECT_FALSE(vx::TryEncodeDateTime({2011, 2, 29}, t));
  EXPECT_TRUE(vx::TryEncodeDateTime({2012, 2, 29}, t));
  EXPECT_FALSE(vx::TryEncodeDateTime({2012, 1, 1, 24}, t));
  EXPECT_EQ(vx::FormatDateTime(40322.5), "2010-05-24T12:00:00");
  EXPECT_EQ(vx::FormatDateTime(40322.5, ' '), "2010-05-24 12:00:00");
}

TEST(ProgramArguments, WholeNumbersAreDigitsInTheirRange) {
  EXPECT_EQ(vx::ParseWholeNumber("42", 0, 100, "N"), 42);
  EXPECT_EQ(vx::ParseWholeNumber("-1000", -1000, 1000, "N"), -1000);
  // Values up to the int64 range parse exactly.
  EXPECT_EQ(vx::ParseWholeNumber("9000000000000000000", 1, 9000000000000000000LL, "ID"),
            9000000000000000000LL);
  for (const char* bad :
       {"", "-", "+5", " 5", "5 ", "0x10", "1e3", "101", "-1", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    try {
      vx::ParseWholeNumber(bad, 0, 100, "--count");
      ADD_FAILURE() << "accepted";
    } catch (const vx::UsageError& e) {
      EXPECT_EQ(e.what(),
                "--count must be a whole number from 0 to 100, not \"" + std::string(bad) + "\".");
    }
  }
  // A bare file name gets "./"; a path is kept.
  EXPECT_EQ(vx::CommandLineFile("x.log"), "./x.log");
  EXPECT_EQ(vx::CommandLineFile("logs/x.log"), "logs/x.log");
}

TEST(Event, AutoResetClearsOnWaitManualResetStays) {
  // It starts signalled, and its first wait consumes the signal.
  vx::Event autoEvent(false, true);
  EXPECT_TRUE(autoEvent.Wait(0));
  EXPECT_FALSE(autoEvent.Wait(0));
  vx::Event manual(true);
  EXPECT_FALSE(manual.Wait(10));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  manual.Reset();
  EXPECT_FALSE(manual.IsSet());
}

TEST(MainThreadWait, WakesAtOnceWhenSetFromAnotherThread) {
  // A wait that looked at the event in slices would wake half a slice late on
  // average; the median of several wake-ups tells that from a slow machine's
  // occasional late scheduling.
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::duration> lags;
  // 15 wake-ups with growing delays; nth_element at index 7 yields their median.
  for (int i = 0; i < 15; ++i) {
    vx::Event event;
    Clock::time_point setAt;
    std::thread setter([&] {
      vx::Sleep(3 + i);
      setAt = Clock::now();
      event.Set();
    });
    ASSERT_EQ(vx::WaitProcessing(event, 30000), vx::WaitResult::Signaled);
    const Clock::time_point woke = Clock::now();
    setter.join();
    lags.push_back(woke - setAt);
  }
  std::nth_element(lags.begin(), lags.begin() + 7, lags.end());
  EXPECT_LT(lags[7], std::chrono::milliseconds(10));
}

TEST(MainThreadWait, RunsPostedWorkAndTimersWhileWaiting) {
  vx::Event event;
  int ticks = 0;
  // The timer fires every 5 ms inside WaitProcessing; the third tick sets the event.
  vx::Timer timer([&] {
    if (++ticks == 3) event.Set();
  });
  timer.Start(5);
  EXPECT_EQ(vx::WaitProcessing(event, 5000), vx::WaitResult::Signaled);
  EXPECT_EQ(ticks, 3);

  bool stop = false;
  vx::MainThread::Post([&] { stop = true; });
  // The third argument is a stop test, checked while waiting, that makes the wait end with
  // Stopped.
  EXPECT_EQ(vx::WaitProcessing(event, 5000, [&] { return stop; }), vx::WaitResult::Stopped);
}

// A posted call that waits is a loop inside the one that delivered it: the
// calls posted before it began (a port's data, say) must reach it, not only
// the ones posted while it waits.
TEST(MainThreadWait, APostedCallThatWaitsRunsTheCallsPostedBeforeIt) {
  vx::Event answered, waited;
  vx::WaitResult inner = vx::WaitResult::TimedOut;
  // The second post is queued before this call's inner wait begins, and the inner wait must still
  // run it.
  vx::MainThread::Post([&] {
    inner = vx::WaitProcessing(answered, 5000);
    waited.Set();
  });
  vx::MainThread::Post([&] { answered.Set(); });
  ASSERT_EQ(vx::WaitProcessing(waited, 10000), vx::WaitResult::Signaled);
  EXPECT_EQ(inner, vx::WaitResult::Signaled);
}

TEST(MainThreadWait, TimesOutOnItsDeadline) {
  vx::Event event;
  const uint32_t start = vx::GetTickCount();
  EXPECT_EQ(vx::WaitProcessing(event, 50), vx::WaitResult::TimedOut);
  // Unsigned subtraction stays correct if the tick counter wraps.
  const uint32_t elapsed = vx::GetTickCount() - start;
  EXPECT_GE(elapsed, 50u);
  EXPECT_LT(elapsed, 10000u);  // ends at its deadline, whatever the machine's load
}

TEST(MainThread, SynchronizeRunsOnTheMainThreadAndCarriesExceptions) {
  EXPECT_TRUE(vx::MainThread::IsMainThread());
  bool ranOnMain = false;
  std::exception_ptr caught;
  // It stays set once done, so the wait below cannot miss it.
  vx::Event done(true);
  std::thread worker([&] {
    EXPECT_FALSE(vx::MainThread::IsMainThread());
    // Synchronize runs the lambda on the main thread, here inside WaitProcessing, and rethrows its
    // exception in the worker.
    vx::MainThread::Synchronize([&] { ranOnMain = vx::MainThread::IsMainThread(); });
    try {
      vx::MainThread::Synchronize([] { throw std::runtime_error("x"); });
    } catch (...) {
      caught = std::current_exception();
    }
    done.Set();
  });
  // A worker stuck in Synchronize could never be joined: fail loudly instead.
  if (vx::WaitProcessing(done, 30000) != vx::WaitResult::Signaled) std::abort();
  worker.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_TRUE(caught);
}

}  // namespace
