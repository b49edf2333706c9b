// The gateway's JSON API over HTTP: messages to send, their states and
// cancellation, the inbox, and the modems, on the routes that the server
// dispatches to. docs/openapi.json describes every route the daemon serves
// (GatewayRoutes), and is served too.
#pragma once

#include <functional>
#include <string>

#include <vxcommlib/gateway/vxgateway_config.h>
#include <vxcommlib/gateway/vxgateway_http.h>
#include <vxcommlib/gateway/vxgateway_metrics.h>
#include <vxcommlib/gateway/vxgateway_store.h>

namespace vx::gateway {

// Adds the /v1 routes over the store. `kick` makes the modems look for work;
// it is called once new messages are committed. The configuration names the
// modems a message may be pinned to. Messages posted in one turn of the
// event loop are committed together in one transaction and answered once it
// is, so a POST is answered from the event loop, never at once. `clock`
// gives the time in milliseconds since the epoch.
void AddApiRoutes(HttpRoutes& routes, Store& store, std::function<void()> kick,
                  const GatewayConfig& config, std::function<int64_t()> clock = NowMs);

// Every route the daemon serves: the /v1 routes above, /metrics and /healthz.
HttpRoutes GatewayRoutes(Store& store, std::function<void()> kick, const GatewayConfig& config,
                         const GatewayMetrics& metrics, std::function<int64_t()> clock = NowMs);

// The OpenAPI 3.0 document of these routes, as built into the library.
const std::string& OpenApiDocument();

}  // namespace vx::gateway
