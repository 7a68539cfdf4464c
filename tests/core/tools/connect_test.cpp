/*
 * Exercises connect, disconnect_tool, undo_connection and remove_all_changes against an in-memory
 * user environment that counts its updates and can be told to fail the next one. Each ConnectTest
 * installs that environment as the default in SetUp and removes it in TearDown, so the calls under
 * test write into env->vars and not into the real user's environment. The tests check which
 * changes happen together: variables set with the user's previous values kept under
 * CORVANE_CONNECT_PREV_ names, file backups restored before new variables are set, the state file
 * saved only after every step succeeded, and shell files, tool homes and folder modes cleaned or
 * kept.
 */
#include "tools/connect.hpp"

#include <gtest/gtest.h>

#include "env_support.hpp"
#include "test_support.hpp"
#include "tools/adapters/claude_code.hpp"
#include "tools/adapters/registry.hpp"
#include "tools/adapters/toolfiles.hpp"
#include "tools/shellenv.hpp"
#include "tools/snapshot.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using Vars = std::map<std::string, std::string, std::less<>>;

// An adapter with its own home whose preparation can be made to fail.
class OwnHomeAdapter final : public Adapter {
 public:
  std::string_view id() const override { return "own"; }
  std::string_view name() const override { return "Own"; }
  ModelFamily family() const override { return ModelFamily::any; }
  std::string_view command() const override { return "own"; }
  bool own_home() const override { return true; }
  // With fail set it returns the io error before writing anything, so a test can see that a failed
  // preparation leaves the environment at zero updates. Otherwise it writes params.base_url to its
  // config file and asks for one variable, OWN_HOME, pointing at its home folder.
  Result<LaunchSpec> prepare_own_home(const UserDirs& dirs,
                                      const ConnectParams& params) const override {
    if (fail) return make_error(ErrorKind::io, "disk full");
    write_file(app_dir(dirs, "own") / "config", std::string(params.base_url));
    return LaunchSpec{{{"OWN_HOME", app_dir(dirs, "own").string()}}};
  }
  // Set by a test before calling connect; each call to prepare_own_home reads it.
  bool fail = false;
};

class ConnectTest : public ::testing::Test {
 protected:
  // Makes connect and disconnect write into env->vars; the connection is reset so every test
  // starts with none, whatever first_run_state holds.
  void SetUp() override {
    set_default_user_environment(env);
    state.connection.reset();
  }
  void TearDown() override { set_default_user_environment(nullptr); }

  std::string token() const { return state.local_token; }
  Result<Connection> connect_claude(std::string_view model, std::optional<Connection> prev = {}) {
    return connect(dirs, relay_url(47821), token(), ClaudeCodeAdapter(), model, "small",
                   std::move(prev));
  }

  std::shared_ptr<MemoryUserEnvironment> env = std::make_shared<MemoryUserEnvironment>();
  TempDir tmp;
  // Three roots under the temp folder; tests that need no roaming folder build their own UserDirs
  // with nullopt.
  UserDirs dirs{tmp / "home", tmp / "local", tmp / "roaming"};
  // Data folder for the saved state; tests check state_path(data) to see whether anything was
  // saved at all.
  fs::path data = tmp / "data";
  State state = first_run_state();
};

TEST(RelayUrl, UsesTheGivenPort) {
  EXPECT_EQ(relay_url(47821), "http://127.0.0.1:47821");
  EXPECT_EQ(relay_url(1), "http://127.0.0.1:1");
}

