/*
 * Tests the snapshot module in four parts: splitting PATH values, deciding whether a tool is
 * installed, writing a Snapshot as JSON, and building a Snapshot from app state. PATH values are
 * split under the Windows and POSIX rules. Whether a tool is installed depends on searching
 * candidate folders for its command. The Discovery and BuildSnapshot fixtures keep every file
 * under a temporary folder. BuildSnapshot also installs an in-memory user environment before each
 * test, resets it afterwards, and points PATH at an empty tmp/bin, so tools count as installed
 * only when a test puts them there.
 */
#include "tools/snapshot.hpp"

#include <gtest/gtest.h>

#include "env_support.hpp"
#include "test_support.hpp"
#include "tools/shellenv.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;
using Paths = std::vector<fs::path>;

// Under the Windows rules, semicolons split entries and double quotes only group text and are
// dropped, so a quoted semicolon stays inside one entry. Empty pieces are kept: "a;;b" gives three
// entries with an empty middle one, and "" gives one empty entry rather than none.
TEST(PathDirs, WindowsConvention) {
  struct Case {
    std::string value;
    Paths dirs;
  } cases[] = {
      {"C:\\a;C:\\b", {"C:\\a", "C:\\b"}},
      {"C:\\a;\"C:\\semi;colon\";D:\\x", {"C:\\a", "C:\\semi;colon", "D:\\x"}},
      {"a;;b", {"a", "", "b"}},
      {"\"quoted\"", {"quoted"}},
      {"a\"b\"c;d", {"abc", "d"}},
      {"", {""}},
      {"a;", {"a", ""}},
  };
  // SCOPED_TRACE labels any failure with the input string, so a bad case can be found among the
  // others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(detail::path_dirs_windows(c.value), c.dirs);
  }
  // An unset PATH yields no folders at all, unlike an empty PATH, which yields one empty entry.
  EXPECT_TRUE(path_dirs(std::nullopt).empty());
}

// Under the POSIX rules only the colon separates entries; quotes stay as literal characters and
// empty entries are kept.
TEST(PathDirs, PosixConvention) {
  EXPECT_EQ(detail::path_dirs_posix("/usr/bin:/bin"), (Paths{"/usr/bin", "/bin"}));
  EXPECT_EQ(detail::path_dirs_posix("/a::\"/b\""), (Paths{"/a", "", "\"/b\""}));
  EXPECT_EQ(detail::path_dirs_posix(""), (Paths{""}));
}

// A minimal Adapter whose id, name and command are all the given string. It returns the same extra
// paths whatever UserDirs it is given, so discovery tests can choose both the command name and the
// extra locations.
class Tool final : public Adapter {
 public:
  explicit Tool(std::string command, Paths extra = {})
      : command_(std::move(command)), extra_(std::move(extra)) {}
  std::string_view id() const override { return command_; }
  std::string_view name() const override { return command_; }
  ModelFamily family() const override { return ModelFamily::any; }
  std::string_view command() const override { return command_; }
  Paths extra_paths(const UserDirs&) const override { return extra_; }
  bool own_home() const override { return false; }

 private:
  std::string command_;
  Paths extra_;
};

