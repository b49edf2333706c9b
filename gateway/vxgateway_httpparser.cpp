/*
 * Parses HTTP/1.0 and 1.1 requests incrementally from the bytes in buffer_. Each call to Next
 * waits until a complete head within maxHeader_ is present, parses it into pending_ with
 * ParseHead, then waits for Content-Length body bytes. It returns one request at a time and leaves
 * later bytes in the buffer for the next call. After Fail, the error is sticky: every later call
 * returns Error, and keepAlive_ is false.
 */
#include "vxgateway_httpparser_p.h"

#include <algorithm>
#include <utility>

namespace vx::gateway {
namespace {

bool IsTokenChar(char c) {
  // The token characters of HTTP: ASCII letters, digits and the listed punctuation.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token` (lower case).
bool Lists(std::string_view value, std::string_view token) {
  // Each comma-separated item is trimmed and lower-cased before comparison, so "Keep-Alive,
  // Upgrade" lists "keep-alive"; the token itself must be given in lower case.
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (Lower(Trimmed(value.substr(0, comma))) == token) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the head ends (just past its empty line), or npos; lines end in CRLF
// or a bare LF.
size_t HeadEnd(std::string_view b) {
  // Looks for an LF followed by LF or CRLF: in "GET / HTTP/1.1\r\n\r\n" the LF at 15 is followed
  // by CR and LF at 16 and 17, giving 18.
  for (size_t i = b.find('\n'); i != std::string_view::npos; i = b.find('\n', i + 1)) {
    if (i + 1 < b.size() && b[i + 1] == '\n') return i + 2;
    if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> PercentDecoded(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A '%' needs two more characters: in "a%4", i + 2 equals the size, so the text is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 'A'. A '+' decoded from "%2B" stays '+', because the plus rule applies only to
      // literal characters.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      c = ' ';
    }
    // NUL is refused whether literal or escaped.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

HttpRequestParser::Result HttpRequestParser::Fail(int status, std::string message) {
  errorStatus_ = status;
  errorMessage_ = std::move(message);
  keepAlive_ = false;
  // Clearing the buffer drops everything still pending, and the stored status makes the error
  // sticky.
  buffer_.clear();
  return Result::Error;
}

HttpRequestParser::Result HttpRequestParser::Next(HttpRequest& request) {
  if (errorStatus_ != 0) return Result::Error;
  if (!headRead_) {
    // Blank lines before a request are left over from a client's last one.
    const size_t start = buffer_.find_first_not_of("\r\n");
    // std::min turns npos into the buffer's size when it holds only line ends, so all of it is
    // erased.
    buffer_.erase(0, std::min(start, buffer_.size()));
    const size_t end = HeadEnd(buffer_);
    // The limit also applies while the head is incomplete, so a head that never ends cannot grow
    // past maxHeader_; a complete head may be exactly maxHeader_ bytes long.
    if (end == std::string::npos ? buffer_.size() > maxHeader_ : end > maxHeader_)
      return Fail(431,
                  "The request's header is larger than " + std::to_string(maxHeader_) + " bytes.");
    if (end == std::string::npos) return Result::NeedMore;
    pending_ = HttpRequest();
    const Result head = ParseHead(std::string_view(buffer_).substr(0, end), pending_);
    if (head == Result::Error) return head;
    // headRead_ lets a later call with more body bytes resume without parsing the head again.
    headRead_ = true;
    headBytes_ = end;
  }
  if (buffer_.size() - headBytes_ < bodyBytes_) return Result::NeedMore;
  pending_.body = buffer_.substr(headBytes_, bodyBytes_);
  // Bytes after the body stay in the buffer as the start of a pipelined next request.
  buffer_.erase(0, headBytes_ + bodyBytes_);
  headRead_ = false;
  request = std::move(pending_);
  pending_ = HttpRequest();
  return Result::Request;
}

HttpRequestParser::Result HttpRequestParser::ParseHead(std::string_view head,
                                                       HttpRequest& request) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The empty line that ends the head stops the split.
    if (line.empty()) break;
    lines.push_back(line);
    head.remove_prefix(lf + 1);
  }
  // METHOD SP TARGET SP HTTP/1.x, nothing more and nothing less.
  const std::string_view first = lines.front();
  // The first and last blanks split the line; a target holding a blank still splits, and the
  // target check below refuses it.
  const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2)
    return Fail(400, "The request line is not METHOD PATH HTTP/1.1.");
  const std::string_view method = first.substr(0, sp1);
  const std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = first.substr(sp2 + 1);
  if (!IsToken(method) || target.empty() || target.front() != '/' ||
      target.find_first_of(" \t") != std::string_view::npos || version.size() != 8 ||
      version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
    return Fail(400, "The request line is not METHOD PATH HTTP/1.1.");
  // A well-formed but other minor version, such as "HTTP/1.2", gets 505 rather than 400.
  if (version[7] != '0' && version[7] != '1')
    return Fail(505, "Only HTTP/1.0 and HTTP/1.1 are spoken here.");
  const bool http10 = version[7] == '0';
  request.method = std::string(method);

  // The path is decoded without plus-as-space, while query names and values turn '+' into a blank.
  const size_t question = target.find('?');
  std::optional<std::string> path = PercentDecoded(target.substr(0, question), false);
  if (!path) return Fail(400, "The request's path has a broken %-escape.");
  request.path = std::move(*path);
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
      const size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      // Empty pairs from "&&" are skipped, and a name without '=' gets an empty value: "?a&b=1"
      // gives (a, "") and (b, "1").
      if (!pair.empty()) {
        const size_t eq = pair.find('=');
        auto name = PercentDecoded(pair.substr(0, eq), true);
        auto value = PercentDecoded(
            eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!name || !value) return Fail(400, "The request's query has a broken %-escape.");
        request.query.emplace_back(std::move(*name), std::move(*value));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }

  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    // A continued line and a blank before the colon were ways to smuggle a
    // header past a proxy: both are refused.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
      return Fail(400, "A header line of the request is malformed.");
    const std::string_view value = Trimmed(line.substr(colon + 1));
    // A CR, LF or NUL left inside the trimmed value refuses the request.
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return c == '\r' || c == '\0' || c == '\n'; }))
      return Fail(400, "A header line of the request is malformed.");
    // Names are lower-cased, and order and duplicates are kept, so Header returns the first of a
    // repeated name.
    request.headers.emplace_back(Lower(line.substr(0, colon)), std::string(value));
  }

