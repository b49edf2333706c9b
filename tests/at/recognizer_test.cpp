// The response recogniser: byte-by-byte matching, ties, restarts, reordering.
#include <gtest/gtest.h>

#include <random>

#include "at_test_util.h"
#include "reference_recognizer.h"

using vxtest::RefPattern;

namespace {

// A driver with these patterns, each tagged with its position unless given.
std::unique_ptr<TvxCustomATDriver> MakeDriver(const std::vector<std::string>& patterns,
                                              const std::vector<int>& tags = {}) {
  auto driver = std::make_unique<TvxCustomATDriver>();
  std::string text;
  for (size_t i = 0; i < patterns.size(); ++i) {
    std::string p = patterns[i];
    std::string escaped;
    for (char c : p) escaped += c == '\r' ? "<cr>" : c == '\n' ? "<lf>" : std::string(1, c);
    const int tag = tags.empty() ? static_cast<int>(i) : tags[i];
    text += "HKR, Responses, \"" + escaped + "\", 1, " + std::to_string(tag) + "\n";
  }
  driver->LoadFromString(text);
  return driver;
}

// The results of offering each byte, as "-" for -1 and the index otherwise.
std::string Feed(TvxCustomATDriver& driver, const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    const int r = driver.IsResponse(c);
    out += r < 0 ? std::string("-") : std::to_string(r);
  }
  return out;
}

std::vector<int> Positions(const TvxCustomATDriver& driver) {
  std::vector<int> out;
  for (int i = 0; i < driver.slResponses().Count(); ++i)
    out.push_back(driver.GetResponse(i)->Reserved());
  return out;
}

struct StreamCase {
  std::vector<std::string> patterns;
  std::string stream;
  std::string results;
  std::vector<int> positions;
};

TEST(Recogniser, Streams) {
  const std::string ok = "\r\nOK\r\n", error = "\r\nERROR\r\n";
  const std::string nokia = "\r\nNokia\r\n\r\nOK\r\n";
  const StreamCase cases[] = {
      {{ok, error}, "\r\nOK\r\n", "-----0", {1, 1}},
      // The third byte fails the "O" and starts the pattern again.
      {{ok, error}, "\r\n\r\nOK\r\n", "-------0", {1, 1}},
      // A partial match waits for the rest, however it is split.
      {{ok, error}, "\r\nOK", "----", {5, 1}},
      {{ok, error}, "\r\nER\r\nOK\r\n", "---------0", {1, 1}},
      // Ties: the earlier pattern wins, and both start over.
      {{ok, nokia}, nokia, std::string(14, '-') + "0", {1, 1}},
      {{nokia, ok}, nokia, std::string(14, '-') + "0", {1, 1}},
      {{"AAB"}, "AAAB", "----", {1}},  // the overlap inside a failed match is missed
      {{"AAB"}, "AAB", "--0", {1}},
      {{"AAB"}, "XAAB", "---0", {1}},
      {{"", "A"}, "AA", "11", {1, 1}},  // an empty pattern never completes
      {{"A", "A"}, "A", "0", {1, 1}},
  };
  for (const auto& c : cases) {
    auto driver = MakeDriver(c.patterns);
    EXPECT_EQ(Feed(*driver, c.stream), c.results) << testing::PrintToString(c.stream);
    EXPECT_EQ(Positions(*driver), c.positions) << testing::PrintToString(c.stream);
  }
}

TEST(Recogniser, APartialMatchContinuesWithTheNextBytes) {
  auto driver = MakeDriver({"\r\nOK\r\n", "\r\nERROR\r\n"});
  EXPECT_EQ(Feed(*driver, "\r\nOK"), "----");
  EXPECT_EQ(Feed(*driver, "\r\n"), "-0");
  driver->GetResponse(0)->IsEvent('\r', 0);
  driver->ResponsesResetState();
  EXPECT_EQ(Positions(*driver), (std::vector<int>{1, 1}));
}

struct MoveCase {
  std::vector<int> tags;
  int tag;
  int pos;
  std::string order;  // the patterns' letters afterwards
};

