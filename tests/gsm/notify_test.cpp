// Notifications among the replies of a scripted device: whatever the byte
// stream is cut into, a notification between the lines of a reply or right
// after its final result is handled once and leaves the reply whole.
#include <gtest/gtest.h>

#include "memory_log.h"
#include "scripted_device.h"
#include "text.h"
#include "vxgsm.h"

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
    gsm.SetAutodetect(false);
    gsm.SetDriverIndex(8);  // Siemens M35i[t]
    gsm.SetActive(true);
    gsm.SetOnAfterInit([this](vx::Object*) { initDone.Set(); });
    gsm.SetOnSmsReceived([this](vx::Object*, const std::string& mem, int idx, TvxPduSms*) {
      received.push_back({mem, idx});
    });
    device.chunk = GetParam();
    device.Responder = [this](const std::string& line) {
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

INSTANTIATE_TEST_SUITE_P(Chunks, GsmNotify, testing::Values(0, 1, 3));

}  // namespace
