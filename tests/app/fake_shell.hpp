/*
 * Stands in for the application's Shell in tests, keeping a log of each kind of call in its own
 * vector behind the single mutex m_. Every recording call notifies cv_, which wait_until and
 * wait_event use to recheck a test's condition soon after the application acts. The public
 * switches make chosen calls fail. The accessors hand back copies, so a test can inspect them
 * while the application keeps calling. Questions are stored with their callbacks until answer()
 * replays one.
 */
#pragma once
// A Shell that records every call, for the application's tests. Thread-safe: the
// application calls it from the run time's threads as well as the test's.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell.hpp"

namespace corvane::testing {

class FakeShell : public Shell {
 public:
  // One emit call: the event name and the JSON text it carried, kept in arrival order.
  struct Event {
    std::string name;
    std::string payload;
  };

  // Every directory the shell reports lies under root, so a test's files stay inside its own
  // folder.
  explicit FakeShell(std::filesystem::path root) : root_(std::move(root)) {}

  // --- Shell ---
  Result<void> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lk(m_);
    // Recorded even when nobody waits for it; events(name) filters this log later.
    events_.push_back({std::string(event), std::move(payload_json)});
    cv_.notify_all();
    return {};
  }
  bool has_main_window() override {
    std::lock_guard lk(m_);
    return window_exists;
  }
  Result<void> show_window() override { return window_call("show"); }
  Result<void> unminimize_window() override { return window_call("unminimize"); }
  Result<void> focus_window() override { return window_call("focus"); }
  Result<void> hide_window() override { return window_call("hide"); }
  bool has_app_icon() override {
    std::lock_guard lk(m_);
    return app_icon;
  }
  // With tray_error set, the call fails and neither the menu nor the tray is recorded, so a later
  // set_tray_menu fails too.
  Result<void> create_tray(const TrayMenu& menu) override {
    std::lock_guard lk(m_);
    if (tray_error) return make_error(ErrorKind::other, *tray_error);
    tray_created_ = true;
    menus_.push_back(menu);
    return {};
  }
  // Fails until a create_tray has succeeded; each accepted menu is appended, so menus() shows the
  // whole sequence.
  Result<void> set_tray_menu(const TrayMenu& menu) override {
    std::lock_guard lk(m_);
    if (!tray_created_) return make_error(ErrorKind::other, "no tray icon");
    menus_.push_back(menu);
    return {};
  }
  Result<void> open_url(const std::string& url) override {
    std::lock_guard lk(m_);
    // The address is logged before open_error is checked, so a failed open still appears in
    // urls().
    urls_.push_back(url);
    cv_.notify_all();
    if (open_error) return make_error(ErrorKind::other, *open_error);
    return {};
  }
  void exit(int code) override {
    std::lock_guard lk(m_);
    exits_.push_back(code);
    cv_.notify_all();
  }
  bool asks_questions() override {
    std::lock_guard lk(m_);
    return asks;
  }
  // The callback is kept at the same index as its question, so answer(n) replies to
  // questions()[n].
  void ask(const Question& question, std::function<void(QuestionAnswer)> answered) override {
    std::lock_guard lk(m_);
    questions_.push_back(question);
    answers_.push_back(std::move(answered));
    cv_.notify_all();
  }
  Result<std::filesystem::path> data_dir() override {
    // Only data_dir can be made to fail; the other directory calls always return paths under
    // root_.
    if (data_dir_error) return make_error(ErrorKind::io, *data_dir_error);
    return root_ / "roaming" / "ai.corvane.connect";
  }
  Result<std::filesystem::path> home_dir() override { return root_ / "home"; }
  std::optional<std::filesystem::path> local_data_dir() override { return root_ / "local"; }
  std::optional<std::filesystem::path> roaming_data_dir() override { return root_ / "roaming"; }

  // --- switches (set before the calls they affect) ---
  bool window_exists = true;
  bool app_icon = true;
  std::optional<std::string> tray_error;
  std::optional<std::string> open_error;
  std::optional<std::string> window_error;
  std::optional<std::string> data_dir_error;
  bool asks = false;  // a shell without the page: it asks the questions itself

  // --- what was asked ---
  std::vector<Event> events() const {
    std::lock_guard lk(m_);
    return events_;
  }
  std::vector<Event> events(const std::string& name) const {
    std::lock_guard lk(m_);
    std::vector<Event> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::vector<std::string> window_calls() const {
    std::lock_guard lk(m_);
    return window_calls_;
  }
  std::vector<TrayMenu> menus() const {
    std::lock_guard lk(m_);
    return menus_;
  }
  std::optional<TrayMenu> last_menu() const {
    std::lock_guard lk(m_);
    if (menus_.empty()) return std::nullopt;
    return menus_.back();
  }
  std::vector<std::string> urls() const {
    std::lock_guard lk(m_);
    return urls_;
  }
  std::vector<int> exits() const {
    std::lock_guard lk(m_);
    return exits_;
  }
  std::vector<Question> questions() const {
    std::lock_guard lk(m_);
    return questions_;
  }
  // Answers the n-th question (0-based) as the user would, on the calling thread.
  void answer(std::size_t n, QuestionAnswer answer) {
    std::function<void(QuestionAnswer)> answered;
    {
      std::lock_guard lk(m_);
      // at() throws std::out_of_range for a question that was never asked. The callback is moved
      // out under the lock and run after it is released, so it can call back into this shell
      // without deadlocking on m_.
      answered = std::move(answers_.at(n));
    }
    answered(answer);
  }
  // Menus and the tray-created flag are kept, so last_menu() still reports the menu from before
  // the clear.
  void clear() {
    std::lock_guard lk(m_);
    questions_.clear();
    answers_.clear();
    events_.clear();
    window_calls_.clear();
    urls_.clear();
    exits_.clear();
  }

  // Waits until pred() holds or the time is up; pred may look at anything (it is
  // checked after every recorded call and every few milliseconds).
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // pred runs without m_ held, because the accessors it usually calls take m_ themselves. With a
    // zero timeout, pred is checked once and false comes back if it fails.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lk(m_);
      cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
  }
  // Waits for the n-th event of that name (1-based).
  bool wait_event(const std::string& name, std::size_t n = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // n counts matching events so far: n = 2 is met once events(name) holds at least two entries.
    return wait_until([&] { return events(name).size() >= n; }, timeout);
  }

 private:
  Result<void> window_call(const char* what) {
    std::lock_guard lk(m_);
    window_calls_.push_back(what);
    cv_.notify_all();
    // A missing window is checked first, so it wins over window_error; either way the call was
    // already logged.
    if (!window_exists) return make_error(ErrorKind::other, "the window is gone");
    if (window_error) return make_error(ErrorKind::other, *window_error);
    return {};
  }

  std::filesystem::path root_;
  // Mutable so the const accessors can lock it.
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> window_calls_;
  std::vector<TrayMenu> menus_;
  std::vector<std::string> urls_;
  std::vector<int> exits_;
  std::vector<Question> questions_;
  std::vector<std::function<void(QuestionAnswer)>> answers_;
  // Set by the first successful create_tray and never reset, not even by clear().
  bool tray_created_ = false;
};

}  // namespace corvane::testing