TEST_F(ConnectTest, ClaudeCodeConnectAndDisconnectRestoreTheUsersModel) {
  env->vars = {{"ANTHROPIC_MODEL", "my-model"}};
  // The user already has ANTHROPIC_MODEL; connect must overwrite it and keep my-model under the
  // CORVANE_CONNECT_PREV_ name so that disconnect can put it back.
  auto conn = connect_claude("chosen");
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(*conn, (Connection{"claude-code", "chosen", "small", std::nullopt}));
  EXPECT_EQ(env->vars["ANTHROPIC_BASE_URL"], "http://127.0.0.1:47821");
  EXPECT_EQ(env->vars["ANTHROPIC_AUTH_TOKEN"], token());
  EXPECT_EQ(env->vars["ANTHROPIC_MODEL"], "chosen");
  EXPECT_EQ(env->vars["CORVANE_CONNECT_PREV_ANTHROPIC_MODEL"], "my-model");

  state.connection = *conn;
  ASSERT_TRUE(disconnect_tool(state, data));
  EXPECT_FALSE(state.connection);
  // After disconnect only the user's own variable is left: the token, the base URL and the saved
  // previous value are all gone, and the state on disk records no connection.
  EXPECT_EQ(env->vars, (Vars{{"ANTHROPIC_MODEL", "my-model"}}));
  EXPECT_FALSE(read_state(data).value().connection);
}

TEST_F(ConnectTest, SwitchingToolsIsOneRun) {
  ASSERT_TRUE(connect_claude("m"));
  OwnHomeAdapter own;
  // Passing the claude-code connection as prev makes the switch one run: the old tool's variables
  // are undone and the new one's set in a single update, so the count is 2, one from the first
  // connect and one here, and no ANTHROPIC_ variable remains.
  auto conn = connect(dirs, relay_url(2), token(), own, "m2", "s2",
                      Connection{"claude-code", "m", "small", std::nullopt});
  ASSERT_TRUE(conn);
  EXPECT_EQ(env->updates, 2);
  // CORVANE_CONNECT_VARS records the names this connection set, here only OWN_HOME.
  EXPECT_EQ(env->vars, (Vars{{"CORVANE_CONNECT_VARS", "OWN_HOME"},
                             {"OWN_HOME", app_dir(dirs, "own").string()}}));
  EXPECT_EQ(read_file(app_dir(dirs, "own") / "config"), "http://127.0.0.1:2");
}

TEST_F(ConnectTest, FailedStepsChangeNoVariables) {
  OwnHomeAdapter own;
  own.fail = true;
  // prepare_own_home fails before any variable is written, so the update count stays 0.
  auto conn = connect(dirs, relay_url(2), token(), own, "m", "s", std::nullopt);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "disk full");
  EXPECT_EQ(env->updates, 0);

  // The environment refuses its next update; the error gains the "setting user environment
  // variables failed: " prefix and no variable is left behind.
  env->fail_next = "Access denied";
  conn = connect_claude("m");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "setting user environment variables failed: Access denied");
  EXPECT_TRUE(env->vars.empty());
}

TEST_F(ConnectTest, DisconnectWithoutConnectionWritesNothing) {
  // Without a connection there is nothing to undo: no update is made and no state file is created.
  ASSERT_TRUE(disconnect_tool(state, data));
  EXPECT_EQ(env->updates, 0);
  EXPECT_FALSE(fs::exists(state_path(data)));
}

TEST_F(ConnectTest, FailedUndoKeepsTheConnectionAndSavesNothing) {
  const Connection conn{"claude-code", "m", "s", std::nullopt};
  state.connection = conn;
  // Because the environment update fails, the in-memory connection stays as it was and the state
  // is not saved, so a later disconnect can try again from the same point.
  env->fail_next = "no";
  auto r = disconnect_tool(state, data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "setting user environment variables failed: no");
  EXPECT_EQ(state.connection, conn);
  EXPECT_FALSE(fs::exists(state_path(data)));
}

TEST_F(ConnectTest, BackupsAreRestoredBeforeTheNewConnection) {
  const fs::path kept = tmp / "tool" / "settings.json";
  const fs::path made = tmp / "tool" / "added.json";
  write_file(kept, "changed by app");
  write_file(tmp / "tool" / "settings.json.bak", "original");
  write_file(made, "written by app");
#ifndef _WIN32
  ::chmod(kept.c_str(), 0640);
#endif
  // Three entries: settings.json with a copy to restore from, added.json with no copy, which is
  // then deleted, and gone.json, also without a copy, which does not exist and must not stop the
  // restore.
  Backup backup{"claude-code",
                {{kept.string(), (tmp / "tool" / "settings.json.bak").string()},
                 {made.string(), std::nullopt},
                 {(tmp / "tool" / "gone.json").string(), std::nullopt}}};
  // The old connection carries the backup, so connect restores those files before setting up the
  // new one; the returned connection has no backup left.
  auto conn = connect_claude("m", Connection{"claude-code", "old", "old", backup});
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_FALSE(conn->backup);
  EXPECT_EQ(read_file(kept), "original");
  EXPECT_FALSE(fs::exists(tmp / "tool" / "settings.json.bak"));
  EXPECT_FALSE(fs::exists(made));
#ifndef _WIN32
  // The restored file keeps the 0640 mode set on it above, owner read-write and group read.
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
}

