/*
 * Runs one health check. check_gateway tries the key against the API host and returns a verdict
 * only when something is wrong. When it returns none, fetch_account reads the account from the
 * site and account_verdict maps that result to a Health. monitor_wait then turns the caller's
 * failure count into the wait before the next cycle.
 */
#include "service/monitor.hpp"

#include <algorithm>

#include "service/service_client.hpp"
#include "shared/json_record.hpp"

namespace corvane {

namespace asio = boost::asio;

Result<Account> parse_account(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return doc.error();
  // balance_unlimited is optional: it is read with get rather than required, so an absent flag
  // leaves it false, while a present flag that is not a bool fails the parse.
  auto rec = json::Record::open(*doc, "struct Account with 3 elements",
                                {"email_masked", "balance_micro", "balance_unlimited"}, 2);
  if (!rec) return rec.error();
  Account a;
  auto email = rec->required(0);
  if (!email) return email.error();
  auto e = json::as_string(**email, "email_masked");
  if (!e) return e.error();
  a.email_masked = std::move(*e);
  auto balance = rec->required(1);
  if (!balance) return balance.error();
  // balance_micro is signed, so a negative balance parses and is then judged as low balance.
  auto b = json::as_i64(**balance, "balance_micro");
  if (!b) return b.error();
  a.balance_micro = *b;
  if (const json::Value* u = rec->get(2)) {
    auto flag = json::as_bool(*u, "balance_unlimited");
    if (!flag) return flag.error();
    a.balance_unlimited = *flag;
  }
  return a;
}

asio::awaitable<std::optional<Health>> check_gateway(http::Client client, Endpoints endpoints,
                                                     std::string api_key) {
  http::Request request;
  request.url = endpoints.api + "/v1/models";
  request.headers.push_back(bearer_header(api_key));
  auto response = co_await client.send(std::move(request));
  // A transport failure keeps the client's own text, without the "network error:" prefix that
  // api_error_text would add.
  if (!response) co_return Health::offline(response.error().text());
  unsigned status = response->status();
  if (status == 401) co_return Health::unlinked();
  if (status < 200 || status > 299) {
    co_return Health::offline("gateway status " + std::to_string(status));
  }
  co_return std::nullopt;
}

asio::awaitable<ApiResult<Account>> fetch_account(http::Client client, Endpoints endpoints,
                                                  std::string api_key) {
  http::Request request;
  request.url = endpoints.site + "/api/device/account";
  request.headers.push_back(bearer_header(api_key));
  auto response = co_await client.send(std::move(request));
  if (!response) co_return from_http_error(response.error());
  if (response->status() < 200 || response->status() > 299) {
    co_return co_await error_from_response(std::move(*response));
  }
  auto text = co_await response->read_all();
  if (!text) co_return from_http_error(text.error());
  auto account = parse_account(*text);
  if (!account) co_return decode_error();
  co_return std::move(*account);
}

Health account_verdict(const ApiResult<Account>& account) {
  if (!account) {
    if (account.error().kind == ApiError::Kind::unauthorized) return Health::unlinked();
    return Health::offline(api_error_text(account.error()));
  }
  // The unlimited flag wins over the amount. For example, a balance of 0 with balance_unlimited
  // true is connected, while 999,999 without the flag is low balance.
  if (account->balance_unlimited || account->balance_micro >= kLowBalanceMicro) {
    return Health::connected(account->balance_micro, account->balance_unlimited);
  }
  return Health::low_balance(account->balance_micro);
}

asio::awaitable<Health> check_health(http::Client client, Endpoints endpoints,
                                     std::string api_key) {
  // The account is fetched only when the gateway accepted the key, so a refused key or an
  // unreachable gateway costs a single request.
  if (auto verdict = co_await check_gateway(client, endpoints, api_key)) co_return *verdict;
  co_return account_verdict(co_await fetch_account(client, endpoints, std::move(api_key)));
}

// For example, 1 failure waits 2 s, 3 failures wait 8 s, 5 failures wait 32 s, and 6 or more wait
// 60 s, since 2^6 = 64 is cut to 60. Capping the power keeps the shift small, so a huge count
// cannot overflow it.
std::chrono::seconds monitor_wait(std::uint32_t failures) {
  if (failures == 0) return std::chrono::seconds(30);
  std::uint32_t power = std::min<std::uint32_t>(failures, 6);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << power, 60));
}

}  // namespace corvane
