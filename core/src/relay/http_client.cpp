// The half of the HTTP client that does not depend on the transport: the checks that
// make a request buildable, the two configurations, and the coroutine API over the
// transport of http_client_backend.hpp.

#include "relay/http_client.hpp"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/throw_exception.hpp>
#include <stdexcept>
#include <utility>

#include "relay/http_client_backend.hpp"
#include "relay/http_rules.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace corvane::http {

// Found by argument-dependent lookup when the value is taken from an HttpResult that holds an
// error. The error's message becomes a std::runtime_error thrown at `loc`.
void throw_exception_from_error(const HttpError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

namespace {

// Folds only the ASCII letters A-Z and leaves every other byte as it is, whatever the locale.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Strings of different length never match. For example, "Content-Type" and "content-type" match
// byte by byte after folding.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Accepts the token characters of HTTP field names and methods: digits, letters and the listed
// symbols. `c | 0x20` folds 'A'-'Z' onto 'a'-'z'. Bytes of 128 and above stay above 'z', so they
// are never letters.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty name fails. Since prepare also checks the method with this function, an empty method is
// rejected as well.
bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Rejects NUL, CR, LF, the other control bytes and DEL, but allows tab. Bytes of 128 and above
// pass, so UTF-8 text is allowed. An empty value is valid.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

HttpError builder_error(const std::string& url, bool parsed) {
  std::string m = "builder error";
  if (parsed) m += " for url (" + url + ")";
  return HttpError{HttpErrorKind::builder, std::move(m)};
}

}  // namespace

// Returns a pointer into `headers`, valid while the vector is unchanged. The first matching entry
// wins, and null means the field is absent.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

// The numbers are milliseconds: 15000 is 15 s to connect, and 660000 is 660 s of read time-out. A
// total of 0 means no overall limit. A default TcpKeepAlive is 15 s idle, 15 s interval, 3 probes.
ClientConfig ClientConfig::relay() {
  ClientConfig c;
  c.default_accept = true;
  c.connect_timeout = Duration(15000);
  c.total_timeout = Duration(0);
  c.read_timeout = Duration(660000);
  c.idle_connection_timeout = std::chrono::seconds(50);
  c.keep_alive = TcpKeepAlive{};
  c.http1_only = true;
  c.max_redirects = 10;
  return c;
}

ClientConfig ClientConfig::application() {
  ClientConfig c;
  c.connect_timeout = Duration(15000);
  c.total_timeout = Duration(30000);
  c.read_timeout = Duration(0);
  return c;
}

// ---- The rules both transports follow ----

namespace detail {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// For example, 'B' and 'b' both give 11. Any non-hex character gives -1, which percent_decode
// treats as "not an escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// For example, "%41b" decodes to "Ab". A '%' that is not followed by two hex digits is copied
// unchanged instead of failing.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An address in network order: 4 bytes for IPv4, 16 for IPv6; empty when `text` is
// not an address of that family.
std::string parse_address(std::string_view text, bool v6) {
  // Copied because inet_pton needs a NUL-terminated string, which a string_view does not
  // guarantee.
  std::string z(text);
  unsigned char buf[16];
  if (::inet_pton(v6 ? AF_INET6 : AF_INET, z.c_str(), buf) != 1) return {};
  return std::string(reinterpret_cast<const char*>(buf), v6 ? 16 : 4);
}

// Whether `address` lies in `network` with a prefix of `bits` (0: the whole address).
bool in_network(const std::string& address, std::string_view network, unsigned bits, bool v6) {
  std::string net = parse_address(network, v6);
  if (net.empty()) return false;
  unsigned total = v6 ? 128 : 32;
  if (bits == 0) bits = total;
  if (bits > total) return false;
  for (unsigned i = 0; i < bits; ++i) {
    // Bit i sits in byte i/8; within a byte the shift counts from the top bit. For example, i = 9
    // gives byte 1, mask 0x40.
    unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
    if ((static_cast<unsigned char>(address[i / 8]) & mask) !=
        (static_cast<unsigned char>(net[i / 8]) & mask))
      return false;
  }
  return true;
}

}  // namespace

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
  // A bracketed IPv6 literal. Only ":port" may follow the ']', and the brackets are removed from
  // the host.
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
  // Hosts holding spaces, control bytes, DEL, '%' or a backslash are refused.
  for (unsigned char ch : host) {
    if (ch <= 32 || ch == 127 || ch == '%' || ch == '\\') return std::nullopt;
  }
  p.host = std::string(host);
  if (port.empty()) {
    p.port = p.https ? 443 : 80;
  } else {
    unsigned long v = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned long>(ch - '0');
      if (v > 65535) return std::nullopt;
    }
    p.port = static_cast<std::uint16_t>(v);
  }
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // The target always starts with '/': an empty tail becomes "/" and "?q" becomes "/?q". The
  // fragment has already been cut off.
  p.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return p;
}

