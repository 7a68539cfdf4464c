/*
 * Checks the text each ApiError case renders to, and that Endpoints::from strips every trailing
 * slash from both URLs.
 */
#include "service.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ApiErrorText, EachCaseHasItsOwnText) {
  EXPECT_EQ(api_error_text(ApiError::network("Timeout was reached")),
            "network error: Timeout was reached");
  EXPECT_EQ(api_error_text(ApiError::unauthorized()), "the API key was refused");
  EXPECT_EQ(api_error_text(ApiError::server(503, "busy")), "server error 503: busy");
  // An empty server message still keeps the colon and the space after the status.
  EXPECT_EQ(api_error_text(ApiError::server(401, "")), "server error 401: ");
}

TEST(Endpoints, TrailingSlashesAreRemoved) {
  EXPECT_EQ(Endpoints::from("http://127.0.0.1:9/", "http://h///"),
            (Endpoints{"http://127.0.0.1:9", "http://h"}));
  // An empty URL stays empty.
  EXPECT_EQ(Endpoints::from("https://corvane.ai", "").api, "");
}

}  // namespace
}  // namespace corvane
