#pragma once
// A dev service on loopback and the application client, for the service call tests.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <ostream>
#include <string>
#include <utility>

#include "dev_service.hpp"
#include "net_support.hpp"
#include "relay/http_client.hpp"
#include "service/service.hpp"
#include "service/service_client.hpp"
#include "shared/health.hpp"

namespace corvane {

// Readable failures in test output.
inline void PrintTo(const ApiError& e, std::ostream* os) {
  *os << api_error_text(e);
}
inline void PrintTo(const Health& h, std::ostream* os) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  write_health(j, h);
  *os << j.dump();
}

}  // namespace corvane

namespace corvane::testing {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.start();
    endpoints_ = Endpoints::from(svc_.site_url(), svc_.api_url());
    config_ = app_client_config();
    // Hermetic: a proxy from the test's environment must not see loopback requests.
    config_.proxy_from_environment = false;
  }

  // Runs f(client) with a fresh application client to its end.
  template <class F>
  auto call(F f) {
    using Awaitable = decltype(f(std::declval<const http::Client&>()));
    using R = typename Awaitable::value_type;
    return run_coro([&](boost::asio::any_io_executor ex) -> boost::asio::awaitable<R> {
      auto client = http::Client::create(ex, config_);
      if (!client) throw std::runtime_error(client.error().text());
      co_return co_await f(*client);
    });
  }

  // The dev service answers `route` with `status` and `body`.
  void answer(dev::Route route, unsigned status, std::string body,
              dev::Fault::Cut cut = dev::Fault::Cut::none) {
    dev::Fault f;
    f.kind = dev::Fault::Kind::status;
    f.status = status;
    f.body = std::move(body);
    f.content_type = "text/plain";
    f.cut = cut;
    svc_.set_fault(route, f);
  }

  dev::RecordedRequest last(dev::Route route) {
    auto r = svc_.last_request(route);
    EXPECT_TRUE(r) << "no request arrived";
    return r ? *r : dev::RecordedRequest{};
  }

  dev::DevService svc_;
  Endpoints endpoints_;
  http::ClientConfig config_;
};

// 300 characters of two bytes each, 600 bytes; 301 ASCII characters.
inline std::string two_byte_chars(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "\xC3\xA9";
  return s;
}

}  // namespace corvane::testing
