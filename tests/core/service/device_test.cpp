/*
 * Tests the device link flow of start, poll and unlink against the dev service. It also tests the
 * record readers and writers and classify_poll, which maps a poll's status and body to a
 * PollOutcome. SetUp gives the dev service a zero interval with no enforcement, so polls can
 * follow each other without waiting. Each helper runs one coroutine through call. A poll needs the
 * device code from an earlier start, and svc_.approve or svc_.deny on the user code moves that
 * session on before the next poll.
 */
#include "service/device.hpp"

#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "service_support.hpp"

namespace corvane {
namespace {

// What each build reports as its system.
#ifdef _WIN32
constexpr const char* kOs = "windows";
#else
// kOs is the os value expected in the start body, chosen by the same _WIN32 test as the build.
constexpr const char* kOs = "linux";
#endif

using dev::Route;
using Kind = PollOutcome::Kind;
namespace asio = boost::asio;

class DeviceTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    dev::DeviceConfig d;
    // A zero interval with no enforcement lets the tests poll right after start without slow_down,
    // so started->interval is expected to be 0.
    d.interval = 0;
    d.enforce_interval = false;
    svc_.set_device(d);
  }

  // The default install id is used wherever the body does not matter.
  ApiResult<Started> start(std::string install_id = "0123abcd") {
    return call(
        [&](const http::Client& c) { return start_device_link(c, endpoints_, install_id); });
  }
  PollOutcome poll(std::string code) {
    return call([&](const http::Client& c) { return poll_device(c, endpoints_, code); });
  }
  ApiResult<void> unlink(std::string key) {
    return call([&](const http::Client& c) { return unlink_device(c, endpoints_, key); });
  }
};

// --- start ---

TEST_F(DeviceTest, StartSendsTheDeviceAndReadsStarted) {
  auto started = start("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(started) << api_error_text(started.error());

  auto req = last(Route::device_start);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/device/start");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("user-agent"), "corvane-connect/0.1.0");
  EXPECT_EQ(req.header_count("authorization"), 0u);
  // ordered_json keeps insertion order, so dump() gives the exact bytes the client must send, in
  // the order install_id, device_name, os, app_version. The host name passes through device_name,
  // so it is cut or replaced as in DeviceNameIsCutTo60Characters.
  nlohmann::ordered_json expected = {{"install_id", "00112233445566778899aabbccddeeff"},
                                     {"device_name", device_name(platform::computer_name())},
                                     {"os", kOs},
                                     {"app_version", "0.1.0"}};
  EXPECT_EQ(req.body, expected.dump());

  // Each start makes one session in the dev service, and its codes must come back unchanged. The
  // verification URL is the site URL plus "/device?code=" and the user code.
  auto sessions = svc_.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(started->device_code, sessions[0].device_code);
  EXPECT_EQ(started->user_code, sessions[0].user_code);
  EXPECT_EQ(started->verification_url, svc_.site_url() + "/device?code=" + sessions[0].user_code);
  EXPECT_EQ(started->interval, 0u);
  // SetUp did not set expires_in, so 900 is the value the dev service uses when it is left alone.
  EXPECT_EQ(started->expires_in, 900u);
}

TEST_F(DeviceTest, StartFailures) {
  const struct {
    const char* name;
    unsigned status;
    std::string body;
    std::string text;
  } cases[] = {
      {"401 although no key is sent", 401, "no", "the API key was refused"},
      {"server error", 503, "busy", "server error 503: busy"},
      {"success that is no record", 200, R"({"device_code":"x"})",
       "network error: error decoding response body"},
      {"success that is no JSON", 201, "<html>", "network error: error decoding response body"},
      {"negative interval", 200,
       R"({"device_code":"d","user_code":"u","verification_url":"v","interval":-1,"expires_in":9})",
       "network error: error decoding response body"},
  };
  // A 401 on start gives the unauthorized text even though no key was sent. A 503 keeps its body
  // in the text. A 201 is parsed like a 200, so any success body must decode. A negative interval
  // fails to decode because the interval is compared as unsigned.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(Route::device_start, c.status, c.body);
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(api_error_text(r.error()), c.text);
  }
}

