/*
 * Two report sources feed the monitor: one reads udev's netlink monitor, the other turns inotify
 * notices on a tty class folder into the same reports. ToDeviceChange maps each report to a device
 * change and drops virtual terminals and actions other than add, remove and move. When the event
 * loop finds the source's descriptor readable, PortMonitor's Impl reads every waiting report. It
 * holds arrivals until a single-shot timer has run its full interval after the latest one, and
 * passes removals and renames on at once. A shared token lets the read and delivery loops stop
 * when a handler destroys the monitor.
 */
#include <vxcommlib/platform/portmonitor.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <deque>
#include <vector>

#include "udev_ptr_p.h"

namespace vx {
namespace {

class UdevPortEvents : public PortEventSource {
 public:
  UdevPortEvents(UdevPtr<udev> Udev, UdevPtr<udev_monitor> Monitor)
      : udev_(std::move(Udev)), monitor_(std::move(Monitor)) {}
  int Fd() const override { return udev_monitor_get_fd(monitor_.get()); }
  std::optional<PortEvent> Receive() override {
    // The socket does not block: no device means nothing waits.
    UdevPtr<udev_device> device(udev_monitor_receive_device(monitor_.get()));
    if (!device) return std::nullopt;
    return PortEvent{UdevText(udev_device_get_action(device.get())),
                     UdevText(udev_device_get_devpath(device.get())),
                     UdevText(udev_device_get_devnode(device.get()))};
  }

 private:
  // Declared before monitor_, so it is destroyed after it: the context outlives the monitor made
  // from it.
  UdevPtr<udev> udev_;
  UdevPtr<udev_monitor> monitor_;
};

class FolderPortEvents : public PortEventSource {
 public:
  FolderPortEvents(int Fd, std::string Folder) : fd_(Fd), folder_(std::move(Folder)) {}
  ~FolderPortEvents() override { ::close(fd_); }
  FolderPortEvents(const FolderPortEvents&) = delete;
  FolderPortEvents& operator=(const FolderPortEvents&) = delete;
  int Fd() const override { return fd_; }
  std::optional<PortEvent> Receive() override {
    // One read may bring several notices; they are handed out one per call, and the descriptor is
    // read again only once the queue is empty.
    if (waiting_.empty()) ReadWaiting();
    if (waiting_.empty()) return std::nullopt;
    PortEvent event = std::move(waiting_.front());
    waiting_.pop_front();
    return event;
  }

 private:
  void ReadWaiting() {
    // Aligned for inotify_event; one read fills it with as many whole records as fit.
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // A read that finds nothing (the descriptor does not block) or fails gives n <= 0 and queues
    // nothing. Each record is a header followed by len name bytes, so a 16-byte header with len 16
    // moves at on by 32.
    for (ssize_t at = 0; n > 0 && at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      // Notices about the watched folder itself carry no name.
      if (e->len == 0) continue;
      const std::string name = e->name;
      const bool added = e->mask & (IN_CREATE | IN_MOVED_TO);
      struct stat st;
      // A removed entry can no longer be looked at, so every removal counts as hardware. An added
      // one is hardware only when it has a device link. Otherwise its path lands under
      // /devices/virtual/ and ToDeviceChange drops it.
      const bool hardware = !added || ::lstat((folder_ + "/" + name + "/device").c_str(), &st) == 0;
      waiting_.push_back({added ? "add" : "remove",
                          (hardware ? "/devices/recorded/" : "/devices/virtual/tty/") + name,
                          "/dev/" + name});
    }
  }

