// The transport of the HTTP client on Windows: WinHTTP in asynchronous mode. Its
// status callback runs on WinHTTP's own threads and only posts what happened onto the
// client's strand, where every transfer's state lives; no thread waits for a request.
//
// What WinHTTP does itself: the system's certificate store and TLS (Schannel), the
// connection pool, following redirects. What is done here, on the strand: the connect,
// read and total time-outs (Asio timers, so that they mean the same as on the curl
// side), the proxy choice per request, the back-pressure on a slow reader, and the
// refusal to send a request a second time.

#include <windows.h>
#include <winhttp.h>
#include <winsock2.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "relay/http_client_backend.hpp"

// Newer than the import library's header: values from the WinHTTP documentation.
#ifndef WINHTTP_OPTION_TCP_KEEPALIVE
#define WINHTTP_OPTION_TCP_KEEPALIVE 152
#endif
#ifndef WINHTTP_OPTION_FAILED_CONNECTION_RETRIES
#define WINHTTP_OPTION_FAILED_CONNECTION_RETRIES 162
#endif

namespace corvane::http {

namespace {

// The layout of the TCP keep-alive setting (as for SIO_KEEPALIVE_VALS), in ms.
struct KeepAliveSetting {
  ULONG onoff;
  ULONG keepalivetime;
  ULONG keepaliveinterval;
};

struct FailedConnectionRetries {
  DWORD max_retries;
  DWORD allowed_conditions;
};

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Bytes to UTF-16 one for one: header fields and the path are bytes on the wire, and
// WinHTTP puts each character's low byte there (the path with WINHTTP_FLAG_NULL_CODEPAGE).
std::wstring widen_bytes(std::string_view s) {
  std::wstring w;
  w.reserve(s.size());
  for (unsigned char c : s) w.push_back(static_cast<wchar_t>(c));
  return w;
}

// Text to UTF-16, for host names and proxy settings.
std::wstring widen_utf8(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return widen_bytes(s);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// What WinHTTP hands back as UTF-16 (answer header fields): characters below 256 are
// the bytes that came, anything else is written as UTF-8.
std::string narrow(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size();) {
    std::size_t end = i;
    while (end < w.size() && w[end] >= 0x100) ++end;
    if (end == i) {
      out.push_back(static_cast<char>(w[i++]));
      continue;
    }
    std::string text;
    utf16_to_utf8({reinterpret_cast<const char16_t*>(w.data()) + i, end - i}, text,
                  LoneSurrogate::replace);
    out += text;
    i = end;
  }
  return out;
}

// The process's own (UTF-16) environment, as the rest of the program reads it.
std::optional<std::string> env_text(const char* name) {
  auto v = platform::env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Lower case first, as other tools read them, then upper case (on Windows one and the
// same variable).
std::optional<std::string> env_either(const char* lower_name, const char* upper_name) {
  if (auto v = env_text(lower_name)) return v;
  return env_text(upper_name);
}

// An http or https URL taken apart: WinHttpConnect wants the host and port, and
// WinHttpOpenRequest the path and query, which go out exactly as given.
struct UrlParts {
  bool https = false;
  std::string host;  // without the brackets of an IPv6 literal
  INTERNET_PORT port = 0;
  std::string target;  // path and query; "/" when the URL has none
};

std::optional<UrlParts> split_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme = lower_ascii(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  UrlParts p;
  p.https = scheme == "https";
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    host = host.substr(1, close - 1);
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c + 1);
    host = host.substr(0, c);
  }
  if (host.empty()) return std::nullopt;
  for (unsigned char ch : host) {
    if (ch <= 32 || ch == 127 || ch == '%' || ch == '\\') return std::nullopt;
  }
  p.host = std::string(host);
  if (port.empty()) {
    p.port = p.https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  } else {
    unsigned long v = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned long>(ch - '0');
      if (v > 65535) return std::nullopt;
    }
    p.port = static_cast<INTERNET_PORT>(v);
  }
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  p.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return p;
}

// Whether NO_PROXY (comma-separated host names, a leading "." allowed, "*" for all)
// names this host or a domain it belongs to.
bool bypasses_proxy(std::string_view host, std::string_view no_proxy) {
  std::string h = lower_ascii(host);
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    auto comma = no_proxy.find(',', start);
    std::string_view entry = no_proxy.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    entry = trim_ows(entry);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string e = lower_ascii(entry);
    if (e.front() == '.') e.erase(0, 1);
    if (e.size() >= 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    if (h == e) return true;
    if (h.size() > e.size() && h.compare(h.size() - e.size(), e.size(), e) == 0 &&
        h[h.size() - e.size() - 1] == '.')
      return true;
  }
  return false;
}

// WinHTTP names a proxy as "host:port": a scheme and a trailing "/" are left off.
std::string proxy_server(std::string_view value) {
  if (auto p = value.find("://"); p != std::string_view::npos) value.remove_prefix(p + 3);
  if (auto at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

std::string winhttp_error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "the connection to the server could not be made";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection to the server was reset or ended";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer could not be read";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "a redirect could not be followed (too many, or to another scheme)";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "the TLS handshake failed or the server's certificate was refused";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return "the operation was cancelled";
    default:
      return "WinHTTP error " + std::to_string(code);
  }
}

// Failures of these codes happen before a request can go out, whenever they come.
bool is_connect_error(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
      return true;
    default:
      return false;
  }
}

