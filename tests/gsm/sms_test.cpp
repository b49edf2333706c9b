// Messages end to end through the simulated phone, for a profile of each
// command-set family: sending in parts, refusals, listing, reading, deleting,
// the memory state, and every way a new message is announced.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <vxcommlib/pdu/vxsmsassembly.h>
#include "gsm_rig.h"

namespace {

using namespace std::chrono_literals;
using vxtest::Rig;

const char* const kFamilies[] = {"nokia-6230i", "siemens-mc35i", "huawei-e220", "wavecom-modem"};

const vx::sim::Profile& Named(const char* name) {
  return *vx::sim::FindProfile(name);
}

// A 7-bit text that takes three parts.
std::u16string ThreePartText() {
  std::u16string text;
  for (int i = 0; text.size() < 400; ++i)
    text += u"part text " + vx::Utf8ToUtf16(std::to_string(i)) + u" ";
  return text;
}

// Where the component reports a message that the Nokia numbering puts into
// "MT": SIM first, then the phone (the profiles' SIM holds 20).
std::pair<std::string, int> Reported(const std::string& memory, int index) {
  if (memory != "MT") return {memory, index};
  return index > 20 ? std::pair<std::string, int>{"ME", index - 20}
                    : std::pair<std::string, int>{"SM", index};
}

struct Confirmation {
  std::string text;
  int ref;
  int part;
  size_t fifoLeft;
  std::string lastSent;  // the reference text SmsSendWait would report at that moment
};

TEST(GsmSms, SendsOneAndThreePartsWithTheirReferences) {
  for (const char* name : kFamilies) {
    SCOPED_TRACE(name);
    Rig rig(Named(name));
    ASSERT_TRUE(rig.OpenAndInit());
    rig.device.GetPhone().SetNextReference(7);
    std::vector<Confirmation> confirmations;
    rig.gsm.SetOnSmsSent([&](vx::Object*, const std::string& text, int ref, TvxPduSms* sms) {
      confirmations.push_back({text, ref, sms ? sms->PartNumber() : 0, rig.gsm.SmsFifo().size(),
                               rig.gsm.ReplyLastSentSms().sDataUseful});
    });

    const int32_t firstRef = rig.gsm.IdMultiPartPDU();
    EXPECT_EQ(rig.gsm.SmsSendWaitRefID(u"+491701234567", u"Hello", false), " 7");
    EXPECT_EQ(rig.gsm.IdMultiPartPDU(), firstRef + 1);
    EXPECT_EQ(rig.TimesSent("AT+CMGF=0\r"), 1);  // the initialisation's holds for the part
    ASSERT_EQ(rig.device.GetPhone().Sent().size(), 1u);
    EXPECT_EQ(rig.device.GetPhone().Sent()[0].text, u"Hello");
    EXPECT_NE(rig.device.GetPhone().Sent()[0].number.find(u"491701234567"), std::u16string::npos);

    const std::u16string text = ThreePartText();
    rig.gsm.SmsSend(u"+491701234567", text, true);
    EXPECT_EQ(rig.gsm.SmsFifo().size(), 3u);
    ASSERT_TRUE(rig.gsm.SmsSendWait());
    EXPECT_EQ(rig.gsm.ReplyLastSentSms().sDataUseful, " 10");
    EXPECT_TRUE(rig.gsm.SmsFifo().empty());
    EXPECT_FALSE(rig.gsm.IsBusy());

    // Only the last part's confirmation ends the wait.
    ASSERT_EQ(confirmations.size(), 4u);
    const std::vector<int> refs = {confirmations[1].ref, confirmations[2].ref,
                                   confirmations[3].ref};
    EXPECT_EQ(refs, (std::vector<int>{8, 9, 10}));
    EXPECT_EQ(confirmations[1].lastSent, " 7");
    EXPECT_EQ(confirmations[2].lastSent, " 7");
    EXPECT_EQ(confirmations[3].lastSent, " 10");
    EXPECT_EQ(confirmations[3].fifoLeft, 0u);

    // One concatenation reference, the parts in order, the text whole.
    const auto& sent = rig.device.GetPhone().Sent();
    ASSERT_EQ(sent.size(), 4u);
    std::u16string joined;
    for (int k = 1; k <= 3; ++k) {
      TvxPduSms part(false);
      part.SetAsPDU(sent[static_cast<size_t>(k)].pdu);
      EXPECT_EQ(part.PartNumber(), k);
      EXPECT_EQ(part.PartCount(), 3);
      EXPECT_EQ(part.PartId() & 0xFF, (firstRef + 1) & 0xFF);
      EXPECT_TRUE(sent[static_cast<size_t>(k)].reportRequested);
      joined += sent[static_cast<size_t>(k)].text;
    }
    EXPECT_EQ(joined, text);
  }
}

// The numbering set by a program carries on from where it says, over the
// octet's end; a reference left in the message object is not sent again.
TEST(GsmSms, LongMessagesTakeTheConcatenationReferenceSet) {
  Rig rig(Named("nokia-6230i"));
  ASSERT_TRUE(rig.OpenAndInit());
  rig.gsm.SetIdMultiPartPDU(255);
  TvxPduSms sms(false);
  sms.SetPhone(u"+491701234567");
  sms.SetAutoCutText(true);
  sms.SetText(ThreePartText());
  std::vector<int> refs;
  for (int n = 0; n < 2; ++n) {
    ASSERT_FALSE(rig.gsm.SmsSendWaitRefID(sms).empty());
    refs.push_back(sms.PartId() & 0xFF);
  }
  EXPECT_EQ(refs, (std::vector<int>{255, 0}));
  EXPECT_EQ(rig.gsm.IdMultiPartPDU(), 257);
  const auto& sent = rig.device.GetPhone().Sent();
  ASSERT_EQ(sent.size(), 6u);
  for (size_t k = 0; k < sent.size(); ++k) {
    TvxPduSms part(false);
    part.SetAsPDU(sent[k].pdu);
    EXPECT_EQ(part.PartId(), k < 3 ? 255 : 0) << k;
  }
}

// Each part is announced just before its PDU is written, once, in order, for
// every command-set family (some set the message format in the same command).
TEST(GsmSms, EachPartIsAnnouncedBeforeItIsWritten) {
  for (const char* name : kFamilies) {
    SCOPED_TRACE(name);
    Rig rig(Named(name));
    ASSERT_TRUE(rig.OpenAndInit());
    // Part numbers, with the PDU lines written before each.
    std::vector<std::pair<int, int>> announced;
    const auto pduLines = [&] {
      return static_cast<int>(std::count_if(rig.sent.begin(), rig.sent.end(), [](const auto& l) {
        return !l.empty() && l.back() == '\x1A';
      }));
    };
    rig.gsm.SetOnSmsPartWrite(
        [&](vx::Object*, int32_t part) { announced.emplace_back(part, pduLines()); });
    rig.gsm.SmsSend(u"+491701234567", ThreePartText(), false);
    ASSERT_TRUE(rig.gsm.SmsSendWait());
    EXPECT_EQ(announced, (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 2}}));
    EXPECT_EQ(pduLines(), 3);
  }
}

