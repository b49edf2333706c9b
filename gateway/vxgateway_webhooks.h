// The webhooks: every event the store records for a configured URL is posted
// there as JSON, signed with the webhook's secret, until the receiver takes it
// with a 2xx answer or webhook_max_age has passed. The deliveries live in the
// store, so a restart, or a crash, loses none: what was in flight goes again.
#pragma once

#include <string>

#include <vxcommlib/gateway/vxgateway_config.h>
#include <vxcommlib/gateway/vxgateway_worker.h>

namespace vx::gateway {

// The service that posts the events. It tells the store the configured
// webhooks first, so that with none configured nothing more is recorded.
ServiceFactory WebhookService(const GatewayConfig& config, const LogFn& log);

// "sha256=" and the lower-case hex HMAC-SHA256 of `timestamp + "." + body`
// under `secret`: the value of the signature header.
std::string WebhookSignature(const std::string& secret, const std::string& timestamp,
                             const std::string& body);

}  // namespace vx::gateway
