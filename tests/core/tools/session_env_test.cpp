// The running session's systemd user manager learns every change of the user
// environment, against a stand-in manager on a private bus; without a manager the
// environment.d file alone stands and nothing fails.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "env_support.hpp"
#include "platform/linux/systemd_env.hpp"
#include "platform/userenv.hpp"
#include "state/state.hpp"
#include "test_support.hpp"
#include "tools/adapters/claude_code.hpp"
#include "tools/adapters/registry.hpp"
#include "tools/connect.hpp"
#include "tools/shellenv.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using Env = std::map<std::string, std::string>;

// No test of this binary reaches the session bus of the machine it runs on: where a
// test wants one, it starts its own.
class NoSessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    corvane::testing::set_process_env("DBUS_SESSION_BUS_ADDRESS",
                                      "unix:path=/nonexistent/corvane-test-bus");
  }
};
const auto* const kNoBus = ::testing::AddGlobalTestEnvironment(new NoSessionBus);

// One method call as the manager received it.
struct Call {
  std::string method;
  std::vector<std::string> items;
  bool operator==(const Call&) const = default;
};

void PrintTo(const Call& c, std::ostream* os) {
  *os << c.method << "(";
  for (const auto& i : c.items) *os << "\"" << i << "\" ";
  *os << ")";
}

constexpr const char* kManagerXml =
    "<node><interface name='org.freedesktop.systemd1.Manager'>"
    "<method name='SetEnvironment'><arg type='as' name='assignments' direction='in'/></method>"
    "<method name='UnsetEnvironment'><arg type='as' name='names' direction='in'/></method>"
    "</interface></node>";

// Plays org.freedesktop.systemd1 on the bus at `address`, from a thread of its own,
// keeping an environment the way the manager does. `answer` false: the calls are
// taken and never answered, as from a manager that hangs.
class StandInManager {
 public:
  StandInManager(std::string address, bool answer = true) : answer_(answer) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lk(m_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return state_ != State::starting; });
  }
  ~StandInManager() {
    {
      std::lock_guard lk(m_);
      if (loop_) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  bool ready() {
    std::lock_guard lk(m_);
    return state_ == State::named;
  }
  std::vector<Call> take_calls() {
    std::lock_guard lk(m_);
    return std::exchange(calls_, {});
  }
  Env env() {
    std::lock_guard lk(m_);
    return env_;
  }

 private:
  enum class State { starting, named, failed };

  void run(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kManagerXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&StandInManager::on_method, nullptr, nullptr, {}};
    guint object = 0, own = 0;
    if (bus && node) {
      object = g_dbus_connection_register_object(
          bus, "/org/freedesktop/systemd1", node->interfaces[0], &vtable, this, nullptr, nullptr);
      own = g_bus_own_name_on_connection(
          bus, "org.freedesktop.systemd1", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<StandInManager*>(self)->set_state(State::named);
          },
          [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<StandInManager*>(self)->set_state(State::failed);
          },
          this, nullptr);
    } else {
      set_state(State::failed);
    }
    {
      std::lock_guard lk(m_);
      loop_ = g_main_loop_new(ctx, FALSE);
    }
    g_main_loop_run(loop_);
    if (own) g_bus_unown_name(own);
    if (object) g_dbus_connection_unregister_object(bus, object);
    for (GDBusMethodInvocation* held : held_) g_object_unref(held);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    {
      std::lock_guard lk(m_);
      g_main_loop_unref(loop_);
      loop_ = nullptr;
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  void set_state(State s) {
    std::lock_guard lk(m_);
    state_ = s;
    cv_.notify_all();
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                        gpointer data) {
    auto* self = static_cast<StandInManager*>(data);
    Call call{method, {}};
    GVariantIter* it = nullptr;
    g_variant_get(params, "(as)", &it);
    const gchar* item = nullptr;
    while (g_variant_iter_next(it, "&s", &item)) call.items.emplace_back(item);
    g_variant_iter_free(it);
    {
      std::lock_guard lk(self->m_);
      for (const auto& i : call.items) {
        if (call.method == "SetEnvironment") {
          const auto eq = i.find('=');
          self->env_[i.substr(0, eq)] = i.substr(eq + 1);
        } else {
          self->env_.erase(i);
        }
      }
      self->calls_.push_back(std::move(call));
    }
    if (self->answer_) {
      g_dbus_method_invocation_return_value(inv, nullptr);
    } else {
      self->held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(inv)));
    }
  }

  const bool answer_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  State state_ = State::starting;
  GMainLoop* loop_ = nullptr;
  std::vector<Call> calls_;
  Env env_;
  std::vector<GDBusMethodInvocation*> held_;  // the manager's thread only
};

// A private session bus of the test's own (GTestDBus), in place of the unreachable one.
class PrivateBus {
 public:
  PrivateBus() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);
    address_ = g_test_dbus_get_bus_address(bus_);
  }
  ~PrivateBus() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    corvane::testing::set_process_env("DBUS_SESSION_BUS_ADDRESS",
                                      "unix:path=/nonexistent/corvane-test-bus");
  }
  const std::string& address() const { return address_; }

 private:
  GTestDBus* bus_ = nullptr;
  std::string address_;
};

class SessionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { set_default_user_environment(nullptr); }

  std::string token() const { return state.local_token; }
  Result<Connection> connect_tool(std::string_view id, std::optional<Connection> previous) {
    auto adapter = find_adapter(id);
    if (!adapter) return make_error(ErrorKind::other, "no adapter");
    return connect(dirs, relay_url(47821), token(), *adapter, "chosen", "small",
                   std::move(previous));
  }
  std::string env_file_text() {
    return fs::exists(env_file) ? read_file(env_file) : std::string("(no file)");
  }

  TempDir tmp;
  ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp.path() / "config").string()};
  fs::path env_file = tmp.path() / "config" / "environment.d" / "60-corvane-connect.conf";
  UserDirs dirs{tmp.path() / "home", tmp.path() / "local", tmp.path() / "roaming"};
  fs::path data = tmp.path() / "data";
  State state = first_run_state();
};

TEST_F(SessionManagerTest, LearnsConnectAChangeOfToolDisconnectAndRemoveAll) {
  PrivateBus bus;
  StandInManager manager(bus.address());
  ASSERT_TRUE(manager.ready());
  write_file(env_file, "ANTHROPIC_MODEL=mine\n");
  const std::string codex_home = (tmp.path() / "local" / "corvane-connect" / "codex").string();
  const std::string claude_vars =
      "ANTHROPIC_BASE_URL;ANTHROPIC_AUTH_TOKEN;ANTHROPIC_MODEL;ANTHROPIC_DEFAULT_HAIKU_MODEL";

  {
    SCOPED_TRACE("connect Claude Code: the user's own model is saved, ours set");
    auto conn = connect_tool("claude-code", std::nullopt);
    ASSERT_TRUE(conn) << conn.error().text();
    state.connection = *conn;
    EXPECT_EQ(manager.take_calls(),
              (std::vector<Call>{
                  {"SetEnvironment",
                   {"ANTHROPIC_AUTH_TOKEN=" + token(), "ANTHROPIC_BASE_URL=http://127.0.0.1:47821",
                    "ANTHROPIC_DEFAULT_HAIKU_MODEL=small", "ANTHROPIC_MODEL=chosen",
                    "CORVANE_CONNECT_PREV_ANTHROPIC_MODEL=mine",
                    "CORVANE_CONNECT_VARS=" + claude_vars}}}));
  }
  {
    SCOPED_TRACE(
        "Codex CLI in its place: the Claude Code variables go, the user's model comes back");
    auto conn = connect_tool("codex", state.connection);
    ASSERT_TRUE(conn) << conn.error().text();
    state.connection = *conn;
    EXPECT_EQ(manager.take_calls(),
              (std::vector<Call>{
                  {"UnsetEnvironment",
                   {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                    "CORVANE_CONNECT_PREV_ANTHROPIC_MODEL"}},
                  {"SetEnvironment",
                   {"ANTHROPIC_MODEL=mine", "CODEX_HOME=" + codex_home,
                    "CORVANE_CONNECT_VARS=CODEX_HOME"}}}));
    EXPECT_EQ(manager.env(), (Env{{"ANTHROPIC_MODEL", "mine"},
                                  {"CODEX_HOME", codex_home},
                                  {"CORVANE_CONNECT_VARS", "CODEX_HOME"}}));
  }
  {
    SCOPED_TRACE("disconnect");
    ASSERT_TRUE(disconnect_tool(state, data));
    EXPECT_EQ(manager.take_calls(),
              (std::vector<Call>{{"UnsetEnvironment", {"CODEX_HOME", "CORVANE_CONNECT_VARS"}},
                                 {"SetEnvironment", {"ANTHROPIC_MODEL=mine"}}}));
    EXPECT_EQ(manager.env(), (Env{{"ANTHROPIC_MODEL", "mine"}}));
  }
  {
    SCOPED_TRACE("connect again, then remove all: the file goes, and so does all of it");
    fs::remove(env_file);
    auto conn = connect_tool("claude-code", std::nullopt);
    ASSERT_TRUE(conn) << conn.error().text();
    state.connection = *conn;
    (void)manager.take_calls();
    ASSERT_TRUE(remove_all_changes(state, dirs, data));
    EXPECT_FALSE(fs::exists(env_file));
    EXPECT_EQ(manager.take_calls(),
              (std::vector<Call>{
                  {"UnsetEnvironment",
                   {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_DEFAULT_HAIKU_MODEL",
                    "ANTHROPIC_MODEL", "CORVANE_CONNECT_VARS"}}}));
    EXPECT_EQ(manager.env(), (Env{}));
  }
}

// Where no manager answers, the file is written as ever and nothing fails.
TEST_F(SessionManagerTest, WithoutAManagerTheFileAloneStands) {
  auto round = [&](const char* what) {
    SCOPED_TRACE(what);
    fs::remove(env_file);
    state.connection.reset();
    auto conn = connect_tool("claude-code", std::nullopt);
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ(platform::read_user_env_var("ANTHROPIC_MODEL"), "chosen");
    state.connection = *conn;
    ASSERT_TRUE(disconnect_tool(state, data));
    EXPECT_EQ(env_file_text(), "(no file)");
  };
  round("no bus at all");
  {
    ScopedEnv none("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path().string());  // holds no bus socket
    round("no bus address and none in the runtime folder");
  }
  {
    PrivateBus bus;
    round("a bus without the manager");
  }
  {
    PrivateBus bus;
    StandInManager hung(bus.address(), false);
    ASSERT_TRUE(hung.ready());
    // Each call gives up on its own time-out rather than waiting for the answer.
    EXPECT_FALSE(
        platform::update_session_manager_env({}, {{"A", "b"}}, std::chrono::milliseconds(200)));
    round("a manager that never answers");
  }
}

}  // namespace
}  // namespace corvane
