/*
 * Tests the file helpers used by the tool adapters. These cover choosing the app folder, finding
 * and removing the marked block the app adds to user files, comparing path text, and resolving a
 * tool's home variable. They also cover file operations that tolerate missing or unreadable
 * entries. detail::same_path_text is declared here so the test can call it directly.
 * ResolveOwnHome swaps in an in-memory user environment, which tests fill to act as values saved
 * by an earlier run.
 */
#include "tools/adapters/toolfiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "env_support.hpp"
#include "test_support.hpp"
#include "tools/shellenv.hpp"

namespace corvane {
namespace detail {
// The declaration must match the definition's signature exactly, or the test will not link.
bool same_path_text(std::string_view a, std::string_view b, bool windows);
}
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// app_dir prefers local_data/corvane-connect/<name>. When local_data is absent it falls back to
// home/.config/corvane-connect/<name>.
TEST(AppDir, LocalDataOrHomeConfig) {
  UserDirs dirs{"/h", fs::path("/l"), std::nullopt};
  EXPECT_EQ(app_dir(dirs, "codex"), fs::path("/l") / "corvane-connect" / "codex");
  dirs.local_data.reset();
  EXPECT_EQ(app_dir(dirs, "codex"), fs::path("/h") / ".config" / "corvane-connect" / "codex");
}

// strip_marker_block removes everything from the start-marker line through the end-marker line,
// plus one empty line directly before it. A line of spaces is not empty. A start marker after a
// setting takes the whole line, setting included. Only the first block goes, and text without a
// complete start-then-end pair gives nullopt. has_marker_block must agree with it.
TEST(MarkerBlock, FindAndStrip) {
  const std::string s = ">>> corvane-connect >>>", e = "<<< corvane-connect <<<";
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> stripped;
  } cases[] = {
      {"blank line before", "A\n\n# " + s + "\nX\n# " + e + "\nB\n", "A\nB\n"},
      {"no blank line: the lines around stay apart", "A\n# " + s + "\nX\n# " + e + "\nB\n",
       "A\nB\n"},
      {"blank line before, CRLF", "A\r\n\r\n# " + s + "\r\nX\r\n# " + e + "\r\nB\r\n",
       "A\r\nB\r\n"},
      {"no blank line, CRLF", "A\r\n# " + s + "\r\nX\r\n# " + e + "\r\nB\r\n", "A\r\nB\r\n"},
      {"a line of spaces before is the user's", "A\n  \n# " + s + "\n# " + e + "\nB\n",
       "A\n  \nB\n"},
      {"only the block", s + "\nX\n" + e + "\n", ""},
      {"blank line, then the block at the start", "\n" + s + "\n" + e + "\nB\n", "B\n"},
      {"block at end without break", "A\n" + s + "\n" + e, "A\n"},
      {"end marker only before start", e + "\n" + s + "\n", std::nullopt},
      {"start without end", "A\n" + s + "\nX\n", std::nullopt},
      {"two blocks", "A\n" + s + "\n" + e + "\nB\n" + s + "\n" + e + "\n",
       "A\nB\n" + s + "\n" + e + "\n"},
      {"marker after a setting", "A\nexport X=1 # " + s + "\nY\n" + e + "\nB\n", "A\nB\n"},
      {"no markers", "plain\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(strip_marker_block(c.text), c.stripped);
    EXPECT_EQ(has_marker_block(c.text), c.stripped.has_value());
  }
  // Each marker is 23 characters plus its newline. The block starts at 2, just after "A\n", and
  // ends at 2+24+24 = 50, which is the offset of "B".
  auto block = find_marker_block("A\n" + s + "\n" + e + "\nB");
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, (MarkerBlock{2, 2 + 24 + 24}));
}