TEST(DeviceRecords, StartedReadingAndForm) {
  // parse_started also accepts the positional array in field order device_code, user_code,
  // verification_url, interval, expires_in, while started_to_json writes the object form.
  auto array = parse_started(R"(["d","u","https://x/device",5,900])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*array, (Started{"d", "u", "https://x/device", 5, 900}));
  EXPECT_EQ(started_to_json(*array).dump(),
            R"({"device_code":"d","user_code":"u","verification_url":"https://x/device",)"
            R"("interval":5,"expires_in":900})");
  // Rejected are an array one field short, a fractional interval, and an object with a duplicated
  // key.
  for (const char* bad : {R"(["d","u","v",5])",
                          R"({"device_code":"d","user_code":"u",)"
                          R"("verification_url":"v","interval":1.5,"expires_in":1})",
                          R"({"device_code":"d","device_code":"d","user_code":"u",)"
                          R"("verification_url":"v","interval":1,"expires_in":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_started(bad));
  }
}

TEST(DeviceRecords, DeviceNameIsCutTo60Characters) {
  // 63 ASCII characters are cut to 60 and an empty name becomes "Computer". 61 two-byte characters
  // are cut to 60, so the limit counts characters, not bytes.
  EXPECT_EQ(device_name(std::string(63, 'n')), std::string(60, 'n'));
  EXPECT_EQ(device_name(""), "Computer");
  EXPECT_EQ(device_name(testing::two_byte_chars(61)), testing::two_byte_chars(60));
  EXPECT_EQ(device_name("host"), "host");
}

TEST(DeviceRecords, LinkEventForm) {
  // An absent detail is written as null, not left out.
  EXPECT_EQ(link_event_to_json({"network", "network error: x"}).dump(),
            R"({"status":"network","detail":"network error: x"})");
  EXPECT_EQ(link_event_to_json({"linked", std::nullopt}).dump(),
            R"({"status":"linked","detail":null})");
}

// --- poll ---

TEST(PollClassification, Table) {
  // The object form and the positional array form, where the account is a nested one-element
  // array, must both give this same Linked record.
  const std::string linked_body =
      R"({"api_key":"cv-1","key_id":7,"key_prefix":"cv-","account":{"email_masked":"a***@b"}})";
  const Linked linked{"cv-1", 7, "cv-", {"a***@b"}};
  const ApiError decode = ApiError::network("error decoding response body");
  const struct {
    const char* name;
    unsigned status;
    std::string body;
    PollOutcome expected;
  } cases[] = {
      {"link", 200, linked_body, {Kind::linked, linked, std::nullopt}},
      {"link in array form",
       200,
       R"(["cv-1",7,"cv-",["a***@b"]])",
       {Kind::linked, linked, std::nullopt}},
      {"link without account", 200, R"({"api_key":"k","key_id":1,"key_prefix":"k"})",
       PollOutcome::failed(decode)},
      {"link without api_key", 200,
       R"({"key_id":1,"key_prefix":"k","account":{"email_masked":"e"}})",
       PollOutcome::failed(decode)},
      {"200 is judged as a link only", 200, R"({"error":"authorization_pending"})",
       PollOutcome::failed(decode)},
      {"pending", 400, R"({"error":"authorization_pending"})", PollOutcome::of(Kind::pending)},
      {"slow down", 400, R"({"error":"slow_down","interval":10})",
       PollOutcome::of(Kind::slow_down)},
      {"denied whatever the status", 403, R"({"error":"access_denied"})",
       PollOutcome::of(Kind::denied)},
      {"expired", 400, R"({"error":"expired_token"})", PollOutcome::of(Kind::expired)},
      {"key limit", 409, R"({"error":"key_limit"})", PollOutcome::of(Kind::key_limit)},
      {"code on a 201", 201, R"({"error":"authorization_pending"})",
       PollOutcome::of(Kind::pending)},
      {"code on a 401", 401, R"({"error":"slow_down"})", PollOutcome::of(Kind::slow_down)},
      {"401 without JSON", 401, "nope", PollOutcome::failed(ApiError::server(401, "nope"))},
      {"unknown code", 400, R"({"error":"invalid_grant"})",
       PollOutcome::failed(ApiError::server(400, R"({"error":"invalid_grant"})"))},
      {"code of another case", 400, R"({"error":"Slow_Down"})",
       PollOutcome::failed(ApiError::server(400, R"({"error":"Slow_Down"})"))},
      {"code is a number", 400, R"({"error":5})",
       PollOutcome::failed(ApiError::server(400, R"({"error":5})"))},
      {"code is an object", 400, R"({"error":{"code":"slow_down"}})",
       PollOutcome::failed(ApiError::server(400, R"({"error":{"code":"slow_down"}})"))},
      {"JSON that is no object", 400, R"(["slow_down"])",
       PollOutcome::failed(ApiError::server(400, R"(["slow_down"])"))},
      {"empty body", 204, "", PollOutcome::failed(ApiError::server(204, ""))},
      {"long body cut", 500, std::string(301, 'x'),
       PollOutcome::failed(ApiError::server(500, std::string(300, 'x')))},
      {"invalid UTF-8 replaced", 502,
       "a\xFF"
       "b",
       PollOutcome::failed(ApiError::server(502,
                                            "a\xEF\xBF\xBD"
                                            "b"))},
  };
  // A 200 body is read only as a link, so a missing field or an error object is a decode failure.
  // On any other status, the body's error string picks the outcome whatever the status, matched
  // exactly and case-sensitively. An unknown code, a non-string error, JSON that is not an object,
  // or no JSON gives a server error that keeps the body. That body is cut to 300 characters, and
  // invalid bytes are replaced by U+FFFD.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_poll(c.status, c.body), c.expected);
  }
  // A 401 without JSON is a server error, so its text keeps the body instead of the unauthorized
  // wording.
  EXPECT_EQ(api_error_text(*classify_poll(401, "nope").error), "server error 401: nope");
}

TEST_F(DeviceTest, PollSendsTheCodeAndFollowsTheSignIn) {
  auto started = start();
  ASSERT_TRUE(started);
  // Before approval the service answers pending.
  EXPECT_EQ(poll(started->device_code), PollOutcome::of(Kind::pending));

  auto req = last(Route::device_poll);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/device/poll");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header_count("authorization"), 0u);
  // The poll body carries only the device code.
  EXPECT_EQ(req.body, R"({"device_code":")" + started->device_code + R"("})");

  // With the key limit on, an approved session reports key_limit instead of linking. Once it is
  // cleared, the next poll on the same code links, so key_limit does not end the session.
  svc_.set_key_limit(true);
  ASSERT_TRUE(svc_.approve(started->user_code));
  EXPECT_EQ(poll(started->device_code), PollOutcome::of(Kind::key_limit));
  svc_.set_key_limit(false);
  auto done = poll(started->device_code);
  ASSERT_EQ(done.kind, Kind::linked) << (done.error ? api_error_text(*done.error) : "");
  // The key handed back must be the one the dev service last issued.
  EXPECT_EQ(done.linked->api_key, svc_.last_issued_key());
  EXPECT_EQ(done.linked->account.email_masked, "d***@example.com");
}

TEST_F(DeviceTest, PollOutcomesOfTheService) {
  auto denied = start();
  ASSERT_TRUE(denied);
  ASSERT_TRUE(svc_.deny(denied->user_code));
  EXPECT_EQ(poll(denied->device_code), PollOutcome::of(Kind::denied));

  // set_device with a fresh config holding a 3600-second interval, followed by an immediate poll,
  // yields slow_down.
  dev::DeviceConfig slow;
  slow.interval = 3600;
  svc_.set_device(slow);
  auto fast = start();
  ASSERT_TRUE(fast);
  EXPECT_EQ(poll(fast->device_code), PollOutcome::of(Kind::slow_down));

  dev::DeviceConfig expiring;
  // A zero lifetime makes the session expired by its first poll.
  expiring.expires_in = 0;
  svc_.set_device(expiring);
  auto expired = start();
  ASSERT_TRUE(expired);
  EXPECT_EQ(poll(expired->device_code), PollOutcome::of(Kind::expired));

  // The service answers an unknown code with a 400 that carries no recognised code, so it
  // classifies as a server failure.
  auto unknown = poll("no-such-code");
  ASSERT_EQ(unknown.kind, Kind::failed);
  EXPECT_EQ(unknown.error->kind, ApiError::Kind::server);
  EXPECT_EQ(unknown.error->status, 400);
}

TEST_F(DeviceTest, PollFailuresAreNetworkOrServer) {
  // A 200 body that breaks off mid-JSON is a decode failure, like a malformed link.
  answer(Route::device_poll, 200, "{\"api_key\":");
  auto truncated = poll("c");
  ASSERT_EQ(truncated.kind, Kind::failed);
  EXPECT_EQ(api_error_text(*truncated.error), "network error: error decoding response body");

  // A failing answer whose body breaks off has no code: Server with no body.
  answer(Route::device_poll, 400, R"({"error":"authorization_pending"})",
         dev::Fault::Cut::break_half);
  EXPECT_EQ(poll("c"), PollOutcome::failed(ApiError::server(400, "")));

  // A refused connection is a network error whose text, taken from the client, is not empty.
  svc_.set_refuse(true);
  auto refused = poll("c");
  ASSERT_EQ(refused.kind, Kind::failed);
  EXPECT_EQ(refused.error->kind, ApiError::Kind::network);
  EXPECT_FALSE(refused.error->text.empty());
}

// Starts a link, which leaves a pooled connection, then has the service close that
// connection without answering the next request to `route`, and sends that request.
asio::awaitable<std::optional<ApiError>> second_request_dropped(http::Client client,
                                                                Endpoints endpoints,
                                                                dev::DevService& svc, Route route) {
  auto started = co_await start_device_link(client, endpoints, "0123abcd");
  if (!started) co_return started.error();
  dev::Fault drop;
  drop.kind = dev::Fault::Kind::drop;
  // The fault is set only after start succeeds, so start itself goes through normally.
  svc.set_fault(route, drop);
  if (route == Route::device_unlink) {
    auto r = co_await unlink_device(client, endpoints, "cv-dev-key");
    // unlink_device returns ApiResult<void>, so success maps to no error, while PollOutcome
    // already holds an optional error.
    co_return r ? std::nullopt : std::optional<ApiError>(r.error());
  }
  co_return (co_await poll_device(client, endpoints, started->device_code)).error;
}

TEST_F(DeviceTest, ARequestOnAReusedConnectionThatClosesIsSentOnce) {
  // The service may have acted on the request that it never answered: no second send.
  for (Route route : {Route::device_poll, Route::device_unlink}) {
    SCOPED_TRACE(dev::route_name(route));
    svc_.clear_faults();
    svc_.reset_records();
    // Faults and records are cleared for each route, so requests_seen counts only this run's
    // request.
    auto error = call([&](const http::Client& client) {
      return second_request_dropped(client, endpoints_, svc_, route);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ApiError::Kind::network) << api_error_text(*error);
    // Exactly one request seen means the client did not resend after the connection closed.
    EXPECT_EQ(svc_.requests_seen(route), 1u);
  }
}

// --- unlink ---

TEST_F(DeviceTest, UnlinkRevokesTheKey) {
  ASSERT_TRUE(unlink("cv-dev-key"));
  auto req = last(Route::device_unlink);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/device/unlink");
  // Unlink sends the key as a bearer token with an empty JSON object body, and the service records
  // that key as revoked.
  EXPECT_EQ(req.header("authorization"), "Bearer cv-dev-key");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(svc_.revoked_keys(), std::vector<std::string>{"cv-dev-key"});

  // A key the service no longer knows is gone already.
  EXPECT_TRUE(unlink("cv-unknown"));
}

TEST_F(DeviceTest, UnlinkFailures) {
  const struct {
    unsigned status;
    std::string text;
  } cases[] = {{404, "server error 404: gone"}, {500, "server error 500: gone"}};
  // An explicit 404 still fails as a server error with its body kept, unlike the unknown key
  // above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    answer(Route::device_unlink, c.status, "gone");
    auto r = unlink("cv-dev-key");
    ASSERT_FALSE(r);
    EXPECT_EQ(api_error_text(r.error()), c.text);
  }
  svc_.set_refuse(true);
  auto refused = unlink("cv-dev-key");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ApiError::Kind::network);
}

}  // namespace
}  // namespace corvane