// The request's head in WinHTTP's form: one "name: value" line per field.
using WireHead = std::vector<std::wstring>;

}  // namespace

namespace detail {

class Transfer;

// The context of one request handle, shared between the strand and WinHTTP's threads.
// WinHTTP holds a reference from the moment it is set until the handle's closing is
// reported, so the read buffer and the body stay valid as long as WinHTTP may use them.
struct RequestLink {
  std::weak_ptr<Transfer> transfer;
  asio::any_io_executor strand;
  std::shared_ptr<const PreparedData> data;  // the body stays until WinHTTP lets go
  std::vector<char> buffer;
  // Set on the strand before the handle is closed: later reports are dropped.
  std::atomic<bool> closed{false};
  // Requests WinHTTP begins to send on this handle; counted on its threads.
  std::atomic<unsigned> sends{0};
  // Which handle of the transfer this is: reports about an earlier one are dropped.
  unsigned generation = 0;
  std::atomic<bool> resend_refused{false};
  // Whoever sets this first closes the request handle: the strand, or the callback
  // that stops a second send.
  std::atomic<bool> handle_closed{false};
};

class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(asio::any_io_executor ex, ClientConfig cfg)
      : config(std::move(cfg)), strand(asio::make_strand(ex)) {}
  ~ClientImpl() {
    for (HINTERNET h : {https_session, http_session, session}) {
      if (h != nullptr) ::WinHttpCloseHandle(h);
    }
  }

  bool init();
  HINTERNET open_session(DWORD access, const std::wstring& proxy, const std::wstring& bypass) const;
  HINTERNET session_for(const std::string& host, bool https) const;
  void start(const std::shared_ptr<Transfer>& t);
  void remove(const std::shared_ptr<Transfer>& t) { active.erase(t); }

  ClientConfig config;
  asio::strand<asio::any_io_executor> strand;
  // The direct session, which carries the user's Internet Settings proxy when the
  // environment names none, and one session per proxy that the environment names.
  HINTERNET session = nullptr;
  HINTERNET http_session = nullptr;
  HINTERNET https_session = nullptr;
  // Proxies named by the environment.
  std::optional<std::string> http_proxy, https_proxy, no_proxy;
  std::unordered_set<std::shared_ptr<Transfer>> active;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<ClientImpl> c, PreparedRequest r)
      : client(std::move(c)),
        request(std::move(r)),
        connect_timer(client->strand),
        read_timer(client->strand),
        total_timer(client->strand) {}
  ~Transfer() { close_handles(); }

  std::shared_ptr<ClientImpl> client;
  PreparedRequest request;
  HINTERNET connect = nullptr;
  HINTERNET handle = nullptr;
  std::shared_ptr<RequestLink> link;
  // Holds the run time while WinHTTP works for this transfer and nothing of Asio waits.
  std::optional<asio::executor_work_guard<asio::any_io_executor>> work;

  bool connected = false;  // the request has begun to go out
  bool sent = false;       // all of it is out
  bool head_ready = false;
  bool done = false;
  bool paused = false;      // the reader has not asked for what is held
  bool op_pending = false;  // a WinHTTP read or query is under way
  bool timed_out = false;
  // Where the request goes now (redirects change it), and with which method.
  std::string url;
  std::string method;
  unsigned redirects = 0;
  unsigned generation = 0;
  bool body_dropped = false;
  bool credentials_dropped = false;
  std::optional<std::uint64_t> expected_length;
  std::uint64_t received = 0;
  std::string buffer;
  std::optional<HttpError> failure;
  HeadHandler head_waiter;
  BodyHandler body_waiter;
  asio::steady_timer connect_timer;
  asio::steady_timer read_timer;
  asio::steady_timer total_timer;
  std::chrono::steady_clock::time_point last_activity;

  void open(bool with_body, bool with_authorization);
  bool follow_redirect(unsigned status, const Headers& headers);
  void on_status(DWORD status, DWORD value, DWORD api);
  void on_headers();
  void on_data(DWORD bytes);
  void next_read();
  void fail(HttpError e);
  void finish();
  void close_handles();
  void arm_read_timer();
  HttpError classify(DWORD code) const;
};

