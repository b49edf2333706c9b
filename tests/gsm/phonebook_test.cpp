// Phone book lists end to end through the simulated phone: every list type of
// a few profiles (plain and UCS-2 drivers, memory and range replies, call lists
// with their times), the reading's stop conditions and its handler, a device
// that refuses the character-set restore, writing and deleting.
#include <gtest/gtest.h>

#include "gsm_rig.h"
#include "select_driver.h"

namespace {

using vxtest::Rig;

const vx::sim::Profile& Named(const char* name) {
  return *vx::sim::FindProfile(name);
}

TDateTime At(int year, int month, int day, int hour, int minute) {
  TDateTime t = 0;
  EXPECT_TRUE(vx::TryEncodeDateTime({year, month, day, hour, minute, 0, 0}, t));
  return t;
}

// Reads the current list; true when OnPhoneListFinish came.
bool Read(Rig& rig) {
  bool finished = false;
  rig.gsm.SetOnPhoneListFinish([&](vx::Object*) { finished = true; });
  rig.gsm.PhoneBookRead();
  rig.WaitFor([&] { return finished || !rig.gsm.IsBusy(); }, 60000);
  rig.gsm.SetOnPhoneListFinish(nullptr);
  return finished;
}

struct Entry {
  int index;
  std::u16string number, caption;
  TDateTime time;
};

std::vector<Entry> Records(const TvxPhoneBook& book) {
  std::vector<Entry> out;
  for (int32_t i = 0; i < book.Count(); ++i) {
    const TvxPhoneRecord* r = book.GetPhoneItem(i);
    out.push_back({r->Index(), r->Phone(), r->Caption(), r->DateTime()});
  }
  return out;
}

bool operator==(const Entry& a, const Entry& b) {
  return a.index == b.index && a.number == b.number && a.caption == b.caption && a.time == b.time;
}

void PrintTo(const Entry& e, std::ostream* os) {
  *os << e.index << " " << vx::Utf16ToUtf8(e.number) << " " << vx::Utf16ToUtf8(e.caption) << " "
      << e.time;
}

// The device's list of a type holds two entries; the component reads
// them back with their names (in the character set the driver's read switches
// to: UCS-2, the PC code page, GSM codes) and, where the driver reads a time
// column, their times.
TEST(GsmPhoneBook, ReadsEveryListTypeOfEachProfile) {
  for (const char* name : {"nokia-6230i", "siemens-mc35i", "samsung-c120", "huawei-e220",
                           "nokia-7110", "wavecom-modem"}) {
    Rig rig(Named(name));
    ASSERT_TRUE(rig.OpenAndInit());
    for (const auto& [type, memory] : rig.gsm.PhoneBookTypes()) {
      SCOPED_TRACE(std::string(name) + " " + memory);
      vx::sim::Phone& phone = rig.device.GetPhone();
      ASSERT_TRUE(
          phone.WritePhoneBook(memory, 1, "+4930123", u"Zoë Müller", "2024/05/17,14:30:00"));
      ASSERT_TRUE(phone.WritePhoneBook(memory, 2, "0301234", u"Björn", "2023/12/31,23:59:00"));
      rig.gsm.SetPhoneListType(static_cast<TvxPhoneBookType>(type));
      ASSERT_TRUE(Read(rig));
      const int dateColumn =
          rig.gsm.Driver()
              ->GetSettings(rig.gsm.Driver()->IndexOfSetting(gsmPhoneBookMem, type))
              ->Data[3];
      const bool timed = dateColumn != 0;
      EXPECT_EQ(
          Records(rig.gsm.PhoneList()),
          (std::vector<Entry>{{1, u"+4930123", u"Zoë Müller", timed ? At(2024, 5, 17, 14, 30) : 0},
                              {2, u"0301234", u"Björn", timed ? At(2023, 12, 31, 23, 59) : 0}}));
      EXPECT_EQ(rig.gsm.PhoneList().GetPhoneItem(0)->ItemType(), type);
      EXPECT_EQ(rig.gsm.PhoneList().Used(), 2);
      EXPECT_GT(rig.gsm.PhoneList().Total(), 0);
      EXPECT_FALSE(rig.gsm.IsBusy());
    }
  }
}

// Reading stops at the total when the device gives no used count, at the used
// count when it does, and where the handler says. A device that reads ranges
// is read in blocks of 50 locations, and a handler hears of every record (and
// of every block without one); an old phone refuses the first block and is
// read one location at a time.
TEST(GsmPhoneBook, StopsAtTheTotalOrTheUsedCount) {
  struct Row {
    const char* profile;
    int filled;  // locations 1..filled, every other one
    int stopAt;  // the handler stops at this record; 0: never
    int progress;
    int used;
    int count;
    const char* lastLine;    // sent once
    const char* unsentLine;  // what would have come next
  };
  const Row rows[] = {
      // The memory reply gives 250 locations and no used count: all are read.
      {"siemens-mc35i", 250, 0, 250, 250, 250, "AT+CPBR=201,250", "AT+CPBR=251"},
      {"siemens-mc35i", 3, 0, 7, 3, 3, "AT+CPBR=201,250", "AT+CPBR=251"},
      // The memory reply says 3 of 250 are used: the third found ends it.
      {"nokia-6230i", 3, 0, 3, 3, 3, "AT+CPBR=1,50", "AT+CPBR=51,100"},
      // A stop inside a block keeps the records before it only.
      {"nokia-6230i", 250, 60, 60, 250, 60, "AT+CPBR=51,100", "AT+CPBR=101,150"},
      {"nokia-7110", 3, 0, 5, 3, 3, "AT+CPBR=5", "AT+CPBR=6"},
      {"nokia-7110", 250, 60, 60, 250, 60, "AT+CPBR=60", "AT+CPBR=61"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.profile) + " " + std::to_string(r.filled));
    Rig rig(Named(r.profile));
    ASSERT_TRUE(rig.OpenAndInit());
    const int step = r.filled == 250 ? 1 : 2;
    for (int i = 0; i < r.filled; ++i)
      rig.device.GetPhone().WritePhoneBook("SM", 1 + i * step, std::to_string(100 + i), u"N");
    rig.gsm.SetPhoneListType(pltSim);
    int progress = 0;
    rig.gsm.SetOnPhoneListProgress([&](vx::Object*, bool& flBreak) {
      if (++progress == r.stopAt) flBreak = true;
    });
    ASSERT_TRUE(Read(rig));
    EXPECT_EQ(rig.gsm.PhoneList().Count(), r.count);
    EXPECT_EQ(rig.gsm.PhoneList().Used(), r.used);
    EXPECT_EQ(rig.gsm.PhoneList().Total(), 250);
    EXPECT_EQ(progress, r.progress);
    EXPECT_EQ(rig.TimesSent("AT+CPBR=1,50\r"), 1);
    EXPECT_EQ(rig.TimesSent(std::string(r.lastLine) + "\r"), 1);
    EXPECT_EQ(rig.TimesSent(std::string(r.unsentLine) + "\r"), 0);
    // The records are the locations written, in order, whichever way they came.
    for (int i = 0; i < r.count; ++i)
      EXPECT_EQ(rig.gsm.PhoneList().GetPhoneItem(i)->Index(), 1 + i * step);
  }
}

