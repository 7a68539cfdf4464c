#pragma once
// What every call to the service shares: the two base URLs and the error of a call.

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// The service's web site (device linking, account, model list, pages opened in the
// browser) and its API host (gateway check, relayed requests). Neither ends in "/".
struct Endpoints {
  std::string site;
  std::string api;

  // Both URLs with every trailing "/" removed.
  static Endpoints from(std::string_view site, std::string_view api);
  // CORVANE_CONNECT_SITE and CORVANE_CONNECT_API where set, valid Unicode and not
  // blank (taken untrimmed), else the built-in addresses; trailing "/" removed.
  static Endpoints from_environment();
  bool operator==(const Endpoints&) const = default;
};

inline constexpr std::string_view kDefaultSite = "https://corvane.ai";
inline constexpr std::string_view kDefaultApi = "https://api.corvane.ai";

// The text with every trailing "/" removed.
std::string without_trailing_slashes(std::string_view url);

// The failure of one service call.
struct ApiError {
  enum class Kind { network, unauthorized, server };

  Kind kind = Kind::network;
  std::string text;          // network: the HTTP client's description of the failure
  std::uint16_t status = 0;  // server
  std::string body;          // server: at most 300 characters

  static ApiError network(std::string text) { return {Kind::network, std::move(text), 0, {}}; }
  static ApiError unauthorized() { return {Kind::unauthorized, {}, 0, {}}; }
  static ApiError server(std::uint16_t status, std::string body) {
    return {Kind::server, {}, status, std::move(body)};
  }
  bool operator==(const ApiError&) const = default;
};

// How many characters of a failing answer's body an error keeps.
inline constexpr std::size_t kErrorBodyChars = 300;

// The client's description of a success body that is not the record a call expects.
inline constexpr std::string_view kDecodeErrorText = "error decoding response body";

// "network error: <text>", "the API key was refused" or "server error <status>: <body>".
std::string api_error_text(const ApiError& error);

template <class T>
using ApiResult = boost::system::result<T, ApiError>;

// Lets ApiResult<T>::value() report an ApiError; callers check has_value() first.
[[noreturn]] void throw_exception_from_error(const ApiError& e, const boost::source_location& loc);

}  // namespace corvane