std::string origin_of(std::string_view url) {
  auto p = split_url(url);
  if (!p) return {};
  return std::string(p->https ? "https://" : "http://") + lower_ascii(p->host) + ":" +
         std::to_string(p->port);
}

std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto b = split_url(base);
  if (!b) return std::nullopt;
  std::optional<std::string> out;
  auto colon = location.find(':');
  if (colon != std::string_view::npos && location.find_first_of("/?#") > colon) {
    out = std::string(location);  // absolute
  } else {
    std::string scheme = b->https ? "https:" : "http:";
    // The authority is taken from the base text itself, so any userinfo and the port stay as
    // written.
    std::string_view authority = base.substr(base.find("//") + 2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::string origin = scheme + "//" + std::string(authority);
    std::string path = b->target.substr(0, b->target.find('?'));
    if (location.substr(0, 2) == "//") {
      out = scheme + std::string(location);
    } else if (!location.empty() && location.front() == '/') {
      out = origin + std::string(location);
    } else if (location.empty()) {
      out = origin + b->target;
    } else if (location.front() == '?') {
      out = origin + path + std::string(location);
    } else {
      out = origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
    }
  }
  if (!split_url(*out)) return std::nullopt;
  return out;
}

// Only these five statuses are followed. For example, 300 and 304 reach the caller as they are.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A 303 turns every method except HEAD into a bodiless GET. A 301 or 302 does so only for POST. A
// PUT answered with 302, or anything answered with 307 or 308, keeps its method and body.
RedirectMethod redirect_method(unsigned status, std::string_view method) {
  if ((status == 303 && method != "HEAD") ||
      ((status == 301 || status == 302) && method == "POST")) {
    return RedirectMethod{"GET", false};
  }
  return RedirectMethod{std::string(method), true};
}

// The "authorization" field travels only while scheme, host (case aside) and port stay those of
// the first URL. If either URL fails to parse, nothing is sent.
bool credentials_go_to(std::string_view original_url, std::string_view hop_url) {
  std::string origin = origin_of(original_url);
  return !origin.empty() && origin == origin_of(hop_url);
}

// 101 is excluded: it switches protocols and is itself the final answer.
bool is_interim(unsigned status) {
  return status >= 100 && status < 200 && status != 101;
}

// A lone "*" matches every host. Otherwise the host is compared as an IPv4 or IPv6 address against
// address tokens, or as a name against name tokens. A token of the other kind never matches.
bool no_proxy_matches(std::string_view host, std::string_view no_proxy) {
  if (host.empty() || no_proxy.empty()) return false;
  if (no_proxy == "*") return true;
  enum class Type { name, v4, v6 } type = Type::name;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  }
  std::string address;
  if (!(address = parse_address(host, false)).empty()) {
    type = Type::v4;
  } else if (!(address = parse_address(host, true)).empty()) {
    type = Type::v6;
  } else if (host.back() == '.') {
    host.remove_suffix(1);
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t i = 0;
  while (i < no_proxy.size()) {
    while (i < no_proxy.size() && (blank(no_proxy[i]) || no_proxy[i] == ',')) ++i;
    std::size_t start = i;
    while (i < no_proxy.size() && !blank(no_proxy[i]) && no_proxy[i] != ',') ++i;
    std::string_view token = no_proxy.substr(start, i - start);
    if (token.empty()) continue;
    if (type == Type::name) {
      if (token.back() == '.') token.remove_suffix(1);
      if (!token.empty() && token.front() == '.') token.remove_prefix(1);
      if (token.empty()) continue;
      if (token.size() == host.size() && iequals(token, host)) return true;
      // The dot check keeps suffixes on label boundaries. Host "a.example.com" (13 bytes) with
      // token "example.com" (11) checks host[1] == '.' and matches, whereas "badexample.com" does
      // not. A leading dot on the token was removed above, so ".example.com" behaves the same.
      if (token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
          iequals(token, host.substr(host.size() - token.size())))
        return true;
      continue;
    }
    std::string_view network = token;
    unsigned bits = 0;
    if (auto slash = token.find('/'); slash != std::string_view::npos) {
      network = token.substr(0, slash);
      unsigned long v = 0;
      for (char c : token.substr(slash + 1)) {
        if (c < '0' || c > '9') break;
        v = std::min<unsigned long>(v * 10 + static_cast<unsigned long>(c - '0'), 1000);
      }
      bits = static_cast<unsigned>(v);
    }
    if (!network.empty() && network.front() == '[' && network.back() == ']') {
      network = network.substr(1, network.size() - 2);
    }
    if (in_network(address, network, bits, type == Type::v6)) return true;
  }
  return false;
}

