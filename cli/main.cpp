// vxgsm: parses the global options, then hands the rest of the command line to
// the command it names.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <QCoreApplication>

#include <vxcommlib/sim/vxsim.h>
#include "cli.h"
#include "command_args.h"
#include "terminal_text.h"

namespace vx::cli {
namespace {

// One row of the dispatch table: the word typed on the command line and the function that gets the
// global options and that command's own arguments.
struct Command {
  std::string_view name;
  CommandFn run;
};

// Run and IsCommandName both scan this table in order, so a name listed twice would only ever
// reach its first entry.
constexpr Command kCommands[] = {
    {"pdu", RunPdu},     {"drivers", RunDrivers},     {"info", RunInfo},
    {"at", RunAt},       {"memory", RunMemory},       {"send", RunSend},
    {"list", RunList},   {"read", RunRead},           {"delete", RunDelete},
    {"watch", RunWatch}, {"phonebook", RunPhoneBook}, {"status", RunStatus},
    {"call", RunCall},   {"answer", RunAnswer},       {"hangup", RunHangup},
    {"diag", RunDiag},   {"ports", RunPorts},
};

// Printed as it stands by --help and built by hand, not from kCommands, so a command added to the
// table needs its line here too.
constexpr char kUsage[] =
    "usage: vxgsm [--port PATH|NAME | --sim [PROFILE]] [--baud N] [--pin PIN] [--driver CAPTION]\n"
    "             [--timeout MS] [--line-gap MS] [--log FILE] [--json] COMMAND ...\n"
    "       vxgsm --help | --version\n"
    "\n"
    "  pdu decode HEX      decode an SMS PDU and print it as JSON\n"
    "  pdu encode [--to NUMBER] [--smsc NUMBER] [--report] [--flash]\n"
    "             [--coding auto|7bit|8bit|ucs2] [--port8 DEST:SRC | --port16 DEST:SRC]\n"
    "             [--validity none|DAYS] [--ref N] TEXT\n"
    "                      encode TEXT (UTF-8) as SMS-SUBMIT PDUs, one line per part\n"
    "  ports [--watch]     the serial ports: name, path, by-id link, description,\n"
    "                      manufacturer, driver, whether in use; --watch shows the\n"
    "                      ports that come and go until Ctrl-C\n"
    "  drivers             list the built-in drivers\n"
    "  info                identity, driver, PIN status, memories, battery and signal\n"
    "  at COMMAND          send one AT command (no initialisation) and print the reply\n"
    "  memory              the message memories and how full they are\n"
    "  send NUMBER TEXT [--report] [--flash] [--coding auto|7bit|8bit|ucs2]\n"
    "                      send a message; prints the reference of every part\n"
    "  list [--status unread|read|unsent|sent|all] [--memory M]\n"
    "                      the stored messages, long ones joined\n"
    "  read INDEX [--memory M], delete INDEX [--memory M]\n"
    "                      one stored message\n"
    "  watch [--mode notify|direct|read] [--count N]\n"
    "                      show messages, status reports, rings and errors as they come\n"
    "  phonebook [--memory phone|sim|dialed|received|missed|fixed] [--save FILE]\n"
    "                      the records of a phone book list (default phone)\n"
    "  phonebook write INDEX NUMBER NAME, phonebook delete INDEX,\n"
    "  phonebook find PATTERN, phonebook load FILE   [--memory ...]\n"
    "                      write or delete a record, search the list (* and ?),\n"
    "                      write a saved file back to the device (a bad file is\n"
    "                      refused whole, before anything is written)\n"
    "  status [--watch SECONDS]\n"
    "                      battery and signal, repeated until Ctrl-C with --watch\n"
    "  call NUMBER, answer, hangup\n"
    "                      a voice call; call says how a call that did not connect ended\n"
    "  diag                the diagnostic sweep: each line and its reply, and the log file\n"
    "\n"
    "  --port takes a path or a name that vxgsm ports lists (ttyUSB0 as well)\n"
    "  --sim [PROFILE] runs a simulated phone on a pseudo-terminal (default nokia-6230i)\n"
    "  Options may also follow the command; -- ends them.\n";

// A linear scan of kCommands. Only TakesSimProfile uses it, so that a command word right after
// --sim is not taken as a profile.
bool IsCommandName(std::string_view arg) {
  for (const auto& c : kCommands)
    if (c.name == arg) return true;
  return false;
}

bool IsHelp(const std::string& arg) {
  return arg == "--help" || arg == "-h";
}

// The word after --sim names a profile unless it is an option or, before the
// command, the command itself; after the command only a known profile name is
// taken, so that "send --sim +4912345 Hi" keeps its number.
bool TakesSimProfile(const std::string& next, bool commandSeen) {
  // An empty word or one starting with '-' is never a profile, so in "--sim --json" the --json is
  // still parsed as an option.
  if (next.empty() || next[0] == '-') return false;
  // Before the command, any word that is not a command name is taken: "--sim nokia-6230i status"
  // takes the profile, while "--sim status" takes none and keeps the default.
  return commandSeen ? vx::sim::FindProfile(next) != nullptr : !IsCommandName(next);
}

// Takes the global options out of the command line wherever they stand, before
// or after the command, and returns the command with its own arguments. "--"
// ends the options: it and everything after it stay for the command.
std::vector<std::string> TakeGlobalOptions(const std::vector<std::string>& args,
                                           GlobalOptions& options) {
  // Collects the command word and its own arguments in the order given, with the global options
  // taken out.
  std::vector<std::string> rest;
  size_t i = 0;
  // Moves the shared index i onto the value, so the loop's ++i then goes on to the word after it.
  // An option at the very end has no value and throws.
  auto value = [&](const std::string& option) -> const std::string& {
    if (i + 1 >= args.size()) throw UsageError(option + " needs a value.");
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The loop stops with i still on "--". The insert below then copies "--" and everything after
    // it to the command, whose CommandArgs ends its own options there.
    if (arg == "--") break;
    if (arg == "--port") {
      options.port = value(arg);
    } else if (arg == "--sim") {
      options.sim = true;
      // Whether rest is still empty tells if the command word has been seen, because the first
      // word that is not an option goes into rest.
      if (i + 1 < args.size() && TakesSimProfile(args[i + 1], !rest.empty()))
        options.simProfile = args[++i];
    } else if (arg == "--baud") {
      // ParseWholeNumber checks the range, so for example --baud 0 is refused. --line-gap accepts
      // 0, and an explicit 0 is kept: the session sets the gap whenever a value was given.
      options.baud = static_cast<int>(ParseWholeNumber(value(arg), 1, 4000000, "--baud"));
    } else if (arg == "--pin") {
      options.pin = value(arg);
    } else if (arg == "--driver") {
      options.driver = value(arg);
    } else if (arg == "--timeout") {
      options.timeoutMs = static_cast<int>(ParseWholeNumber(value(arg), 1, 3600000, "--timeout"));
    } else if (arg == "--line-gap") {
      options.lineGapMs = static_cast<int>(ParseWholeNumber(value(arg), 0, 1000, "--line-gap"));
    } else if (arg == "--log") {
      options.logFile = value(arg);
    } else if (arg == "--json") {
      options.json = true;
    } else if (rest.empty() && !arg.empty() && arg[0] == '-') {
      throw UsageError("unknown option " + arg + "; run vxgsm --help for the options.");
    } else {
      rest.push_back(arg);
    }
  }
  // Appends the unparsed tail from i. This is nothing when the loop ran to the end, and "--" plus
  // what follows when it broke there.
  rest.insert(rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // Checked once the whole line has been read, so the clash is found whichever order the two
  // options came in.
  if (!options.port.empty() && options.sim)
    throw UsageError("--port and --sim cannot be used together.");
  return rest;
}

int Run(const std::vector<std::string>& args) {
  // Runs before any option is parsed, so --help or --version anywhere before "--" wins even when
  // other arguments are bad. Words after "--" belong to the command and are not looked at.
  for (const auto& arg : args) {
    if (arg == "--") break;
    if (IsHelp(arg)) {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arg == "--version") {
      std::printf("vxgsm %s (Qt %s)\n", VX_VERSION, qVersion());
      return kExitOk;
    }
  }
  GlobalOptions options;
  const std::vector<std::string> rest = TakeGlobalOptions(args, options);
  if (rest.empty()) throw UsageError("no command given; run vxgsm --help for the commands.");
  const std::string& name = rest[0];
  // Built from rest's data and size, starting past the command name, so the command sees only its
  // own arguments.
  const Args commandArgs(rest.data() + 1, rest.size() - 1);
  for (const auto& c : kCommands)
    if (c.name == name) return c.run(options, commandArgs);
  throw UsageError("unknown command " + name + "; run vxgsm --help for the commands.");
}

}  // namespace

}  // namespace vx::cli

int main(int argc, char** argv) {
  // Leaves out argv[0], the program name, so both the global options and the command start at the
  // first real argument.
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The device commands wait on the main thread's event loop.
  QCoreApplication app(argc, argv);
  return vx::RunReporting("vxgsm", [&] { return vx::cli::Run(args); });
}
