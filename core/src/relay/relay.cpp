#include "relay/relay.hpp"

#ifdef _WIN32
#include <mswsock.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <variant>

#include "relay/relay_request.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace detail {

// The listener and its stop signal: closing the acceptor on its strand ends the loop.
struct RelayListener {
  explicit RelayListener(asio::strand<asio::any_io_executor> s)
      : strand(s), acceptor(s), pause(s) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  asio::steady_timer pause;  // the wait after running out of descriptors
  bool stopped = false;
};

bool used_recently_at(std::uint64_t last_used, std::uint64_t now) {
  if (last_used == 0) return false;
  std::uint64_t d = now > last_used ? now - last_used : 0;
  return d < 1800;
}

std::uint64_t unix_seconds(std::int64_t seconds) {
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t unix_seconds_from_filetime(std::uint64_t intervals) {
  constexpr std::uint64_t kUnixEpoch = 116'444'736'000'000'000ULL;  // 1970-01-01 in 100 ns
  if (intervals < kUnixEpoch) return 0;
  return (intervals - kUnixEpoch) / 10'000'000ULL;
}

}  // namespace detail

namespace {

constexpr std::size_t kHeadLimit = 8192 + 100 * 4096;  // 417,792 bytes
constexpr std::size_t kMaxFields = 100;
constexpr std::size_t kMaxTarget = 65534;
// Beast keeps the lengths of a field's name and value in 16 bits and throws on a
// longer one; such a field is refused as an oversized head before it is stored.
constexpr std::size_t kMaxFieldPart = 65533;

#ifdef _WIN32
using native_socket = SOCKET;
using socklen_type = int;

void close_socket(native_socket s) {
  ::closesocket(s);
}
int last_socket_error() {
  return ::WSAGetLastError();
}
Error socket_error(int code) {
  return io_error_from_code(code, true);
}

// Opens, binds and listens by hand: overlapped for the I/O completion port, never
// inherited by a child process (the PowerShell runs), no address reuse.
Result<native_socket> listen_loopback(std::uint16_t port) {
  // Winsock is started once per process, here as for Asio.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  native_socket s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return socket_error(last_socket_error());
  u_long non_blocking = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 128) != 0) {
    int e = last_socket_error();
    ::closesocket(s);
    return socket_error(e);
  }
  return s;
}
#else
using native_socket = int;
using socklen_type = socklen_t;

void close_socket(native_socket s) {
  ::close(s);
}
int last_socket_error() {
  return errno;
}
Error socket_error(int code) {
  return io_error_from_code(code);
}

// Opens, binds and listens by hand: no address reuse, and close-on-exec from the start.
Result<native_socket> listen_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return io_error_from_code(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return io_error_from_code(e);
  }
  return fd;
}
#endif

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "date" in IMF-fixdate, formatted once per second per thread.
const std::string& http_date() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at || cached.empty()) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_at = now;
  }
  return cached;
}

bool has_field(const http::Headers& h, std::string_view lower_name) {
  for (const auto& f : h) {
    if (f.name.size() == lower_name.size() && lower_ascii(f.name) == lower_name) return true;
  }
  return false;
}

