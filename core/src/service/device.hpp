#pragma once
// Device-code linking and unlinking as requests to the service's web site: the start
// and one poll with the poll's classification, the unlink request, and the records
// and JSON forms they use. The commands and the poll task that hold the App lock
// call these.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "relay/http_client.hpp"
#include "service/service.hpp"
#include "shared/lib.hpp"

namespace corvane {

// The answer to the device-code start; also what link_start gives the page.
struct Started {
  std::string device_code;
  std::string user_code;
  std::string verification_url;
  std::uint64_t interval = 0;    // seconds before each poll
  std::uint64_t expires_in = 0;  // seconds from the start of polling
  bool operator==(const Started&) const = default;
};

struct AccountRef {
  std::string email_masked;
  bool operator==(const AccountRef&) const = default;
};

// The poll answer that completes a link.
struct Linked {
  std::string api_key;
  std::int64_t key_id = 0;
  std::string key_prefix;
  AccountRef account;
  bool operator==(const Linked&) const = default;
};

[[nodiscard]] Result<Started> parse_started(std::string_view body);
[[nodiscard]] Result<Linked> parse_linked(std::string_view body);

// {"device_code", "user_code", "verification_url", "interval", "expires_in"}
nlohmann::ordered_json started_to_json(const Started& started);

// The payload of the "link" event: "linked", "key_limit", "network", "denied" or
// "expired"; `detail` is the error text of "network" and none otherwise.
struct LinkEvent {
  std::string status;
  std::optional<std::string> detail;
  bool operator==(const LinkEvent&) const = default;
};
nlohmann::ordered_json link_event_to_json(const LinkEvent& event);

// What one poll came to.
struct PollOutcome {
  enum class Kind { linked, pending, slow_down, denied, expired, key_limit, failed };
  Kind kind = Kind::failed;
  std::optional<Linked> linked;   // linked
  std::optional<ApiError> error;  // failed

  static PollOutcome of(Kind kind) { return {kind, std::nullopt, std::nullopt}; }
  static PollOutcome failed(ApiError e) { return {Kind::failed, std::nullopt, std::move(e)}; }
  bool operator==(const PollOutcome&) const = default;
};

// The answer to a poll whose body was read: 200 is a link (or a decoding failure);
// any other status is judged by the string under "error" alone, 401 included, and
// without a known code it is Server with the status and 300 characters of the body.
PollOutcome classify_poll(unsigned status, std::string_view body);

// The name a device is listed under: the computer's name cut to 60 characters,
// "Computer" when that is empty.
std::string device_name(std::string_view computer_name);

// {"install_id", "device_name", "os", "app_version"}, compact.
std::string device_start_body(std::string_view install_id, std::string_view device_name,
                              std::string_view os);

// The requests take their arguments by value (the client is a shared handle), so a
// request started as a task of its own owns everything it uses.
// POST site/api/device/start with this computer's name and OS.
boost::asio::awaitable<ApiResult<Started>> start_device_link(http::Client client,
                                                             Endpoints endpoints,
                                                             std::string install_id);

// POST site/api/device/poll, classified.
boost::asio::awaitable<PollOutcome> poll_device(http::Client client, Endpoints endpoints,
                                                std::string device_code);

// POST site/api/device/unlink with the key: 200 and 401 are success (the key is gone
// either way); the body is not read.
boost::asio::awaitable<ApiResult<void>> unlink_device(http::Client client, Endpoints endpoints,
                                                      std::string api_key);

}  // namespace corvane