namespace {

// What the callback carries over to the strand.
void post_status(const std::shared_ptr<RequestLink>& link, DWORD status, DWORD value, DWORD api) {
  asio::post(link->strand, [w = link->transfer, gen = link->generation, status, value, api] {
    // A report about a handle that a redirect has replaced is dropped.
    if (auto t = w.lock(); t && t->generation == gen) t->on_status(status, value, api);
  });
}

std::string origin_of(std::string_view url) {
  auto p = split_url(url);
  if (!p) return {};
  return std::string(p->https ? "https://" : "http://") + lower_ascii(p->host) + ":" +
         std::to_string(p->port);
}

void CALLBACK status_callback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info,
                              DWORD length) {
  auto* held = reinterpret_cast<std::shared_ptr<RequestLink>*>(context);
  if (held == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete held;
    return;
  }
  const std::shared_ptr<RequestLink>& link = *held;
  if (link->closed.load()) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
      // WinHTTP sends a request once more on a new connection when a reused one closes
      // without an answer, and may resend after a time-out on a stale one. The service
      // may have received (and billed) the first copy: a second send on the same
      // handle (redirects get handles of their own) is stopped here, before it goes
      // out, and the transfer fails as a broken connection.
      if (link->sends.fetch_add(1) > 0) {
        link->resend_refused = true;
        link->closed = true;
        if (!link->handle_closed.exchange(true)) ::WinHttpCloseHandle(handle);
        asio::post(link->strand, [w = link->transfer, gen = link->generation] {
          if (auto t = w.lock(); t && t->generation == gen)
            t->on_status(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, ERROR_WINHTTP_CONNECTION_ERROR, 0);
        });
        return;
      }
      post_status(link, status, 0, 0);
      return;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* r = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      post_status(link, status, r != nullptr ? r->dwError : ERROR_WINHTTP_INTERNAL_ERROR,
                  r != nullptr ? static_cast<DWORD>(r->dwResult) : 0);
      return;
    }
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      // DATA_AVAILABLE carries the count as a DWORD; READ_COMPLETE in `length`.
      post_status(link, status,
                  status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE && info != nullptr
                      ? *static_cast<DWORD*>(info)
                      : length,
                  0);
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE:
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      post_status(link, status, 0, 0);
      return;
    default:
      return;
  }
}

}  // namespace

