/*
 * Serves HTTP on one listening socket, all on the event loop's thread. Each accepted socket gets a
 * Connection whose parser Pump feeds. Each whole request goes through Admit (bearer token, then a
 * rate bucket per peer or per token) and on to the route table. Its answer comes back through a
 * one-shot responder that writes it and pumps again. A connection has one request handled at a
 * time, and it is not read while too much of its answers lies unread. A timer, running only while
 * connections exist, closes the ones that stall, idle, or have drained long enough after a
 * refusal.
 */
#include <vxcommlib/gateway/vxgateway_httpserver.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

#include "vxgateway_httpparser_p.h"

namespace vx::gateway {
namespace {

// How much is read off a socket at a time, and the most its own buffer holds:
// a request larger than the limits is refused after about this much more.
constexpr qint64 kReadChunk = 65536;
// Past this much of an answer unread by the client, no further request of
// its connection is taken up.
constexpr qint64 kOutputHigh = 65536;
// How long a refused client's remaining bytes are read and dropped, so that
// its refusal reaches it rather than a reset.
constexpr int64_t kDrainMs = 2000;

// The status line's reason phrase for the statuses listed; any other status goes out with an empty
// one.
const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";  // a reason phrase may be empty
  }
}

// The code put in the JSON error when the parser refuses a request; a status not listed falls back
// to bad_request.
std::string ErrorCode(int status) {
  switch (status) {
    case 400:
      return "bad_request";
    case 411:
      return "length_required";
    case 413:
      return "body_too_large";
    case 431:
      return "header_too_large";
    case 505:
      return "version_not_supported";
    default:
      return "bad_request";
  }
}

// Content-Type is left out only for an empty 204. Content-Length is always written, so a client on
// a kept connection knows where the answer ends.
std::string Serialized(const HttpResponse& r, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
  if (!r.body.empty() || r.status != 204) out += "Content-Type: " + r.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += r.body;
  return out;
}

// Exactly 64 hex digits of either case, the text form of a 32-byte SHA-256.
bool HexDigits(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Strips spaces, tabs and carriage returns at both ends, so a file with CRLF line ends reads the
// same; an all-blank string gives an empty one.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

}  // namespace

TokenHash HashOfToken(std::string_view token) {
  const QByteArray digest =
      QCryptographicHash::hash(QByteArrayView(token.data(), static_cast<qsizetype>(token.size())),
                               QCryptographicHash::Sha256);
  TokenHash hash{};
  std::copy(digest.begin(), digest.end(), hash.begin());
  return hash;
}

std::vector<TokenHash> ReadTokenFile(const std::string& path) {
  // The mode bits are checked before the file is opened, so no token is taken from a file that
  // others may read.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw std::runtime_error("cannot read the token file " + path + ": " + std::strerror(errno) +
                             ".");
  // Read, write or execute for others is refused; group bits pass.
  if (st.st_mode & S_IRWXO)
    throw std::runtime_error("the token file " + path +
                             " can be read by others; make it private with chmod 600 " + path +
                             ".");
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot read the token file " + path + ": " + std::strerror(errno) +
                             ".");
  std::vector<TokenHash> tokens;
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Any other line is a token itself and is kept only as its hash; a token that is itself 64 hex
    // digits is read as a hash instead.
    if (!HexDigits(line)) {
      tokens.push_back(HashOfToken(line));
      continue;
    }
    // 64 hex digits decode to exactly 32 bytes, filling the hash.
    const QByteArray bytes = QByteArray::fromHex(QByteArray::fromStdString(line));
    TokenHash hash{};
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    tokens.push_back(hash);
  }
  // getline ends the loop both at end of file and on a read failure; only bad() tells the second
  // apart.
  if (in.bad())
    throw std::runtime_error("cannot read the token file " + path + ": " + std::strerror(errno) +
                             ".");
  if (tokens.empty()) throw std::runtime_error("the token file " + path + " holds no token.");
  return tokens;
}