std::optional<std::uint64_t> content_length(const http::Headers& h) {
  for (const auto& f : h) {
    if (lower_ascii(f.name) == "content-length") {
      std::uint64_t n = 0;
      if (f.value.empty()) return std::nullopt;
      for (char c : f.value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return n;
    }
  }
  return std::nullopt;
}

template <class Buffers>
asio::awaitable<bool> write_all(tcp::socket& s, Buffers bufs) {
  auto [ec, n] = co_await asio::async_write(s, bufs, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return !ec;
}

asio::awaitable<void> write_status_and_close(tcp::socket& s, unsigned status) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(bhttp::obsolete_reason(bhttp::int_to_status(status))) +
                     "\r\nconnection: close\r\ncontent-length: 0\r\ndate: " + http_date() +
                     "\r\n\r\n";
  co_await write_all(s, asio::buffer(head));
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  s.close(ec);
}

class Parser : public bhttp::request_parser<bhttp::string_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

enum class Until { head, message };

// Feeds the parser from the socket until the head, or the whole message, is in. The
// parser runs here, inside the connection's coroutine rather than inside a completion
// handler of the read, so whatever it throws ends this connection and nothing else.
// Reading the head: once a byte of it is in, the rest has `head_limit` to come, and
// reading ends with asio::error::timed_out when it does not.
asio::awaitable<beast::error_code> feed(tcp::socket& s, beast::flat_buffer& b, Parser& p,
                                        Until until, std::chrono::milliseconds head_limit) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<asio::steady_timer> deadline;
  auto done = [&] { return until == Until::head ? p.is_header_done() : p.is_done(); };
  for (;;) {
    if (done()) co_return beast::error_code{};
    if (b.size() > 0) {
      if (until == Until::head && !deadline) {
        deadline.emplace(s.get_executor(), head_limit);
      }
      beast::error_code ec;
      std::size_t used = p.put(b.data(), ec);
      b.consume(used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    std::size_t size = beast::read_size(b, 65536);
    if (size == 0) co_return bhttp::error::buffer_overflow;
    auto space = b.prepare(size);
    boost::system::error_code ec;
    std::size_t n = 0;
    if (deadline) {
      auto r = co_await (s.async_read_some(space, asio::as_tuple(asio::use_awaitable)) ||
                         deadline->async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) co_return asio::error::timed_out;
      std::tie(ec, n) = std::get<0>(r);
    } else {
      std::tie(ec, n) = co_await s.async_read_some(space, asio::as_tuple(asio::use_awaitable));
    }
    if (ec == asio::error::eof) {
      if (!p.got_some()) co_return bhttp::error::end_of_stream;
      beast::error_code eof_ec;
      p.put_eof(eof_ec);
      if (eof_ec) co_return eof_ec;
      continue;
    }
    if (ec) co_return ec;
    b.commit(n);
  }
}

// The body of the request being served, read on the relay's first demand.
class ConnectionBody : public RelayBody {
 public:
  ConnectionBody(tcp::socket& s, beast::flat_buffer& b, Parser& p, bool expect_continue)
      : socket_(s), buffer_(b), parser_(p), expect_continue_(expect_continue) {}

  asio::awaitable<Result<std::string>> read_all(std::size_t limit) override {
    if (read_) co_return make_error(ErrorKind::invalid_input, "body already read");
    read_ = true;
    if (parser_.is_done()) co_return std::string();
    // A declared length is checked at once; chunked pieces count down the limit.
    if (auto declared = parser_.content_length(); declared && *declared > limit) {
      co_return make_error(ErrorKind::invalid_input, "body too large");
    }
    if (expect_continue_) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await write_all(socket_, asio::buffer(cont))) {
        co_return make_error(ErrorKind::network, "write failed");
      }
    }
    parser_.body_limit(limit);
    parser_.eager(true);
    auto ec = co_await feed(socket_, buffer_, parser_, Until::message, {});
    if (ec) co_return make_error(ErrorKind::network, ec.message());
    co_return std::move(parser_.get().body());
  }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool read_ = false;
};

// Writes one answer; false when the connection cannot go on afterwards.
asio::awaitable<bool> write_answer(tcp::socket& s, RelayAnswer& a, unsigned version, bool head_only,
                                   bool keep_alive) {
  bool http11 = version >= 11;
  bool no_body =
      head_only || a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200);
  enum class Framing { fixed, length, chunked, close } framing;
  std::optional<std::uint64_t> length;
  if (!a.stream) {
    framing = Framing::fixed;
  } else if (no_body) {
    framing = Framing::length;
  } else if ((length = content_length(a.headers))) {
    framing = Framing::length;
  } else if (http11) {
    framing = Framing::chunked;
  } else {
    framing = Framing::close;
  }
  if (framing == Framing::close) keep_alive = false;

  std::string head;
  head.reserve(256);
  head += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(a.status);
  head += ' ';
  head += bhttp::obsolete_reason(bhttp::int_to_status(a.status));
  head += "\r\n";
  for (const auto& h : a.headers) {
    if (framing == Framing::fixed && lower_ascii(h.name) == "content-length") continue;
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  if (framing == Framing::fixed && !(no_body && a.body.empty())) {
    head += "content-length: " + std::to_string(a.body.size()) + "\r\n";
  }
  if (framing == Framing::chunked) head += "transfer-encoding: chunked\r\n";
  if (!keep_alive && http11) head += "connection: close\r\n";
  if (keep_alive && !http11) head += "connection: keep-alive\r\n";
  if (!has_field(a.headers, "date")) head += "date: " + http_date() + "\r\n";
  head += "\r\n";

  if (framing == Framing::fixed) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(a.body)};
    if (no_body) bufs[1] = asio::const_buffer();
    co_return co_await write_all(s, bufs) && keep_alive;
  }
  if (no_body) co_return co_await write_all(s, asio::buffer(head)) && keep_alive;

  // What has already arrived goes out together with the head, and the chunked
  // terminator with the last piece: separate small writes would wait on the tool's
  // delayed acknowledgement.
  std::uint64_t sent = 0;
  bool head_out = false;
  for (;;) {
    auto piece = co_await a.stream->read_piece(head_out);
    if (!piece) {
      // The head may be out already: all that is left is to close.
      if (!head_out) co_await write_all(s, asio::buffer(head));
      co_return false;
    }
    const std::string& data = piece->data;
    if (framing == Framing::length && sent + data.size() > *length) co_return false;
    char size_line[24];
    std::size_t size_len = 0;
    if (framing == Framing::chunked && !data.empty()) {
      size_len = static_cast<std::size_t>(
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size()));
    }
    static const char crlf[] = "\r\n";
    static const char last_chunk[] = "0\r\n\r\n";
    bool chunked = framing == Framing::chunked;
    std::array<asio::const_buffer, 5> bufs{
        head_out ? asio::const_buffer() : asio::buffer(head),
        asio::buffer(size_line, size_len),
        asio::buffer(data),
        asio::buffer(crlf, chunked && !data.empty() ? 2 : 0),
        asio::buffer(last_chunk, chunked && piece->last ? 5 : 0),
    };
    if (!co_await write_all(s, bufs)) co_return false;
    head_out = true;
    sent += data.size();
    if (piece->last) break;
  }
  if (framing == Framing::length && sent != *length) co_return false;
  co_return keep_alive;
}