TEST(GsmSms, ARefusedSendFailsAtOnce) {
  for (const char* name : kFamilies) {
    SCOPED_TRACE(name);
    Rig rig(Named(name));
    ASSERT_TRUE(rig.OpenAndInit());
    std::vector<std::string> errors;
    rig.gsm.SetOnGsmError([&](vx::Object*, const std::string& text) { errors.push_back(text); });
    ASSERT_TRUE(vx::sim::RunControl(rig.device.GetPhone(), "send-error 500").ok);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.gsm.SmsSendWaitRefID(u"+491701234567", u"Hello", false), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not a time-out
    EXPECT_EQ(errors, std::vector<std::string>{" 500"});
    EXPECT_EQ(rig.gsm.ReplyLast().Final.kind, vx::at::FinalKind::CmsError);
    EXPECT_EQ(rig.gsm.ReplyLast().Final.code, 500);
    EXPECT_TRUE(rig.gsm.SmsFifo().empty());
    EXPECT_FALSE(rig.gsm.IsBusy());

    // A refused first part: the others are neither sent nor left unconfirmed.
    const auto commandLines = [&] {
      return std::count_if(rig.sent.begin(), rig.sent.end(),
                           [](const std::string& line) { return line.rfind("AT+CMGS=", 0) == 0; });
    };
    const auto before = commandLines();
    rig.gsm.SmsSend(u"+491701234567", ThreePartText(), false);
    EXPECT_FALSE(rig.gsm.SmsSendWait());
    EXPECT_EQ(commandLines(), before + 1);
    EXPECT_TRUE(rig.gsm.SmsFifo().empty());

    ASSERT_TRUE(vx::sim::RunControl(rig.device.GetPhone(), "send-error 0").ok);
    EXPECT_FALSE(rig.gsm.SmsSendWaitRefID(u"+491701234567", u"Again", false).empty());
    EXPECT_TRUE(rig.gsm.SmsFifo().empty());
  }
}

