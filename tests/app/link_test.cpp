// Device-code linking: link_start, the poll task, applying a link, link_cancel.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "app_fixture.hpp"

namespace corvane::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

class LinkTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The monitor has nothing to do without a key for the whole test: a wake-up is the
    // only thing that can end its wait.
    options_.no_key_wait = std::chrono::hours(1);
  }

  json start_link() {
    Reply r = invoke("link_start");
    EXPECT_TRUE(r.ok) << r.text;
    started_text_ = r.text;
    return r.ok ? r.json() : json();
  }
  std::string started_text_;
  std::vector<std::string> link_statuses() {
    std::vector<std::string> out;
    for (auto& e : shell_->events("link")) out.push_back(json::parse(e.payload)["status"]);
    return out;
  }
  std::uint64_t polls() { return svc_->requests_seen(dev::Route::device_poll); }
  // The poll count no longer grows.
  void expect_polling_stopped() {
    std::uint64_t before = polls();
    std::this_thread::sleep_for(milliseconds(150));
    const std::uint64_t settled = polls();
    EXPECT_LE(settled, before + 1);  // one request may have been under way
    std::this_thread::sleep_for(milliseconds(150));
    EXPECT_EQ(polls(), settled);
  }
  void answer_polls(unsigned status, std::string body) {
    dev::Fault f;
    f.kind = dev::Fault::Kind::status;
    f.status = status;
    f.body = std::move(body);
    svc_->set_fault(dev::Route::device_poll, f);
  }
};

TEST_F(LinkTest, ApprovedLink) {
  svc_->set_api_key("not-the-linked-key");
  start_ok();
  json started = start_link();
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(started_text_);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"device_code", "user_code", "verification_url",
                                            "interval", "expires_in"}));
  EXPECT_EQ(shell_->urls(), std::vector<std::string>{started["verification_url"]});
  auto sessions = svc_->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].install_id, saved_state().install_id);

  ASSERT_TRUE(shell_->wait_until([&] { return polls() >= 2; }));
  EXPECT_TRUE(link_statuses().empty());  // pending polls send nothing
  ASSERT_TRUE(svc_->approve(started["user_code"].get<std::string>()));
  ASSERT_TRUE(shell_->wait_event("link"));
  EXPECT_EQ(shell_->events("link")[0].payload, R"({"status":"linked","detail":null})");

  const std::string key = svc_->last_issued_key();
  EXPECT_EQ(stored_key(), key);
  State s = saved_state();
  EXPECT_EQ(s.email_masked, "d***@example.com");
  json snap = invoke_ok("get_snapshot").json();
  EXPECT_EQ(snap["linked"], true);
  EXPECT_EQ(snap["email"], "d***@example.com");
  EXPECT_EQ(snap["stored_in"], "keychain");
  // The relay forwards with the new key, which is the only one the service takes.
  EXPECT_EQ(relayed_status(s.relay_port, s.local_token), "HTTP/1.1 200 OK");
  // The monitor, waiting for an hour without a key, was woken and checked the new key.
  ASSERT_TRUE(shell_->wait_event("health"));
  EXPECT_EQ(json::parse(shell_->events("health")[0].payload)["health"]["state"], "connected");
  expect_polling_stopped();
}

TEST_F(LinkTest, AFailedKeyStoreLeavesTheKeyInMemory) {
  store_->fail_set = platform::CredErrorKind::platform_failure;
  // The fallback key file cannot be written either: a folder stands in its place.
  start_ok();
  fs::create_directories(data_dir() / "api-key" / "x");
  fs::create_directories(data_dir() / "api-key.tmp" / "x");
  svc_->set_auto_approve(true);
  start_link();
  ASSERT_TRUE(shell_->wait_event("link"));
  EXPECT_EQ(link_statuses(), std::vector<std::string>{"linked"});
  json snap = invoke_ok("get_snapshot").json();
  EXPECT_EQ(snap["linked"], true);
  EXPECT_TRUE(snap["stored_in"].is_null());
}