HINTERNET ClientImpl::open_session(DWORD access, const std::wstring& proxy,
                                   const std::wstring& bypass) const {
  HINTERNET h = ::WinHttpOpen(
      nullptr, access,
      access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxy.c_str() : WINHTTP_NO_PROXY_NAME,
      access == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !bypass.empty() ? bypass.c_str()
                                                                   : WINHTTP_NO_PROXY_BYPASS,
      WINHTTP_FLAG_ASYNC);
  if (h == nullptr && access == WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY) {
    // Older systems lack the automatic resolver: their stored WinHTTP proxy instead.
    h = ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  if (h == nullptr) return nullptr;
  if (::WinHttpSetStatusCallback(h, &status_callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    ::WinHttpCloseHandle(h);
    return nullptr;
  }
  // WinHTTP's own limits: the connect time-out for name resolution and each TCP
  // connection, the read time-out for each send of the body (a service that stops
  // reading); none for receiving, whose limits are the Asio timers.
  int connect_ms = static_cast<int>(config.connect_timeout.count());
  int send_ms = static_cast<int>(config.read_timeout.count());
  ::WinHttpSetTimeouts(h, connect_ms, connect_ms, send_ms, 0);
  DWORD infinite = 0;
  ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &infinite, sizeof infinite);
  // No automatic second send of a request on another connection.
  FailedConnectionRetries no_retries{0, 0};
  ::WinHttpSetOption(h, WINHTTP_OPTION_FAILED_CONNECTION_RETRIES, &no_retries, sizeof no_retries);
  if (config.keep_alive) {
    // Idle time and interval only: the probe count is the system's.
    KeepAliveSetting ka{1, static_cast<ULONG>(config.keep_alive->idle.count() * 1000),
                        static_cast<ULONG>(config.keep_alive->interval.count() * 1000)};
    ::WinHttpSetOption(h, WINHTTP_OPTION_TCP_KEEPALIVE, &ka, sizeof ka);
  }
  return h;
}

bool ClientImpl::init() {
  DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::wstring named_proxy, named_bypass;
  if (config.proxy_from_environment) {
    http_proxy = env_either("http_proxy", "HTTP_PROXY");
    https_proxy = env_either("https_proxy", "HTTPS_PROXY");
    auto all = env_either("all_proxy", "ALL_PROXY");
    if (!http_proxy) http_proxy = all;
    if (!https_proxy) https_proxy = all;
    no_proxy = env_either("no_proxy", "NO_PROXY");
    if (!http_proxy && !https_proxy) {
      // The user's Internet Settings: a named proxy is used as it stands; automatic
      // detection or a configuration script is left to WinHTTP's own resolver.
      WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
      access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
      if (::WinHttpGetIEProxyConfigForCurrentUser(&ie)) {
        if (ie.lpszProxy != nullptr && *ie.lpszProxy != L'\0') {
          access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
          named_proxy = ie.lpszProxy;
          if (ie.lpszProxyBypass != nullptr) named_bypass = ie.lpszProxyBypass;
        } else if (ie.fAutoDetect || ie.lpszAutoConfigUrl != nullptr) {
          access = WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY;
        }
        if (ie.lpszProxy != nullptr) ::GlobalFree(ie.lpszProxy);
        if (ie.lpszProxyBypass != nullptr) ::GlobalFree(ie.lpszProxyBypass);
        if (ie.lpszAutoConfigUrl != nullptr) ::GlobalFree(ie.lpszAutoConfigUrl);
      }
    }
  }
  session = open_session(access, named_proxy, named_bypass);
  if (session == nullptr) return false;
  // A proxy named by the environment gets a session of its own per scheme; NO_PROXY is
  // judged here, per request, the way curl reads it.
  if (http_proxy) {
    http_session = open_session(WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                widen_utf8(proxy_server(*http_proxy)), std::wstring());
    if (http_session == nullptr) return false;
  }
  if (https_proxy) {
    https_session = open_session(WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                 widen_utf8(proxy_server(*https_proxy)), std::wstring());
    if (https_session == nullptr) return false;
  }
  return true;
}

HINTERNET ClientImpl::session_for(const std::string& host, bool https) const {
  HINTERNET proxied = https ? https_session : http_session;
  if (proxied == nullptr) return session;
  if (no_proxy && bypasses_proxy(host, *no_proxy)) return session;
  return proxied;
}

void ClientImpl::start(const std::shared_ptr<Transfer>& t) {
  t->work.emplace(asio::make_work_guard(asio::any_io_executor(strand)));
  t->last_activity = std::chrono::steady_clock::now();
  active.insert(t);
  if (config.total_timeout.count() > 0) {
    t->total_timer.expires_after(config.total_timeout);
    t->total_timer.async_wait([w = t->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      auto self = w.lock();
      if (!self || self->done) return;
      self->timed_out = true;
      self->fail(HttpError{HttpErrorKind::timeout,
                           "operation timed out for url (" + self->request.url() + ")"});
    });
  }
  const auto& d = Access::data(t->request);
  t->url = d.url;
  t->method = d.method;
  t->open(true, true);
}

void Transfer::open(bool with_body, bool with_authorization) {
  const auto& d = Access::data(request);
  const ClientConfig& config = client->config;
  auto parts = split_url(url);
  if (!parts) {
    fail(HttpError{HttpErrorKind::builder, "builder error for url (" + url + ")"});
    return;
  }
  connected = false;
  sent = false;
  expected_length.reset();
  received = 0;
  connect = ::WinHttpConnect(client->session_for(parts->host, parts->https),
                             widen_utf8(parts->host).c_str(), parts->port, 0);
  if (connect == nullptr) {
    fail(classify(::GetLastError()));
    return;
  }
  DWORD flags =
      WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | WINHTTP_FLAG_NULL_CODEPAGE;
  if (parts->https) flags |= WINHTTP_FLAG_SECURE;
  handle =
      ::WinHttpOpenRequest(connect, widen_bytes(method).c_str(), widen_bytes(parts->target).c_str(),
                           nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (handle == nullptr) {
    fail(classify(::GetLastError()));
    return;
  }
  auto l = std::make_shared<RequestLink>();
  l->transfer = weak_from_this();
  l->strand = client->strand;
  l->data = Access::data_ptr(request);
  l->generation = ++generation;
  l->buffer.resize(std::min<std::size_t>(std::max<std::size_t>(config.buffer_limit, 1), 65536));
  auto* held = new std::shared_ptr<RequestLink>(l);
  DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(held);
  if (!::WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx)) {
    delete held;
    fail(HttpError{HttpErrorKind::other, "could not start a transfer"});
    return;
  }
  link = l;

  // Redirects are followed here, not by WinHTTP: so that each one is counted, a
  // redirect elsewhere goes without the credentials, and an answer without a location
  // is handed over as it is.
  DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);

  if (config.connect_timeout.count() > 0) {
    connect_timer.expires_after(config.connect_timeout);
    connect_timer.async_wait(
        [w = weak_from_this(), gen = generation](boost::system::error_code ec) {
          if (ec) return;
          auto self = w.lock();
          if (!self || self->done || self->connected || self->generation != gen) return;
          self->fail(HttpError{HttpErrorKind::connect, "error trying to connect for url (" +
                                                           self->request.url() +
                                                           "): the connect time-out passed"});
        });
  }

  // Added one by one and without replacing: the headers given to WinHttpSendRequest
  // replace fields of the same name.
  for (const auto& line : *static_cast<const WireHead*>(d.wire.get())) {
    if (!with_authorization && line.size() >= 14 &&
        lower_ascii(narrow(std::wstring_view(line).substr(0, 14))) == "authorization:") {
      continue;
    }
    if (!::WinHttpAddRequestHeaders(handle, line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
      fail(HttpError{HttpErrorKind::builder, "builder error for url (" + url + ")"});
      return;
    }
  }
  const std::string* body = with_body ? d.body.get() : nullptr;
  DWORD body_len = body != nullptr ? static_cast<DWORD>(body->size()) : 0;
  if (!::WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            body != nullptr && !body->empty() ? const_cast<char*>(body->data())
                                                              : WINHTTP_NO_REQUEST_DATA,
                            body_len, body_len, ctx)) {
    fail(classify(::GetLastError()));
  }
}