// The message format set once holds for every later send on the connection,
// and is written again after anything that may have reset it.
TEST(GsmSms, AModeInForceIsWrittenAgainOnlyAfterAPossibleReset) {
  const struct {
    const char* name;
    std::function<void(Rig&)> between;
    int written;  // message format lines written from the action to the send's end
  } cases[] = {
      {"nothing", [](Rig&) {}, 0},
      {"a raw line", [](Rig& rig) { rig.gsm.SendCommandWait("AT+CSQ\r"); }, 0},
      {"a reset", [](Rig& rig) { rig.gsm.SendCommandWait("ATZ\r"); }, 1},
      {"a PIN entry", [](Rig& rig) { rig.gsm.SendCommandWait("AT+CPIN=\"1234\"\r"); }, 1},
      {"a factory reset in a compound line",
       [](Rig& rig) { rig.gsm.SendCommandWait("AT&F;+CSQ\r"); }, 1},
      {"a refused line",
       [](Rig& rig) {
         ASSERT_TRUE(vx::sim::RunControl(rig.device.GetPhone(), "send-error 500").ok);
         EXPECT_TRUE(rig.gsm.SmsSendWaitRefID(u"+4917011", u"refused", false).empty());
         ASSERT_TRUE(vx::sim::RunControl(rig.device.GetPhone(), "send-error 0").ok);
       },
       1},
      {"the port re-opened",
       [](Rig& rig) {
         rig.device.SetActive(false);
         rig.initDone.Reset();
         ASSERT_TRUE(rig.OpenAndInit());
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(Named("nokia-6230i"));
    ASSERT_TRUE(rig.OpenAndInit());
    EXPECT_FALSE(rig.gsm.SmsSendWaitRefID(u"+4917022", u"first", false).empty());
    const int before = rig.TimesSent("AT+CMGF=0\r");
    c.between(rig);
    EXPECT_FALSE(rig.gsm.SmsSendWaitRefID(u"+4917033", u"second", false).empty());
    EXPECT_EQ(rig.TimesSent("AT+CMGF=0\r") - before, c.written);
  }
}

// Counts the lines of a send as they go out: the first line of each part (its
// mode line, or the line that asks for the prompt once the mode is in force),
// that line asking for the prompt, and each part's PDU line.
enum class PartLine { First, Prompt, Pdu };
struct PartLines {
  int starts = 0;
  int prompts = 0;
  int pdus = 0;
  bool afterMode = false;
  void Saw(const std::string& line) {
    const bool mode = line == "AT+CMGF=0\r";
    const bool prompt = line.rfind("AT+CMGS=", 0) == 0;
    if (mode || (prompt && !afterMode)) ++starts;
    afterMode = mode;
    if (prompt) ++prompts;
    if (!line.empty() && line.back() == '\x1A') ++pdus;
  }
  // Part `part`'s line of that kind is out.
  bool Reached(int part, PartLine kind) const {
    return (kind == PartLine::Pdu ? pdus : kind == PartLine::Prompt ? prompts : starts) >= part;
  }
};

// A send that stops part-way tells which parts the device confirmed, with
// their references, which may have gone out and which were not sent; the
// waiting caller hears of it within about the time-out, not after 10 s.
TEST(GsmSms, ASendStoppedPartWayTellsWhichPartsWentOut) {
  const struct {
    const char* name;
    const char* control;  // given just before part 2's line goes out
    PartLine at;          // that line
    const char* parts;
    // The parts announced as about to be written (a refusal answers the PDU).
    std::vector<int> announced;
  } cases[] = {
      {"silent before part 2",
       "silence on",
       PartLine::First,
       "part 1 confirmed (reference 7); parts 2-3 not sent",
       {1}},
      {"silent once part 2 is written",
       "silence on",
       PartLine::Pdu,
       "part 1 confirmed (reference 7); part 2 may have gone out (written, no answer); part 3 "
       "not sent",
       {1, 2}},
      {"unplugged once part 2 is written",
       "unplug",
       PartLine::Pdu,
       "part 1 confirmed (reference 7); part 2 may have gone out (written, no answer); part 3 "
       "not sent",
       {1, 2}},
      {"refusing part 2",
       "send-error 500",
       PartLine::First,
       "part 1 confirmed (reference 7); part 2 refused; part 3 not sent",
       {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(Named("nokia-6230i"));
    ASSERT_TRUE(rig.OpenAndInit());
    rig.gsm.SetTimeOut(500);
    vx::sim::Phone& phone = rig.device.GetPhone();
    phone.SetNextReference(7);
    PartLines lines;
    bool given = false;
    rig.onSend = [&] {
      lines.Saw(rig.sent.back());
      if (!given && lines.Reached(2, c.at)) {
        given = true;
        ASSERT_TRUE(vx::sim::RunControl(phone, c.control).ok);
      }
    };
    std::vector<int> announced;
    rig.gsm.SetOnSmsPartWrite([&](vx::Object*, int32_t part) { announced.push_back(part); });
    rig.gsm.SmsSend(u"+491701234567", ThreePartText(), false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rig.gsm.SmsSendWait());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(given);
    EXPECT_EQ(rig.gsm.SmsSendPartsText(), c.parts);
    EXPECT_EQ(announced, c.announced);
    ASSERT_EQ(rig.gsm.SmsSendParts().size(), 3u);
    EXPECT_EQ(rig.gsm.SmsSendParts()[0].ref, 7);
  }
}

// A send cut short by another queued operation is settled there: its parts
// not written are dropped, a written one is taken only by its own late
// confirmation, and the next message is confirmed at once, its reference
// paired with its own PDU. The cut comes while part 2's first line waits for
// its reply, while its prompt is awaited (the phone must not take the
// cutter's line for the message), and while its PDU line waits.
TEST(GsmSms, ASendCutShortLeavesNothingToTheNextOne) {
  const struct {
    const char* name;
    std::function<void(TvxGsm&)> cut;
    bool send;      // the cutter is a send of its own
    bool takeLate;  // the late confirmation reaches the component: the sweep takes no notification
  } cutters[] = {
      {"listing", [](TvxGsm& gsm) { gsm.SmsList(false, ssAll); }, false, true},
      {"phone book", [](TvxGsm& gsm) { gsm.PhoneBookRead(); }, false, true},
      {"diagnostic", [](TvxGsm& gsm) { gsm.RunDiagnostic(); }, false, false},
      {"second send", [](TvxGsm& gsm) { gsm.SmsSend(u"+4917099", u"cutter", false); }, true, true},
  };
  for (const auto& cutter : cutters) {
    for (const PartLine at : {PartLine::First, PartLine::Prompt, PartLine::Pdu}) {
      const bool atPdu = at == PartLine::Pdu;
      SCOPED_TRACE(std::string(cutter.name) + (atPdu                    ? ", PDU line out"
                                               : at == PartLine::Prompt ? ", prompt awaited"
                                                                        : ", first line out"));
      Rig rig(Named("nokia-6230i"));
      ASSERT_TRUE(rig.OpenAndInit());
      vx::sim::Phone& phone = rig.device.GetPhone();
      phone.SetNextReference(7);
      std::vector<std::pair<int, std::u16string>> confirmed;  // reference, text paired with it
      rig.gsm.SetOnSmsSent([&](vx::Object*, const std::string&, int ref, TvxPduSms* sms) {
        confirmed.emplace_back(ref, sms ? sms->Text() : u"(none)");
      });
      PartLines lines;
      rig.onSend = [&] { lines.Saw(rig.sent.back()); };
      // Slow replies: the cut finds part 2's line unanswered.
      phone.SetLatency({200, 0});
      const std::u16string text = ThreePartText();
      rig.gsm.SmsSend(u"+491701234567", text, false);
      ASSERT_TRUE(rig.WaitFor([&] { return lines.Reached(2, at); }));
      cutter.cut(rig.gsm);
      phone.SetLatency({0, 0});
      ASSERT_TRUE(rig.WaitFor([&] { return !rig.gsm.IsBusy(); }, 30000));
      if (!cutter.send) {
        const char* parts = !atPdu ? "part 1 confirmed (reference 7); parts 2-3 not sent"
                            : cutter.takeLate
                                ? "parts 1-2 confirmed (references 7, 8); part 3 not sent"
                                : "part 1 confirmed (reference 7); part 2 may have gone out "
                                  "(written, no answer); part 3 not sent";
        EXPECT_EQ(rig.gsm.SmsSendPartsText(), parts);
      }

      const auto start = std::chrono::steady_clock::now();
      const std::string ref = rig.gsm.SmsSendWaitRefID(u"+4917055", u"next", false);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      EXPECT_EQ(ref, " " + std::to_string(phone.Sent().back().ref));
      EXPECT_TRUE(rig.gsm.SmsFifo().empty());
      // Every reference with the text of the part the phone gave it to.
      for (const auto& [r, sentText] : confirmed) {
        const auto& out = phone.Sent();
        const auto it =
            std::find_if(out.begin(), out.end(), [r = r](const auto& s) { return s.ref == r; });
        ASSERT_NE(it, out.end()) << r;
        EXPECT_EQ(vx::Utf16ToUtf8(sentText), vx::Utf16ToUtf8(it->text)) << r;
      }
      ASSERT_FALSE(confirmed.empty());
      EXPECT_EQ(confirmed.back().second, u"next");
    }
  }
}

struct Listed {
  int index;
  int status;
  std::u16string text;
};

// Every built-in driver's sets against its phone: a message goes out, and one
// stored is read back where the phone keeps messages at all.
TEST(GsmSms, EveryProfileSendsAndReads) {
  for (const vx::sim::Profile& profile : vx::sim::Profiles()) {
    SCOPED_TRACE(profile.name);
    Rig rig(profile);
    ASSERT_TRUE(rig.OpenAndInit());
    EXPECT_FALSE(rig.gsm.SmsSendWaitRefID(u"+491701234567", u"Hello", false).empty());
    rig.gsm.SetMemoryRead("SM");
    const int index = rig.device.GetPhone().StoreText("SM", 1, u"+4917011", u"kept");
    EXPECT_EQ(rig.gsm.SmsGetText(index), profile.smsStorage ? u"kept" : u"");
    EXPECT_FALSE(rig.gsm.IsBusy());
  }
}

TEST(GsmSms, ListsReadsAndDeletesStoredMessages) {
  for (const char* name : kFamilies) {
    SCOPED_TRACE(name);
    Rig rig(Named(name));
    ASSERT_TRUE(rig.OpenAndInit());
    rig.gsm.SetMemoryRead("SM");
    vx::sim::Phone& phone = rig.device.GetPhone();
    const std::u16string texts[] = {u"unread", u"read", u"unsent", u"sent"};
    for (int status = 0; status < 4; ++status)
      ASSERT_EQ(phone.StoreText("SM", status, u"+4917011", texts[status]), status + 1);

    std::vector<Listed> listed;
    bool ended = false;
    rig.gsm.SetOnSmsListItem([&](vx::Object*, const std::string& mem, int idx, TvxPduSms* sms) {
      if (!sms) {
        ended = mem.empty() && idx == 0;
        return;
      }
      EXPECT_EQ(mem, "SM");
      listed.push_back({idx, rig.gsm.LastSmsStatus(), sms->Text()});
    });
    // Unread last: listing them marks them read.
    for (const TSmsStatus status : {ssRead, ssUnSent, ssSent, ssUnRead}) {
      SCOPED_TRACE(status);
      listed.clear();
      rig.gsm.SmsList(true, status);
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].index, status + 1);
      EXPECT_EQ(listed[0].status, status);
      EXPECT_EQ(listed[0].text, texts[status]);
      EXPECT_FALSE(ended);
    }
    EXPECT_EQ(rig.TimesSent("AT+CMGL=0\r"), 1);
    listed.clear();
    rig.gsm.SmsList(false, ssAll);
    ASSERT_TRUE(rig.WaitFor([&] { return ended; }));
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].status, 1);  // read now
    EXPECT_FALSE(rig.gsm.IsBusy());

    EXPECT_EQ(rig.gsm.SmsGetText(3), u"unsent");
    EXPECT_EQ(rig.gsm.LastSmsStatus(), 2);
    rig.gsm.UpdateMemoryState();
    EXPECT_EQ(rig.gsm.MemReadUsed(), 4);
    // Another location than the one just read: only it goes.
    EXPECT_TRUE(rig.gsm.SmsDelete(2));
    std::vector<int> left;
    for (const auto& [index, sms] : phone.Messages("SM")) left.push_back(index);
    EXPECT_EQ(left, (std::vector<int>{1, 3, 4}));
    // A failed read gives an empty message, never the one read before.
    EXPECT_TRUE(rig.gsm.SmsGet(2).IsEmpty());
    EXPECT_TRUE(rig.gsm.SmsGet(17).IsEmpty());
    EXPECT_FALSE(rig.gsm.SmsDelete(999));
    rig.gsm.UpdateMemoryState();
    EXPECT_EQ(rig.gsm.MemReadUsed(), 3);
  }
}

