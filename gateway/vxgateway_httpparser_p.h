// Reads HTTP/1.x requests off the bytes of one connection, as they come, with
// no socket and no Qt in the way, so that it can be fed anything in a test.
// Bodies come with a Content-Length only: a chunked one cannot be bounded
// before it is read, and no client of the gateway needs to send one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <vxcommlib/gateway/vxgateway_http.h>

namespace vx::gateway {

class HttpRequestParser {
 public:
  enum class Result {
    NeedMore,  // nothing whole yet
    Request,   // one request taken; more may follow in what was fed
    Error,     // ErrorStatus() and ErrorMessage() say why; the connection must close
  };

  HttpRequestParser(size_t maxHeaderBytes, size_t maxBodyBytes)
      : maxHeader_(maxHeaderBytes), maxBody_(maxBodyBytes) {}

  // Keeps the bytes for the next calls of Next().
  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole request into `request`; the header is refused as soon as
  // it outgrows its limit, and the body as soon as its length is known.
  Result Next(HttpRequest& request);

  // Whether the connection stays open after the last request's answer.
  bool KeepAlive() const { return keepAlive_; }
  // Some bytes of a request that is not whole yet are held.
  bool Partial() const { return !buffer_.empty(); }
  int ErrorStatus() const { return errorStatus_; }
  const std::string& ErrorMessage() const { return errorMessage_; }

 private:
  Result Fail(int status, std::string message);
  Result ParseHead(std::string_view head, HttpRequest& request);

  size_t maxHeader_;
  size_t maxBody_;
  std::string buffer_;
  // A head read whose body has not all come yet.
  bool headRead_ = false;
  size_t headBytes_ = 0;
  size_t bodyBytes_ = 0;
  HttpRequest pending_;
  bool keepAlive_ = true;
  int errorStatus_ = 0;
  std::string errorMessage_;
};

// %XX decoded; '+' is a space when `plusIsSpace` (query strings). nullopt for
// a broken escape or a NUL.
std::optional<std::string> PercentDecoded(std::string_view text, bool plusIsSpace);

}  // namespace vx::gateway
