// Joining the parts of long messages: order, duplicates, keys, gaps, expiry.
#include <gtest/gtest.h>

#include <vxcommlib/pdu/vxsmsassembly.h>
#include "pdu_test_util.h"

using vx::SmsAssembly;
using vx::test::Decoded;
using vx::test::EncodeAllParts;
using vx::test::Utf8;
using Outcome = SmsAssembly::Outcome;

namespace {

// A text of three 7-bit parts (153 characters each, the last one short).
const std::u16string kLong = std::u16string(153, u'a') + std::u16string(153, u'b') + u"end";

// The parts a sender's phone delivers for `text`, decoded, in part order.
std::vector<TvxPduSms> Delivered(std::u16string_view sender, std::u16string_view text, int ref) {
  // Automatic cutting is on, so EncodeAllParts gives one PDU per part; decoding each one back
  // yields the parts as a receiving phone would read them.
  TvxPduSms sms(true);
  sms.SetPhone(sender);
  sms.SetAutoCutText(true);
  sms.SetPartId(ref);
  sms.SetText(text);
  std::vector<TvxPduSms> out;
  for (const std::string& pdu : EncodeAllParts(sms)) out.push_back(Decoded(pdu));
  return out;
}

// Only sms, index and received are filled. The assembly hands index back through Indexes(), and
// Expire measures age against received.
SmsAssembly::Part PartOf(const TvxPduSms& sms, int index = 0, TDateTime received = 0) {
  SmsAssembly::Part p;
  p.sms = sms;
  p.index = index;
  p.received = received;
  return p;
}

TEST(SmsAssembly, JoinsPartsInPartOrderWhateverTheArrivalOrder) {
  const std::vector<TvxPduSms> parts = Delivered(u"+4912345", kLong, 77);
  ASSERT_EQ(parts.size(), 3u);
  // Each order puts a different part last, so completion is checked whichever part arrives last.
  // Part k is added with index 10 + k, so part 3 gets 13.
  const std::vector<std::vector<int>> orders = {{1, 2, 3}, {3, 2, 1}, {2, 3, 1}, {3, 1, 2}};
  for (const auto& order : orders) {
    SmsAssembly assembly;
    for (size_t i = 0; i < order.size(); ++i) {
      const int k = order[i];
      SmsAssembly::AddResult r = assembly.Add(PartOf(parts[k - 1], 10 + k));
      if (i + 1 < order.size()) {
        EXPECT_EQ(r.outcome, Outcome::Incomplete);
        EXPECT_FALSE(r.message);
        continue;
      }
      ASSERT_EQ(r.outcome, Outcome::Complete);
      ASSERT_TRUE(r.message);
      EXPECT_EQ(Utf8(r.message->Text()), Utf8(kLong));
      // Indexes follow part order, not arrival order: for the order {3, 1, 2} the adds pass 13,
      // 11, 12, yet the result is {11, 12, 13}.
      EXPECT_EQ(r.message->Indexes(), (std::vector<int>{11, 12, 13}));
      EXPECT_EQ(r.message->ref, 77);
      EXPECT_EQ(r.message->count, 3);
      // The '+' given to the sender's phone is not part of the stored sender.
      EXPECT_EQ(r.message->sender, u"4912345");
      EXPECT_TRUE(assembly.Pending().empty());
    }
  }
}

TEST(SmsAssembly, IgnoresADuplicatePart) {
  const std::vector<TvxPduSms> parts = Delivered(u"+4912345", kLong, 5);
  SmsAssembly assembly;
  EXPECT_EQ(assembly.Add(PartOf(parts[0], 1)).outcome, Outcome::Incomplete);
  // The second copy of part 1 carries index 9. The finished message lists only 1, 2 and 3, so the
  // duplicate's index is not kept.
  EXPECT_EQ(assembly.Add(PartOf(parts[0], 9)).outcome, Outcome::Duplicate);
  assembly.Add(PartOf(parts[1], 2));
  const SmsAssembly::AddResult r = assembly.Add(PartOf(parts[2], 3));
  ASSERT_EQ(r.outcome, Outcome::Complete);
  EXPECT_EQ(r.message->Indexes(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Utf8(r.message->Text()), Utf8(kLong));
}

TEST(SmsAssembly, KeepsMessagesApartBySenderReferenceAndCount) {
  // Each row adds the last part of a second message that differs from the
  // first in one key: it would complete the first if the keys were mixed up.
  struct Case {
    const char* name;
    std::u16string sender;
    std::u16string text;
    int ref;
  } cases[] = {
      {"other sender", u"+4999999", kLong, 5},
      {"other reference", u"+4912345", kLong, 6},
      {"other count", u"+4912345", std::u16string(200, u'c'), 5},
  };
  // The first message holds parts 1 and 2 of 3. In the count case a 200-character text needs two
  // parts, so the part added there is part 2 of 2.
  const std::vector<TvxPduSms> first = Delivered(u"+4912345", kLong, 5);
  for (const auto& c : cases) {
    SmsAssembly assembly;
    assembly.Add(PartOf(first[0]));
    assembly.Add(PartOf(first[1]));
    const std::vector<TvxPduSms> other = Delivered(c.sender, c.text, c.ref);
    EXPECT_EQ(assembly.Add(PartOf(other.back())).outcome, Outcome::Incomplete) << c.name;
    EXPECT_EQ(assembly.Pending().size(), 2u) << c.name;
    // Two pending messages, with the first still at two parts, show that the added part opened a
    // message of its own.
    EXPECT_EQ(assembly.Pending()[0].Have(), 2) << c.name;
  }
}

TEST(SmsAssembly, AMessageWithoutUsableConcatenationIsWholeAtOnce) {
  TvxPduSms single = Delivered(u"+4912345", u"hello", 3)[0];
  TvxPduSms partZero = Delivered(u"+4912345", kLong, 3)[0];
  // Part number 0, and part number 4 of a three-part message, both lie outside 1..count, so each
  // such part is taken whole.
  partZero.SetPartNumber(0);
  TvxPduSms beyondCount = Delivered(u"+4912345", kLong, 3)[0];
  beyondCount.SetPartNumber(4);
  for (const TvxPduSms* sms : {&single, &partZero, &beyondCount}) {
    SmsAssembly assembly;
    const SmsAssembly::AddResult r = assembly.Add(PartOf(*sms, 4));
    ASSERT_EQ(r.outcome, Outcome::Complete);
    EXPECT_FALSE(r.message->Concatenated());
    EXPECT_EQ(r.message->Text(), sms->Text());
    EXPECT_EQ(r.message->Indexes(), std::vector<int>{4});
    EXPECT_TRUE(assembly.Pending().empty());
  }
}

TEST(SmsAssembly, KeepsIncompleteMessagesAndShowsTheirGaps) {
  const std::vector<TvxPduSms> parts = Delivered(u"+4912345", kLong, 9);
  SmsAssembly assembly;
  assembly.Add(PartOf(parts[2], 7));
  ASSERT_EQ(assembly.Pending().size(), 1u);
  const SmsAssembly::Message& m = assembly.Pending()[0];
  EXPECT_EQ(m.Have(), 1);
  EXPECT_EQ(m.Missing(), (std::vector<int>{1, 2}));
  EXPECT_EQ(m.Indexes(), std::vector<int>{7});
  EXPECT_EQ(m.First().index, 7);
  // Text() shows a missing part as a bracketed placeholder with its number and the count, so only
  // part 3's own text 'end' appears literally.
  EXPECT_EQ(Utf8(m.Text()), "[part 1 of 3 missing][part 2 of 3 missing]end");

  // TakeAll returns the incomplete messages with their gaps still known and leaves nothing
  // pending.
  const std::vector<SmsAssembly::Message> taken = assembly.TakeAll();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].Missing(), (std::vector<int>{1, 2}));
  EXPECT_TRUE(assembly.Pending().empty());
}

