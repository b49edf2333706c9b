// What the gateway's HTTP side hands to its handlers and takes back from them,
// and the table that finds the handler for a request. The server that reads
// requests off connections and writes the answers back is apart from this, so
// that the routes can be exercised without a socket.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vx::gateway {

struct HttpRequest {
  std::string method;                                        // as sent: GET, POST, DELETE...
  std::string path;                                          // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  // The bearer token the request was let in with; empty when none is configured.
  std::string token;

  // The first header of that name (lower case), or the first query parameter.
  std::optional<std::string> Header(const std::string& name) const;
  std::optional<std::string> Query(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond the type and length
};

// {"error":{"code":CODE,"message":SENTENCE}} with that status.
HttpResponse JsonError(int status, const std::string& code, const std::string& message);

// Handlers answer through the responder, at once or later from the event loop
// (requests that are committed together answer once their transaction is).
// The responder may be called once (a handler that answers later keeps a copy);
// a connection gone meanwhile drops the answer.
using HttpResponder = std::function<void(HttpResponse)>;
// The values of the {placeholders} of the matched pattern, in order.
using HttpParams = std::vector<std::string>;
using HttpHandler =
    std::function<void(const HttpRequest&, const HttpParams&, const HttpResponder&)>;

class HttpRoutes {
 public:
  // `pattern` is a path whose segments may be "{name}", matching one whole
  // non-empty segment: "/v1/messages/{id}".
  void Add(const std::string& method, const std::string& pattern, HttpHandler handler);
  // The handler of the matching route; 404 when no pattern matches the path,
  // 405 with an Allow header when some do, but not with this method.
  void Dispatch(const HttpRequest& request, const HttpResponder& respond) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    HttpHandler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace vx::gateway