TEST(Recogniser, MoveResponses) {
  const MoveCase cases[] = {
      {{0, 1, 2, 3, 0, 0}, 0, 3, "BCDFEA"},
      {{0, 1, 2, 3, 0, 0}, 0, 4, "ABCDEF"},  // the position holds that type already
      {{0, 1, 2, 3, 0, 0}, 0, 6, "ABCDEF"},  // past the end
      {{0, 1, 0, 1}, 1, 0, "DBAC"},
      {{0, 1, 0, 1, 0}, 1, 2, "ACDBE"},
      // A pattern that shifts into the visited index is not visited.
      {{1, 1, 0}, 1, 2, "BCA"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> patterns;
    for (size_t i = 0; i < c.tags.size(); ++i) patterns.push_back(std::string(1, char('A' + i)));
    auto driver = MakeDriver(patterns, c.tags);
    driver->MoveResponses(c.tag, c.pos);
    std::string order;
    for (int i = 0; i < driver->slResponses().Count(); ++i) order += driver->GetResponse(i)->Str();
    EXPECT_EQ(order, c.order) << "tag " << c.tag << " to " << c.pos;
  }
}

TEST(Recogniser, AMatchInProgressMovesWithItsPattern) {
  auto driver = MakeDriver({"\r\nOK\r\n", "\r\n> "}, {0, 101});
  EXPECT_EQ(Feed(*driver, "\r\nO"), "---");
  driver->MoveResponses(101, 0);
  EXPECT_EQ(Feed(*driver, "K\r\n"), "--1");
}

// The indexed recogniser against the plain one, over random lists, streams,
// reorderings and patterns changed or stepped from outside the driver.
TEST(Recogniser, AgreesWithThePlainAlgorithm) {
  std::mt19937 rng(1234);
  const std::string alphabet = "AB\r\n";
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto text = [&](int min, int max) {
    std::string s(static_cast<size_t>(min + pick(max - min + 1)), ' ');
    for (char& c : s) c = alphabet[pick(4)];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    // Long patterns complete rarely, so that late ones in long lists (more than
    // one 64-bit word) get their turn too.
    const int count = 1 + pick(round % 3 == 0 ? 140 : 8);
    const int maxLen = 1 + pick(8), minLen = pick(maxLen + 1);
    std::vector<RefPattern> ref;
    std::vector<std::string> patterns;
    std::vector<int> tags;
    for (int i = 0; i < count; ++i) {
      patterns.push_back(text(minLen, maxLen));
      tags.push_back(pick(3));
      ref.push_back({patterns.back(), tags.back()});
    }
    auto driver = MakeDriver(patterns, tags);
    for (int step = 0; step < 1000; ++step) {
      const int what = pick(100);
      if (what < 90) {
        const char c = alphabet[pick(4)];
        ASSERT_EQ(driver->IsResponse(c), vxtest::RefIsResponse(ref, c)) << round << "/" << step;
      } else if (what < 95) {
        const int tag = pick(3), pos = pick(count + 1);
        driver->MoveResponses(tag, pos);
        vxtest::RefMoveResponses(ref, tag, pos);
      } else if (what < 98) {
        const int i = pick(count);
        const char c = alphabet[pick(4)];
        EXPECT_EQ(driver->GetResponse(i)->IsEvent(c, 0), ref[i].IsEvent(c));
      } else {
        const int i = pick(count);
        ref[i].str = text(minLen, maxLen);
        ref[i].pos = 1;
        driver->GetResponse(i)->SetStr(ref[i].str);
      }
    }
    std::vector<int> expected;
    for (const auto& p : ref) expected.push_back(p.pos);
    EXPECT_EQ(Positions(*driver), expected) << round;
  }
}

TEST(Recogniser, WildcardMatchesAnyByte) {
  TCommEventNew p("A?C");
  EXPECT_FALSE(p.IsEvent('A', '?'));
  EXPECT_TRUE(p.IsPossible());
  EXPECT_FALSE(p.IsEvent('x', '?'));
  EXPECT_TRUE(p.IsEvent('C', '?'));
  EXPECT_FALSE(p.IsPossible());
  EXPECT_FALSE(p.IsEvent('?', 0));
}

}  // namespace