// The URL that a Location names, seen from the URL that answered with it.
static std::optional<std::string> resolve_location(const std::string& base,
                                                   std::string_view location) {
  auto b = split_url(base);
  if (!b) return std::nullopt;
  auto colon = location.find(':');
  if (colon != std::string_view::npos && location.find_first_of("/?#") > colon) {
    return std::string(location);  // absolute
  }
  std::string scheme = b->https ? "https:" : "http:";
  std::string authority = base.substr(base.find("//") + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (location.substr(0, 2) == "//") return scheme + std::string(location);
  std::string origin = scheme + "//" + authority;
  if (!location.empty() && location.front() == '/') return origin + std::string(location);
  std::string path = b->target.substr(0, b->target.find('?'));
  if (location.empty()) return origin + b->target;
  if (location.front() == '?') return origin + path + std::string(location);
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

bool Transfer::follow_redirect(unsigned status, const Headers& headers) {
  const std::string* location = find_header(headers, "location");
  if (location == nullptr) return false;
  auto next = resolve_location(url, *location);
  if (!next || !split_url(*next)) {
    fail(HttpError{HttpErrorKind::other, "error following a redirect for url (" + request.url() +
                                             "): the location is not an http(s) URL"});
    return true;
  }
  if (++redirects > static_cast<unsigned>(client->config.max_redirects)) {
    fail(HttpError{HttpErrorKind::other,
                   "error following a redirect for url (" + request.url() + "): too many"});
    return true;
  }
  // As curl: 303 turns every method but HEAD into GET, 301 and 302 turn POST into GET;
  // the body goes along only while the method stays.
  bool to_get =
      (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
  if (to_get) {
    method = "GET";
    body_dropped = true;
  }
  // The bearer key is for the service alone: another origin gets no credentials.
  if (origin_of(*next) != origin_of(url)) credentials_dropped = true;
  url = std::move(*next);
  close_handles();
  connect_timer.cancel();
  open(!body_dropped, !credentials_dropped);
  return true;
}

void Transfer::on_status(DWORD status, DWORD value, DWORD api) {
  (void)api;
  if (done && status != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      connected = true;
      connect_timer.cancel();
      last_activity = std::chrono::steady_clock::now();
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
      sent = true;
      last_activity = std::chrono::steady_clock::now();
      arm_read_timer();
      return;
    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE:
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      last_activity = std::chrono::steady_clock::now();
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      sent = true;
      last_activity = std::chrono::steady_clock::now();
      arm_read_timer();
      if (!::WinHttpReceiveResponse(handle, nullptr)) fail(classify(::GetLastError()));
      return;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      on_headers();
      return;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      op_pending = false;
      last_activity = std::chrono::steady_clock::now();
      if (value == 0) {
        finish();
        return;
      }
      op_pending = true;
      if (!::WinHttpReadData(handle, link->buffer.data(),
                             std::min<DWORD>(value, static_cast<DWORD>(link->buffer.size())),
                             nullptr)) {
        op_pending = false;
        fail(classify(::GetLastError()));
      }
      return;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      op_pending = false;
      on_data(value);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      op_pending = false;
      if (!done) fail(classify(value));
      return;
    default:
      return;
  }
}

void Transfer::on_headers() {
  last_activity = std::chrono::steady_clock::now();
  DWORD status = 0;
  DWORD size = sizeof status;
  ::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  Headers headers;
  DWORD bytes = 0;
  ::WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
  if (bytes > 0) {
    std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
    if (::WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                              raw.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(bytes / sizeof(wchar_t));
      std::string text = narrow(raw);
      std::string_view rest(text);
      bool first = true;
      while (!rest.empty()) {
        auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first) {
          first = false;  // the status line
          continue;
        }
        if (line.empty()) continue;
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
          headers.back().value += ' ';
          headers.back().value += trim_ows(line);
          continue;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        headers.push_back(Header{std::string(line.substr(0, colon)),
                                 std::string(trim_ows(line.substr(colon + 1)))});
      }
    }
  }
  // A body that ends before its declared length broke off: WinHTTP may report it as
  // a plain end.
  bool bodiless =
      method == "HEAD" || status == 204 || status == 304 || (status >= 100 && status < 200);
  if (!bodiless && find_header(headers, "transfer-encoding") == nullptr) {
    if (const std::string* cl = find_header(headers, "content-length")) {
      std::uint64_t n = 0;
      bool ok = !cl->empty();
      for (char c : *cl) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) expected_length = n;
    }
  }
  bool redirect =
      (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
      client->config.max_redirects > 0;
  if (redirect && follow_redirect(status, headers)) return;
  head_ready = true;
  if (head_waiter) {
    Response r =
        Access::make_response(status, std::move(headers), shared_from_this(), std::string(), false);
    complete_later(std::move(head_waiter), HttpResult<Response>(std::move(r)));
  }
  next_read();
}

void Transfer::next_read() {
  if (done || op_pending || !head_ready) return;
  if (buffer.size() >= client->config.buffer_limit) {
    paused = true;
    return;
  }
  paused = false;
  op_pending = true;
  if (!::WinHttpQueryDataAvailable(handle, nullptr)) {
    op_pending = false;
    fail(classify(::GetLastError()));
  }
}

void Transfer::on_data(DWORD bytes) {
  last_activity = std::chrono::steady_clock::now();
  if (bytes == 0) {
    finish();
    return;
  }
  received += bytes;
  if (expected_length && received > *expected_length) {
    fail(HttpError{HttpErrorKind::other, "error reading the answer body for url (" + request.url() +
                                             "): more than its declared length"});
    return;
  }
  std::string data(link->buffer.data(), bytes);
  if (body_waiter && buffer.empty()) {
    complete_later(std::move(body_waiter),
                   HttpResult<Response::Piece>(Response::Piece{std::move(data), false}));
  } else {
    buffer += data;
  }
  if (expected_length && received == *expected_length) {
    finish();
    return;
  }
  next_read();
}

void Transfer::finish() {
  if (done) return;
  if (expected_length && received != *expected_length) {
    fail(HttpError{HttpErrorKind::other, "error reading the answer body for url (" + request.url() +
                                             "): the body ended early"});
    return;
  }
  done = true;
  connect_timer.cancel();
  read_timer.cancel();
  total_timer.cancel();
  close_handles();
  client->remove(shared_from_this());
  work.reset();
  if (body_waiter && buffer.empty()) {
    complete_later(std::move(body_waiter),
                   HttpResult<Response::Piece>(Response::Piece{std::string(), true}));
  }
}

void Transfer::fail(HttpError e) {
  if (done) return;
  done = true;
  failure = e;
  connect_timer.cancel();
  read_timer.cancel();
  total_timer.cancel();
  auto keep = shared_from_this();
  close_handles();
  client->remove(keep);
  work.reset();
  if (!head_ready) {
    head_ready = true;
    if (head_waiter) complete_later(std::move(head_waiter), HttpResult<Response>(std::move(e)));
  } else if (body_waiter && buffer.empty()) {
    complete_later(std::move(body_waiter), HttpResult<Response::Piece>(std::move(e)));
  }
}

void Transfer::close_handles() {
  bool close = true;
  if (link) {
    link->closed = true;
    close = !link->handle_closed.exchange(true);
  }
  if (handle != nullptr) {
    if (close) ::WinHttpCloseHandle(handle);
    handle = nullptr;
  }
  if (connect != nullptr) {
    ::WinHttpCloseHandle(connect);
    connect = nullptr;
  }
}

void Transfer::arm_read_timer() {
  if (client->config.read_timeout.count() <= 0 || done) return;
  read_timer.expires_at(last_activity + client->config.read_timeout);
  read_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->done) return;
    auto now = std::chrono::steady_clock::now();
    // Until the request is out the connect time-out and WinHTTP's send time-out
    // govern; a paused transfer waits on its reader, not on the server.
    if (!self->sent || self->paused) {
      self->last_activity = now;
      self->arm_read_timer();
      return;
    }
    if (now - self->last_activity >= self->client->config.read_timeout) {
      self->timed_out = true;
      self->fail(HttpError{HttpErrorKind::timeout,
                           "operation timed out for url (" + self->request.url() + ")"});
      return;
    }
    self->arm_read_timer();
  });
}

