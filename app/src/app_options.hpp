#pragma once
// The application's settings that are not the user's: the built-in service addresses,
// the run time's size, the time-outs and pauses. The defaults are the production
// values; tests shorten the waits and point the addresses at a local service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "relay/http_client.hpp"
#include "relay/relay.hpp"
#include "service/monitor.hpp"
#include "service/service.hpp"
#include "service/service_client.hpp"

namespace corvane {

struct AppOptions {
  // The service's addresses when CORVANE_CONNECT_SITE / CORVANE_CONNECT_API do not
  // override them.
  std::string default_site{kDefaultSite};
  std::string default_api{kDefaultApi};

  // The application's HTTP client (service calls) and the relay's settings.
  http::ClientConfig client = app_client_config();
  RelayOptions relay{};

  // Threads running the shared io_context, and those of the blocking pool (key store
  // and delete).
  unsigned threads = 4;
  unsigned blocking_threads = 2;

  // The device-code poll: one second of the service's `interval` and `expires_in`, and
  // what each "slow_down" adds to the pause.
  std::chrono::milliseconds link_second{1000};
  std::chrono::milliseconds slow_down_step{5000};

  // The monitor: the wait after a verdict, from the failure count as it then stands,
  // and the wait while no key is stored.
  std::function<std::chrono::milliseconds(std::uint32_t failures)> monitor_wait =
      [](std::uint32_t failures) {
        return std::chrono::milliseconds(corvane::monitor_wait(failures));
      };
  std::chrono::milliseconds no_key_wait{kNoKeyWait};
};

}  // namespace corvane
