// The application's tray behaviour through the real tray icon: the application runs
// over a shell of the test's own whose tray is the StatusNotifierItem, and the test
// tray host reads the menu and clicks it the way a desktop tray does.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "gtk/tray.hpp"
#include "tray_host.hpp"

namespace corvane::testing {
namespace {

using gtk::StatusNotifierTray;
using tray_test::Layout;
using tray_test::pump_until;
using tray_test::Shown;
using tray_test::TrayHost;

// Registering at static-initialisation time makes gtest bring the private bus up before any test
// and stop it after all of them; the pointer is kept only so that the call runs.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new tray_test::PrivateBus);

// The recording fake shell, with the real tray icon in place of the recorded one. The
// tray lives on the main thread: menus set from the run time's threads are carried
// there, as the desktop shell does.
class TrayShell : public FakeShell {
 public:
  // The pixbufs stay owned by the fixture, which unrefs them in TearDown only after the shell is
  // gone.
  TrayShell(fs::path root, std::vector<GdkPixbuf*> icons)
      : FakeShell(std::move(root)), icons_(std::move(icons)) {}
  // The tray is dropped here, so its D-Bus item leaves before FakeShell is torn down. Idle tasks
  // queued by set_tray_menu hold only a weak reference to holder_, so any that run later find no
  // tray.
  ~TrayShell() override { holder_->tray.reset(); }

  // Set by the fixture right after it constructs the application; tray callbacks that arrive while
  // it is null are dropped.
  ApplicationImpl* app = nullptr;

  Result<void> create_tray(const TrayMenu& menu) override {
    // The recording base runs first, so the call is logged and its failure returned before any
    // real tray is made.
    if (auto r = FakeShell::create_tray(menu); !r) return r;
    StatusNotifierTray::Callbacks cb;
    cb.on_menu = [this](std::string id) {
      if (app) app->on_tray_menu(id);
    };
    // An activation from the host is reported as a left-button click with the button released.
    cb.on_activate = [this] {
      if (app) {
        app->on_tray_icon({TrayIconEvent::Kind::click, TrayIconEvent::Button::left,
                           TrayIconEvent::ButtonState::up});
      }
    };
    // The session bus here is the private test bus, because the environment made it the session
    // bus; the local reference is released once create has run.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    Error err;
    holder_->tray = StatusNotifierTray::create(bus, icons_, menu, std::move(cb), &err);
    if (bus) g_object_unref(bus);
    // On failure, the error that create filled in is returned as the Result.
    if (!holder_->tray) return err;
    return {};
  }

  Result<void> set_tray_menu(const TrayMenu& menu) override {
    if (auto r = FakeShell::set_tray_menu(menu); !r) return r;
    // The menu is copied into the task and applied on the main thread when the default main
    // context next runs idle sources. The weak pointer makes a task that runs after the shell is
    // destroyed do nothing.
    auto* task = new std::function<void()>([weak = std::weak_ptr<Holder>(holder_), menu] {
      if (auto h = weak.lock(); h && h->tray) h->tray->set_menu(menu);
    });
    // The destroy notify frees the heap std::function whether the source runs or is removed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer f) -> gboolean {
          (*static_cast<std::function<void()>*>(f))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer f) { delete static_cast<std::function<void()>*>(f); });
    return {};
  }

 private:
  // Shared so that queued idle tasks can check through a weak_ptr whether the tray still exists.
  struct Holder {
    std::unique_ptr<StatusNotifierTray> tray;
  };
  std::vector<GdkPixbuf*> icons_;
  std::shared_ptr<Holder> holder_ = std::make_shared<Holder>();
};

// The menu as the host sees it with nothing connected: the status line is shown but disabled, and
// Disconnect is still present but hidden.
const std::vector<Shown> kEnglishIdle = {
    {"standard", "Open Corvane Connect", true, true},
    {"standard", "Not connected", false, true},
    {"standard", "Disconnect", true, false},
    {"separator", "", true, true},
    {"standard", "Quit", true, true},
};

// A connected menu differs from the idle one only in the status line's text and in a visible
// Disconnect.
std::vector<Shown> persian_connected(const std::string& line) {
  return {
      {"standard", "باز کردن Corvane Connect", true, true},
      {"standard", line, false, true},
      {"standard", "قطع اتصال", true, true},
      {"separator", "", true, true},
      {"standard", "خروج", true, true},
  };
}

std::vector<Shown> english_connected(const std::string& line) {
  return {
      {"standard", "Open Corvane Connect", true, true},
      {"standard", line, false, true},
      {"standard", "Disconnect", true, true},
      {"separator", "", true, true},
      {"standard", "Quit", true, true},
  };
}

// Starts from the first-run state and overrides only the relay port (set to 0), the language and
// the connection.
State state_with(std::optional<std::string> lang, std::optional<Connection> connection) {
  State s = first_run_state();
  s.relay_port = 0;
  s.lang = std::move(lang);
  s.connection = std::move(connection);
  return s;
}

// Only the tool and the model are set; the last two fields are left empty.
Connection connection_to(std::string tool, std::string model) {
  return Connection{std::move(tool), std::move(model), {}, std::nullopt};
}

class TrayAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Two square icons, 16 and 32 pixels, each filled with a single colour, serve as the tray's
    // pixmaps.
    for (int size : {16, 32}) {
      GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
      gdk_pixbuf_fill(p, 0x336699ff);
      icons_.push_back(p);
    }
    // The host connects to the private bus by address, so it has a connection of its own apart
    // from the application's.
    host_ = std::make_unique<TrayHost>(tray_test::PrivateBus::address());
    ASSERT_TRUE(host_->start_watcher());
  }

  // Order matters: the application and the tray go before the host and before the icons they use.
  // Pending main-context work is then run, so queued idle tasks and D-Bus callbacks finish before
  // the base fixture tears down.
  void TearDown() override {
    stop_app();
    host_.reset();
    for (GdkPixbuf* p : icons_) g_object_unref(p);
    tray_test::pump_pending();
    AppTest::TearDown();
  }

  void stop_app() {
    // The application is destroyed before the shell it references; pending sources then run, so
    // idle menu tasks see that the tray is gone.
    app_.reset();
    tray_shell_.reset();
    tray_test::pump_pending();
  }

  // Starts the application on this state and waits until its icon is registered.
  void start_on(const State& state) {
    // Any earlier application is stopped first, so its tray leaves before a new one registers.
    stop_app();
    fs::create_directories(data_dir());
    ASSERT_TRUE(save_state(state, data_dir()));
    tray_shell_ = std::make_unique<TrayShell>(root_, icons_);
    app_ = std::make_unique<ApplicationImpl>(*tray_shell_, options_);
    tray_shell_->app = app_.get();
    auto r = app_->setup_app();
    ASSERT_TRUE(r) << r.error().text();
    // The host keeps every registration it has seen, so each start waits for one more than the
    // last, and back() is this start's item. For example, the third start_on waits for 3
    // registrations.
    ASSERT_TRUE(host_->wait_registrations(++registered_));
    item_ = host_->registrations().back();
  }

  // Reads the current layout over D-Bus. A failed read records a non-fatal failure and returns an
  // empty list, so a comparison against it fails too.
  std::vector<Shown> menu() {
    std::string error;
    auto l = host_->layout(item_, &error);
    EXPECT_TRUE(l.has_value()) << error;
    return l ? tray_test::shown(*l) : std::vector<Shown>{};
  }

  // Waits until the host shows this menu.
  void expect_menu(const std::vector<Shown>& expected) {
    // Menu changes arrive through idle tasks and D-Bus, so the layout is polled until it matches;
    // on timeout, one more read gives a readable diff.
    if (pump_until([&] { return menu() == expected; })) return;
    EXPECT_EQ(menu(), expected);
  }

  // Only top-level entries are searched, and the last one carrying the label wins. An id of 0 is
  // taken to mean not found.
  void click(const std::string& label) {
    std::string error;
    auto l = host_->layout(item_, &error);
    ASSERT_TRUE(l.has_value()) << error;
    int id = 0;
    for (const auto& e : l->root.children) {
      if (e.label == label) id = e.id;
    }
    ASSERT_NE(id, 0) << label;
    auto r = host_->click(item_, id);
    ASSERT_TRUE(r) << r.error;
  }

  // True once the shell has recorded at least n events with this name.
  bool wait_for_event(const std::string& name, std::size_t n = 1) {
    return pump_until([&] { return tray_shell_->events(name).size() >= n; });
  }

  std::vector<GdkPixbuf*> icons_;
  std::unique_ptr<TrayHost> host_;
  std::unique_ptr<TrayShell> tray_shell_;
  TrayHost::Registration item_;
  // How many registrations are expected so far, across every start_on in this test.
  std::size_t registered_ = 0;
};

