// The monitor loop and unlinking.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app_fixture.hpp"

namespace corvane::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Stands in for the monitor's pause between checks, so tests can see which failure count each
// pause was given and control how long it lasts.
class MonitorTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Every wait is recorded (with the failure count it was asked for) and kept short.
    options_.monitor_wait = [this](std::uint32_t failures) {
      // The hook runs on the monitor's thread while the test reads waits(), so both sides lock m_.
      std::lock_guard lk(m_);
      waits_.push_back(failures);
      return wait_;
    };
  }
  std::vector<std::uint32_t> waits() {
    std::lock_guard lk(m_);
    return waits_;
  }
  std::vector<json> health_events() {
    std::vector<json> out;
    for (auto& e : shell_->events("health")) out.push_back(json::parse(e.payload));
    return out;
  }
  void fault(dev::Route route, unsigned status, std::string body = {}) {
    dev::Fault f;
    f.kind = dev::Fault::Kind::status;
    f.status = status;
    f.body = std::move(body);
    svc_->set_fault(route, f);
  }

  std::mutex m_;
  std::vector<std::uint32_t> waits_;
  // Read by the hook at each pause; tests that change it do so before the app starts.
  milliseconds wait_{5};
};

// The models route answering 503 gives three offline verdicts in a row, with failures counting 1,
// 2, 3. Each pause is handed the count reached so far.
TEST_F(MonitorTest, VerdictsFailureCountAndWaits) {
  fault(dev::Route::models, 503);
  start_linked();
  ASSERT_TRUE(shell_->wait_event("health", 3));
  auto events = health_events();
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i]["health"],
              json::parse(R"({"state":"offline","error":"gateway status 503"})"));
    EXPECT_EQ(events[i]["failures"], i + 1);
  }
  auto w = waits();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0], 1u);
  EXPECT_EQ(w[1], 2u);

  svc_->clear_faults();
  // Once the fault is cleared, a good check resets the failure count to 0 and reports the
  // account's balance.
  ASSERT_TRUE(shell_->wait_until([&] { return health_events().back()["failures"] == 0; }));
  json last = health_events().back();
  EXPECT_EQ(last["health"]["state"], "connected");
  EXPECT_EQ(last["health"]["balance_micro"], 25'000'000);
  EXPECT_EQ(last["health"]["unlimited"], false);
  json snap = invoke_ok("get_snapshot").json();
  EXPECT_EQ(snap["health"]["state"], "connected");
  EXPECT_EQ(snap["failures"], 0);
}