TEST(SmsAssembly, ExpiresOnlyWhatThePolicyNames) {
  const std::vector<TvxPduSms> early = Delivered(u"+4911111", kLong, 1);
  const std::vector<TvxPduSms> late = Delivered(u"+4922222", kLong, 2);
  SmsAssembly assembly;
  assembly.Add(PartOf(early[0], 1, 100.0));
  assembly.Add(PartOf(late[0], 2, 100.0));
  // A later part keeps a message young.
  assembly.Add(PartOf(late[1], 3, 105.0));

  // With one argument, a message goes once its latest part arrived before that time. At 100.0
  // nothing is older. At 101.0 only the early sender goes, because its one part came at 100.0; the
  // later part at 105.0 keeps the other message.
  EXPECT_TRUE(assembly.Expire(100.0).empty());
  const std::vector<SmsAssembly::Message> expired = assembly.Expire(101.0);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].sender, u"4911111");
  ASSERT_EQ(assembly.Pending().size(), 1u);
  EXPECT_EQ(assembly.Pending()[0].sender, u"4922222");

  // By age at the caller's time: the latest part counts.
  EXPECT_TRUE(assembly.Expire(110.0, 5.0).empty());
  // With an age the cutoff is the time minus the age. 110.0 − 5.0 = 105.0 equals the latest part's
  // time and keeps the message; 110.5 − 5.0 = 105.5 lies past it.
  ASSERT_EQ(assembly.Expire(110.5, 5.0).size(), 1u);
  EXPECT_TRUE(assembly.Pending().empty());
}

