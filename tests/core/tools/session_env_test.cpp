// What the session's systemd user manager is told after a change of the user
// environment, and that a bus that does not answer holds nobody: the exchange is
// bounded and runs off the caller's thread. (The real manager: user_manager_test.)

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "env_support.hpp"
#include "platform/linux/systemd_env.hpp"
#include "platform/userenv.hpp"
#include "silent_bus.hpp"
#include "test_support.hpp"
#include "tools/adapters/claude_code.hpp"
#include "tools/shellenv.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ManagerEnv;
using platform::ManagerUpdate;
using platform::SessionEnvChange;
using corvane::testing::SilentBus;

// No test of this binary reaches the session bus of the machine it runs on.
class NoSessionBus : public ::testing::Environment {
 public:
  // Runs once before any test. It points the address at a socket path that does not exist, so a
  // test that sets no address of its own fails to connect instead of reaching the bus of the
  // machine's running session.
  void SetUp() override {
    corvane::testing::set_process_env("DBUS_SESSION_BUS_ADDRESS",
                                      "unix:path=/nonexistent/corvane-test-bus");
  }
};
// Registered during static initialisation, so it is in place before the tests run. GoogleTest
// takes ownership of the object; the pointer is kept only so the call has a variable to
// initialise.
const auto* const kNoBus = ::testing::AddGlobalTestEnvironment(new NoSessionBus);

// The same four names as kClaude, joined with ';' in the same order, as the program records them
// in CORVANE_CONNECT_VARS.
const std::string kClaudeList =
    "ANTHROPIC_BASE_URL;ANTHROPIC_AUTH_TOKEN;ANTHROPIC_MODEL;ANTHROPIC_DEFAULT_HAIKU_MODEL";
const std::vector<std::string> kClaude = {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",
                                          "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL"};
// Every value the program writes for this connection, its name list included; a manager already
// holding all of these needs nothing sent.
const std::map<std::string, std::string> kClaudeOurs = {
    {"ANTHROPIC_BASE_URL", "http://127.0.0.1:4000"},
    {"ANTHROPIC_AUTH_TOKEN", "crv-1"},
    {"ANTHROPIC_MODEL", "chosen"},
    {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "small"},
    {"CORVANE_CONNECT_VARS", kClaudeList}};
// The same for a CODEX_HOME connection, whose list holds one name.
const std::map<std::string, std::string> kCodexOurs = {{"CODEX_HOME", "/own/codex"},
                                                       {"CORVANE_CONNECT_VARS", "CODEX_HOME"}};

// Takes env by value and copies each entry of more over it, so more wins on a shared name and the
// caller's map is untouched; nested calls stack several layers.
ManagerEnv with(ManagerEnv env, const std::map<std::string, std::string>& more) {
  for (const auto& [n, v] : more) env[n] = v;
  return env;
}

TEST(PlanManagerUpdate, NamesOnlyTheProgramsVariables) {
  const ManagerEnv users = {{"PATH", "/usr/bin:/home/u/bin"}, {"GOPATH", "/home/u/go"}};
  const SessionEnvChange connect{{}, kClaude, {}, kClaudeOurs, {}};
  const SessionEnvChange to_codex{kClaude, {"CODEX_HOME"}, kClaudeOurs, kCodexOurs, {}};
  const SessionEnvChange disconnect{kClaude, {}, kClaudeOurs, {}, {}};
  struct Case {
    const char* what;
    SessionEnvChange change;
    ManagerEnv manager;
    ManagerUpdate want;
  } cases[] = {
      {"connect: the program's values, the user's lines untouched", connect, users,
       {{},
        {"ANTHROPIC_AUTH_TOKEN=crv-1", "ANTHROPIC_BASE_URL=http://127.0.0.1:4000",
         "ANTHROPIC_DEFAULT_HAIKU_MODEL=small", "ANTHROPIC_MODEL=chosen",
         "CORVANE_CONNECT_VARS=" + kClaudeList}}},
      {"nothing the manager holds already is sent again", connect, with(users, kClaudeOurs),
       {}},
      {"a value the session had from elsewhere is saved beside the program's", connect,
       with(users, {{"ANTHROPIC_BASE_URL", "https://proxy.example"}}),
       {{},
        {"ANTHROPIC_AUTH_TOKEN=crv-1", "ANTHROPIC_BASE_URL=http://127.0.0.1:4000",
         "ANTHROPIC_DEFAULT_HAIKU_MODEL=small", "ANTHROPIC_MODEL=chosen",
         "CORVANE_CONNECT_PREV_ANTHROPIC_BASE_URL=https://proxy.example",
         "CORVANE_CONNECT_VARS=" + kClaudeList}}},
      {"the user's own line, saved in the file, is not saved again",
       SessionEnvChange{{}, kClaude, {},
                        with(kClaudeOurs, {{"CORVANE_CONNECT_PREV_ANTHROPIC_MODEL", "mine"}}), {}},
       with(users, {{"ANTHROPIC_MODEL", "mine"}}),
       {{},
        {"ANTHROPIC_AUTH_TOKEN=crv-1", "ANTHROPIC_BASE_URL=http://127.0.0.1:4000",
         "ANTHROPIC_DEFAULT_HAIKU_MODEL=small", "ANTHROPIC_MODEL=chosen",
         "CORVANE_CONNECT_PREV_ANTHROPIC_MODEL=mine", "CORVANE_CONNECT_VARS=" + kClaudeList}}},
      {"disconnect: everything of the program's goes", disconnect, with(users, kClaudeOurs),
       {{"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
         "ANTHROPIC_MODEL", "CORVANE_CONNECT_VARS"},
        {}}},
      {"disconnect: the value from elsewhere comes back", disconnect,
       with(users, with(kClaudeOurs,
                        {{"CORVANE_CONNECT_PREV_ANTHROPIC_BASE_URL", "https://proxy.example"}})),
       {{"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_MODEL",
         "CORVANE_CONNECT_PREV_ANTHROPIC_BASE_URL", "CORVANE_CONNECT_VARS"},
        {"ANTHROPIC_BASE_URL=https://proxy.example"}}},
      {"a change of tool: Claude Code's go, Codex CLI's come", to_codex, with(users, kClaudeOurs),
       {{"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
         "ANTHROPIC_MODEL"},
        {"CODEX_HOME=/own/codex", "CORVANE_CONNECT_VARS=CODEX_HOME"}}},
      {"a manager that missed the connect still loses what a login gave it", disconnect,
       with(users, {{"ANTHROPIC_AUTH_TOKEN", "crv-1"}, {"ANTHROPIC_MODEL", "chosen"}}),
       {{"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL"}, {}}},
      {"remove-all after a login with an older list", SessionEnvChange{{}, {}, {}, {}, {}},
       with(users, kClaudeOurs),
       {{"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
         "ANTHROPIC_MODEL", "CORVANE_CONNECT_VARS"},
        {}}},
  };
  // plan_manager_update is called once per field and must give the same plan from the same inputs.
  // An unset names only variables the manager holds, as the missed-connect case shows with its
  // two.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::plan_manager_update(c.change, c.manager).unset, c.want.unset);
    EXPECT_EQ(platform::plan_manager_update(c.change, c.manager).set, c.want.set);
  }
}

