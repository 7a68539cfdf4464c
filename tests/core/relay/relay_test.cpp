/*
 * Checks the local relay through real loopback sockets. Each fixture test starts a dev service,
 * runs io_ on two threads and brings up a relay. It then writes raw HTTP bytes to the relay and
 * checks both the answer the tool gets and what the service recorded. Tool wraps one blocking
 * connection with a response parser, and get, post and bearer build request bytes by hand, so
 * malformed, split or pipelined heads can be sent. Free tests cover the relay's helper functions,
 * and the platform sections inspect the relay's own sockets or push it to its descriptor limit to
 * check that the accept loop neither spins nor stops.
 */
#include "relay/relay.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "dev_service.hpp"
#include "net_support.hpp"
#include "relay/relay_request.hpp"

#ifndef _WIN32
namespace {
// Calls of plain accept(2) on the listener bound to this port. A connection accepted
// that way is inherited by any child started before its close-on-exec flag is set.
std::atomic<int> watched_listener_port{0};
// Raised by the accept below on whichever thread accepts, and read by the test after its request
// is answered, so both counters are atomic.
std::atomic<int> plain_accepts{0};
}  // namespace

// Stands in for the C library's accept in this test program, counting, then passing on.
extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  // Looked up once, on the first call, with RTLD_NEXT: the accept this definition hides, so each
  // call is still carried out after counting.
  static const Accept next = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, "accept"));
  // A watched port of 0 means nothing is watched: no getsockname call is made and every call just
  // passes through.
  if (int watched = watched_listener_port.load(); watched != 0) {
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    // Only an IPv4 socket whose own bound port is the watched one counts, so accepts on any other
    // listener in this program leave the count alone.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == watched) {
      ++plain_accepts;
    }
  }
  // Arguments and result pass through unchanged, errors included.
  return next(fd, addr, len);
}
#endif

namespace corvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using nlohmann::json;

// The local token the relay is started with; tests present it as a bearer value or as x-api-key.
constexpr const char* kToken = "crv-0123456789abcdef0123456789abcdef0123456789abcdef";
// The stored service key; the dev service should see it as the outgoing authorization.
constexpr const char* kKey = "cv-dev-key";

// One answer as the tool saw it. Header fields are kept in arrival order with repeats, so tests
// can check both a value and how often a name occurs.
struct Answer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Case-insensitive lookup that returns the first match. An absent field gives an empty string,
  // which is why count exists to tell absent from empty.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (beast::iequals(n, name)) return v;
    return {};
  }
  std::size_t count(std::string_view name) const {
    std::size_t c = 0;
    for (const auto& [n, v] : headers) c += beast::iequals(n, name) ? 1 : 0;
    return c;
  }
};

using native_socket = tcp::socket::native_handle_type;

// True when poll reports any event within `wait`. That includes the peer closing or an error, not
// only data.
bool readable(native_socket fd, std::chrono::milliseconds wait) {
#ifdef _WIN32
  WSAPOLLFD p{fd, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, static_cast<int>(wait.count())) == 1;
#else
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
#endif
}