TEST_F(LinkTest, DenialAndExpiry) {
  {
    SCOPED_TRACE("denied");
    start_ok();
    start_link();
    ASSERT_TRUE(shell_->wait_until([&] { return polls() >= 1; }));
    ASSERT_TRUE(svc_->deny());
    ASSERT_TRUE(shell_->wait_event("link"));
    EXPECT_EQ(link_statuses(), std::vector<std::string>{"denied"});
    expect_polling_stopped();
    EXPECT_FALSE(invoke_ok("get_snapshot").json()["linked"]);
    app_.reset();
  }
  {
    SCOPED_TRACE("the code expires at once: no poll at all");
    shell_->clear();
    svc_->reset_records();
    dev::DeviceConfig d;
    d.expires_in = 0;
    d.enforce_interval = false;
    svc_->set_device(d);
    start_ok();
    start_link();
    ASSERT_TRUE(shell_->wait_event("link"));
    EXPECT_EQ(link_statuses(), std::vector<std::string>{"expired"});
    EXPECT_EQ(polls(), 0u);
    app_.reset();
  }
  {
    SCOPED_TRACE("the service says expired_token");
    shell_->clear();
    svc_->set_device({});
    svc_->set_device(dev::DeviceConfig{.interval = 0, .enforce_interval = false});
    answer_polls(400, R"({"error":"expired_token"})");
    start_ok();
    start_link();
    ASSERT_TRUE(shell_->wait_event("link"));
    EXPECT_EQ(link_statuses(), std::vector<std::string>{"expired"});
  }
}

TEST_F(LinkTest, KeyLimitAndNetworkFailuresKeepPolling) {
  svc_->set_device(dev::DeviceConfig{.interval = 0, .enforce_interval = false});
  start_ok();
  answer_polls(500, "oops");
  start_link();
  ASSERT_TRUE(shell_->wait_event("link", 2));
  auto events = shell_->events("link");
  EXPECT_EQ(events[0].payload, R"({"status":"network","detail":"server error 500: oops"})");
  EXPECT_EQ(events[1].payload, events[0].payload);

  // A 401 that is not JSON is a failing status like any other here.
  answer_polls(401, "<html>");
  ASSERT_TRUE(shell_->wait_until([&] {
    return shell_->events("link").back().payload ==
           R"({"status":"network","detail":"server error 401: <html>"})";
  }));

  svc_->clear_faults();
  svc_->set_key_limit(true);
  svc_->set_auto_approve(true);
  // A poll already on its way may still meet the old fault: its "network" event can
  // come first.
  const std::size_t before = shell_->events("link").size();
  ASSERT_TRUE(shell_->wait_until([&] {
    auto events = shell_->events("link");
    return std::any_of(
        events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
        [](const auto& e) { return e.payload == R"({"status":"key_limit","detail":null})"; });
  }));
  svc_->set_key_limit(false);
  ASSERT_TRUE(shell_->wait_until([&] { return link_statuses().back() == "linked"; }));
  EXPECT_EQ(stored_key(), svc_->last_issued_key());
}

TEST_F(LinkTest, SlowDownLengthensThePause) {
  svc_->set_device(dev::DeviceConfig{.interval = 0, .enforce_interval = false});
  answer_polls(400, R"({"error":"slow_down"})");
  options_.slow_down_step = milliseconds(100);
  start_ok();
  start_link();
  // Pauses of 100, 200, 300 ms...: a handful of polls in 700 ms, where an interval of
  // 0 without slow_down would poll as fast as the requests go.
  std::this_thread::sleep_for(milliseconds(700));
  const auto n = polls();
  EXPECT_GE(n, 2u);
  EXPECT_LE(n, 5u);
  EXPECT_TRUE(link_statuses().empty());
}

