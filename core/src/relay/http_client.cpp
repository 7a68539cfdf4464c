// The half of the HTTP client that does not depend on the transport: the checks that
// make a request buildable, the two configurations, and the coroutine API over the
// transport of http_client_backend.hpp.

#include "relay/http_client.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/throw_exception.hpp>
#include <stdexcept>
#include <utility>

#include "relay/http_client_backend.hpp"

namespace corvane::http {

void throw_exception_from_error(const HttpError& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message), loc);
}

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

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

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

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

// ---- PreparedRequest ----

const std::string& PreparedRequest::method() const {
  return data_->method;
}
const std::string& PreparedRequest::url() const {
  return data_->url;
}

// ---- Response ----

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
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

Response::~Response() {
  if (!transfer_) return;
  detail::drop_transfer(std::move(transfer_));
}

namespace {

using Piece = Response::Piece;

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
  if (first_pending_) {
    first_pending_ = false;
    if (!first_.empty() || first_last_) co_return Piece{std::move(first_), first_last_};
  }
  if (!transfer_) co_return Piece{std::string(), true};
  co_return co_await async_read_piece(transfer_, wait, asio::use_awaitable);
}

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
  if (!detail::url_names_host(url)) return builder_error(url, false);

  if (!valid_header_name(request.method)) return builder_error(url, true);

  auto data = std::make_shared<detail::PreparedData>();
  data->method = std::move(request.method);
  data->url = std::move(request.url);
  data->https = s == "https";
  data->body = std::move(request.body);
  data->headers = std::move(request.headers);
  for (const auto& h : data->headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
      return builder_error(data->url, true);
    }
  }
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
