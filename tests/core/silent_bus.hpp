#pragma once
// A socket in place of the session bus that takes a connection and never says a
// word, or never even takes it: a bus that does not answer.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class SilentBus {
 public:
  SilentBus(const std::filesystem::path& path, bool accept) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    if (accept) {
      thread_ = std::thread([this] {
        for (;;) {
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;
          held_.push_back(c);
        }
      });
    }
    address_ = "unix:path=" + path.string();
  }
  ~SilentBus() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::vector<int> held_;
  std::string address_;
};

}  // namespace corvane::testing
