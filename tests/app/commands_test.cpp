// The page's commands: dispatch, arguments, and the bodies that are the shell's own.

#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "platform/userenv.hpp"
#ifndef _WIN32
#include "platform/linux/systemd_env.hpp"
#include "silent_bus.hpp"
#endif
#include "service/catalog.hpp"
#include "tools/adapters/toolfiles.hpp"

namespace corvane::testing {
namespace {

using nlohmann::json;

TEST_F(AppTest, StartsAndAnswersSnapshot) {
  start_ok();
  json s = invoke_ok("get_snapshot").json();
  // connection is null because the first-run state holds none and write_snapshot writes absent
  // values as null.
  EXPECT_EQ(s["linked"], false);
  EXPECT_TRUE(s["connection"].is_null());
  // The stored port was 0: the free port the relay bound is the one saved.
  EXPECT_NE(s["relay_port"], 0);
  EXPECT_EQ(s["relay_port"], saved_state().relay_port);
}

// handle_invoke returns false for any name outside the command table, matched exactly: no case
// folding, no trimming, hyphen distinct from underscore, no prefix match; the callback must never
// run then.
TEST_F(AppTest, NamesOutsideTheTableAreNotHandled) {
  start_ok();
  for (const char* name : {"", "get_Snapshot", "GET_SNAPSHOT", "get_snapshot ", " quit", "quit\n",
                           "hide-window", "link", "quitt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(app_->handle_invoke(name, "{}", [](bool, std::string) {
      ADD_FAILURE() << "answered a call that was not handled";
    }));
  }
  EXPECT_TRUE(shell_->exits().empty());
}