// Sets SO_RCVTIMEO so that a blocking read gives up after `wait`. Windows takes milliseconds as a
// DWORD and POSIX a timeval; for example, 1500 ms becomes 1 s and 500000 us.
void set_receive_timeout(native_socket fd, std::chrono::milliseconds wait) {
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(wait.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
  timeval tv{static_cast<long>(wait.count() / 1000),
             static_cast<long>((wait.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

// A blocking tool on one connection.
class Tool {
 public:
  // Connects at once, on an io_context that is never run: every operation on this socket is
  // synchronous.
  explicit Tool(unsigned short port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void write(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }
  Answer read() {
    bhttp::response_parser<bhttp::string_body> p;
    // No body limit, so answers as large as the body-allowance echo can be read whole.
    p.body_limit(boost::none);
    // Bytes read past this answer stay in buffer_, which is how the next read finds a pipelined
    // second answer.
    bhttp::read(socket_, buffer_, p);
    Answer a;
    a.status = p.get().result_int();
    for (const auto& f : p.get()) a.headers.emplace_back(f.name_string(), f.value());
    a.body = p.get().body();
    return a;
  }
  Answer request(const std::string& raw) {
    write(raw);
    return read();
  }
  // True when the relay has closed the connection (EOF within the wait).
  bool closed(std::chrono::milliseconds wait = 2000ms) {
    // Switched to blocking with a receive timeout, so the one-byte read below returns after at
    // most `wait` instead of hanging.
    socket_.non_blocking(false);
    set_receive_timeout(socket_.native_handle(), wait);
    char c;
    boost::system::error_code ec;
    // Bytes already buffered mean the relay sent more, so the connection is not taken as closed.
    if (buffer_.size() > 0) return false;
    std::size_t n = socket_.read_some(asio::buffer(&c, 1), ec);
    // A timeout gives an error other than eof or reset and so reads as open; a byte arriving also
    // gives false.
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }
  tcp::socket& socket() { return socket_; }
  // Something to read (or the end) arrives within `wait`.
  bool readable_within(std::chrono::milliseconds wait) {
    // Buffered bytes count as something to read, since poll only sees what the socket itself still
    // holds.
    return buffer_.size() > 0 || readable(socket_.native_handle(), wait);
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Builds a head with no body. `extra` must be whole header lines, each ending in CRLF, and the
// bare CRLF after it ends the head.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + extra + "\r\n";
}
std::string bearer() {
  return std::string("authorization: Bearer ") + kToken + "\r\n";
}
// content-type and `extra` come before content-length, which is computed from the body; for
// example, {"a":1} gives 7.
std::string post(const std::string& target, const std::string& body, const std::string& extra) {
  return "POST " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n" +
         extra + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The relay's error shape, built by plain concatenation with no JSON escaping, so messages passed
// here hold no quotes or backslashes.
std::string error_json(std::string_view message, std::string_view code) {
  return std::string(R"({"error":{"message":")") + std::string(message) +
         R"(","type":"invalid_request_error","code":")" + std::string(code) + "\"}}";
}

// Message shared by the 502 and 504 answers for failures toward the service.
const char* kUnreachable =
    "Corvane Connect could not reach Corvane. Check your internet connection; the request was "
    "not retried.";

// Starts the dev service and two threads running io_. Each test then calls start to put a relay on
// that io_context.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.start();
    // The work guard keeps io_.run from returning while the relay has nothing pending.
    work_.emplace(io_.get_executor());
    // Two threads, so more than one of the relay's handlers can run at the same time.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The relay is destroyed first, while the threads still run; only then are the guard released,
    // the context stopped and the threads joined.
    relay_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    svc_.stop();
  }
  // Short timeouts and a 100 ms retry delay keep the failure cases to a few seconds each.
  static RelayOptions fast() {
    RelayOptions o;
    o.client.connect_timeout = 2000ms;
    o.client.read_timeout = 1500ms;
    o.client.proxy_from_environment = false;
    o.retry_delay = 100ms;
    o.head_timeout = 1000ms;
    return o;
  }
  // Port 0 lets the relay pick a free port. A key of nullopt leaves it unlinked, and an empty
  // upstream means the dev service's API.
  void start(std::optional<std::string> key = std::string(kKey), std::string upstream = "",
             RelayOptions options = fast()) {
    if (upstream.empty()) upstream = svc_.api_url();
    auto r = start_relay(io_.get_executor(), kToken, upstream, 0, std::move(options));
    // The relay's own error message is printed when it fails to start.
    ASSERT_TRUE(r) << r.error().message;
    relay_.emplace(std::move(*r));
    // The key goes in through the shared state after the relay exists, the same way tests later
    // change or clear it.
    if (key) set_api_key(relay_->shared(), std::move(key));
  }
  unsigned short port() const { return relay_->port(); }
  // A fresh connection for one exchange; it closes when the temporary Tool is destroyed.
  Answer once(const std::string& raw) { return Tool(port()).request(raw); }
  // The echo route answers with JSON describing the request it got; parse throws if the body is
  // not JSON.
  json echoed(const Answer& a) { return json::parse(a.body); }

  dev::DevService svc_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::optional<Relay> relay_;
};

// No token is sent, so the status alone shows which rule stopped a target: 404 from the path rule,
// or 401 from the token check that only accepted paths reach.
TEST_F(RelayTest, PathRuleComesBeforeTheTokenCheck) {
  start();
  struct Case {
    const char* target;
    bool passes;
  } cases[] = {
      {"/v1", true},
      {"/v1/", true},
      {"/v1/chat/completions", true},
      {"/v1?x=1", true},
      {"/v1x", false},
      {"/v10/models", false},
      {"/V1/models", false},
      {"/", false},
      {"/api/v1", false},
      {"http://elsewhere.example/v1/models", true},
      {"http://elsewhere.example/v2", false},
      // Dot segments, which a server would resolve to a path outside /v1.
      {"/v1/../api/device/account", false},
      {"/v1/%2e%2e/api/device/account", false},
      {"/v1/%2E%2E/api/device/account", false},
      {"/v1/.%2E/api", false},
      {"/v1/./models", false},
      {"/v1/%2e/models", false},
      {"/v1/.", false},
      {"/v1/..", false},
      {"/v1/..?x=1", false},
      {"/v1/models/../../api", false},
      {"http://elsewhere.example/v1/../api/device/account", false},
  };
  // All cases share one connection, so neither a 404 nor a 401 closes it.
  Tool tool(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto a = tool.request(get(c.target));
    EXPECT_EQ(a.status, c.passes ? 401u : 404u);
    if (!c.passes) {
      EXPECT_EQ(a.body, error_json("Corvane Connect relay only serves /v1.", "not_found"));
      EXPECT_EQ(a.header("content-type"), "application/json");
      EXPECT_EQ(a.header("content-length"), std::to_string(a.body.size()));
      EXPECT_FALSE(a.header("date").empty());
    }
  }
  // Neither a 404 nor a 401 counts as use of the relay.
  EXPECT_EQ(relay_->shared().last_used.load(), 0u);
}

TEST_F(RelayTest, DotSegmentsNeverReachTheService) {
  start();
  // The site shares the port with the API here: a resolved "/v1/../api/..." would
  // reach the account query with the key.
  for (const char* target : {"/v1/../api/device/account", "/v1/%2e%2e/api/device/account"}) {
    SCOPED_TRACE(target);
    // Sent with the right token, so only the path rule can stop these.
    EXPECT_EQ(once(get(target, bearer())).status, 404u);
  }
  EXPECT_EQ(svc_.requests_seen(), 0u);
}

// Dots inside a segment, empty segments and dots in the query are not dot segments, and must reach
// the service unchanged.
TEST_F(RelayTest, PathsWithDotsInsideSegmentsGoOutByteForByte) {
  start();
  for (const char* target :
       {"/v1/echo/report.v2.json", "/v1/echo/claude-3.5/x", "/v1/echo/...", "/v1/echo/.hidden",
        "/v1/echo/a..b", "/v1/echo/%2e%2ex", "/v1/echo//x//", "/v1/echo?path=../../x&v=."}) {
    SCOPED_TRACE(target);
    auto a = once(get(target, bearer()));
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(echoed(a)["target"], target);
  }
}

TEST_F(RelayTest, AbsoluteFormTargetIsForwardedByItsPath) {
  start();
  // Scheme and authority are dropped; the path and query go out.
  auto a = once(get("http://any.host:9/v1/echo?q=1", bearer()));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(echoed(a)["target"], "/v1/echo?q=1");
}

// Taken as the scheme word: "Bearer" and "bearer", but not "BEARER", which leaves the choice to
// x-api-key. A Bearer field with an empty token ends the check even when x-api-key is right.
TEST_F(RelayTest, TokenCases) {
  start();
  std::string t = kToken;
  // Changes only the last character to another hex digit: the token ends in 'f', so the copy ends
  // in 'e'.
  std::string wrong_last = t.substr(0, t.size() - 1) + (t.back() == 'f' ? "e" : "f");
  struct Case {
    std::string name;
    std::string headers;
    unsigned status;
  } cases[] = {
      {"bearer with spaces", "authorization: Bearer   " + t + "  \t\r\n", 200},
      {"lower-case bearer", "authorization: bearer " + t + "\r\n", 200},
      {"upper-case BEARER, x-api-key decides",
       "authorization: BEARER " + t + "\r\nx-api-key: " + t + "\r\n", 200},
      {"upper-case BEARER alone", "authorization: BEARER " + t + "\r\n", 401},
      {"empty bearer hides x-api-key", "authorization: Bearer    \r\nx-api-key: " + t + "\r\n",
       401},
      // Arrives exactly as the form above does once trailing spaces are trimmed.
      {"bare Bearer hides x-api-key", "authorization: Bearer\r\nx-api-key: " + t + "\r\n", 401},
      {"basic, x-api-key decides", "authorization: Basic abc\r\nx-api-key: " + t + "\r\n", 200},
      {"x-api-key with spaces", "x-api-key:  " + t + " \r\n", 200},
      {"no token", "", 401},
      {"wrong last character", "authorization: Bearer " + wrong_last + "\r\n", 401},
      {"shorter", "authorization: Bearer " + t.substr(1) + "\r\n", 401},
      {"first authorization field decides",
       "authorization: Bearer nope\r\nauthorization: Bearer " + t + "\r\n", 401},
  };
  Tool tool(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = tool.request(get("/v1/echo", c.headers));
    EXPECT_EQ(a.status, c.status) << a.body;
    // Every refusal gets the same body, whatever its cause.
    if (c.status == 401) {
      EXPECT_EQ(a.body,
                error_json("Corvane Connect: missing or wrong local token.", "invalid_api_key"));
    }
  }
}

// The order matters: the wrong token must leave last_used at 0 before the right one sets it.
TEST_F(RelayTest, NotLinkedStillCountsAsUseButAWrongTokenDoesNot) {
  start(std::nullopt);
  auto wrong = once(get("/v1/models", "x-api-key: crv-wrong\r\n"));
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(relay_->shared().last_used.load(), 0u);
  EXPECT_FALSE(used_recently(*relay_));

  // Right token but no key gives 503. It counts as use, and nothing is sent to the service.
  auto a = once(get("/v1/models", bearer()));
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(a.body, error_json("Corvane Connect is not linked to a Corvane account. Open the app "
                               "and link your account.",
                               "not_linked"));
  EXPECT_TRUE(used_recently(*relay_));
  EXPECT_EQ(svc_.requests_seen(), 0u);

  // The key is read for each request, so setting or clearing it takes effect on the next request
  // without restarting the relay.
  set_api_key(relay_->shared(), std::string(kKey));
  EXPECT_EQ(once(get("/v1/models", bearer())).status, 200u);
  set_api_key(relay_->shared(), std::nullopt);
  EXPECT_EQ(once(get("/v1/models", bearer())).status, 503u);
}

// One request carries every kind of header the relay rewrites; the service's record shows what
// went out.
TEST_F(RelayTest, HeadersOnTheWayToTheService) {
  start();
  auto a = once(post("/v1/echo", "{\"a\":1}",
                     bearer() + "x-api-key: crv-should-not-pass\r\nx-dup: one\r\nx-dup: two\r\n"
                                "te: trailers\r\nconnection: keep-alive\r\nkeep-alive: 5\r\n"
                                "proxy-authorization: x\r\nupgrade: h2c\r\n"));
  ASSERT_EQ(a.status, 200u) << a.body;
  auto rec = svc_.last_request(dev::Route::echo);
  ASSERT_TRUE(rec);
  // The tool's bearer token is replaced by the stored key, and exactly one authorization field
  // goes out.
  EXPECT_EQ(rec->header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(rec->header_count("authorization"), 1u);
  EXPECT_EQ(rec->header_count("x-api-key"), 0u);
  // These hop-by-hop fields are dropped; the connection field itself is not checked here.
  for (const char* gone : {"te", "keep-alive", "proxy-authorization", "upgrade"}) {
    EXPECT_EQ(rec->header_count(gone), 0u) << gone;
  }
  std::vector<std::string> dups;
  for (const auto& h : rec->headers)
    if (beast::iequals(h.name, "x-dup")) dups.push_back(h.value);
  EXPECT_EQ(dups, (std::vector<std::string>{"one", "two"}));
  // host is rewritten to the service's address and port.
  EXPECT_EQ(rec->header_count("host"), 1u);
  EXPECT_EQ(rec->header("host"), "127.0.0.1:" + std::to_string(svc_.api_port()));
  EXPECT_EQ(rec->header_count("content-length"), 1u);
  EXPECT_EQ(rec->header("content-length"), "7");
  EXPECT_EQ(rec->body, "{\"a\":1}");
  // With no user-agent from the tool, the relay sends its own. Below, a user-agent from the tool
  // replaces it and appears once.
  EXPECT_EQ(rec->header("user-agent"), "corvane-connect/0.1.0");
  EXPECT_EQ(rec->header("accept"), "*/*");
  EXPECT_EQ(rec->header_count("accept-encoding"), 0u);

  once(get("/v1/echo", bearer() + "user-agent: claude-cli/2\r\n"));
  rec = svc_.last_request(dev::Route::echo);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->header("user-agent"), "claude-cli/2");
  EXPECT_EQ(rec->header_count("user-agent"), 1u);
}

// Exactly the allowance passes. One byte over is refused, whether it is declared up front or found
// while reading a chunked body.
TEST_F(RelayTest, BodyAllowanceBoundary) {
  auto options = fast();
  options.client.read_timeout = 20000ms;  // the stand-in takes a while to echo 34 MiB
  start(std::string(kKey), "", options);
  // kRelayBodyAllowance bytes exactly: the largest body that must still pass.
  std::string body(kRelayBodyAllowance, 'a');
  {
    Tool tool(port());
    auto a = tool.request(post("/v1/echo", body, bearer()));
    ASSERT_EQ(a.status, 200u);
    EXPECT_EQ(echoed(a)["body_bytes"], kRelayBodyAllowance);
  }
  {
    // One byte over, declared up front: refused without asking for the body.
    Tool tool(port());
    tool.write("POST /v1/echo HTTP/1.1\r\nhost: x\r\n" + bearer() +
               "expect: 100-continue\r\ncontent-length: " +
               std::to_string(kRelayBodyAllowance + 1) + "\r\n\r\n");
    auto a = tool.read();
    EXPECT_EQ(a.status, 413u);
    EXPECT_EQ(a.body, error_json("Request body is too large.", "request_too_large"));
    // A refused body is never read, so the relay closes the connection rather than keeping it.
    EXPECT_TRUE(tool.closed());
  }
  {
    // Chunked, over the allowance only in its last piece.
    Tool tool(port());
    tool.write("POST /v1/echo HTTP/1.1\r\nhost: x\r\n" + bearer() +
               "transfer-encoding: chunked\r\n\r\n");
    // Pieces of 1 MiB; the size line is 1048576 in hex, 100000.
    std::string piece(1 << 20, 'b');
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
    // Sends whole pieces while fewer than the allowance have gone. For an allowance that is a
    // whole number of pieces, that is exactly the allowance, and the one-byte chunk after it goes
    // one over.
    for (std::size_t sent = 0; sent < kRelayBodyAllowance; sent += piece.size()) {
      tool.write(line + piece + "\r\n");
    }
    tool.write("1\r\nc\r\n0\r\n\r\n");
    EXPECT_EQ(tool.read().status, 413u);
  }
  {
    // Malformed chunked coding is a failed read too.
    Tool tool(port());
    // zz is not a hex size, so the chunked body can't be read; it is answered with 413 like an
    // oversize body.
    EXPECT_EQ(tool.request("POST /v1/echo HTTP/1.1\r\nhost: x\r\n" + bearer() +
                           "transfer-encoding: chunked\r\n\r\nzz\r\n")
                  .status,
              413u);
  }
  // Only the first case reached the service.
  EXPECT_EQ(svc_.requests_seen(dev::Route::echo), 1u);
}

TEST_F(RelayTest, UnreachableServiceIsTriedThreeTimes) {
  unsigned short dead;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Binds port 0 to get a free port, then closes the acceptor at the end of the scope, so
    // nothing listens there and every connect is refused.
    dead = a.local_endpoint().port();
  }
  start(std::string(kKey), "http://127.0.0.1:" + std::to_string(dead));
  auto t0 = std::chrono::steady_clock::now();
  auto a = once(get("/v1/models", bearer()));
  // Covers the whole exchange, both waits between attempts included.
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(a.body, error_json(kUnreachable, "relay_upstream_unreachable"));
  // Two waits: 100 ms, then 200 ms.
  EXPECT_GE(took, 300ms);
}

// The 5 s stall outlasts the 1.5 s read timeout. Once sent, a request whose answer head never
// comes is not sent again.
TEST_F(RelayTest, NoHeadInTimeIsOneSendThen504) {
  start();
  dev::Fault f;
  f.kind = dev::Fault::Kind::stall_head;
  f.stall = 5000ms;
  svc_.set_fault(dev::Route::echo, f);
  auto a = once(get("/v1/echo", bearer()));
  EXPECT_EQ(a.status, 504u);
  EXPECT_EQ(a.body, error_json(kUnreachable, "relay_upstream_failed"));
  EXPECT_EQ(svc_.requests_seen(dev::Route::echo), 1u);
}

TEST_F(RelayTest, DroppedConnectionIsNotRetried) {
  start();
  dev::Fault f;
  f.kind = dev::Fault::Kind::drop;
  svc_.set_fault(dev::Route::echo, f);
  auto a = once(get("/v1/echo", bearer()));
  EXPECT_EQ(a.status, 504u);
  // A connection the service closes after the request went out gives 504, and the request counts
  // as sent once.
  EXPECT_EQ(svc_.requests_seen(dev::Route::echo), 1u);
}

TEST_F(RelayTest, ARedirectToAnUnreachablePlaceIsSentOnceThen504) {
  unsigned short dead;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    dead = a.local_endpoint().port();
  }
  // Incremented on the server's thread and read here after the answer arrives.
  std::atomic<int> arrivals{0};
  testing::TestServer upstream([&](tcp::socket s) -> asio::awaitable<void> {
    beast::flat_buffer buf;
    for (;;) {
      auto req = co_await testing::read_request(s, buf);
      if (!req) co_return;
      ++arrivals;
      // Redirects every request to the dead port, where the relay's attempt fails; this server
      // must not see the request a second time.
      co_await testing::write_raw(
          s, "HTTP/1.1 307 Temporary Redirect\r\nlocation: http://127.0.0.1:" +
                 std::to_string(dead) + "/v1/gone\r\ncontent-length: 0\r\n\r\n");
    }
  });
  start(std::string(kKey), upstream.url());
  auto a = once(post("/v1/chat/completions", "{\"model\":\"m\"}", bearer()));
  // A failed redirect is reported as failed with 504, not as unreachable with 502, though the
  // message is the same.
  EXPECT_EQ(a.status, 504u);
  EXPECT_EQ(a.body, error_json(kUnreachable, "relay_upstream_failed"));
  EXPECT_EQ(arrivals.load(), 1);
}

TEST_F(RelayTest, PathBytesOutsideAsciiReachTheServicePercentEncoded) {
  start();
  // Non-ASCII bytes go out as lower-case %xx escapes, for example 0xc3 becomes %c3; the ASCII
  // bytes around them are unchanged.
  auto a = once(get("/v1/echo/\xc3\xbcni", bearer()));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(echoed(a)["target"], "/v1/echo/%c3%bcni") << a.body;
}

TEST_F(RelayTest, ReusedConnectionClosedWithoutAnswerIsNotSentAgain) {
  start();
  Tool tool(port());
  // This request leaves an upstream connection that the next request can reuse.
  ASSERT_EQ(tool.request(get("/v1/models", bearer())).status, 200u);  // a pooled connection
  dev::Fault f;
  f.kind = dev::Fault::Kind::drop;
  svc_.set_fault(dev::Route::echo, f);
  // The drop comes after the request went out on the reused connection; the relay must answer 504
  // and not resend on a fresh one.
  auto a = tool.request(post("/v1/echo", R"({"model":"m"})", bearer()));
  EXPECT_EQ(a.status, 504u);
  EXPECT_EQ(a.body, error_json(kUnreachable, "relay_upstream_failed"));
  EXPECT_EQ(svc_.requests_seen(dev::Route::echo), 1u);

  svc_.clear_faults();
  // The tool's own connection survived the 504 and is still served.
  EXPECT_EQ(tool.request(post("/v1/echo", "{}", bearer())).status, 200u);
}

// Whether the body is empty or not, no method gets a content-type that the tool didn't send.
TEST_F(RelayTest, NoContentTypeIsAddedToAnEmptyBody) {
  start();
  Tool tool(port());
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    for (std::string body : {"", "a=1"}) {
      SCOPED_TRACE(std::string(method) + " with " + std::to_string(body.size()) + " bytes");
      // All eight requests share one connection, so each must end exactly at its content-length.
      auto a = tool.request(std::string(method) + " /v1/echo HTTP/1.1\r\nhost: x\r\n" + bearer() +
                            "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      ASSERT_EQ(a.status, 200u) << a.body;
      auto rec = svc_.last_request(dev::Route::echo);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->method, method);
      EXPECT_EQ(rec->header_count("content-type"), 0u) << rec->header("content-type");
      EXPECT_EQ(rec->body, body);
    }
  }
  // The tool's own type goes through as it was.
  tool.request(post("/v1/echo", "", bearer()));
  auto rec = svc_.last_request(dev::Route::echo);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->header_count("content-type"), 1u);
  EXPECT_EQ(rec->header("content-type"), "application/json");
}

TEST_F(RelayTest, ErrorStatusesPassThroughWithoutRetry) {
  start();
  // 429 and 500 come back with the service's own body and server field, and each is sent only
  // once.
  for (unsigned status : {429u, 500u}) {
    SCOPED_TRACE(status);
    // Records are cleared each round so that the count is per status.
    svc_.reset_records();
    dev::Fault f;
    f.kind = dev::Fault::Kind::status;
    f.status = status;
    f.body = "{\"error\":\"busy\"}";
    svc_.set_fault(dev::Route::echo, f);
    auto a = once(get("/v1/echo", bearer()));
    EXPECT_EQ(a.status, status);
    EXPECT_EQ(a.body, "{\"error\":\"busy\"}");
    EXPECT_EQ(a.header("server"), "corvane-dev-service");
    EXPECT_EQ(svc_.requests_seen(dev::Route::echo), 1u);
  }
}

// Reads from a raw socket, noting when each piece arrives.
struct Timed {
  // Everything read, in order.
  std::string data;
  // For each read that returned data: when it returned and the total size at that moment.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> arrivals;
};
// Reads until any error, the end of stream included; arrivals show whether the data came in pieces
// over time.
Timed read_until_close(tcp::socket& s) {
  Timed t;
  char buf[65536];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (n > 0) {
      t.data.append(buf, n);
      t.arrivals.emplace_back(std::chrono::steady_clock::now(), t.data.size());
    }
    if (ec) break;
  }
  return t;
}

TEST_F(RelayTest, StreamedEventsArriveOneByOneReframedAsChunks) {
  start();
  // Five events 80 ms apart span about 320 ms, so first and last reads at least 250 ms apart mean
  // events were forwarded as they came.
  svc_.set_stream({.events = 5, .event_bytes = 8, .delay = 80ms});
  Tool tool(port());
  tool.write(
      post("/v1/messages", R"({"model":"m","stream":true})", bearer() + "connection: close\r\n"));
  auto t = read_until_close(tool.socket());
  auto head_end = t.data.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::string head = t.data.substr(0, head_end);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("content-type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(t.data.find("content_block_delta"), std::string::npos);
  // The last five bytes are the zero-size chunk that ends chunked framing.
  EXPECT_EQ(t.data.substr(t.data.size() - 5), "0\r\n\r\n");
  // The events did not come as one lump at the end.
  ASSERT_GE(t.arrivals.size(), 4u);
  EXPECT_GE(t.arrivals.back().first - t.arrivals.front().first, 250ms);
}

TEST_F(RelayTest, EachPieceReachesTheToolBeforeTheServiceSendsTheNext) {
  // The service sends its next piece only once the tool holds the one before (or after
  // 5 s): a relay that collects the answer hands it over only at the end.
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    // wine's WinHTTP, having read a chunk to its end, waits for the next chunk's size
    // line before it hands the data over; Windows does not. The framing by length
    // shows the same under wine.
    if (chunked && testing::under_wine()) continue;
    // How many pieces the tool holds. It is written by the test thread and read by the service
    // coroutine.
    std::atomic<int> held{0};
    std::atomic<bool> late{false};
    testing::TestServer upstream([&](tcp::socket s) -> asio::awaitable<void> {
      beast::flat_buffer buf;
      co_await testing::read_request(s, buf);
      // Built before each co_await: g++ 12 mishandles temporaries of a conditional
      // expression in a coroutine's arguments.
      std::string head = chunked ? "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                                 : "HTTP/1.1 200 OK\r\ncontent-length: 21\r\n\r\n";
      co_await testing::write_raw(s, head);
      for (int i = 0; i < 3; ++i) {
        std::string piece = "piece " + std::to_string(i);
        if (chunked) piece = "7\r\n" + piece + "\r\n";
        co_await testing::write_raw(s, piece);
        // Waits in 10 ms steps until the tool has counted piece i. After 5 s it gives up and marks
        // the round late.
        for (int waited = 0; held.load() <= i && waited < 5000; waited += 10) {
          co_await testing::sleep_for(10ms);
        }
        if (held.load() <= i) late = true;
      }
      if (chunked) co_await testing::write_raw(s, "0\r\n\r\n");
    });
    start(std::string(kKey), upstream.url());
    Tool tool(port());
    tool.write(post("/v1/messages", R"({"stream":true})", bearer() + "connection: close\r\n"));
    std::string got;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = tool.socket().read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      int pieces = 0;
      for (auto at = got.find("piece "); at != std::string::npos; at = got.find("piece ", at + 1))
        ++pieces;
      // Counts every "piece " seen so far; the service moves on once this passes its index.
      held = pieces;
      if (ec) break;
    }
    EXPECT_NE(got.find("piece 0"), std::string::npos) << got;
    EXPECT_NE(got.find("piece 2"), std::string::npos) << got;
    EXPECT_FALSE(late) << "a piece reached the tool only after the next was sent";
    // Dropped so that the next round's start can place a new relay toward that round's server.
    relay_.reset();
  }
}

