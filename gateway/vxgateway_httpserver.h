// The gateway's HTTP side on a socket: it reads requests off its connections,
// lets in those that show a known bearer token, and hands them to the route
// table, all on the main thread's event loop without ever blocking it. What a
// client may take (header and body sizes, connections, time, requests a
// second) is bounded, so that one client cannot starve the others or the
// modems that share the loop.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <vxcommlib/gateway/vxgateway_config.h>
#include <vxcommlib/gateway/vxgateway_http.h>

namespace vx::gateway {

using TokenHash = std::array<unsigned char, 32>;  // SHA-256

TokenHash HashOfToken(std::string_view token);

// The tokens of a token file: one a line, or a line of 64 hex digits that is
// a token's SHA-256 (so that the file need not hold the token itself); blank
// lines and # comments are skipped. Throws std::runtime_error with one
// sentence when the file cannot be read, holds no token, or can be read by
// others than its owner and group.
std::vector<TokenHash> ReadTokenFile(const std::string& path);

struct HttpServerOptions {
  ListenAddress address;  // port 0: one the system picks
  HttpLimits limits;
  std::vector<TokenHash> tokens;  // empty: every request is let in
};

class HttpServer {
 public:
  HttpServer(HttpRoutes routes, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts listening; throws std::runtime_error with one sentence when it
  // cannot. Returns the port bound.
  uint16_t Listen();
  // No new connection is taken, idle ones are closed, and the others are
  // closed once their answer is out.
  void BeginStop();
  // No request is waiting for its handler's answer.
  bool Settled() const;
  size_t Connections() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vx::gateway
