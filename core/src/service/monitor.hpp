#pragma once
// One cycle of the health monitor: does the key work at the gateway, and what is the
// account's balance. The loop around it (the App lock, the failure count, the event,
// the waits) belongs to the application; the pieces here are plain functions of the
// client, the endpoints and the key.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/http_client.hpp"
#include "service/service.hpp"
#include "shared/health.hpp"
#include "shared/lib.hpp"

namespace corvane {

// The body of the account query.
struct Account {
  std::string email_masked;
  std::int64_t balance_micro = 0;
  bool balance_unlimited = false;  // absent: false
  bool operator==(const Account&) const = default;
};

[[nodiscard]] Result<Account> parse_account(std::string_view body);

// One dollar: a balance from here on (or an unlimited account) is connected.
inline constexpr std::int64_t kLowBalanceMicro = 1'000'000;

// The requests take their arguments by value (the client is a shared handle), so a
// request started as a task of its own owns everything it uses.
// GET api/v1/models with the key. nullopt when the gateway accepts the key (the body
// is not read); otherwise the cycle's verdict: unlinked for 401, offline with the
// client's own text for a transport failure, offline "gateway status N" for any other
// failing status.
boost::asio::awaitable<std::optional<Health>> check_gateway(http::Client client,
                                                            Endpoints endpoints,
                                                            std::string api_key);

// GET site/api/device/account with the key.
boost::asio::awaitable<ApiResult<Account>> fetch_account(http::Client client, Endpoints endpoints,
                                                         std::string api_key);

// The verdict of the account query: Unauthorized is unlinked, any other error offline
// with its text, an unlimited account or one with at least a dollar connected, any
// other account low balance.
Health account_verdict(const ApiResult<Account>& account);

// Both checks in order: the gateway's verdict when it gives one, else the account's.
boost::asio::awaitable<Health> check_health(http::Client client, Endpoints endpoints,
                                            std::string api_key);

// The wait after a verdict, from the failure count as it then stands: 30 s with no
// failures, else 2^count seconds with the power capped at 6 and the wait at 60 s.
std::chrono::seconds monitor_wait(std::uint32_t failures);

// The wait when no key is stored.
inline constexpr std::chrono::seconds kNoKeyWait{3600};

}  // namespace corvane