// Turns one request into its answer; never fails.
asio::awaitable<RelayAnswer> dispatch_request(RelayRequest request,
                                              std::shared_ptr<RelayShared> shared) {
  co_return co_await handle_request(std::move(request), std::move(shared));
}

asio::awaitable<void> handle_connection(tcp::socket socket, std::shared_ptr<RelayShared> shared) {
  beast::flat_buffer buffer;
  boost::system::error_code ignored;
  for (bool first = true;; first = false) {
    Parser parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
    // A tool may keep an idle connection open as long as it likes; a head that has
    // begun must come whole in time, or unfinished heads could hold every descriptor.
    auto ec = co_await feed(socket, buffer, parser, Until::head, shared->options.head_timeout);
    if (ec == asio::error::timed_out) {
      co_await write_status_and_close(socket, 408);
      co_return;
    }
    if (ec) {
      // A client speaking HTTP/2 with prior knowledge: its preface is no HTTP/1 head.
      constexpr std::string_view preface = "PRI * HTTP/2.0\r\n";
      std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (first && seen.substr(0, preface.size()) == preface) {
        socket.close(ignored);
        co_return;
      }
      if (ec == bhttp::error::header_limit) {
        co_await write_status_and_close(socket, 431);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await write_status_and_close(socket, 400);
      }
      socket.close(ignored);
      co_return;
    }
    auto& msg = parser.get();
    // A client speaking HTTP/2 with prior knowledge: its preface reads as "PRI * HTTP/2.0".
    if (first && msg.method_string() == "PRI" && msg.target() == "*" && msg.version() == 20) {
      socket.close(ignored);
      co_return;
    }
    if (msg.version() != 10 && msg.version() != 11) {
      co_await write_status_and_close(socket, 400);
      co_return;
    }
    if (msg.target().size() > kMaxTarget) {
      co_await write_status_and_close(socket, 414);
      co_return;
    }
    RelayRequest req;
    std::size_t fields = 0;
    bool expect_continue = false;
    for (const auto& f : msg) {
      if (++fields > kMaxFields) break;
      req.headers.push_back({lower_ascii(f.name_string()), std::string(f.value())});
    }
    if (fields > kMaxFields) {
      co_await write_status_and_close(socket, 431);
      co_return;
    }
    if (msg.version() == 11) {
      if (auto it = msg.find(bhttp::field::expect); it != msg.end()) {
        expect_continue = beast::iequals(it->value(), "100-continue");
      }
    }
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    bool head_only = msg.method() == bhttp::verb::head;
    bool keep_alive = msg.keep_alive();
    unsigned version = msg.version();
    ConnectionBody body(socket, buffer, parser, expect_continue);
    req.body = &body;

    RelayAnswer answer = co_await dispatch_request(std::move(req), shared);
    // An unread body (refused early) leaves the connection mid-request: close it.
    if (!parser.is_done()) keep_alive = false;
    bool go_on = co_await write_answer(socket, answer, version, head_only, keep_alive);
    if (!go_on) {
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      socket.close(ignored);
      co_return;
    }
  }
}