// Only bytes of 128 and above after the authority change, each to "%" plus two lowercase hex
// digits. For example, UTF-8 "é" (C3 A9) becomes "%c3%a9". ASCII, spaces included, is kept. A URL
// with nothing after its authority comes back unchanged.
std::string encode_target_bytes(std::string_view url) {
  std::size_t from = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    from = url.find_first_of("/?#", scheme + 3);
    if (from == std::string_view::npos) return std::string(url);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out(url.substr(0, from));
  for (std::size_t i = from; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

ProxyAddress parse_proxy(std::string_view value) {
  ProxyAddress p;
  if (auto s = value.find("://"); s != std::string_view::npos) value.remove_prefix(s + 3);
  if (auto slash = value.find('/'); slash != std::string_view::npos) value = value.substr(0, slash);
  if (auto at = value.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = value.substr(0, at);
    value.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    p.user = percent_decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) p.password = percent_decode(userinfo.substr(colon + 1));
  }
  p.server = std::string(value);
  return p;
}

}  // namespace detail

// ---- PreparedRequest ----

const std::string& PreparedRequest::method() const {
  // Needs a request made by prepare; a default-constructed PreparedRequest holds no data.
  return data_->method;
}
const std::string& PreparedRequest::url() const {
  return data_->url;
}

// ---- Response ----

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
// Moving *this into `old` first means its previous transfer is dropped by `old`'s destructor at
// the end of the block. `first_pending_` is cleared on the source so its first bytes are not
// handed out twice.
Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    Response old(std::move(*this));
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    transfer_ = std::move(o.transfer_);
    first_ = std::move(o.first_);
    first_last_ = o.first_last_;
    first_pending_ = std::exchange(o.first_pending_, false);
  }
  return *this;
}

// A Response that was moved from holds no transfer, so it releases nothing.
Response::~Response() {
  if (!transfer_) return;
  detail::drop_transfer(std::move(transfer_));
}

namespace {

using Piece = Response::Piece;

// Wraps the transport's callback in an Asio completion token. The waiter resumes on the handler's
// associated executor, or on the transfer's executor when the handler has none.
template <class Token>
auto async_read_piece(std::shared_ptr<detail::Transfer> t, bool wait, Token&& token) {
  return asio::async_initiate<Token, void(HttpResult<Piece>)>(
      [t, wait](auto handler) mutable {
        auto waiter = detail::make_waiter<HttpResult<Piece>>(std::move(handler),
                                                             detail::transfer_executor(*t));
        detail::read_piece(t, wait, std::move(waiter));
      },
      token);
}

// The request is captured by value; copies share the same prepared data.
template <class Token>
auto async_send(std::shared_ptr<detail::ClientImpl> c, PreparedRequest req, Token&& token) {
  return asio::async_initiate<Token, void(HttpResult<Response>)>(
      [c, req](auto handler) mutable {
        auto waiter = detail::make_waiter<HttpResult<Response>>(std::move(handler),
                                                                detail::client_executor(*c));
        detail::start_send(c, std::move(req), std::move(waiter));
      },
      token);
}

}  // namespace

asio::awaitable<HttpResult<Response::Piece>> Response::read_piece(bool wait) {
  // The first read hands out the body bytes that arrived with the head. If the head came with a
  // whole 120-byte body, it returns those 120 bytes with `last` true. When nothing came along and
  // the body is not over, it falls through to the transport.
  if (first_pending_) {
    first_pending_ = false;
    if (!first_.empty() || first_last_) co_return Piece{std::move(first_), first_last_};
  }
  // A Response with no transfer (default-built or moved from) reads as an ended body.
  if (!transfer_) co_return Piece{std::string(), true};
  co_return co_await async_read_piece(transfer_, wait, asio::use_awaitable);
}

