/*
 * Normalises the two base URLs and turns an ApiError into the text shown to the user. The same
 * text is what ApiResult's value() throws as std::runtime_error when the result holds an error.
 */
#include "service/service.hpp"

#include <stdexcept>

#include "shared/lib.hpp"

namespace corvane {

std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

Endpoints Endpoints::from(std::string_view site, std::string_view api) {
  return {without_trailing_slashes(site), without_trailing_slashes(api)};
}

Endpoints Endpoints::from_environment() {
  return from(env_or("CORVANE_CONNECT_SITE", kDefaultSite),
              env_or("CORVANE_CONNECT_API", kDefaultApi));
}

std::string api_error_text(const ApiError& error) {
  switch (error.kind) {
    case ApiError::Kind::network:
      return "network error: " + error.text;
    case ApiError::Kind::unauthorized:
      return "the API key was refused";
    case ApiError::Kind::server:
      return "server error " + std::to_string(error.status) + ": " + error.body;
  }
  // Reached only for a kind value outside the enum.
  return {};
}

void throw_exception_from_error(const ApiError& e, const boost::source_location&) {
  throw std::runtime_error(api_error_text(e));
}

}  // namespace corvane
