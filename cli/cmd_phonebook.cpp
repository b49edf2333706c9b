// vxgsm phonebook: reads, searches, writes, deletes and restores the records of
// a device's phone book lists through the GSM component's phone book operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <vxcommlib/gsm/vxgsm_atvalue.h>
#include <vxcommlib/platform/bytetext.h>
#include <vxcommlib/platform/text.h>
#include "cli.h"
#include "cli_json.h"
#include "command_args.h"
#include "session.h"
#include "sms_text.h"
#include "terminal_text.h"

namespace vx::cli {
namespace {

// kLists maps each --memory word to its list type; it serves both parsing and naming.
struct ListName {
  const char* name;
  TvxPhoneBookType type;
};
constexpr ListName kLists[] = {
    {"phone", pltMem},         {"sim", pltSim},       {"dialed", pltDialed},
    {"received", pltReceived}, {"missed", pltMissed}, {"fixed", pltFixedSim},
};
constexpr char kListChoices[] = "phone|sim|dialed|received|missed|fixed";

// The match is exact and case-sensitive: "SIM" is refused.
TvxPhoneBookType ParseList(const std::string& value) {
  for (const ListName& list : kLists)
    if (value == list.name) return list.type;
  throw UsageError(std::string("--memory must be one of ") + kListChoices + ", not \"" + value +
                   "\".");
}

// A type missing from kLists, pltUnknown among them, is named "unknown".
const char* ListNameOf(TvxPhoneBookType type) {
  for (const ListName& list : kLists)
    if (list.type == type) return list.name;
  return "unknown";
}

// Gives nullptr for prtUnknown and for any value not listed here; callers then leave the kind out.
const char* KindName(TvxPhoneRecordType kind) {
  switch (kind) {
    case prtHome:
      return "home";
    case prtWork:
      return "work";
    case prtMobile:
      return "mobile";
    case prtFax:
      return "fax";
    case prtOther:
      return "other";
    case prtUnknown:
      break;
  }
  return nullptr;
}

std::string Utf8(const std::u16string& s) {
  return vx::Utf16ToUtf8(s);
}

// The component set up for one list, once the driver is known to have it.
TvxGsm& UseList(Session& session, TvxPhoneBookType type) {
  TvxGsm& gsm = session.Gsm();
  gsm.SetPhoneListType(type);
  if (gsm.PhoneBookMemName() == "??")
    throw Failure("the driver " + Utf8(gsm.Driver()->Caption()) + " has no " + ListNameOf(type) +
                  " list.");
  return gsm;
}

TvxPhoneBookType ListOption(const CommandArgs& args) {
  return ParseList(args.Value("--memory").value_or("phone"));
}

void PrintRecord(const TvxPhoneRecord& r, bool json) {
  const char* kind = KindName(r.PhoneType());
  const bool timed = r.DateTime() != 0;
  if (json) {
    JsonWriter j;
    j.BeginObject();
    j.Key("index").Int(r.Index());
    j.Key("phone").String(r.Phone());
    j.Key("name").String(r.Caption());
    if (kind) j.Key("kind").String(kind);
    j.Key("memory").String(ListNameOf(r.ItemType()));
    if (timed) j.Key("timestamp").String(FormatDateTime(r.DateTime()));
    j.EndObject();
    PrintLine(j.Text());
    return;
  }
  std::string line = std::to_string(r.Index());
  // Right-aligns the index in 4 columns, so 7 becomes "   7"; an index with more digits is left
  // unpadded.
  line.insert(0, line.size() < 4 ? 4 - line.size() : 0, ' ');
  std::string phone = TerminalText(Utf8(r.Phone()));
  // The phone column is padded to 20 bytes of terminal text; a longer number pushes the name to
  // the right.
  if (phone.size() < 20) phone.resize(20, ' ');
  line += "  " + phone + "  " + TerminalText(Utf8(r.Caption()));
  if (kind) line += std::string(" [") + kind + "]";
  if (timed) line += "  " + FormatDateTime(r.DateTime());
  PrintLine(line);
}

// A count the device did not give is -1.
std::string Count(int32_t value) {
  return value < 0 ? "?" : std::to_string(value);
}

// Reads the whole list into the component's PhoneList; throws Failure when
// the device stops the reading.
const TvxPhoneBook& ReadList(Session& session, TvxPhoneBookType type, bool json) {
  // The driver's support for reading is checked before any list is selected on the device.
  session.RequireDriverCommand(gsmPhoneBookRead, "read the phone book");
  TvxGsm& gsm = UseList(session, type);
  Progress progress(json);
  // The finish callback sets this event; the wait also ends early when the component stops being
  // busy or the port closes, which leaves the event unset.
  vx::Event finished(true);
  // The callback ignores its arguments and draws nothing when the progress line is hidden, as in
  // JSON mode.
  gsm.SetOnPhoneListProgress([&gsm, &progress](vx::Object*, bool&) {
    if (!progress.Shown()) return;
    const TvxPhoneBook& list = gsm.PhoneList();
    // The reading ends at the used count, not at the last location.
    const int32_t end = list.Used() >= 0 ? list.Used() : list.Total();
    progress.Show("Reading: " + std::to_string(list.Count()) + " / " + Count(end));
  });
  gsm.SetOnPhoneListFinish([&finished](vx::Object*) { finished.Set(); });
  gsm.PhoneBookRead();
  vx::WaitProcessing(finished, vx::kInfinite,
                     [&] { return !gsm.IsBusy() || !session.Comm().IsOpen(); });
  progress.Clear();
  // An unset event means the reading stopped before its finish callback; the message gives how
  // many records had arrived by then.
  if (!finished.IsSet())
    throw Failure("the reading of the " + std::string(ListNameOf(type)) +
                  " list was cut short after " + std::to_string(gsm.PhoneList().Count()) +
                  " records: " + session.CutShortReason() + ".");
  // The list returned is the component's own, so it is valid only while the session that owns the
  // component is alive.
  return gsm.PhoneList();
}

// The error_code form makes a missing path or a failed lookup read as "not a folder" instead of
// throwing.
bool IsFolder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// Writes in a loop because write may take only part of the text; EINTR retries, and an error or a
// zero-byte write gives false.
bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The new text goes to a file beside the old one and replaces it only once it
// is on the disk: a full disk or a failed write leaves the old file whole.
void SaveList(const TvxPhoneBook& list, const std::string& path) {
  if (IsFolder(path)) throw Failure("the phone book file " + path + " is a folder.");
  // The temporary name is the target path plus the process id, so it sits in the same folder as
  // the target; O_EXCL below makes open fail if such a file already exists.
  const std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
  const auto cannot = [&path](int error) {
    return Failure("cannot write the phone book file " + path + " (" + std::strerror(error) +
                   "); nothing was changed.");
  };
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw cannot(errno);
  // The replaced file keeps who may read it.
  struct stat old {};
  // The old file's permission and special bits, masked with 07777, are copied only when that file
  // exists; a new file keeps 0666 less the umask.
  if (::stat(path.c_str(), &old) == 0) ::fchmod(fd, old.st_mode & 07777);
  // fsync must succeed before the rename, so the new file replaces the old one only once its bytes
  // are on the disk.
  bool written = WriteAll(fd, list.SaveToText()) && ::fsync(fd) == 0;
  // errno is captured at once, before close can change it.
  int error = errno;
  // A close failure counts only if everything before it succeeded, so the first error is the one
  // reported.
  if (::close(fd) != 0 && written) written = false, error = errno;
  // rename within one folder replaces the old file in a single step; if it fails, the old file
  // stays whole.
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = false, error = errno;
  if (written) return;
  ::unlink(temporary.c_str());
  // Every failure path removes the temporary file first, so no partial file is left beside the
  // target.
  throw cannot(error);
}

// A file that is not a phone book file is refused whole, naming the line.
void LoadListFile(const std::string& path, TvxPhoneBook& book) {
  if (IsFolder(path)) throw Failure("the phone book file " + path + " is a folder.");
  std::string bytes;
  if (!vx::gsm::ReadPhoneBookFileBytes(path, bytes))
    throw Failure("cannot read the phone book file " + path + ".");
  const vx::gsm::PhoneBookFileFault fault = book.LoadFromText(bytes);
  // An empty reason means the whole text was accepted.
  if (fault.reason.empty()) return;
  if (fault.line == 0)
    throw UsageError("phonebook load: " + path + " is refused: " + fault.reason + ".");
  throw UsageError("phonebook load: line " + std::to_string(fault.line) + " of " + path + ": " +
                   fault.reason + ".");
}

int ShowList(const GlobalOptions& options, const CommandArgs& args) {
  args.Words(0, std::string("phonebook [--memory ") + kListChoices + "] [--save FILE]");
  const TvxPhoneBookType type = ListOption(args);
  Session session(options);
  session.OpenAndInitialise();
  const TvxPhoneBook& list = ReadList(session, type, options.json);
  // Records are printed in the order the list holds them, followed in text mode by a count line.
  for (int32_t i = 0; i < list.Count(); ++i) PrintRecord(*list.GetPhoneItem(i), options.json);
  if (!options.json)
    PrintLine(std::to_string(list.Count()) + (list.Count() == 1 ? " record" : " records") +
              " in the " + ListNameOf(type) + " list (" + Count(list.Used()) + " of " +
              Count(list.Total()) + " locations used).");
  // The list is saved only after it has been printed, so a failed save still leaves the records on
  // the screen.
  if (auto path = args.Value("--save")) {
    SaveList(list, *path);
    if (!options.json) PrintLine("Saved to " + *path + ".");
  }
  return kExitOk;
}

int FindRecords(const GlobalOptions& options, const CommandArgs& args) {
  const std::string pattern =
      args.Words(2, std::string("phonebook find PATTERN [--memory ") + kListChoices + "]")[1];
  const std::u16string wanted = Utf16Argument(pattern, "PATTERN");
  Session session(options);
  session.OpenAndInitialise();
  const TvxPhoneBook& list = ReadList(session, ListOption(args), options.json);
  int found = 0;
  for (int32_t i = 0; i < list.Count(); ++i) {
    const TvxPhoneRecord& r = *list.GetPhoneItem(i);
    // The pattern is matched against each record already read, so the device is asked only for the
    // whole list.
    if (!r.IsMatchPattern(wanted, false, true, true)) continue;
    PrintRecord(r, options.json);
    ++found;
  }
  // Finding no record still exits with kExitOk; in JSON mode nothing is printed at all.
  if (!options.json && found == 0) PrintLine("No record matches " + pattern + ".");
  return kExitOk;
}

constexpr char kNumberFault[] = "the number may hold only digits, +, *, #, p and w";

// Record indexes run from 1 to 65535; 0 is refused.
int ParseIndex(const std::string& text) {
  return static_cast<int>(ParseWholeNumber(text, 1, 65535, "INDEX"));
}

void PrintDone(bool json, const char* action, int index, TvxPhoneBookType type) {
  if (json) {
    JsonWriter j;
    j.BeginObject().Key(action).Int(index).Key("memory").String(ListNameOf(type)).EndObject();
    PrintLine(j.Text());
  } else {
    // The action is compared by its text; any action other than "written" is reported as a
    // deletion.
    PrintLine(std::string(action == std::string("written") ? "Wrote" : "Deleted") + " record " +
              std::to_string(index) + " of the " + ListNameOf(type) + " list.");
  }
}

int WriteRecord(const GlobalOptions& options, const CommandArgs& args) {
  const auto& words = args.Words(
      4, std::string("phonebook write INDEX NUMBER NAME [--memory ") + kListChoices + "]");
  const int index = ParseIndex(words[1]);
  const std::u16string number = Utf16Argument(words[2], "NUMBER");
  const std::u16string name = Utf16Argument(words[3], "NAME");
  const TvxPhoneBookType type = ListOption(args);
  // Known without the device: no port is opened for it.
  if (!vx::gsm::IsPhoneNumber(number))
    throw UsageError(std::string("phonebook write: ") + kNumberFault + ".");
  Session session(options);
  session.OpenAndInitialise();
  // Support for writing is checked before the list is selected, as in ReadList.
  session.RequireDriverCommand(gsmPhoneBookWrite, "write phone book records");
  TvxGsm& gsm = UseList(session, type);
  // An empty fault text means the device can take this number and name.
  if (const std::string fault = gsm.PhoneBookWriteFault(number, name); !fault.empty())
    throw UsageError("phonebook write: " + fault + ".");
  // The record is written with kind prtUnknown, so no kind suffix is added to the name.
  if (!gsm.PhoneBookWrite(number, name, index, prtUnknown))
    throw Failure("the device did not write record " + std::to_string(index) + " of the " +
                  ListNameOf(type) + " list.");
  PrintDone(options.json, "written", index, type);
  return kExitOk;
}

int DeleteRecord(const GlobalOptions& options, const CommandArgs& args) {
  const auto& words =
      args.Words(2, std::string("phonebook delete INDEX [--memory ") + kListChoices + "]");
  const int index = ParseIndex(words[1]);
  const TvxPhoneBookType type = ListOption(args);
  Session session(options);
  session.OpenAndInitialise();
  session.RequireDriverCommand(gsmPhoneBookDel, "delete phone book records");
  TvxGsm& gsm = UseList(session, type);
  if (!gsm.PhoneBookDel(index))
    throw Failure("the device did not delete record " + std::to_string(index) + " of the " +
                  ListNameOf(type) + " list.");
  PrintDone(options.json, "deleted", index, type);
  return kExitOk;
}

// Writes every record of a saved file back to its location: into the list
// --memory names, or else into the list each record was saved from. What can
// be told before the first write refuses the whole file: a bad line, a number
// or name the phone cannot take, a location given twice or beyond the list's
// end. A device that stops answering ends the writing.
int LoadRecords(const GlobalOptions& options, const CommandArgs& args) {
  const std::string& path =
      args.Words(2, std::string("phonebook load FILE [--memory ") + kListChoices + "]")[1];
  // forcedList is read only when --memory was given; ListOption's default of phone matters only in
  // other commands.
  const bool forced = args.Has("--memory");
  const TvxPhoneBookType forcedList = ListOption(args);
  TvxPhoneBook book;
  LoadListFile(path, book);
  // A record saved without a known list goes to the phone list.
  const auto listOf = [&](const TvxPhoneRecord& r) {
    if (forced) return forcedList;
    return r.ItemType() == pltUnknown ? pltMem : r.ItemType();
  };
  const auto refuse = [&path](const TvxPhoneRecord& r, const std::string& why) {
    return UsageError("phonebook load: record " + std::to_string(r.Index()) + " of " + path + ": " +
                      why + ".");
  };
  // Pairs of list and index catch duplicates within one list: two records with index 5 for the sim
  // list refuse the file, but index 5 in sim and 5 in phone are both kept.
  std::set<std::pair<TvxPhoneBookType, int32_t>> locations;
  for (int32_t i = 0; i < book.Count(); ++i) {
    const TvxPhoneRecord& r = *book.GetPhoneItem(i);
    // Number checks and duplicate checks need no device, so they run before any port is opened.
    if (!vx::gsm::IsPhoneNumber(r.Phone())) throw refuse(r, kNumberFault);
    if (!locations.emplace(listOf(r), r.Index()).second)
      throw refuse(r, std::string("a second record for that location of the ") +
                          ListNameOf(listOf(r)) + " list");
  }
  Session session(options);
  session.OpenAndInitialise();
  session.RequireDriverCommand(gsmPhoneBookWrite, "write phone book records");
  TvxGsm& gsm = session.Gsm();
  // Nothing came back to the last line, or the port closed: every further
  // line would wait out its own time-out.
  const auto silent = [&] { return !session.Comm().IsOpen() || gsm.ReplyLast().sData.empty(); };
  const auto stopped = [&]() -> std::string {
    return session.Comm().IsOpen() ? "the device did not answer in time" : "the device went away";
  };
  // The kind goes back where the device keeps it: on the name.
  const auto nameOf = [](const TvxPhoneRecord& r) {
    return r.Caption() + std::u16string(vx::gsm::PhoneKindSuffix(r.PhoneType()));
  };
  for (int32_t i = 0; i < book.Count(); ++i) {
    const TvxPhoneRecord& r = *book.GetPhoneItem(i);
    // Name and number limits come from the component, so this pass runs only once the session is
    // open, yet still before the first write.
    if (const std::string fault = gsm.PhoneBookWriteFault(r.Phone(), nameOf(r)); !fault.empty())
      throw refuse(r, fault);
  }
  // The lists' sizes, where the device tells them: a file that does not fit is
  // refused before it fills the list and goes on being refused record by record.
  std::map<TvxPhoneBookType, int32_t> sizes;
  // The set is ordered by list, and sizes skips a list already measured, so each list is queried
  // once.
  for (const auto& [list, index] : locations) {
    if (sizes.count(list)) continue;
    UseList(session, list);
    // The component's list is emptied before the state query, so the Total read below is not left
    // over from the list measured before.
    const TvxPhoneBook unknown;
    gsm.PhoneList().Assign(&unknown);
    gsm.UpdatePhoneListState();
    // Without the memory line nothing was sent, and the last reply is older.
    if (session.HasDriverCommand(gsmSetPhoneBookMem) && silent())
      throw Failure("no record from " + path + " was written: " + stopped() + ".");
    sizes[list] = gsm.PhoneList().Total();
  }
  for (int32_t i = 0; i < book.Count(); ++i) {
    const TvxPhoneRecord& r = *book.GetPhoneItem(i);
    // Every list listOf can give is in locations, so every such list was measured above.
    const int32_t size = sizes[listOf(r)];
    // A size of 0 or less counts as unknown and skips the check; with a Total of 250, index 251 is
    // refused.
    if (size > 0 && r.Index() > size)
      throw refuse(r, "the " + std::string(ListNameOf(listOf(r))) + " list has " +
                          std::to_string(size) + " locations");
  }
  Progress progress(options.json);
  std::vector<int> failed;
  std::string stop;
  for (int32_t i = 0; i < book.Count(); ++i) {
    const TvxPhoneRecord& r = *book.GetPhoneItem(i);
    // Once the device stopped, every later record is counted as failed without being sent.
    if (!stop.empty()) {
      failed.push_back(r.Index());
      continue;
    }
    // Each record selects its own list, because a file may mix records saved from several lists.
    TvxGsm& list = UseList(session, listOf(r));
    if (!list.PhoneBookWrite(r.Phone(), nameOf(r), r.Index(), r.PhoneType())) {
      failed.push_back(r.Index());
      // A single failed write while the device still answers leaves the loop going; only silence
      // stops it.
      if (silent())
        stop = "the writing stopped at record " + std::to_string(r.Index()) + ": " + stopped();
    }
    progress.Show("Writing: " + std::to_string(i + 1) + " / " + std::to_string(book.Count()));
  }
  progress.Clear();
  // Each record is either written or listed in failed, so the difference is the written count.
  const int written = book.Count() - static_cast<int>(failed.size());
  if (options.json) {
    JsonWriter j;
    j.BeginObject().Key("file").String(path).Key("written").Int(written).Key("failed");
    j.BeginArray();
    for (int index : failed) j.Int(index);
    j.EndArray().EndObject();
    PrintLine(j.Text());
  } else {
    PrintLine("Wrote " + std::to_string(written) + " of " + std::to_string(book.Count()) +
              " records from " + path + ".");
  }
  // A stop is reported first, giving how many records were not written; otherwise any failed
  // records are listed by index.
  if (!stop.empty())
    throw Failure(stop + "; " + std::to_string(failed.size()) + " of " +
                  std::to_string(book.Count()) + " records were not written.");
  if (failed.empty()) return kExitOk;
  std::string list;
  for (int index : failed) list += (list.empty() ? "" : ", ") + std::to_string(index);
  throw Failure("the device did not write the records " + list + ".");
}

}  // namespace

int RunPhoneBook(const GlobalOptions& options, Args rawArgs) {
  // Only --memory and --save take values here; the first remaining word picks the subcommand.
  const CommandArgs args("phonebook", rawArgs, {}, {"--memory", "--save"});
  const std::vector<std::string>& words = args.AllWords();
  const std::string action = words.empty() ? std::string() : words[0];
  if (action.empty()) return ShowList(options, args);
  // --save is accepted only when the whole list is shown, so any subcommand given together with it
  // is refused.
  if (args.Has("--save")) throw UsageError("--save belongs to phonebook without a subcommand.");
  if (action == "find") return FindRecords(options, args);
  if (action == "write") return WriteRecord(options, args);
  if (action == "delete") return DeleteRecord(options, args);
  if (action == "load") return LoadRecords(options, args);
  throw UsageError("unknown phonebook command " + action +
                   "; the commands are write, delete, find and load.");
}

}  // namespace vx::cli
