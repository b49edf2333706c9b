// The table that finds a request's handler.
#include <gtest/gtest.h>

#include <vxcommlib/gateway/vxgateway_http.h>

namespace vx::gateway {
namespace {

// Builds a request with only the method and path set. The status starts at 0, so if Dispatch never
// calls the responder, the 0 is left in place and the case's status check fails.
HttpResponse Answer(const HttpRoutes& routes, const std::string& method, const std::string& path) {
  HttpRequest request;
  request.method = method;
  request.path = path;
  HttpResponse answer;
  answer.status = 0;
  routes.Dispatch(request, [&](HttpResponse r) { answer = std::move(r); });
  return answer;
}

TEST(HttpRoutes, FindsTheRouteAndItsPlaceholdersOrSaysWhyNot) {
  HttpRoutes routes;
  std::string seen;
  // Makes a handler that records its name and each placeholder value it was given, in order, then
  // answers with a default response. The cases expect a status of 200 from that default.
  auto named = [&seen](const std::string& name) {
    return
        [&seen, name](const HttpRequest&, const HttpParams& params, const HttpResponder& respond) {
          seen = name;
          for (const std::string& p : params) seen += " " + p;
          respond({});
        };
  };
  routes.Add("GET", "/v1/messages", named("list"));
  routes.Add("POST", "/v1/messages", named("post"));
  routes.Add("GET", "/v1/messages/{id}", named("one"));
  routes.Add("DELETE", "/v1/messages/{id}", named("cancel"));

  // Covers a trailing slash that still matches, an extra path segment or an unknown prefix (404),
  // and a known path under a method not added for it (405). A refused route leaves `seen` empty.
  const struct {
    const char *method, *path;
    int status;
    const char* seen;
  } cases[] = {
      {"GET", "/v1/messages", 200, "list"},      {"POST", "/v1/messages/", 200, "post"},
      {"GET", "/v1/messages/42", 200, "one 42"}, {"DELETE", "/v1/messages/7", 200, "cancel 7"},
      {"GET", "/v1/messages/42/parts", 404, ""}, {"GET", "/v2/messages", 404, ""},
      {"PUT", "/v1/messages/42", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    seen.clear();
    const HttpResponse answer = Answer(routes, c.method, c.path);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(seen, c.seen);
  }
  // The 405 answer carries a single Allow header naming the methods added for that path, in the
  // order they were added, and a JSON error body.
  const HttpResponse refused = Answer(routes, "PUT", "/v1/messages/42");
  ASSERT_EQ(refused.headers.size(), 1u);
  EXPECT_EQ(refused.headers[0], (std::pair<std::string, std::string>{"Allow", "GET, DELETE"}));
  EXPECT_EQ(
      refused.body,
      R"({"error":{"code":"method_not_allowed","message":"PUT is not allowed on /v1/messages/42."}})");
}

}  // namespace
}  // namespace vx::gateway