// HttpServer owns it through a shared pointer, and weak_from_this lets socket and timer handlers
// reach it without keeping it alive.
class HttpServer::Impl : public std::enable_shared_from_this<HttpServer::Impl> {
 public:
  struct Connection {
    QTcpSocket* socket = nullptr;
    HttpRequestParser parser;
    std::string peer;
    bool busy = false;      // a request waits for its handler's answer
    bool closing = false;   // the last answer is out once written
    bool draining = false;  // refused: what still comes is dropped
    // Set while Pump runs. A Pump reached again from inside it, as when an answer is given at
    // once, returns and leaves the outer loop to go on.
    bool pumping = false;
    // Set once by Close or the destructor. Handlers may still hold the connection after it has
    // left the map, so every path checks this.
    bool closed = false;
    int64_t lastActiveMs = 0;  // the last answer written, or the connection made
    // When the bytes of the request now held began to come; -1 while none are held.
    int64_t partialSinceMs = -1;
    int64_t stalledSinceMs = -1;  // an answer waits for the client to read it
    // Set by Refuse; Sweep closes the connection once kDrainMs have passed since.
    int64_t drainSinceMs = 0;
    Connection(size_t maxHeader, size_t maxBody) : parser(maxHeader, maxBody) {}
  };

  // A rate bucket: the tokens held as of atMs, refilled only when next looked at.
  struct Bucket {
    double tokens = 0;
    int64_t atMs = 0;
  };

  Impl(HttpRoutes routes, HttpServerOptions options)
      : routes_(std::move(routes)), options_(std::move(options)) {
    clock_.start();
  }

  // Signals are cut before each abort so that the disconnected signal it may give reaches no
  // handler while the map is walked. Sockets have no Qt parent, so they are deleted here.
  ~Impl() {
    for (auto& [socket, c] : connections_) {
      c->closed = true;
      QObject::disconnect(socket, nullptr, nullptr, nullptr);
      socket->abort();
      delete socket;
    }
  }

  uint16_t Listen() {
    const QHostAddress address(QString::fromStdString(options_.address.host));
    // How the address is named in a failure, with an IPv6 host in brackets so its port stands
    // apart.
    const std::string shown =
        (address.protocol() == QAbstractSocket::IPv6Protocol ? "[" + options_.address.host + "]"
                                                             : options_.address.host) +
        ":" + std::to_string(options_.address.port);
    server_.setListenBacklogSize(1024);
    server_.setMaxPendingConnections(1024);
    if (!server_.listen(address, options_.address.port)) {
      const std::string why = server_.serverError() == QAbstractSocket::AddressInUseError
                                  ? "the port is in use"
                                  : server_.errorString().toLower().toStdString();
      throw std::runtime_error("cannot listen on " + shown + ": " + why + ".");
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [weak] {
      if (auto self = weak.lock()) self->Accept();
    });
    // The sweep runs four times per the shorter limit, kept within 10 ms and 1 s. With a 30000 ms
    // request limit and a 60000 ms idle limit, 7500 is cut to 1000; with a 20 ms limit, 5 is
    // raised to 10.
    sweep_.setInterval(static_cast<int>(std::clamp<int64_t>(
        std::min(options_.limits.requestTimeoutMs, options_.limits.idleTimeoutMs) / 4, 10, 1000)));
    QObject::connect(&sweep_, &QTimer::timeout, &server_, [weak] {
      if (auto self = weak.lock()) self->Sweep();
    });
    // With port 0 asked for, this is the one the system chose.
    return server_.serverPort();
  }

  void BeginStop() {
    stopping_ = true;
    server_.close();
    // Collected first, as Close erases from connections_ while it is being walked; busy ones are
    // closed by their responder, which sees stopping_.
    std::vector<std::shared_ptr<Connection>> idle;
    for (auto& [socket, c] : connections_)
      if (!c->busy) idle.push_back(c);
    for (auto& c : idle) Close(c);
  }

  bool Settled() const {
    return std::none_of(connections_.begin(), connections_.end(),
                        [](const auto& entry) { return entry.second->busy; });
  }

  size_t Connections() const { return connections_.size(); }

 private:
  int64_t Now() const { return clock_.elapsed(); }