// Starts serving one accepted descriptor on a strand of its own.
void serve(native_socket fd, const std::shared_ptr<RelayShared>& shared,
           const asio::any_io_executor& ex) {
  // Answers go out at once: a streamed answer is many small writes, and with the delay
  // of small packets each would wait for the tool's acknowledgement of the one before.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  try {
    tcp::socket sock(asio::make_strand(ex));
    boost::system::error_code ec;
    sock.assign(tcp::v4(), fd, ec);
    if (ec) {
      close_socket(fd);
      return;
    }
    auto strand = sock.get_executor();
    // What a connection throws ends that connection: the socket closes with its frame.
    asio::co_spawn(strand, handle_connection(std::move(sock), shared), [](std::exception_ptr) {});
  } catch (const std::exception&) {
    // Out of memory for this connection; the descriptor went with the socket, if any.
  }
}

#ifdef _WIN32
// Room for the two addresses that AcceptEx writes.
constexpr DWORD kAcceptAddress = sizeof(sockaddr_in6) + 16;

// One AcceptEx on the listener into a socket made for it. Asio's own accept would make
// that socket itself, inheritable; this one is not, from its creation on. (Waiting for
// the listener to be readable does not work with the completion port.)
template <class Token>
auto async_accept_into(detail::RelayListener& l, SOCKET accepted, char* addresses, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&l, accepted, addresses](auto handler) {
        asio::windows::overlapped_ptr op(
            l.strand, [h = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
              std::move(h)(ec);
            });
        DWORD bytes = 0;
        BOOL ok = ::AcceptEx(l.acceptor.native_handle(), accepted, addresses, 0, kAcceptAddress,
                             kAcceptAddress, &bytes, op.get());
        DWORD err = ::WSAGetLastError();
        if (!ok && err != ERROR_IO_PENDING) {
          op.complete(
              boost::system::error_code(static_cast<int>(err), asio::error::get_system_category()),
              0);
        } else {
          op.release();
        }
      },
      token);
}

asio::awaitable<void> accept_loop(std::shared_ptr<detail::RelayListener> listener,
                                  std::shared_ptr<RelayShared> shared,
                                  asio::any_io_executor executor) {
  auto pause = [&]() -> asio::awaitable<void> {
    // Out of sockets or memory: the connection stays in the backlog until some are
    // free again; trying again at once would only spin.
    listener->pause.expires_after(shared->options.accept_pause);
    auto [ec] = co_await listener->pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  };
  for (;;) {
    if (listener->stopped || !listener->acceptor.is_open()) co_return;
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      co_await pause();
      continue;
    }
    // Closed with the frame when the run time goes while the accept is pending.
    struct Pending {
      SOCKET s;
      ~Pending() {
        if (s != INVALID_SOCKET) ::closesocket(s);
      }
    } pending{s};
    char addresses[2 * kAcceptAddress];
    auto [ec] =
        co_await async_accept_into(*listener, s, addresses, asio::as_tuple(asio::use_awaitable));
    pending.s = INVALID_SOCKET;
    if (!ec) {
      // The accepted socket takes the listener's options (and its address) only so.
      SOCKET ls = listener->acceptor.native_handle();
      ::setsockopt(s, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&ls),
                   sizeof ls);
      serve(s, shared, executor);
      // Let the connections already accepted go on before the next: a burst of new ones
      // would otherwise all reach the service at once.
      co_await asio::post(listener->strand, asio::use_awaitable);
      continue;
    }
    ::closesocket(s);
    if (listener->stopped || !listener->acceptor.is_open()) co_return;
    int e = ec.value();
    if (detail::accept_pauses_for(e)) {
      co_await pause();
      continue;
    }
    if (e == WSAENOTSOCK || e == WSAEINVAL || e == WSAEBADF || e == ERROR_INVALID_HANDLE) co_return;
    // Any other failure belongs to the one connection (reset on the way in): the next.
  }
}
#else
asio::awaitable<void> accept_loop(std::shared_ptr<detail::RelayListener> listener,
                                  std::shared_ptr<RelayShared> shared,
                                  asio::any_io_executor executor) {
  for (;;) {
    if (listener->stopped || !listener->acceptor.is_open()) co_return;
    // Close-on-exec from the start: a child that another thread starts in between
    // would otherwise inherit the tool's connection and keep it open.
    int fd = ::accept4(listener->acceptor.native_handle(), nullptr, nullptr,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      serve(fd, shared, executor);
      // Let the connections already accepted go on before the next: a burst of new ones
      // would otherwise all reach the service at once.
      co_await asio::post(listener->strand, asio::use_awaitable);
      continue;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      auto [ec] = co_await listener->acceptor.async_wait(tcp::acceptor::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
      (void)ec;  // a closed listener is seen at the top
      continue;
    }
    if (detail::accept_pauses_for(e)) {
      // Out of descriptors or memory: the connection stays in the backlog until some
      // are free again; trying again at once would only spin.
      listener->pause.expires_after(shared->options.accept_pause);
      auto [ec] = co_await listener->pause.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      continue;
    }
    if (e == EBADF || e == ENOTSOCK || e == EINVAL) co_return;
    // Any other failure belongs to the one connection (reset on the way in): the next.
  }
}
#endif

}  // namespace

