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
#include <string>

#include <vxcommlib/gateway/vxgateway_config.h>
#include <vxcommlib/platform/mainthread.h>

namespace vx::gateway {

// One line per event, for standard error or the journal.
using LogFn = std::function<void(const std::string& line)>;

// Runs every modem of `config` on the calling (main) thread until `stop` is
// set, opening a port again whenever it goes away or would not open. On a
// stop, the messages being handed to a device are seen to their end first.
// Returns a process exit status: 0 after a stop, 1 when the store could not be
// opened, in which case `log` has said why.
int RunModems(const GatewayConfig& config, const std::string& databaseUrl, vx::Event& stop,
              const LogFn& log);

}  // namespace vx::gateway
