// vxgsm-sim: a simulated phone on a pseudo-terminal. The first line of stdout
// is the terminal's path; stdin takes control lines (help lists them), each
// answered by one line on stdout, and every message part a client sends is one
// more line ("sent NUMBER REF TEXT").
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include <vxcommlib/sim/vxsim.h>
#include <vxcommlib/sim/vxsim_pty.h>

namespace {

constexpr const char* kUsage =
    "usage: vxgsm-sim [--profile PROFILE] [--pin PIN] [--latency MS] [--link PATH]\n"
    "                 [--imei IMEI]\n"
    "       vxgsm-sim --help | --version\n"
    "Prints the path of its pseudo-terminal, then reads control lines from stdin.\n"
    "--link PATH keeps a symbolic link to the terminal at PATH, also across unplug and replug.\n"
    "--imei IMEI gives the phone that IMEI (15 digits) in place of its model's; its SIM's\n"
    "IMSI is made of it.\n";

// Sent messages are reported from the thread that serves the terminal, control
// answers from the main thread: one line at a time, never mixed.
std::mutex outputMutex;

void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::cout << line;
  if (line.empty() || line.back() != '\n') std::cout << '\n';
  std::cout.flush();
}

int Usage(const std::string& why) {
  std::cerr << "vxgsm-sim: " << why << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string profileName = "nokia-6230i";
  std::string pin;
  int latency = 0;
  std::string link;
  std::string imei;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << "profiles: " << vx::sim::ProfileNames() << "\ncontrol lines:\n"
                << vx::sim::ControlHelp();
      return 0;
    }
    if (arg == "--version") {
      std::cout << "vxgsm-sim " VX_VERSION "\n";
      return 0;
    }
    if (arg == "--profile") {
      const char* v = value("--profile");
      if (!v) return Usage("--profile needs a name");
      profileName = v;
    } else if (arg == "--pin") {
      const char* v = value("--pin");
      if (!v) return Usage("--pin needs a PIN");
      pin = v;
      if (pin.size() < 4 || pin.size() > 8 || pin.find_first_not_of("0123456789") != pin.npos)
        return Usage("a PIN is 4 to 8 digits");
    } else if (arg == "--latency") {
      const char* v = value("--latency");
      const std::string text = v ? v : "";
      if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != text.npos)
        return Usage("--latency needs milliseconds");
      latency = std::stoi(text);
    } else if (arg == "--link") {
      const char* v = value("--link");
      if (!v || !*v) return Usage("--link needs a path");
      link = v;
    } else if (arg == "--imei") {
      const char* v = value("--imei");
      imei = v ? v : "";
      if (imei.size() != 15 || imei.find_first_not_of("0123456789") != imei.npos)
        return Usage("an IMEI is 15 digits");
    } else {
      return Usage("unknown argument " + std::string(arg));
    }
  }
  const vx::sim::Profile* profile = vx::sim::FindProfile(profileName);
  if (!profile)
    return Usage("unknown profile " + profileName + " (profiles: " + vx::sim::ProfileNames() + ")");

  // Phones of one model all answer with its IMEI; a test with several that
  // must be told apart gives each its own.
  vx::sim::Profile identity = *profile;
  if (!imei.empty()) identity.imei = imei;
  vx::sim::PtyPhone phone(identity);
  phone.SetLink(link);
  phone.With([&](vx::sim::Phone& p) {
    p.SetPin(pin);
    p.SetLatency({static_cast<uint32_t>(latency), 0});
    p.SetOnSent([](const vx::sim::SentSms& sms) { PrintLine(vx::sim::SentLine(sms)); });
  });
  std::string error;
  if (!phone.Start(&error)) {
    std::cerr << "vxgsm-sim: cannot start the phone's line: " << error << "\n";
    return 1;
  }
  PrintLine(phone.Path());

  std::string line;
  while (std::getline(std::cin, line)) {
    // Control lines wait while the opener is behind: the input pipe then
    // holds the rest of a storm back.
    phone.WaitForRoom();
    const vx::sim::ControlResult r =
        phone.With([&](vx::sim::Phone& p) { return vx::sim::RunControl(p, line); });
    // The answer comes once the line is gone or back, so a script can go on at once.
    phone.Settle();
    if (!r.message.empty()) PrintLine(r.message);
    if (r.quit) break;
  }
  phone.Stop();
  return 0;
}