// The queued read, delete, send, health query and radio cycle, for a caller
// that never waits: each says its end, the read hands over what it read and
// nothing when it failed.
TEST(GsmSms, QueuedReadDeleteAndSendEachEndWithoutAWait) {
  int cycled = 0;
  for (const char* name : kFamilies) {
    SCOPED_TRACE(name);
    Rig rig(Named(name));
    ASSERT_TRUE(rig.OpenAndInit());
    rig.gsm.SetMemoryRead("SM");
    vx::sim::Phone& phone = rig.device.GetPhone();
    ASSERT_EQ(phone.StoreText("SM", 0, u"+4917011", u"first"), 1);
    ASSERT_EQ(phone.StoreText("SM", 0, u"+4917011", u"second"), 2);
    std::vector<std::pair<TvxGsmState, TvxSequenceEnd>> ends;
    std::u16string readText;
    rig.gsm.SetOnSequenceEnd([&](vx::Object*, TvxGsmState s, TvxSequenceEnd e) {
      ends.emplace_back(s, e);
      if (s == gsSmsRead) readText = rig.gsm.PduSms().IsEmpty() ? u"-" : rig.gsm.PduSms().Text();
    });
    const auto run = [&](const std::function<void()>& start) {
      ends.clear();
      start();
      EXPECT_TRUE(rig.WaitFor([&] { return !ends.empty(); }));
      EXPECT_FALSE(rig.gsm.IsBusy());
      return ends.empty() ? std::pair<TvxGsmState, TvxSequenceEnd>{gsIdle, seStopped} : ends[0];
    };

    EXPECT_EQ(run([&] { rig.gsm.SmsReadQueued(2); }), std::pair(gsSmsRead, seFinished));
    EXPECT_EQ(readText, u"second");
    EXPECT_EQ(rig.gsm.LastSmsStatus(), 0);
    // An empty location: never the message read before.
    run([&] { rig.gsm.SmsReadQueued(17); });
    EXPECT_EQ(readText, u"-");

    EXPECT_EQ(run([&] { rig.gsm.SmsDeleteQueued(1); }), std::pair(gsSmsDelete, seFinished));
    std::vector<int> left;
    for (const auto& [index, sms] : phone.Messages("SM")) left.push_back(index);
    EXPECT_EQ(left, std::vector<int>{2});
    EXPECT_EQ(run([&] { rig.gsm.SmsDeleteQueued(999); }).second, seError);

    rig.device.GetPhone().SetNextReference(7);
    EXPECT_EQ(run([&] { rig.gsm.SmsSend(u"+491701234567", ThreePartText(), false); }),
              std::pair(gsSmsSend, seFinished));
    ASSERT_EQ(rig.gsm.SmsSendParts().size(), 3u);
    EXPECT_EQ(rig.gsm.SmsSendParts()[2].fate, TvxSmsPartFate::Confirmed);
    EXPECT_EQ(rig.gsm.SmsSendParts()[2].ref, 9);
    ASSERT_TRUE(vx::sim::RunControl(phone, "send-error 500").ok);
    EXPECT_EQ(run([&] { rig.gsm.SmsSend(u"+491701234567", u"Hello", false); }),
              std::pair(gsSmsSend, seError));
    ASSERT_EQ(rig.gsm.SmsSendParts().size(), 1u);
    EXPECT_EQ(rig.gsm.SmsSendParts()[0].fate, TvxSmsPartFate::Refused);

    // The health asked afresh each time; the radio cycle puts a phone whose
    // radio went off back on the network, where it knows +CFUN.
    ASSERT_TRUE(vx::sim::RunControl(phone, "signal 17").ok);
    EXPECT_EQ(run([&] { rig.gsm.UpdateHealthQueued(); }), std::pair(gsHealth, seFinished));
    EXPECT_EQ(rig.gsm.SignalQuality(), 17);
    EXPECT_EQ(rig.gsm.NetworkRegistration(), 1);
    EXPECT_EQ(rig.gsm.OperatorName(), "Test Network");
    ASSERT_TRUE(vx::sim::RunControl(phone, "radio off").ok);
    EXPECT_EQ(run([&] { rig.gsm.UpdateHealthQueued(); }), std::pair(gsHealth, seFinished));
    EXPECT_EQ(rig.gsm.NetworkRegistration(), 0);
    EXPECT_FALSE(rig.gsm.Registered());
    EXPECT_EQ(rig.gsm.OperatorName(), "");
    const auto cycle = run([&] { rig.gsm.RadioCycleQueued(); });
    EXPECT_EQ(cycle.first, gsRadioCycle);
    cycled += cycle.second == seFinished;
    run([&] { rig.gsm.UpdateHealthQueued(); });
    EXPECT_EQ(rig.gsm.Registered(), cycle.second == seFinished);
  }
  EXPECT_GT(cycled, 0) << "no family knew +CFUN";
}

