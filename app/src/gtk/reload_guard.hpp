#pragma once
// Whether the page is loaded again after its web process ended. A process that ends
// now and then (a crash in a graphics driver, the memory limit) is replaced and the
// page rebuilds itself from a fresh snapshot, as at start. One that keeps ending soon
// after each load would only spin: after kLimit ends within kWindow the page is left
// as it is, and the program (relay, tray) runs on.

#include <chrono>
#include <cstddef>
#include <deque>

namespace corvane::gtk {

class ReloadGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLimit = 3;
  static constexpr Clock::duration kWindow = std::chrono::seconds(30);

  // Counts one end of the web process at `now`; true when the page is to be loaded
  // again, false from the kLimit-th end within kWindow on.
  bool should_reload(Clock::time_point now) {
    if (given_up_) return false;
    ends_.push_back(now);
    while (!ends_.empty() && now - ends_.front() >= kWindow) ends_.pop_front();
    if (ends_.size() >= kLimit) given_up_ = true;
    return !given_up_;
  }
  bool given_up() const { return given_up_; }

 private:
  std::deque<Clock::time_point> ends_;
  bool given_up_ = false;
};

}  // namespace corvane::gtk
