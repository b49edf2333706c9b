// The message reply parsers, one table each.
#include <gtest/gtest.h>

#include <vxcommlib/gsm/vxgsm_parse.h>

namespace {

using vx::gsm::StoredSmsRecord;

// A field that holds no number.
constexpr std::nullopt_t kNone = std::nullopt;

void ExpectRecord(const std::optional<StoredSmsRecord>& got,
                  const std::optional<StoredSmsRecord>& expected) {
  // ASSERT leaves the helper on a presence mismatch, so the dereferences below only run when both
  // hold a record.
  ASSERT_EQ(got.has_value(), expected.has_value());
  if (!got) return;
  EXPECT_EQ(got->index, expected->index);
  EXPECT_EQ(got->status, expected->status);
  EXPECT_EQ(got->pdu, expected->pdu);
}

// Each reply is whole and may start with the echoed command. Zero length with no PDU, a bare OK, a
// +CMS ERROR or an empty string give no record. A non-numeric or empty status still gives a
// record, with the status empty.
TEST(SmsParse, ReadReply) {
  const struct {
    const char* reply;
    std::optional<StoredSmsRecord> record;
  } cases[] = {
      {"\r\n+CMGR: 1,,23\r\n0791AB\r\n\r\nOK\r\n", StoredSmsRecord{kNone, 1, "0791AB"}},
      {"\r\n+CMGR: 0,\"Bob\",23\r\n\r\n07\r\n\r\nOK\r\n", StoredSmsRecord{kNone, 0, "07"}},
      {"AT+CMGR=3\r\r\n+CMGR: 3,,5\r\n00\r\nOK\r\n", StoredSmsRecord{kNone, 3, "00"}},
      {"\r\n+CMGR: x,,23\r\n0791AB\r\n\r\nOK\r\n", StoredSmsRecord{kNone, kNone, "0791AB"}},
      {"\r\n+CMGR: ,,23\r\n0791AB\r\n\r\nOK\r\n", StoredSmsRecord{kNone, kNone, "0791AB"}},
      {"\r\n+CMGR: ,,0\r\n\r\nOK\r\n", std::nullopt},  // an empty slot
      {"\r\nOK\r\n", std::nullopt},
      {"\r\n+CMS ERROR: 321\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // PrintToString quotes the reply and escapes its \r\n, so a failure names the case.
    SCOPED_TRACE(testing::PrintToString(std::string(c.reply)));
    ExpectRecord(vx::gsm::ParseCmgr(c.reply), c.record);
  }
}

// Each text starts after the list header's prefix, with the index first and the status second. An
// index of 4294967296 (2^32) does not fit 32 bits and comes back empty, while the status is still
// read. Spaces around the PDU are dropped, and a missing PDU line gives an empty pdu.
TEST(SmsParse, ListEntry) {
  const struct {
    const char* text;
    StoredSmsRecord record;
  } cases[] = {
      {" 4,1,,23\r\n0791AB\r", {4, 1, "0791AB"}},
      {" 12,0,\"Bob, Jr\",23\r\n 0791 \r", {12, 0, "0791"}},
      {" x,2,,23\r\nAB\r", {kNone, 2, "AB"}},
      {" 4,x,,23\r\nAB\r", {4, kNone, "AB"}},
      {" 4294967296,1,,23\r\nAB\r", {kNone, 1, "AB"}},  // beyond 32 bits
      {" 4,1,,23\r", {4, 1, ""}},                       // no PDU line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    ExpectRecord(vx::gsm::ParseCmglItem(c.text), c.record);
  }
}

TEST(SmsParse, IndicationsDirectMessagesAndConfirmations) {
  const struct {
    const char* text;
    std::string memory;
    vx::gsm::Number index;
  } indications[] = {{" \"SM\",3", "SM", 3},
                     {" \"MT\", 25", "MT", 25},
                     {" \"SR\",x", "SR", kNone},
                     {" \"SM\"", "SM", kNone},
                     {"", "", kNone}};
  // The memory is the quoted name. A missing or non-numeric number after the comma, with or
  // without a space, gives kNone.
  for (const auto& c : indications) {
    const vx::gsm::SmsLocation got = vx::gsm::ParseCmti(c.text);
    EXPECT_EQ(got.memory, c.memory) << c.text;
    EXPECT_EQ(got.index, c.index) << c.text;
  }
  const std::pair<const char*, const char*> direct[] = {
      {" ,23\r\n07919471\r", "07919471"},
      {" \"+4917\",,23\r\n 0791 \r", "0791"},
      {" 25\r\n0006\r", "0006"},
      {" ,23\r", ""},
  };
  // The PDU is the line after the header, even when a quoted sender holds a comma. A header alone
  // gives "".
  for (const auto& [text, pdu] : direct) EXPECT_EQ(vx::gsm::ParseDirectPdu(text), pdu) << text;
  const std::pair<const char*, vx::gsm::Number> confirmations[] = {
      {" 12", 12}, {"7", 7}, {" 200,\"07/12/12,10:00:00+04\"", 200}, {" x", kNone}, {"", kNone}};
  // Only the leading number counts; anything after its comma is ignored.
  for (const auto& [text, ref] : confirmations) EXPECT_EQ(vx::gsm::ParseCmgs(text), ref) << text;
}

}  // namespace
