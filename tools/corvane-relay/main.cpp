// corvane-relay: the loopback relay on its own, for benchmarks and manual checks.
//
//   CORVANE_RELAY_KEY=<api key> corvane-relay --token T --upstream URL [--port N]
//                                             [--port-file F] [--threads N]
//
// The API key comes from the environment only: a flag would show it to every user
// of the machine in the process list. Runs until SIGINT or SIGTERM (on Windows: Ctrl+C).
// The same program is built for Windows as corvane-relay.exe.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/relay.hpp"
#include "shared/lib.hpp"

namespace {

[[noreturn]] void usage(std::string_view why) {
  std::cerr << "corvane-relay: " << why << "\n"
            << "usage: CORVANE_RELAY_KEY=<key> corvane-relay --token T --upstream URL "
               "[--port N] [--port-file F] [--threads N]\n";
  std::exit(2);
}

long number(std::string_view flag, const char* text, long max) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < 0 || v > max) usage(std::string(flag) + ": bad number");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> token, upstream;
  std::string port_file;
  long port = 0;
  long threads = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--token") {
      token = value();
    } else if (a == "--upstream") {
      upstream = value();
    } else if (a == "--port") {
      port = number(a, value(), 65535);
    } else if (a == "--port-file") {
      port_file = value();
    } else if (a == "--threads") {
      threads = number(a, value(), 256);
      if (threads == 0) threads = 1;
    } else {
      usage("unknown argument " + std::string(a));
    }
  }
  if (!token || token->empty()) usage("--token is required");
  if (!upstream) usage("--upstream is required");

  boost::asio::io_context io;
  auto relay =
      corvane::start_relay(io.get_executor(), *token, *upstream, static_cast<std::uint16_t>(port));
  if (!relay) {
    std::cerr << "corvane-relay: cannot listen: " << relay.error().message << "\n";
    return 1;
  }
  const char* key = std::getenv("CORVANE_RELAY_KEY");
  if (key != nullptr && *key != '\0') {
    corvane::set_api_key(relay->shared(), std::string(key));
  } else {
    std::cerr << "corvane-relay: CORVANE_RELAY_KEY is not set; requests get not_linked\n";
  }
  if (!port_file.empty()) {
    auto w = corvane::write_atomic(port_file, std::to_string(relay->port()) + "\n");
    if (!w) {
      std::cerr << "corvane-relay: cannot write the port file: " << w.error().message << "\n";
      return 1;
    }
  }
  std::cout << "corvane-relay listening on 127.0.0.1:" << relay->port() << std::endl;

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  std::vector<std::thread> pool;
  for (long i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
