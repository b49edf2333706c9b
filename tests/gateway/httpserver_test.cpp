// The HTTP side on a real socket: clients on threads of their own talk to it
// through plain sockets while the main thread's loop serves them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vxcommlib/gateway/vxgateway_httpserver.h>

#include "http_client.h"
#include "wait_until.h"

namespace vx::gateway {
namespace {

// Handlers shared by the tests. handled counts the calls to counting routes, so a test can tell
// whether a request reached a route or was refused before one. held keeps /held responders
// uncalled, which leaves those requests under way until the test answers or drops them.
struct Routes {
  std::atomic<int> handled{0};
  std::vector<HttpResponder> held;

  HttpRoutes Make() {
    HttpRoutes routes;
    // The body is the method and path, each query pair, the token if there is one, and the body in
    // brackets. For example, GET /echo?a=1 gives "GET /echo a=1" and a POST with body hi gives
    // "POST /echo [hi]".
    auto echo = [this](const HttpRequest& r, const HttpParams&, const HttpResponder& respond) {
      ++handled;
      std::string text = r.method + " " + r.path;
      for (const auto& [k, v] : r.query) text += " " + k + "=" + v;
      if (!r.token.empty()) text += " token " + r.token;
      respond({200, "text/plain", text + (r.body.empty() ? "" : " [" + r.body + "]"), {}});
    };
    routes.Add("GET", "/echo", echo);
    routes.Add("POST", "/echo", echo);
    routes.Add("GET", "/later",
               [this](const HttpRequest&, const HttpParams&, const HttpResponder& respond) {
                 ++handled;
                 // The responder is copied into the timer's lambda and called 200 ms later from
                 // the serving loop, so /later is ready after a request sent behind it would be.
                 QTimer::singleShot(200, [respond] { respond({200, "text/plain", "later", {}}); });
               });
    routes.Add("GET", "/held",
               [this](const HttpRequest&, const HttpParams&, const HttpResponder& respond) {
                 ++handled;
                 // Never answered here: the tests read or call the stored responders after their
                 // clients are done.
                 held.push_back(std::move(respond));
               });
    routes.Add("GET", "/big",
               [](const HttpRequest&, const HttpParams&, const HttpResponder& respond) {
                 // 8 << 20 is 8,388,608 bytes per answer, far more than a client that never reads
                 // will take in.
                 respond({200, "text/plain", std::string(8 << 20, 'x'), {}});
               });
    return routes;
  }
};

HttpLimits Limits() {
  HttpLimits l;
  l.rateLimit = 0;
  return l;
}

// Members are built in declaration order: routes exists before routes.Make() runs, and port is
// read from Listen only after server is built. Port 0 in the address leaves the choice of port to
// the system, and Listen returns the port that was bound. Destruction runs in reverse order, so
// the server goes before the routes its handlers capture.
struct Served {
  Routes routes;
  HttpServer server;
  uint16_t port;
  explicit Served(HttpLimits limits = Limits(), std::vector<TokenHash> tokens = {})
      : server(routes.Make(), {{"127.0.0.1", 0}, limits, std::move(tokens)}),
        port(server.Listen()) {}
};

TEST(HttpServer, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  Served s;
  EXPECT_TRUE(WithClients([&] {
    Client c(s.port);
    // The first is answered later than the second would be: the order holds.
    ASSERT_TRUE(c.Send(Get("/later") + Get("/echo?a=1")));
    EXPECT_EQ(BodyOf(c.Answer()), "later");
    EXPECT_EQ(BodyOf(c.Answer()), "GET /echo a=1");
    ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: gw\r\nContent-Length: 2\r\n\r\nhi"));
    EXPECT_EQ(BodyOf(c.Answer()), "POST /echo [hi]");
    // A request carrying Connection: close gets the header echoed in its answer, and then the
    // server closes the socket.
    ASSERT_TRUE(c.Send(Get("/echo", "Connection: close\r\n")));
    const std::string last = c.Answer();
    EXPECT_TRUE(HasHeader(last, "Connection: close")) << last;
    EXPECT_TRUE(c.Ended());

    Client old(s.port);
    // An HTTP/1.0 request with no Host header is still served, and its connection ends after the
    // one answer.
    ASSERT_TRUE(old.Send("GET /echo HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(StatusOf(old.Answer()), 200);
    EXPECT_TRUE(old.Ended());
  }));
}

TEST(HttpServer, AnswersEveryRefusalAsJsonAndClosesAfterABadRequest) {
  HttpLimits limits = Limits();
  limits.maxBodyBytes = 1000;
  Served s(limits);
  EXPECT_TRUE(WithClients([&] {
    Client c(s.port);
    ASSERT_TRUE(
        c.Send(Get("/nothing") + Get("/echo/x") + "DELETE /echo HTTP/1.1\r\nHost: gw\r\n\r\n"));
    for (int status : {404, 404, 405}) {
      const std::string a = c.Answer();
      EXPECT_EQ(StatusOf(a), status) << a;
      EXPECT_TRUE(HasHeader(a, "Content-Type: application/json")) << a;
      EXPECT_EQ(BodyOf(a).rfind(R"({"error":{"code":")", 0), 0u) << a;
    }
    // Each of these refusals closes its connection, so every case uses its own client.
    const struct {
      std::string request;
      int status;
    } refused[] = {
        {"NONSENSE\r\n\r\n", 400},
        {"POST /echo HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         411},
        // Refused on its Content-Length: the body is never sent.
        {"POST /echo HTTP/1.1\r\nHost: gw\r\nContent-Length: 1001\r\n\r\n", 413},
        // Refused before its end: a header is never held whole.
        {"GET /echo HTTP/1.1\r\nHost: gw\r\nX-Big: " + std::string(2 << 20, 'h'), 431},
    };
    for (const auto& r : refused) {
      SCOPED_TRACE(r.status);
      Client bad(s.port);
      bad.Send(r.request);
      const std::string a = bad.Answer();
      EXPECT_EQ(StatusOf(a), r.status) << a.substr(0, 200);
      EXPECT_TRUE(HasHeader(a, "Connection: close")) << a;
      EXPECT_TRUE(BodyOf(a).starts_with(R"({"error":)")) << a;
      EXPECT_TRUE(bad.Ended());
    }
  }));
  // No refusal, on either kind of connection, reached a handler.
  EXPECT_EQ(s.routes.handled, 0);
}

TEST(HttpServer, ServesANewClientPast1000IdleConnections) {
  // The clients and the server share this process's descriptors, more than
  // the usual soft limit of 1024.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // The hard limit can only be lowered here. If it is below 1500, the 1000 client sockets plus the
  // server's side of each cannot fit.
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 1500)
    GTEST_SKIP() << "1000 connections need 1500 descriptors; this process may open "
                 << files.rlim_max;
  // The soft limit is raised to 4096, or to the hard limit if that is lower. For example, a hard
  // limit of 2048 gives 2048.
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < 1500) {
    files.rlim_cur =
        files.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  HttpLimits limits = Limits();
  // With 1000 idle connections and room for 100, the server must let idle connections go to serve
  // a newcomer, and the final check shows it never keeps more than 100.
  limits.maxConnections = 100;
  Served s(limits);
  std::vector<std::unique_ptr<Client>> idle;
  EXPECT_TRUE(WithClients([&] {
    for (int i = 0; i < 1000; ++i) {
      idle.push_back(std::make_unique<Client>(s.port));
      ASSERT_TRUE(idle.back()->Connected()) << i;
    }
    // The new client is timed from connect to answer, so being queued behind idle connections for
    // long would fail the test.
    const auto start = std::chrono::steady_clock::now();
    Client c(s.port);
    ASSERT_TRUE(c.Send(Get("/echo")));
    EXPECT_EQ(StatusOf(c.Answer()), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }));
  EXPECT_LE(s.server.Connections(), 100u);
}

// Both connections have a request under way, so neither can be dropped to make room, and the third
// client gets a 503 without sending anything.
TEST(HttpServer, TurnsAwayANewClientWhenEveryConnectionHasARequestUnderWay) {
  HttpLimits limits = Limits();
  limits.maxConnections = 2;
  Served s(limits);
  EXPECT_TRUE(WithClients([&] {
    Client first(s.port), second(s.port);
    first.Send(Get("/held"));
    second.Send(Get("/held"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to 10 s for both handlers to have run, so both requests are in progress before the
    // third client connects.
    while (s.routes.handled < 2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Client third(s.port);
    const std::string a = third.Answer();
    EXPECT_EQ(StatusOf(a), 503) << a;
    EXPECT_TRUE(BodyOf(a).starts_with(R"({"error":)")) << a;
  }));
  // Both responders were stored and never called.
  EXPECT_EQ(s.routes.held.size(), 2u);
}

TEST(HttpServer, ClosesSlowCutIdleAndNonReadingClientsWithoutHandlingThem) {
  HttpLimits limits = Limits();
  // A request must arrive whole within 300 ms, and a connection with nothing sent is closed after
  // 500 ms.
  limits.requestTimeoutMs = 300;
  limits.idleTimeoutMs = 500;
  Served s(limits);
  EXPECT_TRUE(WithClients([&] {
    Client slow(s.port), cut(s.port), idle(s.port);
    // slow stops in the middle of a header line. gone sends 3 of its 10 body bytes and closes its
    // socket at the end of the block.
    ASSERT_TRUE(slow.Send("GET /echo HTTP/1.1\r\nHo"));
    {
      Client gone(s.port);
      ASSERT_TRUE(gone.Send("POST /echo HTTP/1.1\r\nHost: gw\r\nContent-Length: 10\r\n\r\nhal"));
    }
    // A slow client sending a byte now and then still has to be whole in time.
    for (int i = 0; i < 5; ++i) {
      // A header line every 100 ms for 500 ms keeps bytes coming, yet the request is still
      // incomplete when 300 ms have passed.
      cut.Send(i == 0 ? "GET /echo HTTP/1.1\r\n" : "X: 1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(slow.Ended());
    EXPECT_TRUE(cut.Ended());
    EXPECT_TRUE(idle.Ended());
    Client next(s.port);
    ASSERT_TRUE(next.Send(Get("/echo")));
    EXPECT_EQ(StatusOf(next.Answer()), 200);
  }));
  // Only next's request was handled; none of the timed-out or cut requests reached the echo route.
  EXPECT_EQ(s.routes.handled, 1);

  // Answers nobody reads are not piled up: the connection goes.
  std::atomic<bool> sent{false};
  // This thread sends three 8 MiB requests, never reads, and keeps its socket for 3 s, so the
  // server is the side expected to drop the connection while answers are still unread.
  std::thread reader([&] {
    Client deaf(s.port);
    deaf.Send(Get("/big") + Get("/big") + Get("/big"));
    sent = true;
    std::this_thread::sleep_for(std::chrono::seconds(3));
  });
  EXPECT_TRUE(
      vxtest::WaitUntil([&] { return sent.load() && s.server.Connections() == 1; }, 10000, 10));
  EXPECT_TRUE(vxtest::WaitUntil([&] { return s.server.Connections() == 0; }, 10000, 10));
  reader.join();
}

// The name carries the process id, so test processes running at once do not share a file. The
// permissions are set after writing, so a mode with no read bit does not block writing the text.
std::filesystem::path TokenFile(const std::string& text, std::filesystem::perms perms) {
  const auto path =
      std::filesystem::temp_directory_path() / ("vxgsmd_tokens_" + std::to_string(::getpid()));
  std::ofstream(path) << text;
  std::filesystem::permissions(path, perms);
  return path;
}

TEST(HttpServer, LetsInKnownBearerTokensOnly) {
  using std::filesystem::perms;
  // The second token is given as its SHA-256 only.
  const auto file = TokenFile(
      "# the office\nfirst-token\n\n  "
      "7A35833597E6687C599A0988B7A53B9B6A7EC18B88CA2A8E60F3265C8BE6D527\n",
      perms::owner_read | perms::owner_write | perms::group_read);
  // The comment line and blank line are skipped and the leading spaces before the hash line are
  // dropped, which leaves exactly two tokens.
  const std::vector<TokenHash> tokens = ReadTokenFile(file.string());
  std::filesystem::remove(file);
  ASSERT_EQ(tokens.size(), 2u);
  Served s(Limits(), tokens);
  EXPECT_TRUE(WithClients([&] {
    const struct {
      const char* authorization;
      int status;
    } cases[] = {
        {"Authorization: Bearer first-token\r\n", 200},
        {"Authorization: bearer second-token\r\n", 200},
        {"Authorization: Bearer first-toke\r\n", 401},
        // The hash line stands for its token, not for itself.
        {"Authorization: Bearer "
         "7a35833597e6687c599a0988b7a53b9b6a7ec18b88ca2a8e60f3265c8be6d527\r\n",
         401},
        {"Authorization: Basic Zmlyc3QtdG9rZW4=\r\n", 401},
        {"Authorization: Bearer \r\n", 401},
        {"", 401},
    };
    // Every case runs on one connection: a 401 answer does not close it.
    Client c(s.port);
    for (const auto& k : cases) {
      SCOPED_TRACE(k.authorization);
      ASSERT_TRUE(c.Send(Get("/echo", k.authorization)));
      const std::string a = c.Answer();
      EXPECT_EQ(StatusOf(a), k.status) << a;
      if (k.status == 401) {
        EXPECT_NE(a.find("\r\nWWW-Authenticate: Bearer"), std::string::npos) << a;
        EXPECT_TRUE(BodyOf(a).starts_with(R"({"error":{"code":"unauthorized")")) << a;
      }
    }
  }));
  // Only the two requests that got 200 reached the handler.
  EXPECT_EQ(s.routes.handled, 2);
}

TEST(HttpServer, RefusesATokenFileOthersCanReadOrThatHoldsNoToken) {
  using std::filesystem::perms;
  const perms mine = perms::owner_read | perms::owner_write;
  const struct {
    std::string text;
    perms mode;
    std::string fault;
  } cases[] = {
      {"a-token\n", mine | perms::others_read,
       " can be read by others; make it private with chmod 600 "},
      {"# nothing\n\n", mine, " holds no token."},
      {"a-token\n", perms::none, "cannot read the token file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto file = TokenFile(c.text, c.mode);
    try {
      ReadTokenFile(file.string());
      // Root can read a file whose mode is none, so for that case reading it only counts as a
      // failure when the test is not running as root. Every error message must name the file's
      // path.
      if (::geteuid() != 0 || c.mode != perms::none) ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
    std::filesystem::remove(file);
  }
  EXPECT_THROW(ReadTokenFile("/nonexistent/tokens"), std::runtime_error);
}

TEST(HttpServer, LimitsRequestsASecondForEachToken) {
  HttpLimits limits = Limits();
  limits.rateLimit = 5;
  Served s(limits, {HashOfToken("one"), HashOfToken("two")});
  EXPECT_TRUE(WithClients([&] {
    Client c(s.port);
    std::vector<int> statuses;
    std::string limited;
    // Six requests on one token, assuming all six land within the same second: the first five pass
    // and the sixth gets 429 with Retry-After: 1.
    for (int i = 0; i < 6; ++i) {
      c.Send(Get("/echo", "Authorization: Bearer one\r\n"));
      const std::string a = c.Answer();
      statuses.push_back(StatusOf(a));
      if (StatusOf(a) == 429) limited = a;
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 429}));
    EXPECT_TRUE(HasHeader(limited, "Retry-After: 1")) << limited;
    c.Send(Get("/echo", "Authorization: Bearer two\r\n"));
    EXPECT_EQ(StatusOf(c.Answer()), 200) << "another token has its own count";
  }));

  // Without tokens, each client address has its count, whatever its connections.
  Served open(limits);
  EXPECT_TRUE(WithClients([&] {
    std::vector<int> statuses;
    for (int i = 0; i < 6; ++i) {
      Client c(open.port);
      c.Send(Get("/echo"));
      statuses.push_back(StatusOf(c.Answer()));
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 429}));
  }));
}

TEST(HttpServer, DropsAnAnswerWhoseClientOrServerHasGone) {
  // Held by pointer so the server can be destroyed while its responders still exist.
  auto s = std::make_unique<Served>();
  EXPECT_TRUE(WithClients([&] {
    Client left(s->port);
    ASSERT_TRUE(left.Send(Get("/held")));
    Client staying(s->port);
    ASSERT_TRUE(staying.Send(Get("/held")));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s->routes.handled < 2 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }));
  ASSERT_EQ(s->routes.held.size(), 2u);
  // Both clients closed their sockets at the end of the block, so both connections must go away
  // before the responders are called.
  EXPECT_TRUE(vxtest::WaitUntil([&] { return s->server.Connections() == 0; }, 10000, 10));
  std::vector<HttpResponder> held = std::move(s->routes.held);
  // Calling a responder after its connection is gone, and then calling it a second time, must do
  // nothing harmful; the test has no check beyond getting through these calls.
  held[0]({200, "text/plain", "too late", {}});
  held[0]({200, "text/plain", "twice", {}});
  s.reset();
  // This responder outlives the server itself.
  held[1]({200, "text/plain", "the server is gone", {}});
}

}  // namespace
}  // namespace vx::gateway
