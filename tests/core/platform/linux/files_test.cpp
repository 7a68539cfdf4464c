// Taking group and other bits off the program's own folders, without following links.

#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// lstat reads a link's own mode rather than its target's; the mask keeps the permission, setuid,
// setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// chmod after creating sets the exact mode, whatever the umask.
void make_file(const fs::path& p, mode_t mode) {
  std::ofstream(p) << "x";
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

void make_dir(const fs::path& p, mode_t mode) {
  fs::create_directories(p);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

TEST(RestrictToOwner, TakesGroupAndOtherBitsOffTheTreeAndFollowsNoLink) {
  corvane::testing::TempDir tmp;
  const fs::path root = tmp.path() / "app";
  const fs::path outside = tmp.path() / "outside";
  make_dir(outside, 0755);
  make_file(outside / "theirs.txt", 0644);
  make_dir(root, 0755);
  make_dir(root / "webview", 0777);
  make_dir(root / "webview" / "data" / "localstorage", 0755);
  // localstorage is made first at 0755 and its parent data is then set to 0750, so both start from
  // modes other than the expected 0700.
  make_dir(root / "webview" / "data", 0750);
  make_file(root / "webview" / "data" / "localstorage" / "db.sqlite3", 0644);
  make_file(root / "state.json", 0600);
  make_file(root / "script.sh", 0755);
  make_dir(root / "private", 0700);
  // Links lead to a folder and a file outside the tree; restrict_to_owner must leave their targets
  // unchanged.
  fs::create_symlink(outside, root / "link-to-folder");
  fs::create_symlink(outside / "theirs.txt", root / "webview" / "link-to-file");

  ASSERT_TRUE(restrict_to_owner(root));

  // Folders end at 0700 and files keep only their owner bits, so 0644 becomes 0600 and the
  // executable script at 0755 becomes 0700.
  struct Expect {
    fs::path path;
    mode_t mode;
  } expected[] = {
      {root, 0700},
      {root / "webview", 0700},
      {root / "webview" / "data", 0700},
      {root / "webview" / "data" / "localstorage", 0700},
      {root / "webview" / "data" / "localstorage" / "db.sqlite3", 0600},
      {root / "state.json", 0600},
      {root / "script.sh", 0700},
      {root / "private", 0700},
      // What the links lead to is not ours to change.
      {outside, 0755},
      {outside / "theirs.txt", 0644},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.path.string());
    EXPECT_EQ(mode_of(e.path), e.mode);
  }
  // The link itself is left in place.
  EXPECT_TRUE(fs::is_symlink(root / "link-to-folder"));
}

TEST(RestrictToOwner, RefusesALinkInTheFolderPlaceAndAMissingFolder) {
  corvane::testing::TempDir tmp;
  const fs::path target = tmp.path() / "target";
  make_dir(target, 0755);
  make_file(target / "f", 0644);
  fs::create_symlink(target, tmp.path() / "link");
  // A link given as the root is refused, and its target and the file inside keep their modes.
  EXPECT_FALSE(restrict_to_owner(tmp.path() / "link"));
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_EQ(mode_of(target / "f"), 0644u);
  EXPECT_FALSE(restrict_to_owner(tmp.path() / "missing"));
  // A plain file as the root is refused too, and its mode is left alone.
  EXPECT_FALSE(restrict_to_owner(target / "f"));  // a file, not a folder
  EXPECT_EQ(mode_of(target / "f"), 0644u);
}

TEST(RestrictToOwner, LeavesWhatSomeoneElseOwnsAndDoesNotEnterIt) {
  // Handing files to another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give files away to another user";
  corvane::testing::TempDir tmp;
  const fs::path root = tmp.path() / "app";
  make_dir(root / "foreign", 0755);
  make_file(root / "foreign" / "inner", 0644);
  make_file(root / "foreign-file", 0644);
  // Hands the folder and the file to user and group 4242, then sets their modes again.
  ASSERT_EQ(::chown((root / "foreign").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown((root / "foreign-file").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod((root / "foreign").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root / "foreign-file").c_str(), 0644), 0);
  // Entries owned by someone else keep their modes, and the foreign folder is not entered, so
  // inner stays at 0644 too.
  ASSERT_TRUE(restrict_to_owner(root));
  EXPECT_EQ(mode_of(root / "foreign"), 0755u);
  EXPECT_EQ(mode_of(root / "foreign" / "inner"), 0644u);
  EXPECT_EQ(mode_of(root / "foreign-file"), 0644u);
}

}  // namespace
}  // namespace corvane::platform