// A file the block was added to, with or without a blank line before it, comes back
// byte for byte: shell start-up files and Hermes' config.yaml.
TEST(MarkerBlock, AddedBlockStripsBackToTheFile) {
  const std::string shell_block =
      "# >>> corvane-connect >>>\nexport ANTHROPIC_BASE_URL=x\n# <<< corvane-connect <<<\n";
  const std::string yaml_block =
      "  # >>> corvane-connect >>>\n  corvane:\n    base_url: http://127.0.0.1:47821/v1\n"
      "  # <<< corvane-connect <<<\n";
  struct Case {
    const char* what;
    std::string before, block, after;
  } cases[] = {
      {".zshrc", "source ~/.aliases\n", shell_block, "export EDITOR=vim\n"},
      {".bashrc, CRLF", "source ~/.aliases\r\n", shell_block, "export EDITOR=vim\r\n"},
      {".profile, block last", "PATH=$HOME/bin:$PATH\n", shell_block, ""},
      {"config.yaml", "providers:\n  openrouter:\n    base_url: https://openrouter.ai/api/v1\n",
       yaml_block, "agent:\n  max_turns: 60\n"},
  };
  for (const auto& c : cases) {
    // Each case is tried with and without an empty line before the block. In the CRLF case the
    // block itself uses bare newlines, yet stripping still restores the surrounding text exactly.
    for (const char* gap : {"", "\n"}) {
      SCOPED_TRACE(std::string(c.what) + (*gap ? ", blank line" : ", no blank line"));
      EXPECT_EQ(strip_marker_block(c.before + gap + c.block + c.after), c.before + c.after);
    }
  }
}

