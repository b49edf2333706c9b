// The modems of the gateway: for each its port, the GSM component on it, and
// the steps that take claimed messages from the store to the modem and
// received ones from the modem to the store.
//
// The library's components live on the process's main thread, and a waiting
// call runs that thread's event loop: two modems that both waited would wait
// inside each other. So every modem here only starts the library's queued
// operations and goes on from their events, all of them on the one thread,
// and none is ever held up by another.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <vxcommlib/gateway/vxgateway_config.h>
#include <vxcommlib/gateway/vxgateway_metrics.h>
#include <vxcommlib/platform/mainthread.h>

namespace vx::gateway {

// One line per event, for standard error or the journal.
using LogFn = std::function<void(const std::string& line)>;

// What runs beside the modems, on the same thread and with the same store:
// the HTTP side, the webhooks. On a stop it is asked to begin stopping, and
// is destroyed once it and the modems have settled (or the grace has passed).
class Service {
 public:
  virtual ~Service() = default;
  virtual void BeginStop() {}
  // Another process changed the store (a command line, say).
  virtual void StoreChanged() {}
  // Nothing of its own under way that a stop now would cut short.
  virtual bool Settled() const { return true; }
};

// Makes a service once the store is open. `kick` makes every modem look for
// work at once (a message was queued); it may be called from the event loop
// only, as long as the service lives.
using ServiceFactory =
    std::function<std::unique_ptr<Service>(Store& store, const std::function<void()>& kick)>;

// Runs every modem of `config` on the calling (main) thread until `stop` is
// set, opening a port again whenever it goes away or would not open. On a
// stop, the messages being handed to a device are seen to their end first.
// Returns a process exit status: 0 after a stop, 1 when the store could not be
// opened or a service could not start, in which case `log` has said why.
// The modems' figures go to `metrics` when one is given (the HTTP side shows them).
int RunModems(const GatewayConfig& config, const std::string& databaseUrl, vx::Event& stop,
              const LogFn& log, const std::vector<ServiceFactory>& services = {},
              GatewayMetrics* metrics = nullptr);

}  // namespace vx::gateway
