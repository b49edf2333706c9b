// Requests read off the bytes of a connection: every case is fed whole and a
// byte at a time, since a client's bytes come in any pieces.
#include <gtest/gtest.h>

#include "gateway/vxgateway_httpparser_p.h"

namespace vx::gateway {
namespace {

// `keepAlive` runs parallel to `requests`, one entry per request read. `error` is the status of
// the first refusal, or 0.
struct Parsed {
  std::vector<HttpRequest> requests;
  std::vector<bool> keepAlive;
  int error = 0;
};

// The parser's limits are 256 bytes of header and 64 bytes of body, as the 431 and 413 cases show.
// The bytes go in as slices of `piece` length, and after each slice every request already complete
// is taken out. Once a request is refused, no more bytes are fed.
Parsed Parse(const std::string& bytes, size_t piece) {
  HttpRequestParser parser(256, 64);
  Parsed out;
  for (size_t at = 0; at < bytes.size() && out.error == 0; at += piece) {
    parser.Feed(std::string_view(bytes).substr(at, piece));
    for (;;) {
      HttpRequest request;
      const auto r = parser.Next(request);
      // The slice held no complete request, so the next slice is fed.
      if (r == HttpRequestParser::Result::NeedMore) break;
      if (r == HttpRequestParser::Result::Error) {
        out.error = parser.ErrorStatus();
        break;
      }
      out.requests.push_back(std::move(request));
      // The keep-alive flag is read straight after Next, so it belongs to the request just taken.
      out.keepAlive.push_back(parser.KeepAlive());
    }
  }
  return out;
}

// Gives a compact form of a request to compare against. The host header is left out, since nearly
// every case sends the same one. Query pairs and the remaining headers are shown in their stored
// order, with header names as the parser stored them. The body appears in brackets only when it is
// not empty.
std::string Shown(const HttpRequest& r) {
  std::string s = r.method + " " + r.path;
  for (const auto& [k, v] : r.query) s += " ?" + k + "=" + v;
  for (const auto& [k, v] : r.headers)
    if (k != "host") s += " " + k + ":" + v;
  if (!r.body.empty()) s += " [" + r.body + "]";
  return s;
}

TEST(HttpRequestParser, ReadsRequestsOrRefusesThemWithTheirStatus) {
  const std::string host = "Host: gw\r\n";
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> requests;  // as Shown, in order
    std::vector<bool> keepAlive;
    int error;  // 0: none, else the status the request is refused with
  } cases[] = {
      {"a bare GET", "GET /healthz HTTP/1.1\r\n" + host + "\r\n", {"GET /healthz"}, {true}, 0},
      {"header names in lower case, values trimmed",
       "GET / HTTP/1.1\r\n" + host + "X-Thing:   a b \r\n\r\n",
       {"GET / x-thing:a b"},
       {true},
       0},
      {"a body of its Content-Length",
       "POST /m HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello",
       {"POST /m content-length:5 [hello]"},
       {true},
       0},
      {"pipelined, in order, and blank lines between",
       "GET /a HTTP/1.1\r\n" + host + "\r\n\r\nGET /b HTTP/1.1\r\n" + host +
           "Connection: close\r\n\r\n",
       {"GET /a", "GET /b connection:close"},
       {true, false},
       0},
      {"HTTP/1.0 closes unless kept alive, and needs no Host",
       "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       {"GET /a", "GET /b connection:Keep-Alive"},
       {false, true},
       0},
      {"a Connection list naming close",
       "GET / HTTP/1.1\r\n" + host + "Connection: te, Close\r\n\r\n",
       {"GET / connection:te, Close"},
       {false},
       0},
      {"bare LF line ends",
       "GET /x HTTP/1.1\n" + std::string("Host: gw\n\n"),
       {"GET /x"},
       {true},
       0},
      {"path and query percent-decoded, + a space in the query",
       "GET /v1/a%20b%2Fc?to=%2B49+1&x&=e HTTP/1.1\r\n" + host + "\r\n",
       {"GET /v1/a b/c ?to=+49 1 ?x= ?=e"},
       {true},
       0},
      {"a broken escape", "GET /a%2 HTTP/1.1\r\n" + host + "\r\n", {}, {}, 400},
      {"an escaped NUL", "GET /a?b=%00 HTTP/1.1\r\n" + host + "\r\n", {}, {}, 400},
      {"a request line of two words", "GET /\r\n" + host + "\r\n", {}, {}, 400},
      {"a target that is no path", "GET http://gw/ HTTP/1.1\r\n" + host + "\r\n", {}, {}, 400},
      {"an unknown version", "GET / HTTP/1.1x\r\n" + host + "\r\n", {}, {}, 400},
      {"a later version", "GET / HTTP/1.2\r\n" + host + "\r\n", {}, {}, 505},
      {"a blank before the colon", "GET / HTTP/1.1\r\n" + host + "X-A : 1\r\n\r\n", {}, {}, 400},
      {"a continued header line",
       "GET / HTTP/1.1\r\n" + host + "X-A: 1\r\n 2\r\n\r\n",
       {},
       {},
       400},
      {"a header line without colon", "GET / HTTP/1.1\r\n" + host + "X-A\r\n\r\n", {}, {}, 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", {}, {}, 400},
      {"a chunked body",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       {},
       {},
       411},
      {"a Content-Length that is no number",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 5x\r\n\r\n",
       {},
       {},
       400},
      {"two Content-Lengths that differ",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       {},
       {},
       400},
      {"a body over the limit, refused before it comes",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 65\r\n\r\n",
       {},
       {},
       413},
      {"a header over the limit, refused before it ends",
       "GET / HTTP/1.1\r\n" + host + "X-A: " + std::string(300, 'a'),
       {},
       {},
       431},
      {"the first request before a bad one",
       "GET /a HTTP/1.1\r\n" + host + "\r\nBAD\r\n\r\n",
       {"GET /a"},
       {true},
       400},
  };
  // Each case runs twice. With a piece of the whole length, it is a single Feed. With a piece of
  // one byte, every split point is tried, so a boundary falling inside a line break, escape or
  // Content-Length must not change the result. Requests read before a refusal still count.
  for (const auto& c : cases) {
    for (size_t piece : {c.bytes.size(), size_t{1}}) {
      SCOPED_TRACE(std::string(c.what) + (piece == 1 ? ", byte by byte" : ", whole"));
      const Parsed p = Parse(c.bytes, piece);
      std::vector<std::string> shown;
      for (const HttpRequest& r : p.requests) shown.push_back(Shown(r));
      EXPECT_EQ(shown, c.requests);
      EXPECT_EQ(p.keepAlive, c.keepAlive);
      EXPECT_EQ(p.error, c.error);
    }
  }
}

// The fixed part "GET / HTTP/1.1\r\nX-A: " is 21 bytes. After two 512-byte chunks the header holds
// 1045 bytes, over the 1024 limit, so a 431 is due by the second Next. The check allows up to
// three.
TEST(HttpRequestParser, HoldsNoMoreThanTheHeaderLimitOfAnEndlessHeader) {
  HttpRequestParser parser(1024, 1024);
  parser.Feed("GET / HTTP/1.1\r\nX-A: ");
  HttpRequest request;
  const std::string chunk(512, 'a');
  int fed = 0;
  HttpRequestParser::Result r = HttpRequestParser::Result::NeedMore;
  // The cap of 4096 chunks (2 MiB) keeps a parser that never refuses from looping forever.
  while (r == HttpRequestParser::Result::NeedMore && fed < 4096) {
    parser.Feed(chunk);
    ++fed;
    r = parser.Next(request);
  }
  EXPECT_EQ(r, HttpRequestParser::Result::Error);
  EXPECT_EQ(parser.ErrorStatus(), 431);
  EXPECT_LE(fed, 3);
  // After a refusal the parser holds nothing back, so an endless header cannot grow its buffer.
  EXPECT_FALSE(parser.Partial()) << "what was held is let go";
}

}  // namespace
}  // namespace vx::gateway