HttpError Transfer::classify(DWORD code) const {
  const std::string& url = request.url();
  if (link && link->resend_refused.load()) {
    return HttpError{HttpErrorKind::other, "error sending request for url (" + url +
                                               "): the connection closed before an answer came"};
  }
  std::string detail = winhttp_error_text(code);
  if (!connected || is_connect_error(code)) {
    return HttpError{HttpErrorKind::connect,
                     "error trying to connect for url (" + url + "): " + detail};
  }
  if (code == ERROR_WINHTTP_TIMEOUT) {
    return HttpError{HttpErrorKind::timeout, "operation timed out for url (" + url + ")"};
  }
  if (head_ready) {
    return HttpError{HttpErrorKind::other,
                     "error reading the answer body for url (" + url + "): " + detail};
  }
  return HttpError{HttpErrorKind::other, "error sending request for url (" + url + "): " + detail};
}

// ---- The hooks of http_client_backend.hpp ----

std::shared_ptr<ClientImpl> create_client(asio::any_io_executor executor, ClientConfig config) {
  auto impl = std::make_shared<ClientImpl>(std::move(executor), std::move(config));
  if (!impl->init()) return nullptr;
  return impl;
}

const ClientConfig& client_config(const ClientImpl& c) {
  return c.config;
}

asio::any_io_executor client_executor(const ClientImpl& c) {
  return c.strand;
}

