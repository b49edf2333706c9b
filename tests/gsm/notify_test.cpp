// Notifications among the replies of a scripted device: whatever the byte
// stream is cut into, a notification between the lines of a reply or right
// after its final result is handled once and leaves the reply whole.
#include <gtest/gtest.h>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/text.h>
#include "memory_log.h"
#include "scripted_device.h"
#include "select_driver.h"

namespace {

std::string DeliverPdu(const std::u16string& text) {
  TvxPduSms sms(true);
  sms.SetPhone(u"+4917012345");
  sms.SetText(text);
  return sms.GetAsPDU();
}

struct Received {
  std::string mem;
  int idx;
};

class GsmNotify : public testing::TestWithParam<size_t> {
 protected:
  GsmNotify() {
    gsm.SetLog(&log);
    gsm.SetLineGap(0);
    gsm.SetAutodetect(false);
    vxtest::SelectDriver(gsm, u"Siemens M35i[t]");
    gsm.SetActive(true);
    gsm.SetOnAfterInit([this](vx::Object*) { initDone.Set(); });
    gsm.SetOnSmsReceived([this](vx::Object*, const std::string& mem, int idx, TvxPduSms*) {
      received.push_back({mem, idx});
    });
    device.chunk = GetParam();
    device.Responder = [this](const std::string& line) {
      if (line.rfind("AT+CPMS=", 0) == 0 && !cpmsReply.empty()) return cpmsReply;
      const auto it = replies.find(line);
      return it == replies.end() ? std::string("\r\nOK\r\n") : it->second;
    };
    device.SetDataProcessor(&gsm);
    device.SetActive(true);
    EXPECT_EQ(vx::WaitProcessing(initDone, 10000), vx::WaitResult::Signaled);
  }
  ~GsmNotify() override { device.SetDataProcessor(nullptr); }

  bool WaitForReceived(size_t n) {
    vx::Event never;
    vx::WaitProcessing(never, 5000, [&] { return received.size() >= n; });
    return received.size() >= n;
  }

