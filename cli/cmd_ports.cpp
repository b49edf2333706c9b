// vxgsm ports: the machine's serial ports as the serial component lists them,
// with what the device manager knows of each and whether it can be had now;
// with --watch, the ports that come and go, until Ctrl-C.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <vxcommlib/platform/portmonitor.h>
#include <vxcommlib/serial/vxcomm.h>
#include "cli.h"
#include "cli_json.h"
#include "command_args.h"
#include "stop_signals.h"

namespace vx::cli {
namespace {

// Whether a port can be had: opened the way the serial component opens it, but
// without touching its settings, and let go at once.
struct PortUse {
  enum State { Free, InUse, NoAccess, Unusable } state = Free;
  int error = 0;
};

// Another process of this user holding the port without a lock (a `cat`, say);
// other users' processes are hidden from us, and they lock their ports anyway.
bool HeldByAnotherProcess(const std::string& Path) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  const std::string self = std::to_string(::getpid());
  while (const dirent* process = ::readdir(proc.get())) {
    const std::string pid = process->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
      continue;
    const std::string fds = "/proc/" + pid + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fds.c_str()), ::closedir);
    if (!dir) continue;
    while (const dirent* fd = ::readdir(dir.get())) {
      char target[256];
      const ssize_t n = ::readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == Path) return true;
    }
  }
  return false;
}

PortUse ProbeUse(const std::string& Path) {
  const int fd = ::open(Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == EBUSY) return {PortUse::InUse, error};
    if (error == EACCES || error == EPERM) return {PortUse::NoAccess, error};
    return {PortUse::Unusable, error};
  }
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (locked || HeldByAnotherProcess(Path)) return {PortUse::InUse, 0};
  return {};
}

// The list below the folder VX_PORT_ROOT names (a recorded machine), or this machine's.
std::string PortListRoot() {
  const char* root = std::getenv("VX_PORT_ROOT");
  return root ? root : "";
}

void UsePortList(TvxComm& Comm) {
  Comm.SetPortListRoot(PortListRoot());
  Comm.SetEnumPorts(epFullPresent);
}

void Field(JsonWriter& j, const char* Key, const std::string& Value) {
  j.Key(Key);
  if (Value.empty())
    j.Null();
  else
    j.String(Value);
}

void PortJson(JsonWriter& j, const TvxDevice& Port) {
  j.Key("name").String(Port.NameFriendly).Key("path").String(Port.PortName);
  j.Key("kernel_name").String(Port.NamePDO).Key("number").Int(Port.Data);
  Field(j, "by_id", Port.NameSymbolic);
  Field(j, "description", Port.Description);
  Field(j, "manufacturer", Port.Manufacturer);
  Field(j, "driver", Port.Driver);
  Field(j, "serial_number", Port.SerialNumber);
}

std::string UseText(const PortUse& Use, const std::string& Path) {
  switch (Use.state) {
    case PortUse::Free:
      return "free";
    case PortUse::InUse:
      return "in use by another program";
    case PortUse::NoAccess:
      return "not open to you: " + vx::SerialOpenErrorText(Path, Use.error);
    case PortUse::Unusable:
      break;
  }
  return std::string("cannot be opened: ") + std::strerror(Use.error);
}

// With its state now (which only the list shows: a change is reported as it happens).
void PortStateJson(JsonWriter& j, const TvxDevice& Port) {
  const PortUse use = ProbeUse(Port.PortName);
  PortJson(j, Port);
  j.Key("in_use");
  if (use.state == PortUse::Free || use.state == PortUse::InUse)
    j.Bool(use.state == PortUse::InUse);
  else
    j.Null();
  j.Key("access").Bool(use.state != PortUse::NoAccess);
}

void PrintPort(const TvxDevice& Port) {
  PrintLine(Port.NameFriendly);
  auto line = [](const char* label, const std::string& value) {
    if (!value.empty()) PrintLine(std::string("  ") + label + value);
  };
  if (Port.NameFriendly != Port.PortName) line("path:          ", Port.PortName);
  line("by-id:         ", Port.NameSymbolic);
  line("manufacturer:  ", Port.Manufacturer);
  line("driver:        ", Port.Driver);
  line("serial number: ", Port.SerialNumber);
  line("state:         ", UseText(ProbeUse(Port.PortName), Port.PortName));
}

