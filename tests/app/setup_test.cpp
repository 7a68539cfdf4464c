// The set-up step: folders, state, key, relay, re-apply at start, tray.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "app_fixture.hpp"

namespace corvane::testing {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

// A listener of our own on a free port (or the given one, when free).
struct HeldPort {
  explicit HeldPort(std::uint16_t wanted = 0) : acceptor(io) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), wanted);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(8, ec);
    held = !ec;
    if (held) port = acceptor.local_endpoint().port();
  }
  // Declared before acceptor because members are built in declaration order and the acceptor is
  // constructed from this io_context.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  bool held = false;
  std::uint16_t port = 0;
};

// A Claude Code connection with no backup; tests compare saved connections against a fresh call,
// so a call with the same arguments must rebuild the same value.
Connection claude(std::string model = "claude-sonnet-4-5", std::string small = "claude-haiku-4-5") {
  return Connection{"claude-code", std::move(model), std::move(small), std::nullopt};
}

TEST_F(AppTest, FirstStartMakesTheDataFolderAndSavesAFreshState) {
  // The default port is kept busy so that the test never binds a fixed port itself.
  HeldPort busy(kDefaultRelayPort);
  // Checked first so that the permission and state checks below prove start() made the folder.
  ASSERT_FALSE(fs::exists(data_dir()));
  auto r = start();
  ASSERT_TRUE(r) << r.error().text();
#ifndef _WIN32
  // The user's alone; on Windows the folder takes the access rules of the user's own
  // roaming folder.
  EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  State s = saved_state();
  // A new install id of 32 characters and a local token that starts with crv- (rfind at position 0
  // only tests the prefix); no tool is connected yet.
  EXPECT_EQ(s.install_id.size(), 32u);
  EXPECT_EQ(s.local_token.rfind("crv-", 0), 0u);
  EXPECT_FALSE(s.connection);
  json snap = invoke_ok("get_snapshot").json();
  EXPECT_EQ(snap["relay_port"], s.relay_port);
  // The default port was held above, so the relay had to take another one, and the snapshot
  // reports the port that was saved.
  EXPECT_NE(s.relay_port, kDefaultRelayPort);
  // The tray was created from the fresh state.
  ASSERT_TRUE(shell_->last_menu());
  // Item 1 is the status line; with no language saved, its label is the non-English text for
  // nothing connected, the same text the TrayMenu cases expect.
  EXPECT_EQ(shell_->last_menu()->items[1].label, "وصل نیست");
}

