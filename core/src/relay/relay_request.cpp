#include "relay/relay_request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "relay/relay.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUnreachable =
    "Corvane Connect could not reach Corvane. Check your internet connection; the request was "
    "not retried.";

constexpr std::string_view kDroppedOut[] = {"host",
                                            "authorization",
                                            "x-api-key",
                                            "connection",
                                            "keep-alive",
                                            "proxy-connection",
                                            "proxy-authorization",
                                            "te",
                                            "trailer",
                                            "transfer-encoding",
                                            "upgrade",
                                            "content-length"};

constexpr std::string_view kDroppedBack[] = {"connection", "keep-alive", "proxy-connection",
                                             "te",         "trailer",    "transfer-encoding",
                                             "upgrade"};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <std::size_t N>
bool listed(std::string_view name, const std::string_view (&names)[N]) {
  for (auto n : names) {
    if (ascii_iequals(name, n)) return true;
  }
  return false;
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string_view trim_spaces_tabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const std::string* first_field(const http::Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

}  // namespace

namespace detail {

std::string target_path(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target);
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos) return {};  // authority form, or "*"
  auto rest = target.substr(scheme_end + 3);
  auto at = rest.find_first_of("/?");
  if (at == std::string_view::npos) return "/";
  if (rest[at] == '?') return "/" + std::string(rest.substr(at));
  return std::string(rest.substr(at));
}

bool has_dot_segment(std::string_view path) {
  path = path.substr(0, path.find('?'));
  // The segments between slashes; the first is the empty one before the leading "/".
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    // "." itself or "%2e" in either case, once or twice and nothing else.
    std::size_t dots = 0;
    for (std::size_t i = 0; i < seg.size() && dots <= 2;) {
      if (seg[i] == '.') {
        ++i;
      } else if (seg.size() - i >= 3 && seg[i] == '%' && seg[i + 1] == '2' &&
                 (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
        i += 3;
      } else {
        dots = 3;  // some other character: an ordinary segment
        break;
      }
      ++dots;
    }
    if (dots == 1 || dots == 2) return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

bool passes_path_rule(std::string_view path) {
  bool under_v1 = path == "/v1" || path.substr(0, 4) == "/v1/" || path.substr(0, 4) == "/v1?";
  // The path goes to the service byte for byte, but a server (or a proxy on the way)
  // that resolves "." and ".." would take "/v1/../x" outside /v1 with the account's key.
  return under_v1 && !has_dot_segment(path);
}

std::optional<std::string_view> presented_token(const http::Headers& headers) {
  if (const auto* auth = first_field(headers, "authorization"); auth && visible_ascii(*auth)) {
    std::string_view v = *auth;
    if (v.substr(0, 7) == "Bearer " || v.substr(0, 7) == "bearer ") {
      return trim_spaces_tabs(v.substr(7));
    }
    // The connection handler drops a value's trailing white space, so "Bearer "
    // followed by nothing but spaces arrives here as the bare word. Such a value is an
    // empty bearer token, compared (and refused) without looking at "x-api-key". The
    // word sent alone reads the same and is refused the same way, even beside a right
    // "x-api-key": after trimming the two cannot be told apart, and a fallback to
    // "x-api-key" here would admit the spaces-only form, which must be refused.
    if (v == "Bearer" || v == "bearer") return std::string_view();
  }
  if (const auto* key = first_field(headers, "x-api-key"); key && visible_ascii(*key)) {
    return trim_spaces_tabs(*key);
  }
  return std::nullopt;
}

bool token_matches(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    acc = acc | static_cast<unsigned char>(presented[i] ^ expected[i]);
  }
  return acc == 0;
}

}  // namespace detail

RelayAnswer error_response(unsigned status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json inner;
  inner["message"] = message;
  inner["type"] = "invalid_request_error";
  inner["code"] = code;
  nlohmann::ordered_json outer;
  outer["error"] = std::move(inner);
  RelayAnswer a;
  a.status = status;
  a.headers.push_back({"content-type", "application/json"});
  a.body = outer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return a;
}

asio::awaitable<RelayAnswer> handle_request(RelayRequest request,
                                            std::shared_ptr<RelayShared> shared) {
  // 1. Only /v1 is served, before anything else is looked at.
  std::string path = detail::target_path(request.target);
  if (!detail::passes_path_rule(path)) {
    co_return error_response(404, "not_found", "Corvane Connect relay only serves /v1.");
  }

  // 2. The local token.
  auto token = detail::presented_token(request.headers);
  if (!token || !detail::token_matches(*token, shared->local_token)) {
    co_return error_response(401, "invalid_api_key",
                             "Corvane Connect: missing or wrong local token.");
  }

  // 3. Counts as recent use even when it fails later.
  shared->last_used.store(unix_now(), std::memory_order_relaxed);

  // 4. The key, copied out under the shared lock.
  std::optional<std::string> key;
  {
    std::shared_lock lock(shared->api_key_lock);
    key = shared->api_key;
  }
  if (!key) {
    co_return error_response(503, "not_linked",
                             "Corvane Connect is not linked to a Corvane account. Open the app and "
                             "link your account.");
  }

  // 5. The whole body, so that it can be sent again after a connect failure.
  std::shared_ptr<const std::string> body;
  if (request.body != nullptr) {
    Result<std::string> read = co_await request.body->read_all(kRelayBodyAllowance);
    if (!read) co_return error_response(413, "request_too_large", "Request body is too large.");
    if (!read->empty()) body = std::make_shared<const std::string>(std::move(*read));
  }

  // 6. The tool's fields without the connection-level ones and its credentials.
  http::Headers out;
  out.reserve(request.headers.size() + 1);
  for (auto& h : request.headers) {
    if (!listed(h.name, kDroppedOut)) out.push_back(std::move(h));
  }

  // 7. The service's key in place of the tool's credentials.
  std::string auth = "Bearer " + *key;
  for (unsigned char c : auth) {
    if ((c < 32 && c != '\t') || c == 127) {
      co_return error_response(500, "bad_key",
                               "Stored API key is invalid. Link the account again.");
    }
  }
  out.push_back({"authorization", std::move(auth)});
  key.reset();

  // 8. Build.
  http::Request req;
  req.method = std::move(request.method);
  req.url = shared->upstream + path;
  req.headers = std::move(out);
  req.body = std::move(body);
  auto prepared = shared->client.prepare(std::move(req));
  if (!prepared) co_return error_response(502, "relay_error", prepared.error().message);

  // 9. Up to three sends; only a connection that could not be made is tried again.
  std::optional<http::Response> answer;
  for (unsigned attempt = 0;; ++attempt) {
    auto sent = co_await shared->client.send(*prepared);
    if (sent) {
      answer.emplace(std::move(*sent));
      break;
    }
    if (sent.error().is_connect() && attempt < 2) {
      asio::steady_timer wait(co_await asio::this_coro::executor,
                              shared->options.retry_delay * (1u << attempt));
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (sent.error().is_connect()) {
      co_return error_response(502, "relay_upstream_unreachable", kUnreachable);
    }
    co_return error_response(504, "relay_upstream_failed", kUnreachable);
  }
  prepared = http::HttpError{};  // the built request is released once the head is in

  // 10. The service's answer, streamed through.
  RelayAnswer a;
  a.status = answer->status();
  for (const auto& h : answer->headers()) {
    if (listed(h.name, kDroppedBack)) continue;
    std::string name = h.name;
    for (auto& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    a.headers.push_back({std::move(name), h.value});
  }
  a.stream.emplace(std::move(*answer));
  co_return a;
}

}  // namespace corvane