void PrintList(const vx::DeviceEntries& Ports, bool Json, bool Stream) {
  if (!Json) {
    for (const auto& port : Ports) PrintPort(*port.Object);
    if (Ports.empty()) PrintLine("No serial ports.");
    return;
  }
  if (Stream) {
    for (const auto& port : Ports) {
      JsonWriter j;
      j.BeginObject().Key("event").String("present");
      PortStateJson(j, *port.Object);
      PrintLine(j.EndObject().Text());
    }
    return;
  }
  JsonWriter j;
  j.BeginObject().Key("ports").BeginArray();
  for (const auto& port : Ports) {
    j.BeginObject();
    PortStateJson(j, *port.Object);
    j.EndObject();
  }
  PrintLine(j.EndArray().EndObject().Text());
}

// One line per arrival or removal: the list before and after the change.
class PortWatch {
 public:
  PortWatch(TvxComm& Comm, bool Json) : comm_(Comm), json_(Json) {}

  // The ports there now; changes are reported against them.
  void Start() {
    vx::DeviceEntries ports;
    comm_.GetDeviceList(&ports);
    known_ = Ports();
    PrintList(ports, json_, true);
  }

  void Changed(const vx::DeviceChange& Change) {
    comm_.WMDeviceChange(Change);
    const auto now = Ports();
    for (const auto& [path, port] : known_)
      if (!now.contains(path)) Report("removal", port);
    for (const auto& [path, port] : now)
      if (!known_.contains(path)) Report("arrival", port);
    known_ = now;
  }

 private:
  std::map<std::string, TvxDevice> Ports() {
    std::map<std::string, TvxDevice> ports;
    for (int i = 0; i < comm_.DeviceCount(); ++i)
      ports.emplace(comm_.GetDevice(i)->PortName, *comm_.GetDevice(i));
    return ports;
  }

  void Report(const char* Event, const TvxDevice& Port) {
    if (!json_) {
      PrintLine((Event[0] == 'a' ? "+ " : "- ") + Port.NameFriendly);
      return;
    }
    JsonWriter j;
    j.BeginObject().Key("event").String(Event);
    PortJson(j, Port);
    PrintLine(j.EndObject().Text());
  }

  TvxComm& comm_;
  bool json_;
  std::map<std::string, TvxDevice> known_;
};

int Watch(TvxComm& Comm, bool Json) {
  PortWatch watch(Comm, Json);
  const std::string root = PortListRoot();
  auto report = [&](const vx::DeviceChange& change) { watch.Changed(change); };
  std::unique_ptr<vx::PortMonitor> monitor =
      root.empty() ? std::make_unique<vx::PortMonitor>(report)
                   : std::make_unique<vx::PortMonitor>(report, vx::OpenFolderPortEvents(root));
  if (!monitor->Watching())
    throw Failure("ports cannot be watched here: the device manager (udev) cannot be reached.");
  // Watched before the list is read, so that no port comes unseen in between.
  watch.Start();
  if (!Json) PrintLine("Watching for ports that come and go; Ctrl-C ends.");
  vx::Event stop{true};
  StopOnSignals ctrlC(stop);
  // A line that could not be written ends the watch: nobody reads it.
  vx::WaitProcessing(stop, vx::kInfinite, [] { return stdoutFault != 0; });
  return kExitOk;
}

}  // namespace

std::string PortPathFor(const std::string& NameOrPath) {
  TvxComm comm(nullptr);
  UsePortList(comm);
  vx::DeviceEntries ports;
  comm.GetDeviceList(&ports);
  for (const auto& port : ports)
    if (port.Text == NameOrPath || port.Object->NamePDO == NameOrPath) return port.Object->PortName;
  // Ports no list shows: pseudo-terminals, links.
  if (NameOrPath.find('/') != std::string::npos) return NameOrPath;
  throw UsageError("there is no serial port named \"" + NameOrPath + "\"; vxgsm ports lists them.");
}

int RunPorts(const GlobalOptions& options, Args args) {
  const CommandArgs command("ports", args, {"--watch"}, {});
  command.Words(0, "ports [--watch] [--json]");
  TvxComm comm(nullptr);
  UsePortList(comm);
  if (command.Has("--watch")) return Watch(comm, options.json);
  vx::DeviceEntries ports;
  comm.GetDeviceList(&ports);
  PrintList(ports, options.json, false);
  return kExitOk;
}

}  // namespace vx::cli