TEST_F(TrayAppTest, TheMenuShowsTheStoredLanguageAndConnection) {
  const std::string codex_line = "Codex CLI \u00b7 gpt-5-codex";
  struct Case {
    const char* name;
    State state;
    std::vector<Shown> expected;
  };
  // With no language stored the menu comes out in Persian. A tool id that no adapter knows is
  // shown as the raw id, joined to the model by a middle dot.
  const Case cases[] = {
      {"english, nothing connected", state_with("en", std::nullopt), kEnglishIdle},
      {"persian, codex connected", state_with("fa", connection_to("codex", "gpt-5-codex")),
       persian_connected(codex_line)},
      {"no language stored, codex connected",
       state_with(std::nullopt, connection_to("codex", "gpt-5-codex")),
       persian_connected(codex_line)},
      {"a tool id no adapter has", state_with("en", connection_to("zed-agent", "m-1")),
       english_connected("zed-agent \u00b7 m-1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a fresh application, so the menu it shows comes only from the saved state.
    ASSERT_NO_FATAL_FAILURE(start_on(c.state));
    EXPECT_EQ(menu(), c.expected);
  }
}

TEST_F(TrayAppTest, DisconnectFromTheMenu) {
  ASSERT_NO_FATAL_FAILURE(start_on(state_with("en", connection_to("codex", "gpt-5-codex"))));
  ASSERT_EQ(menu(), english_connected("Codex CLI \u00b7 gpt-5-codex"));

  click("Disconnect");
  // Disconnect clears the stored connection and emits state-changed, and the menu then falls back
  // to the idle one.
  ASSERT_TRUE(wait_for_event("state-changed"));
  expect_menu(kEnglishIdle);
  EXPECT_FALSE(saved_state().connection.has_value());

  // With nothing connected it still succeeds: the menu is rebuilt, unchanged, and the
  // page is told. The hidden entry is still there for a host to send a click to.
  const unsigned updates = host_->layout_updates();
  click("Disconnect");
  ASSERT_TRUE(wait_for_event("state-changed", 2));
  // A layout update after the second click shows that the menu was sent again even though it did
  // not change.
  EXPECT_TRUE(pump_until([&] { return host_->layout_updates() > updates; }));
  EXPECT_EQ(menu(), kEnglishIdle);
}

TEST_F(TrayAppTest, OpenAndTheLeftClickShowTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start_on(state_with("en", std::nullopt)));
  // Showing the window is these three calls, in this order.
  const std::vector<std::string> shown_once = {"show", "unminimize", "focus"};

  click("Open Corvane Connect");
  ASSERT_TRUE(pump_until([&] { return tray_shell_->window_calls().size() >= 3; }));
  EXPECT_EQ(tray_shell_->window_calls(), shown_once);

  tray_shell_->clear();
  // SecondaryActivate adds no window calls: after it and Activate, exactly one show sequence is
  // recorded and nothing exits.
  ASSERT_TRUE(host_->call_item(item_, "SecondaryActivate", g_variant_new("(ii)", 1, 1)));
  ASSERT_TRUE(host_->call_item(item_, "Activate", g_variant_new("(ii)", 1, 1)));
  ASSERT_TRUE(pump_until([&] { return tray_shell_->window_calls().size() >= 3; }));
  // Pending work is run so that any extra calls would be recorded before the check.
  tray_test::pump_pending();
  EXPECT_EQ(tray_shell_->window_calls(), shown_once);
  EXPECT_TRUE(tray_shell_->exits().empty());
}

TEST_F(TrayAppTest, QuitAsksFirstOnlyAfterRecentRelayUse) {
  ASSERT_NO_FATAL_FAILURE(start_on(state_with("en", std::nullopt)));
  struct Case {
    const char* name;
    std::uint64_t seconds_ago;  // 0: the relay was never used
    bool asks;
  };
  // 0 in last_used means the relay was never used, which never asks. The limit lies somewhere
  // between 10 and 31 minutes since the relay was last used.
  const Case cases[] = {
      {"never used", 0, false},
      {"used 10 minutes ago", 600, true},
      {"used 31 minutes ago", 1860, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tray_shell_->clear();
    {
      // The lock guard goes out of scope before the click, so the application can take the core
      // while handling it.
      auto core = app_->app()->try_lock();
      ASSERT_TRUE(core);
      core->relay.shared().last_used = c.seconds_ago ? unix_now() - c.seconds_ago : 0;
    }
    click("Quit");
    // Asking shows the window and emits quit-requested without exiting; not asking exits with
    // status 0 and neither shows the window nor emits the event.
    if (c.asks) {
      ASSERT_TRUE(wait_for_event("quit-requested"));
      EXPECT_EQ(tray_shell_->window_calls(),
                (std::vector<std::string>{"show", "unminimize", "focus"}));
      EXPECT_TRUE(tray_shell_->exits().empty());
    } else {
      ASSERT_TRUE(pump_until([&] { return !tray_shell_->exits().empty(); }));
      EXPECT_EQ(tray_shell_->exits(), std::vector<int>{0});
      EXPECT_TRUE(tray_shell_->events("quit-requested").empty());
      EXPECT_TRUE(tray_shell_->window_calls().empty());
    }
  }
}

TEST_F(TrayAppTest, TheMenuFollowsConnectLanguageAndDisconnect) {
  // The API key is stored under this service and account before the application starts.
  ASSERT_TRUE(store_->set_password("corvane-connect", "api-key", "cv-dev-key"));
  ASSERT_NO_FATAL_FAILURE(start_on(state_with("en", std::nullopt)));
  ASSERT_EQ(menu(), kEnglishIdle);

  invoke_ok("connect_tool", R"({"tool":"claude-code","model":"claude-opus-4-5"})");
  expect_menu(english_connected("Claude Code \u00b7 claude-opus-4-5"));

  invoke_ok("set_lang", R"({"lang":"fa"})");
  expect_menu(persian_connected("Claude Code \u00b7 claude-opus-4-5"));

  invoke_ok("disconnect");
  // In Persian after a disconnect, the status line reads "not connected" and Disconnect is hidden
  // again.
  expect_menu({
      {"standard", "باز کردن Corvane Connect", true, true},
      {"standard", "وصل نیست", false, true},
      {"standard", "قطع اتصال", true, false},
      {"separator", "", true, true},
      {"standard", "خروج", true, true},
  });
}

}  // namespace
}  // namespace corvane::testing
