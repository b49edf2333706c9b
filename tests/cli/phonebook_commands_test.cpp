// vxgsm phonebook through the real serial path: against the phone inside the
// tool (--sim) and against vxgsm-sim as a process of its own, whose control
// lines fill its phone book.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "cli_test_util.h"

namespace {

using vx::test::ChildProcess;
using vx::test::Contains;
using vx::test::LineReader;
using vx::test::Lines;
using vx::test::ReadFile;
using vx::test::ScratchFolder;
using vx::test::SimProcess;
using vx::test::Vxgsm;

TEST(VxgsmPhoneBook, ReadWriteFindAndDeleteOnTheSimList) {
  SimProcess sim("nokia-6230i");
  ASSERT_EQ(sim.Say("contact SM 1 +4911 Anna"), "ok");
  ASSERT_EQ(sim.Say("contact SM 3 +4933 Ben/M"), "ok");
  const std::string port = sim.Path();

  const auto listed = Vxgsm({"--port", port, "phonebook", "--memory", "sim"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "   1  +4911                 Anna\n"
            "   3  +4933                 Ben [mobile]\n"
            "2 records in the sim list (2 of 250 locations used).\n");
  // Piped: no progress line.
  EXPECT_EQ(listed.err, "");

  const auto written = Vxgsm({"--port", port, "--json", "phonebook", "write", "2", "+4922",
                              "Cleo, \"C\" (work)", "--memory", "sim"});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, R"({"written":2,"memory":"sim"})"
                         "\n");

  // A name with a comma, quotes and parentheses, as JSON shows it.
  const std::string cleo =
      R"j({"index":2,"phone":"+4922","name":"Cleo, \"C\" (work)","memory":"sim"})j";
  const auto found =
      Vxgsm({"--port", port, "--json", "phonebook", "find", "c*", "--memory", "sim"});
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, cleo + "\n");

  const auto deleted = Vxgsm({"--port", port, "phonebook", "delete", "1", "--memory", "sim"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Deleted record 1 of the sim list.\n");

  const auto after = Vxgsm({"--port", port, "--json", "phonebook", "--memory", "sim"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out,
            cleo + "\n" +
                R"({"index":3,"phone":"+4933","name":"Ben","kind":"mobile","memory":"sim"})"
                "\n");
  const auto none = Vxgsm({"--port", port, "phonebook", "find", "zz*", "--memory", "sim"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No record matches zz*.\n");
}

TEST(VxgsmPhoneBook, ASavedFileWritesTheSameRecordsToAnotherPhone) {
  ScratchFolder scratch;
  const std::string file = scratch.File("book.txt");
  SimProcess from("nokia-6230i");
  ASSERT_EQ(from.Say("contact SM 1 +4911 Smith, John"), "ok");
  ASSERT_EQ(from.Say("contact SM 2 +4922 \"Big\" (Ben)/H"), "ok");
  ASSERT_EQ(from.Say("contact SM 5 +4955 Émile"), "ok");
  const auto saved =
      Vxgsm({"--port", from.Path(), "--json", "phonebook", "--memory", "sim", "--save", file});
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(ReadFile(file).rfind("\xEF\xBB\xBF"
                                 "1,1,\"+4911\",\"Smith, John\"\r\n",
                                 0),
            0u);

  SimProcess to("nokia-6230i");
  const auto loaded = Vxgsm({"--port", to.Path(), "phonebook", "load", file});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "Wrote 3 of 3 records from " + file + ".\n");
  const auto copy = Vxgsm({"--port", to.Path(), "--json", "phonebook", "--memory", "sim"});
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(copy.out, saved.out);
  EXPECT_EQ(Lines(copy.out).size(), 3u);

  // A record that would end its command refuses the whole file, before any write.
  const std::string bad = scratch.File("bad.txt");
  std::ofstream(bad) << "2,0,\"+4966\",\"Dora\"\r\n1,0,\"+4912\"\";+CMGD=1,4;\",\"X\"\r\n";
  const auto refused = Vxgsm({"--port", to.Path(), "phonebook", "load", bad});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "vxgsm: phonebook load: record 1 of " + bad +
                             ": the number may hold only digits, +, *, #, p and w.\n");
  const auto unchanged = Vxgsm({"--port", to.Path(), "--json", "phonebook", "--memory", "sim"});
  EXPECT_EQ(unchanged.out, saved.out);

  const auto missing = Vxgsm({"--port", to.Path(), "phonebook", "load", scratch.File("none")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "vxgsm: cannot read the phone book file " + scratch.File("none") + ".\n");
}

TEST(VxgsmPhoneBook, EveryListOfThePhoneInsideTheTool) {
  for (const char* list : {"phone", "sim", "dialed", "received", "missed"}) {
    SCOPED_TRACE(list);
    const auto run = Vxgsm({"--sim", "nokia-6230i", "phonebook", "--memory", list});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, std::string(" in the ") + list + " list (")) << run.out;
  }
  const auto written = Vxgsm({"--sim", "phonebook", "write", "7", "+4977", "Dora"});
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, "Wrote record 7 of the phone list.\n");
}

TEST(VxgsmPhoneBook, BadUsageSaysWhy) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"phonebook", "--memory", "attic"}, "vxgsm: --memory must be one of phone|sim|"},
      {{"phonebook", "write", "0", "+49", "A"}, "vxgsm: INDEX must be a whole number from 1"},
      {{"phonebook", "write", "1", "+49"}, "vxgsm: usage: vxgsm phonebook write INDEX"},
      {{"phonebook", "find", "a*", "--save", "f"}, "vxgsm: --save belongs to phonebook"},
      {{"phonebook", "copy"}, "vxgsm: unknown phonebook command copy"},
      {{"--sim", "phonebook", "write", "1", "123\";D+4412345;\"", "Test"},
       "vxgsm: phonebook write: the number may hold only digits, +, *, #, p and w.\n"},
      {{"--sim", "phonebook", "write", "1", "+4912\rAT+CMGD=1,4\r", "Test"},
       "vxgsm: phonebook write: the number may hold only digits"},
      {{"--sim", "nokia-7110", "phonebook", "write", "1", "+4912", "A\";+CMGD=1,4;\"B"},
       "vxgsm: phonebook write: the name holds a quote, which this phone's commands cannot "
       "carry.\n"},
  };
  for (const auto& c : cases) {
    const auto run = Vxgsm(c.args);
    EXPECT_EQ(run.status, 2) << c.args[0] << ": " << run.err;
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
  }
}

}  // namespace
