/*
 * Sends one request to a loopback port and collects every byte read until a read reports an error,
 * such as the peer closing.
 */
#include "app_fixture.hpp"

#include <boost/asio.hpp>

namespace corvane::testing {

std::string raw_request(std::uint16_t port, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect failed: " + ec.message();
  asio::write(s, asio::buffer(request), ec);
  std::string out;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    // Appended before the error check, so data that arrives along with end of file is kept.
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

}  // namespace corvane::testing