class Discovery : public ::testing::Test {
 protected:
  // Writes a shell stub and replaces its permissions with owner read, write and execute, so the
  // POSIX check sees an executable.
  void make_exec(const fs::path& p) {
    write_file(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
  }
  // The string_view points into the caller's string, which lives until the call returns.
  bool found(const Adapter& tool, std::optional<std::string> path, bool windows) {
    std::optional<std::string_view> view;
    if (path) view = *path;
    return detail::tool_installed(tool, dirs, view, windows);
  }
  TempDir tmp;
  // The third folder is what the tests later read back as dirs.roaming_data.
  UserDirs dirs{tmp / "home", tmp / "local", tmp / "roaming"};
  fs::path bin = tmp / "bin";
};

// The Windows rules need a regular file with an extension. A folder named codex.exe is rejected, a
// bare "claude" is not tried in PATH folders, and .ps1 and .cmd are accepted.
TEST_F(Discovery, WindowsConventionNamesAndFiles) {
  fs::create_directories(bin / "codex.exe");  // a folder does not count
  write_file(bin / "claude", "");             // no extension: not tried in folders
  write_file(bin / "hermes.ps1", "");
  // The first entry is quoted so the Windows splitter must strip the quotes; the second names a
  // folder that does not exist and must simply be passed over.
  const std::string path = "\"" + bin.string() + "\";" + (tmp / "nowhere").string();
  EXPECT_FALSE(found(Tool("codex"), path, true));
  EXPECT_FALSE(found(Tool("claude"), path, true));
  EXPECT_TRUE(found(Tool("hermes"), path, true));
  // Adding codex.cmd makes codex found, so the folder named codex.exe in the same place does not
  // block the lookup.
  write_file(bin / "codex.cmd", "");
  EXPECT_TRUE(found(Tool("codex"), path, true));
  // An extra path is tested as it stands, without an extension.
  write_file(dirs.home / ".claude/local/claude", "");
  EXPECT_TRUE(found(Tool("claude", {dirs.home / ".claude/local/claude"}), path, true));
}

// Without a PATH, fixed folders are searched, including per-version node bin folders under ~/.nvm,
// the roaming npm folder and ~/.volta/bin.
TEST_F(Discovery, FixedFoldersWithoutPath) {
  EXPECT_FALSE(found(Tool("a"), std::nullopt, true));
  write_file(dirs.home / ".nvm/versions/node/v20.1.0/bin/a.cmd", "");
  // A plain file among the node version folders must not stop the search through them.
  write_file(dirs.home / ".nvm/versions/node/stray-file", "");
  EXPECT_TRUE(found(Tool("a"), std::nullopt, true));
  write_file(*dirs.roaming_data / "npm" / "b.exe", "");
  EXPECT_TRUE(found(Tool("b"), std::nullopt, true));
  write_file(dirs.home / ".volta/bin/c.bat", "");
  EXPECT_TRUE(found(Tool("c"), std::nullopt, true));
  EXPECT_FALSE(found(Tool("d"), std::nullopt, true));

  // candidate_dirs lists the fixed home and system folders first, in this order, and the roaming
  // npm folder last.
  const auto candidates = detail::candidate_dirs(dirs, std::nullopt, true);
  const Paths head(candidates.begin(), candidates.begin() + 6);
  EXPECT_EQ(head,
            (Paths{dirs.home / ".local/bin", dirs.home / ".npm-global/bin", dirs.home / ".bun/bin",
                   dirs.home / ".volta/bin", "/opt/homebrew/bin", "/usr/local/bin"}));
  EXPECT_EQ(candidates.back(), *dirs.roaming_data / "npm");
}

#ifndef _WIN32
// The Linux rules want the bare name as a regular file with execute permission. A non-executable
// file, a .exe name and a folder are all rejected. An extra path is checked even when there is no
// PATH.
TEST_F(Discovery, LinuxConventionWantsTheBareExecutable) {
  const std::string path = "/nonexistent:" + bin.string();
  write_file(bin / "claude", "not executable");
  write_file(bin / "codex.exe", "");
  fs::create_directories(bin / "hermes");
  EXPECT_FALSE(found(Tool("claude"), path, false));
  EXPECT_FALSE(found(Tool("codex"), path, false));
  EXPECT_FALSE(found(Tool("hermes"), path, false));
  make_exec(bin / "claude");
  EXPECT_TRUE(found(Tool("claude"), path, false));
  make_exec(dirs.home / ".claude/local/claude");
  EXPECT_TRUE(found(Tool("x", {dirs.home / ".claude/local/claude"}), std::nullopt, false));
}
#endif

// write_snapshot emits every key in a fixed order. Empty optionals become null, an empty tool list
// becomes [], and counters default to 0.
TEST(WriteSnapshot, KeysInOrderAndNulls) {
  Snapshot empty;
  EXPECT_EQ(write_snapshot(empty),
            "{\"lang\":null,\"linked\":false,\"email\":null,\"stored_in\":null,\"tools\":[],"
            "\"connection\":null,\"health\":null,\"failures\":0,\"relay_port\":0,"
            "\"installed\":false}");

  Snapshot full;
  full.lang = "fa";
  full.linked = true;
  full.email = "a***@b.c";
  full.stored_in = StoredIn::file;
  full.tools = {{"claude-code", "Claude Code", "claude", true},
                {"codex", "Codex CLI", "codex", false}};
  full.connection = ConnInfo{"claude-code", "Claude Code", "claude", "m", false, {"apiKeyHelper"}};
  // The health object carries the state name, the balance in micro units (negative values pass
  // through unchanged) and the unlimited flag.
  full.health = Health::connected(-5, true);
  full.failures = 3;
  full.relay_port = 47821;
  full.installed = true;
  EXPECT_EQ(write_snapshot(full),
            "{\"lang\":\"fa\",\"linked\":true,\"email\":\"a***@b.c\",\"stored_in\":\"file\","
            "\"tools\":[{\"id\":\"claude-code\",\"name\":\"Claude Code\",\"command\":\"claude\","
            "\"installed\":true},{\"id\":\"codex\",\"name\":\"Codex CLI\",\"command\":\"codex\","
            "\"installed\":false}],\"connection\":{\"tool\":\"claude-code\",\"tool_name\":"
            "\"Claude Code\",\"command\":\"claude\",\"model\":\"m\",\"own_home\":false,"
            "\"conflicts\":[\"apiKeyHelper\"]},\"health\":{\"state\":\"connected\","
            "\"balance_micro\":-5,\"unlimited\":true},\"failures\":3,\"relay_port\":47821,"
            "\"installed\":true}");
  // The keychain storage is written by name, and an emptied conflicts list is still written as []
  // rather than left out.
  full.stored_in = StoredIn::keychain;
  full.connection->conflicts.clear();
  const auto text = write_snapshot(full);
  EXPECT_NE(text.find("\"stored_in\":\"keychain\""), std::string::npos);
  EXPECT_NE(text.find("\"conflicts\":[]"), std::string::npos);
}

// build_snapshot reads the user environment through the default set here; TearDown resets it to
// nullptr so later tests do not see this one.
class BuildSnapshot : public ::testing::Test {
 protected:
  void SetUp() override { set_default_user_environment(std::make_shared<MemoryUserEnvironment>()); }
  void TearDown() override { set_default_user_environment(nullptr); }
  // The failure count is always 0 and the relay port 47999, so tests can tell copied values from
  // defaults.
  Snapshot build(bool key = false, std::optional<StoredIn> where = std::nullopt) {
    return build_snapshot(SnapshotSource{state, key, where, health, 0, 47999, dirs});
  }
  TempDir tmp;
  UserDirs dirs{tmp / "home", tmp / "local", tmp / "roaming"};
  State state = first_run_state();
  std::optional<Health> health;
  corvane::testing::ScopedEnv path{"PATH", (tmp / "bin").string()};
};

// The email and language are copied from state. The first-run state is not linked, stored_in and
// health stay empty unless passed in, and claude-code comes first in the tool list, not installed,
// because tmp/bin is empty.
TEST_F(BuildSnapshot, CopiesAndDefaults) {
  state.email_masked = "a***@b.c";
  state.lang = "en";
  const auto snap = build();
  EXPECT_FALSE(snap.linked);
  EXPECT_EQ(snap.email, "a***@b.c");
  EXPECT_EQ(snap.lang, "en");
  EXPECT_EQ(snap.stored_in, std::nullopt);
  EXPECT_EQ(snap.health, std::nullopt);
  EXPECT_EQ(snap.failures, 0u);
  EXPECT_EQ(snap.relay_port, 47999);
  EXPECT_FALSE(snap.installed);
  ASSERT_FALSE(snap.tools.empty());
  EXPECT_EQ(snap.tools[0], (ToolInfo{"claude-code", "Claude Code", "claude", false}));
  // With a key present and StoredIn::file passed, stored_in reports file.
  EXPECT_EQ(build(true, StoredIn::file).stored_in, StoredIn::file);
}

// A connection naming an unknown tool is left out of the snapshot, while the state itself keeps it
// unchanged.
TEST_F(BuildSnapshot, ConnectionOfAnUnknownToolIsNotShown) {
  state.connection = Connection{"vim", "m", "s", std::nullopt};
  EXPECT_FALSE(build().connection);
  EXPECT_EQ(state.connection->tool, "vim");

  state.connection = Connection{"claude-code", "m", "s", std::nullopt};
  // An ANTHROPIC_MODEL key in the env block of ~/.claude/settings.json shows up as a conflict of
  // the claude-code connection, next to the model "m" taken from the connection.
  write_file(dirs.home / ".claude/settings.json", R"({"env": {"ANTHROPIC_MODEL": "x"}})");
  EXPECT_EQ(build().connection,
            (ConnInfo{"claude-code", "Claude Code", "claude", "m", false, {"ANTHROPIC_MODEL"}}));
}

// installed turns true when a shell start-up file holds the marker block or when env.sh exists,
// even if empty. A .bashrc with a byte that is not valid UTF-8 does not count, even with the block
// in it.
TEST_F(BuildSnapshot, TerminalSettingsCheck) {
  const std::string block = "# >>> corvane-connect >>>\n# <<< corvane-connect <<<\n";
  write_file(dirs.home / ".bashrc", "\xFF\n" + block);
  EXPECT_FALSE(build().installed);
  write_file(dirs.home / ".zshrc", "x\n" + block);
  EXPECT_TRUE(build().installed);
  fs::remove(dirs.home / ".zshrc");
  write_file(dirs.home / ".config/corvane-connect/env.sh", "");
  EXPECT_TRUE(build().installed);
}

// The stub differs by platform: claude.exe on Windows, and an owner-executable bare file
// elsewhere. tools.at(0) is claude-code, whose command is claude.
TEST_F(BuildSnapshot, FindsToolsOnThePath) {
#ifdef _WIN32
  write_file(tmp / "bin" / "claude.exe", "");
#else
  write_file(tmp / "bin" / "claude", "");
  fs::permissions(tmp / "bin" / "claude", fs::perms::owner_all, fs::perm_options::replace);
#endif
  EXPECT_TRUE(build().tools.at(0).installed);
}

}  // namespace
}  // namespace corvane