namespace detail {

bool accept_pauses_for(int error) {
#ifdef _WIN32
  switch (error) {
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:  // also WSA_NOT_ENOUGH_MEMORY
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_NONPAGED_SYSTEM_RESOURCES:
    case ERROR_PAGED_SYSTEM_RESOURCES:
    case ERROR_WORKING_SET_QUOTA:
    case ERROR_PAGEFILE_QUOTA:
    case ERROR_COMMITMENT_LIMIT:
    case ERROR_NOT_ENOUGH_QUOTA:
      return true;
    default:
      return false;
  }
#else
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
#endif
}

}  // namespace detail

Relay& Relay::operator=(Relay&& o) noexcept {
  if (this != &o) {
    stop();
    shutdown_ = std::move(o.shutdown_);
    shared_ = std::move(o.shared_);
    port_ = o.port_;
  }
  return *this;
}

Relay::~Relay() {
  stop();
}

void Relay::stop() {
  if (!shutdown_) return;
  auto l = std::move(shutdown_);
  asio::dispatch(l->strand, [l] {
    l->stopped = true;
    boost::system::error_code ec;
    l->acceptor.close(ec);
    l->pause.cancel();
  });
}

Result<Relay> start_relay(asio::any_io_executor executor, std::string local_token,
                          std::string_view api_base, std::uint16_t port, RelayOptions options) {
  auto fd = listen_loopback(port);
  if (!fd) fd = listen_loopback(0);
  if (!fd) return fd.error();

  sockaddr_storage ss{};
  socklen_type len = sizeof ss;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int e = last_socket_error();
    close_socket(*fd);
    return socket_error(e);
  }
  std::uint16_t bound = 0;
  if (ss.ss_family == AF_INET) {
    bound = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    bound = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  } else {
    close_socket(*fd);
    return make_error(ErrorKind::invalid_input, "the listener has an address of an unknown family");
  }

  auto listener = std::make_shared<detail::RelayListener>(asio::make_strand(executor));
  boost::system::error_code ec;
  listener->acceptor.assign(tcp::v4(), *fd, ec);
  if (ec) {
    close_socket(*fd);
    return socket_error(ec.value());
  }

  std::string upstream(api_base);
  while (!upstream.empty() && upstream.back() == '/') upstream.pop_back();

  install_crypto_provider();
  auto client = http::Client::create(executor, options.client);
  if (!client) {
    std::fprintf(stderr, "relay client: %s\n", client.error().message.c_str());
    std::abort();
  }
  auto shared = std::make_shared<RelayShared>(std::move(local_token), std::move(upstream),
                                              std::move(*client), std::move(options));

  asio::co_spawn(listener->strand, accept_loop(listener, shared, executor),
                 [](std::exception_ptr) {});
  Relay r;
  r.shutdown_ = std::move(listener);
  r.shared_ = std::move(shared);
  r.port_ = bound;
  return r;
}

void set_api_key(RelayShared& shared, std::optional<std::string> key) {
  std::unique_lock lock(shared.api_key_lock);
  shared.api_key.swap(key);
}

bool used_recently(const Relay& relay) {
  return detail::used_recently_at(relay.shared().last_used.load(std::memory_order_relaxed),
                                  unix_now());
}

#ifdef _WIN32
std::uint64_t unix_now() {
  FILETIME ft{};
  ::GetSystemTimePreciseAsFileTime(&ft);
  return detail::unix_seconds_from_filetime((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                            ft.dwLowDateTime);
}

void install_crypto_provider() {
  // WinHTTP's TLS is the system's own (Schannel) with the system's defaults: there is
  // no provider to choose or install.
}
#else
std::uint64_t unix_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return detail::unix_seconds(static_cast<std::int64_t>(ts.tv_sec));
}

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}
#endif

}  // namespace corvane