// Permission bits are the POSIX systems' own; Windows folders have access lists.
#ifndef _WIN32
TEST_F(AppTest, ADataFolderAndToolHomeLeftOpenBecomeTheUsersAlone) {
  // Writes a state file so the data folder already exists before the app starts.
  write_state();
  const fs::path codex_home = root_ / "local" / "corvane-connect" / "codex";
  fs::create_directories(codex_home);
  write_file(codex_home / "config.toml", "model = \"x\"\n");
  // Folders are opened to 0755 and files to 0644 so that start has group and other bits to take
  // away.
  for (const auto& p : {data_dir(), codex_home})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  for (const auto& p : {state_file(), codex_home / "config.toml"})
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  start_ok();
  // After start, folders keep only rwx for the owner and files only read and write: 0755 becomes
  // 0700 and 0644 becomes 0600.
  EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(codex_home).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& p : {state_file(), codex_home / "config.toml"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}
#endif

TEST_F(AppTest, BrokenStateFileIsReplacedByAFreshOne) {
  HeldPort busy(kDefaultRelayPort);
  // The old state has a connection, so a kept state would show through install_id, local_token or
  // connection.
  State old = first_run_state();
  old.connection = claude();
  // Three unreadable forms: text that is not JSON, JSON with only two fields, and a valid state
  // followed by extra text; each must be thrown away whole.
  for (std::string text :
       {std::string("{not json"), std::string(R"({"install_id":"x","relay_port":0})"),
        state_to_json(old) + " trailing"}) {
    SCOPED_TRACE(text);
    write_file(state_file(), text);
    auto r = start();
    ASSERT_TRUE(r) << r.error().text();
    State s = saved_state();
    EXPECT_NE(s.install_id, old.install_id);
    EXPECT_NE(s.local_token, old.local_token);
    EXPECT_FALSE(s.connection);
    // Ends this app so the next round starts a new one against the rewritten file.
    app_.reset();
  }
}

TEST_F(AppTest, StoredPortTakenGivesANewPortAndSetsTheToolUpAgain) {
  // Port 0 holds some free port for the whole test, so the stored port cannot be bound.
  HeldPort busy;
  ASSERT_TRUE(busy.held);
  State st = first_run_state();
  st.relay_port = busy.port;
  st.connection = claude();
  write_state(st);
  start_ok();
  State s = saved_state();
  // The relay moved to another port, so the tool's settings are written again with the new URL,
  // the old local token, and the small model as the Haiku model.
  EXPECT_NE(s.relay_port, busy.port);
  ASSERT_TRUE(s.connection);
  EXPECT_EQ(*s.connection, claude());
  EXPECT_EQ(userenv_->vars["ANTHROPIC_BASE_URL"], relay_url(s.relay_port));
  EXPECT_EQ(userenv_->vars["ANTHROPIC_AUTH_TOKEN"], st.local_token);
  EXPECT_EQ(userenv_->vars["ANTHROPIC_DEFAULT_HAIKU_MODEL"], "claude-haiku-4-5");
}

TEST_F(AppTest, ReApplyUsesTheModelWhenTheSmallModelIsEmpty) {
  // The stored port is held busy, which makes start write the tool settings again.
  HeldPort busy;
  State st = first_run_state();
  st.relay_port = busy.port;
  // An empty small model makes the re-apply use the main model for the Haiku variable too.
  st.connection = claude("claude-opus-4-5", "");
  write_state(st);
  start_ok();
  EXPECT_EQ(userenv_->vars["ANTHROPIC_MODEL"], "claude-opus-4-5");
  EXPECT_EQ(userenv_->vars["ANTHROPIC_DEFAULT_HAIKU_MODEL"], "claude-opus-4-5");
}

TEST_F(AppTest, ConnectionWithABackupIsReAppliedAndSavedWithout) {
  // The port does not change (0 stays "any free port" only on the first start, so the
  // stored port is the one the relay will bind: take one and free it again).
  std::uint16_t port;
  {
    HeldPort probe;
    port = probe.port;
  }
  // file holds the app's edited contents and copy holds the user's original; the backup in the
  // state records that pair.
  const fs::path file = root_ / "home" / "tool.json";
  const fs::path copy = root_ / "home" / "tool.json.bak";
  write_file(file, "changed by the app");
  write_file(copy, "the user's own");
  State st = first_run_state();
  st.relay_port = port;
  Connection c = claude();
  c.backup = Backup{"claude-code", {BackedUpFile{file.string(), copy.string()}}};
  st.connection = c;
  write_state(st);
  // Although the port is unchanged, the backup makes start put the original back, delete the copy,
  // apply the connection again and save it without the backup.
  start_ok();
  State s = saved_state();
  ASSERT_EQ(s.relay_port, port);
  ASSERT_TRUE(s.connection);
  EXPECT_FALSE(s.connection->backup);
  EXPECT_EQ(read_file(file), "the user's own");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(userenv_->vars["ANTHROPIC_BASE_URL"], relay_url(port));
}

TEST_F(AppTest, FailingReApplyKeepsTheConnectionAndStarts) {
  HeldPort busy;
  State st = first_run_state();
  st.relay_port = busy.port;
  st.connection = claude();
  write_state(st);
  // Makes the next user environment update fail.
  userenv_->fail_next = "no PowerShell";
  // start still succeeds: the failure neither stops it nor drops the connection.
  start_ok();
  State s = saved_state();
  EXPECT_NE(s.relay_port, busy.port);  // the new port is saved all the same
  ASSERT_TRUE(s.connection);
  EXPECT_EQ(*s.connection, claude());
  // The failed update set nothing.
  EXPECT_EQ(userenv_->vars.count("ANTHROPIC_BASE_URL"), 0u);
}

TEST_F(AppTest, ConnectionOfAnUnknownTool) {
  // An unknown tool id with an empty backup; the app neither applies nor restores anything for it.
  Connection odd{"vim", "m", "s", Backup{"vim", {}}};
  {
    SCOPED_TRACE("same port: left alone, nothing saved");
    std::uint16_t port;
    {
      HeldPort probe;
      port = probe.port;
    }
    State st = first_run_state();
    st.relay_port = port;
    st.connection = odd;
    write_state(st);
    // An exact copy of the file's bytes, to show that start does not rewrite it when the port is
    // unchanged.
    const std::string before = read_file(state_file());
    start_ok();
    EXPECT_EQ(read_file(state_file()), before);
    // updates counts calls to the user environment; none happen for an unknown tool.
    EXPECT_EQ(userenv_->updates, 0);
    app_.reset();
  }
  {
    SCOPED_TRACE("changed port: saved with the new port, connection unchanged");
    HeldPort busy;
    State st = first_run_state();
    st.relay_port = busy.port;
    st.connection = odd;
    write_state(st);
    start_ok();
    State s = saved_state();
    EXPECT_NE(s.relay_port, busy.port);
    // Only the port changes; the connection, backup included, is saved as it was.
    EXPECT_EQ(s.connection, odd);
    EXPECT_EQ(userenv_->updates, 0);
  }
}

TEST_F(AppTest, WhereTheKeyComesFrom) {
  // Each round sets an optional key in the credential store and an optional key file, then states
  // what the snapshot should report.
  struct Case {
    const char* name;
    std::optional<std::string> in_store;
    std::optional<std::string> in_file;
    bool linked;
    const char* stored_in;  // null: none
  };
  // The store wins over the file, a trailing CR LF is trimmed from the file's key, and a file of
  // only blanks counts as no key.
  const Case cases[] = {
      {"store and file", "cv-store", "cv-file", true, "keychain"},
      {"file with a line break", std::nullopt, "cv-file\r\n", true, "file"},
      {"file of blanks", std::nullopt, " \n\t", false, nullptr},
      {"nothing", std::nullopt, std::nullopt, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store_->delete_credential("corvane-connect", "api-key");
    fs::remove(data_dir() / "api-key");
    if (c.in_store) {
      ASSERT_TRUE(store_->set_password("corvane-connect", "api-key", *c.in_store));
    }
    if (c.in_file) write_file(data_dir() / "api-key", *c.in_file);
    write_state();
    start_ok();
    json snap = invoke_ok("get_snapshot").json();
    EXPECT_EQ(snap["linked"], c.linked);
    if (c.stored_in) {
      EXPECT_EQ(snap["stored_in"], c.stored_in);
    } else {
      EXPECT_TRUE(snap["stored_in"].is_null());
    }
    // With a key the monitor checks it at once; its requests end before the next start.
    if (c.linked) {
      EXPECT_TRUE(shell_->wait_event("health"));
    }
    // Stops the app and clears the shell's recorded events and menus, so the next case sees only
    // its own.
    app_.reset();
    shell_->clear();
  }
}

TEST_F(AppTest, TheLoadedKeyReachesTheRelay) {
  start_linked();
  State s = saved_state();
  // A request sent through the relay with the local token is answered 200 OK once the key was
  // loaded at start.
  EXPECT_EQ(relayed_status(s.relay_port, s.local_token), "HTTP/1.1 200 OK");
}

TEST_F(AppTest, NoAppIconFailsAfterTheRelayStartedAndStopsIt) {
  // Without an app icon, start fails after the relay has already been bound.
  shell_->app_icon = false;
  State st = write_state();
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no app icon");
  // Commands are refused: nothing was registered.
  Reply reply = invoke("get_snapshot");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(shell_->menus().empty());
  // The relay was bound (its port saved) and has let go of the port again.
  State s = saved_state();
  ASSERT_NE(s.relay_port, 0);
  // Each check builds a temporary HeldPort on the saved port; it is held only once the relay has
  // closed its listener, and the temporary frees the port again at once.
  EXPECT_TRUE(shell_->wait_until([&] { return HeldPort(s.relay_port).held; }));
}

TEST_F(AppTest, SetUpFailures) {
  {
    SCOPED_TRACE("tray");
    // Each block sets one failure, expects its text as start's error, then clears it so the next
    // block reaches its own step.
    shell_->tray_error = "no status notifier host";
    write_state();
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no status notifier host");
    shell_->tray_error.reset();
  }
  {
    SCOPED_TRACE("data folder");
    shell_->data_dir_error = "no roaming folder";
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no roaming folder");
    shell_->data_dir_error.reset();
  }
  {
    SCOPED_TRACE("data folder cannot be made");
    // A plain file where the roaming folder should be makes creating the data folder fail; only
    // the failure is checked, not its text.
    fs::remove_all(root_ / "roaming");
    write_file(root_ / "roaming", "a file where the folder goes");
    auto r = start();
    EXPECT_FALSE(r);
  }
}

TEST_F(AppTest, ServiceAddressesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> site;
    std::string opened;
  };
  // The built-in site address, used when the variable is unset or blank.
  const std::string def = svc_->site_url();
  const Case cases[] = {
      {std::nullopt, def + "/x"},
      {"", def + "/x"},
      {"  \t", def + "/x"},
      {"https://example.test//", "https://example.test/x"},
      {"https://example.test/ ", "https://example.test/ /x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site.value_or("(unset)"));
    env_.set("CORVANE_CONNECT_SITE", c.site);
    write_state();
    start_ok();
    // Clears what start produced so only the opened URL is compared.
    shell_->clear();
    invoke_ok("open_site", R"({"path":"/x"})");
    EXPECT_EQ(shell_->urls(), std::vector<std::string>{c.opened});
    app_.reset();
  }
}

TEST_F(AppTest, TheFacadeRunsTheSameApplication) {
  write_state();
  // Builds the Application directly from the fixture's shell and options instead of through app_.
  Application app(*shell_, options_);
  ASSERT_TRUE(app.setup());
  // handle_invoke answers through a callback, so a promise carries the reply back to this thread,
  // and the wait is bounded at ten seconds.
  std::promise<Reply> done;
  EXPECT_TRUE(app.handle_invoke("quit_info", "{}", [&](bool ok, std::string text) {
    done.set_value({ok, std::move(text)});
  }));
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Reply r = fut.get();
  EXPECT_TRUE(r.ok);
  // There has been no relay use yet, so recent is false.
  EXPECT_EQ(r.text, R"({"recent":false})");
  // An unknown command returns false and must never call its callback.
  EXPECT_FALSE(app.handle_invoke("nope", "{}", [](bool, std::string) { ADD_FAILURE(); }));
  // (The monitor may hold the lock for a moment at the start: the close is refused then.)
  EXPECT_TRUE(shell_->wait_until([&] { return app.on_close_requested(); }));
  // A second launch, with its arguments and working folder, brings the window forward in the order
  // show, unminimize, focus.
  app.on_second_instance({"--x"}, "/");
  EXPECT_EQ(shell_->window_calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
}

}  // namespace
}  // namespace corvane::testing
