// Arbitrary bytes as what a client sends on one connection. Whatever arrives
// in one piece must be read as it is when it arrives a byte at a time; a body
// is never longer than its limit, and a refusal has its status and sentence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/vxgateway_httpparser_p.h"

namespace {

constexpr size_t kMaxHeader = 1024, kMaxBody = 4096;

// What the parser made of the bytes fed `step` at a time: one line per request
// or refusal, and whether the connection stays open.
std::vector<std::string> Read(std::string_view bytes, size_t step) {
  vx::gateway::HttpRequestParser parser(kMaxHeader, kMaxBody);
  std::vector<std::string> seen;
  for (size_t at = 0; at < bytes.size(); at += step) {
    parser.Feed(bytes.substr(at, step));
    for (;;) {
      vx::gateway::HttpRequest request;
      const auto result = parser.Next(request);
      if (result == vx::gateway::HttpRequestParser::Result::NeedMore) break;
      if (result == vx::gateway::HttpRequestParser::Result::Error) {
        if (parser.ErrorStatus() < 400 || parser.ErrorStatus() > 599 ||
            parser.ErrorMessage().empty())
          std::abort();
        seen.push_back("refused " + std::to_string(parser.ErrorStatus()));
        return seen;
      }
      if (request.body.size() > kMaxBody) std::abort();
      seen.push_back(request.method + " " + request.path + " " + request.body + " " +
                     (parser.KeepAlive() ? "open" : "close"));
      if (!parser.KeepAlive()) return seen;
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size > 0 && Read(bytes, size) != Read(bytes, 1)) std::abort();
  return 0;
}
