// vxgsm phonebook through the real serial path: against the phone inside the
// tool (--sim) and against vxgsm-sim as a process of its own, whose control
// lines fill its phone book.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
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
using vx::test::StderrOnATerminal;
using vx::test::Vxgsm;

// Every command runs as its own vxgsm process against the same simulator, so each step finds the
// phone book as the previous step left it, and the later expectations depend on this order.
TEST(VxgsmPhoneBook, ReadWriteFindAndDeleteOnTheSimList) {
  SimProcess sim("nokia-6230i");
  // Records go on locations 1 and 3 only, which leaves 2 free for the write below; the trailing /M
  // on Ben's line comes back as the kind "[mobile]" in the listing.
  ASSERT_EQ(sim.Say("contact SM 1 +4911 Anna"), "ok");
  ASSERT_EQ(sim.Say("contact SM 3 +4933 Ben/M"), "ok");
  const std::string port = sim.Path();

  // The last line of the listing counts the used locations against the 250 the simulated sim list
  // has.
  const auto listed = Vxgsm({"--port", port, "phonebook", "--memory", "sim"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "   1  +4911                 Anna\n"
            "   3  +4933                 Ben [mobile]\n"
            "2 records in the sim list (2 of 250 locations used).\n");
  // Piped: no progress line.
  EXPECT_EQ(listed.err, "");

  // The write targets the empty location 2 with a name holding a comma, quotes and parentheses, so
  // the JSON below shows whether such characters reach the device and come back unchanged.
  const auto written = Vxgsm({"--port", port, "--json", "phonebook", "write", "2", "+4922",
                              "Cleo, \"C\" (work)", "--memory", "sim"});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(written.out, R"({"written":2,"memory":"sim"})"
                         "\n");

  // A name with a comma, quotes and parentheses, as JSON shows it.
  const std::string cleo =
      R"j({"index":2,"phone":"+4922","name":"Cleo, \"C\" (work)","memory":"sim"})j";
  // The pattern c* matches Cleo but neither Anna nor Ben, so exactly one JSON line is expected.
  const auto found =
      Vxgsm({"--port", port, "--json", "phonebook", "find", "c*", "--memory", "sim"});
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, cleo + "\n");

  const auto deleted = Vxgsm({"--port", port, "phonebook", "delete", "1", "--memory", "sim"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "Deleted record 1 of the sim list.\n");

  // After location 1 is deleted, the records come out in location order, 2 then 3; Ben's /M is now
  // a separate "kind" field instead of part of the name.
  const auto after = Vxgsm({"--port", port, "--json", "phonebook", "--memory", "sim"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(after.out,
            cleo + "\n" +
                R"({"index":3,"phone":"+4933","name":"Ben","kind":"mobile","memory":"sim"})"
                "\n");
  // Finding no record is not an error: the status stays 0 and only a message is printed.
  const auto none = Vxgsm({"--port", port, "phonebook", "find", "zz*", "--memory", "sim"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No record matches zz*.\n");
}

// One simulator's list is saved to a file and loaded into a second, empty simulator, so equal JSON
// listings show that names with commas, quotes, parentheses and non-ASCII letters survive the file
// both ways.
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
  // rfind at position 0 checks only the start of the file: three fixed bytes, then the first
  // record as its index, a second field, the quoted number and the quoted name, ending in CRLF.
  EXPECT_EQ(ReadFile(file).rfind("\xEF\xBB\xBF"
                                 "1,1,\"+4911\",\"Smith, John\"\r\n",
                                 0),
            0u);

  SimProcess to("nokia-6230i");
  const auto loaded = Vxgsm({"--port", to.Path(), "phonebook", "load", file});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  // All three records are counted as written, including the one on location 5 past the gap.
  EXPECT_EQ(loaded.out, "Wrote 3 of 3 records from " + file + ".\n");
  const auto copy = Vxgsm({"--port", to.Path(), "--json", "phonebook", "--memory", "sim"});
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(copy.out, saved.out);
  // The equality alone would also hold if both listings were empty, so the line count pins it to
  // the three records.
  EXPECT_EQ(Lines(copy.out).size(), 3u);

  // A record that would end its command refuses the whole file, before any write.
  const std::string bad = scratch.File("bad.txt");
  // The first line is valid, but the second line's number holds a quote and a semicolon that would
  // close the phone's command and start another; since the whole file is checked first, Dora must
  // not be written either.
  std::ofstream(bad) << "2,0,\"+4966\",\"Dora\"\r\n1,0,\"+4912\"\";+CMGD=1,4;\",\"X\"\r\n";
  const auto refused = Vxgsm({"--port", to.Path(), "phonebook", "load", bad});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "vxgsm: phonebook load: record 1 of " + bad +
                             ": the number may hold only digits, +, *, #, p and w.\n");
  // The listing still matches the copy from before the refused load, so the valid first line did
  // not go in.
  const auto unchanged = Vxgsm({"--port", to.Path(), "--json", "phonebook", "--memory", "sim"});
  EXPECT_EQ(unchanged.out, saved.out);

  // A file that cannot be read gives status 1, unlike the status 2 of a file whose contents are
  // refused.
  const auto missing = Vxgsm({"--port", to.Path(), "phonebook", "load", scratch.File("none")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "vxgsm: cannot read the phone book file " + scratch.File("none") + ".\n");
}

// A file that is not a saved phone book, or does not fit the list, is refused
// whole and before any write: no line may land on a location it did not name.
TEST(VxgsmPhoneBook, ABadFileIsRefusedBeforeAnythingIsWritten) {
  ScratchFolder scratch;
  SimProcess sim("nokia-6230i");
  ASSERT_EQ(sim.Say("contact SM 1 +4911 Anna"), "ok");
  const std::string port = sim.Path();
  // Each case starts with this valid line, so a refusal must also stop a record that would
  // otherwise have been written.
  const std::string good = "2,1,\"+4922\",\"Ben\"\r\n";
  // The two index cases share this text: a word and a twenty-digit number, far beyond 65535, are
  // both refused with it.
  const std::string index =
      ": its index is not a location number from 1 to 65535, nor -1 for the first free one.\n";
  // Each case holds a file name, its bytes, the expected status and a message in which FILE stands
  // for the file's path.
  const struct {
    const char* name;
    std::string bytes;
    int status;
    std::string message;  // after "vxgsm: phonebook load: "
  } cases[] = {
      {"index.txt", good + "one,1,\"+4933\",\"Cleo\"\r\n", 2, "line 2 of FILE" + index},
      {"huge.txt", good + "99999999999999999999,1,\"+4933\",\"Cleo\"\r\n", 2,
       "line 2 of FILE" + index},
      {"latin1.txt", good + "3,1,\"+4933\",\"J\xFCrgen\"\r\n", 2,
       "line 2 of FILE: it is not UTF-8 text (save the file as UTF-8).\n"},
      {"twice.txt", good + "2,1,\"+4933\",\"Cleo\"\r\n", 2,
       "record 2 of FILE: a second record for that location of the sim list.\n"},
      {"beyond.txt", good + "251,1,\"+4933\",\"Cleo\"\r\n", 2,
       "record 251 of FILE: the sim list has 250 locations.\n"},
      {"large.txt", good + std::string(5 << 20, '\n'), 2,
       "FILE is refused: it is larger than 4 MiB.\n"},
  };
  // Every case writes its own file in binary mode, so the CRLFs and the byte that is not valid
  // UTF-8 reach the disk unchanged; stdout must stay empty because nothing was loaded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = scratch.File(c.name);
    std::ofstream(file, std::ios::binary) << c.bytes;
    const auto run = Vxgsm({"--port", port, "phonebook", "load", file});
    EXPECT_EQ(run.status, c.status);
    std::string message = c.message;
    // Only the first FILE is replaced, and each message holds exactly one.
    message.replace(message.find("FILE"), 4, file);
    EXPECT_EQ(run.err, "vxgsm: phonebook load: " + message);
    EXPECT_EQ(run.out, "");
  }
  // scratch.File("") gives the scratch folder's own path, and load refuses it with status 1, not
  // 2.
  const auto folder = Vxgsm({"--port", port, "phonebook", "load", scratch.File("")});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "vxgsm: the phone book file " + scratch.File("") + " is a folder.\n");
  // /dev/zero never ends, so this run only finishes with the size message if reading stops at the
  // 4 MiB limit instead of going on to the end of the file.
  const auto endless = Vxgsm({"--port", port, "phonebook", "load", "/dev/zero"});
  EXPECT_EQ(endless.status, 2);
  EXPECT_EQ(endless.err, "vxgsm: phonebook load: /dev/zero is refused: it is larger than 4 MiB.\n");

  // Anna stands alone after eight refused loads, which shows that none of them wrote anything.
  const auto after = Vxgsm({"--port", port, "phonebook", "--memory", "sim"});
  EXPECT_EQ(after.out,
            "   1  +4911                 Anna\n"
            "1 record in the sim list (1 of 250 locations used).\n");
}

// A record the device refuses fails the load, though the others went in.
TEST(VxgsmPhoneBook, ARefusedRecordFailsTheLoad) {
  ScratchFolder scratch;
  SimProcess sim("nokia-6230i");
  const std::string file = scratch.File("book.txt");
  // Only record 2 carries a 40-character name, and only that record is expected to fail; records 1
  // and 3 around it still go in.
  std::ofstream(file) << "1,1,\"+4911\",\"Anna\"\r\n2,1,\"+4922\",\"" << std::string(40, 'B')
                      << "\"\r\n3,1,\"+4933\",\"Cleo\"\r\n";
  const auto run = Vxgsm({"--port", sim.Path(), "--json", "phonebook", "load", file});
  // Status 1 rather than 2: the file passed the checks and the device refused a record, and the
  // JSON still counts the two written while listing the failed location.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, R"({"file":")" + file +
                         R"(","written":2,"failed":[2]})"
                         "\n");
  EXPECT_EQ(run.err, "vxgsm: the device did not write the records 2.\n");
}