// An HTTP/1.0 tool can't take chunks, so the stream goes out unframed and ends when the relay
// closes.
TEST_F(RelayTest, StreamTowardHttp10EndsByClosing) {
  start();
  svc_.set_stream({.events = 3, .event_bytes = 8, .delay = 0ms});
  Tool tool(port());
  std::string body = R"({"model":"m","stream":true})";
  // No host field: HTTP/1.0 requires none.
  tool.write("POST /v1/chat/completions HTTP/1.0\r\n" + bearer() +
             "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto t = read_until_close(tool.socket());
  EXPECT_EQ(t.data.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << t.data;
  EXPECT_EQ(t.data.find("transfer-encoding"), std::string::npos);
  EXPECT_NE(t.data.find("data: [DONE]"), std::string::npos) << t.data;
}

// The service declares a length, sends 100 body bytes, then breaks off. The tool must get the
// head, those bytes and a close, with no padding and no chunk end.
TEST_F(RelayTest, BodyBreakingOffClosesTheToolConnection) {
  start();
  dev::Fault f;
  f.kind = dev::Fault::Kind::break_body;
  f.break_after = 100;
  svc_.set_fault(dev::Route::echo, f);
  Tool tool(port());
  tool.write(get("/v1/echo", bearer()));
  auto t = read_until_close(tool.socket());
  auto head_end = t.data.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << t.data;
  EXPECT_NE(t.data.find("content-length: 1124"), std::string::npos) << t.data;
  // Counts only the bytes after the blank line that ends the head.
  EXPECT_EQ(t.data.size() - head_end - 4, 100u);
}

// Three requests one after another on one connection, then two sent in a single write, whose
// answers must come back in the order asked.
TEST_F(RelayTest, KeepAliveServesRequestsInOrder) {
  start();
  Tool tool(port());
  for (int i = 0; i < 3; ++i) {
    auto a = tool.request(get("/v1/echo?n=" + std::to_string(i), bearer()));
    ASSERT_EQ(a.status, 200u);
    EXPECT_EQ(echoed(a)["target"], "/v1/echo?n=" + std::to_string(i));
  }
  // A pipelined pair comes back in order too.
  tool.write(get("/v1/echo?p=1", bearer()) + get("/v1/echo?p=2", bearer()));
  EXPECT_EQ(echoed(tool.read())["target"], "/v1/echo?p=1");
  EXPECT_EQ(echoed(tool.read())["target"], "/v1/echo?p=2");
}

TEST_F(RelayTest, KeyWithALineBreakIsABadKey) {
  // A stored key holding CR LF is refused with 500, and nothing is sent to the service.
  start(std::string("cv-key\r\nx-evil: 1"));
  auto a = once(get("/v1/models", bearer()));
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, error_json("Stored API key is invalid. Link the account again.", "bad_key"));
  EXPECT_EQ(svc_.requests_seen(), 0u);
}

// With no scheme the relay's client can't build a request; its message goes out as a 502
// relay_error.
TEST_F(RelayTest, UpstreamWithoutSchemeIsABuilderError) {
  start(std::string(kKey), "127.0.0.1:" + std::to_string(svc_.api_port()));
  auto a = once(get("/v1/models", bearer()));
  EXPECT_EQ(a.status, 502u);
  EXPECT_EQ(a.body, error_json("builder error", "relay_error"));
}

TEST_F(RelayTest, TrailingSlashesOfTheBaseAreRemoved) {
  // Any number of trailing slashes is trimmed, so the request path joins the base without a
  // doubled slash.
  start(std::string(kKey), svc_.api_url() + "///");
  EXPECT_EQ(relay_->shared().upstream, svc_.api_url());
  auto a = once(get("/v1/echo", bearer()));
  EXPECT_EQ(echoed(a)["target"], "/v1/echo");
}

// Each case runs on a fresh connection. No case reaches the service, and all but the first are
// refused before the token check.
TEST_F(RelayTest, MalformedAndOversizedHeads) {
  start();
  std::string many;
  // Holds 99 fields, x-f0 to x-f98. The first case drops x-f0 and adds connection, so with host
  // that makes 100; the second adds x-last and host to all 99, making 101.
  for (int i = 0; i < 99; ++i) many += "x-f" + std::to_string(i) + ": v\r\n";
  // A single field of 420000 bytes, far over the head limit.
  std::string big_field = "x-big: " + std::string(420000, 'a') + "\r\n";
  struct Case {
    std::string name;
    std::string raw;
    std::string starts;  // expected start of the reply; "" for no reply at all
  } cases[] = {
      {"100 fields are fine",
       get("/v1/models", many.substr(many.find('\n') + 1) + "connection: close\r\n"),
       "HTTP/1.1 401"},
      {"101 fields", get("/v1/models", many + "x-last: v\r\n"), "HTTP/1.1 431"},
      {"head over the limit", get("/v1/models", big_field), "HTTP/1.1 431"},
      {"malformed request line", "GET\r\n\r\n", "HTTP/1.1 400"},
      {"malformed field", "GET /v1 HTTP/1.1\r\nbad field\r\n\r\n", "HTTP/1.1 400"},
      {"target too long", get("/v1/" + std::string(70000, 'a')), "HTTP/1.1 414"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every byte the relay sent before closing; the HTTP/2 preface case expects none at all.
    std::string reply = testing::raw_exchange(port(), c.raw);
    if (c.starts.empty()) {
      EXPECT_EQ(reply, "");
    } else {
      EXPECT_EQ(reply.rfind(c.starts, 0), 0u) << reply.substr(0, 200);
    }
  }
  EXPECT_EQ(svc_.requests_seen(), 0u);
}

// 100 Continue goes out only when the relay is about to read the body, which is after the token
// check passes.
TEST_F(RelayTest, ContinueIsSentOnlyWhenTheBodyIsRead) {
  start();
  {
    // Refused by the token check: no interim answer, the final one at once.
    Tool tool(port());
    tool.write(
        "POST /v1/echo HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ncontent-length: 2\r\n\r\n");
    auto a = tool.read();
    EXPECT_EQ(a.status, 401u);
  }
  {
    Tool tool(port());
    tool.write("POST /v1/echo HTTP/1.1\r\nhost: x\r\n" + bearer() +
               "expect: 100-continue\r\ncontent-length: 2\r\n\r\n");
    char buf[64];
    // The interim answer is read raw, before any body is sent, which shows it comes without
    // waiting for the body.
    std::size_t n = tool.socket().read_some(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
    tool.write("hi");
    auto a = tool.read();
    ASSERT_EQ(a.status, 200u);
    EXPECT_EQ(echoed(a)["body"], "hi");
  }
}

// A connection that has sent nothing doesn't hold up others, and is still served when it finally
// sends.
TEST_F(RelayTest, SilentConnectionStaysOpenWhileOthersAreServed) {
  start();
  Tool idle(port());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(once(get("/v1/models", bearer())).status, 200u);
  EXPECT_EQ(idle.request(get("/v1/models", bearer())).status, 200u);
}

TEST_F(RelayTest, TakenPortFallsBackAndDroppingStopsAccepting) {
  asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  unsigned short taken = holder.local_endpoint().port();
  // A port that is already bound is asked for; the relay binds another instead of failing.
  auto r = start_relay(io_.get_executor(), kToken, svc_.api_url(), taken, fast());
  ASSERT_TRUE(r);
  EXPECT_NE(r->port(), taken);
  EXPECT_NE(r->port(), 0);
  relay_.emplace(std::move(*r));
  set_api_key(relay_->shared(), std::string(kKey));

  svc_.set_stream({.events = 4, .event_bytes = 8, .delay = 100ms});
  Tool streaming(port());
  streaming.write(post("/v1/messages", R"({"stream":true})", bearer() + "connection: close\r\n"));
  std::this_thread::sleep_for(100ms);
  unsigned short p = port();
  // Dropping the relay closes its listener at once, so a new connect is refused.
  relay_.reset();
  std::this_thread::sleep_for(100ms);
  asio::io_context io2;
  tcp::socket s(io2);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  // The stream already under way still runs to its end after the drop.
  auto t = read_until_close(streaming.socket());
  EXPECT_NE(t.data.find("message_stop"), std::string::npos) << t.data;
}

TEST(RelayClock, UsedRecentlyAndUnixSeconds) {
  // A last use under 1800 s before now is recent: from 1000, a now of 2799 is 1799 s later and
  // recent, while 2800 is not. A last use of 0 is never recent, and one after now counts as
  // recent.
  struct Case {
    std::uint64_t last, now;
    bool recent;
  } cases[] = {
      {0, 100000, false},
      {1000, 1000 + 1799, true},
      {1000, 1000 + 1800, false},
      {5000, 4000, true},  // the clock was set back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::used_recently_at(c.last, c.now), c.recent) << c.last << " " << c.now;
  }
  // Negative times clamp to 0.
  EXPECT_EQ(detail::unix_seconds(-5), 0u);
  EXPECT_EQ(detail::unix_seconds(1700000000), 1700000000u);
  // Windows' clock counts 100 ns from 1601: before 1970 is 0, the fraction is dropped.
  EXPECT_EQ(detail::unix_seconds_from_filetime(0), 0u);
  EXPECT_EQ(detail::unix_seconds_from_filetime(116'444'735'999'999'999ULL), 0u);
  EXPECT_EQ(detail::unix_seconds_from_filetime(116'444'736'000'000'000ULL), 0u);
  // 19999999 units past 1970 are 1.9999999 s, which truncate to 1.
  EXPECT_EQ(detail::unix_seconds_from_filetime(116'444'736'019'999'999ULL), 1u);
  // 17e15 units of 100 ns are 1.7e9 s.
  EXPECT_EQ(
      detail::unix_seconds_from_filetime(116'444'736'000'000'000ULL + 17'000'000'000'000'000ULL),
      1'700'000'000u);
  EXPECT_GT(unix_now(), 1700000000u);
  // Called twice: the second call must do no harm.
  install_crypto_provider();
  install_crypto_provider();
}

// Running out of descriptors, buffers or memory pauses the accept loop; errors that belong to a
// single connection don't.
TEST(RelayPieces, TheAcceptLoopPausesWhenOutOfDescriptorsBuffersOrMemory) {
#ifdef _WIN32
  // ERROR_TOO_MANY_OPEN_FILES is what AcceptEx gives under wine at the descriptor limit.
  const int pauses[] = {WSAEMFILE,
                        WSAENOBUFS,
                        ERROR_TOO_MANY_OPEN_FILES,
                        ERROR_NOT_ENOUGH_MEMORY,
                        ERROR_OUTOFMEMORY,
                        ERROR_NO_SYSTEM_RESOURCES,
                        ERROR_NONPAGED_SYSTEM_RESOURCES,
                        ERROR_COMMITMENT_LIMIT,
                        ERROR_NOT_ENOUGH_QUOTA};
  const int goes_on[] = {WSAECONNRESET, ERROR_NETNAME_DELETED, WSAEINVAL, ERROR_OPERATION_ABORTED};
#else
  const int pauses[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM};
  const int goes_on[] = {ECONNABORTED, EPROTO, EPERM, EINTR};
#endif
  for (int e : pauses) EXPECT_TRUE(detail::accept_pauses_for(e)) << e;
  for (int e : goes_on) EXPECT_FALSE(detail::accept_pauses_for(e)) << e;
}

TEST(RelayPieces, PathOfTheTarget) {
  struct Case {
    const char* target;
    const char* path;
  } cases[] = {
      {"/v1/models?x=1", "/v1/models?x=1"},
      {"http://h/v1/models", "/v1/models"},
      {"http://h", "/"},
      {"http://h?x=1", "/?x=1"},
      {"h:443", ""},
  };
  // An origin-form target passes through with its query. An absolute URL keeps only its path and
  // query, with "/" supplied when the path is empty. An authority alone gives an empty path.
  for (const auto& c : cases) EXPECT_EQ(detail::target_path(c.target), c.path) << c.target;
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

#ifdef _WIN32
// Socket handles are small multiples of 4: the one of this process with these ports
// (the peer port 0: a listener), found by trying each.
SOCKET socket_between(unsigned short local_port, unsigned short peer_port) {
  // Tries the handle values 4, 8 and onward below 2^18. getsockname fails on any value that isn't
  // a socket, so those are skipped.
  for (std::uintptr_t h = 4; h < (1u << 18); h += 4) {
    SOCKET s = static_cast<SOCKET>(h);
    sockaddr_in local{}, peer{};
    int local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != local_port) {
      continue;
    }
    bool connected = ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0;
    // For a peer port of 0, only an unconnected socket such as a listener matches; otherwise the
    // socket must be connected to a peer on that port. The first match wins.
    if (peer_port == 0 ? !connected : connected && ntohs(peer.sin_port) == peer_port) return s;
  }
  return INVALID_SOCKET;
}

TEST_F(RelayTest, AcceptedConnectionsSendAtOnceAndStayOutOfChildren) {
  start();
  Tool tool(port());
  ASSERT_EQ(tool.request(get("/v1/models", bearer())).status, 200u);
  // The relay's end of the tool's connection: its local port is the relay's, its peer port the
  // tool's.
  SOCKET accepted = socket_between(port(), tool.socket().local_endpoint().port());
  ASSERT_NE(accepted, INVALID_SOCKET);
  int nodelay = 0;
  int len = sizeof nodelay;
  ASSERT_EQ(
      ::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&nodelay), &len), 0);
  EXPECT_NE(nodelay, 0);
  // Neither the listener nor an accepted connection goes to a child process (the
  // PowerShell runs inherit handles).
  SOCKET listener = socket_between(port(), 0);
  ASSERT_NE(listener, INVALID_SOCKET);
  // Neither handle may carry the inherit flag.
  for (SOCKET s : {accepted, listener}) {
    DWORD flags = 0;
    ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  }
}
#else
// This process's end of a TCP connection from `peer_port` to `local_port`, or -1.
int socket_between(unsigned short local_port, unsigned short peer_port) {
  // Each open descriptor of this process, as a directory entry named by its number.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // Only connected IPv4 sockets pass. Regular files, the directory's own descriptor and
    // listeners each fail one of these calls.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        local.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == peer_port) return fd;
  }
  return -1;
}

TEST_F(RelayTest, AcceptedConnectionsSendAtOnceAndStayOutOfChildren) {
  start();
  plain_accepts = 0;
  // Watching starts only after start, so only the accepts for this tool's connection are counted.
  watched_listener_port = port();
  Tool tool(port());
  ASSERT_EQ(tool.request(get("/v1/models", bearer())).status, 200u);
  // Set back to 0 so that later accepts in this program go uncounted.
  watched_listener_port = 0;
  int fd = socket_between(port(), tool.socket().local_endpoint().port());
  ASSERT_GE(fd, 0);
  int nodelay = 0;
  socklen_t len = sizeof nodelay;
  // The relay sets TCP_NODELAY on what it accepts.
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  // close-on-exec must already be set on the accepted descriptor.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // Accepted with the flag set in the same call, never by plain accept.
  EXPECT_EQ(plain_accepts.load(), 0);
}

#endif

// 65533 bytes is the largest field name or value that fits. 65534 gives 431 before the path or
// token is looked at, so even "GET /" gets 431 rather than 404.
TEST_F(RelayTest, FieldTooLongForTheHeaderStoreIs431AndTheRelayGoesOn) {
  start();
  const std::string over(65534, 'a'), fits(65533, 'a');
  struct Case {
    std::string name;
    std::string head;
    unsigned status;
  } cases[] = {
      {"value of 65,534 bytes", "GET / HTTP/1.1\r\nx: " + over + "\r\n\r\n", 431},
      {"name of 65,534 bytes", "GET / HTTP/1.1\r\n" + over + ": v\r\n\r\n", 431},
      {"value of 65,534 bytes after others",
       get("/v1/models", bearer() + "x-long: " + over + "\r\n"), 431},
      {"value of 65,533 bytes", get("/v1/models", "x: " + fits + "\r\n"), 401},
      {"name of 65,533 bytes", get("/v1/models", fits + ": v\r\n"), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tool tool(port());
    EXPECT_EQ(tool.request(c.head).status, c.status);
    if (c.status == 431) {
      // Each 431 also closes its connection.
      EXPECT_TRUE(tool.closed());
    }
  }
  // The relay still serves after those refusals, and this request is the only one the service
  // sees.
  EXPECT_EQ(once(get("/v1/models", bearer())).status, 200u);
  EXPECT_EQ(svc_.requests_seen(), 1u);
}

// Only a head that was begun and not finished is timed. A connection that never sent, or that sits
// between requests, waits without limit.
TEST_F(RelayTest, AnUnfinishedHeadHasATimeLimitAnIdleConnectionNone) {
  auto options = fast();
  options.head_timeout = 300ms;
  start(std::string(kKey), "", options);
  Tool idle(port());
  Tool kept(port());
  ASSERT_EQ(kept.request(get("/v1/models", bearer())).status, 200u);
  Tool unfinished(port());
  // A request line with no end of head.
  unfinished.write("GET /v1/models HTTP/1.1\r\n");
  Tool in_two(port());
  std::string head = get("/v1/models", bearer());
  // The head split 20 bytes in, with 50 ms between the parts, well under the 300 ms limit, so it
  // is served.
  in_two.write(head.substr(0, 20));
  std::this_thread::sleep_for(50ms);
  in_two.write(head.substr(20));
  EXPECT_EQ(in_two.read().status, 200u);

  // The 408 arrives after the 300 ms limit; the 5 s wait only bounds how long the test can take.
  ASSERT_TRUE(unfinished.readable_within(5000ms));
  auto a = unfinished.read();
  EXPECT_EQ(a.status, 408u);
  EXPECT_TRUE(unfinished.closed());
  std::this_thread::sleep_for(400ms);  // past the limit: connections between requests wait on
  EXPECT_EQ(idle.request(get("/v1/models", bearer())).status, 200u);
  EXPECT_EQ(kept.request(get("/v1/models", bearer())).status, 200u);
}

#ifndef _WIN32
// The relay alone in a child process that may hold at most `limit` descriptors, so that
// running out of them leaves this test program alone.
class RelayChild {
 public:
  // Forks the child and waits up to 10 s for it to send its bound port. On any failure port_ stays
  // 0, which the test checks.
  RelayChild(rlim_t limit, RelayOptions options) {
    int port_pipe[2], stop_pipe[2];
    if (::pipe(port_pipe) != 0) return;
    if (::pipe(stop_pipe) != 0) {
      ::close(port_pipe[0]);
      ::close(port_pipe[1]);
      return;
    }
    pid_ = ::fork();
    // The child never returns from run, so the code below runs only in the parent.
    if (pid_ == 0) run(limit, std::move(options), port_pipe[1], stop_pipe[0]);
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    // The write end is kept: closing it in the destructor gives the child end of file on its read.
    stop_ = stop_pipe[1];
    pollfd p{port_pipe[0], POLLIN, 0};
    std::uint16_t bound = 0;
    if (pid_ > 0 && ::poll(&p, 1, 10000) == 1 &&
        ::read(port_pipe[0], &bound, sizeof bound) == sizeof bound) {
      port_ = bound;
    }
    ::close(port_pipe[0]);
  }
  // Closes the stop pipe, then kills and reaps the child in any case, so a child stuck anywhere
  // can't outlive the test.
  ~RelayChild() {
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  unsigned short port() const { return port_; }
  // Processor time used by the child so far, in clock ticks.
  long cpu_ticks() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name in parentheses may contain spaces or ')', so reading starts after the last ')' and
    // skips ") "; the first token read is then field 3.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    // After the name: state is field 3; user and system time are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) user = std::stol(field);
      if (i == 15) system = std::stol(field);
    }
    return user + system;
  }

 private:
  // Runs in the child: starts one io thread, takes a warm-up relay through its paths, lowers the
  // limit, starts the measured relay, reports its port and blocks until the stop pipe ends. Exit
  // codes 2 to 4 tell which step failed.
  [[noreturn]] static void run(rlim_t limit, RelayOptions options, int port_fd, int stop_fd) {
    ::alarm(60);  // never outlives a test that went wrong
    // What this program had open stays with the parent: the limit is the relay's alone.
    for (int fd = 3; fd < 4096; ++fd) {
      // Closes every inherited descriptor up to 4095 except the two pipe ends, so the limit counts
      // only the relay's own.
      if (fd != port_fd && fd != stop_fd) ::close(fd);
    }
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    // The sanitizers' check of a type seen for the first time opens a pipe, which fails
    // at the limit: the paths taken there (a head running out of time, an answer) are
    // gone through once before the limit is lowered.
    {
      RelayOptions warm = options;
      warm.head_timeout = std::chrono::milliseconds(10);
      // A relay with a 10 ms head limit. Both exchanges below are answered without the service:
      // one is an unfinished head and the other lacks a token.
      auto relay = start_relay(io.get_executor(), kToken, "http://127.0.0.1:9", 0, warm);
      if (!relay) ::_exit(3);
      // Half a head, left to run out of time.
      testing::raw_exchange(relay->port(), "GET /v1/models HTTP/1.1\r\n");
      testing::raw_exchange(relay->port(), get("/v1/models", "connection: close\r\n"));
    }
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    // Only the soft limit is lowered; the hard limit stays as it was.
    rl.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(2);
    auto relay =
        start_relay(io.get_executor(), kToken, "http://127.0.0.1:9", 0, std::move(options));
    if (!relay) ::_exit(3);
    std::uint16_t bound = relay->port();
    if (::write(port_fd, &bound, sizeof bound) != sizeof bound) ::_exit(4);
    char c;
    // Blocks until the parent closes the stop pipe, retrying reads that a signal interrupts.
    while (::read(stop_fd, &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }

  // -1 until a fork succeeds; the child never returns to set it.
  pid_t pid_ = -1;
  int stop_ = -1;
  unsigned short port_ = 0;
};

TEST(RelayDescriptorLimit, UnfinishedHeadsAtTheLimitNeitherSpinNorStopTheRelay) {
  RelayOptions options;
  options.client.proxy_from_environment = false;
  options.head_timeout = 1000ms;
  // The child may hold 64 descriptors, so 80 half heads leave some connections waiting in the
  // backlog.
  RelayChild child(64, options);
  ASSERT_NE(child.port(), 0);
  const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), child.port());

  // More heads begun than the relay has descriptors for; the rest wait in the backlog.
  asio::io_context io;
  std::vector<tcp::socket> unfinished;
  for (int i = 0; i < 80; ++i) {
    // Each connection sends a request line and nothing more, so it stays an unfinished head.
    unfinished.emplace_back(io).connect(relay);
    asio::write(unfinished.back(), asio::buffer(std::string("GET /v1/models HTTP/1.1\r\n")));
  }
  // Gives the child time to reach the limit before its processor time is measured.
  std::this_thread::sleep_for(200ms);
  long before = child.cpu_ticks();
  std::this_thread::sleep_for(500ms);
  // At most a fifth of a second of processor time in half a second is allowed, for example 20
  // ticks at 100 ticks per second.
  long used = child.cpu_ticks() - before;
  // An accept loop that tries again at once would use the whole half second.
  EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 5) << "ticks used while out of descriptors";

  // The begun heads run out of time, their descriptors come free, and a whole request
  // waiting behind them is served.
  std::string reply = testing::raw_exchange(
      child.port(), get("/v1/models", "connection: close\r\n"), std::chrono::milliseconds(10000));
  // No token, so 401: the request was read and checked, not merely accepted.
  EXPECT_EQ(reply.rfind("HTTP/1.1 401", 0), 0u) << reply.substr(0, 200);
  char buf[64];
  boost::system::error_code ec;
  // The oldest half head gets its 408 once its time is up.
  ASSERT_TRUE(readable(unfinished.front().native_handle(), 5000ms));
  std::size_t n = unfinished.front().read_some(asio::buffer(buf), ec);
  EXPECT_EQ(std::string(buf, n).rfind("HTTP/1.1 408", 0), 0u) << ec.message();
}

#else
// Processor time this process has used, in 100-ns units.
std::uint64_t process_cpu() {
  // Each FILETIME's two halves combine into one 64-bit count, and kernel and user time are summed.
  FILETIME created, ended, kernel, user;
  ::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user);
  auto count = [](const FILETIME& f) {
    return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  return count(kernel) + count(user);
}

// Meant for a run under a low descriptor limit: under wine, "ulimit -n" before wine and
// its server start (tests/core/relay/CMakeLists.txt runs it so, in a wine prefix of its
// own). Without a limit that the connections reach, there is nothing to see.
TEST(RelayDescriptorLimit, UnfinishedHeadsAtTheLimitNeitherSpinNorStopTheRelay) {
  // Here the limit is whatever the process started with; the test fills it with idle sockets of
  // its own.
  RelayOptions options;
  options.client.proxy_from_environment = false;
  options.head_timeout = 1500ms;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&io] { io.run(); });
  // Stops io and joins the runners when the test ends. Because relay and held are declared later,
  // they are destroyed before this runs.
  struct Stop {
    asio::io_context& io;
    std::vector<std::thread>& runners;
    ~Stop() {
      io.stop();
      for (auto& t : runners) t.join();
    }
  } stop{io, runners};
  std::optional<Relay> relay;
  {
    auto r = start_relay(io.get_executor(), kToken, "http://127.0.0.1:9", 0, options);
    ASSERT_TRUE(r) << r.error().message;
    relay.emplace(std::move(*r));
  }

  // Descriptors taken (sockets held unused) until none is left, then some given back and
  // heads begun on them until none can be. Plain Winsock calls: nothing here may need a
  // descriptor to clean up.
  struct Held {
    std::vector<SOCKET> files;  // held only for their descriptors
    std::vector<SOCKET> sockets;
    // Closes up to n held sockets, the latest first, freeing their descriptors.
    void drop_files(std::size_t n) {
      for (; n > 0 && !files.empty(); --n) {
        ::closesocket(files.back());
        files.pop_back();
      }
    }
    ~Held() {
      drop_files(files.size());
      for (SOCKET s : sockets) ::closesocket(s);
    }
  } held;
  // Opens sockets until creation fails; reaching 5000 without a failure means no limit is in
  // reach.
  for (int i = 0; i < 5000; ++i) {
    SOCKET h = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (h == INVALID_SOCKET) break;
    held.files.push_back(h);
  }
  if (held.files.size() == 5000) GTEST_SKIP() << "no descriptor limit reached";
  // Twenty freed for half heads, each of which needs the tool's socket and the relay's accepted
  // one.
  held.drop_files(20);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string half = "GET /v1/models HTTP/1.1\r\n";
  // Opens, connects and sends half a head. On failure the socket is closed, and false ends the
  // loop below.
  auto begin_head = [&] {
    SOCKET c = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    if (c == INVALID_SOCKET) return false;
    if (::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(c, half.data(), static_cast<int>(half.size()), 0) != static_cast<int>(half.size())) {
      ::closesocket(c);
      return false;
    }
    held.sockets.push_back(c);
    return true;
  };
  // Up to 200 heads, stopping at the first one that can't be begun.
  for (int i = 0; i < 200 && begin_head();) ++i;
  // One more connection on a descriptor given back (when wine has not taken it first):
  // none is left for its accept, so it waits in the backlog, and every accept fails
  // until descriptors come free.
  held.drop_files(1);
  begin_head();
  ASSERT_FALSE(held.sockets.empty());

  std::this_thread::sleep_for(200ms);
  std::uint64_t before = process_cpu();
  std::this_thread::sleep_for(1000ms);
  // 2500000 units are 0.25 s of processor time for the whole process within the measured second.
  std::uint64_t used = process_cpu() - before;
  // An accept loop that tries again at once keeps a processor busy the whole second.
  EXPECT_LT(used, 2'500'000u) << "100-ns units used while out of descriptors, with "
                              << held.sockets.size() << " connections begun";

  // Descriptors free again: the waiting connections are taken in, their begun heads run
  // out of time, and a whole request is served.
  held.drop_files(held.files.size());
  std::string reply;
  // Retried for up to 15 s, since raw_exchange may throw while the descriptors are still being
  // released.
  for (auto until = std::chrono::steady_clock::now() + 15s;
       reply.empty() && std::chrono::steady_clock::now() < until;) {
    try {
      reply = testing::raw_exchange(relay->port(), get("/v1/models", "connection: close\r\n"),
                                    std::chrono::milliseconds(15000));
    } catch (const std::exception&) {
      // The descriptors given back may not all be free again at once.
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 401", 0), 0u) << reply.substr(0, 200);
  // The head begun last must also get its 408, which shows it was accepted once descriptors came
  // free.
  SOCKET last = held.sockets.back();
  ASSERT_TRUE(readable(last, 5000ms));
  char buf[64];
  int n = ::recv(last, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0).rfind("HTTP/1.1 408", 0), 0u);
}
#endif

}  // namespace
}  // namespace corvane