struct Received {
  std::string mem;
  int idx;
  std::u16string text;
  bool report;
  bool onMainThread;
};

// Each new-message mode: what the event carries, on the main thread.
// A queued operation started while another runs cuts that one short: it ends
// as a stopped one does, the new one is not handed the old line's reply, and the
// component is not left busy. The cut comes before the listing's first line went
// out, and after.
TEST(GsmSms, AnOperationStartedDuringAListingEndsIt) {
  for (const bool lineOut : {false, true}) {
    SCOPED_TRACE(lineOut ? "line out" : "line held back");
    Rig rig(Named("nokia-6230i"));
    ASSERT_TRUE(rig.OpenAndInit());
    ASSERT_EQ(rig.device.GetPhone().StoreText("SM", 0, u"+4917011", u"stored"), 1);
    rig.device.GetPhone().SetNextReference(42);
    bool ended = false;
    rig.gsm.SetOnSmsListItem([&](vx::Object*, const std::string& mem, int, TvxPduSms* sms) {
      if (!sms && mem.empty()) ended = true;
    });
    const size_t before = rig.sent.size();
    rig.gsm.SmsList(false, ssAll);
    if (lineOut) {
      ASSERT_TRUE(rig.WaitFor([&] { return rig.sent.size() > before; }));
    }
    ASSERT_TRUE(rig.gsm.IsBusy());
    EXPECT_EQ(rig.gsm.SmsSendWaitRefID(u"+491701234567", u"Hello", false), " 42");
    EXPECT_TRUE(ended) << "the listing cut short gave no end entry";
    EXPECT_EQ(rig.gsm.SequenceEnd(), seStopped);
    EXPECT_TRUE(rig.WaitFor([&] { return !rig.gsm.IsBusy(); })) << "left busy";
  }
}