  void Accept() {
    // Time limits are looked at only while there are connections: an idle
    // daemon is never woken.
    if (!sweep_.isActive()) sweep_.start();
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      // Taken from the server's ownership; Close, the destructor or deleteLater deletes it.
      socket->setParent(nullptr);
      if (stopping_) {
        socket->abort();
        socket->deleteLater();
        continue;
      }
      // At the limit, the longest-idle connection makes room; the new one is refused only when
      // none is idle.
      if (static_cast<int>(connections_.size()) >= options_.limits.maxConnections &&
          !CloseLongestIdle()) {
        // Every connection has a request under way: this one is told so.
        socket->write(QByteArray::fromStdString(Serialized(
            JsonError(503, "too_many_connections", "The server has too many clients; try again."),
            true)));
        socket->disconnectFromHost();
        // Deleted only after it disconnects, so the 503 written just before can go out first.
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        continue;
      }
      auto c = std::make_shared<Connection>(options_.limits.maxHeaderBytes,
                                            options_.limits.maxBodyBytes);
      c->socket = socket;
      c->peer = socket->peerAddress().toString().toStdString();
      c->lastActiveMs = Now();
      socket->setReadBufferSize(kReadChunk);
      connections_[socket] = c;
      std::weak_ptr<Connection> weak = c;
      std::weak_ptr<Impl> self = weak_from_this();
      QObject::connect(socket, &QTcpSocket::readyRead, socket, [self, weak] {
        auto s = self.lock();
        auto conn = weak.lock();
        if (s && conn) s->Pump(conn);
      });
      QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [self, weak] {
        auto s = self.lock();
        auto conn = weak.lock();
        if (!s || !conn) return;
        // Each bit of progress restarts the stall clock, and it stops at -1 once all is written;
        // Pump then reads again if output fell below kOutputHigh.
        conn->stalledSinceMs = conn->socket->bytesToWrite() > 0 ? s->Now() : -1;
        s->Pump(conn);
      });
      QObject::connect(socket, &QTcpSocket::disconnected, socket, [self, weak] {
        auto s = self.lock();
        auto conn = weak.lock();
        if (s && conn) s->Close(conn);
      });
      // Takes whatever has already come, without waiting for readyRead.
      Pump(c);
    }
  }

  // Among connections with no request under way, no bytes held by the parser and nothing
  // unwritten, picks the one whose last answer, or opening, is oldest. Returns false when none is
  // like that.
  bool CloseLongestIdle() {
    std::shared_ptr<Connection> oldest;
    for (auto& [socket, c] : connections_)
      if (!c->busy && !c->parser.Partial() && socket->bytesToWrite() == 0 &&
          (!oldest || c->lastActiveMs < oldest->lastActiveMs))
        oldest = c;
    if (!oldest) return false;
    Close(oldest);
    return true;
  }

  // A second call does nothing. deleteLater rather than delete, because Close is often reached
  // from a signal of this very socket.
  void Close(const std::shared_ptr<Connection>& c) {
    if (c->closed) return;
    c->closed = true;
    QTcpSocket* socket = c->socket;
    connections_.erase(socket);
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
  }

  // Closes a connection when its drain time ran out, a request has been coming for over
  // requestTimeoutMs, or its client has taken none of a pending answer for that long. It also
  // closes one that has owed and held nothing for over idleTimeoutMs. Buckets are pruned only when
  // more than 1000 are held.
  void Sweep() {
    const int64_t now = Now();
    const HttpLimits& l = options_.limits;
    std::vector<std::shared_ptr<Connection>> expired;
    for (auto& [socket, c] : connections_) {
      const bool drained = c->draining && now - c->drainSinceMs > kDrainMs;
      // A request that does not come whole in time is never handled.
      const bool slow = !c->busy && !c->draining && c->partialSinceMs >= 0 &&
                        now - c->partialSinceMs > l.requestTimeoutMs;
      const bool unread = c->stalledSinceMs >= 0 && now - c->stalledSinceMs > l.requestTimeoutMs;
      const bool idle = !c->busy && !c->parser.Partial() && socket->bytesToWrite() == 0 &&
                        now - c->lastActiveMs > l.idleTimeoutMs;
      if (drained || slow || unread || idle) expired.push_back(c);
    }
    for (auto& c : expired) Close(c);
    // A bucket untouched for two seconds is full again, as a new one would be.
    if (options_.limits.rateLimit > 0 && buckets_.size() > 1000)
      std::erase_if(buckets_, [&](const auto& b) { return now - b.second.atMs > 1000 * 2; });
    // With no connection left the timer stops; Accept starts it again.
    if (connections_.empty()) sweep_.stop();
  }

  // Takes whole requests from the parser and feeds it at most kReadChunk bytes at a time from the
  // socket. It stops when a request is under way, the connection is closing, output is over
  // kOutputHigh or the socket is empty. The parser is asked first, so requests already held are
  // served before more is read.
  void Pump(const std::shared_ptr<Connection>& c) {
    if (c->closed || c->pumping) return;
    c->pumping = true;
    QTcpSocket* socket = c->socket;
    while (!c->closed) {
      if (c->draining) {
        // A refused connection's input is read and dropped until none is left.
        socket->read(kReadChunk);
        if (socket->bytesAvailable() == 0) break;
        continue;
      }
      // When busy, the responder calls Pump again once its answer is written; when output is too
      // high, the bytesWritten handler does.
      if (c->busy || c->closing || socket->bytesToWrite() > kOutputHigh) break;
      HttpRequest request;
      const HttpRequestParser::Result r = c->parser.Next(request);
      if (r == HttpRequestParser::Result::Request) {
        // Bytes left over belong to the next request, whose time starts now.
        c->partialSinceMs = c->parser.Partial() ? Now() : -1;
        Handle(c, std::move(request));
        continue;
      }
      if (r == HttpRequestParser::Result::Error) {
        // Refuse sets draining, so the loop goes on to drop the rest.
        Refuse(c, JsonError(c->parser.ErrorStatus(), ErrorCode(c->parser.ErrorStatus()),
                            c->parser.ErrorMessage()));
        continue;
      }
      if (socket->bytesAvailable() == 0) break;
      const QByteArray bytes = socket->read(kReadChunk);
      // A request's time starts with its first bytes, not with each read.
      if (!c->parser.Partial() && !bytes.isEmpty()) c->partialSinceMs = Now();
      c->parser.Feed(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    }
    c->pumping = false;
  }

  // The answer, and then no more: what the client still sends is dropped
  // for a while, so that a reset does not overtake the answer.
  void Refuse(const std::shared_ptr<Connection>& c, const HttpResponse& response) {
    Write(c, response, true);
    c->draining = true;
    c->drainSinceMs = Now();
    // Flushing now lets the half-close go out at once when the answer already fits the kernel's
    // buffer; otherwise it waits for the last byte. SHUT_WR ends only the sending side, so the
    // client's remaining bytes can still be drained.
    c->socket->flush();
    if (c->socket->bytesToWrite() == 0)
      ::shutdown(static_cast<int>(c->socket->socketDescriptor()), SHUT_WR);
    else
      QObject::connect(c->socket, &QTcpSocket::bytesWritten, c->socket, [s = c->socket] {
        if (s->bytesToWrite() == 0) ::shutdown(static_cast<int>(s->socketDescriptor()), SHUT_WR);
      });
  }

  void Write(const std::shared_ptr<Connection>& c, const HttpResponse& response, bool close) {
    c->socket->write(QByteArray::fromStdString(Serialized(response, close)));
    c->lastActiveMs = Now();
    // An earlier stall keeps its start.
    if (c->socket->bytesToWrite() > 0 && c->stalledSinceMs < 0) c->stalledSinceMs = Now();
  }

  // Whether a request may go on now; fills in the token it showed.
  std::optional<HttpResponse> Admit(const std::shared_ptr<Connection>& c, HttpRequest& request) {
    // Without tokens the bucket is per peer address; with them it is per matched token, so clients
    // that share a token share its rate.
    std::string key = "peer " + c->peer;
    if (!options_.tokens.empty()) {
      const std::string authorization = request.Header("authorization").value_or("");
      // The scheme is matched in any case, and only when some text follows it.
      const bool bearer =
          authorization.size() > 7 &&
          QByteArray::fromStdString(authorization.substr(0, 7)).toLower() == "bearer ";
      const std::string token = bearer ? Trim(authorization.substr(7)) : std::string();
      // Every known hash is compared whole, so that the time taken tells
      // nothing of how near a guess came.
      const TokenHash presented = HashOfToken(token);
      int matched = -1;
      for (size_t i = 0; i < options_.tokens.size(); ++i) {
        unsigned char diff = 0;
        for (size_t k = 0; k < presented.size(); ++k) diff |= presented[k] ^ options_.tokens[i][k];
        // The first matching index is kept, and the loop goes on over every token whether one
        // matched or not.
        matched = diff == 0 && matched < 0 ? static_cast<int>(i) : matched;
      }
      // An empty token is refused even when a stored hash is that of the empty string.
      if (token.empty() || matched < 0) {
        HttpResponse refused =
            JsonError(401, "unauthorized",
                      token.empty() ? "This needs an Authorization: Bearer TOKEN header."
                                    : "The bearer token is not known here.");
        refused.headers.emplace_back("WWW-Authenticate",
                                     token.empty() ? "Bearer" : "Bearer error=\"invalid_token\"");
        return refused;
      }
      request.token = token;
      key = "token " + std::to_string(matched);
    }
    const int rate = options_.limits.rateLimit;
    if (rate <= 0) return std::nullopt;
    const int64_t now = Now();
    // A key not seen before starts with a full bucket.
    auto [it, fresh] = buckets_.try_emplace(key, Bucket{static_cast<double>(rate), now});
    Bucket& b = it->second;
    // Refills rate tokens a second, up to rate. With rate 10, a bucket at 0 looked at 250 ms later
    // holds 2.5; it lets this request in and keeps 1.5.
    b.tokens = std::min<double>(rate, b.tokens + static_cast<double>(now - b.atMs) * rate / 1000.0);
    b.atMs = now;
    if (b.tokens >= 1) {
      b.tokens -= 1;
      return std::nullopt;
    }
    HttpResponse limited =
        JsonError(429, "rate_limited",
                  "More than " + std::to_string(rate) + " requests a second; slow down.");
    // The seconds until a whole token is back, at least 1: with rate 5 and 0.2 held, (1 - 0.2) / 5
    // = 0.16 rounds up to 1.
    const auto wait = static_cast<int64_t>(std::ceil((1 - b.tokens) / rate));
    limited.headers.emplace_back("Retry-After", std::to_string(std::max<int64_t>(1, wait)));
    return limited;
  }

  // The connection stays busy until its answer is written. Routes may call the responder at once
  // or later from the loop.
  void Handle(const std::shared_ptr<Connection>& c, HttpRequest request) {
    c->busy = true;
    // Read now, because the parser may take in the next request, and change this, before the
    // answer comes.
    const bool keepAlive = c->parser.KeepAlive();
    std::weak_ptr<Connection> weak = c;
    std::weak_ptr<Impl> self = weak_from_this();
    // Shared by every copy of the responder, so only the first answer is written; a later one,
    // such as the 500 after a route that answered and then threw, is dropped.
    auto answered = std::make_shared<bool>(false);
    HttpResponder respond = [self, weak, keepAlive, answered](const HttpResponse& response) {
      if (*answered) return;
      *answered = true;
      auto s = self.lock();
      auto conn = weak.lock();
      // The client left, or the server went, meanwhile: nobody to tell.
      if (!s || !conn || conn->closed) return;
      // A stopping server closes the connection after this answer, even when the client asked to
      // keep it.
      const bool close = !keepAlive || s->stopping_;
      s->Write(conn, response, close);
      conn->busy = false;
      // The next request's time runs from now: its first bytes came while
      // this one was handled.
      if (conn->partialSinceMs >= 0) conn->partialSinceMs = s->Now();
      if (close) {
        conn->closing = true;
        // closing keeps Pump from taking more requests. disconnectFromHost closes once the answer
        // is out, and the disconnected signal then calls Close.
        conn->socket->disconnectFromHost();
        return;
      }
      s->Pump(conn);
    };
    if (std::optional<HttpResponse> refused = Admit(c, request)) {
      respond(std::move(*refused));
      return;
    }
    try {
      // Admit has filled request.token when a token was shown.
      routes_.Dispatch(request, respond);
    } catch (const std::exception& e) {
      respond(JsonError(500, "internal_error", std::string("The request failed: ") + e.what()));
    }
  }

  HttpRoutes routes_;
  HttpServerOptions options_;
  QTcpServer server_;
  QTimer sweep_;
  QElapsedTimer clock_;
  bool stopping_ = false;
  std::map<QTcpSocket*, std::shared_ptr<Connection>> connections_;
  std::map<std::string, Bucket> buckets_;
};

HttpServer::HttpServer(HttpRoutes routes, HttpServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(routes), std::move(options))) {}

HttpServer::~HttpServer() = default;

uint16_t HttpServer::Listen() {
  return impl_->Listen();
}

void HttpServer::BeginStop() {
  impl_->BeginStop();
}

bool HttpServer::Settled() const {
  return impl_->Settled();
}

size_t HttpServer::Connections() const {
  return impl_->Connections();
}

}  // namespace vx::gateway
