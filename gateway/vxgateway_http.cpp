/*
 * Routes requests by method and path segments and builds JSON error answers. Add splits each
 * pattern into segments once. Dispatch splits the request path the same way and tries the routes
 * in the order they were added; the first route that matches both path and method handles the
 * request. Otherwise the path-only matches decide between a 404 answer and a 405 answer.
 */
#include <vxcommlib/gateway/vxgateway_http.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace vx::gateway {
namespace {

// Empty segments are dropped, so "/v1//messages/" gives v1 and messages, and "/" gives none;
// doubled and trailing slashes match the same route.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) out.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

bool IsPlaceholder(const std::string& segment) {
  // "{}" is too short to be a placeholder and is matched literally.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// The placeholders' values when the path matches the pattern's segments.
std::optional<HttpParams> Match(const std::vector<std::string>& pattern,
                                const std::vector<std::string>& path) {
  // A placeholder matches any segment, and segments are never empty, so only the counts and the
  // literal segments decide a match.
  if (pattern.size() != path.size()) return std::nullopt;
  HttpParams params;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (IsPlaceholder(pattern[i]))
      params.push_back(path[i]);
    else if (pattern[i] != path[i])
      return std::nullopt;
  }
  return params;
}

template <typename Pairs>
std::optional<std::string> First(const Pairs& pairs, const std::string& name) {
  for (const auto& [key, value] : pairs)
    if (key == name) return value;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HttpRequest::Header(const std::string& name) const {
  return First(headers, name);
}

std::optional<std::string> HttpRequest::Query(const std::string& name) const {
  return First(query, name);
}

HttpResponse JsonError(int status, const std::string& code, const std::string& message) {
  // Qt escapes the strings, so quotes in a message keep the JSON valid.
  QJsonObject error{{"code", QString::fromStdString(code)},
                    {"message", QString::fromStdString(message)}};
  HttpResponse response;
  response.status = status;
  response.body =
      QJsonDocument(QJsonObject{{"error", error}}).toJson(QJsonDocument::Compact).toStdString();
  return response;
}

void HttpRoutes::Add(const std::string& method, const std::string& pattern, HttpHandler handler) {
  routes_.push_back({method, Segments(pattern), std::move(handler)});
}

void HttpRoutes::Dispatch(const HttpRequest& request, const HttpResponder& respond) const {
  const std::vector<std::string> path = Segments(request.path);
  std::string allowed;
  for (const Route& route : routes_) {
    std::optional<HttpParams> params = Match(route.segments, path);
    if (!params) continue;
    if (route.method == request.method) {
      route.handler(request, *params, respond);
      return;
    }
    // Collects the methods of routes that match the path but not the method, for the Allow header.
    allowed += (allowed.empty() ? "" : ", ") + route.method;
  }
  if (allowed.empty()) {
    respond(JsonError(404, "not_found", "There is nothing at " + request.path + "."));
    return;
  }
  HttpResponse response = JsonError(405, "method_not_allowed",
                                    request.method + " is not allowed on " + request.path + ".");
  response.headers.emplace_back("Allow", allowed);
  respond(std::move(response));
}

}  // namespace vx::gateway