asio::any_io_executor transfer_executor(const Transfer& t) {
  return t.client->strand;
}

bool url_names_host(const std::string& url) {
  return split_url(url).has_value();
}

bool prepare_wire(const ClientImpl& c, PreparedData& data) {
  // One line per field: each is added on its own, so that repeated names stay apart.
  WireHead wire;
  for (const auto& h : data.headers) {
    // WinHTTP sends the body together with the head and passes over an interim answer;
    // it has no wait for "100 Continue", so the field would only ask for one.
    if (lower_ascii(h.name) == "expect" && lower_ascii(trim_ows(h.value)) == "100-continue") {
      continue;
    }
    wire.push_back(widen_bytes(h.name) + L": " + widen_bytes(h.value));
  }
  const auto& cfg = c.config;
  if (!cfg.user_agent.empty() && find_header(data.headers, "user-agent") == nullptr) {
    wire.push_back(L"user-agent: " + widen_bytes(cfg.user_agent));
  }
  // curl's default, kept so that both clients send the same head.
  if (cfg.default_accept && find_header(data.headers, "accept") == nullptr) {
    wire.push_back(L"Accept: */*");
  }
  data.wire = std::make_shared<const WireHead>(std::move(wire));
  return true;
}

void start_send(const std::shared_ptr<ClientImpl>& c, PreparedRequest request, HeadHandler waiter) {
  asio::dispatch(c->strand, [c, req = std::move(request), w = std::move(waiter)]() mutable {
    auto t = std::make_shared<Transfer>(c, std::move(req));
    t->head_waiter = std::move(w);
    c->start(t);
  });
}

