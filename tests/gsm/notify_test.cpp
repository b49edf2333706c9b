// Notifications among the replies of a scripted device: whatever the byte
// stream is cut into, a notification between the lines of a reply or right
// after its final result is handled once and leaves the reply whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <vxcommlib/gsm/vxgsm.h>
#include <vxcommlib/platform/text.h>
#include "gsm_rig.h"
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

// The header line and PDU line of a directly delivered message.
std::string Direct(const std::string& pdu) {
  return "\r\n+CMT: ," + std::to_string(pdu.size() / 2 - 1) + "\r\n" + pdu + "\r\n";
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
    gsm.SetOnGsmError([this](vx::Object*, const std::string& text) { errors.push_back(text); });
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
  std::vector<std::string> errors;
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
// an unknown capacity counts as none. The SIM's size, once told, is not asked
// again: nothing waits inside an indication for it.
TEST_P(GsmNotify, CombinedNumberingIsTakenApart) {
  vxtest::SelectDriver(gsm, u"Nokia 6230i");  // its indications carry the numbering flag
  const struct {
    const char* cpms;
    const char* indication;
    Received reported;
    bool asked;  // the SIM's size is asked for this indication
  } cases[] = {
      {"+CPMS: 3", "\"MT\",25", {"ME", 25}, true},
      {"+CPMS: 3,20,0,100,3,20", "\"MT\",25", {"ME", 5}, true},
      {"+CPMS: 3,20,0,100,3,20", "\"MT\",3", {"SM", 3}, false},
      // Either side of the boundary: the SIM's last location, the phone's first.
      {"+CPMS: 3,20,0,100,3,20", "\"MT\",20", {"SM", 20}, false},
      {"+CPMS: 3,20,0,100,3,20", "\"MT\",21", {"ME", 1}, false},
      {"+CPMS: 3,20,0,100,3,20", "\"SM\",3", {"SM", 3}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.indication);
    received.clear();
    cpmsReply = std::string("\r\n") + c.cpms + "\r\n\r\nOK\r\n";
    const size_t linesBefore = device.lines.size();
    device.Deliver(std::string("\r\n+CMTI: ") + c.indication + "\r\n");
    ASSERT_TRUE(WaitForReceived(1));
    EXPECT_EQ(received[0].mem, c.reported.mem);
    EXPECT_EQ(received[0].idx, c.reported.idx);
    EXPECT_EQ(device.lines.size() > linesBefore, c.asked);
  }
  EXPECT_EQ(gsm.MemoryRead(), "SM");
}

// A notification that cannot be what it claims is an error, never a message:
// the header's length counts the octets after the service centre, which the
// PDU line carries first. A good indication after each still comes.
TEST_P(GsmNotify, CorruptNotificationsAreErrors) {
  const std::string pdu = DeliverPdu(u"one");
  const int length = static_cast<int>(pdu.size() / 2 - 1);
  std::string notHex = pdu;
  notHex[6] = 'G';
  const auto cmt = [](int len, const std::string& p) {
    return "\r\n+CMT: ," + std::to_string(len) + "\r\n" + p + "\r\n";
  };
  const struct {
    const char* name;
    std::string bytes;  // delivered unasked; empty: the listing below
    std::string listing;
    const char* fault;
  } cases[] = {
      {"PDU shorter than its header says", cmt(length + 1, pdu), "", "not as long"},
      {"PDU longer than its header says", cmt(length - 1, pdu), "", "not as long"},
      {"PDU no hex", cmt(length, notHex), "", "no hex"},
      {"PDU too short to decode", cmt(0, "00"), "", "does not decode"},
      {"report of FFFF", "\r\n+CDS: 25\r\nFFFF\r\n", "", "not as long"},
      {"indication with a garbled index", "\r\n+CMTI: \"SM\",x\r\n", "", "index"},
      {"listing entry with a short PDU", "",
       "\r\n+CMGL: 1,1,," + std::to_string(length) + "\r\n" + pdu.substr(2) + "\r\n",
       "not as long"},
      {"listing entry with a garbled index", "",
       "\r\n+CMGL: x,1,," + std::to_string(length) + "\r\n" + pdu + "\r\n", "index"},
  };
  std::vector<int> listed;
  gsm.SetOnSmsListItem([&](vx::Object*, const std::string&, int idx, TvxPduSms* sms) {
    if (sms) listed.push_back(idx);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    received.clear();
    errors.clear();
    listed.clear();
    const int logged = log.CountContaining("Corrupt ");
    if (c.bytes.empty()) {
      replies["AT+CMGL=4\r"] =
          c.listing + "\r\n+CMGL: 2,1,," + std::to_string(length) + "\r\n" + pdu + "\r\n\r\nOK\r\n";
      gsm.SmsList(true, ssAll);
      EXPECT_EQ(listed, std::vector<int>{2});
    } else {
      device.Deliver(c.bytes);
    }
    device.Deliver("\r\n+CMTI: \"SM\",9\r\n");
    ASSERT_TRUE(WaitForReceived(1));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].idx, 9);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.fault), std::string::npos) << errors[0];
    EXPECT_EQ(log.CountContaining("Corrupt ") - logged, 1);
  }
}

