#include "relay/http_client.hpp"

#include <gtest/gtest.h>

#include "env_support.hpp"
#include "net_support.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using testing::read_request;
using testing::run_coro;
using testing::sleep_for;
using testing::TestServer;
using testing::write_raw;
using tcp = asio::ip::tcp;

ClientConfig fast_config() {
  ClientConfig c = ClientConfig::relay();
  c.connect_timeout = 2000ms;
  c.read_timeout = 2000ms;
  c.proxy_from_environment = false;
  return c;
}

// Answers every request with the request's head (one "name: value" per line) as body.
TestServer echo_server() {
  return TestServer([](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    for (;;) {
      auto req = co_await read_request(s, buf);
      if (!req) co_return;
      std::string body =
          std::string(req->method_string()) + " " + std::string(req->target()) + "\n";
      for (const auto& f : *req) {
        body += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
      }
      body += "\n" + req->body();
      co_await write_raw(s, "HTTP/1.1 200 OK\r\nx-one: 1\r\nx-one: 2\r\ncontent-length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  });
}

struct Collected {
  HttpResult<FullResponse> r;
};

HttpResult<FullResponse> fetch(ClientConfig cfg, Request req) {
  return run_coro([&](asio::any_io_executor ex) -> asio::awaitable<HttpResult<FullResponse>> {
    auto c = Client::create(ex, cfg);
    if (!c) co_return c.error();
    co_return co_await c->fetch(std::move(req));
  });
}

TEST(HttpClient, SendsHeadersInOrderWithDefaultsOnlyWhereMissing) {
  auto srv = echo_server();
  Request req;
  req.method = "POST";
  req.url = srv.url("/v1/x?y=1");
  req.headers = {{"x-rep", "a"}, {"x-rep", "b"}, {"x-empty", ""}};
  req.body = std::make_shared<const std::string>("hello");
  auto r = fetch(fast_config(), req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200u);
  const std::string& b = r->body;
  EXPECT_EQ(b.rfind("POST /v1/x?y=1\n", 0), 0u) << b;
  auto a = b.find("x-rep: a\n");
  auto bb = b.find("x-rep: b\n");
  ASSERT_NE(a, std::string::npos) << b;
  ASSERT_NE(bb, std::string::npos) << b;
  EXPECT_LT(a, bb);
  EXPECT_NE(b.find("x-empty: \n"), std::string::npos) << b;
  EXPECT_NE(b.find("user-agent: corvane-connect/0.1.0\n"), std::string::npos) << b;
  EXPECT_NE(b.find("Accept: */*\n"), std::string::npos) << b;
  EXPECT_NE(b.find("Content-Length: 5\n"), std::string::npos) << b;
  EXPECT_EQ(b.find("Expect"), std::string::npos) << b;
  EXPECT_EQ(b.find("ccept-Encoding"), std::string::npos) << b;
  EXPECT_EQ(b.substr(b.size() - 7), "\n\nhello");
  // Repeated answer fields stay separate and in order.
  ASSERT_EQ(r->headers.size(), 3u);
  EXPECT_EQ(r->headers[0].name, "x-one");
  EXPECT_EQ(r->headers[0].value, "1");
  EXPECT_EQ(r->headers[1].value, "2");

  Request own;
  own.url = srv.url("/");
  own.headers = {{"User-Agent", "tool/9"}, {"accept", "text/event-stream"}};
  auto r2 = fetch(fast_config(), own);
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_NE(r2->body.find("User-Agent: tool/9\n"), std::string::npos) << r2->body;
  EXPECT_EQ(r2->body.find("corvane-connect"), std::string::npos) << r2->body;
  EXPECT_NE(r2->body.find("accept: text/event-stream\n"), std::string::npos);
  EXPECT_EQ(r2->body.find("*/*"), std::string::npos);
}

TEST(HttpClient, BuilderErrors) {
  struct Case {
    std::string url;
    std::string message;
  } cases[] = {
      {"127.0.0.1:8080/v1/models", "builder error"},
      {"", "builder error"},
      {"http://", "builder error"},
      {"localhost:8080/v1", "builder error for url (localhost:8080/v1)"},
      {"ftp://example.com/v1", "builder error for url (ftp://example.com/v1)"},
  };
  asio::io_context io;
  auto c = Client::create(io.get_executor(), fast_config());
  ASSERT_TRUE(c);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    Request req;
    req.url = k.url;
    auto p = c->prepare(req);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, HttpErrorKind::builder);
    EXPECT_EQ(p.error().message, k.message);
  }
  Request bad;
  bad.url = "http://127.0.0.1/";
  bad.headers = {{"authorization", "Bearer a\nb"}};
  EXPECT_FALSE(c->prepare(bad));
}

TEST(HttpClient, RefusedConnectionIsAConnectFailure) {
  unsigned short port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = fetch(fast_config(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::connect) << r.error().message;
}

TEST(HttpClient, HeadThatNeverComesIsATimeoutNotAConnectFailure) {
  TestServer srv([](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    co_await read_request(s, buf);
    co_await sleep_for(3000ms);
  });
  auto cfg = fast_config();
  cfg.read_timeout = 200ms;
  Request req;
  req.url = srv.url("/");
  auto start = std::chrono::steady_clock::now();
  auto r = fetch(cfg, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::timeout) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
}

TEST(HttpClient, AbandonedTransfersGoWithTheIoContext) {
  // A request whose answer never comes, when its owner shuts the run time down: the
  // waiting coroutine, and what it holds, must not outlive the io_context.
  std::atomic<bool> arrived{false};
  TestServer srv([&](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    co_await read_request(s, buf);
    arrived = true;
    co_await sleep_for(10000ms);
  });
  auto sentinel = std::make_shared<int>(1);
  std::weak_ptr<int> watch = sentinel;
  {
    auto io = std::make_unique<asio::io_context>();
    auto made = Client::create(io->get_executor(), fast_config());
    ASSERT_TRUE(made);
    Client client = std::move(*made);
    Request req;
    req.url = srv.url("/");
    asio::co_spawn(
        *io,
        [client, req, held = std::move(sentinel)]() mutable -> asio::awaitable<void> {
          auto r = co_await client.send(std::move(req));
          (void)r;
        },
        [](std::exception_ptr) {});
    std::thread runner([&] { io->run_for(5s); });
    for (int i = 0; i < 500 && !arrived; ++i) std::this_thread::sleep_for(10ms);
    io->stop();
    runner.join();
    ASSERT_TRUE(arrived);
    client.abandon();
    client = Client();
    io.reset();
  }
  EXPECT_TRUE(watch.expired());
}

TEST(HttpClient, StreamsPiecesAsTheyArriveAndReportsABreak) {
  TestServer srv([](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    co_await read_request(s, buf);
    co_await write_raw(s, "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
      co_await write_raw(s, "5\r\npiece\r\n");
      co_await sleep_for(100ms);
    }
    // Breaks off without the last chunk.
  });
  auto cfg = fast_config();
  auto out = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::vector<std::string>> {
    auto c = Client::create(ex, cfg);
    Request req;
    req.url = srv.url("/");
    auto r = co_await c->send(std::move(req));
    std::vector<std::string> pieces;
    if (!r) co_return pieces;
    pieces.push_back("status " + std::to_string(r->status()));
    for (;;) {
      auto p = co_await r->read_some();
      if (!p) {
        pieces.push_back(p.error().kind == HttpErrorKind::other ? "broken" : "wrong kind");
        break;
      }
      if (p->empty()) {
        pieces.push_back("end");
        break;
      }
      pieces.push_back(*p);
    }
    co_return pieces;
  });
  std::vector<std::string> want = {"status 200", "piece", "piece", "piece", "broken"};
  // wine's WinHTTP ends a chunked body that breaks off as if it were complete (Windows
  // reports the broken connection); the pieces must still come one by one.
  if (testing::under_wine() && out.size() == want.size() && out.back() == "end")
    want.back() = "end";
  EXPECT_EQ(out, want);
}

TEST(HttpClient, EachPieceIsHandedOnBeforeTheNextIsSent) {
  // The server sends the next piece only once the reader holds the one before (or
  // after 5 s): a client that collects the body would see them all at the end.
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    // wine's WinHTTP, having read a chunk to its end, waits for the next chunk's size
    // line before it hands the data over; Windows does not. The framing by length
    // shows the same on wine.
    if (chunked && testing::under_wine()) continue;
    std::atomic<int> held{0};
    std::atomic<bool> late{false};
    TestServer srv([&](tcp::socket s) -> asio::awaitable<void> {
      boost::beast::flat_buffer buf;
      co_await read_request(s, buf);
      // Built before each co_await: g++ 12 mishandles temporaries of a conditional
      // expression in a coroutine's arguments.
      std::string head = chunked ? "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                                 : "HTTP/1.1 200 OK\r\ncontent-length: 21\r\n\r\n";
      co_await write_raw(s, head);
      for (int i = 0; i < 3; ++i) {
        std::string piece = "piece " + std::to_string(i);
        if (chunked) piece = "7\r\n" + piece + "\r\n";
        co_await write_raw(s, piece);
        int waited = 0;
        while (held.load() <= i && waited < 5000) {
          co_await sleep_for(10ms);
          waited += 10;
        }
        if (held.load() <= i) late = true;
      }
      if (chunked) co_await write_raw(s, "0\r\n\r\n");
    });
    auto got = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
      auto c = Client::create(ex, fast_config());
      Request req;
      req.url = srv.url("/");
      auto r = co_await c->send(std::move(req));
      if (!r) co_return r.error().message;
      std::string all;
      for (;;) {
        auto p = co_await r->read_some();
        if (!p || p->empty()) break;
        all += *p;
        held = static_cast<int>(all.size() / 7);
      }
      co_return all;
    });
    EXPECT_EQ(got, "piece 0piece 1piece 2");
    EXPECT_FALSE(late) << "a piece reached the reader only after the next was sent";
  }
}

