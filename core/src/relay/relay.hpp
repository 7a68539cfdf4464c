#pragma once
// The loopback relay: an HTTP/1 server on 127.0.0.1 to which the coding tools send
// their model requests; each admitted request is forwarded to the service's API host
// with the account's API key (see relay_request.hpp for the road of one request).

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "relay/http_client.hpp"
#include "shared/lib.hpp"

namespace corvane {

// Timings of the relay; tests shorten them.
struct RelayOptions {
  http::ClientConfig client = http::ClientConfig::relay();
  // Wait before the second send after a connect failure; doubled before the third.
  std::chrono::milliseconds retry_delay{500};
  // Time a request head that has begun to arrive has to arrive whole. A connection
  // with no byte of a next request waits without limit.
  std::chrono::milliseconds head_timeout{30000};
  // Pause of the accept loop when the process or the system is out of descriptors.
  std::chrono::milliseconds accept_pause{100};
};

// Shared by the Relay handle, the accept loop, every connection and every request.
struct RelayShared {
  RelayShared(std::string token, std::string upstream_base, http::Client http_client,
              RelayOptions opts)
      : local_token(std::move(token)),
        upstream(std::move(upstream_base)),
        client(std::move(http_client)),
        options(std::move(opts)) {}

  const std::string local_token;
  const std::string upstream;  // the API base without trailing "/"
  const http::Client client;
  const RelayOptions options;
  std::shared_mutex api_key_lock;
  std::optional<std::string> api_key;  // guarded by api_key_lock
  std::atomic<std::uint64_t> last_used{0};
};

namespace detail {
struct RelayListener;
}

// The handle of the running relay. Dropping it stops the accept loop: new connections
// are refused, connections already accepted finish by themselves.
class Relay {
 public:
  Relay(Relay&&) noexcept = default;
  Relay& operator=(Relay&&) noexcept;
  ~Relay();

  std::uint16_t port() const { return port_; }
  RelayShared& shared() const { return *shared_; }
  const std::shared_ptr<RelayShared>& shared_ref() const { return shared_; }

 private:
  friend Result<Relay> start_relay(boost::asio::any_io_executor, std::string, std::string_view,
                                   std::uint16_t, RelayOptions);
  Relay() = default;
  void stop();

  std::shared_ptr<detail::RelayListener> shutdown_;  // the stop signal's sending end
  std::shared_ptr<RelayShared> shared_;
  std::uint16_t port_ = 0;
};

// Listens on 127.0.0.1:`port` (port 0 when that fails) and starts the accept loop on
// `executor`. Fails with the I/O error of the second bind.
[[nodiscard]] Result<Relay> start_relay(boost::asio::any_io_executor executor,
                                        std::string local_token, std::string_view api_base,
                                        std::uint16_t port, RelayOptions options = {});

// Replaces the API key (none: not linked).
void set_api_key(RelayShared& shared, std::optional<std::string> key);

// A request with the right local token came in during the last 30 minutes.
bool used_recently(const Relay& relay);

// Unix seconds now; 0 when the clock reads before 1970.
std::uint64_t unix_now();

// Initialises the TLS layer once per process; later calls do nothing.
void install_crypto_provider();

namespace detail {
// The answer of used_recently for a given stamp and clock.
bool used_recently_at(std::uint64_t last_used, std::uint64_t now);
// Unix seconds of a CLOCK_REALTIME reading; 0 before 1970.
std::uint64_t unix_seconds(std::int64_t seconds);
// Unix seconds of a Windows system time (100-ns intervals since 1601); 0 before 1970.
std::uint64_t unix_seconds_from_filetime(std::uint64_t intervals);
// Whether an accept that failed with this system error (errno, or a Windows or Winsock
// error) waits a moment before the next try: the process or the system is out of
// descriptors, buffers or memory, and trying again at once would only spin.
bool accept_pauses_for(int error);
}  // namespace detail

}  // namespace corvane
