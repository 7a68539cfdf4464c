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
// GCC's optimiser sees a false "maybe uninitialized" inside Beast's parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop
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
#include "platform/windows/wide.hpp"
#include "relay/http_client_backend.hpp"
#include "relay/http_rules.hpp"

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

// The byte-level header calls of newer systems (Windows 10 build 20348 on), looked up
// at run time: with them a field's bytes go out and come in as they are. The record
// is the narrow form of WINHTTP_EXTENDED_HEADER (two pointers).
struct ExtendedHeader {
  const char* name;
  const char* value;
};
using AddHeadersEx = DWORD(WINAPI*)(HINTERNET, DWORD, ULONGLONG, ULONGLONG, DWORD, ExtendedHeader*);
using QueryHeadersEx = DWORD(WINAPI*)(HINTERNET, DWORD, ULONGLONG, UINT, DWORD*, void*, void*,
                                      DWORD*, ExtendedHeader**, DWORD*);
constexpr DWORD kQueryAllHeaders = WINHTTP_QUERY_RAW_HEADERS;
constexpr DWORD kQueryWireEncoding = 0x01000000;

struct ByteHeaderCalls {
  AddHeadersEx add = nullptr;
  QueryHeadersEx query = nullptr;
};

const ByteHeaderCalls& byte_header_calls() {
  static const ByteHeaderCalls calls = [] {
    ByteHeaderCalls c;
    if (HMODULE m = ::GetModuleHandleW(L"winhttp.dll")) {
      c.add = reinterpret_cast<AddHeadersEx>(
          reinterpret_cast<void*>(::GetProcAddress(m, "WinHttpAddRequestHeadersEx")));
      c.query = reinterpret_cast<QueryHeadersEx>(
          reinterpret_cast<void*>(::GetProcAddress(m, "WinHttpQueryHeadersEx")));
    }
    return c;
  }();
  return calls;
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The request's own fields and the client's defaults, in order, as bytes.
using WireHead = Headers;

// Header text that WinHTTP hands back as UTF-16 after decoding the bytes with the
// system's ANSI code page, turned back into those bytes; none when the code page
// cannot give them back exactly.
std::optional<std::string> ansi_bytes(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  bool ascii = true;
  for (wchar_t c : w) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    out.push_back(static_cast<char>(c));
  }
  if (ascii) return out;
  // With UTF-8 as the ANSI code page the conversion takes no flags and reports nothing.
  const UINT cp = ::GetACP();
  const DWORD flags = cp == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL lossy = FALSE;
  BOOL* report = cp == CP_UTF8 ? nullptr : &lossy;
  int n = ::WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, report);
  if (n <= 0 || lossy) return std::nullopt;
  out.assign(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        report);
  if (lossy) return std::nullopt;
  return out;
}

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
  // Sends WinHTTP may begin on this handle: one, and one more after a proxy asked for
  // its credentials (the request never reached the service then).
  std::atomic<unsigned> allowed_sends{1};
  // The environment's proxy has credentials for this request.
  std::atomic<bool> proxy_credentials{false};
  // An answer's head has been read on this handle.
  std::atomic<bool> answered{false};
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
  // The environment's proxy for this host, if the request goes through one.
  const ProxyAddress* proxy_for(const std::string& host, bool https) const;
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
  std::optional<ProxyAddress> http_proxy_address, https_proxy_address;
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

  // This hop's request has begun to go out. Once a hop has been answered with a
  // redirect, a request has gone out, whatever becomes of the later hops.
  bool connected = false;
  bool sent = false;  // all of it is out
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
  // The proxy's credentials were offered after its 407 on this hop.
  bool proxy_auth_sent = false;
  std::optional<std::uint64_t> expected_length;
  // The answer read from the bytes after an interim head (see on_headers), and the
  // bytes of a head that has not come whole yet.
  std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> raw;
  std::string raw_in;
  static constexpr std::size_t kRawHeadLimit = 417792;
  std::uint64_t received = 0;
  std::string buffer;
  std::optional<HttpError> failure;
  HeadHandler head_waiter;
  BodyHandler body_waiter;
  asio::steady_timer connect_timer;
  asio::steady_timer read_timer;
  asio::steady_timer total_timer;
  std::chrono::steady_clock::time_point last_activity;

  void open(bool with_body);
  bool add_headers(bool with_authorization);
  bool offer_proxy_credentials();
  bool follow_redirect(unsigned status, const Headers& headers);
  void on_status(DWORD status, DWORD value, DWORD api);
  void on_headers();
  void on_data(DWORD bytes);
  void on_raw(std::string_view data);
  void start_raw();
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
      unsigned before = link->sends.fetch_add(1);
      if (before >= link->allowed_sends.load() && before == 1 && link->proxy_credentials &&
          link->answered) {
        // An answer came and WinHTTP sends again on its own: only for the proxy's 407,
        // with the credentials (redirects are ours, server credentials are never set),
        // so the service never saw the first one.
        post_status(link, status, 0, 0);
        return;
      }
      if (before >= link->allowed_sends.load()) {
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
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      link->answered = true;
      post_status(link, status, 0, 0);
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE:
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
    http_proxy_address = parse_proxy(*http_proxy);
    http_session = open_session(WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                platform::win::widen(http_proxy_address->server), std::wstring());
    if (http_session == nullptr) return false;
  }
  if (https_proxy) {
    https_proxy_address = parse_proxy(*https_proxy);
    https_session = open_session(WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                 platform::win::widen(https_proxy_address->server), std::wstring());
    if (https_session == nullptr) return false;
  }
  return true;
}