// Under the Windows rules, slash direction, drive-letter case, and doubled or trailing separators
// are ignored, but case elsewhere in the path matters. Under the POSIX rules, doubled and trailing
// slashes are ignored, case matters, a backslash is an ordinary character, and a relative path
// never equals an absolute one.
TEST(SamePath, BothConventions) {
  struct Case {
    const char *a, *b;
    bool windows, same;
  } cases[] = {
      {"C:\\Users\\me\\codex", "c:/Users/me/codex/", true, true},
      {"C:\\Users\\me\\codex", "C:\\Users\\me\\\\codex\\\\", true, true},
      {"C:\\Users\\me\\codex", "C:\\Users\\ME\\codex", true, false},
      {"C:\\a", "D:\\a", true, false},
      {"/home/me/codex", "/home/me//codex/", false, true},
      {"/home/me/codex", "/home/me/Codex", false, false},
      {"/home/me\\codex", "/home/me/codex", false, false},
      {"/a", "a", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(detail::same_path_text(c.a, c.b, c.windows), c.same);
  }
}

class ResolveOwnHome : public ::testing::Test {
 protected:
  void SetUp() override { set_default_user_environment(user_env); }
  void TearDown() override { set_default_user_environment(nullptr); }
  std::shared_ptr<MemoryUserEnvironment> user_env = std::make_shared<MemoryUserEnvironment>();
  TempDir dir;
  fs::path own = dir.path() / "own";
};

// An empty saved variable is skipped. A CODEX_HOME naming the app's own folder (its trailing slash
// ignored) yields nullopt, while any other folder is returned.
TEST_F(ResolveOwnHome, SkipsEmptyAndOwnHome) {
  corvane::testing::ScopedEnv saved("CORVANE_CONNECT_PREV_CODEX_HOME", "");
  corvane::testing::ScopedEnv current("CODEX_HOME", own.string() + "/");
  EXPECT_EQ(resolve_own_home("CODEX_HOME", own), std::nullopt);
  corvane::testing::ScopedEnv other("CODEX_HOME", (dir.path() / "mine").string());
  EXPECT_EQ(resolve_own_home("CODEX_HOME", own), dir.path() / "mine");
}

// A saved value in the user environment beats one in the process environment, which beats the
// current CODEX_HOME. When the user environment's saved value is the app's own folder, the result
// is the current value, even though the process still holds a saved one.
TEST_F(ResolveOwnHome, SavedValueComesFirst) {
  corvane::testing::ScopedEnv current("CODEX_HOME", (dir.path() / "current").string());
  corvane::testing::ScopedEnv saved("CORVANE_CONNECT_PREV_CODEX_HOME",
                                    (dir.path() / "from-process").string());
  EXPECT_EQ(resolve_own_home("CODEX_HOME", own), dir.path() / "from-process");
  // The user environment holds the value saved by the app's last run.
  user_env->vars["CORVANE_CONNECT_PREV_CODEX_HOME"] = (dir.path() / "saved").string();
  EXPECT_EQ(resolve_own_home("CODEX_HOME", own), dir.path() / "saved");
  user_env->vars["CORVANE_CONNECT_PREV_CODEX_HOME"] = own.string();
  EXPECT_EQ(resolve_own_home("CODEX_HOME", own), dir.path() / "current");
}

// Removing a missing path counts as success. Reading a missing file yields an empty string, while
// invalid UTF-8 or a folder yields failure, and valid UTF-8 comes back byte for byte.
TEST(FileHelpers, TolerantOperations) {
  TempDir dir;
  EXPECT_TRUE(remove_if_exists(dir / "missing"));
  EXPECT_FALSE(path_exists(dir / "missing"));
  EXPECT_TRUE(path_exists(dir.path()));
  auto empty = read_or_empty(dir / "missing");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");

  write_file(dir / "bad.txt", "ok \xFF\xFE");
  EXPECT_FALSE(read_or_empty(dir / "bad.txt"));
  EXPECT_FALSE(read_or_empty(dir.path()));
  write_file(dir / "good.txt", "caf\xC3\xA9\n");
  EXPECT_EQ(read_or_empty(dir / "good.txt").value(), "caf\xC3\xA9\n");

  // A non-empty folder cannot be removed as a file.
  write_file(dir / "full" / "x", "x");
  EXPECT_FALSE(remove_if_exists(dir / "full"));
}

// A file that cannot be opened is reported with the reason the system gives.
TEST(FileHelpers, ReadErrorsAreTheSystems) {
  TempDir dir;
  auto missing = read_bytes(dir / "missing");
  ASSERT_FALSE(missing);
  // The missing-file error carries the system's error number in the form "(os error N)".
  EXPECT_NE(missing.error().text().find("(os error 2)"), std::string::npos)
      << missing.error().text();
#ifndef _WIN32
  // A socket stands where the file should be: it exists, but cannot be opened.
  const auto socket_path = dir / "sock";
  // Binding a Unix socket to a path creates a socket entry there.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit in sun_path with room for its terminating zero, hence strictly less than its
  // size.
  ASSERT_LT(socket_path.native().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto r = read_bytes(socket_path);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such device or address (os error 6)");
#endif
}

// collect_entries keeps calling the step function until it reports end, skipping failed steps and
// keeping entries in order. The counter advances only on entries, so the names run e0, e1, e2.
TEST(FileHelpers, ListingSkipsEntriesThatCannotBeRead) {
  using detail::ListStep;
  const std::vector<ListStep> steps = {ListStep::entry,  ListStep::failed, ListStep::entry,
                                       ListStep::failed, ListStep::failed, ListStep::entry,
                                       ListStep::end};
  std::size_t at = 0;
  int n = 0;
  const auto entries = detail::collect_entries([&](fs::path& out) {
    const ListStep step = steps[at++];
    if (step == ListStep::entry) out = "e" + std::to_string(n++);
    return step;
  });
  EXPECT_EQ(entries, (std::vector<fs::path>{"e0", "e1", "e2"}));

  // A listing that only ever fails ends.
  EXPECT_TRUE(detail::collect_entries([](fs::path&) { return ListStep::failed; }).empty());

  TempDir dir;
  // A missing folder lists as empty. Entries come back as full paths in no set order, hence the
  // sort.
  EXPECT_TRUE(list_folder(dir / "missing").empty());
  write_file(dir / "a", "");
  fs::create_directories(dir / "b");
  auto listed = list_folder(dir.path());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<fs::path>{dir / "a", dir / "b"}));
}

// sync_optional_file copies the source over the target. When the source is a folder or missing,
// the target is removed and the call still succeeds, including when the target is already gone.
TEST(FileHelpers, SyncOptionalFile) {
  TempDir dir;
  write_file(dir / "target", "old");
  write_file(dir / "source", "new content");
  ASSERT_TRUE(sync_optional_file(dir / "source", dir / "target"));
  EXPECT_EQ(read_file(dir / "target"), "new content");

  fs::create_directories(dir / "folder");
  ASSERT_TRUE(sync_optional_file(dir / "folder", dir / "target"));
  EXPECT_FALSE(path_exists(dir / "target"));
  ASSERT_TRUE(sync_optional_file(dir / "missing", dir / "target"));
}

}  // namespace
}  // namespace corvane
