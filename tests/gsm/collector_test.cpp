// The notification collector fed the bytes of replies with a notification
// among them, cut anywhere: every form gives its text once, and an unsolicited
// one leaves no trace in the reply, the line feed after it included.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <vxcommlib/at/vxatcmd.h>
#include "gsm/vxgsm_collector_p.h"

namespace {

using vx::gsm::NotifyKind;

constexpr std::string_view kDriverText =
    "HKR, Responses, \"<cr><lf>OK<cr><lf>\", 1, 0\n"
    "HKR, Responses, \"<cr><lf>+CMGS:\", 1, 102\n"
    "HKR, Responses, \"<cr><lf>+CMS ERROR:\", 1, 103\n"
    "HKR, Responses, \"<cr><lf>+CMTI:\", 1, 104\n"
    "HKR, Responses, \"<cr><lf>+CLIP:\", 1, 105\n"
    "HKR, Responses, \"<cr><lf>+CMGL:\", 1, 106\n"
    "HKR, Responses, \"<cr><lf>+CMT:\", 1, 107\n"
    "HKR, Responses, \"<cr><lf>+CUSD:\", 1, 111\n";

// What the component does around its collector: a recognised response starts
// a notification by its rule, every other byte goes to the collector.
struct Receiver {
  Receiver() { driver.LoadFromString(kDriverText); }

  void Receive(std::string_view chunk) {
    for (const char ch : chunk) {
      reply += ch;
      const int index = driver.IsResponse(ch);
      if (index >= 0) {
        const TCommEventNew* response = driver.GetResponse(index);
        if (const vx::gsm::NotifyRule* rule = vx::gsm::FindNotifyRule(response->Tag)) {
          collector.Start(*rule);
          if (rule->unsolicited) reply.resize(reply.size() - static_cast<size_t>(response->Len()));
        }
        continue;
      }
      if (collector.Feed(ch)) reply.pop_back();
      if (auto done = collector.TakeFinished()) notifications.push_back(std::move(*done));
    }
  }

  TvxCustomATDriver driver;
  vx::gsm::NotifyCollector collector;
  std::string reply;
  std::vector<vx::gsm::Notification> notifications;
};

TEST(NotifyCollector, EveryFormCutAnywhere) {
  const std::string pdu = "0791947106004034040C9194710721435400001150";
  const std::string before = "\r\n+CSQ: 20,99\r\n", after = "\r\nOK\r\n";
  const struct {
    std::string form;
    NotifyKind kind;
    std::string text;
    bool unsolicited;
  } cases[] = {
      {"\r\n+CMGS: 12\r\n", NotifyKind::SmsSent, " 12", false},
      {"\r\n+CMS ERROR: 500\r\n", NotifyKind::GsmError, " 500", false},
      {"\r\n+CMTI: \"SM\",5\r\n", NotifyKind::SmsStored, " \"SM\",5", true},
      {"\r\n+CLIP: \"+4917012345\",145\r\n", NotifyKind::Ring, " \"+4917012345\",145", true},
      {"\r\n+CUSD: 0,\"hi\",15\r\n", NotifyKind::Other, " 0,\"hi\",15", true},
      {"\r\n+CMT: ,23\r\n" + pdu + "\r\n", NotifyKind::SmsDirect, " ,23\r\n" + pdu + "\r", true},
      // Without its PDU line: what follows is no part of it.
      {"\r\n+CMT: ,23\r\n", NotifyKind::SmsDirect, " ,23\r\n", true},
      {"\r\n+CMGL: 1,1,,23\r\n" + pdu + "\r\n", NotifyKind::SmsListItem,
       " 1,1,,23\r\n" + pdu + "\r", false},
  };
  for (const auto& c : cases) {
    const std::string stream = before + c.form + after;
    const std::string reply = c.unsolicited ? before + after : stream;
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE(testing::PrintToString(stream.substr(0, cut)));
      Receiver receiver;
      receiver.Receive(std::string_view(stream).substr(0, cut));
      receiver.Receive(std::string_view(stream).substr(cut));
      ASSERT_EQ(receiver.notifications.size(), 1u);
      EXPECT_EQ(receiver.notifications[0].kind, c.kind);
      EXPECT_EQ(receiver.notifications[0].text, c.text);
      EXPECT_EQ(receiver.reply, reply);
      EXPECT_FALSE(receiver.collector.Collecting());
    }
  }
}

// Only the line feed right after an unsolicited line is taken out of the reply.
TEST(NotifyCollector, OnlyTheLineFeedRightAfterAnUnsolicitedLineGoes) {
  Receiver receiver;
  receiver.Receive("\r\n+CMTI: \"SM\",5\rx\n\r\nOK\r\n");
  EXPECT_EQ(receiver.reply, "x\n\r\nOK\r\n");
}

}  // namespace
