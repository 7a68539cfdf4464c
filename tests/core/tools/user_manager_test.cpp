// The user environment against a real systemd user manager: what the manager hands
// to the processes it starts, after each change and at the next login. Run through
// with-user-manager.sh, which gives the test a scratch user, a private mount
// namespace and a way to start the manager; without it every test skips.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "env_support.hpp"
#include "platform/linux/systemd_env.hpp"
#include "platform/userenv.hpp"
#include "state/state.hpp"
#include "test_support.hpp"
#include "tools/adapters/registry.hpp"
#include "tools/connect.hpp"
#include "tools/shellenv.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using Env = std::map<std::string, std::string>;

const char* const kOurs[] = {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL",
                             "ANTHROPIC_DEFAULT_HAIKU_MODEL", "CODEX_HOME",
                             "CORVANE_CONNECT_VARS"};

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) ADD_FAILURE() << "failed: " << command << "\n" << out;
  return out;
}

Env env_lines(const std::string& text) {
  Env env;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (const auto eq = line.find('='); eq != std::string::npos)
      env[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return env;
}

class RealUserManager : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* control = std::getenv("CORVANE_USER_MANAGER");
    if (!control) GTEST_SKIP() << "needs a user manager: run through with-user-manager.sh";
    control_ = control;
    fs::create_directories(config_);
    login();
  }
  void TearDown() override {
    EXPECT_TRUE(platform::wait_for_session_manager(20s));
    if (!control_.empty()) (void)std::system(("'" + control_ + "' stop").c_str());
  }

  // A new login: the manager starts again and reads the environment.d files anew.
  void login() {
    ASSERT_TRUE(platform::wait_for_session_manager(20s));
    ASSERT_EQ(std::system(("'" + control_ + "' start '" + config_.string() + "'").c_str()), 0);
  }
  // What a process that the manager starts now gets.
  Env started() {
    EXPECT_TRUE(platform::wait_for_session_manager(20s));
    return env_lines(run("systemd-run --user --wait --quiet -P env"));
  }
  // The manager's own environment, as `systemctl --user show-environment` shows it.
  Env manager() {
    EXPECT_TRUE(platform::wait_for_session_manager(20s));
    Env env;
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(bus_.c_str(),
                                               static_cast<GDBusConnectionFlags>(
                                                   G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    if (!bus) {
      ADD_FAILURE() << "no bus";
      return env;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.systemd1.Manager", "Environment"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      GVariant* list = nullptr;
      g_variant_get(reply, "(v)", &list);
      GVariantIter it;
      g_variant_iter_init(&it, list);
      const gchar* item = nullptr;
      while (g_variant_iter_next(&it, "&s", &item)) {
        const std::string s(item);
        env[s.substr(0, s.find('='))] = s.substr(s.find('=') + 1);
      }
      g_variant_unref(list);
      g_variant_unref(reply);
    } else {
      ADD_FAILURE() << "the manager did not answer";
    }
    g_object_unref(bus);
    return env;
  }
  void set_in_manager(const std::string& assignment) {
    run("systemctl --user set-environment '" + assignment + "'");
  }
  // Those of the program's variables that `env` holds.
  static Env ours(const Env& env) {
    Env found;
    for (const char* n : kOurs)
      if (auto it = env.find(n); it != env.end()) found[n] = it->second;
    for (const auto& [n, v] : env)
      if (n.starts_with("CORVANE_CONNECT_PREV_")) found[n] = v;
    return found;
  }
  Env claude_values() const {
    return {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:47821"},
            {"ANTHROPIC_AUTH_TOKEN", state.local_token},
            {"ANTHROPIC_MODEL", "chosen"},
            {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "small"}};
  }

  void connect_tool(std::string_view id) {
    auto adapter = find_adapter(id);
    ASSERT_TRUE(adapter);
    auto conn = connect(dirs, relay_url(47821), state.local_token, *adapter, "chosen", "small",
                        state.connection);
    ASSERT_TRUE(conn) << conn.error().text();
    state.connection = *conn;
  }
  void disconnect() { ASSERT_TRUE(disconnect_tool(state, data)); }

  std::string control_;
  TempDir tmp;
  fs::path config_ = tmp.path() / "config";
  ScopedEnv xdg{"XDG_CONFIG_HOME", config_.string()};
  std::string bus_ = "unix:path=" + std::string(std::getenv("XDG_RUNTIME_DIR")
                                                    ? std::getenv("XDG_RUNTIME_DIR")
                                                    : "/nonexistent") +
                     "/bus";
  ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", bus_};
  fs::path env_d = config_ / "environment.d";
  UserDirs dirs{tmp.path() / "home", tmp.path() / "local", tmp.path() / "roaming"};
  fs::path data = tmp.path() / "data";
  State state = first_run_state();
};

// After every change, a new login or not, the manager holds exactly what the files
// give for the program's variables: what a login read from the file goes too.
TEST_F(RealUserManager, EveryChangeReachesTheSessionAlsoAfterALogin) {
  const std::string codex_home = (*dirs.local_data / "corvane-connect" / "codex").string();
  Env claude = claude_values();
  claude["CORVANE_CONNECT_VARS"] =
      "ANTHROPIC_BASE_URL;ANTHROPIC_AUTH_TOKEN;ANTHROPIC_MODEL;ANTHROPIC_DEFAULT_HAIKU_MODEL";
  const Env codex = {{"CODEX_HOME", codex_home}, {"CORVANE_CONNECT_VARS", "CODEX_HOME"}};
  {
    SCOPED_TRACE("connect, then a login, then disconnect");
    connect_tool("claude-code");
    EXPECT_EQ(ours(started()), claude);
    login();
    EXPECT_EQ(ours(started()), claude);
    disconnect();
    EXPECT_EQ(ours(started()), Env{});
    EXPECT_EQ(ours(manager()), Env{});
  }
  {
    SCOPED_TRACE("connect, a login, a change of tool");
    connect_tool("claude-code");
    login();
    connect_tool("codex");
    EXPECT_EQ(ours(started()), codex);
  }
  {
    SCOPED_TRACE("a login, then remove-all");
    login();
    ASSERT_TRUE(remove_all_changes(state, dirs, data));
    EXPECT_EQ(ours(started()), Env{});
    login();
    EXPECT_EQ(ours(started()), Env{});
  }
}

// The user's own lines reach the session as systemd reads them, never as the
// program's text: PATH keeps its expansion, the user's model comes back, and a line
// the program does not set is never sent.
TEST_F(RealUserManager, TheUsersLinesAsSystemdReadsThem) {
  write_file(env_d / "60-corvane-connect.conf",
             "PATH=${PATH}:/home/u/bin\nGOPATH=$HOME/go\nEDITOR=vim\r\n"
             "ANTHROPIC_MODEL=${MY_MODEL:-mine}\nNOTE=isn't it\n");
  login();
  const Env before = started();
  ASSERT_EQ(before.at("ANTHROPIC_MODEL"), "mine");
  ASSERT_EQ(before.at("EDITOR"), "vim");
  ASSERT_TRUE(before.at("PATH").ends_with(":/home/u/bin")) << before.at("PATH");
  auto users = [](Env env) {
    for (const char* n : kOurs) env.erase(n);
    std::erase_if(env, [](const auto& v) {
      return v.first.starts_with("CORVANE_CONNECT_") || v.first == "INVOCATION_ID" ||
             v.first == "SYSTEMD_EXEC_PID";
    });
    return env;
  };
  connect_tool("claude-code");
  Env want = claude_values();
  want["CORVANE_CONNECT_PREV_ANTHROPIC_MODEL"] = "mine";
  want["CORVANE_CONNECT_VARS"] =
      "ANTHROPIC_BASE_URL;ANTHROPIC_AUTH_TOKEN;ANTHROPIC_MODEL;ANTHROPIC_DEFAULT_HAIKU_MODEL";
  const Env connected = started();
  EXPECT_EQ(ours(connected), want);
  EXPECT_EQ(users(connected), users(before));
  // systemd-run itself is found on the user's PATH by what it starts.
  EXPECT_EQ(run("systemd-run --user --wait --quiet -P sh -c 'command -v ls >/dev/null && echo ok'"),
            "ok\n");
  disconnect();
  const Env after = started();
  EXPECT_EQ(users(after), users(before));
  EXPECT_EQ(after.at("ANTHROPIC_MODEL"), "mine");
  EXPECT_EQ(ours(after), (Env{{"ANTHROPIC_MODEL", "mine"}}));
}

// A line of the user's that is not UTF-8 is never sent, so it cannot take the
// program's own variables down with it.
TEST_F(RealUserManager, ALineThatIsNotUtf8TakesNothingDown) {
  write_file(env_d / "60-corvane-connect.conf", "LATIN=caf\xe9\n");
  connect_tool("claude-code");
  Env want = claude_values();
  want["CORVANE_CONNECT_VARS"] =
      "ANTHROPIC_BASE_URL;ANTHROPIC_AUTH_TOKEN;ANTHROPIC_MODEL;ANTHROPIC_DEFAULT_HAIKU_MODEL";
  EXPECT_EQ(ours(manager()), want);
  EXPECT_EQ(manager().count("LATIN"), 0u);
  disconnect();
  EXPECT_EQ(ours(manager()), Env{});
}

// A value the session had from elsewhere, set into the running manager (as desktops
// import theirs) or from another file of the user's, is the session's again after the
// disconnect.
TEST_F(RealUserManager, AValueFromElsewhereComesBack) {
  write_file(env_d / "50-other.conf", "ANTHROPIC_MODEL=from-another-file\n");
  login();
  set_in_manager("ANTHROPIC_BASE_URL=https://proxy.example");
  connect_tool("claude-code");
  Env connected = ours(started());
  EXPECT_EQ(connected.at("ANTHROPIC_BASE_URL"), "http://127.0.0.1:47821");
  EXPECT_EQ(connected.at("ANTHROPIC_MODEL"), "chosen");
  disconnect();
  EXPECT_EQ(ours(started()), (Env{{"ANTHROPIC_BASE_URL", "https://proxy.example"},
                                  {"ANTHROPIC_MODEL", "from-another-file"}}));
}

// A bus that stops answering holds no change of the file: the change is made at
// once, the exchange gives up within its time, and the next change, once the bus is
// back, leaves the session as the file says.
TEST_F(RealUserManager, AStoppedBusHoldsNobody) {
  const std::string pid =
      run("systemctl --user show --property MainPID --value dbus.service");
  ASSERT_GT(std::atoi(pid.c_str()), 0) << pid;
  const pid_t bus = std::atoi(pid.c_str());
  ASSERT_EQ(::kill(bus, SIGSTOP), 0);
  connect_tool("claude-code");
  EXPECT_FALSE(platform::wait_for_session_manager(0ms));
  EXPECT_EQ(platform::read_user_env_var("ANTHROPIC_MODEL"), "chosen");
  const bool gave_up = platform::wait_for_session_manager(20s);
  ASSERT_EQ(::kill(bus, SIGCONT), 0);
  EXPECT_TRUE(gave_up);
  disconnect();
  EXPECT_EQ(ours(started()), Env{});
  EXPECT_EQ(ours(manager()), Env{});
}

}  // namespace
}  // namespace corvane