// Argument checks run before any body: each failure below leaves state.json byte for byte as it
// was, causes no exit and opens no URL.
TEST_F(AppTest, BadArgumentsAreRefusedBeforeTheBodyRuns) {
  start_ok();
  const std::string before = read_file(state_file());
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // A key under the wrong name counts as the argument missing, and text that is not a JSON object,
  // whether an array or unparsable, gets one message even for commands that take no arguments.
  const Case cases[] = {
      {"set_lang", "{}", "missing argument \"lang\": expected a string"},
      {"set_lang", R"({"lang":5})", "invalid argument \"lang\": expected a string, got a number"},
      {"set_lang", R"({"lang":null})", "invalid argument \"lang\": expected a string, got null"},
      {"open_site", R"({"path":["/"]})",
       "invalid argument \"path\": expected a string, got an array"},
      {"list_models", R"({"tools":"codex"})", "missing argument \"tool\": expected a string"},
      {"connect_tool", R"({"tool":"codex"})", "missing argument \"model\": expected a string"},
      {"connect_tool", R"({"tool":true,"model":"m"})",
       "invalid argument \"tool\": expected a string, got a boolean"},
      {"get_snapshot", "[]", "invalid arguments: expected a JSON object"},
      {"quit", "{oops", "invalid arguments: expected a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    Reply r = invoke(c.name, c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.error);
  }
  EXPECT_EQ(read_file(state_file()), before);
  EXPECT_TRUE(shell_->exits().empty());
  EXPECT_TRUE(shell_->urls().empty());
}

// Accepted paths are appended to the site address as they are and give the JSON answer null; a
// path without a leading slash, an empty one, one starting with two slashes or a full address is
// refused with one message.
TEST_F(AppTest, OpenSite) {
  start_ok();
  const std::string site = svc_->site_url();
  const std::pair<const char*, bool> cases[] = {
      {"/dashboard#billing", true},
      {"/", true},
      {"/x?y=1", true},
      {"dashboard", false},
      {"", false},
      {"//evil.example", false},
      {"https://evil.example", false},
  };
  for (auto [path, ok] : cases) {
    SCOPED_TRACE(path);
    shell_->clear();
    Reply r = invoke("open_site", json{{"path", path}}.dump());
    if (ok) {
      EXPECT_TRUE(r.ok) << r.text;
      EXPECT_EQ(r.text, "null");
      EXPECT_EQ(shell_->urls(), std::vector<std::string>{site + path});
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.text, "invalid path");
      EXPECT_TRUE(shell_->urls().empty());
    }
  }
  // A failure to open the browser is passed back as the answer's text.
  shell_->open_error = "no browser";
  Reply r = invoke("open_site", R"({"path":"/dashboard"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "no browser");
}

// CORVANE_CONNECT_SITE, cleared in SetUp, replaces the site address; a file address is refused at
// opening time, although the path itself is acceptable.
TEST_F(AppTest, OpenSiteOpensOnlyWebAddresses) {
  env_.set("CORVANE_CONNECT_SITE", "file:///etc");
  start_ok();
  Reply r = invoke("open_site", R"({"path":"/passwd"})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("not http or https"), std::string::npos) << r.text;
  EXPECT_TRUE(shell_->urls().empty());
}

// The scheme is compared without case, a host must follow the "://", and a leading space before
// the scheme is refused.
TEST(WebAddress, OnlyHttpAndHttps) {
  EXPECT_TRUE(is_web_address("http://a"));
  EXPECT_TRUE(is_web_address("HTTPS://a/b"));
  EXPECT_FALSE(is_web_address("https://"));
  EXPECT_FALSE(is_web_address("file:///etc/passwd"));
  EXPECT_FALSE(is_web_address("javascript:alert(1)"));
  EXPECT_FALSE(is_web_address(" https://a"));
  EXPECT_FALSE(is_web_address("httpx://a"));
}

// Only exact en and fa are kept; every other value, including EN, a trailing space or empty text,
// is still accepted and stored as fa.
TEST_F(AppTest, SetLang) {
  start_ok();
  const std::pair<const char*, const char*> cases[] = {
      {"en", "en"}, {"fa", "fa"}, {"EN", "fa"}, {"de", "fa"}, {"", "fa"}, {"en ", "fa"},
  };
  for (auto [given, stored] : cases) {
    SCOPED_TRACE(given);
    const std::size_t menus_before = shell_->menus().size();
    Reply r = invoke("set_lang", json{{"lang", given}}.dump());
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "null");
    // The menu was rebuilt before the answer came.
    ASSERT_EQ(shell_->menus().size(), menus_before + 1);
    // The tray's last item is the quit entry, labelled in the stored language.
    EXPECT_EQ(shell_->last_menu()->items.back().label,
              std::string(stored) == "en" ? "Quit" : "خروج");
    EXPECT_EQ(saved_state().lang, std::optional<std::string>(stored));
    EXPECT_EQ(invoke_ok("get_snapshot").json()["lang"], stored);
  }
}

// The save fails after the language changed in memory: the answer is an error, yet the snapshot
// and the rebuilt menu already use en.
TEST_F(AppTest, SetLangWithAFailingSaveKeepsTheLanguageInMemory) {
  start_ok();
  // state.json's temporary file cannot be made: a folder stands in its place.
  fs::create_directories(data_dir() / "state.tmp" / "x");
  Reply r = invoke("set_lang", R"({"lang":"en"})");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.text.empty());
  EXPECT_EQ(invoke_ok("get_snapshot").json()["lang"], "en");
  EXPECT_EQ(shell_->last_menu()->items.back().label, "Quit");
}

// quit_info turns recent true once a request has gone through the relay with the local token;
// relayed_status sends GET /v1/models, and any status line is enough.
TEST_F(AppTest, QuitAndQuitInfo) {
  start_ok();
  EXPECT_EQ(invoke_ok("quit_info").text, R"({"recent":false})");
  // A request admitted by the local token counts, even one refused as not linked.
  State s = saved_state();
  EXPECT_NE(relayed_status(s.relay_port, s.local_token).find("HTTP/1.1 "), std::string::npos);
  EXPECT_EQ(invoke_ok("quit_info").text, R"({"recent":true})");
  EXPECT_EQ(invoke_ok("quit").text, "null");
  EXPECT_EQ(shell_->exits(), std::vector<int>{0});
}

