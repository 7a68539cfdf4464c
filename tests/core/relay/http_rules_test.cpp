// The rules that both transports share, as pure functions and as what a server sees
// from each transport: redirects, credentials, NO_PROXY, interim answers, bytes outside
// ASCII and a proxy that wants a password.

#include "relay/http_rules.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "env_support.hpp"
#include "net_support.hpp"
#include "relay/http_client.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using testing::read_request;
using testing::run_coro;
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

HttpResult<FullResponse> fetch(ClientConfig cfg, Request req) {
  return run_coro([&](asio::any_io_executor ex) -> asio::awaitable<HttpResult<FullResponse>> {
    auto c = Client::create(ex, cfg);
    if (!c) co_return c.error();
    co_return co_await c->fetch(std::move(req));
  });
}

std::string answer(const std::string& status, const std::string& body,
                   const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\n" + extra + "content-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// ---- The rules as functions ----

TEST(HttpRules, RedirectMethodAndBody) {
  struct Case {
    unsigned status;
    const char* method;
    const char* next;
    bool keeps_body;
  } cases[] = {
      {301, "POST", "GET", false},   {302, "POST", "GET", false},     {303, "POST", "GET", false},
      {307, "POST", "POST", true},   {308, "POST", "POST", true},     {301, "PUT", "PUT", true},
      {302, "PATCH", "PATCH", true}, {302, "DELETE", "DELETE", true}, {303, "PUT", "GET", false},
      {303, "DELETE", "GET", false}, {303, "HEAD", "HEAD", true},     {303, "GET", "GET", false},
      {307, "PUT", "PUT", true},     {308, "DELETE", "DELETE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    auto m = detail::redirect_method(c.status, c.method);
    EXPECT_EQ(m.method, c.next);
    EXPECT_EQ(m.keeps_body, c.keeps_body);
  }
  for (unsigned s : {301u, 302u, 303u, 307u, 308u}) EXPECT_TRUE(detail::is_redirect(s)) << s;
  for (unsigned s : {300u, 304u, 305u, 200u}) EXPECT_FALSE(detail::is_redirect(s)) << s;
}

TEST(HttpRules, CredentialsGoExactlyToTheRequestsOrigin) {
  struct Case {
    const char* hop;
    bool gets;
  } cases[] = {
      {"https://api.example.com/v1/a", true},     {"https://API.example.com:443/b", true},
      {"http://api.example.com/v1/a", false},     {"https://api.example.com:8443/v1", false},
      {"https://evil.example.com/v1/a", false},   {"https://example.com/v1/a", false},
      {"https://api.example.com.evil/v1", false}, {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hop);
    EXPECT_EQ(detail::credentials_go_to("https://api.example.com/v1/chat", c.hop), c.gets);
  }
}

TEST(HttpRules, InterimAnswers) {
  for (unsigned s : {100u, 102u, 103u, 199u}) EXPECT_TRUE(detail::is_interim(s)) << s;
  for (unsigned s : {101u, 200u, 204u, 99u, 307u}) EXPECT_FALSE(detail::is_interim(s)) << s;
}

TEST(HttpRules, NoProxyAsCurlReadsIt) {
  struct Case {
    const char* host;
    const char* no_proxy;
    bool bypass;
  } cases[] = {
      {"api.service.invalid", "*", true},
      {"api.service.invalid", "localhost,*", false},
      {"api.service.invalid", " *", false},
      {"api.service.invalid", "service.invalid", true},
      {"api.service.invalid", ".service.invalid", true},
      {"api.service.invalid", "service.invalid.", true},
      {"api.service.invalid.", "service.invalid", true},
      {"api.service.invalid", "SERVICE.Invalid", true},
      {"api.service.invalid", "vice.invalid", false},
      {"api.service.invalid", "example.invalid service.invalid", true},
      {"api.service.invalid", "example.invalid,, service.invalid", true},
      {"api.service.invalid", "example.invalid\tservice.invalid", true},
      {"api.service.invalid", "example.invalid", false},
      {"api.service.invalid", "", false},
      {"api.service.invalid", "10.0.0.0/8", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"10.1.2.3", "11.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.0/24, example.invalid", true},
      {"10.1.2.3", "10.1.2.3/33", false},
      {"10.1.2.3", "1.2.3", false},
      {"127.0.0.1", "localhost", false},
      {"localhost", "127.0.0.0/8", false},
      {"[::1]", "::1", true},
      {"::1", "::/0", false},
      {"[fd00::5]", "fd00::/8", true},
      {"[fd00::5]", "fe00::/8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " | " + c.no_proxy);
    EXPECT_EQ(detail::no_proxy_matches(c.host, c.no_proxy), c.bypass);
  }
}

TEST(HttpRules, TargetBytesOutsideAsciiArePercentEncoded) {
  struct Case {
    const char* url;
    const char* sent;
  } cases[] = {
      {"http://h:1/v1/echo/\xc3\xbcni", "http://h:1/v1/echo/%c3%bcni"},
      {"http://h:1/v1?q=\xe2\x82\xac", "http://h:1/v1?q=%e2%82%ac"},
      {"http://h:1/v1/%C3%BC?a=b", "http://h:1/v1/%C3%BC?a=b"},
      {"http://h\xc3\xa9:1/v1", "http://h\xc3\xa9:1/v1"},
      {"http://h:1", "http://h:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(detail::encode_target_bytes(c.url), c.sent);
  }
}

TEST(HttpRules, ProxyAddressAndItsCredentials) {
  struct Case {
    const char* value;
    const char* server;
    std::optional<std::string> user;
    const char* password;
  } cases[] = {
      {"http://proxy:3128", "proxy:3128", std::nullopt, ""},
      {"http://proxy:3128/", "proxy:3128", std::nullopt, ""},
      {"proxy:3128", "proxy:3128", std::nullopt, ""},
      {"http://u:pw@proxy:3128", "proxy:3128", "u", "pw"},
      {"http://us%65r:p%40ss%3Aword@proxy:8080/", "proxy:8080", "user", "p@ss:word"},
      {"http://only@proxy", "proxy", "only", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto p = detail::parse_proxy(c.value);
    EXPECT_EQ(p.server, c.server);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
  }
}

TEST(HttpRules, LocationsResolveAgainstTheAnsweringUrl) {
  struct Case {
    const char* location;
    std::optional<std::string> next;
  } cases[] = {
      {"/new?x=1", "http://h:1/new?x=1"}, {"next", "http://h:1/a/next"},
      {"?y=2", "http://h:1/a/b?y=2"},     {"//other:2/p", "http://other:2/p"},
      {"https://s/p", "https://s/p"},     {"ftp://s/p", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(detail::resolve_location("http://h:1/a/b?x", c.location), c.next);
  }
}

// ---- What a server sees ----

// Answers /r301, /r302, /r303, /r307, /r308 with a redirect to /echo, which answers
// with the method and the body it got.
TestServer redirecting_echo() {
  return TestServer([](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    for (;;) {
      auto req = co_await read_request(s, buf);
      if (!req) co_return;
      std::string target(req->target());
      if (target.rfind("/r", 0) == 0) {
        co_await write_raw(s, answer(target.substr(2) + " Moved", "", "location: /echo\r\n"));
        continue;
      }
      co_await write_raw(
          s, answer("200 OK", std::string(req->method_string()) + " [" + req->body() + "]"));
    }
  });
}

TEST(HttpRulesOnTheWire, RedirectsChangeMethodAndBodyByOneRule) {
  auto srv = redirecting_echo();
  struct Case {
    const char* method;
    unsigned status;
    const char* seen;
  } cases[] = {
      {"POST", 301, "GET []"},        {"POST", 302, "GET []"},          {"POST", 303, "GET []"},
      {"POST", 307, "POST [body]"},   {"POST", 308, "POST [body]"},     {"PUT", 301, "PUT [body]"},
      {"PATCH", 302, "PATCH [body]"}, {"DELETE", 302, "DELETE [body]"}, {"PUT", 303, "GET []"},
      {"DELETE", 303, "GET []"},      {"PUT", 307, "PUT [body]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    Request req;
    req.method = c.method;
    req.url = srv.url("/r" + std::to_string(c.status));
    req.body = std::make_shared<const std::string>("body");
    auto r = fetch(fast_config(), req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, c.seen);
  }
}

TEST(HttpRulesOnTheWire, TheKeyComesBackWithTheRedirectToItsOrigin) {
  // A -> B -> A: B never sees the key, A sees it again.
  std::mutex m;
  std::string seen_by_b;
  std::unique_ptr<TestServer> a;
  TestServer b([&](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    for (;;) {
      auto req = co_await read_request(s, buf);
      if (!req) co_return;
      {
        std::lock_guard lock(m);
        seen_by_b += std::string((*req)[boost::beast::http::field::authorization]) + ";";
      }
      co_await write_raw(s, answer("302 Found", "", "location: " + a->url("/echo") + "\r\n"));
    }
  });
  a = std::make_unique<TestServer>([&](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    for (;;) {
      auto req = co_await read_request(s, buf);
      if (!req) co_return;
      if (req->target() == "/start") {
        co_await write_raw(s, answer("307 Temporary", "", "location: " + b.url("/b") + "\r\n"));
        continue;
      }
      co_await write_raw(
          s, answer("200 OK", std::string((*req)[boost::beast::http::field::authorization])));
    }
  });
  Request req;
  req.url = a->url("/start");
  req.headers = {{"authorization", "Bearer cv-key"}};
  auto r = fetch(fast_config(), req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "Bearer cv-key");
  std::lock_guard lock(m);
  EXPECT_EQ(seen_by_b, ";");
}

TEST(HttpRulesOnTheWire, AFailedLaterHopIsNeverAConnectFailure) {
  unsigned short dead;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead = a.local_endpoint().port();
  }
  std::atomic<int> arrivals{0};
  TestServer srv([&](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    for (;;) {
      auto req = co_await read_request(s, buf);
      if (!req) co_return;
      ++arrivals;
      co_await write_raw(
          s, answer("307 Temporary", "",
                    "location: http://127.0.0.1:" + std::to_string(dead) + "/gone\r\n"));
    }
  });
  Request req;
  req.method = "POST";
  req.url = srv.url("/v1/x");
  req.body = std::make_shared<const std::string>("{\"a\":1}");
  auto r = fetch(fast_config(), req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind, HttpErrorKind::connect) << r.error().message;
  EXPECT_EQ(arrivals.load(), 1);
}

TEST(HttpRulesOnTheWire, InterimAnswersAreSkipped) {
  // Wine's WinHTTP fails on a "100 Continue" head itself, before the program sees it
  // (Windows passes over it); the relay never asks for one.
  struct Case {
    const char* interim;
    bool under_wine;
    bool chunked = false;  // the final answer's body in chunks, not by its length
  } cases[] = {
      {"HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload\r\n\r\n", true},
      {"HTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n", true, true},
      {"HTTP/1.1 100 Continue\r\n\r\n", false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </a>\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interim);
    if (testing::under_wine() && !c.under_wine) continue;
    std::string interim = c.interim;
    bool chunked = c.chunked;
    TestServer srv([interim, chunked](tcp::socket s) -> asio::awaitable<void> {
      boost::beast::flat_buffer buf;
      for (;;) {
        auto req = co_await read_request(s, buf);
        if (!req) co_return;
        co_await write_raw(s, interim);
        co_await testing::sleep_for(50ms);
        if (chunked) {
          co_await write_raw(s,
                             "HTTP/1.1 200 OK\r\nx-final: yes\r\ntransfer-encoding: chunked\r\n"
                             "\r\n3\r\nfin\r\n");
          co_await testing::sleep_for(50ms);
          co_await write_raw(s, "2\r\nal\r\n0\r\n\r\n");
        } else {
          co_await write_raw(s, answer("200 OK", "final", "x-final: yes\r\n"));
        }
      }
    });
    Request req;
    req.method = "POST";
    req.url = srv.url("/v1/x");
    req.body = std::make_shared<const std::string>("{}");
    auto r = fetch(fast_config(), req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "final");
    EXPECT_NE(find_header(r->headers, "x-final"), nullptr);
    EXPECT_EQ(find_header(r->headers, "link"), nullptr);
  }
}

// Whether this build can send a field's bytes outside ASCII unchanged (WinHTTP's
// byte-level header call, which wine lacks); where it cannot, it refuses them.
bool sends_header_bytes() {
#ifdef _WIN32
  HMODULE m = ::GetModuleHandleW(L"winhttp.dll");
  return m != nullptr && ::GetProcAddress(m, "WinHttpAddRequestHeadersEx") != nullptr;
#else
  return true;
#endif
}

TEST(HttpRulesOnTheWire, BytesOutsideAsciiAreCarriedOrRefusedNeverChanged) {
  std::mutex m;
  std::string target, field;
  TestServer srv([&](tcp::socket s) -> asio::awaitable<void> {
    boost::beast::flat_buffer buf;
    for (;;) {
      auto req = co_await read_request(s, buf);
      if (!req) co_return;
      {
        std::lock_guard lock(m);
        target = std::string(req->target());
        field = std::string((*req)["x-utf8"]);
      }
      co_await write_raw(s, answer("200 OK", "ok",
                                   "x-euro: \xe2\x82\xac\r\nx-latin: caf\xc3\xa9\r\n"
                                   "x-raw: \x81\xff\r\n"));
    }
  });
  Request req;
  req.url = srv.url("/v1/echo/\xc3\xbcni?q=\xc3\xa9");
  auto r = fetch(fast_config(), req);
  ASSERT_TRUE(r) << r.error().message;
  {
    std::lock_guard lock(m);
    EXPECT_EQ(target, "/v1/echo/%c3%bcni?q=%c3%a9");
  }
  ASSERT_NE(find_header(r->headers, "x-euro"), nullptr);
  EXPECT_EQ(*find_header(r->headers, "x-euro"), "\xe2\x82\xac");
  EXPECT_EQ(*find_header(r->headers, "x-latin"), "caf\xc3\xa9");
  EXPECT_EQ(*find_header(r->headers, "x-raw"), "\x81\xff");

  Request with_field;
  with_field.url = srv.url("/v1/f");
  with_field.headers = {{"x-utf8", "\xc3\xa9"}};
  r = fetch(fast_config(), with_field);
  if (sends_header_bytes()) {
    ASSERT_TRUE(r) << r.error().message;
    std::lock_guard lock(m);
    EXPECT_EQ(field, "\xc3\xa9");
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::builder) << r.error().message;
  }
}

// A proxy that wants "u" and "p@ss" (Basic): without them 407; with them a plain
// request is answered by the proxy itself, and a tunnel is granted and then closed
// (no TLS server behind it). It records the credentials of every CONNECT.
class AuthProxy {
 public:
  AuthProxy()
      : server_([this](tcp::socket s) -> asio::awaitable<void> {
          boost::beast::flat_buffer buf;
          for (;;) {
            boost::beast::http::request_parser<boost::beast::http::empty_body> p;
            auto [ec, n] = co_await boost::beast::http::async_read_header(
                s, buf, p, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return;
            auto& req = p.get();
            std::string auth(req[boost::beast::http::field::proxy_authorization]);
            bool ok = auth == "Basic dTpwQHNz";  // u:p@ss
            bool tunnel = req.method() == boost::beast::http::verb::connect;
            if (tunnel) {
              std::lock_guard lock(m_);
              connects_ += (ok ? "ok;" : "none;");
            }
            if (!ok) {
              co_await write_raw(s, answer("407 Proxy Authentication Required", "",
                                           "proxy-authenticate: Basic realm=\"test\"\r\n"));
              continue;
            }
            if (tunnel) {
              co_await write_raw(s, "HTTP/1.1 200 Connection established\r\n\r\n");
              co_return;
            }
            // A body, if any, is read before the answer.
            if (!p.is_done()) {
              boost::beast::http::request_parser<boost::beast::http::string_body> rest(
                  std::move(p));
              co_await boost::beast::http::async_read(s, buf, rest,
                                                      asio::as_tuple(asio::use_awaitable));
            }
            co_await write_raw(s, answer("200 OK", "proxied"));
          }
        }) {}
  std::string url() const { return "http://u:p%40ss@127.0.0.1:" + std::to_string(server_.port()); }
  std::string connects() {
    std::lock_guard lock(m_);
    return connects_;
  }

 private:
  std::mutex m_;
  std::string connects_;
  TestServer server_;
};

TEST(HttpRulesOnTheWire, ProxyCredentialsFromTheUrlAreGiven) {
  AuthProxy proxy;
  testing::ScopedEnv lower("http_proxy", std::nullopt);
  testing::ScopedEnv lower_s("https_proxy", std::nullopt);
  testing::ScopedEnv no_lower("no_proxy", std::nullopt);
  testing::ScopedEnv no_upper("NO_PROXY", std::nullopt);
  testing::ScopedEnv upper("HTTP_PROXY", proxy.url());
  testing::ScopedEnv upper_s("HTTPS_PROXY", proxy.url());
  auto cfg = fast_config();
  cfg.proxy_from_environment = true;

  Request plain;
  plain.method = "POST";
  plain.url = "http://service.invalid/v1/models";
  plain.body = std::make_shared<const std::string>("{}");
  auto r = fetch(cfg, plain);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "proxied");

  // The tunnel is granted with the credentials; the TLS handshake behind it then fails.
  // (Wine's WinHTTP sends CONNECT without them and takes no 407 for it.)
  if (testing::under_wine()) return;
  Request secure;
  secure.url = "https://service.invalid/v1/models";
  auto s = fetch(cfg, secure);
  EXPECT_FALSE(s);
  std::string connects = proxy.connects();
  EXPECT_NE(connects.find("ok;"), std::string::npos) << connects;
}

}  // namespace
}  // namespace corvane::http