TEST_F(MonitorTest, AccountVerdicts) {
  struct Case {
    const char* name;
    std::function<void(dev::DevService&)> setup;
    const char* health;
    unsigned failures;
  };
  // Each case starts a fresh app against a service set up by its setup function. A key the gateway
  // refuses yields unlinked without counting a failure.
  const Case cases[] = {
      {"low balance", [](dev::DevService& s) { s.set_account({.balance_micro = 999'999}); },
       R"({"state":"low_balance","balance_micro":999999})", 0},
      {"unlimited",
       [](dev::DevService& s) { s.set_account({.balance_micro = 0, .unlimited = true}); },
       R"({"state":"connected","balance_micro":0,"unlimited":true})", 0},
      {"gateway refuses the key", [](dev::DevService& s) { s.set_api_key("another"); },
       R"({"state":"unlinked"})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*svc_);
    start_linked();
    ASSERT_TRUE(shell_->wait_event("health"));
    json e = health_events()[0];
    EXPECT_EQ(e["health"], json::parse(c.health));
    EXPECT_EQ(e["failures"], c.failures);
    app_.reset();
    shell_->clear();
    // The key and account go back to the values start_linked expects, so each case starts from the
    // same service.
    svc_->set_api_key("cv-dev-key");
    svc_->set_account({});
  }
}

// Without a key, the monitor only uses no_key_wait: it sends no requests, emits no health events,
// and never calls the recorded hook.
TEST_F(MonitorTest, NoKeyNoRequestsNoEvents) {
  wait_ = milliseconds(1);
  options_.no_key_wait = milliseconds(5);
  start_ok();
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(svc_->requests_seen(dev::Route::models), 0u);
  EXPECT_EQ(svc_->requests_seen(dev::Route::device_account), 0u);
  EXPECT_TRUE(shell_->events("health").empty());
  EXPECT_TRUE(invoke_ok("get_snapshot").json()["health"].is_null());
  EXPECT_TRUE(waits().empty());  // only the no-key wait was used
}

TEST_F(MonitorTest, AWakeUpEndsALongWait) {
  // With an hour-long pause, only notify() can bring the second check within the 5-second wait.
  wait_ = std::chrono::hours(1);
  start_linked();
  ASSERT_TRUE(shell_->wait_event("health"));
  ASSERT_TRUE(shell_->wait_until([&] { return waits().size() == 1; }));
  app_->app()->notify.notify();
  ASSERT_TRUE(shell_->wait_event("health", 2, std::chrono::seconds(5)));
}

TEST_F(MonitorTest, AVerdictAboutAReplacedKeyIsDropped) {
  wait_ = std::chrono::hours(1);
  dev::Fault stall;
  stall.kind = dev::Fault::Kind::stall_head;
  stall.stall = milliseconds(300);
  svc_->set_fault(dev::Route::models, stall);
  start_linked();
  // The first check is held up at the gateway; meanwhile the key changes.
  ASSERT_TRUE(shell_->wait_until([&] { return svc_->requests_seen(dev::Route::models) >= 1; }));
  {
    // The lock is held only inside this block, so the monitor can finish its stalled check during
    // the sleep below.
    auto core = app_->app()->try_lock();
    ASSERT_TRUE(core);
    core->api_key = "cv-replaced";
    core->failures = 7;
  }
  std::this_thread::sleep_for(milliseconds(500));
  // The stall is 300 ms and the sleep 500 ms, so the check has returned by now. Its verdict about
  // the old key is discarded: no event is emitted and health stays null.
  EXPECT_TRUE(shell_->events("health").empty());
  json snap = invoke_ok("get_snapshot").json();
  EXPECT_TRUE(snap["health"].is_null());
  EXPECT_EQ(snap["failures"], 7);
  // The wait followed the unchanged count.
  EXPECT_EQ(waits(), std::vector<std::uint32_t>{7});
}

// ---------------------------------------------------------------------------------

class UnlinkTest : public MonitorTest {
 protected:
  // An hour-long pause means each test sees only the monitor's first check.
  void SetUp() override {
    MonitorTest::SetUp();
    wait_ = std::chrono::hours(1);
  }
  void linked_and_connected() {
    start_linked();
    // Waiting here keeps that first check from racing with the changes below.
    ASSERT_TRUE(shell_->wait_event("health"));  // the monitor's first check is done
    invoke_ok("connect_tool", R"({"tool":"claude-code","model":"claude-opus-4-5"})");
    State s = saved_state();
    s.email_masked = "d***@example.com";
    auto core = app_->app()->try_lock();
    ASSERT_TRUE(core);
    // The masked email is written straight into the running state, so the tests can check that
    // unlinking clears it; s only supplies the value.
    core->state.email_masked = s.email_masked;
  }
  void expect_unlinked_locally() {
    EXPECT_FALSE(stored_key());
    json snap = invoke_ok("get_snapshot").json();
    EXPECT_EQ(snap["linked"], false);
    EXPECT_TRUE(snap["email"].is_null());
    EXPECT_TRUE(snap["stored_in"].is_null());
    EXPECT_TRUE(snap["health"].is_null());
    EXPECT_TRUE(snap["connection"].is_null());
    State s = saved_state();
    EXPECT_FALSE(s.email_masked);
    EXPECT_FALSE(s.connection);
    EXPECT_EQ(userenv_->vars.count("ANTHROPIC_BASE_URL"), 0u);
    // The relay holds no key: an admitted request is refused as not linked, unforwarded.
    const auto forwarded = svc_->requests_seen(dev::Route::models);
    EXPECT_NE(relayed_status(s.relay_port, s.local_token), "HTTP/1.1 200 OK");
    // An unchanged models count shows the relay answered on its own instead of forwarding.
    EXPECT_EQ(svc_->requests_seen(dev::Route::models), forwarded);
    // Assumes a tray menu has been recorded; after unlinking, its third item is hidden.
    EXPECT_FALSE(shell_->last_menu()->items[2].shown);
  }
};

TEST_F(UnlinkTest, WithTheServiceAgreeing) {
  linked_and_connected();
  json snap = invoke_ok("unlink").json();
  EXPECT_EQ(snap["linked"], false);
  EXPECT_EQ(svc_->revoked_keys(), std::vector<std::string>{"cv-dev-key"});
  auto req = svc_->last_request(dev::Route::device_unlink);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->header("authorization"), "Bearer cv-dev-key");
  expect_unlinked_locally();
}

TEST_F(UnlinkTest, WithoutAKeyNoRequestIsSent) {
  // A key file holding only spaces counts as no key: no revocation request is sent, yet the file
  // is still removed.
  write_file(data_dir() / "api-key", "  ");
  start_ok();
  json snap = invoke_ok("unlink").json();
  EXPECT_EQ(snap["linked"], false);
  EXPECT_EQ(svc_->requests_seen(dev::Route::device_unlink), 0u);
  EXPECT_FALSE(fs::exists(data_dir() / "api-key"));  // deleted all the same
}

// The app starts with a key the service has never issued, and unlinking still reports success.
TEST_F(UnlinkTest, AKeyTheServiceNoLongerKnowsIsSuccess) {
  store_->set_password("corvane-connect", "api-key", "cv-unknown");
  start_ok();
  ASSERT_TRUE(shell_->wait_event("health"));
  Reply r = invoke("unlink");
  EXPECT_TRUE(r.ok) << r.text;
  expect_unlinked_locally();
}

TEST_F(UnlinkTest, ServiceFailuresCleanUpAndSayOfflineUnlink) {
  struct Case {
    const char* name;
    std::function<void(dev::DevService&)> fault;
  };
  auto status = [](unsigned code) {
    return [code](dev::DevService& s) {
      dev::Fault f;
      f.kind = dev::Fault::Kind::status;
      f.status = code;
      s.set_fault(dev::Route::device_unlink, f);
    };
  };
  // Unlike the unknown key above, a 404 from the unlink route, a 500, or a dropped connection each
  // give offline_unlink, and the local cleanup still happens.
  const Case cases[] = {
      {"404", status(404)},
      {"500", status(500)},
      {"no answer",
       [](dev::DevService& s) {
         dev::Fault f;
         f.kind = dev::Fault::Kind::drop;
         s.set_fault(dev::Route::device_unlink, f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault(*svc_);
    linked_and_connected();
    Reply r = invoke("unlink");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "offline_unlink");
    expect_unlinked_locally();
    app_.reset();
    shell_->clear();
    svc_->clear_faults();
  }
}

TEST_F(UnlinkTest, AFailedRemoveAllKeepsTheAccount) {
  linked_and_connected();
  // The fish settings file cannot be removed: a folder with something in it.
  write_file(root_ / "home" / ".config" / "fish" / "conf.d" / "corvane-connect.fish" / "x", "");
  const std::size_t menus = shell_->menus().size();
  Reply r = invoke("unlink");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text, "offline_unlink");
  EXPECT_FALSE(r.text.empty());
  // The stored key is gone before the failing step, but the account, email, connection and tray
  // menu stay as they were.
  EXPECT_FALSE(stored_key());  // already deleted
  json snap = invoke_ok("get_snapshot").json();
  EXPECT_EQ(snap["linked"], true);
  EXPECT_EQ(snap["email"], "d***@example.com");
  EXPECT_EQ(snap["connection"]["tool"], "claude-code");
  EXPECT_EQ(shell_->menus().size(), menus);
  // The relay still holds the key: it forwards (the service, told first, refuses it).
  State s = saved_state();
  const auto forwarded = svc_->requests_seen(dev::Route::models);
  relayed_status(s.relay_port, s.local_token);
  // The relay still forwards exactly one request, so it still holds the old key.
  EXPECT_EQ(svc_->requests_seen(dev::Route::models), forwarded + 1);
}

}  // namespace
}  // namespace corvane::testing