TEST_F(ConnectTest, MissingBackupCopyStopsTheConnect) {
  // The copy named in the backup does not exist, so the restore fails and connect returns the
  // error before any environment update.
  Backup backup{"claude-code", {{(tmp / "f").string(), (tmp / "missing-copy").string()}}};
  auto conn = connect_claude("m", Connection{"claude-code", "old", "old", backup});
  ASSERT_FALSE(conn);
  EXPECT_EQ(env->updates, 0);
}

TEST_F(ConnectTest, UndoOfABackupRecordRestoresFilesOnly) {
  write_file(tmp / "copy", "before");
  const Connection conn{
      "claude-code", "m", "s",
      Backup{"claude-code", {{(tmp / "file").string(), (tmp / "copy").string()}}}};
  // undo_connection restores the file from its copy and, as the count of 0 shows, makes no
  // environment update for this connection.
  ASSERT_TRUE(undo_connection(token(), conn));
  EXPECT_EQ(read_file(tmp / "file"), "before");
  EXPECT_EQ(env->updates, 0);
}

TEST_F(ConnectTest, RemoveAllWithoutConnectionStillRestoresAndSaves) {
  // With no connection in state, remove_all_changes still clears the tool variables it knows, here
  // the token and the model, in one update, and saves the state.
  env->vars = {{"ANTHROPIC_AUTH_TOKEN", token()}, {"ANTHROPIC_MODEL", "x"}};
  ASSERT_TRUE(remove_all_changes(state, dirs, data));
  EXPECT_EQ(env->updates, 1);
  EXPECT_TRUE(env->vars.empty());
  EXPECT_TRUE(fs::exists(state_path(data)));
}

TEST_F(ConnectTest, RemoveAllRunsTheEnvironmentTwiceForAConnection) {
  ASSERT_TRUE(connect_claude("m"));
  state.connection = Connection{"claude-code", "m", "small", std::nullopt};
  ASSERT_TRUE(remove_all_changes(state, dirs, data));
  // Three updates: one from connect, then two in remove_all_changes, one undoing the connection
  // and one clearing the variables that remain.
  EXPECT_EQ(env->updates, 3);
  EXPECT_TRUE(env->vars.empty());
  EXPECT_FALSE(read_state(data).value().connection);
}

TEST_F(ConnectTest, RemoveAllCleansTheShellFiles) {
  const std::string block =
      "# >>> corvane-connect >>>\nexport ANTHROPIC_BASE_URL=x\n# <<< corvane-connect <<<\n";
  const std::string before = "alias ll='ls -l'\r\n";
  const std::string after = "export PATH=$PATH:~/bin\n";
  // The blank line just above the block goes with it, so the expected result is before followed
  // directly by after; the CRLF ending of before is kept.
  write_file(dirs.home / ".zshrc", before + "\n" + block + after);
  write_file(dirs.home / ".profile", "untouched\n");
  write_file(dirs.home / ".bashrc", "\xFF" + block);  // not text: passed over
  write_file(dirs.home / ".config/fish/conf.d/corvane-connect.fish", "set -x A b\n");
  write_file(dirs.home / ".config/corvane-connect/env.sh", "export A=b\n");
  // terminal_settings_present sees the block, the fish file or env.sh before the removal, and none
  // of them after it.
  ASSERT_TRUE(detail::terminal_settings_present(dirs));

  ASSERT_TRUE(remove_all_changes(state, dirs, data));
  EXPECT_EQ(read_file(dirs.home / ".zshrc"), before + after);
  EXPECT_EQ(read_file(dirs.home / ".profile"), "untouched\n");
  EXPECT_EQ(read_file(dirs.home / ".bashrc"), "\xFF" + block);
  EXPECT_FALSE(fs::exists(dirs.home / ".config/fish/conf.d/corvane-connect.fish"));
  EXPECT_FALSE(fs::exists(dirs.home / ".config/corvane-connect/env.sh"));
  EXPECT_FALSE(detail::terminal_settings_present(dirs));

  // Nothing left to remove is no error.
  ASSERT_TRUE(remove_all_changes(state, dirs, data));
}

