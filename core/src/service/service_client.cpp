/*
 * Holds the pieces shared by every request to the service: the client settings; the conversion of
 * HTTP client failures, decode failures and failing answers into ApiError; and the builders for
 * bearer headers and JSON posts.
 */
#include "service/service_client.hpp"

#include <memory>

#include "shared/lib.hpp"

namespace corvane {

http::ClientConfig app_client_config() {
  http::ClientConfig c = http::ClientConfig::application();
  c.user_agent = std::string(kUserAgent);
  c.connect_timeout = std::chrono::seconds(15);
  c.total_timeout = std::chrono::seconds(30);
  c.proxy_from_environment = true;
  c.ca_file.clear();
  return c;
}

ApiError from_http_error(const http::HttpError& error) {
  return ApiError::network(error.text());
}

ApiError decode_error() {
  return ApiError::network(std::string(kDecodeErrorText));
}

std::string error_body_text(std::string_view bytes) {
  return truncate_chars(lossy_utf8(bytes), kErrorBodyChars);
}

boost::asio::awaitable<ApiError> error_from_response(http::Response response) {
  auto status = static_cast<std::uint16_t>(response.status());
  // A 401 becomes Unauthorized without the body being read. Any other status keeps at most 300
  // characters of the body, decoded lossily to UTF-8.
  if (status == 401) co_return ApiError::unauthorized();
  auto body = co_await response.read_all();
  // A body that breaks off or runs past the time-out leaves the status alone.
  co_return ApiError::server(status, body ? error_body_text(*body) : std::string());
}

http::Header bearer_header(std::string_view api_key) {
  return {"authorization", "Bearer " + std::string(api_key)};
}

http::Request json_post(std::string url, std::string body) {
  http::Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.push_back({"content-type", "application/json"});
  // The body is held by a shared pointer, so copies of the request share one string.
  r.body = std::make_shared<const std::string>(std::move(body));
  return r;
}

}  // namespace corvane