// A direct message is acknowledged as soon as the line on the wire has its
// final result, ahead of the next line of whatever runs (here the diagnostic
// sweep, which takes no other line as a notification), and then handed on.
TEST_P(GsmNotify, ADirectMessageIsAcknowledgedBeforeTheNextLine) {
  const std::string pdu = DeliverPdu(u"now");
  replies["ATI1\r"] = "\r\nSIEMENS\r\n" + Direct(pdu) + "\r\nOK\r\n";
  std::vector<std::pair<std::string, std::string>> swept;
  gsm.SetOnDiagnostic([&](vx::Object*, const std::string& at, const std::string& reply, bool&) {
    swept.emplace_back(at, reply);
  });
  const size_t before = device.lines.size();
  gsm.RunDiagnostic();
  vx::Event never;
  vx::WaitProcessing(never, 10000, [&] { return !swept.empty() && swept.back().first.empty(); });
  ASSERT_TRUE(WaitForReceived(1));
  EXPECT_EQ(received[0].mem, "");
  const std::vector<std::string> lines(device.lines.begin() + static_cast<long>(before),
                                       device.lines.end());
  const auto ati1 = std::find(lines.begin(), lines.end(), "ATI1\r");
  ASSERT_NE(ati1, lines.end());
  ASSERT_NE(ati1 + 1, lines.end());
  EXPECT_EQ(*(ati1 + 1), "AT+CNMA=0\r");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "AT+CNMA=0\r"), 1);
  for (const auto& [at, reply] : swept) EXPECT_EQ(reply.find("+CMT"), std::string::npos) << at;
}

// Nor does a line that times out keep it back.
TEST_P(GsmNotify, ADirectMessageIsAcknowledgedAfterALineThatTimesOut) {
  gsm.SetTimeOut(300);
  replies["AT+CSQ\r"] = "\r\n+CSQ: 20,99\r\n" + Direct(DeliverPdu(u"late"));
  EXPECT_EQ(gsm.CmdSendAndWaitResult("AT+CSQ<cr>"), "");
  vx::Event never;
  vx::WaitProcessing(never, 1000, [&] {
    return std::count(device.lines.begin(), device.lines.end(), "AT+CNMA=0\r") > 0;
  });
  EXPECT_EQ(std::count(device.lines.begin(), device.lines.end(), "AT+CNMA=0\r"), 1);
  ASSERT_TRUE(WaitForReceived(1));
}