// tmp is declared before xdg, so the folder exists when XDG_CONFIG_HOME is pointed at it; file is
// where set_user_env writes under that config folder.
class SilentSession : public ::testing::Test {
 protected:
  corvane::testing::TempDir tmp;
  corvane::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp.path() / "config").string()};
  fs::path file = tmp.path() / "config" / "environment.d" / "60-corvane-connect.conf";
};

// The exchange gives up at its total time, connecting to the bus included, and the
// change of the file does not wait for it: it stands, and nothing fails.
TEST_F(SilentSession, ABusThatDoesNotAnswerHoldsNobody) {
  const LaunchSpec launch =
      ClaudeCodeAdapter().launch_spec({"http://127.0.0.1:1", "crv-1", "chosen", "small"});
  // Both ways a bus can fail to answer: a socket that never accepts, and one that accepts and then
  // stays silent.
  for (bool accepts : {false, true}) {
    SCOPED_TRACE(accepts ? "a bus that accepts and never speaks" : "a bus that never accepts");
    // Each round gets a socket of its own, so the second bus does not meet the first one's path.
    SilentBus bus(tmp.path() / (accepts ? "bus-a" : "bus-b"), accepts);
    corvane::testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    const auto start = std::chrono::steady_clock::now();
    // False means the update did not go through; the 300 ms budget covers the connect as well as
    // the reply.
    EXPECT_FALSE(platform::update_session_manager(SessionEnvChange{{}, {"A"}, {}, {{"A", "b"}}, {}},
                                                  300ms));
    // Well past the 300 ms it may take, and far short of the minutes it could hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // set_user_env writes the file and returns without waiting for the manager exchange, so it
    // succeeds while the silent bus still holds that exchange.
    ASSERT_TRUE(set_user_env(launch, "crv-1"));
    // The caller is back while the exchange still waits for the bus.
    EXPECT_FALSE(platform::wait_for_session_manager(0ms));
    // The file already carries the new value before the bus has answered.
    EXPECT_EQ(platform::read_user_env_var("ANTHROPIC_MODEL"), "chosen");
    // Disconnecting removes the program's variables; with no other lines left, the file itself
    // goes.
    ASSERT_TRUE(set_user_env(std::nullopt, "crv-1"));
    EXPECT_FALSE(fs::exists(file));
    // The last exchange ends within its own bound, so waiting up to 20 s returns true while this
    // round's bus is still open.
    EXPECT_TRUE(platform::wait_for_session_manager(20s));
  }
}

// With the address unset and XDG_RUNTIME_DIR pointing at an empty folder, there is no socket to
// try. The update reports no success, yet set_user_env still succeeds and the wait finds nothing
// pending.
TEST_F(SilentSession, NoBusAtAllIsNoError) {
  corvane::testing::ScopedEnv none("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  corvane::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());  // no bus there
  EXPECT_FALSE(platform::update_session_manager(SessionEnvChange{{}, {"A"}, {}, {{"A", "b"}}, {}}));
  ASSERT_TRUE(set_user_env(LaunchSpec{{{"CODEX_HOME", "/own"}}}, "crv-1"));
  EXPECT_EQ(platform::read_user_env_var("CODEX_HOME"), "/own");
  EXPECT_TRUE(platform::wait_for_session_manager(20s));
}

}  // namespace
}  // namespace corvane
