// The tray menu model, the tray and window handlers, the close guard, the second launch.

#include "tray.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"

namespace corvane::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// One expected menu: language and connection go in; labels and whether Disconnect is shown come
// out.
struct MenuCase {
  const char* name;
  std::optional<std::string> lang;
  std::optional<Connection> connection;
  std::vector<std::string> labels;  // top to bottom; "-" for the separator
  bool disconnect_shown;
};

TEST(TrayMenu, BuiltFromLanguageAndConnection) {
  // claude has an empty small model and odd an unknown tool id, to show that neither breaks the
  // status line.
  const Connection codex{"codex", "gpt-5-codex", "gpt-5-mini", std::nullopt};
  const Connection claude{"claude-code", "claude-opus-4-5", "", std::nullopt};
  const Connection odd{"vim", "some-model", "", std::nullopt};
  // Only the exact string en gives English; fa, no language and EN give Persian. The status line
  // is the tool's display name, a middle dot and the model, with an unknown id shown as it is.
  const MenuCase cases[] = {
      {"en, nothing connected",
       "en",
       std::nullopt,
       {"Open Corvane Connect", "Not connected", "Disconnect", "-", "Quit"},
       false},
      {"fa, Codex CLI",
       "fa",
       codex,
       {"باز کردن Corvane Connect", "Codex CLI \u00B7 gpt-5-codex", "قطع اتصال", "-", "خروج"},
       true},
      {"no language, Codex CLI",
       std::nullopt,
       codex,
       {"باز کردن Corvane Connect", "Codex CLI \u00B7 gpt-5-codex", "قطع اتصال", "-", "خروج"},
       true},
      {"EN is not English",
       "EN",
       std::nullopt,
       {"باز کردن Corvane Connect", "وصل نیست", "قطع اتصال", "-", "خروج"},
       false},
      {"en, Claude Code",
       "en",
       claude,
       {"Open Corvane Connect", "Claude Code \u00B7 claude-opus-4-5", "Disconnect", "-", "Quit"},
       true},
      {"unknown tool id",
       "en",
       odd,
       {"Open Corvane Connect", "vim \u00B7 some-model", "Disconnect", "-", "Quit"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s = first_run_state();
    s.lang = c.lang;
    s.connection = c.connection;
    TrayMenu menu = build_tray_menu(s);
    // Every menu has the same five items whatever the state; only the labels, the Disconnect
    // item's visibility and the direction vary.
    ASSERT_EQ(menu.items.size(), 5u);
    // The separator at index 3 has an empty id, and its label is not compared.
    const std::vector<std::string> ids = {"open", "status", "disconnect", "", "quit"};
    for (std::size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const auto& item = menu.items[i];
      EXPECT_EQ(item.id, ids[i]);
      EXPECT_EQ(item.separator, i == 3);
      if (i != 3) {
        EXPECT_EQ(item.label, c.labels[i]);
      }
      EXPECT_EQ(item.enabled, i != 1);  // the status line is greyed
      // Disconnect stays in the menu but is hidden when nothing is connected.
      EXPECT_EQ(item.shown, i == 2 ? c.disconnect_shown : true);
    }
    // The Persian menu is laid out right to left, whatever the rest of the desktop.
    EXPECT_EQ(menu.right_to_left, c.labels[0] != "Open Corvane Connect");
  }
}

TEST_F(AppTest, TrayOpenAndIconClicks) {
  start_ok();
  // Bringing the window forward is these three calls in this order.
  const std::vector<std::string> shown = {"show", "unminimize", "focus"};
  app_->on_tray_menu("open");
  EXPECT_EQ(shell_->window_calls(), shown);

  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::ButtonState;
  // Only a single left click on release shows the window; a press, the other buttons, a double
  // click and hover events do nothing.
  const std::pair<TrayIconEvent, bool> events[] = {
      {{K::click, B::left, S::up}, true},         {{K::click, B::left, S::down}, false},
      {{K::click, B::right, S::up}, false},       {{K::click, B::middle, S::up}, false},
      {{K::double_click, B::left, S::up}, false}, {{K::enter, B::left, S::up}, false},
      {{K::move, B::left, S::up}, false},         {{K::leave, B::left, S::up}, false},
  };
  for (auto& [event, shows] : events) {
    // Packs kind, button and state into one number so that a failing case can be told apart.
    SCOPED_TRACE(static_cast<int>(event.kind) * 100 + static_cast<int>(event.button) * 10 +
                 static_cast<int>(event.state));
    shell_->clear();
    app_->on_tray_icon(event);
    EXPECT_EQ(shell_->window_calls(), shows ? shown : std::vector<std::string>{});
  }

  shell_->clear();
  app_->on_second_instance();
  EXPECT_EQ(shell_->window_calls(), shown);

  // The disabled status line and ids the menu does not have do nothing.
  shell_->clear();
  // Ids are matched exactly: Open with a capital O is not open.
  for (const char* id : {"status", "", "Open"}) app_->on_tray_menu(id);
  // A short wait lets any asynchronous handler run before the test checks that nothing happened.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(shell_->window_calls().empty());
  EXPECT_TRUE(shell_->events().empty());
  EXPECT_TRUE(shell_->exits().empty());

  // No window: nothing is asked of it.
  shell_->window_exists = false;
  app_->on_tray_menu("open");
  EXPECT_TRUE(shell_->window_calls().empty());
}

TEST_F(AppTest, TrayDisconnect) {
  start_linked();
  // Connects first so that Disconnect is shown and there is something to take away.
  invoke_ok("connect_tool", R"({"tool":"claude-code","model":"claude-opus-4-5"})");
  ASSERT_TRUE(shell_->last_menu()->items[2].shown);
  // The tray disconnect runs in the background; its end shows in the state-changed event, whose
  // null payload means no connection.
  app_->on_tray_menu("disconnect");
  ASSERT_TRUE(shell_->wait_event("state-changed"));
  EXPECT_EQ(shell_->events("state-changed")[0].payload, "null");
  EXPECT_FALSE(shell_->last_menu()->items[2].shown);
  EXPECT_FALSE(saved_state().connection);

  {
    SCOPED_TRACE("nothing connected: the menu is rebuilt and the page told all the same");
    const std::size_t menus = shell_->menus().size();
    app_->on_tray_menu("disconnect");
    // Waits for the second state-changed event: disconnecting with nothing connected still
    // succeeds, rebuilds the menu and tells the page.
    ASSERT_TRUE(shell_->wait_event("state-changed", 2));
    EXPECT_EQ(shell_->menus().size(), menus + 1);
  }
  {
    SCOPED_TRACE("a failed disconnect: nothing changes, the page is not told");
    invoke_ok("connect_tool", R"({"tool":"claude-code","model":"claude-opus-4-5"})");
    const std::size_t menus = shell_->menus().size();
    // The next user environment update fails, so the disconnect fails.
    userenv_->fail_next = "busy";
    app_->on_tray_menu("disconnect");
    // The task is done once the lock is free again and the next command got it.
    invoke_ok("get_snapshot");
    // There are still only the two events from before and no new menu, and the connection is kept.
    EXPECT_EQ(shell_->events("state-changed").size(), 2u);
    EXPECT_EQ(shell_->menus().size(), menus);
    EXPECT_TRUE(saved_state().connection);
  }
}

TEST_F(AppTest, TrayQuit) {
  start_ok();
  // With no recent relay use, the tray's Quit exits with code 0 at once and sends no event.
  app_->on_tray_menu("quit");
  ASSERT_TRUE(shell_->wait_until([&] { return !shell_->exits().empty(); }));
  EXPECT_EQ(shell_->exits(), std::vector<int>{0});
  EXPECT_TRUE(shell_->events("quit-requested").empty());

  shell_->clear();
  State s = saved_state();
  relayed_status(s.relay_port, s.local_token);  // a terminal used the relay just now
  // After recent use, Quit does not exit; it sends the page a quit-requested event and brings the
  // window forward.
  app_->on_tray_menu("quit");
  ASSERT_TRUE(shell_->wait_event("quit-requested"));
  EXPECT_EQ(shell_->events("quit-requested")[0].payload, "null");
  EXPECT_EQ(shell_->window_calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(shell_->exits().empty());
}

TEST_F(AppTest, CloseGuard) {
  start_linked();
  // The monitor's first check takes the lock too: let it finish.
  ASSERT_TRUE(shell_->wait_event("health"));
  // The close guard is tested with the lock free, so wait until the monitor's check has let it go.
  ASSERT_TRUE(shell_->wait_until([&] { return !app_->app()->locked(); }));
  {
    SCOPED_TRACE("nothing connected: the window may close");
    // With the lock free and no tool connected, the close is allowed and the page is not asked.
    EXPECT_TRUE(app_->on_close_requested());
    EXPECT_TRUE(shell_->events("close-requested").empty());
  }
  {
    SCOPED_TRACE("the lock is busy: refused, even with nothing connected");
    // The test holds the lock itself until the end of this block, so the guard cannot take it.
    auto held = app_->app()->try_lock();
    ASSERT_TRUE(held);
    // The close is refused, and the page gets a close-requested event with a null payload.
    EXPECT_FALSE(app_->on_close_requested());
    ASSERT_EQ(shell_->events("close-requested").size(), 1u);
    EXPECT_EQ(shell_->events("close-requested")[0].payload, "null");
  }
  {
    SCOPED_TRACE("a tool connected: refused");
    invoke_ok("connect_tool", R"({"tool":"claude-code","model":"claude-opus-4-5"})");
    // The lock was released at the end of the previous block; now the connection alone makes the
    // guard refuse.
    EXPECT_FALSE(app_->on_close_requested());
    EXPECT_EQ(shell_->events("close-requested").size(), 2u);
    // The guard released the lock it took.
    EXPECT_FALSE(app_->app()->locked());
  }
}

// A shell without the page asks the two questions itself; each answer does what the
// page's button does.
TEST_F(AppTest, ShellWithoutPageAsksTheQuestions) {
  // asks makes the fake shell put the questions itself rather than leave them to the page.
  shell_->asks = true;
  State st = first_run_state();
  st.relay_port = 0;
  // The language is English, so the questions must be marked english.
  st.lang = "en";
  write_state(st);
  start_linked();
  ASSERT_TRUE(shell_->wait_event("health"));
  ASSERT_TRUE(shell_->wait_until([&] { return !app_->app()->locked(); }));
  // A connected tool is what makes closing ask at all.
  invoke_ok("connect_tool", R"({"tool":"claude-code","model":"claude-opus-4-5"})");
  auto questions = [&] { return shell_->questions().size(); };

  // The close question: in the state's language, naming the tool; the window is shown.
  shell_->clear();
  // The close is refused at once; the question is asked asynchronously, so the test waits for it.
  EXPECT_FALSE(app_->on_close_requested());
  ASSERT_TRUE(shell_->wait_until([&] { return questions() == 1; }));
  Question q = shell_->questions()[0];
  EXPECT_EQ(q.kind, Question::Kind::close);
  EXPECT_TRUE(q.english);
  EXPECT_EQ(q.tool_name, "Claude Code");
  // The shell asks, so no close-requested event goes to the page.
  EXPECT_TRUE(shell_->events("close-requested").empty());
  EXPECT_EQ(shell_->window_calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));

  {
    SCOPED_TRACE("cancel: nothing happens");
    shell_->answer(0, QuestionAnswer::cancel);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(shell_->exits().empty());
    // Still only the three calls from bringing the window forward.
    EXPECT_EQ(shell_->window_calls().size(), 3u);
  }
  {
    SCOPED_TRACE("hide to the tray: the window is hidden, the program goes on");
    shell_->clear();
    EXPECT_FALSE(app_->on_close_requested());
    ASSERT_TRUE(shell_->wait_until([&] { return questions() == 1; }));
    shell_->answer(0, QuestionAnswer::hide);
    // The hide answer hides the window, and the program keeps running.
    EXPECT_EQ(shell_->window_calls().back(), "hide");
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(shell_->exits().empty());
  }
  {
    SCOPED_TRACE("quit with no recent relay use: the program ends at once");
    shell_->clear();
    EXPECT_FALSE(app_->on_close_requested());
    ASSERT_TRUE(shell_->wait_until([&] { return questions() == 1; }));
    shell_->answer(0, QuestionAnswer::quit);
    ASSERT_TRUE(shell_->wait_until([&] { return !shell_->exits().empty(); }));
    EXPECT_EQ(shell_->exits(), std::vector<int>{0});
    // Without recent relay use, there is no second question.
    EXPECT_EQ(questions(), 1u);
  }

  State s = saved_state();
  relayed_status(s.relay_port, s.local_token);  // a terminal used the relay just now
  {
    SCOPED_TRACE("quit after recent use: the quit warning comes next");
    shell_->clear();
    EXPECT_FALSE(app_->on_close_requested());
    ASSERT_TRUE(shell_->wait_until([&] { return questions() == 1; }));
    shell_->answer(0, QuestionAnswer::quit);
    // After recent use, answering quit leads to a second question, the quit warning, still in
    // English.
    ASSERT_TRUE(shell_->wait_until([&] { return questions() == 2; }));
    EXPECT_EQ(shell_->questions()[1].kind, Question::Kind::quit);
    EXPECT_TRUE(shell_->questions()[1].english);
    // Cancelling the warning keeps the program running.
    shell_->answer(1, QuestionAnswer::cancel);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(shell_->exits().empty());
  }
  {
    SCOPED_TRACE("the tray's Quit after recent use: the quit warning, no event");
    shell_->clear();
    // The tray's Quit goes straight to the quit warning, shows the window and sends no
    // quit-requested event.
    app_->on_tray_menu("quit");
    ASSERT_TRUE(shell_->wait_until([&] { return questions() == 1; }));
    EXPECT_EQ(shell_->questions()[0].kind, Question::Kind::quit);
    EXPECT_TRUE(shell_->events("quit-requested").empty());
    EXPECT_EQ(shell_->window_calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
    EXPECT_TRUE(shell_->exits().empty());
    shell_->answer(0, QuestionAnswer::quit);
    ASSERT_TRUE(shell_->wait_until([&] { return !shell_->exits().empty(); }));
    EXPECT_EQ(shell_->exits(), std::vector<int>{0});
  }
  {
    SCOPED_TRACE("Persian unless the state says en");
    // Switching to fa turns the questions Persian; any language but en does the same.
    invoke_ok("set_lang", R"({"lang":"fa"})");
    shell_->clear();
    EXPECT_FALSE(app_->on_close_requested());
    ASSERT_TRUE(shell_->wait_until([&] { return questions() == 1; }));
    EXPECT_FALSE(shell_->questions()[0].english);
  }
}

}  // namespace
}  // namespace corvane::testing