TEST(HttpClient, SlowReaderGetsTheWholeBodyIntact) {
  const std::string big = [] {
    std::string s;
    for (int i = 0; i < 200000; ++i) s += std::to_string(i % 10);
    return s;
  }();
  TestServer srv([&big](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    co_await read_request(s, buf);
    co_await write_raw(
        s, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  });
  auto cfg = fast_config();
  cfg.buffer_limit = 4096;
  auto got = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<std::string> {
    auto c = Client::create(ex, cfg);
    Request req;
    req.url = srv.url("/");
    auto r = co_await c->send(std::move(req));
    std::string all;
    if (!r) co_return all;
    for (int i = 0;; ++i) {
      if (i < 5) co_await sleep_for(50ms);  // a slow reader at first: the transfer pauses
      auto p = co_await r->read_some();
      if (!p || p->empty()) break;
      EXPECT_LE(p->size(), 4096u + 16384u);
      all += *p;
    }
    co_return all;
  });
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
}

TEST(HttpClient, ConnectionsArePooledAcrossRequests) {
  auto srv = echo_server();
  auto ok = run_coro([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto c = Client::create(ex, fast_config());
    for (int i = 0; i < 3; ++i) {
      Request req;
      req.url = srv.url("/");
      auto r = co_await c->fetch(std::move(req));
      if (!r) co_return false;
    }
    co_return true;
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(srv.connections(), 1);
}

TEST(HttpClient, ResolvesHostNames) {
  auto srv = echo_server();
  Request req;
  req.url = "http://localhost:" + std::to_string(srv.port()) + "/named";
  for (int i = 0; i < 3; ++i) {
    auto r = fetch(fast_config(), req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body.rfind("GET /named\n", 0), 0u);
  }
}

TEST(HttpClient, FollowsRedirects) {
  TestServer srv([](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    for (;;) {
      auto req = co_await read_request(s, buf);
      if (!req) co_return;
      if (req->target() == "/old") {
        co_await write_raw(s, "HTTP/1.1 302 Found\r\nlocation: /new\r\ncontent-length: 0\r\n\r\n");
      } else {
        co_await write_raw(s, "HTTP/1.1 200 OK\r\nx-final: yes\r\ncontent-length: 3\r\n\r\nnew");
      }
    }
  });
  Request req;
  req.url = srv.url("/old");
  auto r = fetch(fast_config(), req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "new");
  ASSERT_NE(find_header(r->headers, "x-final"), nullptr);
}

TEST(HttpClient, UsesTheUpperCaseProxyVariable) {
  // The proxy sees the absolute-form target of a plain HTTP request.
  auto proxy = echo_server();
  auto r = [&] {
    // Cleared before the upper-case name is set: on Windows both are one variable.
    testing::ScopedEnv lower("http_proxy", std::nullopt);
    testing::ScopedEnv no_upper("NO_PROXY", std::nullopt);
    testing::ScopedEnv no_lower("no_proxy", std::nullopt);
    testing::ScopedEnv upper("HTTP_PROXY", proxy.url());
    auto cfg = fast_config();
    cfg.proxy_from_environment = true;
    Request req;
    req.url = "http://service.invalid/v1/models";
    return fetch(cfg, req);
  }();
  ASSERT_TRUE(r) << r.error().message;
  // WinHTTP names the default port in the absolute form; curl leaves it off.
  bool absolute = r->body.rfind("GET http://service.invalid/v1/models\n", 0) == 0 ||
                  r->body.rfind("GET http://service.invalid:80/v1/models\n", 0) == 0;
  EXPECT_TRUE(absolute) << r->body;
}

TEST(HttpClient, NoProxyNamesTheHostsThatGoDirect) {
  // The proxy answers every request itself. A host that NO_PROXY names is asked
  // directly, and a name that does not exist then fails to connect. (Not a loopback
  // address: WinHTTP never sends those through a proxy.) On Windows both spellings of
  // a variable are one.
  auto proxy = echo_server();
  struct Case {
    const char* no_proxy;
    bool through_proxy;
  } cases[] = {
      {"example.invalid", true},
      {"service.invalid", false},
      {"example.invalid, .service.invalid", false},
      {"invalid", false},
      {"*", false},
      {"vice.invalid", true},
      // Read as curl reads it on both builds: blanks separate, a trailing dot is the
      // same name, and "*" bypasses only on its own.
      {"example.invalid service.invalid", false},
      {"service.invalid.", false},
      {"localhost,*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_proxy);
    testing::ScopedEnv lower("http_proxy", std::nullopt);
    testing::ScopedEnv no_lower("no_proxy", std::nullopt);
    testing::ScopedEnv upper("HTTP_PROXY", proxy.url());
    testing::ScopedEnv no_upper("NO_PROXY", std::string(c.no_proxy));
    auto cfg = fast_config();
    cfg.proxy_from_environment = true;
    Request req;
    req.url = "http://api.service.invalid/v1/models";
    auto r = fetch(cfg, req);
    if (c.through_proxy) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_NE(r->body.find(" http://api.service.invalid"), std::string::npos) << r->body;
    } else {
      ASSERT_FALSE(r) << r->body;
      EXPECT_EQ(r.error().kind, HttpErrorKind::connect) << r.error().message;
    }
  }
}

TEST(HttpClient, RedirectToAnotherOriginGoesWithoutTheKey) {
  auto other = echo_server();
  TestServer first([&other](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    for (;;) {
      auto req = co_await read_request(s, buf);
      if (!req) co_return;
      std::string where = req->target() == "/elsewhere" ? other.url("/landed") : "/echo";
      if (req->target() == "/echo") {
        std::string auth((*req)[boost::beast::http::field::authorization]);
        co_await write_raw(s, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(auth.size()) +
                                  "\r\n\r\n" + auth);
        continue;
      }
      co_await write_raw(
          s, "HTTP/1.1 302 Found\r\nlocation: " + where + "\r\ncontent-length: 0\r\n\r\n");
    }
  });
  Request same;
  same.url = first.url("/here");
  same.headers = {{"authorization", "Bearer cv-key"}};
  auto r = fetch(fast_config(), same);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "Bearer cv-key");  // the same origin keeps it

  Request away = same;
  away.url = first.url("/elsewhere");
  r = fetch(fast_config(), away);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body.rfind("GET /landed\n", 0), 0u) << r->body;
  EXPECT_EQ(r->body.find("cv-key"), std::string::npos) << r->body;
}

TEST(HttpClient, EndlessRedirectsFail) {
  TestServer srv([](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    for (int i = 0;; ++i) {
      auto req = co_await read_request(s, buf);
      if (!req) co_return;
      co_await write_raw(s, "HTTP/1.1 302 Found\r\nlocation: /r" + std::to_string(i) +
                                "\r\ncontent-length: 0\r\n\r\n");
    }
  });
  Request req;
  req.url = srv.url("/start");
  auto r = fetch(fast_config(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::other) << r.error().message;
}

TEST(HttpClient, ApplicationConfigurationTotalTimeOut) {
  TestServer srv([](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    co_await read_request(s, buf);
    co_await write_raw(s, "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc");
    co_await sleep_for(3000ms);
  });
  auto cfg = ClientConfig::application();
  cfg.total_timeout = 300ms;
  cfg.proxy_from_environment = false;
  Request req;
  req.url = srv.url("/");
  auto r = fetch(cfg, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::timeout) << r.error().message;
}

}  // namespace
}  // namespace corvane::http
