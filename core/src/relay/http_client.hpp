#pragma once
// The HTTP client of the program, behind a coroutine API on the Asio run time: on
// Linux libcurl's multi interface with its sockets and timers on Asio, on Windows
// WinHTTP with its callbacks posted into Asio. One type serves both the application's
// calls to the service and the relay's forwarding; they differ only in their
// ClientConfig.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::http {

namespace asio = boost::asio;
using Duration = std::chrono::milliseconds;

// One header field. Names keep the case they were given; repeated names are
// kept as separate entries, in order.
struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of a field, the name compared without regard to ASCII case.
const std::string* find_header(const Headers& headers, std::string_view name);

enum class HttpErrorKind {
  builder,  // the request cannot be built (URL does not parse, has no host, bad header)
  connect,  // no connection: name resolution, TCP, TLS, proxy, the connect time-out
  timeout,  // the head or the next piece of the body did not come in time, or the total ran out
  other,    // anything else: the connection broke, protocol errors, too many redirects
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::other;
  std::string message;  // display text, e.g. "builder error for url (x)"

  bool is_connect() const { return kind == HttpErrorKind::connect; }
  const std::string& text() const { return message; }
};

template <class T>
using HttpResult = boost::system::result<T, HttpError>;

[[noreturn]] void throw_exception_from_error(const HttpError& e, const boost::source_location& loc);

struct TcpKeepAlive {
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{15};
  int probes = 3;
};

struct ClientConfig {
  // Sent as "user-agent" where a request carries none.
  std::string user_agent = "corvane-connect/0.1.0";
  // Adds "accept: */*" where a request carries no "accept".
  bool default_accept = true;
  Duration connect_timeout{15000};
  // From the start of the transfer to the end of the body; zero: none.
  Duration total_timeout{0};
  // The longest wait for the answer's head and between two reads of its body;
  // zero: none. Time spent paused because the reader is slow does not count.
  Duration read_timeout{0};
  // Idle pooled connections are not reused (and are closed) after this long. WinHTTP
  // has no such setting: its pool keeps its own time.
  std::chrono::seconds idle_connection_timeout{50};
  // WinHTTP sets the idle time and the interval; the probe count stays the system's.
  std::optional<TcpKeepAlive> keep_alive;
  bool http1_only = true;
  // Redirects followed in a row; zero: redirects are not followed.
  int max_redirects = 10;
  // Proxy from HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (either case); on
  // Windows, when none names a proxy, the user's Internet Settings. false: no proxy.
  bool proxy_from_environment = true;
  // Certificates to trust instead of the system store (tests only, curl only); empty:
  // system.
  std::string ca_file;
  // Bytes of body held for a reader that has not asked yet before the transfer pauses.
  std::size_t buffer_limit = 256 * 1024;

  // The relay's client: no total time-out, 660 s read time-out, keep-alive
  // 15 s / 15 s / 3 probes, HTTP/1.1, up to 10 redirects, bodies untouched.
  static ClientConfig relay();
  // The application's client: 15 s connect, 30 s total.
  static ClientConfig application();
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Shared between the sends of one request; never copied by the client.
  std::shared_ptr<const std::string> body;
};

namespace detail {
class ClientImpl;
class Transfer;
struct PreparedData;
struct Access;
}  // namespace detail

// A request checked and ready to send. Copies share the same data (cheap).
class PreparedRequest {
 public:
  const std::string& method() const;
  const std::string& url() const;

 private:
  friend struct detail::Access;
  std::shared_ptr<const detail::PreparedData> data_;
};

// An answer whose head has arrived. The body is read with read_some() while it
// arrives; destroying the Response abandons the rest of the transfer.
class Response {
 public:
  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  unsigned status() const { return status_; }
  // The final answer's header fields, in order, as the server sent them.
  const Headers& headers() const { return headers_; }

  // The next piece of the body as it arrives; an empty string at the end.
  // While no one asks, at most ClientConfig::buffer_limit bytes are held and the
  // transfer pauses.
  asio::awaitable<HttpResult<std::string>> read_some();
  // Like read_some, and tells whether the body ends with this piece. With `wait`
  // false it returns at once with whatever has arrived (possibly nothing).
  struct Piece {
    std::string data;
    bool last = false;  // the body is complete: nothing follows `data`
  };
  asio::awaitable<HttpResult<Piece>> read_piece(bool wait = true);

  // The rest of the body; fails when it holds more than `limit` bytes.
  asio::awaitable<HttpResult<std::string>> read_all(std::size_t limit = SIZE_MAX);

 private:
  friend struct detail::Access;
  unsigned status_ = 0;
  Headers headers_;
  std::shared_ptr<detail::Transfer> transfer_;
  // Body bytes that had arrived with the head, handed out by the first read.
  std::string first_;
  bool first_last_ = false;
  bool first_pending_ = false;
};

// A whole answer, for calls that want the body at once.
struct FullResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

// A shared handle: copies use the same connection pool.
class Client {
 public:
  // All transfers run on a strand of `executor`; the coroutine API may be used
  // from any executor.
  static HttpResult<Client> create(asio::any_io_executor executor, ClientConfig config);

  const ClientConfig& config() const;

  // Fails with "builder error" (and " for url (URL)" when the URL parses) when the
  // URL does not parse, is not http/https or names no host, or a header cannot be sent.
  HttpResult<PreparedRequest> prepare(Request request) const;

  // Sends the request and waits for the final answer's head (1xx and followed
  // redirects are skipped).
  asio::awaitable<HttpResult<Response>> send(PreparedRequest request) const;
  asio::awaitable<HttpResult<Response>> send(Request request) const;

  // Sends and collects the whole body (failing when it exceeds `limit` bytes).
  asio::awaitable<HttpResult<FullResponse>> fetch(Request request,
                                                  std::size_t limit = SIZE_MAX) const;

  // Drops every transfer under way without answering it, so that the coroutines
  // waiting for them go with the io_context instead of keeping it and the client alive
  // for ever. Only for an owner that is shutting down: call it after the threads that
  // ran the io_context have stopped and before the io_context is destroyed.
  void abandon() const;

 private:
  std::shared_ptr<detail::ClientImpl> impl_;
};

}  // namespace corvane::http