// hide_window forwards the shell's window error as the answer, and with no window it answers null
// without calling the shell.
TEST_F(AppTest, HideWindow) {
  start_ok();
  EXPECT_EQ(invoke_ok("hide_window").text, "null");
  EXPECT_EQ(shell_->window_calls(), std::vector<std::string>{"hide"});
  shell_->window_error = "the window refused";
  Reply r = invoke("hide_window");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "the window refused");
  shell_->clear();
  shell_->window_exists = false;
  EXPECT_EQ(invoke_ok("hide_window").text, "null");
  EXPECT_TRUE(shell_->window_calls().empty());
}

// An unknown tool is refused before any request reaches the service's public model route.
TEST_F(AppTest, ListModels) {
  start_ok();
  Reply unknown = invoke("list_models", R"({"tool":"vim"})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.text, "unknown tool");
  EXPECT_EQ(svc_->requests_seen(dev::Route::models_public), 0u);

  json models = invoke_ok("list_models", R"({"tool":"codex"})").json();
  ASSERT_FALSE(models["choices"].empty());
  EXPECT_EQ(models["choices"][0]["provider"], "openai");
  EXPECT_EQ(models["input_tokens"], 30000);
  // Not linked: the list is public all the same, fetched without a key.
  EXPECT_EQ(svc_->last_request(dev::Route::models_public)->header("authorization"), "");

  dev::Fault f;
  f.kind = dev::Fault::Kind::status;
  f.status = 503;
  svc_->set_fault(dev::Route::models_public, f);
  Reply failed = invoke("list_models", R"({"tool":"hermes"})");
  EXPECT_FALSE(failed.ok);
  // A 503 from the service becomes this text, with nothing after the colon here.
  EXPECT_EQ(failed.text, "server error 503: ");
}

// Returns the first slug of the anthropic group built from the dev service's default catalogue,
// which the connect is expected to store as the small model.
std::string cheapest_anthropic() {
  auto models = parse_catalogue(dev::DevService::default_catalogue());
  return group_models(*models, ModelFamily::anthropic).front().slug;
}

// The tool check comes before the link check, since vim gives unknown tool while not linked; the
// fixture then restarts with a key, and start_ok keeps the state file already written.
TEST_F(AppTest, ConnectTool) {
  {
    SCOPED_TRACE("unknown tool, not linked");
    start_ok();
    Reply r = invoke("connect_tool", R"({"tool":"vim","model":"m"})");
    EXPECT_EQ(r.text, "unknown tool");
    r = invoke("connect_tool", R"({"tool":"claude-code","model":"m"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "not linked");
    EXPECT_FALSE(saved_state().connection);
    app_.reset();
  }
  start_linked();
  const std::size_t menus = shell_->menus().size();
  // A linked connect saves the connection, exports the relay address and the small model through
  // the user environment, and rebuilds the tray once, with tool and model on item 1 and item 2
  // shown.
  json snap =
      invoke_ok("connect_tool", R"({"tool":"claude-code","model":"claude-opus-4-5"})").json();
  EXPECT_EQ(snap["connection"]["tool"], "claude-code");
  EXPECT_EQ(snap["connection"]["model"], "claude-opus-4-5");
  State s = saved_state();
  ASSERT_TRUE(s.connection);
  EXPECT_EQ(s.connection->small_model, cheapest_anthropic());
  EXPECT_EQ(userenv_->vars["ANTHROPIC_DEFAULT_HAIKU_MODEL"], cheapest_anthropic());
  EXPECT_EQ(userenv_->vars["ANTHROPIC_BASE_URL"], relay_url(s.relay_port));
  EXPECT_EQ(shell_->menus().size(), menus + 1);
  EXPECT_EQ(shell_->last_menu()->items[1].label, "Claude Code \u00B7 claude-opus-4-5");
  EXPECT_TRUE(shell_->last_menu()->items[2].shown);
}

#ifndef _WIN32
// A session bus that never answers holds neither the connect nor the commands after
// it: the connect answers while its exchange with the bus still waits, and so does
// the next command; the file has the connection.
TEST_F(AppTest, ABusThatDoesNotAnswerHoldsNoCommand) {
  // Removing the in-memory user environment makes the connect take the platform's own path through
  // the session bus, which this SilentBus never answers.
  set_default_user_environment(nullptr);
  corvane::testing::SilentBus bus(root_ / "bus", true);
  env_.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  start_linked();
  invoke_ok("connect_tool", R"({"tool":"claude-code","model":"claude-opus-4-5"})");
  // The zero wait returning false matches the exchange with the bus still being open after both
  // answers; the later wait of up to twenty seconds is expected to return true.
  EXPECT_FALSE(platform::wait_for_session_manager(std::chrono::milliseconds(0)));
  json snap = invoke_ok("get_snapshot").json();
  EXPECT_EQ(snap["connection"]["tool"], "claude-code");
  EXPECT_EQ(platform::read_user_env_var("ANTHROPIC_MODEL"), "claude-opus-4-5");
  EXPECT_TRUE(platform::wait_for_session_manager(std::chrono::seconds(20)));
}
#endif

// With the service refusing, no model list is available, so the chosen model also fills the
// small-model variable.
TEST_F(AppTest, ConnectToolWithoutTheModelListUsesTheModelAsSmallModel) {
  start_linked();
  svc_->set_refuse(true);
  invoke_ok("connect_tool", R"({"tool":"claude-code","model":"claude-opus-4-5"})");
  svc_->set_refuse(false);
  EXPECT_EQ(userenv_->vars["ANTHROPIC_MODEL"], "claude-opus-4-5");
  EXPECT_EQ(userenv_->vars["ANTHROPIC_DEFAULT_HAIKU_MODEL"], "claude-opus-4-5");
}

// fail_next makes only the next user-environment update fail. That failure comes before the save,
// so nothing changes; a failed save comes after the environment and memory were updated, so those
// hold the new model while the file and the tray keep the old one.
TEST_F(AppTest, ConnectToolFailures) {
  start_linked();
  invoke_ok("connect_tool", R"({"tool":"claude-code","model":"claude-opus-4-5"})");
  const State connected = saved_state();
  const std::size_t menus = shell_->menus().size();
  {
    SCOPED_TRACE("the user environment fails: the old connection stays, nothing saved");
    userenv_->fail_next = "denied";
    Reply r = invoke("connect_tool", R"({"tool":"claude-code","model":"claude-sonnet-4-5"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "setting user environment variables failed: denied");
    EXPECT_EQ(saved_state(), connected);
    EXPECT_EQ(invoke_ok("get_snapshot").json()["connection"]["model"], "claude-opus-4-5");
    EXPECT_EQ(shell_->menus().size(), menus);
  }
  {
    SCOPED_TRACE("the save fails: the new connection is in effect, the tray unchanged");
    fs::create_directories(data_dir() / "state.tmp" / "x");
    Reply r = invoke("connect_tool", R"({"tool":"claude-code","model":"claude-sonnet-4-5"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(saved_state(), connected);
    EXPECT_EQ(invoke_ok("get_snapshot").json()["connection"]["model"], "claude-sonnet-4-5");
    EXPECT_EQ(userenv_->vars["ANTHROPIC_MODEL"], "claude-sonnet-4-5");
    EXPECT_EQ(shell_->menus().size(), menus);
  }
}

// Disconnect with no connection still answers a snapshot but does not write state.json: its text
// and modification time stay the same.
TEST_F(AppTest, DisconnectWithNothingConnectedWritesNothing) {
  start_ok();
  const auto before = fs::last_write_time(state_file());
  const std::string text = read_file(state_file());
  json snap = invoke_ok("disconnect").json();
  EXPECT_TRUE(snap["connection"].is_null());
  EXPECT_EQ(read_file(state_file()), text);
  EXPECT_EQ(fs::last_write_time(state_file()), before);
}

// Both disconnects are queued before either answers; the callbacks set local promises, and both
// futures are read before those leave scope.
TEST_F(AppTest, TwoDisconnectsInARow) {
  start_linked();
  invoke_ok("connect_tool", R"({"tool":"claude-code","model":"claude-opus-4-5"})");
  const int runs = userenv_->updates;
  std::promise<Reply> first, second;
  ASSERT_TRUE(app_->handle_invoke("disconnect", "{}", [&](bool ok, std::string t) {
    first.set_value({ok, std::move(t)});
  }));
  ASSERT_TRUE(app_->handle_invoke("disconnect", "{}", [&](bool ok, std::string t) {
    second.set_value({ok, std::move(t)});
  }));
  Reply a = first.get_future().get(), b = second.get_future().get();
  EXPECT_TRUE(a.ok) << a.text;
  EXPECT_TRUE(b.ok) << b.text;
  EXPECT_TRUE(a.json()["connection"].is_null());
  EXPECT_TRUE(b.json()["connection"].is_null());
  // One of them undid the connection; the other found none.
  EXPECT_EQ(userenv_->updates, runs + 1);
  EXPECT_FALSE(saved_state().connection);
  EXPECT_EQ(userenv_->vars.count("ANTHROPIC_BASE_URL"), 0u);
  EXPECT_FALSE(shell_->last_menu()->items[2].shown);
}

// A failed environment update during disconnect leaves the connection in memory and in state.json,
// and the tray is not rebuilt.
TEST_F(AppTest, DisconnectThatFailsPutsTheConnectionBack) {
  start_linked();
  invoke_ok("connect_tool", R"({"tool":"claude-code","model":"claude-opus-4-5"})");
  const std::size_t menus = shell_->menus().size();
  userenv_->fail_next = "busy";
  Reply r = invoke("disconnect");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "setting user environment variables failed: busy");
  EXPECT_TRUE(saved_state().connection);
  EXPECT_FALSE(invoke_ok("get_snapshot").json()["connection"].is_null());
  EXPECT_EQ(shell_->menus().size(), menus);
}

// remove_all clears the connection and removes the marked block from the home .zshrc, leaving
// exactly what strip_marker_block gives for the same text.
TEST_F(AppTest, RemoveAll) {
  start_linked();
  invoke_ok("connect_tool", R"({"tool":"claude-code","model":"claude-opus-4-5"})");
  const std::string zshrc =
      "a\n# >>> corvane-connect >>>\nexport X=1\n# <<< corvane-connect <<<\nb\n";
  write_file(root_ / "home" / ".zshrc", zshrc);
  json snap = invoke_ok("remove_all").json();
  EXPECT_TRUE(snap["connection"].is_null());
  EXPECT_EQ(read_file(root_ / "home" / ".zshrc"), strip_marker_block(zshrc).value());
  EXPECT_FALSE(saved_state().connection);
  EXPECT_FALSE(shell_->last_menu()->items[2].shown);
}

// wait_until retries try_lock until the health monitor's brief hold is over, and the test then
// keeps the lock itself.
TEST_F(AppTest, CommandsWaitForTheLockInTurn) {
  start_ok();
  // The health monitor takes the lock for a moment right after the start.
  AppLock held;
  ASSERT_TRUE(
      shell_->wait_until([&] { return static_cast<bool>(held = app_->app()->try_lock()); }));
  std::promise<Reply> answer;
  ASSERT_TRUE(app_->handle_invoke("get_snapshot", "{}", [&](bool ok, std::string t) {
    answer.set_value({ok, std::move(t)});
  }));
  auto fut = answer.get_future();
  // get_snapshot is still waiting 100 ms later, so it queues for the lock instead of failing.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // quit and hide_window take no lock.
  EXPECT_EQ(invoke_ok("hide_window").text, "null");
  EXPECT_EQ(invoke_ok("quit").text, "null");
  held.unlock();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(fut.get().ok);
}

// Without setup_app the command is still handled, as invoke expects, but refused with a fixed
// text.
TEST_F(AppTest, CommandsBeforeTheSetUpAreRefused) {
  app_ = std::make_unique<ApplicationImpl>(*shell_, options_);
  Reply r = invoke("get_snapshot");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "the application is not set up yet");
}

}  // namespace
}  // namespace corvane::testing