// The acknowledgement's own reply never becomes the reply of a line the
// handler sends.
TEST_P(GsmNotify, AHandlersLineGetsItsOwnReply) {
  replies["AT+CSQ\r"] = "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
  std::vector<std::string> replied;
  gsm.SetOnSmsReceived([&](vx::Object*, const std::string& mem, int idx, TvxPduSms*) {
    replied.push_back(gsm.CmdSendAndWaitResult("AT+CSQ<cr>"));
    received.push_back({mem, idx});
  });
  device.Deliver(Direct(DeliverPdu(u"one")) + Direct(DeliverPdu(u"two")));
  ASSERT_TRUE(WaitForReceived(2));
  EXPECT_EQ(replied, std::vector<std::string>(2, "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"));
  EXPECT_EQ(std::count(device.lines.begin(), device.lines.end(), "AT+CNMA=0\r"), 2);
}

// A notification cut by the port closing is dropped: the bytes of the next
// session do not complete it.
TEST_P(GsmNotify, ANotificationCutByTheClosingIsDropped) {
  const std::string pdu = DeliverPdu(u"cut");
  device.Deliver("\r\n+CMT: ," + std::to_string(pdu.size() / 2 - 1) + "\r\n" + pdu.substr(0, 12));
  vx::SleepProcessing(50);
  device.SetActive(false);
  initDone.Reset();
  device.SetActive(true);
  ASSERT_EQ(vx::WaitProcessing(initDone, 10000), vx::WaitResult::Signaled);
  errors.clear();  // the scripted PIN status is none
  device.Deliver(pdu.substr(12) + "\r\n\r\n+CMTI: \"SM\",4\r\n");
  ASSERT_TRUE(WaitForReceived(1));
  vx::SleepProcessing(50);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].idx, 4);
  EXPECT_EQ(errors, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Chunks, GsmNotify, testing::Values(0, 1, 3));