// Drops `last`: callers see the end only as an empty string, returned by the call after the final
// piece.
asio::awaitable<HttpResult<std::string>> Response::read_some() {
  auto p = co_await read_piece(true);
  if (!p) co_return p.error();
  co_return std::move(p->data);
}

asio::awaitable<HttpResult<std::string>> Response::read_all(std::size_t limit) {
  std::string all;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return piece.error();
    if (piece->empty()) break;
    // Written as `limit - all.size()` so that the default SIZE_MAX cannot overflow; `all` never
    // exceeds `limit`. With limit 10, 8 bytes held and a 3-byte piece, 3 > 2 fails.
    if (piece->size() > limit - all.size()) {
      co_return HttpError{HttpErrorKind::other, "the answer body is too large"};
    }
    all += *piece;
  }
  co_return all;
}

// ---- Client ----

HttpResult<Client> Client::create(asio::any_io_executor executor, ClientConfig config) {
  auto impl = detail::create_client(std::move(executor), std::move(config));
  if (!impl) return HttpError{HttpErrorKind::other, "could not create the HTTP client"};
  Client c;
  c.impl_ = std::move(impl);
  return c;
}

void Client::abandon() const {
  if (!impl_) return;
  // A waiting coroutine may hold the last copy of the client: keep it until the end.
  std::shared_ptr<detail::ClientImpl> keep = impl_;
  detail::abandon_transfers(keep);
}

const ClientConfig& Client::config() const {
  // Requires a Client made by create; a default one has no implementation.
  return detail::client_config(*impl_);
}

HttpResult<PreparedRequest> Client::prepare(Request request) const {
  const std::string& url = request.url;
  // A URL needs a scheme ("letter *(letter / digit / + / - / .)" and ":"); without one
  // it does not parse at all. One that parses but is not http(s) is named in the error.
  std::size_t colon = url.find(':');
  bool scheme_ok =
      colon != std::string::npos && colon > 0 && ((url[0] | 0x20) >= 'a' && (url[0] | 0x20) <= 'z');
  for (std::size_t i = 0; scheme_ok && i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    scheme_ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '+' ||
                c == '-' || c == '.';
  }
  if (!scheme_ok) return builder_error(url, false);
  std::string s = url.substr(0, colon);
  for (auto& c : s) c = lower(c);
  if (s != "http" && s != "https") return builder_error(url, true);
  // The transport's own parser decides whether a host is present.
  if (!detail::url_names_host(url)) return builder_error(url, false);

  if (!valid_header_name(request.method)) return builder_error(url, true);

  auto data = std::make_shared<detail::PreparedData>();
  data->method = std::move(request.method);
  // Bytes outside ASCII in the path or query go out percent-encoded, one "%xx" per byte,
  // so that both transports send the same target and none re-encodes it.
  data->url = detail::encode_target_bytes(request.url);
  data->https = s == "https";
  data->body = std::move(request.body);
  data->headers = std::move(request.headers);
  for (const auto& h : data->headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
      return builder_error(data->url, true);
    }
  }
  // The transport's form of the head is built once here and shared by every send of this request.
  if (!detail::prepare_wire(*impl_, *data)) return builder_error(data->url, true);
  return detail::Access::make_prepared(std::move(data));
}

asio::awaitable<HttpResult<Response>> Client::send(PreparedRequest request) const {
  co_return co_await async_send(impl_, std::move(request), asio::use_awaitable);
}

asio::awaitable<HttpResult<Response>> Client::send(Request request) const {
  auto p = prepare(std::move(request));
  if (!p) co_return p.error();
  co_return co_await send(std::move(*p));
}

// If reading the body fails, `r` goes out of scope and its destructor abandons the rest of the
// transfer. The headers are copied because `r` still owns them.
asio::awaitable<HttpResult<FullResponse>> Client::fetch(Request request, std::size_t limit) const {
  auto r = co_await send(std::move(request));
  if (!r) co_return r.error();
  auto body = co_await r->read_all(limit);
  if (!body) co_return body.error();
  FullResponse f;
  f.status = r->status();
  f.headers = r->headers();
  f.body = std::move(*body);
  co_return f;
}

}  // namespace corvane::http
