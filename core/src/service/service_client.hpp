#pragma once
// The application's HTTP client as the service calls use it: its settings, and the
// turning of HTTP answers and client failures into ApiError.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "relay/http_client.hpp"
#include "service/service.hpp"

namespace corvane {

// The application client: user agent "corvane-connect/0.1.0", 15 s to connect, 30 s
// from the start of the connection to the end of the body, the system trust store and
// the proxy variables. Tests shorten the time-outs on the returned value.
http::ClientConfig app_client_config();

// Network, holding the client's display text of the failure.
ApiError from_http_error(const http::HttpError& error);

// Network "error decoding response body": a success body that is not the record the
// call expects (the reader's own message is not shown).
ApiError decode_error();

// An answer its caller has judged a failure. 401: Unauthorized, the body left unread.
// Any other status: Server with the status and the first 300 characters of the body,
// invalid UTF-8 replaced by U+FFFD; an empty text when the body cannot be read.
boost::asio::awaitable<ApiError> error_from_response(http::Response response);

// The first 300 characters of a failing answer's body, invalid UTF-8 replaced.
std::string error_body_text(std::string_view bytes);

// "authorization: Bearer <key>".
http::Header bearer_header(std::string_view api_key);

// A POST with a compact JSON body and "content-type: application/json".
http::Request json_post(std::string url, std::string body);

}  // namespace corvane
