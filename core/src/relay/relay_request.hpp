#pragma once
// The road of one request through the relay: path rule, local token, key, body,
// forwarding with retries on connect failures, and the streamed answer.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/http_client.hpp"
#include "shared/lib.hpp"

namespace corvane {

struct RelayShared;

inline constexpr std::size_t kRelayBodyAllowance = 35'651'584;  // 34 MiB

// The request body as the connection handler offers it: read once, whole.
class RelayBody {
 public:
  virtual ~RelayBody() = default;
  // The whole body; fails when it exceeds `limit` bytes or the reading fails.
  virtual boost::asio::awaitable<Result<std::string>> read_all(std::size_t limit) = 0;
};

// One request as the connection handler delivers it.
struct RelayRequest {
  std::string method;
  std::string target;     // the request target exactly as received
  http::Headers headers;  // names in lower case, repeats kept in order
  RelayBody* body = nullptr;
};

// The relay's answer: a fixed body, or the service's answer streamed through.
struct RelayAnswer {
  unsigned status = 200;
  http::Headers headers;
  std::string body;
  std::optional<http::Response> stream;
};

// The answer for a request; never fails (every failure is an error answer).
boost::asio::awaitable<RelayAnswer> handle_request(RelayRequest request,
                                                   std::shared_ptr<RelayShared> shared);

// status, "content-type: application/json" and
// {"error":{"message":…,"type":"invalid_request_error","code":…}}.
RelayAnswer error_response(unsigned status, std::string_view code, std::string_view message);

namespace detail {
// The path and query that the path rule looks at ("" for the authority form).
std::string target_path(std::string_view target);
// "/v1", "/v1/…" or "/v1?…", without a "." or ".." segment (also as %2e).
bool passes_path_rule(std::string_view path);
// A "." or ".." path segment before the query, literal or percent-encoded.
bool has_dot_segment(std::string_view path);
// The token a request presents: the bearer value, else "x-api-key".
std::optional<std::string_view> presented_token(const http::Headers& headers);
// Equal-length comparison that visits every byte.
bool token_matches(std::string_view presented, std::string_view expected);
}  // namespace detail

}  // namespace corvane