TEST(GsmSms, EveryNewMessageModeReportsMessagesAndReports) {
  std::vector<const char*> names(std::begin(kFamilies), std::end(kFamilies));
  // And a device of no family: its driver text has report lines of its own.
  names.push_back("simcom-sim340");
  for (const char* name : names) {
    for (const TgsmNewSmsMode mode : {nsmNotifyOnly, nsmRead, nsmSkipSave}) {
      SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode));
      Rig rig(Named(name));
      rig.gsm.SetNewSmsMode(mode);
      ASSERT_TRUE(rig.OpenAndInit());
      std::vector<Received> received;
      rig.gsm.SetOnSmsReceived([&](vx::Object*, const std::string& mem, int idx, TvxPduSms* sms) {
        received.push_back({mem, idx, sms ? sms->Text() : u"", sms && sms->Report(),
                            vx::MainThread::IsMainThread()});
      });
      vx::sim::Phone& phone = rig.device.GetPhone();
      ASSERT_TRUE(phone.DeliverSms(u"+4917012345", u"first").ok);
      const vx::sim::Delivery second = phone.DeliverSms(u"+4917012345", u"second");
      ASSERT_TRUE(second.ok);
      ASSERT_TRUE(rig.WaitFor([&] { return received.size() >= 2; }));
      EXPECT_TRUE(received[0].onMainThread);
      if (mode == nsmSkipSave) {
        EXPECT_EQ(received[1].mem, "");
        EXPECT_EQ(received[1].idx, 0);
      } else {
        EXPECT_EQ(std::make_pair(received[1].mem, received[1].idx),
                  Reported(second.memory, second.index));
      }
      if (mode == nsmNotifyOnly) {
        EXPECT_EQ(received[1].text, u"");
      } else {
        EXPECT_EQ(received[0].text, u"first");
        EXPECT_EQ(received[1].text, u"second");
      }
      // A status report comes the way the profile routes it: stored and
      // announced, or delivered directly and confirmed.
      ASSERT_FALSE(rig.gsm.SmsSendWaitRefID(u"+4917012345", u"report me", true).empty());
      const vx::sim::Delivery report = phone.DeliverStatusReport(phone.Sent().back().ref);
      ASSERT_TRUE(report.ok) << report.error;
      ASSERT_TRUE(rig.WaitFor([&] { return received.size() >= 3; }));
      if (report.memory.empty() || mode == nsmRead) {
        EXPECT_TRUE(received[2].report);
      } else {
        EXPECT_EQ(received[2].mem, Reported(report.memory, report.index).first);
      }
    }
  }
}