  vxtest::MemoryLog log;
  TvxGsm gsm{nullptr};
  vxtest::ScriptedDevice device{nullptr};
  vx::Event initDone{true};
  std::map<std::string, std::string> replies;
  std::string cpmsReply;  // the reply to any memory selection
  std::vector<Received> received;
};

TEST_P(GsmNotify, ANotificationBetweenTheLinesOfAListing) {
  const std::string one = DeliverPdu(u"one"), two = DeliverPdu(u"two");
  const std::string len = std::to_string(one.size() / 2 - 1);
  replies["AT+CMGL=4\r"] = "\r\n+CMGL: 1,1,," + len + "\r\n" + one + "\r\n\r\n+CMTI: \"SM\",5\r\n" +
                           "\r\nRING\r\n\r\n+CMGL: 2,0,," + len + "\r\n" + two + "\r\n\r\nOK\r\n";
  std::vector<std::u16string> listed;
  gsm.SetOnSmsListItem([&](vx::Object*, const std::string&, int idx, TvxPduSms* sms) {
    if (sms) listed.push_back(vx::Utf8ToUtf16(std::to_string(idx)) + u":" + sms->Text());
  });
  gsm.SmsList(true, ssAll);
  EXPECT_EQ(listed, (std::vector<std::u16string>{u"1:one", u"2:two"}));
  EXPECT_FALSE(gsm.IsBusy());
  const std::string& reply = gsm.ReplyLast().sData;
  EXPECT_EQ(reply.find("+CMTI"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("RING"), std::string::npos) << reply;
  EXPECT_NE(reply.find(two), std::string::npos);
  // Handled once the listing is over, and once only.
  ASSERT_TRUE(WaitForReceived(1));
  EXPECT_EQ(received[0].mem, "SM");
  EXPECT_EQ(received[0].idx, 5);
}

// An entry whose PDU line is empty is no message: it is left out, with a log
// line, and the entries around it come as they are.
TEST_P(GsmNotify, AListingEntryWithoutItsPduIsSkipped) {
  const std::string one = DeliverPdu(u"one"), two = DeliverPdu(u"two");
  const std::string len = std::to_string(one.size() / 2 - 1);
  replies["AT+CMGL=4\r"] = "\r\n+CMGL: 1,1,," + len + "\r\n" + one + "\r\n+CMGL: 2,1,," + len +
                           "\r\n\r\n+CMGL: 3,0,," + len + "\r\n" + two + "\r\n\r\nOK\r\n";
  std::vector<std::string> listed;
  gsm.SetOnSmsListItem([&](vx::Object*, const std::string&, int idx, TvxPduSms* sms) {
    if (sms)
      listed.push_back(std::to_string(idx) + ":" + vx::Utf16ToUtf8(sms->Text()) + ":" +
                       std::to_string(gsm.LastSmsStatus()));
  });
  gsm.SmsList(true, ssAll);
  EXPECT_EQ(listed, (std::vector<std::string>{"1:one:1", "3:two:0"}));
  EXPECT_EQ(log.CountContaining("Listing entry without its message skipped:  2,1,,"), 1);
}

TEST_P(GsmNotify, ANotificationInsideAReadAndRightAfterItsResult) {
  const std::string pdu = DeliverPdu(u"stored");
  replies["AT+CMGR=2\r"] =
      "\r\n+CMGR: 1,,23\r\n\r\n+CMTI: \"SM\",6\r\n" + pdu + "\r\n\r\nOK\r\n\r\n+CMTI: \"SM\",7\r\n";
  EXPECT_EQ(gsm.SmsGetText(2), u"stored");
  EXPECT_EQ(gsm.LastSmsStatus(), 1);
  ASSERT_TRUE(WaitForReceived(2));
  EXPECT_EQ(received[0].idx, 6);
  EXPECT_EQ(received[1].idx, 7);
  EXPECT_EQ(log.CountContaining("Sms Notify: "), 2);
}

// Rings and the lines a driver names as other notifications (id 111) come to
// their events at once, with their log lines, and stay out of the reply.
TEST_P(GsmNotify, RingsAndOtherNotificationsAmongAReply) {
  gsm.AddDriverFromString(u"with +CUSD",
                          "Include = vxgsm_Siemens_MC35i\r\n"
                          "HKR, Responses, \"<cr><lf>+CUSD:\", 1, 111, 00\r\n");
  vxtest::SelectDriver(gsm, u"with +CUSD");
  std::vector<std::string> rings, others;
  gsm.SetOnRing([&](vx::Object*, const std::string& number) { rings.push_back(number); });
  gsm.SetOnUnsolicited([&](vx::Object*, const std::string& text) { others.push_back(text); });
  replies["AT+CSQ\r"] =
      "\r\n+CSQ: 20,99\r\n\r\n+CLIP: \"+4917012345\",145\r\n"
      "\r\n+CUSD: 0,\"hi\",15\r\n\r\nOK\r\n";
  EXPECT_EQ(gsm.CmdSendAndWaitResult("AT+CSQ<cr>"), "\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
  EXPECT_EQ(rings, std::vector<std::string>{"+4917012345"});
  EXPECT_EQ(others, std::vector<std::string>{" 0,\"hi\",15"});
  EXPECT_TRUE(log.Has("vxGsm: Ring Notify:  \"+4917012345\",145"));
  EXPECT_TRUE(log.Has("vxGsm: Other Notify:  0,\"hi\",15"));
}

// Phones that number stored messages over SIM and phone together ("MT"): an
// index past the SIM's capacity is in the phone, one within it on the SIM, and
// an unknown capacity counts as none.
TEST_P(GsmNotify, CombinedNumberingIsTakenApart) {
  vxtest::SelectDriver(gsm, u"Nokia 6230i");  // its indications carry the numbering flag
  const struct {
    const char* cpms;
    const char* indication;
    Received reported;
  } cases[] = {
      {"+CPMS: 3,20,0,100,3,20", "\"MT\",25", {"ME", 5}},
      {"+CPMS: 3,20,0,100,3,20", "\"MT\",3", {"SM", 3}},
      // Either side of the boundary: the SIM's last location, the phone's first.
      {"+CPMS: 3,20,0,100,3,20", "\"MT\",20", {"SM", 20}},
      {"+CPMS: 3,20,0,100,3,20", "\"MT\",21", {"ME", 1}},
      {"+CPMS: 3", "\"MT\",25", {"ME", 25}},
      {"+CPMS: 3,20,0,100,3,20", "\"SM\",3", {"SM", 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.indication);
    received.clear();
    cpmsReply = std::string("\r\n") + c.cpms + "\r\n\r\nOK\r\n";
    device.Deliver(std::string("\r\n+CMTI: ") + c.indication + "\r\n");
    ASSERT_TRUE(WaitForReceived(1));
    EXPECT_EQ(received[0].mem, c.reported.mem);
    EXPECT_EQ(received[0].idx, c.reported.idx);
  }
  EXPECT_EQ(gsm.MemoryRead(), "SM");
}

// An index that is no number reports 1 as an index of 1 does; only the log
// tells the two apart.
TEST_P(GsmNotify, AnIndexThatIsNoNumberReadsOneAndIsLogged) {
  const auto logged = [this] {
    return log.CountContaining("without a number for the stored message's location, 1 taken");
  };
  for (const auto& [indication, logs] : {std::pair{"\"SM\",1", 0}, std::pair{"\"SM\",x", 1}}) {
    SCOPED_TRACE(indication);
    received.clear();
    const int before = logged();
    device.Deliver(std::string("\r\n+CMTI: ") + indication + "\r\n");
    ASSERT_TRUE(WaitForReceived(1));
    EXPECT_EQ(received[0].idx, 1);
    EXPECT_EQ(logged() - before, logs);
  }
}

INSTANTIATE_TEST_SUITE_P(Chunks, GsmNotify, testing::Values(0, 1, 3));

}  // namespace
