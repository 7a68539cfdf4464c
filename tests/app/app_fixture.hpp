#pragma once
// A hermetic application for the tests: temporary home and data folders, an in-memory
// credential store, the dev service in-process as the site and the API host, the fake
// shell, short waits.

#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_options.hpp"
#include "application.hpp"
#include "application_impl.hpp"
#include "dev_service.hpp"
#include "fake_shell.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "state/state.hpp"
#include "tools/connect.hpp"
#include "tools/shellenv.hpp"

namespace corvane::testing {

namespace fs = std::filesystem;

inline void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // The C run time's copy, which getenv reads, and the process's own, which children
  // and the system calls see.
  _putenv_s(name, value ? value->c_str() : "");
  const std::u16string n = utf8_to_utf16(name);
  const std::u16string v = value ? utf8_to_utf16(*value) : std::u16string();
  ::SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(n.c_str()),
                            value ? reinterpret_cast<const wchar_t*>(v.c_str()) : nullptr);
#else
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
#endif
}

// Sets process variables for the scope of one test.
class EnvScope {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    set_env(name, value);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      set_env(it->first.c_str(), it->second);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Reply {
  bool ok = false;
  std::string text;
  nlohmann::json json() const { return nlohmann::json::parse(text); }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("corvane-app-" + random_hex(8));
    fs::create_directories(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
    env_.set("HOME", (root_ / "home").string());
    env_.set("XDG_CONFIG_HOME", (root_ / "home" / ".config").string());
    env_.set("XDG_DATA_HOME", (root_ / "local").string());
    env_.set("PATH", (root_ / "bin").string());
    env_.set("CORVANE_CONNECT_SITE", std::nullopt);
    env_.set("CORVANE_CONNECT_API", std::nullopt);
    for (const char* v : {"CODEX_HOME", "HERMES_HOME", "http_proxy", "https_proxy", "HTTP_PROXY",
                          "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      env_.set(v, std::nullopt);
    store_ = std::make_shared<platform::MemoryCredentialStore>();
    platform::set_default_credential_store(store_);
    userenv_ = std::make_shared<MemoryUserEnvironment>();
    set_default_user_environment(userenv_);

    svc_ = std::make_unique<dev::DevService>(service_config());
    svc_->start();

    options_.default_site = svc_->site_url();
    options_.default_api = svc_->api_url();
    options_.client.proxy_from_environment = false;
    options_.client.connect_timeout = std::chrono::seconds(3);
    options_.client.total_timeout = std::chrono::seconds(5);
    options_.relay.client.proxy_from_environment = false;
    options_.relay.retry_delay = std::chrono::milliseconds(5);
    options_.link_second = std::chrono::milliseconds(10);
    options_.slow_down_step = std::chrono::milliseconds(50);
    shell_ = std::make_unique<FakeShell>(root_);
  }

  void TearDown() override {
    app_.reset();
    shell_.reset();
    svc_.reset();
    platform::set_default_credential_store(nullptr);
    set_default_user_environment(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  virtual dev::Config service_config() {
    dev::Config c;
    c.device.enforce_interval = false;
    return c;
  }

  fs::path data_dir() const { return root_ / "roaming" / "ai.corvane.connect"; }
  fs::path state_file() const { return data_dir() / "state.json"; }

  // A state on disk before the start, with port 0 unless the test says otherwise.
  State write_state(std::optional<State> s = std::nullopt) {
    State st = s ? *s : first_run_state();
    if (!s) st.relay_port = 0;
    fs::create_directories(data_dir());
    EXPECT_TRUE(save_state(st, data_dir()));
    return st;
  }
  State saved_state() const {
    auto s = read_state(data_dir());
    EXPECT_TRUE(s.has_value());
    return s ? *s : State{};
  }

  // Builds the application and runs the set-up step.
  Result<void> start() {
    app_ = std::make_unique<ApplicationImpl>(*shell_, options_);
    return app_->setup_app();
  }
  void start_ok() {
    if (!fs::exists(state_file())) write_state();
    auto r = start();
    ASSERT_TRUE(r) << r.error().text();
  }
  // A state with a key in the credential store, then the start.
  void start_linked(const std::string& key = "cv-dev-key") {
    ASSERT_TRUE(store_->set_password("corvane-connect", "api-key", key));
    start_ok();
  }

  // One page call, waited for.
  Reply invoke(const std::string& name, const std::string& args = "{}",
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto done = std::make_shared<std::promise<Reply>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    bool handled = app_->handle_invoke(name, args, [done, calls](bool ok, std::string text) {
      if (calls->fetch_add(1) == 0) done->set_value(Reply{ok, std::move(text)});
    });
    EXPECT_TRUE(handled) << name;
    if (!handled) return {};
    auto fut = done->get_future();
    if (fut.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << name << " got no answer";
      return {};
    }
    return fut.get();
  }
  Reply invoke_ok(const std::string& name, const std::string& args = "{}") {
    Reply r = invoke(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    return r;
  }

  // The stored key, as the credential store holds it.
  std::optional<std::string> stored_key() {
    auto k = store_->get_password("corvane-connect", "api-key");
    if (!k) return std::nullopt;
    return *k;
  }

  fs::path root_;
  EnvScope env_;
  std::shared_ptr<platform::MemoryCredentialStore> store_;
  std::shared_ptr<MemoryUserEnvironment> userenv_;
  std::unique_ptr<dev::DevService> svc_;
  AppOptions options_;
  std::unique_ptr<FakeShell> shell_;
  std::unique_ptr<ApplicationImpl> app_;
};

}  // namespace corvane::testing

namespace corvane::testing {

// One HTTP/1.1 request to 127.0.0.1:port, read until the peer closes; the whole answer.
std::string raw_request(std::uint16_t port, const std::string& request);

// A request through the relay with the local token: the answer's status line.
inline std::string relayed_status(std::uint16_t port, const std::string& token) {
  std::string answer =
      raw_request(port, "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            token + "\r\nConnection: close\r\n\r\n");
  return answer.substr(0, answer.find("\r\n"));
}

}  // namespace corvane::testing
