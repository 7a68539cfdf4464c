/*
 * Tests the health monitor: the gateway check against the models route, the account query and its
 * record reader, account_verdict, one full check_health cycle, and the back-off of monitor_wait.
 * check_gateway gives no value when the gateway accepts the key, and a Health verdict otherwise.
 * check_health runs the gateway check first and queries the account only when it passes, then
 * turns the account result into a verdict. set_account sets the dev service's balance and
 * unlimited flag before a query.
 */
#include "service/monitor.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "service_support.hpp"

namespace corvane {
namespace {

using dev::Route;

class MonitorTest : public testing::ServiceTest {
 protected:
  // nullopt means the gateway accepted the key and the cycle may go on.
  std::optional<Health> gateway(std::string key = "cv-dev-key") {
    return call([&](const http::Client& c) { return check_gateway(c, endpoints_, key); });
  }
  ApiResult<Account> account(std::string key = "cv-dev-key") {
    return call([&](const http::Client& c) { return fetch_account(c, endpoints_, key); });
  }
  Health health(std::string key = "cv-dev-key") {
    return call([&](const http::Client& c) { return check_health(c, endpoints_, key); });
  }
  void set_account(std::int64_t balance, std::optional<bool> unlimited) {
    dev::AccountConfig a;
    a.balance_micro = balance;
    a.unlimited = unlimited;
    svc_.set_account(a);
  }
};

TEST_F(MonitorTest, GatewayCheck) {
  EXPECT_EQ(gateway(), std::nullopt);
  auto req = last(Route::models);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v1/models");
  EXPECT_EQ(req.header("authorization"), "Bearer cv-dev-key");

  // A key the gateway refuses gives unlinked. Any other non-success status, even a redirect, is
  // offline with the status in the text.
  EXPECT_EQ(gateway("cv-wrong"), Health::unlinked());
  answer(Route::models, 503, "down");
  EXPECT_EQ(gateway(), Health::offline("gateway status 503"));
  answer(Route::models, 302, "");
  EXPECT_EQ(gateway(), Health::offline("gateway status 302"));

  // A transport failure keeps the client's own text, with no prefix.
  svc_.set_refuse(true);
  auto refused = gateway();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->state, Health::State::offline);
  EXPECT_FALSE(refused->error.empty());
  // rfind with position 0 tests for a prefix, so the error must not start with api_error_text's
  // "network error" wording.
  EXPECT_EQ(refused->error.rfind("network error", 0), std::string::npos) << refused->error;
}

TEST_F(MonitorTest, AccountQuery) {
  set_account(1'500'000, true);
  auto a = account();
  ASSERT_TRUE(a) << api_error_text(a.error());
  EXPECT_EQ(*a, (Account{"d***@example.com", 1'500'000, true}));
  auto req = last(Route::device_account);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/device/account");
  EXPECT_EQ(req.header("authorization"), "Bearer cv-dev-key");

  // An unset unlimited flag reads as false, and a negative balance is accepted.
  set_account(-3, std::nullopt);
  a = account();
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->balance_unlimited);
  EXPECT_EQ(a->balance_micro, -3);

  EXPECT_EQ(account("cv-wrong").error(), ApiError::unauthorized());
  answer(Route::device_account, 500, "oops");
  EXPECT_EQ(account().error(), ApiError::server(500, "oops"));
  answer(Route::device_account, 200, R"({"email_masked":"e"})");
  // An account record without a balance is a decode failure.
  EXPECT_EQ(account().error(), ApiError::network("error decoding response body"));
}

TEST(AccountRecord, Reading) {
  // The array form holds the email, then the balance, and the flag defaults to false. Unknown keys
  // such as x are ignored in object form.
  auto arr = parse_account(R"(["e",5])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (Account{"e", 5, false}));
  auto full =
      parse_account(R"({"balance_unlimited":true,"balance_micro":0,"email_masked":"e","x":[]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (Account{"e", 0, true}));
  // Rejected are a missing field, a fractional balance, a balance one past the int64 maximum, a
  // null or numeric flag, an array too short or too long, and trailing data after the object.
  for (const char* bad :
       {R"({"balance_micro":1})", R"({"email_masked":"e"})",
        R"({"email_masked":"e","balance_micro":1.0})",
        R"({"email_masked":"e","balance_micro":9223372036854775808})",
        R"({"email_masked":"e","balance_micro":1,"balance_unlimited":null})",
        R"({"email_masked":"e","balance_micro":1,"balance_unlimited":1})", R"(["e"])",
        R"(["e",1,false,4])", R"({"email_masked":"e","balance_micro":1} 1)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_account(bad));
  }
}

TEST(AccountVerdict, Table) {
  const struct {
    const char* name;
    ApiResult<Account> account;
    Health verdict;
  } cases[] = {
      {"one dollar", Account{"e", 1'000'000, false}, Health::connected(1'000'000, false)},
      {"a micro-dollar short", Account{"e", 999'999, false}, Health::low_balance(999'999)},
      {"negative", Account{"e", -1, false}, Health::low_balance(-1)},
      {"negative but unlimited", Account{"e", -1, true}, Health::connected(-1, true)},
      {"unlimited at zero", Account{"e", 0, true}, Health::connected(0, true)},
      {"most negative", Account{"e", std::numeric_limits<std::int64_t>::min(), false},
       Health::low_balance(std::numeric_limits<std::int64_t>::min())},
      {"refused key", ApiError::unauthorized(), Health::unlinked()},
      {"server", ApiError::server(500, "x"), Health::offline("server error 500: x")},
      {"network", ApiError::network("error decoding response body"),
       Health::offline("network error: error decoding response body")},
  };
  // The threshold is 1'000'000 micro: at it the account is connected, and one micro below is low
  // balance. An unlimited account is connected whatever its balance, even the most negative. A
  // refused key is unlinked, and other errors are offline with the api_error_text wording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account_verdict(c.account), c.verdict);
  }
}

TEST_F(MonitorTest, OneCycle) {
  set_account(999'999, false);
  EXPECT_EQ(health(), Health::low_balance(999'999));
  set_account(0, true);
  EXPECT_EQ(health(), Health::connected(0, true));

  // The gateway's refusal ends the cycle before the account query.
  svc_.reset_records();
  EXPECT_EQ(health("cv-wrong"), Health::unlinked());
  // No account request after reset_records proves the cycle stopped at the gateway.
  EXPECT_EQ(svc_.requests_seen(Route::device_account), 0u);

  answer(Route::device_account, 401, "");
  // A 401 on the account query also gives unlinked, even though the gateway accepted the key.
  EXPECT_EQ(health(), Health::unlinked());
  answer(Route::models, 502, "");
  EXPECT_EQ(health(), Health::offline("gateway status 502"));
}

TEST(MonitorWait, BackOff) {
  using std::chrono::seconds;
  // With no failures the wait is 30 s. From the first failure the wait doubles from 2 s and is
  // capped at 60 s, so the sixth, at 64, already hits the cap. The largest counter must also land
  // on the cap without overflowing.
  EXPECT_EQ(monitor_wait(0), seconds(30));
  const std::int64_t seven[] = {2, 4, 8, 16, 32, 60, 60};
  for (std::uint32_t n = 1; n <= 7; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(monitor_wait(n), seconds(seven[n - 1]));
  }
  EXPECT_EQ(monitor_wait(std::numeric_limits<std::uint32_t>::max()), seconds(60));
}

}  // namespace
}  // namespace corvane
