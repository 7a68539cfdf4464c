/*
 * Tests the shared service pieces: api_error_text wording, Endpoints built from explicit URLs or
 * from the CORVANE_CONNECT_SITE and CORVANE_CONNECT_API variables, and the app's HTTP client
 * settings. It also tests how a failing answer's body is cut and cleaned before it goes into a
 * server error. The ServiceErrors fixture drives those cases through the account query. It then
 * checks that base URLs with trailing slashes still join to single-slash targets on every route.
 */
#include "service/service.hpp"

#include <gtest/gtest.h>

#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include "env_support.hpp"
#include "service/catalog_fetch.hpp"
#include "service/device.hpp"
#include "service/monitor.hpp"
#include "service_support.hpp"

namespace corvane {
namespace {

using dev::Route;
using namespace std::chrono_literals;

// FromEnvironment compares this pointer by address to mark the case that needs invalid text.
constexpr const char* kNotUnicode = "http://\xFF";

// A value that is no valid text: a byte that UTF-8 never has on Linux, an unpaired
// surrogate in Windows' UTF-16 environment.
void set_not_unicode(const char* name) {
#ifdef _WIN32
  // Widening byte by byte holds only for an ASCII name, which the one name passed here is.
  std::wstring wide(name, name + std::strlen(name));
  ::SetEnvironmentVariableW(wide.c_str(), L"http://\xD800");
#else
  ::setenv(name, kNotUnicode, 1);
#endif
}

TEST(ApiErrorText, EachCaseHasItsOwnText) {
  EXPECT_EQ(api_error_text(ApiError::network("Timeout was reached")),
            "network error: Timeout was reached");
  EXPECT_EQ(api_error_text(ApiError::unauthorized()), "the API key was refused");
  EXPECT_EQ(api_error_text(ApiError::server(503, "busy")), "server error 503: busy");
  EXPECT_EQ(api_error_text(ApiError::server(401, "")), "server error 401: ");
}

TEST(Endpoints, TrailingSlashesAreRemoved) {
  EXPECT_EQ(Endpoints::from("http://127.0.0.1:9/", "http://h///"),
            (Endpoints{"http://127.0.0.1:9", "http://h"}));
  // An empty API URL stays empty instead of falling back to a default.
  EXPECT_EQ(Endpoints::from("https://corvane.ai", "").api, "");
}

TEST(Endpoints, FromEnvironment) {
  const struct {
    const char* name;
    const char* site;  // nullptr: unset; kNotUnicode: a value that is not valid Unicode
    const char* api;
    Endpoints expected;
  } cases[] = {
      {"unset", nullptr, nullptr, {"https://corvane.ai", "https://api.corvane.ai"}},
      {"blank", " \t", "", {"https://corvane.ai", "https://api.corvane.ai"}},
      {"set", "http://127.0.0.1:8080//", " http://h/", {"http://127.0.0.1:8080", " http://h"}},
      {"not Unicode", kNotUnicode, "http://x", {"https://corvane.ai", "http://x"}},
  };
  // Unset, blank or whitespace-only values fall back to the defaults. A value with content keeps
  // its leading space, and only trailing slashes are removed. A site value that is not valid text
  // falls back while the API value stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv site("CORVANE_CONNECT_SITE",
                            c.site ? std::optional<std::string>(c.site) : std::nullopt);
    testing::ScopedEnv api("CORVANE_CONNECT_API",
                           c.api ? std::optional<std::string>(c.api) : std::nullopt);
    // set_not_unicode overwrites what ScopedEnv set, so on Windows the read sees an unpaired
    // surrogate instead of the narrow byte.
    if (c.site == kNotUnicode) set_not_unicode("CORVANE_CONNECT_SITE");
    EXPECT_EQ(Endpoints::from_environment(), c.expected);
  }
}

TEST(AppClientConfig, Settings) {
  http::ClientConfig c = app_client_config();
  EXPECT_EQ(c.user_agent, "corvane-connect/0.1.0");
  EXPECT_EQ(c.connect_timeout, 15s);
  EXPECT_EQ(c.total_timeout, 30s);
  EXPECT_TRUE(c.proxy_from_environment);
  EXPECT_TRUE(c.ca_file.empty());  // the system's trust store
}

class ServiceErrors : public testing::ServiceTest {
 protected:
  // The account query turns every failing answer other than 401 into Server.
  ApiError failure() {
    auto r =
        call([&](const http::Client& c) { return fetch_account(c, endpoints_, "cv-dev-key"); });
    EXPECT_FALSE(r);
    // On an unexpected success a default ApiError is returned so the comparison fails too.
    // EXPECT_FALSE has already recorded the failure.
    return r ? ApiError{} : r.error();
  }
};