// Whether the device reads ranges is learnt once per connection: a phone that
// refused one is not asked again until it is opened anew.
TEST(GsmPhoneBook, TriesARangeOncePerConnection) {
  for (const char* name : {"nokia-6230i", "nokia-7110"}) {
    SCOPED_TRACE(name);
    Rig rig(Named(name));
    ASSERT_TRUE(rig.OpenAndInit());
    rig.device.GetPhone().WritePhoneBook("SM", 2, "+4930123", u"Anna");
    rig.gsm.SetPhoneListType(pltSim);
    const bool ranges = rig.device.GetPhone().GetProfile().phoneBookRange;
    for (int read = 1; read <= 2; ++read) {
      ASSERT_TRUE(Read(rig));
      EXPECT_EQ(Records(rig.gsm.PhoneList()), (std::vector<Entry>{{2, u"+4930123", u"Anna", 0}}));
      EXPECT_EQ(rig.TimesSent("AT+CPBR=1,50\r"), ranges ? read : 1);
      EXPECT_EQ(rig.TimesSent("AT+CPBR=2\r"), ranges ? 0 : read);
    }
    rig.device.SetActive(false);
    rig.initDone.Reset();
    ASSERT_TRUE(rig.OpenAndInit());
    ASSERT_TRUE(Read(rig));
    EXPECT_EQ(rig.gsm.PhoneList().Count(), 1);
    EXPECT_EQ(rig.TimesSent("AT+CPBR=1,50\r"), ranges ? 3 : 2);
  }
}

TEST(GsmPhoneBook, TheSiemensTextsSwitchTheCharacterSetAroundTheRead) {
  Rig rig(Named("siemens-mc35i"));
  ASSERT_TRUE(rig.OpenAndInit());
  rig.device.GetPhone().WritePhoneBook("SM", 1, "+4930123", u"Anna");
  rig.gsm.SetPhoneListType(pltSim);
  const size_t before = rig.sent.size();
  int progress = 0;
  // A handler that stops at once: one record, and the rest of the set still runs.
  rig.gsm.SetOnPhoneListProgress([&](vx::Object*, bool& flBreak) {
    ++progress;
    flBreak = true;
  });
  ASSERT_TRUE(Read(rig));
  EXPECT_EQ(progress, 1);
  EXPECT_EQ(
      std::vector<std::string>(rig.sent.begin() + static_cast<std::ptrdiff_t>(before),
                               rig.sent.end()),
      (std::vector<std::string>{"AT+CPBS=\"SM\"\r", "AT+CPBR=?\r", "AT+CPBR=?\r",
                                "AT+CSCS=\"UCS2\"\r", "AT+CPBR=1,50\r", "AT+CSCS=\"GSM\"\r"}));
  EXPECT_EQ(rig.gsm.PhoneList().Count(), 1);
  EXPECT_EQ(rig.gsm.PhoneList().Used(), 1);
  EXPECT_EQ(rig.device.GetPhone().Charset(), "GSM");
}