// --save replaces the file only once the new one is whole: a write that fails
// (here: past the file size limit) leaves the old file as it was.
TEST(VxgsmPhoneBook, AFailedSaveLeavesTheOldFile) {
  ScratchFolder scratch;
  SimProcess sim("nokia-6230i");
  // Forty records with a long number and name make the saved list larger than the one-block limit
  // set below.
  for (int i = 1; i <= 40; ++i)
    ASSERT_EQ(sim.Say("contact SM " + std::to_string(i) + " +49301234567 Somebody Else"), "ok");
  const std::string file = scratch.File("book.txt");
  const std::string old = "the copy saved before\r\n";
  std::ofstream(file) << old;
  // A limit of one block: the output and messages fit, the list does not.
  const auto run = vx::test::RunProgram(
      "/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", VXGSM_PROGRAM, "--port",
                  sim.Path(), "phonebook", "--memory", "sim", "--save", file});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vxgsm: cannot write the phone book file " + file +
                         " (File too large); nothing was changed.\n");
  // The old contents are still there, and the folder holds a single entry, so no partial file was
  // left beside it.
  EXPECT_EQ(ReadFile(file), old);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.File("")),
                          std::filesystem::directory_iterator()),
            1);

  // Without the limit, the same save succeeds and writes one line per record.
  const auto saved = Vxgsm({"--port", sim.Path(), "phonebook", "--memory", "sim", "--save", file});
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(Lines(ReadFile(file)).size(), 40u);
  // A folder as the --save target is refused with status 1, the same way load refuses one.
  const auto folder =
      Vxgsm({"--port", sim.Path(), "phonebook", "--memory", "sim", "--save", scratch.File("")});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "vxgsm: the phone book file " + scratch.File("") + " is a folder.\n");
}

