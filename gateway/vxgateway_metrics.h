// What the gateway tells a monitoring system: /metrics in the Prometheus text
// format, from the store (health, counts, the queue) and from what the modems
// saw since the start (send latencies, refusals by error code), and /healthz.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <vxcommlib/gateway/vxgateway_http.h>
#include <vxcommlib/gateway/vxgateway_store.h>

namespace vx::gateway {

// Kept on the main thread, like the modems that feed it.
class GatewayMetrics {
 public:
  // A message whose every part the modem confirmed, `ms` after it began to send it.
  void Sent(const std::string& modem, int64_t ms);
  // A refusal of the device or network; no code when the answer carried none.
  void Refused(const std::string& modem, std::optional<int> code);

  // The whole exposition: these figures and the store's as they are now.
  // Throws StoreError when the store does not answer; while its database is
  // gone, only the database's state and this process's own figures are told.
  std::string Exposition(Store& store, int64_t now) const;

  // Upper bounds of the send latency buckets, in seconds.
  static constexpr std::array<double, 10> kLatencyBounds = {0.05, 0.1, 0.25, 0.5, 1,
                                                            2.5,  5,   10,   30,  60};

 private:
  struct Histogram {
    std::array<uint64_t, kLatencyBounds.size()> buckets{};  // not cumulative
    uint64_t count = 0;
    double sum = 0;
  };
  std::map<std::string, Histogram> latency_;
  // By modem and code; -1: a refusal without a code.
  std::map<std::pair<std::string, int>, uint64_t> refusals_;
};

// GET /metrics and GET /healthz: 200 when the store answers and a modem is up,
// 503 with the reason otherwise.
void AddMetricsRoutes(HttpRoutes& routes, Store& store, const GatewayMetrics& metrics);

}  // namespace vx::gateway
