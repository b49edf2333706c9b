// One modem of the gateway: its port, the GSM component on it, and the loop
// that takes claimed messages from the store to the modem and received ones
// from the modem to the store.
//
// The library's components live on their process's main thread and their
// waits run that thread's event loop, so two modems in one thread would wait
// inside each other. Each modem therefore runs in a process of its own (the
// daemon starts one per modem and restarts one that ends), and the store,
// shared through its file, is all they have in common.
#pragma once

#include <functional>
#include <string>

#include <vxcommlib/gateway/vxgateway_config.h>
#include <vxcommlib/platform/mainthread.h>

namespace vx::gateway {

// One line per event, for standard error or the journal.
using LogFn = std::function<void(const std::string& line)>;

// Runs the modem on the calling (main) thread until `stop` is set, opening its
// port again whenever it goes away. Returns a process exit status: 0 after a
// stop, 1 when the store failed, in which case `log` has said why.
int RunModemWorker(const GatewayConfig& config, const ModemConfig& modem,
                   const std::string& databaseUrl, vx::Event& stop, const LogFn& log);

}  // namespace vx::gateway