// On a terminal the reading counts up to the records in use, where it ends,
// not to the list's last location.
TEST(VxgsmPhoneBook, TheProgressCountsToTheUsedLocations) {
  SimProcess sim("nokia-6230i");
  ASSERT_EQ(sim.Say("contact SM 1 +4911 Anna"), "ok");
  ASSERT_EQ(sim.Say("contact SM 3 +4933 Ben"), "ok");
  int status = -1;
  // Only stderr as seen on a terminal comes back here; the progress line appears there, unlike the
  // piped runs above, whose stderr stays empty.
  const std::string shown =
      StderrOnATerminal({"--port", sim.Path(), "phonebook", "--memory", "sim"}, status);
  EXPECT_EQ(status, 0);
  // Two locations are in use, so the count ends at 2 / 2; any " / 250" would mean it counted up to
  // the list's size instead.
  EXPECT_TRUE(Contains(shown, "\rReading: 2 / 2")) << shown;
  EXPECT_FALSE(Contains(shown, " / 250")) << shown;
}

// With a model name after --sim, every list kind is served by the phone inside the tool, and no
// port is needed.
TEST(VxgsmPhoneBook, EveryListOfThePhoneInsideTheTool) {
  for (const char* list : {"phone", "sim", "dialed", "received", "missed"}) {
    SCOPED_TRACE(list);
    const auto run = Vxgsm({"--sim", "nokia-6230i", "phonebook", "--memory", list});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(Contains(run.out, std::string(" in the ") + list + " list (")) << run.out;
  }
  // Here --sim has no model name after it, and with no --memory the write goes to the phone list.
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
      // No port is needed to know the number is bad.
      {{"--port", "/dev/vxgsm-no-such-port", "phonebook", "write", "1", "12;x", "A"},
       "vxgsm: phonebook write: the number may hold only digits"},
      {{"--sim", "phonebook", "write", "1", "123\";D+4412345;\"", "Test"},
       "vxgsm: phonebook write: the number may hold only digits, +, *, #, p and w.\n"},
      {{"--sim", "phonebook", "write", "1", "+4912\rAT+CMGD=1,4\r", "Test"},
       "vxgsm: phonebook write: the number may hold only digits"},
      {{"--sim", "nokia-7110", "phonebook", "write", "1", "+4912", "A\";+CMGD=1,4;\"B"},
       "vxgsm: phonebook write: the name holds a quote, which this phone's commands cannot "
       "carry.\n"},
  };
  // Every case must end with status 2, and only the start of stderr is compared, so a message may
  // carry more text after the expected part.
  for (const auto& c : cases) {
    const auto run = Vxgsm(c.args);
    EXPECT_EQ(run.status, 2) << c.args[0] << ": " << run.err;
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
  }
}

}  // namespace
