// Messages on the simulated phone: sending after the prompt, storing, listing,
// reading, deleting, and what the network delivers as +CNMI routes it.
#include <fstream>

#include <vxcommlib/pdu/vxgsmpdu.h>
#include "sim/vxsim_p.h"
#include "sim_fixture.h"

namespace {

using vxtest::SimPhone;

// Builds a message-submit PDU with the library codec from a number and text; the true flag sets
// the codec's confirm option, and later tests show it as reportRequested on the phone's side and
// as the trigger for status reports.
std::string Submit(std::u16string_view number, std::u16string_view text, bool report = false) {
  TvxPduSms sms(false);
  sms.SetPhone(number);
  sms.SetConfirm(report);
  sms.SetText(text);
  return sms.GetAsPDU();
}

// The AT+CMGS length counts TPDU octets only, so the hex string is halved and the one
// service-centre octet at the front is dropped: a 40-character PDU gives 20 octets and the length
// "19".
std::string Length(const std::string& pdu) {
  return std::to_string(pdu.size() / 2 - 1);
}

// The PDU that follows a "+CMGR:", "+CMGL:", "+CMT:" or "+CDS:" line.
std::string PduAfter(const std::string& reply, const std::string& header) {
  // With no header the result is empty, which TextOf then decodes and the comparison fails on.
  const size_t at = reply.find(header);
  if (at == std::string::npos) return {};
  // The PDU is the line after the header's own line, so the search starts at the header and skips
  // the first CRLF after it.
  const size_t start = reply.find("\r\n", at) + 2;
  return reply.substr(start, reply.find("\r\n", start) - start);
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Searching again from one past each hit also counts overlapping occurrences; the tests only
  // count headers, which never overlap.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Decodes with the codec constructed with true, as the tests here do for PDUs the phone received
// or stored as received.
std::u16string TextOf(const std::string& pdu) {
  TvxPduSms sms(true);
  sms.SetAsPDU(pdu);
  return sms.Text();
}

// References start at 1 on a fresh phone, grow by one per accepted part and wrap from 255 to 0.
TEST(Sms, SendAnswersWithAGrowingReference) {
  SimPhone phone("generic");
  const std::string pdu = Submit(u"+4912345", u"Hello", true);
  EXPECT_EQ(phone.At("AT+CMGS=" + Length(pdu)), "\r\n> ");
  EXPECT_EQ(phone.Send(pdu + "\x1a"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  // The second send opens a new prompt; the following Send supplies its PDU.
  phone.At("AT+CMGS=" + Length(pdu));
  // Lower-case hex and line breaks inside the PDU are taken too.
  std::string lower = pdu;
  // The cast through unsigned char keeps tolower defined for every byte value.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(phone.Send(lower.substr(0, 10) + "\r\n" + lower.substr(10) + "\x1a"),
            "\r\n+CMGS: 2\r\n\r\nOK\r\n");
  ASSERT_EQ(phone.phone.Sent().size(), 2u);
  EXPECT_EQ(phone.phone.Sent()[0].number, u"4912345");
  EXPECT_EQ(phone.phone.Sent()[0].text, u"Hello");
  EXPECT_TRUE(phone.phone.Sent()[0].reportRequested);
  // The numbers the phone keeps carry no "+"; SentLine puts it back for the international type and
  // adds the reference before the text.
  EXPECT_EQ(vx::sim::SentLine(phone.phone.Sent()[0]), "sent +4912345 1 Hello");

  // Forcing the counter to 255 shows the wrap: that send gets 255, the next 0.
  phone.phone.SetNextReference(255);
  phone.At("AT+CMGS=" + Length(pdu));
  EXPECT_EQ(phone.Send(pdu + "\x1a"), "\r\n+CMGS: 255\r\n\r\nOK\r\n");
  phone.At("AT+CMGS=" + Length(pdu));
  EXPECT_EQ(phone.Send(pdu + "\x1a"), "\r\n+CMGS: 0\r\n\r\nOK\r\n");

  // With echo on the PDU comes back as typed, the Ctrl-Z not.
  phone.At("ATE1");
  // Echo returns the typed line with its CR before the prompt; Send is used because At would send
  // its own CR.
  EXPECT_EQ(phone.Send("AT+CMGS=" + Length(pdu) + "\r"), "AT+CMGS=" + Length(pdu) + "\r\r\n> ");
  // The PDU is echoed as typed, but the Ctrl-Z that ends it is not.
  EXPECT_EQ(phone.Send(pdu + "\x1a"), pdu + "\r\n+CMGS: 1\r\n\r\nOK\r\n");
}

TEST(Sms, ReportsEverySentPartAsOneLine) {
  SimPhone phone("generic");
  std::vector<std::string> lines;
  // The callback runs once per accepted part, in sending order, so lines collects exactly what a
  // later "sent" control query lists.
  phone.phone.SetOnSent([&](const vx::sim::SentSms& s) { lines.push_back(vx::sim::SentLine(s)); });
  // The codec writes every number as international; a national one (type 81)
  // is shown without "+".
  std::string national = Submit(u"12345", u"two\nlines \\ and\r");
  // Turns the destination's type 91 into 81 by rewriting the first "0591" in the hex, which this
  // PDU has at the address.
  national.replace(national.find("0591"), 4, "0581");
  for (const std::string& pdu : {national, Submit(u"+4912345", u"next")}) {
    phone.At("AT+CMGS=" + Length(pdu));
    phone.Send(pdu + "\x1a");
  }
  // A refused part is not reported.
  phone.phone.SetSendError(500);
  const std::string refused = Submit(u"+4912345", u"refused");
  phone.At("AT+CMGS=" + Length(refused));
  EXPECT_EQ(phone.Send(refused + "\x1a"), "\r\n+CMS ERROR: 500\r\n");
  // Newline and CR in the text are written as backslash escapes and a backslash is doubled, so
  // each part stays on one line; the refused part got no reference and no line.
  EXPECT_EQ(lines, (std::vector<std::string>{"sent 12345 1 two\\nlines \\\\ and\\r",
                                             "sent +4912345 2 next"}));
  // Asked later, the phone lists the same lines, in one answer.
  EXPECT_EQ(vx::sim::RunControl(phone.phone, "sent").message,
            "ok sent 2\n" + lines[0] + "\n" + lines[1]);
}

TEST(Sms, SendRefusesWhatAPhoneRefuses) {
  // The length in each case below is wrong for its PDU, or the PDU is one the phone must refuse;
  // every case is expected to draw 304 after the prompt.
  const std::string good = Submit(u"+4912345", u"Hello");
  TvxPduSms deliver(true);
  deliver.SetPhone(u"+4912345");
  deliver.SetText(u"Hello");
  const std::string deliverPdu = deliver.GetAsPDU();
  struct Case {
    const char* what;
    std::string length;
    std::string pdu;
  };
  // Length(good) is good.size()/2 - 1, so good.size()/2 is one octet too many and good.size()/2 -
  // 2 one too few; 280 hex zeros are 140 octets, matched by the length plus 139.
  const Case cases[] = {
      {"length one too many", std::to_string(good.size() / 2), good},
      {"length one too few", std::to_string(good.size() / 2 - 2), good},
      {"odd digit count", Length(good), good + "0"},
      {"not hex", Length(good), good.substr(0, good.size() - 2) + "ZZ"},
      {"user data longer than a message", std::to_string(good.size() / 2 + 139),
       good + std::string(280, '0')},
      {"user data cut off", std::to_string(good.size() / 2 - 2), good.substr(0, good.size() - 2)},
      {"a received message", Length(deliverPdu), deliverPdu},
      {"nothing", "1", ""},
      {"service centre overruns", "5", "0F11000B91"},
  };
  // One phone serves every case, so each refusal must also leave it out of prompt mode for the
  // next AT+CMGS.
  SimPhone phone("generic");
  for (const Case& c : cases) {
    ASSERT_EQ(phone.At("AT+CMGS=" + c.length), "\r\n> ") << c.what;
    EXPECT_EQ(phone.Send(c.pdu + "\x1a"), "\r\n+CMS ERROR: 304\r\n") << c.what;
  }
  // These lengths are refused at the command itself, before any prompt: zero, too large, not a
  // number and absent.
  for (const char* length : {"0", "165", "x", ""})
    EXPECT_EQ(phone.At(std::string("AT+CMGS=") + length), "\r\n+CMS ERROR: 304\r\n") << length;
  // Nothing refused above may reach the list of sent parts.
  EXPECT_TRUE(phone.phone.Sent().empty());

  // Escape cancels; the network refusing is a numbered error too.
  phone.At("AT+CMGS=" + Length(good));
  // Escape part-way through the PDU abandons it and answers OK, sending nothing.
  EXPECT_EQ(phone.Send(good.substr(0, 6) + "\x1b"), "\r\nOK\r\n");
  // A set send error stands in for the network's refusal and lasts until it is reset with 0.
  phone.phone.SetSendError(500);
  phone.At("AT+CMGS=" + Length(good));
  EXPECT_EQ(phone.Send(good + "\x1a"), "\r\n+CMS ERROR: 500\r\n");
  phone.phone.SetSendError(0);
  // After SetPin the phone refuses AT+CMGS itself with 311, with no prompt.
  phone.phone.SetPin("1111");
  EXPECT_EQ(phone.At("AT+CMGS=" + Length(good)), "\r\n+CMS ERROR: 311\r\n");
  EXPECT_TRUE(phone.phone.Sent().empty());
}

// Every message-submit PDU captured from real devices, that an independent
// decoder takes, is accepted with its own length.
TEST(Sms, SendAcceptsRealSubmitPdus) {
  // The corpus is scanned line by line for a "pdu" key instead of being parsed as JSON; lines
  // without one are skipped.
  std::ifstream in(VX_PDU_CORPUS);
  ASSERT_TRUE(in) << VX_PDU_CORPUS;
  SimPhone phone("generic");
  std::string line;
  int tried = 0;
  while (std::getline(in, line)) {
    const size_t at = line.find("\"pdu\": \"");
    if (at == std::string::npos) continue;
    // Eight is the length of the quoted key, colon, space and opening quote that precede the hex.
    const size_t start = at + 8;
    const std::string pdu = line.substr(start, line.find('"', start) - start);
    // Only lines typed Submit and carrying no error key are counted and checked; other PDUs are
    // still sent to close the prompt.
    const bool submit = line.find("\"type\": \"Submit\"") != std::string::npos &&
                        line.find("\"error\"") == std::string::npos;
    const auto octets = vx::sim::HexOctets(pdu);
    // A PDU that is not hex, or whose TPDU length is not positive, is offered length 1 so the
    // command still gets a prompt or a refusal.
    const int length = octets ? vx::sim::TpduLength(*octets) : -1;
    const std::string reply = phone.At("AT+CMGS=" + std::to_string(length > 0 ? length : 1));
    // A refused command leaves no prompt open, so nothing must be sent after it.
    if (reply != "\r\n> ") continue;
    const std::string result = phone.Send(pdu + "\x1a");
    if (submit) {
      ++tried;
      EXPECT_NE(result.find("+CMGS: "), std::string::npos) << pdu;
    }
  }
  // Guards against an empty or mismatched corpus letting the loop pass without checking anything.
  EXPECT_GT(tried, 0);
}

TEST(Sms, ALongStoredTextKeepsEveryPart) {
  std::u16string text;
  while (text.size() < 400) text += u"long stored text ";
  // A received status is stored with deliver PDUs and an unsent one with submit PDUs, so the
  // decoder's flag follows the status.
  for (const int status : {vx::sim::smsRecRead, vx::sim::smsStoUnsent}) {
    SCOPED_TRACE(status);
    SimPhone phone("generic");
    std::vector<int> indexes;
    // StoreText returns the first index and fills indexes with the location of each part.
    EXPECT_EQ(phone.phone.StoreText("SM", status, u"+4911", text, &indexes), 1);
    EXPECT_EQ(indexes, (std::vector<int>{1, 2, 3}));
    std::u16string joined;
    int ref = -1;
    for (const auto& [index, sms] : phone.phone.Messages("SM")) {
      TvxPduSms part(status == vx::sim::smsRecRead);
      part.SetAsPDU(sms.pdu);
      // The parts sit at locations 1 to 3 in order on the fresh memory, so each part number equals
      // its location.
      EXPECT_EQ(part.PartNumber(), index);
      EXPECT_EQ(part.PartCount(), 3);
      // All parts must share the concatenation reference of the first one.
      if (ref < 0) ref = part.PartId();
      EXPECT_EQ(part.PartId(), ref);
      joined += part.Text();
    }
    EXPECT_EQ(joined, text);
  }
}

TEST(Sms, StoresListsReadsAndDeletes) {
  SimPhone phone("generic");
  // StoreText returns the location it filled, the first free one in turn.
  EXPECT_EQ(phone.phone.StoreText("SM", vx::sim::smsRecUnread, u"+4911", u"first"), 1);
  EXPECT_EQ(phone.phone.StoreText("SM", vx::sim::smsRecUnread, u"+4922", u"second"), 2);
  EXPECT_EQ(phone.phone.StoreText("SM", vx::sim::smsRecRead, u"+4933", u"third"), 3);
  const std::string draft = Submit(u"+4944", u"draft");
  EXPECT_EQ(phone.At("AT+CMGW=" + Length(draft)), "\r\n> ");
  // A written draft takes location 4 with status stored unsent.
  EXPECT_EQ(phone.Send(draft + "\x1a"), "\r\n+CMGW: 4\r\n\r\nOK\r\n");
  // Each of the three memories reports 4 used of 20.
  EXPECT_EQ(phone.At("AT+CPMS?"), "\r\n+CPMS: \"SM\",4,20,\"SM\",4,20,\"SM\",4,20\r\n\r\nOK\r\n");

  // In PDU mode status 0 lists unread, 1 read, 2 unsent, 3 sent and 4 all.
  const std::string unread = phone.At("AT+CMGL=0");
  EXPECT_EQ(TextOf(PduAfter(unread, "+CMGL: 1,0,,")), u"first");
  EXPECT_EQ(TextOf(PduAfter(unread, "+CMGL: 2,0,,")), u"second");
  EXPECT_EQ(unread.find("+CMGL: 3"), std::string::npos);
  // Listing marks them read.
  EXPECT_EQ(phone.At("AT+CMGL=0"), "\r\nOK\r\n");
  const std::string read = phone.At("AT+CMGL=1");
  EXPECT_NE(read.find("+CMGL: 1,1,,"), std::string::npos);
  EXPECT_NE(read.find("+CMGL: 3,1,,"), std::string::npos);
  EXPECT_EQ(read.find("+CMGL: 4"), std::string::npos);
  const std::string all = phone.At("AT+CMGL=4");
  EXPECT_NE(all.find("+CMGL: 4,2,,"), std::string::npos);
  // Position 2 means the draft's header is the first line, right after the leading CRLF.
  EXPECT_EQ(phone.At("AT+CMGL=2").find("+CMGL: 4,2,,"), 2u);
  // 5 is past the last status and is refused with 302.
  EXPECT_EQ(phone.At("AT+CMGL=5"), "\r\n+CMS ERROR: 302\r\n");

  const std::string one = phone.At("AT+CMGR=3");
  // Reading a message gives its status, read here, as the first field after "+CMGR: ".
  EXPECT_EQ(one.rfind("\r\n+CMGR: 1,,", 0), 0u);
  EXPECT_EQ(TextOf(PduAfter(one, "+CMGR:")), u"third");
  EXPECT_EQ(phone.At("AT+CMGD=3"), "\r\nOK\r\n");
  EXPECT_EQ(phone.At("AT+CMGR=3"), "\r\n+CMS ERROR: 321\r\n");
  // Deleting an empty location within range still answers OK; only 21, past the 20 locations,
  // draws 321.
  EXPECT_EQ(phone.At("AT+CMGD=3"), "\r\nOK\r\n");  // already empty
  EXPECT_EQ(phone.At("AT+CMGD=21"), "\r\n+CMS ERROR: 321\r\n");
  // Flag 1 sweeps the read ones, flag 4 everything.
  EXPECT_EQ(phone.At("AT+CMGD=1,1"), "\r\nOK\r\n");
  EXPECT_EQ(phone.phone.Messages("SM").size(), 1u);
  EXPECT_EQ(phone.phone.Messages("SM")[0].second.status, vx::sim::smsStoUnsent);
  EXPECT_EQ(phone.At("AT+CMGD=1,4"), "\r\nOK\r\n");
  EXPECT_TRUE(phone.phone.Messages("SM").empty());
}

// The delete flags against a memory holding one message of each status: 0 the
// index alone, 1 the read, 2 the read and sent, 3 the read, sent and unsent,
// 4 all; the index is ignored under a flag.
TEST(Sms, DeleteFlagsSweepByStatus) {
  // Each case starts a new phone so every flag meets the same four messages.
  const struct {
    const char* line;
    std::vector<int> left;  // locations still filled: 1 unread, 2 read, 3 unsent, 4 sent
  } cases[] = {
      {"AT+CMGD=3", {1, 2, 4}}, {"AT+CMGD=4,0", {1, 2, 3}}, {"AT+CMGD=4,1", {1, 3, 4}},
      {"AT+CMGD=1,2", {1, 3}},  {"AT+CMGD=1,3", {1}},       {"AT+CMGD=1,4", {}},
  };
  for (const auto& c : cases) {
    SimPhone phone("generic");
    // Statuses are stored in order, so unread lands at 1, read at 2, unsent at 3 and sent at 4.
    for (const int status :
         {vx::sim::smsRecUnread, vx::sim::smsRecRead, vx::sim::smsStoUnsent, vx::sim::smsStoSent})
      ASSERT_GT(phone.phone.StoreText("SM", status, u"+4911", u"x"), 0);
    EXPECT_EQ(phone.At(c.line), "\r\nOK\r\n") << c.line;
    std::vector<int> left;
    for (const auto& [index, sms] : phone.phone.Messages("SM")) left.push_back(index);
    EXPECT_EQ(left, c.left) << c.line;
  }
}

TEST(Sms, DeliveryFollowsCnmi) {
  struct Case {
    const char* cnmi;
    const char* announced;  // start of what the phone says
    bool stored;
  };
  // The first number is the +CNMI mode, the second how new messages are routed.
  const Case cases[] = {
      {"AT+CNMI=2,1", "\r\n+CMTI: \"SM\",1\r\n", true},
      {"AT+CNMI=1,2", "\r\n+CMT: ,", false},
      {"AT+CNMI=2,3", "\r\n+CMTI: \"SM\",1\r\n", true},  // no class 3: stored
      {"AT+CNMI=2,0", "", true},
      {"AT+CNMI=0,1", "", true},  // held back by mode 0
  };
  for (const Case& c : cases) {
    SimPhone phone("generic");
    EXPECT_EQ(phone.At(c.cnmi), "\r\nOK\r\n");
    const vx::sim::Delivery d = phone.phone.DeliverSms(u"+4912345", u"Hi there");
    EXPECT_TRUE(d.ok) << c.cnmi;
    const std::string said = phone.Take();
    // rfind with position 0 tests that said starts with announced.
    EXPECT_EQ(said.rfind(c.announced, 0), 0u) << c.cnmi << ": " << said;
    // An empty announcement means the phone must say nothing at all.
    if (std::string(c.announced).empty()) {
      EXPECT_EQ(said, "") << c.cnmi;
    }
    EXPECT_EQ(phone.phone.Messages("SM").size(), c.stored ? 1u : 0u) << c.cnmi;
    if (!c.stored) {
      EXPECT_EQ(TextOf(PduAfter(said, "+CMT:")), u"Hi there");
    }
  }

  // Mode 0 keeps the indication until the host asks for them.
  SimPhone held("generic");
  held.At("AT+CNMI=0,1");
  held.phone.DeliverSms(u"+4912345", u"later");
  // Switching from mode 0 to mode 2 releases the held indication right after the OK.
  EXPECT_EQ(held.At("AT+CNMI=2,1"), "\r\nOK\r\n\r\n+CMTI: \"SM\",1\r\n");

  // A long text arrives as concatenated parts.
  SimPhone longer("generic");
  longer.At("AT+CNMI=2,1");
  // 200 characters arrive as two parts at locations 1 and 2; the returned index is the last
  // part's.
  EXPECT_EQ(longer.phone.DeliverSms(u"+4912345", std::u16string(200, u'x')).index, 2);
  EXPECT_EQ(longer.Take(), "\r\n+CMTI: \"SM\",1\r\n\r\n+CMTI: \"SM\",2\r\n");

  // Full memory: the message is lost, and the caller told so.
  SimPhone full("generic");
  // Twenty stored messages fill the 20 locations the memory reports.
  for (int i = 0; i < 20; ++i) full.phone.StoreText("SM", vx::sim::smsRecRead, u"1", u"x");
  EXPECT_FALSE(full.phone.DeliverSms(u"+4912345", u"no room").ok);
}

TEST(Sms, DirectMessagesWantAnAcknowledgementUnderPhase2Plus) {
  SimPhone phone("siemens-mc35i");
  // AT+CSMS=1 selects phase 2+, under which a message routed directly with +CMT awaits AT+CNMA.
  phone.At("AT+CSMS=1");
  phone.At("AT+CNMI=1,2,2,1");
  phone.phone.DeliverSms(u"+4912345", u"ack me");
  EXPECT_EQ(phone.Take().rfind("\r\n+CMT: ,", 0), 0u);
  EXPECT_EQ(phone.At("AT+CNMA=0"), "\r\nOK\r\n");
  // The second acknowledgement has nothing pending and draws 340.
  EXPECT_EQ(phone.At("AT+CNMA"), "\r\n+CMS ERROR: 340\r\n");
  // A phone whose driver has no acknowledgement line does not know the command.
  SimPhone nokia("nokia-6230i");
  EXPECT_EQ(nokia.At("AT+CNMA"), "\r\nERROR\r\n");
}

// Without the acknowledgement in time the phone answers the network itself and
// routes nothing more to the line: later messages are stored, unannounced.
TEST(Sms, AnOverdueAcknowledgementTurnsDirectRoutingOff) {
  const struct {
    // A timeout of 0 keeps the phone's own default, kAcknowledgementTimeoutMs.
    uint32_t timeout;  // 0: the phone's own
    uint32_t waited;
    bool inTime;
  } cases[] = {
      {500, 499, true},
      {500, 500, false},
      {0, vx::sim::kAcknowledgementTimeoutMs - 1, true},
      {0, vx::sim::kAcknowledgementTimeoutMs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.timeout << " " << c.waited);
    // Adding waited carries the 32-bit clock past its top, so the phone must measure elapsed time
    // across the wrap.
    uint32_t now = 4294967000u;  // the clock wraps meanwhile
    SimPhone phone("siemens-mc35i");
    phone.phone.SetClock([&now] { return now; });
    if (c.timeout != 0) phone.phone.SetAcknowledgementTimeout(c.timeout);
    phone.At("AT+CSMS=1");
    phone.At("AT+CNMI=1,2,2,1");
    ASSERT_TRUE(phone.phone.DeliverSms(u"+4912345", u"ack me").ok);
    EXPECT_EQ(phone.Take().rfind("\r\n+CMT: ,", 0), 0u);
    // Waiting exactly the timeout already counts as late; one millisecond less is in time.
    now += c.waited;
    EXPECT_EQ(phone.phone.PendingAcknowledgements(), c.inTime ? 1 : 0);
    EXPECT_EQ(phone.At("AT+CNMA=0"), c.inTime ? "\r\nOK\r\n" : "\r\n+CMS ERROR: 340\r\n");
    // When late, the phone turns direct routing of messages and reports off, seen as 0 in the
    // second and fourth fields.
    EXPECT_EQ(phone.At("AT+CNMI?"), c.inTime ? "\r\n+CNMI: 1,2,2,1,0\r\n\r\nOK\r\n"
                                             : "\r\n+CNMI: 1,0,2,0,0\r\n\r\nOK\r\n");
    const vx::sim::Delivery next = phone.phone.DeliverSms(u"+4912345", u"next");
    ASSERT_TRUE(next.ok);
    // An empty memory means the next message went directly to the line; when late it is stored,
    // with no announcement.
    EXPECT_EQ(next.memory.empty(), c.inTime);
    EXPECT_EQ(phone.Take().empty(), !c.inTime);
  }
}

TEST(Sms, StatusReportsFollowCnmi) {
  SimPhone phone("wavecom-modem");
  phone.At("AT+CSMS=1");
  // Report mode 2 stores the report in SR and announces it with +CDSI.
  phone.At("AT+CNMI=2,1,2,2");
  const std::string pdu = Submit(u"+4912345", u"report me", true);
  phone.At("AT+CMGS=" + Length(pdu));
  EXPECT_EQ(phone.Send(pdu + "\x1a"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  // DeliverStatusReport takes the reference the phone gave the sent part.
  const vx::sim::Delivery d = phone.phone.DeliverStatusReport(1);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(phone.Take(), "\r\n+CDSI: \"SR\",1\r\n");
  phone.At("AT+CPMS=\"SR\"");
  TvxPduSms report(true);
  report.SetAsPDU(PduAfter(phone.At("AT+CMGR=1"), "+CMGR:"));
  EXPECT_TRUE(report.Report());
  EXPECT_EQ(report.RefId(), 1);
  // The report's number comes without "+", as the phone keeps it.
  EXPECT_EQ(report.Phone(), u"4912345");

  phone.At("AT+CNMI=2,1,2,1");
  // Report mode 1 gives the report directly with +CDS, here with status 0x46.
  phone.phone.DeliverStatusReport(1, 0x46);
  const std::string direct = phone.Take();
  EXPECT_EQ(direct.rfind("\r\n+CDS: ", 0), 0u);
  report.SetAsPDU(PduAfter(direct, "+CDS:"));
  EXPECT_EQ(report.ReportStatus(), 0x46);

  phone.At("AT+CNMI=2,1,2,0");
  // With report mode 0 no report can be delivered and the call fails.
  EXPECT_FALSE(phone.phone.DeliverStatusReport(1).ok);
}

// A report can overtake the confirmation of its part: it comes, stored or on
// the line as +CNMI says, before the "+CMGS:" that gives the host the reference.
TEST(Sms, AnEarlyReportComesBeforeItsConfirmation) {
  SimPhone phone("wavecom-modem");
  phone.At("AT+CSMS=1");
  // Early reports give every part that asks for one a report with status 0x46 before its
  // confirmation.
  phone.phone.SetEarlyReports(0x46);
  const std::string asked = Submit(u"+4912345", u"report me", true);
  phone.At("AT+CNMI=2,1,2,2");
  phone.At("AT+CMGS=" + Length(asked));
  EXPECT_EQ(phone.Send(asked + "\x1a"), "\r\n+CDSI: \"SR\",1\r\n\r\n+CMGS: 1\r\n\r\nOK\r\n");

  phone.At("AT+CNMI=2,1,2,1");
  phone.At("AT+CMGS=" + Length(asked));
  const std::string direct = phone.Send(asked + "\x1a");
  EXPECT_EQ(direct.rfind("\r\n+CDS: ", 0), 0u) << direct;
  // The last 18 characters are exactly the +CMGS line with reference 2 and the OK after it.
  EXPECT_EQ(direct.substr(direct.size() - 18), "\r\n+CMGS: 2\r\n\r\nOK\r\n");
  TvxPduSms report(true);
  report.SetAsPDU(PduAfter(direct, "+CDS:"));
  EXPECT_EQ(report.RefId(), 2);
  EXPECT_EQ(report.ReportStatus(), 0x46);
  EXPECT_EQ(report.Phone(), u"4912345");

  // A part that asks for none gets none; nor does any once they are off.
  const std::string unasked = Submit(u"+4912345", u"no report");
  phone.At("AT+CMGS=" + Length(unasked));
  // The unasked part still takes the next reference, 3.
  EXPECT_EQ(phone.Send(unasked + "\x1a"), "\r\n+CMGS: 3\r\n\r\nOK\r\n");
  // With early reports off, a part that asks for one gets none.
  phone.phone.SetEarlyReports(std::nullopt);
  phone.At("AT+CMGS=" + Length(asked));
  EXPECT_EQ(phone.Send(asked + "\x1a"), "\r\n+CMGS: 4\r\n\r\nOK\r\n");
}

// Phones whose drivers read "MT" numbers past the SIM's size as phone memory:
// the message is in the phone memory, at that number minus the SIM's size.
TEST(Sms, NokiaNumbersMtSimFirst) {
  SimPhone phone("nokia-6230i");
  // The empty third field leaves its value unset; 2 as the last stores status reports.
  phone.At("AT+CNMI=2,1,,2");
  const vx::sim::Delivery d = phone.phone.DeliverSms(u"+4912345", u"combined");
  // The SIM holds 20, so the first phone-memory location is numbered 21 under "MT".
  EXPECT_EQ(phone.Take(), "\r\n+CMTI: \"MT\",21\r\n");
  EXPECT_EQ(d.index, 21);
  // The third memory shows 1 used of 170 while the SIM counts show none used.
  EXPECT_EQ(phone.At("AT+CPMS=\"SM\",\"SM\",\"MT\""), "\r\n+CPMS: 0,20,0,20,1,170\r\n\r\nOK\r\n");
  phone.At("AT+CPMS=\"ME\"");
  // Under "ME" the same message sits at 21 minus 20, location 1.
  EXPECT_EQ(TextOf(PduAfter(phone.At("AT+CMGR=1"), "+CMGR:")), u"combined");
}

TEST(Sms, NotificationsWaitWhileAMessageIsTyped) {
  SimPhone phone("generic");
  phone.At("AT+CNMI=2,1");
  const std::string pdu = Submit(u"+4912345", u"Hello");
  EXPECT_EQ(phone.At("AT+CMGS=" + Length(pdu)), "\r\n> ");
  // Both the message indication and the ring arrive while the prompt is open.
  phone.phone.DeliverSms(u"+4977", u"meanwhile");
  phone.phone.Ring(u"+4977");
  EXPECT_EQ(phone.Take(), "");
  // Held output follows the final OK in arrival order.
  EXPECT_EQ(phone.Send(pdu + "\x1a"),
            "\r\n+CMGS: 1\r\n\r\nOK\r\n\r\n+CMTI: \"SM\",1\r\n\r\nRING\r\n");
}

TEST(Sms, PhonesWithoutStorageStillSendAndKeepWhatArrives) {
  SimPhone phone("nokia-6120");
  // The storage and routing commands are unknown to this profile, so both give plain ERROR.
  EXPECT_EQ(phone.At("AT+CMGL=4"), "\r\nERROR\r\n");
  EXPECT_EQ(phone.At("AT+CNMI=2,1"), "\r\nERROR\r\n");
  const std::string pdu = Submit(u"+4912345", u"Hello");
  phone.At("AT+CMGS=" + Length(pdu));
  EXPECT_EQ(phone.Send(pdu + "\x1a"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  // The delivery succeeds unannounced and lands in the phone memory.
  EXPECT_TRUE(phone.phone.DeliverSms(u"+4912345", u"quiet").ok);
  EXPECT_EQ(phone.Take(), "");
  EXPECT_EQ(phone.phone.Messages("ME").size(), 1u);
}

// Every profile that stores messages plays the whole exchange a message
// program goes through: listing in each status, reading, sending with counting
// references, direct delivery with its acknowledgement, and status reports
// stored or given directly as far as its +CNMI range reaches.
TEST(Sms, EveryProfilePlaysEveryFlow) {
  for (const vx::sim::Profile& profile : vx::sim::Profiles()) {
    // Profiles without message storage answer AT+CPMS with ERROR, so they are skipped.
    if (!profile.smsStorage) continue;
    SCOPED_TRACE(profile.name);
    SimPhone phone(profile.name);
    // The first read memory is the one each profile offers and is selected before storing.
    const std::string memory = profile.readMemories.front();
    EXPECT_EQ(phone.At("AT+CPMS=\"" + memory + "\"").rfind("\r\n+CPMS: ", 0), 0u);
    const int statuses[] = {vx::sim::smsRecUnread, vx::sim::smsRecRead, vx::sim::smsStoUnsent,
                            vx::sim::smsStoSent};
    for (const int status : statuses)
      EXPECT_GT(phone.phone.StoreText(memory, status, u"+4912345",
                                      u"status " + std::u16string(1, u'0' + status)),
                0);
    // Unread last: listing it makes it read.
    for (const int status : {1, 2, 3, 0}) {
      const std::string listed = phone.At("AT+CMGL=" + std::to_string(status));
      EXPECT_EQ(TextOf(PduAfter(listed, "," + std::to_string(status) + ",,")),
                u"status " + std::u16string(1, u'0' + status))
          << listed;
    }
    EXPECT_EQ(phone.At("AT+CMGL=0"), "\r\nOK\r\n");
    const std::string all = phone.At("AT+CMGL=4");
    EXPECT_EQ(CountOf(all, "+CMGL: "), 4u) << all;
    // The first filled location holds the message stored first, status 0, now marked read.
    const int first = phone.phone.Messages(memory).front().first;
    EXPECT_EQ(TextOf(PduAfter(phone.At("AT+CMGR=" + std::to_string(first)), "+CMGR:")),
              u"status 0");

    const std::string pdu = Submit(u"+4912345", u"out", true);
    // A fresh phone numbers the two sends 1 and 2.
    for (const char* ref : {"1", "2"}) {
      EXPECT_EQ(phone.At("AT+CMGS=" + Length(pdu)), "\r\n> ");
      EXPECT_EQ(phone.Send(pdu + "\x1a"), std::string("\r\n+CMGS: ") + ref + "\r\n\r\nOK\r\n");
    }

    // Only a phone answering AT+CSMS=1 with full support is treated as phase 2+.
    const bool phase2Plus = phone.At("AT+CSMS=1") == "\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n";
    // cnmiMax[1] is the highest routing value; direct delivery needs 2.
    if (profile.cnmiMax[1] >= 2) {
      EXPECT_EQ(phone.At("AT+CNMI=2,2"), "\r\nOK\r\n");
      ASSERT_TRUE(phone.phone.DeliverSms(u"+4977", u"direct").ok);
      EXPECT_EQ(TextOf(PduAfter(phone.Take(), "+CMT:")), u"direct");
      // An acknowledgement is pending only under phase 2+ and with AT+CNMA known.
      if (phase2Plus && profile.cnma) {
        EXPECT_EQ(phone.phone.PendingAcknowledgements(), 1);
        EXPECT_EQ(phone.At("AT+CNMA"), "\r\nOK\r\n");
      }
      EXPECT_EQ(phone.phone.PendingAcknowledgements(), 0);
    }
    // Report mode 1 gives +CDS directly and higher modes store and announce with +CDSI; each
    // report is for reference 2, the last part sent.
    for (int ds = 1; ds <= profile.cnmiMax[3]; ++ds) {
      EXPECT_EQ(phone.At("AT+CNMI=2,1,0," + std::to_string(ds)), "\r\nOK\r\n");
      ASSERT_TRUE(phone.phone.DeliverStatusReport(2).ok) << ds;
      const std::string said = phone.Take();
      EXPECT_EQ(said.rfind(ds == 1 ? "\r\n+CDS: " : "\r\n+CDSI: ", 0), 0u) << ds << said;
    }
  }
}

}  // namespace