// This phone takes the name of a character set only hex-coded once it speaks
// UCS-2, so it refuses the restore line of these texts; the list is still read.
TEST(GsmPhoneBook, ARefusedCharacterSetRestoreStillFinishes) {
  Rig rig(Named("se-t630"));
  rig.gsm.SetAutodetect(false);
  rig.gsm.SetIgnoreInitErrors(true);
  vxtest::SelectDriver(rig.gsm, u"Siemens A65");
  ASSERT_TRUE(rig.OpenAndInit());
  rig.device.GetPhone().WritePhoneBook("SM", 1, "+4930123", u"Anna");
  rig.gsm.SetPhoneListType(pltSim);
  ASSERT_TRUE(Read(rig));
  EXPECT_EQ(rig.sent.back(), "AT+CSCS=\"GSM\"\r");
  EXPECT_NE(rig.gsm.ReplyLast().sData.find("ERROR"), std::string::npos);
  EXPECT_EQ(Records(rig.gsm.PhoneList()), (std::vector<Entry>{{1, u"+4930123", u"Anna", 0}}));
}

// Writing goes through the driver's line (a UCS-2 name, both UCS-2, or a plain
// name), reads back the same, and deleting empties the location; the device's
// refusal is false and leaves the device in the character set it was in.
TEST(GsmPhoneBook, WriteReadBackDelete) {
  struct Row {
    const char* profile;
    std::u16string caption;
  };
  const Row rows[] = {
      {"siemens-mc35i", u"Zoë"},
      {"se-t630", u"Zoë"},
      {"nokia-7110", u"Smith, J"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.profile);
    Rig rig(Named(r.profile));
    ASSERT_TRUE(rig.OpenAndInit());
    rig.gsm.SetPhoneListType(pltSim);
    ASSERT_TRUE(rig.gsm.PhoneBookWrite(u"+4930123", r.caption, 5, prtMobile));
    ASSERT_EQ(rig.device.GetPhone().PhoneBook("SM").size(), 1u);
    EXPECT_EQ(rig.device.GetPhone().PhoneBook("SM")[0].text, r.caption);
    ASSERT_TRUE(Read(rig));
    ASSERT_EQ(rig.gsm.PhoneList().Count(), 1);
    const TvxPhoneRecord* rec = rig.gsm.PhoneList().GetPhoneItem(0);
    EXPECT_EQ(rec->Index(), 5);
    EXPECT_EQ(rec->Phone(), u"+4930123");
    EXPECT_EQ(rec->Caption(), r.caption);

    EXPECT_TRUE(rig.gsm.PhoneBookDel(5));
    EXPECT_TRUE(rig.device.GetPhone().PhoneBook("SM").empty());
    EXPECT_EQ(rig.gsm.PhoneList().Count(), 1);  // the local copy is not touched
    ASSERT_TRUE(Read(rig));
    EXPECT_EQ(rig.gsm.PhoneList().Count(), 0);

    // A location past the end, and a call list, are refused.
    const std::string charset = rig.device.GetPhone().Charset();
    EXPECT_FALSE(rig.gsm.PhoneBookWrite(u"123", u"X", 999, prtUnknown));
    EXPECT_EQ(rig.device.GetPhone().Charset(), charset);
    rig.gsm.SetPhoneListType(pltMissed);
    EXPECT_FALSE(rig.gsm.PhoneBookWrite(u"123", u"X", 1, prtUnknown));
  }
}

TEST(GsmPhoneBook, ListStateFromTheMemoryReplies) {
  Rig rig(Named("nokia-6230i"));
  ASSERT_TRUE(rig.OpenAndInit());
  rig.device.GetPhone().WritePhoneBook("ME", 7, "123", u"A");
  rig.gsm.SetPhoneListType(pltMem);
  rig.gsm.UpdatePhoneListState();
  const TvxPhoneBook& book = rig.gsm.PhoneList();
  EXPECT_EQ((std::array<int, 4>{book.Used(), book.Total(), book.MaxNumberLength(),
                                book.MaxCaptionLength()}),
            (std::array<int, 4>{1, 200, 40, 30}));
  EXPECT_EQ(book.Count(), 0);
}

}  // namespace