#ifndef _WIN32
TEST_F(ConnectTest, RemoveAllKeepsAStartUpFileThatIsALink) {
  const fs::path kept = tmp / "dotfiles" / "bashrc";
  write_file(kept, "A\n# >>> corvane-connect >>>\nX\n# <<< corvane-connect <<<\nB\n");
  fs::create_directories(dirs.home);
  fs::create_symlink(kept, dirs.home / ".bashrc");
  ASSERT_TRUE(remove_all_changes(state, dirs, data));
  // The link itself stays in place; only the file it points to is rewritten without the block.
  EXPECT_TRUE(fs::is_symlink(dirs.home / ".bashrc"));
  EXPECT_EQ(read_file(kept), "A\nB\n");

  // A link to a file that can't be rewritten (here a folder stands where its new
  // content would be written first) is replaced rather than stopping the removal.
  write_file(kept, "A\n# >>> corvane-connect >>>\nX\n# <<< corvane-connect <<<\nB\n");
  fs::create_directories(temp_sibling(kept, "corvane-connect-tmp") / "x");
  ASSERT_TRUE(remove_all_changes(state, dirs, data));
  // The link is replaced by a regular file holding the cleaned text, while the file it pointed to
  // keeps the block.
  EXPECT_FALSE(fs::is_symlink(dirs.home / ".bashrc"));
  EXPECT_EQ(read_file(dirs.home / ".bashrc"), "A\nB\n");
  EXPECT_EQ(read_file(kept), "A\n# >>> corvane-connect >>>\nX\n# <<< corvane-connect <<<\nB\n");
}
#endif

TEST_F(ConnectTest, RemoveAllStopsAtTheFirstFailingCleanUp) {
  const Connection conn{"claude-code", "m", "s", std::nullopt};
  state.connection = conn;
  // The fish file can't be removed (a folder that isn't empty); env.sh comes after it.
  write_file(dirs.home / ".config/fish/conf.d/corvane-connect.fish/x", "x");
  write_file(dirs.home / ".config/corvane-connect/env.sh", "export A=b\n");
  // Clean-up stops at the fish file, so env.sh, which comes after it, remains, the connection
  // stays in state and nothing is saved.
  auto r = remove_all_changes(state, dirs, data);
  ASSERT_FALSE(r);
  EXPECT_EQ(state.connection, conn);
  EXPECT_TRUE(fs::exists(dirs.home / ".config/corvane-connect/env.sh"));
  EXPECT_FALSE(fs::exists(state_path(data)));
}

#ifndef _WIN32
// The whole round through the Linux stand-in of the user environment.
TEST_F(ConnectTest, ConnectAndDisconnectThroughTheUserEnvironmentFile) {
  // Dropping the memory environment makes connect use system_user_environment, which under
  // XDG_CONFIG_HOME keeps its variables in environment.d/60-corvane-connect.conf.
  set_default_user_environment(nullptr);
  corvane::testing::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "config").string());
  write_file(tmp / "config/environment.d/60-corvane-connect.conf", "ANTHROPIC_MODEL=mine\n");
  auto conn = connect_claude("chosen");
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(system_user_environment().get("ANTHROPIC_MODEL"), "chosen");
  EXPECT_EQ(system_user_environment().get("ANTHROPIC_AUTH_TOKEN"), token());
  state.connection = *conn;
  ASSERT_TRUE(disconnect_tool(state, data));
  // Disconnect returns the file to the exact text it had before connect.
  EXPECT_EQ(read_file(tmp / "config/environment.d/60-corvane-connect.conf"),
            "ANTHROPIC_MODEL=mine\n");
}
#endif