  // Owned and closed by the destructor; copying is deleted so it is closed once.
  int fd_;
  std::string folder_;
  std::deque<PortEvent> waiting_;
};

}  // namespace

std::unique_ptr<PortEventSource> OpenFolderPortEvents(const std::string& Root) {
  const std::string folder = Root + "/sys/class/tty";
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  // On failure the inotify descriptor is closed here, since no source takes it over.
  if (::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) <
      0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FolderPortEvents>(fd, folder);
}

std::optional<DeviceChange> ToDeviceChange(const PortEvent& Event) {
  if (Event.DevPath.starts_with("/devices/virtual/")) return std::nullopt;
  // Event is replaced below for the three actions passed on.
  DeviceChange change{DeviceChangeEvent::Other, DeviceChangeType::Port, Event.Node};
  if (Event.Action == "add")
    change.Event = DeviceChangeEvent::Arrival;
  else if (Event.Action == "remove")
    change.Event = DeviceChangeEvent::RemoveComplete;
  else if (Event.Action == "move")  // renamed: the list's names are stale
    change.Event = DeviceChangeEvent::NodesChanged;
  else
    return std::nullopt;
  return change;
}

std::unique_ptr<PortEventSource> OpenUdevPortEvents() {
  UdevPtr<udev> context(udev_new());
  if (!context) return nullptr;
  // "udev": reports after the device manager's rules ran, so the by-id links and
  // the model and vendor properties are there when the list is read again.
  UdevPtr<udev_monitor> monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
  // The filter keeps only tty reports. If any step fails, nullptr is returned and UdevPtr releases
  // what was made.
  if (!monitor ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor.get()) < 0)
    return nullptr;
  return std::make_unique<UdevPortEvents>(std::move(context), std::move(monitor));
}

struct PortMonitor::Impl {
  Handler onChange;
  std::unique_ptr<PortEventSource> source;
  std::unique_ptr<QSocketNotifier> notifier;
  QTimer settle;
  std::vector<DeviceChange> arrivals;
  // Expires with the monitor: a handler may destroy it.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  // Drains every waiting report in one wake-up. A handler may destroy the monitor, and this Impl
  // with it, so the loop returns before touching source again.
  void ReadReports() {
    const std::weak_ptr<int> token = alive;
    while (auto event = source->Receive()) {
      if (auto change = ToDeviceChange(*event)) Take(*change);
      if (token.expired()) return;
    }
  }

  void Take(const DeviceChange& change) {
    if (change.Event == DeviceChangeEvent::Arrival) {
      arrivals.push_back(change);
      // Restarting pushes delivery back with each arrival. With 300 ms, terminals reported at 0,
      // 100 and 150 ms go out together at 450 ms.
      settle.start();
      return;
    }
    // Plugged and pulled again before it settled: it never was there.
    if (change.Event == DeviceChangeEvent::RemoveComplete)
      std::erase_if(arrivals, [&](const DeviceChange& a) { return a.Node == change.Node; });
    // The removal itself is still passed on, also when it cancelled a waiting arrival.
    Deliver({change});
  }

  void Deliver(const std::vector<DeviceChange>& changes) {
    // Checked before each call, so changes after a handler destroyed the monitor are dropped.
    const std::weak_ptr<int> token = alive;
    for (const auto& change : changes) {
      if (token.expired()) return;
      onChange(change);
    }
  }
};

PortMonitor::PortMonitor(Handler OnChange)
    : PortMonitor(std::move(OnChange), OpenUdevPortEvents()) {}

PortMonitor::PortMonitor(Handler OnChange, std::unique_ptr<PortEventSource> Source,
                         uint32_t SettleMs)
    : d_(std::make_unique<Impl>()) {
  d_->onChange = std::move(OnChange);
  d_->source = std::move(Source);
  d_->settle.setSingleShot(true);
  d_->settle.setInterval(static_cast<int>(SettleMs));
  Impl* d = d_.get();
  // d stays valid for these connections: the timer and notifier are members of Impl and are
  // destroyed with it. The exchange empties the list before delivery, so arrivals reported from a
  // handler start a new batch.
  QObject::connect(&d_->settle, &QTimer::timeout,
                   [d] { d->Deliver(std::exchange(d->arrivals, {})); });
  // Without a source there is no notifier: nothing is ever reported, and Watching gives false.
  if (!d_->source) return;
  d_->notifier = std::make_unique<QSocketNotifier>(d_->source->Fd(), QSocketNotifier::Read);
  QObject::connect(d_->notifier.get(), &QSocketNotifier::activated, [d] { d->ReadReports(); });
}

PortMonitor::~PortMonitor() = default;

bool PortMonitor::Watching() const {
  return d_->source != nullptr;
}

}  // namespace vx