// Any handler may destroy the component, also with more notifications in the
// same bytes or waiting for their turn: nothing touches it afterwards.
TEST(GsmNotifyHandlers, MayDestroyTheComponent) {
  const struct {
    const char* name;
    std::string bytes;
    bool ring;  // destroyed by the ring handler, else by the message handler
  } cases[] = {
      {"two waiting messages", "\r\n+CMTI: \"SM\",1\r\n\r\n+CMTI: \"SM\",2\r\n", false},
      {"a ring with a message after it",
       "\r\n+CLIP: \"+4917012345\",145\r\n\r\n+CMTI: \"SM\",3\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vxtest::ScriptedDevice device;
    device.Responder = [](const std::string&) { return std::string("\r\nOK\r\n"); };
    auto gsm = std::make_unique<TvxGsm>(nullptr);
    gsm->SetAutodetect(false);
    vxtest::SelectDriver(*gsm, u"Siemens M35i[t]");
    gsm->SetActive(true);
    vx::Event initDone{true};
    gsm->SetOnAfterInit([&](vx::Object*) { initDone.Set(); });
    int calls = 0;
    const auto destroy = [&] {
      ++calls;
      device.SetDataProcessor(nullptr);
      gsm.reset();
    };
    if (c.ring) gsm->SetOnRing([&](vx::Object*, const std::string&) { destroy(); });
    gsm->SetOnSmsReceived([&](vx::Object*, const std::string&, int, TvxPduSms*) { destroy(); });
    device.SetDataProcessor(gsm.get());
    device.SetActive(true);
    ASSERT_EQ(vx::WaitProcessing(initDone, 10000), vx::WaitResult::Signaled);
    device.Deliver(c.bytes);
    vx::Event never;
    vx::WaitProcessing(never, 2000, [&] { return calls > 0; });
    vx::SleepProcessing(100);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(gsm);
  }
}

// Under phase 2+ routing the phone waits only a few seconds for the
// acknowledgement and then routes no more messages to the line: a message that
// arrives during a long operation is acknowledged in time, so the next one is
// still delivered directly.
TEST(GsmDirect, AMessageDuringALongOperationIsAcknowledgedInTime) {
  // Read one location at a time, the phone book is the long operation.
  vx::sim::Profile profile = *vx::sim::FindProfile("siemens-mc35i");
  profile.phoneBookRange = false;
  vxtest::Rig rig(profile);
  rig.gsm.SetNewSmsMode(nsmSkipSave);
  ASSERT_TRUE(rig.OpenAndInit());
  vx::sim::Phone& phone = rig.device.GetPhone();
  phone.SetAcknowledgementTimeout(300);
  phone.SetLatency({5, 0});
  rig.gsm.SetLineGap(0);
  std::vector<std::u16string> texts;
  rig.gsm.SetOnSmsReceived([&](vx::Object*, const std::string& mem, int, TvxPduSms* sms) {
    texts.push_back(vx::Utf8ToUtf16(mem) + u":" + (sms ? sms->Text() : u""));
  });
  rig.gsm.SetPhoneListType(pltSim);
  rig.gsm.PhoneBookRead();
  ASSERT_TRUE(rig.WaitFor([&] { return rig.TimesSent("AT+CPBR=3\r") > 0; }));
  ASSERT_TRUE(phone.DeliverSms(u"+4917012345", u"first").ok);
  ASSERT_TRUE(rig.WaitFor([&] { return !rig.gsm.IsBusy(); }, 30000));
  EXPECT_GT(rig.TimesSent("AT+CPBR=100\r"), 0) << "the reading was too short to show anything";
  const vx::sim::Delivery second = phone.DeliverSms(u"+4917012345", u"second");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(second.memory, "") << "routed to the line no more";
  ASSERT_TRUE(rig.WaitFor([&] { return texts.size() >= 2; }));
  EXPECT_EQ(texts, (std::vector<std::u16string>{u":first", u":second"}));
  EXPECT_TRUE(rig.WaitFor([&] { return phone.PendingAcknowledgements() == 0; }));
}

// A program that stores each message before it is acknowledged: the handler
// sees it while the device still waits, a message kept is acknowledged and
// handed on, one refused gets the negative acknowledgement and goes no
// further, and routing to the line stays on for the next.
TEST(GsmDirect, TheProgramKeepsAMessageBeforeItIsAcknowledged) {
  vxtest::Rig rig(*vx::sim::FindProfile("siemens-mc35i"));
  rig.gsm.SetNewSmsMode(nsmSkipSave);
  ASSERT_TRUE(rig.OpenAndInit());
  vx::sim::Phone& phone = rig.device.GetPhone();
  struct Asked {
    std::u16string text;
    int acksBefore;  // acknowledgements of either kind already written
  };
  std::vector<Asked> asked;
  rig.gsm.SetOnSmsDirectCommit([&](vx::Object*, TvxPduSms* sms) {
    asked.push_back({sms->Text(), rig.TimesSent("AT+CNMA=0\r") + rig.TimesSent("AT+CNMA=2\r")});
    return sms->Text() != u"refused";
  });
  std::vector<std::u16string> received;
  rig.gsm.SetOnSmsReceived([&](vx::Object*, const std::string& mem, int, TvxPduSms* sms) {
    received.push_back(vx::Utf8ToUtf16(mem) + u":" + (sms ? sms->Text() : u""));
  });
  for (const char16_t* text : {u"kept", u"refused", u"after"}) {
    SCOPED_TRACE(vx::Utf16ToUtf8(text));
    const vx::sim::Delivery d = phone.DeliverSms(u"+4917012345", text);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.memory, "") << "routed to the line no more";
    const size_t n = asked.size() + 1;
    ASSERT_TRUE(rig.WaitFor([&] { return asked.size() == n; }));
    ASSERT_TRUE(rig.WaitFor([&] { return phone.PendingAcknowledgements() == 0; }));
    ASSERT_TRUE(rig.WaitFor([&] { return !rig.gsm.IsBusy(); }));
  }
  ASSERT_TRUE(rig.WaitFor([&] { return received.size() >= 2; }));
  vx::SleepProcessing(50);
  EXPECT_EQ(received, (std::vector<std::u16string>{u":kept", u":after"}));
  ASSERT_EQ(asked.size(), 3u);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(asked[k].acksBefore, k) << "asked after its acknowledgement";
  EXPECT_EQ(rig.TimesSent("AT+CNMA=0\r"), 2);
  EXPECT_EQ(rig.TimesSent("AT+CNMA=2\r"), 1);
}

}  // namespace
