#pragma once
// The rules of the HTTP client that a tool or a user would notice, written once for
// both transports (libcurl and WinHTTP): where a redirect leads and with which method
// and body, which origin gets the credentials, which hosts go past the proxy, how a
// target's bytes outside ASCII go out, which answers are only interim. Private to the
// relay library and its tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::http::detail {

// An http or https URL taken apart.
struct UrlParts {
  bool https = false;
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path and query; "/" when the URL has none
};
std::optional<UrlParts> split_url(std::string_view url);

// "scheme://host:port" with the host in lower case and the port always written; empty
// when the URL does not parse.
std::string origin_of(std::string_view url);

// The URL that a Location field names, seen from the URL that answered with it; none
// when it names no http(s) URL.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

// The redirect statuses that are followed (when they carry a Location).
bool is_redirect(unsigned status);

// The next request of a redirect: 307 and 308 keep method and body; 301 and 302 turn
// only POST into GET; 303 turns every method but HEAD into GET; the body goes along
// only while the method stays.
struct RedirectMethod {
  std::string method;
  bool keeps_body = true;
};
RedirectMethod redirect_method(unsigned status, std::string_view method);

// The credentials of a request (its "authorization" field) go exactly to the origin
// that the request was made for, on every hop of a redirect.
bool credentials_go_to(std::string_view original_url, std::string_view hop_url);

// An answer to wait past: 1xx except 101, which would switch protocols.
bool is_interim(unsigned status);

// Whether NO_PROXY sends `host` (as in a URL, an IPv6 literal in brackets or not)
// past the proxy. Read as curl reads it: "*" alone for every host; otherwise entries
// separated by commas and/or blanks; a leading and a trailing "." of a name ignored;
// a name matches itself and its subdomains, in any case; for an IP address host only
// address entries count, with an optional "/bits" prefix length.
bool no_proxy_matches(std::string_view host, std::string_view no_proxy);

// The URL with every byte of 128 and above in its path and query written as "%xx"
// (lower-case hex, as curl writes it); everything else, the authority included, as
// given.
std::string encode_target_bytes(std::string_view url);

// A proxy from an environment variable: "[scheme://][user[:password]@]host[:port][/]".
// The user and password are percent-decoded.
struct ProxyAddress {
  std::string server;  // "host:port", or the host alone when no port is given
  std::optional<std::string> user;
  std::string password;
};
ProxyAddress parse_proxy(std::string_view value);

}  // namespace corvane::http::detail