// Two long messages of two parts each from one sender under one reference:
// part 1 text is "<name>-one" padded to a full part, part 2 "<name>-two".
std::vector<TvxPduSms> Named(const std::u16string& name, TDateTime sent) {
  std::u16string text = name + u"-one";
  // Padding to 153 fills the first 7-bit part exactly, so '<name>-two' starts part 2.
  text.resize(153, u' ');
  std::vector<TvxPduSms> parts = Delivered(u"+4912345", text + name + u"-two", 42);
  // Both messages share sender, reference 42 and a count of two. In the '=' cases their time
  // stamps match as well.
  for (TvxPduSms& p : parts) p.SetDateTime(sent);
  return parts;
}

TEST(SmsAssembly, KeepsMessagesThatShareAReferenceApart) {
  struct Case {
    const char* order;  // A1 is part 1 of Alpha, ...; "=" marks the time stamps as equal
    std::vector<std::string> completed;  // first word of each message completed, in order
  } cases[] = {
      {"A1 B1 B2 A2", {"Bravo", "Alpha"}},       {"A1 B1 B2 A2 =", {"Bravo", "Alpha"}},
      {"A1 B1 A2 B2", {"Alpha", "Bravo"}},       {"B2 A2 A1 B1", {"Alpha", "Bravo"}},
      {"A1 B1 B1 A1 B2 A2", {"Bravo", "Alpha"}},
  };
  for (const auto& c : cases) {
    const std::string order = c.order;
    // Without the marker, Bravo's time stamp is 0.01 later than Alpha's.
    const bool equal = order.back() == '=';
    const std::vector<TvxPduSms> alpha = Named(u"Alpha", 1000.0);
    const std::vector<TvxPduSms> bravo = Named(u"Bravo", equal ? 1000.0 : 1000.01);
    SmsAssembly assembly;
    std::vector<std::string> completed;
    int added = 0;
    int duplicates = 0;
    // Tokens are three characters apart. Requiring i + 1 inside the string stops the loop at a
    // trailing '=': in 'A1 B1 B2 A2 =' (13 characters), i reaches 12, and 13 is not below 13.
    for (size_t i = 0; i + 1 < order.size(); i += 3) {
      const auto& parts = order[i] == 'A' ? alpha : bravo;
      const SmsAssembly::AddResult r = assembly.Add(PartOf(parts[order[i + 1] - '1']));
      ++added;
      if (r.outcome == Outcome::Duplicate) ++duplicates;
      if (r.outcome != Outcome::Complete) continue;
      const std::string text = Utf8(r.message->Text());
      completed.push_back(text.substr(0, 5));
      // Both names have five letters, so the last nine characters must be the same name plus
      // '-two'. A message joined from one name's part 1 and the other's part 2 would fail this
      // check.
      EXPECT_EQ(text.substr(text.size() - 9), text.substr(0, 5) + "-two") << c.order;
    }
    EXPECT_EQ(completed, c.completed) << c.order;
    // Every part beyond the four different ones repeats one.
    EXPECT_EQ(duplicates, added - 4) << c.order;
    EXPECT_TRUE(assembly.Pending().empty()) << c.order;
  }
}

}  // namespace