HINTERNET ClientImpl::session_for(const std::string& host, bool https) const {
  HINTERNET proxied = https ? https_session : http_session;
  if (proxied == nullptr) return session;
  if (no_proxy && no_proxy_matches(host, *no_proxy)) return session;
  return proxied;
}

const ProxyAddress* ClientImpl::proxy_for(const std::string& host, bool https) const {
  if (session_for(host, https) == session) return nullptr;
  const auto& p = https ? https_proxy_address : http_proxy_address;
  return p ? &*p : nullptr;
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
  t->open(true);
}

void Transfer::open(bool with_body) {
  const auto& d = Access::data(request);
  const ClientConfig& config = client->config;
  auto parts = split_url(url);
  if (!parts) {
    fail(HttpError{HttpErrorKind::builder, "builder error for url (" + url + ")"});
    return;
  }
  connected = false;
  sent = false;
  proxy_auth_sent = false;
  expected_length.reset();
  received = 0;
  connect = ::WinHttpConnect(client->session_for(parts->host, parts->https),
                             platform::win::widen(parts->host).c_str(), parts->port, 0);
  if (connect == nullptr) {
    fail(classify(::GetLastError()));
    return;
  }
  DWORD flags =
      WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | WINHTTP_FLAG_NULL_CODEPAGE;
  if (parts->https) flags |= WINHTTP_FLAG_SECURE;
  // The method is a token and the target ASCII (its other bytes were percent-encoded
  // when the request was prepared): neither is changed on the way.
  handle = ::WinHttpOpenRequest(connect, platform::win::widen(method).c_str(),
                                platform::win::widen(parts->target).c_str(), nullptr,
                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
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
    connect_timer.async_wait([w = weak_from_this(),
                              gen = generation](boost::system::error_code ec) {
      if (ec) return;
      auto self = w.lock();
      if (!self || self->done || self->connected || self->generation != gen) return;
      // After a redirect an earlier hop's request went out: never a connect failure.
      self->fail(HttpError{self->redirects == 0 ? HttpErrorKind::connect : HttpErrorKind::timeout,
                           "error trying to connect for url (" + self->request.url() +
                               "): the connect time-out passed"});
    });
  }

  if (!add_headers(credentials_go_to(request.url(), url))) {
    fail(HttpError{HttpErrorKind::builder, "builder error for url (" + url + ")"});
    return;
  }
  if (const ProxyAddress* proxy = client->proxy_for(parts->host, parts->https);
      proxy != nullptr && proxy->user) {
    // Offered before the first send, as curl does, so that a proxy that wants them is
    // not asked without.
    link->proxy_credentials = true;
    ::WinHttpSetCredentials(handle, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                            platform::win::widen(*proxy->user).c_str(),
                            platform::win::widen(proxy->password).c_str(), nullptr);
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

// Added one by one and without replacing: the headers given to WinHttpSendRequest
// replace fields of the same name. The "authorization" field stays behind when the
// hop goes to another origin than the request's own.
bool Transfer::add_headers(bool with_authorization) {
  const auto& d = Access::data(request);
  const auto& calls = byte_header_calls();
  for (const auto& h : *static_cast<const WireHead*>(d.wire.get())) {
    if (!with_authorization && lower_ascii(h.name) == "authorization") continue;
    if (calls.add != nullptr) {
      ExtendedHeader x{h.name.c_str(), h.value.c_str()};
      if (calls.add(handle, WINHTTP_ADDREQ_FLAG_ADD, 0, 0, 1, &x) != ERROR_SUCCESS) return false;
      continue;
    }
    // ASCII only here (prepare_wire saw to it): the wide call carries nothing else
    // unchanged.
    std::wstring line = platform::win::widen(h.name) + L": " + platform::win::widen(h.value);
    if (!::WinHttpAddRequestHeaders(handle, line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD))
      return false;
  }
  return true;
}

// A 407 from the environment's proxy: its credentials once more, by a scheme it
// offers, and the same request again on this handle. False when there is nothing to
// offer (the 407 is then the answer).
bool Transfer::offer_proxy_credentials() {
  if (proxy_auth_sent) return false;
  auto parts = split_url(url);
  const ProxyAddress* proxy = parts ? client->proxy_for(parts->host, parts->https) : nullptr;
  if (proxy == nullptr || !proxy->user) return false;
  DWORD supported = 0, first = 0, target = 0;
  if (!::WinHttpQueryAuthSchemes(handle, &supported, &first, &target)) return false;
  DWORD scheme = 0;
  for (DWORD s : {WINHTTP_AUTH_SCHEME_BASIC, WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_NTLM,
                  WINHTTP_AUTH_SCHEME_NEGOTIATE}) {
    if ((supported & s) != 0) {
      scheme = s;
      break;
    }
  }
  if (scheme == 0) return false;
  if (!::WinHttpSetCredentials(handle, WINHTTP_AUTH_TARGET_PROXY, scheme,
                               platform::win::widen(*proxy->user).c_str(),
                               platform::win::widen(proxy->password).c_str(), nullptr))
    return false;
  proxy_auth_sent = true;
  link->allowed_sends.fetch_add(1);
  const auto& d = Access::data(request);
  const std::string* body = body_dropped ? nullptr : d.body.get();
  DWORD body_len = body != nullptr ? static_cast<DWORD>(body->size()) : 0;
  connected = false;
  sent = false;
  DWORD_PTR ctx = 0;
  DWORD ctx_len = sizeof ctx;
  ::WinHttpQueryOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, &ctx_len);
  if (!::WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            body != nullptr && !body->empty() ? const_cast<char*>(body->data())
                                                              : WINHTTP_NO_REQUEST_DATA,
                            body_len, body_len, ctx)) {
    fail(classify(::GetLastError()));
  }
  return true;
}