TEST_F(LinkTest, HugeIntervalAndExpiryWaitAsLongAsTheClockCounts) {
  // A real second: 1e10 of them is more nanoseconds than a 64-bit count holds.
  options_.link_second = milliseconds(1000);
  answer_polls(400, R"({"error":"authorization_pending"})");
  start_ok();
  auto start_with = [&](const std::string& interval, const std::string& expires_in) {
    dev::Fault f;
    f.kind = dev::Fault::Kind::status;
    f.status = 200;
    f.body = R"({"device_code":"d","user_code":"U","verification_url":"http://127.0.0.1:9/d",)"
             R"("interval":)" +
             interval + R"(,"expires_in":)" + expires_in + "}";
    svc_->set_fault(dev::Route::device_start, f);
    start_link();
  };
  for (const char* huge : {"10000000000", "1000000000000", "18446744073709551615"}) {
    {
      SCOPED_TRACE(std::string("interval ") + huge);
      const std::uint64_t before = polls();
      start_with(huge, "900");
      std::this_thread::sleep_for(milliseconds(400));
      EXPECT_EQ(polls(), before);  // the first pause has not ended
      EXPECT_TRUE(link_statuses().empty());
      EXPECT_EQ(invoke_ok("link_cancel").text, "null");
    }
    {
      SCOPED_TRACE(std::string("expires_in ") + huge);
      const std::uint64_t before = polls();
      start_with("0", huge);
      ASSERT_TRUE(shell_->wait_until([&] { return polls() >= before + 3; }));
      EXPECT_TRUE(link_statuses().empty());  // no "expired"
      EXPECT_EQ(invoke_ok("link_cancel").text, "null");
      expect_polling_stopped();
    }
  }
}

TEST_F(LinkTest, CancelEndsThePollTask) {
  start_ok();
  EXPECT_EQ(invoke_ok("link_cancel").text, "null");  // nothing to cancel
  start_link();
  ASSERT_TRUE(shell_->wait_until([&] { return polls() >= 1; }));
  EXPECT_EQ(invoke_ok("link_cancel").text, "null");
  expect_polling_stopped();
  // Approval after the cancel links nothing.
  svc_->approve();
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_TRUE(link_statuses().empty());
  EXPECT_FALSE(stored_key());
  EXPECT_EQ(invoke_ok("link_cancel").text, "null");  // an ended task
}

TEST_F(LinkTest, ASecondStartEndsTheFirstPoll) {
  start_ok();
  json first = start_link();
  ASSERT_TRUE(shell_->wait_until([&] { return polls() >= 1; }));
  json second = start_link();
  ASSERT_NE(first["device_code"], second["device_code"]);
  ASSERT_TRUE(svc_->approve(first["user_code"].get<std::string>()));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(link_statuses().empty());  // the first task polls no more
  for (auto& s : svc_->sessions()) {
    if (s.device_code == first["device_code"]) {
      EXPECT_NE(s.state, dev::DeviceSession::State::linked);
    }
  }
  ASSERT_TRUE(svc_->approve(second["user_code"].get<std::string>()));
  ASSERT_TRUE(shell_->wait_event("link"));
  EXPECT_EQ(link_statuses(), std::vector<std::string>{"linked"});
}

TEST_F(LinkTest, StartFailures) {
  start_ok();
  json running = start_link();
  dev::Fault f;
  f.kind = dev::Fault::Kind::status;
  f.status = 500;
  f.body = "down";
  svc_->set_fault(dev::Route::device_start, f);
  Reply r = invoke("link_start");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "server error 500: down");
  // The earlier poll task was ended all the same.
  expect_polling_stopped();

  f.status = 200;
  f.body = R"({"device_code":"d","user_code":"u"})";
  svc_->set_fault(dev::Route::device_start, f);
  r = invoke("link_start");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "network error: error decoding response body");
}

TEST_F(LinkTest, AVerificationAddressThatIsNotWebIsNotOpened) {
  start_ok();
  dev::Fault f;
  f.kind = dev::Fault::Kind::status;
  f.status = 200;
  f.body = R"({"device_code":"d1","user_code":"U","verification_url":"file:///etc/passwd",)"
           R"("interval":0,"expires_in":0})";
  svc_->set_fault(dev::Route::device_start, f);
  json started = start_link();
  EXPECT_EQ(started["verification_url"], "file:///etc/passwd");
  EXPECT_TRUE(shell_->urls().empty());
  ASSERT_TRUE(shell_->wait_event("link"));
  EXPECT_EQ(link_statuses(), std::vector<std::string>{"expired"});
}

}  // namespace
}  // namespace corvane::testing