  // Any Transfer-Encoding at all is refused, whatever its value.
  if (request.Header("transfer-encoding"))
    return Fail(411, "Send the body with a Content-Length; chunked bodies are not taken.");
  bodyBytes_ = 0;
  bool lengthSeen = false;
  for (const auto& [name, value] : request.headers) {
    if (name != "content-length") continue;
    // At most 18 digits, so stoull cannot overflow; repeated Content-Length headers must all
    // agree.
    if (value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string::npos)
      return Fail(400, "The Content-Length is not a number.");
    const size_t length = std::stoull(value);
    if (lengthSeen && length != bodyBytes_) return Fail(400, "The Content-Length is given twice.");
    lengthSeen = true;
    bodyBytes_ = length;
  }
  if (!http10 && !request.Header("host"))
    return Fail(400, "An HTTP/1.1 request needs a Host header.");
  if (bodyBytes_ > maxBody_)
    return Fail(413, "The request's body is larger than " + std::to_string(maxBody_) + " bytes.");

  const std::string connection = request.Header("connection").value_or("");
  // HTTP/1.0 keeps the connection only when it asks for keep-alive; HTTP/1.1 keeps it unless close
  // is listed.
  keepAlive_ = http10 ? Lists(connection, "keep-alive") : !Lists(connection, "close");
  return Result::Request;
}

}  // namespace vx::gateway