#ifndef _WIN32
// Returns the permission bits of p, including the setuid, setgid and sticky bits, or 0 when stat
// fails, so a missing path never matches an expected 0600 or 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Every file that holds the local token is for the owner alone, and so are the
// app's folders, from the first start on, through a connect of each tool and the
// rewrites that follow, whichever writer makes a folder first.
TEST_F(ConnectTest, TokenFilesAndFoldersAreForTheOwnerAlone) {
  set_default_user_environment(nullptr);
  corvane::testing::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "config").string());
  // With umask 022 new files would come out 0644 and folders 0755, so the 0600 and 0700 checks
  // below show the code sets those modes itself.
  const mode_t old_umask = ::umask(022);
  const fs::path env_file = tmp / "config/environment.d/60-corvane-connect.conf";
  const fs::path apps = tmp / "local" / "corvane-connect";
  // Round 0 creates everything from scratch; round 1 repeats the same steps over the existing
  // files to check that rewrites keep or restore the modes.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first start and connects" : "rewrites");
    // The codex config.toml was written by the own-home connects of round 0; widening it to 0644
    // checks that the next connect narrows it back to 0600.
    if (round == 1) {
      // As an older version left it: readable by others.
      fs::permissions(apps / "codex" / "config.toml",
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::others_read);
    }
    auto loaded = load_or_create_state(data);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(save_state(*loaded, data));
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(state_path(data)), 0600u);

    ASSERT_TRUE(connect_claude("m"));
    EXPECT_EQ(mode_of(env_file), 0600u);

    // Each adapter with its own home is connected in turn; its home folder must be 0700 and the
    // environment file must still be 0600 after every connect.
    for (const auto& adapter : all_adapters()) {
      if (!adapter->own_home()) continue;
      SCOPED_TRACE(std::string(adapter->id()));
      auto conn = connect(dirs, relay_url(47821), token(), *adapter, "m", "s", std::nullopt);
      ASSERT_TRUE(conn) << conn.error().text();
      EXPECT_EQ(mode_of(app_dir(dirs, adapter->id())), 0700u);
      EXPECT_EQ(mode_of(env_file), 0600u);
    }
    EXPECT_EQ(mode_of(apps / "codex" / "config.toml"), 0600u);
    EXPECT_EQ(mode_of(apps / "hermes" / ".env"), 0600u);
    EXPECT_EQ(mode_of(apps / "hermes" / "memories"), 0700u);
  }
  EXPECT_EQ(mode_of(apps), 0700u);
  ::umask(old_umask);

  // The data folder and the tool homes from scratch, the tool homes first.
  TempDir fresh;
  UserDirs fresh_dirs{fresh / "home", fresh / "local", std::nullopt};
  // In a fresh temp folder the hermes connect creates corvane-connect under local first;
  // save_state then writes into that same folder and must leave it at 0700.
  ASSERT_TRUE(
      connect(fresh_dirs, relay_url(1), token(), *find_adapter("hermes"), "m", "s", std::nullopt));
  EXPECT_EQ(mode_of(fresh / "local" / "corvane-connect"), 0700u);
  ASSERT_TRUE(save_state(state, fresh / "local" / "corvane-connect"));
  EXPECT_EQ(mode_of(fresh / "local" / "corvane-connect"), 0700u);
}
#endif

TEST_F(ConnectTest, FailingCodexCleanUpLeavesHermesUntouched) {
  const Connection conn{"codex", "m", "s", std::nullopt};
  state.connection = conn;
  // config.toml is a folder with a file in it, so removing the codex changes fails.
  write_file(app_dir(dirs, "codex") / "config.toml" / "x", "a folder in the way");
  write_file(app_dir(dirs, "hermes") / ".env", "CORVANE_CONNECT_TOKEN=x\n");
  auto r = remove_all_changes(state, dirs, data);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text().empty());
  EXPECT_EQ(state.connection, conn);
  // The failure stops remove_all_changes before the hermes home is touched, keeps the connection
  // in state and saves nothing.
  EXPECT_TRUE(fs::exists(app_dir(dirs, "hermes") / ".env"));
  EXPECT_FALSE(fs::exists(state_path(data)));
}

}  // namespace
}  // namespace corvane
