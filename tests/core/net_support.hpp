#pragma once
// Loopback servers and a coroutine runner for the network tests.

#include <boost/asio.hpp>
// GCC's optimiser sees a false "maybe uninitialized" inside Beast's parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif

namespace corvane::testing {

// Whether a Windows test program runs under wine, whose WinHTTP lacks a few things that
// Windows has; false on Linux.
inline bool under_wine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Runs a coroutine on a fresh io_context until it ends and returns its value.
template <class F>
auto run_coro(F f, int threads = 1) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, f(io.get_executor()), asio::use_future);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  return fut.get();
}

// A server on 127.0.0.1 with a port of the system's choice, on a thread of its own.
// Each accepted connection runs `session` as a coroutine.
class TestServer {
 public:
  using Session = std::function<asio::awaitable<void>(tcp::socket)>;

  explicit TestServer(Session session)
      : session_(std::move(session)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_.load(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, session_(std::move(sock)), [](std::exception_ptr) {});
    }
  }

  Session session_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Reads one request (head and body) from a socket; nullopt when the peer closed.
inline asio::awaitable<std::optional<bhttp::request<bhttp::string_body>>> read_request(
    tcp::socket& s, beast::flat_buffer& buf) {
  bhttp::request_parser<bhttp::string_body> p;
  p.body_limit(boost::none);
  p.header_limit(1 << 20);
  auto [ec, n] = co_await bhttp::async_read(s, buf, p, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return std::nullopt;
  co_return p.release();
}

inline asio::awaitable<void> write_raw(tcp::socket& s, std::string data) {
  co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes, or until no byte
// has come for `timeout`. Blocking reads with the socket's own receive time-out: an
// io_context with a timer per call starts a timer thread each time under wine.
inline std::string raw_exchange(
    unsigned short port, const std::string& data,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  boost::system::error_code ec;
  // A peer that answers before it has read everything may reset the rest.
  asio::write(s, asio::buffer(data), ec);
#ifdef _WIN32
  DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
#else
  timeval tv{static_cast<long>(timeout.count() / 1000),
             static_cast<long>((timeout.count() % 1000) * 1000)};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  std::string out;
  char buf[8192];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

}  // namespace corvane::testing
