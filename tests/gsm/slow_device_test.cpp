// Long operations on a slow phone, and operations cut short: a listing or a
// phone book reading that takes longer than the time-out finishes while its
// replies keep coming; one the phone stops answering or refuses ends, and its
// end says so.
#include <gtest/gtest.h>

#include <chrono>

#include "gsm_rig.h"

namespace {

using namespace std::chrono_literals;
using vxtest::Rig;

const vx::sim::Profile& Named(const char* name) {
  return *vx::sim::FindProfile(name);
}

struct End {
  TvxGsmState sequence;
  TvxSequenceEnd end;
};

// 1 ms a byte, a 400 ms time-out: the listing takes about twice as long as the
// time-out, each of its lines a small part of it.
constexpr vx::sim::Latency kSlowLine{0, 1000};
constexpr uint32_t kTimeOutMs = 400;

TEST(GsmSlowDevice, AListingLongerThanTheTimeOutFinishes) {
  for (const bool wait : {true, false}) {
    SCOPED_TRACE(wait ? "waiting" : "queued");
    Rig rig(Named("nokia-6230i"));
    ASSERT_TRUE(rig.OpenAndInit());
    vx::sim::Phone& phone = rig.device.GetPhone();
    for (int i = 1; i <= 10; ++i)
      ASSERT_EQ(
          phone.StoreText("SM", 1, u"+4917011", u"message " + vx::Utf8ToUtf16(std::to_string(i))),
          i);
    rig.gsm.SetMemoryRead("SM");
    phone.SetLatency(kSlowLine);
    rig.gsm.SetTimeOut(kTimeOutMs);
    std::vector<End> ends;
    rig.gsm.SetOnSequenceEnd([&](vx::Object*, TvxGsmState s, TvxSequenceEnd e) {
      ends.push_back({s, e});
    });
    int listed = 0;
    bool ended = false;
    rig.gsm.SetOnSmsListItem([&](vx::Object*, const std::string&, int, TvxPduSms* sms) {
      if (sms)
        ++listed;
      else
        ended = true;
    });
    const auto start = std::chrono::steady_clock::now();
    rig.gsm.SmsList(wait, ssAll);
    if (!wait) {
      ASSERT_TRUE(rig.WaitFor([&] { return ended; }, 30000));
    }
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeOutMs));
    EXPECT_EQ(listed, 10);
    EXPECT_EQ(rig.gsm.SequenceEnd(), seFinished);
    EXPECT_EQ(rig.log.CountContaining("Timeout!!!"), 0);
    // Only the queued listing has an end of its own.
    EXPECT_EQ(ends.size(), wait ? 0u : 1u);
    for (const End& e : ends) EXPECT_EQ(e.end, seFinished);
  }
}

TEST(GsmSlowDevice, APhoneBookReadingLongerThanTheTimeOutFinishes) {
  Rig rig(Named("nokia-6230i"));
  ASSERT_TRUE(rig.OpenAndInit());
  vx::sim::Phone& phone = rig.device.GetPhone();
  for (int i = 1; i <= 8; ++i)
    ASSERT_TRUE(phone.WritePhoneBook("SM", i, "+49301234" + std::to_string(i), u"Name"));
  rig.gsm.SetPhoneListType(pltSim);
  phone.SetLatency(kSlowLine);
  rig.gsm.SetTimeOut(kTimeOutMs);
  std::vector<End> ends;
  rig.gsm.SetOnSequenceEnd([&](vx::Object*, TvxGsmState s, TvxSequenceEnd e) {
    ends.push_back({s, e});
  });
  bool finished = false;
  rig.gsm.SetOnPhoneListFinish([&](vx::Object*) { finished = true; });
  const auto start = std::chrono::steady_clock::now();
  rig.gsm.PhoneBookRead();
  ASSERT_TRUE(rig.WaitFor([&] { return !ends.empty(); }, 30000));
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kTimeOutMs));
  EXPECT_TRUE(finished);
  EXPECT_EQ(rig.gsm.PhoneList().Count(), 8);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].sequence, gsPhoneBookRead);
  EXPECT_EQ(ends[0].end, seFinished);
  EXPECT_EQ(rig.log.CountContaining("Timeout!!!"), 0);
}

// A listing or a reading the phone stops answering, or refuses, still ends
// (the listing with its end entry) but not as a finished one: its end tells
// why. A reading cut short gives no finish.
TEST(GsmSlowDevice, ASequenceCutShortSaysWhy) {
  struct Row {
    const char* profile;
    TvxGsmState sequence;
    bool wait;
    TvxSequenceEnd end;
  };
  const Row rows[] = {
      {"nokia-6230i", gsSmsList, false, seTimedOut},
      {"nokia-6230i", gsSmsList, true, seTimedOut},
      {"nokia-6230i", gsPhoneBookRead, false, seTimedOut},
      // This phone has no message storage: it refuses the listing.
      {"nokia-6120", gsSmsList, false, seError},
      {"nokia-6120", gsSmsList, true, seError},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.profile) + " " + std::to_string(r.sequence) +
                 (r.wait ? " waiting" : " queued"));
    Rig rig(Named(r.profile));
    ASSERT_TRUE(rig.OpenAndInit());
    rig.gsm.SetTimeOut(200);
    if (r.end == seTimedOut) rig.device.GetPhone().SetSilent(true);
    std::vector<End> ends;
    rig.gsm.SetOnSequenceEnd([&](vx::Object*, TvxGsmState s, TvxSequenceEnd e) {
      ends.push_back({s, e});
    });
    bool finished = false;
    rig.gsm.SetOnPhoneListFinish([&](vx::Object*) { finished = true; });
    TvxSequenceEnd atEndEntry = seFinished;
    bool endEntry = false;
    rig.gsm.SetOnSmsListItem([&](vx::Object*, const std::string&, int, TvxPduSms* sms) {
      if (sms) return;
      endEntry = true;
      atEndEntry = rig.gsm.SequenceEnd();
    });
    if (r.sequence == gsSmsList)
      rig.gsm.SmsList(r.wait, ssAll);
    else
      rig.gsm.PhoneBookRead();
    ASSERT_TRUE(rig.WaitFor([&] { return !rig.gsm.IsBusy(); }, 30000));
    EXPECT_EQ(rig.gsm.SequenceEnd(), r.end);
    EXPECT_FALSE(finished);
    if (r.wait) {
      EXPECT_TRUE(ends.empty());
      continue;
    }
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].sequence, r.sequence);
    EXPECT_EQ(ends[0].end, r.end);
    EXPECT_EQ(endEntry, r.sequence == gsSmsList);
    if (endEntry) {
      EXPECT_EQ(atEndEntry, r.end);
    }
  }
}

}  // namespace