void read_piece(const std::shared_ptr<Transfer>& transfer, bool wait, BodyHandler w) {
  asio::dispatch(transfer->client->strand, [t = transfer, waiter = std::move(w), wait]() mutable {
    if (!t->buffer.empty()) {
      Response::Piece piece;
      piece.data.swap(t->buffer);
      piece.last = t->done && !t->failure;
      if (!t->done) {
        t->last_activity = std::chrono::steady_clock::now();
        t->next_read();
      }
      complete_later(std::move(waiter), HttpResult<Response::Piece>(std::move(piece)));
      return;
    }
    if (t->done) {
      if (t->failure) {
        complete_later(std::move(waiter), HttpResult<Response::Piece>(*t->failure));
      } else {
        complete_later(std::move(waiter),
                       HttpResult<Response::Piece>(Response::Piece{std::string(), true}));
      }
      return;
    }
    if (!wait) {
      complete_later(std::move(waiter), HttpResult<Response::Piece>(Response::Piece{}));
      return;
    }
    t->body_waiter = std::move(waiter);
    t->next_read();
  });
}

void drop_transfer(std::shared_ptr<Transfer> transfer) {
  auto c = transfer->client;
  asio::dispatch(c->strand, [t = std::move(transfer)]() mutable {
    if (!t->done) {
      t->done = true;
      t->connect_timer.cancel();
      t->read_timer.cancel();
      t->total_timer.cancel();
      t->close_handles();
      t->client->remove(t);
      t->work.reset();
    }
  });
}

void abandon_transfers(const std::shared_ptr<ClientImpl>& keep) {
  auto active = std::move(keep->active);
  keep->active.clear();
  for (const auto& t : active) {
    t->done = true;
    t->close_handles();
    t->work.reset();
    // Dropping a waiter hands its coroutine's frames to the io_context, which
    // destroys them with itself.
    t->head_waiter = {};
    t->body_waiter = {};
  }
}

}  // namespace detail

}  // namespace corvane::http