// A thousand messages delivered back to back, some of them long: in each mode
// none is lost or doubled, they come in the order they were delivered, and the
// parts of the long ones join.
TEST(GsmSms, AStormOfMessagesArrivesWholeAndInOrder) {
  constexpr int kMessages = 1000;
  constexpr int kLongEvery = 100;    // every hundredth is a three-part message
  constexpr int kReportEvery = 100;  // and a status report comes between them
  for (const char* name : {"nokia-6230i", "siemens-mc35i", "huawei-e220"}) {
    for (const TgsmNewSmsMode mode : {nsmNotifyOnly, nsmRead, nsmSkipSave}) {
      SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode));
      vx::sim::Profile profile = Named(name);
      // Room for them all; the Nokia keeps its small SIM, numbered before the phone.
      if (profile.simCapacity > 20 || profile.driver != "Nokia 6230i") profile.simCapacity = 1200;
      profile.phoneCapacity = 1200;
      Rig rig(profile);
      rig.gsm.SetNewSmsMode(mode);
      // The pause a real device needs would only stretch the storm.
      rig.gsm.SetLineGap(0);
      ASSERT_TRUE(rig.OpenAndInit());

      std::vector<std::pair<std::string, int>> locations;
      std::vector<std::u16string> texts;
      std::vector<int> reports;
      vx::SmsAssembly assembly;
      rig.gsm.SetOnSmsReceived([&](vx::Object*, const std::string& mem, int idx, TvxPduSms* sms) {
        if (sms && sms->Report()) {
          reports.push_back(sms->RefId());
          return;
        }
        locations.emplace_back(mem, idx);
        if (!sms) return;
        vx::SmsAssembly::Part part;
        part.sms = *sms;
        const auto added = assembly.Add(std::move(part));
        if (added.message) texts.push_back(added.message->Text());
      });

      std::vector<std::u16string> sent;
      std::vector<std::pair<std::string, int>> stored, storedReports;
      std::vector<int> reportsSent;
      vx::sim::Phone& phone = rig.device.GetPhone();
      for (int i = 0; i < kMessages; ++i) {
        std::u16string text = u"storm " + vx::Utf8ToUtf16(std::to_string(i));
        if (i % kLongEvery == 0) text += u" " + ThreePartText();
        const vx::sim::Delivery d = phone.DeliverSms(u"+4917012345", text);
        ASSERT_TRUE(d.ok) << d.error;
        sent.push_back(text);
        stored.emplace_back(d.memory, d.index);
        if (i % kReportEvery == kReportEvery / 2) {
          const vx::sim::Delivery r = phone.DeliverStatusReport(i & 0xFF, 0);
          ASSERT_TRUE(r.ok) << r.error;
          reportsSent.push_back(i & 0xFF);
          if (!r.memory.empty()) storedReports.push_back(Reported(r.memory, r.index));
        }
      }
      const size_t parts = kMessages + 2 * (kMessages / kLongEvery);
      const size_t all = parts + reportsSent.size();
      ASSERT_TRUE(rig.WaitFor([&] { return locations.size() + reports.size() >= all; }, 120000))
          << locations.size();
      vx::SleepProcessing(50);  // nothing more comes
      ASSERT_EQ(locations.size() + reports.size(), all);
      if (mode == nsmNotifyOnly) {
        // A stored report is announced by where it went, like a message; one
        // the phone routes on comes whole.
        std::vector<std::pair<std::string, int>> reportLocations;
        for (auto it = locations.begin(); it != locations.end();) {
          const auto shown = Reported(it->first, it->second);
          if (std::find(storedReports.begin(), storedReports.end(), shown) != storedReports.end()) {
            reportLocations.push_back(shown);
            it = locations.erase(it);
          } else {
            ++it;
          }
        }
        EXPECT_EQ(reportLocations, storedReports);
        EXPECT_EQ(reports.size() + storedReports.size(), reportsSent.size());
        ASSERT_EQ(locations.size(), parts);
        // The last part of each message is where its delivery says it went.
        std::vector<std::pair<std::string, int>> lastParts;
        for (size_t i = 0, m = 0; m < stored.size(); ++m) {
          i += m % kLongEvery == 0 ? 3 : 1;
          lastParts.push_back(locations[i - 1]);
        }
        for (auto& location : stored) location = Reported(location.first, location.second);
        EXPECT_EQ(lastParts, stored);
      } else {
        ASSERT_EQ(locations.size(), parts);
        EXPECT_EQ(reports, reportsSent);
        EXPECT_TRUE(assembly.Pending().empty());
        EXPECT_EQ(texts, sent);
      }
    }
  }
}

}  // namespace