TEST_F(ServiceErrors, FailingBodiesAreCutTo300Characters) {
  const std::string ascii300(300, 'a');
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    unsigned status;
    std::string body;
    ApiError expected;
  } cases[] = {
      {"401 has no body", 401, "ignored", ApiError::unauthorized()},
      {"301 characters", 500, ascii300 + "b", ApiError::server(500, ascii300)},
      {"300 two-byte characters stay whole", 502, testing::two_byte_chars(300),
       ApiError::server(502, testing::two_byte_chars(300))},
      {"301 two-byte characters", 502, testing::two_byte_chars(301),
       ApiError::server(502, testing::two_byte_chars(300))},
      {"each invalid sequence is one character", 500, std::string(298, 'a') + "\xFF\xC3" + "zz",
       ApiError::server(500, std::string(298, 'a') + fffd + fffd)},
      {"a sequence cut short is one character", 500,
       std::string(297, 'a') + "\xE2\x82" + "z" + "\xF0\x9F\x98" + "zz",
       ApiError::server(500, std::string(297, 'a') + fffd + "z" + fffd)},
      {"a surrogate is three", 500, std::string(296, 'a') + "\xED\xA0\x80" + "zz",
       ApiError::server(500, std::string(296, 'a') + fffd + fffd + fffd + "z")},
  };
  // Cutting counts characters, not bytes: 300 two-byte characters (600 bytes) stay whole, and a
  // 301st is dropped. Invalid input becomes U+FFFD before counting. A stray byte, a lead byte
  // without continuation, and a cut-short sequence each count as one, while an encoded surrogate
  // gives three. For example, 296 'a' plus three replacements makes 299, and one z reaches 300.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(Route::device_account, c.status, c.body);
    EXPECT_EQ(failure(), c.expected);
  }
}

TEST_F(ServiceErrors, BodyThatBreaksOffOrStallsIsLeftOut) {
  answer(Route::device_account, 500, std::string(100, 'x'), dev::Fault::Cut::break_half);
  // A body that breaks off partway is dropped entirely, leaving an empty text after the status.
  EXPECT_EQ(api_error_text(failure()), "server error 500: ");

  // The short total time-out ends the stalled body quickly, and the status is still reported.
  config_.total_timeout = 300ms;
  answer(Route::device_account, 503, std::string(100, 'x'), dev::Fault::Cut::stall_half);
  EXPECT_EQ(api_error_text(failure()), "server error 503: ");
}

TEST_F(ServiceErrors, UnusableBaseUrlIsANetworkError) {
  // An unusable base URL fails before any answer: the account query gives a network error, and the
  // gateway check reports offline instead of no value.
  endpoints_ = Endpoints::from("not a url", "also not");
  auto e = failure();
  EXPECT_EQ(e.kind, ApiError::Kind::network);
  EXPECT_FALSE(e.text.empty());
  auto gw = call([&](const http::Client& c) { return check_gateway(c, endpoints_, "k"); });
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->state, Health::State::offline);
}

TEST_F(ServiceErrors, BaseUrlsWithTrailingSlashesJoinWithOne) {
  // Three slashes on the site URL and one on the API URL must each collapse, so every route's
  // target starts with a single slash.
  endpoints_ = Endpoints::from(svc_.site_url() + "///", svc_.api_url() + "/");
  auto started =
      call([&](const http::Client& c) { return start_device_link(c, endpoints_, "id"); });
  ASSERT_TRUE(started);
  // The results are ignored; only the targets recorded by the service are checked below.
  call([&](const http::Client& c) { return poll_device(c, endpoints_, started->device_code); });
  call([&](const http::Client& c) { return check_health(c, endpoints_, "cv-dev-key"); });
  call([&](const http::Client& c) { return fetch_models(c, endpoints_.site); });
  call([&](const http::Client& c) { return unlink_device(c, endpoints_, "cv-dev-key"); });
  const struct {
    Route route;
    const char* target;
  } cases[] = {
      {Route::device_start, "/api/device/start"},     {Route::device_poll, "/api/device/poll"},
      {Route::device_unlink, "/api/device/unlink"},   {Route::models, "/v1/models"},
      {Route::device_account, "/api/device/account"}, {Route::models_public, "/api/models-public"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(last(c.route).target, c.target);
  }
}

}  // namespace
}  // namespace corvane