bool Transfer::follow_redirect(unsigned status, const Headers& headers) {
  const std::string* location = find_header(headers, "location");
  if (location == nullptr) return false;
  auto next = resolve_location(url, *location);
  if (!next) {
    fail(HttpError{HttpErrorKind::other, "error following a redirect for url (" + request.url() +
                                             "): the location is not an http(s) URL"});
    return true;
  }
  if (++redirects > static_cast<unsigned>(client->config.max_redirects)) {
    fail(HttpError{HttpErrorKind::other,
                   "error following a redirect for url (" + request.url() + "): too many"});
    return true;
  }
  auto next_method = redirect_method(status, method);
  method = std::move(next_method.method);
  if (!next_method.keeps_body) body_dropped = true;
  url = std::move(*next);
  close_handles();
  connect_timer.cancel();
  open(!body_dropped);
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
        if (raw) {
          on_raw(std::string_view());
          return;
        }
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

// The answer's header fields as the server sent them, bytes unchanged; none when the
// system can only hand them over changed.
static std::optional<Headers> answer_headers(HINTERNET handle) {
  Headers headers;
  const auto& calls = byte_header_calls();
  if (calls.query != nullptr) {
    DWORD bytes = 0;
    ExtendedHeader* fields = nullptr;
    DWORD count = 0;
    DWORD rc = calls.query(handle, kQueryAllHeaders | kQueryWireEncoding, 0, 0, nullptr, nullptr,
                           nullptr, &bytes, &fields, &count);
    if (rc == ERROR_INSUFFICIENT_BUFFER && bytes > 0) {
      std::vector<std::uint64_t> room(bytes / sizeof(std::uint64_t) + 1);
      rc = calls.query(handle, kQueryAllHeaders | kQueryWireEncoding, 0, 0, nullptr, nullptr,
                       room.data(), &bytes, &fields, &count);
      if (rc != ERROR_SUCCESS) return std::nullopt;
      for (DWORD i = 0; i < count; ++i) {
        headers.push_back(
            Header{fields[i].name != nullptr ? fields[i].name : "",
                   std::string(trim_ows(fields[i].value != nullptr ? fields[i].value : ""))});
      }
      return headers;
    }
    if (rc == ERROR_SUCCESS) return headers;
    return std::nullopt;
  }
  DWORD bytes = 0;
  ::WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
  if (bytes == 0) return headers;
  std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &bytes, WINHTTP_NO_HEADER_INDEX))
    return headers;
  raw.resize(bytes / sizeof(wchar_t));
  // The status line first: its reason text is not carried, so it is not converted.
  auto eol = raw.find(L'\n');
  if (eol == std::wstring::npos) return headers;
  auto text = ansi_bytes(std::wstring_view(raw).substr(eol + 1));
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().value += ' ';
      headers.back().value += trim_ows(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back(
        Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return headers;
}

void Transfer::on_headers() {
  last_activity = std::chrono::steady_clock::now();
  DWORD status = 0;
  DWORD size = sizeof status;
  ::WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  if (is_interim(status)) {
    // An interim answer (100 Continue, 103 Early Hints) that WinHTTP took for the final
    // one (wine does; Windows passes over them itself): what follows it on the
    // connection comes as its body, and the final answer is read from those bytes here.
    start_raw();
    expected_length.reset();
    next_read();
    return;
  }
  if (status == 407 && offer_proxy_credentials()) return;
  auto fields = answer_headers(handle);
  if (!fields) {
    fail(HttpError{HttpErrorKind::other, "error reading the answer for url (" + request.url() +
                                             "): a header field cannot be carried unchanged"});
    return;
  }
  Headers headers = std::move(*fields);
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
  if (done || op_pending || (!head_ready && !raw)) return;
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
  if (raw) {
    on_raw(std::string_view(link->buffer.data(), bytes));
    return;
  }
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

void Transfer::on_raw(std::string_view data) {
  namespace bhttp = boost::beast::http;
  boost::system::error_code ec;
  if (data.empty()) {
    // The connection ended: the end of a body that runs until then, or a break.
    if (raw->is_header_done() && !raw->is_done()) raw->put_eof(ec);
    if (ec || !raw->is_done()) {
      fail(HttpError{HttpErrorKind::other, "error reading the answer for url (" + request.url() +
                                               "): the connection ended early"});
      return;
    }
  }
  raw_in.append(data);
  while (!raw_in.empty() && !raw->is_done()) {
    std::size_t used = raw->put(boost::asio::buffer(raw_in.data(), raw_in.size()), ec);
    raw_in.erase(0, used);
    if (ec == bhttp::error::need_more) {
      // A head is parsed only whole: what came of it waits for the rest.
      ec = {};
      if (raw_in.size() > kRawHeadLimit) {
        fail(HttpError{HttpErrorKind::other,
                       "error reading the answer for url (" + request.url() + "): head too large"});
        return;
      }
      break;
    }
    if (ec) {
      fail(HttpError{HttpErrorKind::other,
                     "error reading the answer for url (" + request.url() + "): " + ec.message()});
      return;
    }
    if (raw->is_header_done() && !head_ready) {
      unsigned status = raw->get().result_int();
      if (is_interim(status)) {
        // Another interim answer: the next message begins after it.
        start_raw();
        continue;
      }
      Headers headers;
      for (const auto& f : raw->get()) {
        headers.push_back(Header{std::string(f.name_string()), std::string(f.value())});
      }
      head_ready = true;
      if (head_waiter) {
        Response r = Access::make_response(status, std::move(headers), shared_from_this(),
                                           std::string(), false);
        complete_later(std::move(head_waiter), HttpResult<Response>(std::move(r)));
      }
    }
    std::string piece = std::move(raw->get().body());
    raw->get().body().clear();
    if (!piece.empty()) {
      if (body_waiter && buffer.empty()) {
        complete_later(std::move(body_waiter),
                       HttpResult<Response::Piece>(Response::Piece{std::move(piece), false}));
      } else {
        buffer += piece;
      }
    }
  }
  if (raw->is_done()) {
    finish();
    return;
  }
  next_read();
}

void Transfer::start_raw() {
  raw.emplace();
  raw->body_limit(boost::none);
  raw->header_limit(kRawHeadLimit);
  raw->skip(method == "HEAD");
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
  // Once a hop has been answered with a redirect, a request has gone out: whatever
  // fails afterwards is never a connect failure, so the request is not sent again.
  if (redirects == 0 && (!connected || is_connect_error(code))) {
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
  // One entry per field: each is added on its own, so that repeated names stay apart.
  WireHead wire;
  bool bytes_exact = byte_header_calls().add != nullptr;
  for (const auto& h : data.headers) {
    // WinHTTP sends the body together with the head and passes over an interim answer;
    // it has no wait for "100 Continue", so the field would only ask for one.
    if (lower_ascii(h.name) == "expect" && lower_ascii(trim_ows(h.value)) == "100-continue") {
      continue;
    }
    // Without the byte-level call a value outside ASCII would go out re-encoded, that is
    // as other bytes: such a request is refused rather than changed.
    if (!bytes_exact && !is_ascii(h.value)) return false;
    wire.push_back(h);
  }
  const auto& cfg = c.config;
  if (!cfg.user_agent.empty() && find_header(data.headers, "user-agent") == nullptr) {
    wire.push_back(Header{"user-agent", cfg.user_agent});
  }
  // curl's default, kept so that both clients send the same head.
  if (cfg.default_accept && find_header(data.headers, "accept") == nullptr) {
    wire.push_back(Header{"Accept", "*/*"});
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
