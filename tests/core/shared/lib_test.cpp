/*
 * Tests the shared helpers: random hex identifiers, writing files through a temporary sibling,
 * reading environment variables, and UTF-8 and UTF-16 text handling. The write tests check the
 * result on disk. After success the temporary file is gone, after failure the target keeps its old
 * text, and on POSIX systems permission bits are either kept or made owner-only. One POSIX test
 * lowers the file-size limit so a write fails part-way. That test must restore the limit, the
 * SIGXFSZ handler and the umask before it asserts anything.
 */
#include "shared/lib.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include "test_support.hpp"

namespace corvane {
namespace {

using testing::TempDir;

TEST(RandomHex, LengthsAndDigits) {
  EXPECT_EQ(random_hex(0), "");
  const std::string id = new_install_id();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  const std::string token = new_local_token();
  // The token is four characters of prefix plus 48 digits, 52 in all. Two install ids made in a
  // row must differ.
  EXPECT_EQ(token.size(), 52u);
  EXPECT_TRUE(std::regex_match(token, std::regex("crv-[0-9a-f]{48}"))) << token;
  EXPECT_NE(new_install_id(), id);
}

// Only the last extension is swapped, so config.tar.gz becomes config.tar.tmp. A name with no
// extension, or one that starts with a dot like .env, gets the new extension appended instead.
TEST(TempSibling, ExtensionRules) {
  struct Case {
    const char* target;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"dir/state.json", "tmp", "dir/state.tmp"},
      {"dir/api-key", "tmp", "dir/api-key.tmp"},
      {"dir/.env", "tmp", "dir/.env.tmp"},
      {"dir/settings.json", "corvane-connect-tmp", "dir/settings.corvane-connect-tmp"},
      {"dir/.env", "corvane-connect-tmp", "dir/.env.corvane-connect-tmp"},
      {"dir/config.tar.gz", "tmp", "dir/config.tar.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(temp_sibling(c.target, c.ext).generic_string(), c.expected);
  }
}

TEST(WriteAtomic, CreatesParentsAndReplacesWhole) {
  TempDir dir;
  const auto target = dir / "a/b/state.json";
  ASSERT_TRUE(write_atomic(target, "one"));
  EXPECT_EQ(testing::read_file(target), "one");
  ASSERT_TRUE(write_atomic(target, "two"));
  EXPECT_EQ(testing::read_file(target), "two");
  // temp_sibling puts state.tmp beside the target in a/b. Its absence shows the rename consumed
  // it.
  EXPECT_FALSE(std::filesystem::exists(dir / "a/b/state.tmp"));
}

TEST(WriteAtomic, ReusesALeftoverTemporaryFile) {
  TempDir dir;
  // The leftover is longer than the new text, so reusing it without truncating would leave its
  // tail in state.json.
  testing::write_file(dir / "state.tmp", "leftover from a failed write, longer than the new text");
  ASSERT_TRUE(write_atomic(dir / "state.json", "new"));
  EXPECT_EQ(testing::read_file(dir / "state.json"), "new");
}

TEST(WriteAtomic, FailureLeavesTheTargetWhole) {
  TempDir dir;
  const auto target = dir / "state.json";
  testing::write_file(target, "old");
  // A folder where the temporary file must go makes the write fail before the rename.
  std::filesystem::create_directories(dir / "state.tmp");
  auto r = write_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::io);
  EXPECT_EQ(testing::read_file(target), "old");
}

TEST(WriteKeepingAttributes, MissingFileIsWrittenAtomically) {
  TempDir dir;
  const auto target = dir / "x/y/config.toml";
  // With no existing file there are no attributes to keep, so missing parent folders are created
  // as write_atomic does.
  ASSERT_TRUE(write_keeping_attributes(target, "k = 1"));
  EXPECT_EQ(testing::read_file(target), "k = 1");
}

#ifndef _WIN32
TEST(WriteKeepingAttributes, KeepsPermissionBits) {
  TempDir dir;
  const auto target = dir / "settings.json";
  testing::write_file(target, "old");
  namespace fs = std::filesystem;
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(write_keeping_attributes(target, "new"));
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // This writer's temporary file uses the corvane-connect-tmp extension, which must be gone after
  // success.
  EXPECT_FALSE(fs::exists(dir / "settings.corvane-connect-tmp"));
}

// A write that fails part-way (here at a file-size limit) leaves its temporary file
// with the mode it was made with: a private file's must be private before the first
// byte goes in, also when an existing file is rewritten.
TEST(WriteKeepingAttributes, OwnerOnlyTemporaryFileIsPrivateFromCreation) {
  namespace fs = std::filesystem;
  TempDir dir;
  const auto target = dir / "config.toml";
  testing::write_file(target, "old");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  // Under umask 022 a new file can come out readable by group and others, so the mode check below
  // shows that owner_only sets the mode itself.
  const mode_t old_umask = ::umask(022);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignoring the signal
  // turns the over-limit write into an error return.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // A 4-byte limit lets the temporary file be created but stops its content part-way, so the file
  // stays behind for the mode check.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_keeping_attributes(target, "token = \"crv-secret\"", FileAccess::owner_only);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ::umask(old_umask);
  ASSERT_FALSE(r);
  EXPECT_EQ(testing::read_file(target), "old");
  const auto tmp = dir / "config.corvane-connect-tmp";
  ASSERT_TRUE(fs::exists(tmp));
  EXPECT_EQ(fs::status(tmp).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);

  // Once written, a rewrite keeps the file private, and an older copy that others
  // could read loses their access.
  fs::permissions(target, fs::perms::all);
  ASSERT_TRUE(write_keeping_attributes(target, "new", FileAccess::owner_only));
  EXPECT_EQ(testing::read_file(target), "new");
  // The target had all bits before this rewrite. Seeing owner_all afterwards shows group and other
  // bits were removed while the owner's bits stayed.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms::owner_all);
}

TEST(WriteAtomic, OwnerOnlyFileIsPrivateFromCreation) {
  TempDir dir;
  namespace fs = std::filesystem;
  // A leftover temporary file that others could read must not keep its mode.
  testing::write_file(dir / "api-key.tmp", "x");
  fs::permissions(dir / "api-key.tmp", fs::perms::all);
  ASSERT_TRUE(write_atomic(dir / "api-key", "secret", FileAccess::owner_only));
  EXPECT_EQ(fs::status(dir / "api-key").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST(EnvOr, BlankAndUnsetGiveTheDefault) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* expected;
  } cases[] = {
      {nullptr, "default"},
      {"", "default"},
      {"   ", "default"},
      {" a ", " a "},
      {"https://x.test/", "https://x.test/"},
      {"\xff\xfe", "default"},  // not valid Unicode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
#ifdef _WIN32
    // An empty value given to _putenv_s removes the variable, so nullptr and "" both exercise the
    // unset path here.
    if (c.value && !is_valid_utf8(c.value)) continue;  // Windows variables are UTF-16
    _putenv_s("CORVANE_CONNECT_TEST_VAR", c.value ? c.value : "");
#else
    if (c.value)
      setenv("CORVANE_CONNECT_TEST_VAR", c.value, 1);
    else
      unsetenv("CORVANE_CONNECT_TEST_VAR");
#endif
    // Only blank or whitespace-only values fall back to the default. Any other value comes back
    // untrimmed, as " a " shows, and invalid UTF-8 counts as unset.
    EXPECT_EQ(env_or("CORVANE_CONNECT_TEST_VAR", "default"), c.expected);
  }
}

TEST(Text, TruncateCountsScalarValues) {
  EXPECT_EQ(truncate_chars("hello", 3), "hel");
  EXPECT_EQ(truncate_chars("hi", 5), "hi");
  // Counting is by code point, not byte: 2 characters of two bytes each keep four bytes, and a
  // four-byte sequence counts as one character.
  EXPECT_EQ(truncate_chars("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", 2), "\xd8\xb3\xd9\x84");  // Persian
  EXPECT_EQ(truncate_chars("a\xf0\x9f\x98\x80"
                           "b",
                           2),
            "a\xf0\x9f\x98\x80");
  EXPECT_EQ(truncate_chars("abc", 0), "");
}

TEST(Text, Utf8ValidityAndTrim) {
  EXPECT_TRUE(is_valid_utf8("plain \xd8\xb3"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));      // cut short
  EXPECT_EQ(trim("  key\r\n"), "key");
  EXPECT_EQ(trim("\xc2\xa0key\xe3\x80\x80"), "key");  // no-break and ideographic spaces
  EXPECT_EQ(trim(" \t\n"), "");
  EXPECT_EQ(lossy_utf8("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A sequence cut short is one replacement; a surrogate's three bytes are three.
  EXPECT_EQ(lossy_utf8("\xe2\x82z"), "\xEF\xBF\xBDz");
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Text, Utf16RoundTrip) {
  const std::string s = "key-\xd8\xb3-\xf0\x9f\x98\x80";
  std::u16string w = utf8_to_utf16(s);
  // 8 units come from "key-" (4), the two-byte character (1), the hyphen (1) and the four-byte
  // character (2, a surrogate pair).
  EXPECT_EQ(w.size(), 8u);
  std::string back;
  ASSERT_TRUE(utf16_to_utf8(w, back));
  EXPECT_EQ(back, s);
  // Called without a mode, a lone high surrogate makes the conversion fail.
  EXPECT_FALSE(utf16_to_utf8(std::u16string(1, char16_t(0xD800)), back));
}

TEST(Text, Utf16UnpairedSurrogateFailsOrBecomesReplacement) {
  struct Case {
    std::u16string in;
    const char* replaced;
  };
  const Case cases[] = {
      {u"a\xD800", "a\xEF\xBF\xBD"},  // high at the end
      {u"\xDC00z", "\xEF\xBF\xBDz"},  // low alone
      {u"\xD83D"
       u"a",
       "\xEF\xBF\xBD"
       "a"},                                                    // high before no low
      {u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // low before high
      {u"\xD83D\xDE00\xD800", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},  // a pair, then one alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replaced);
    // out starts as "old", so the replace check shows the result overwrites out rather than
    // appending to it.
    std::string out = "old";
    EXPECT_FALSE(utf16_to_utf8(c.in, out, LoneSurrogate::fail));
    ASSERT_TRUE(utf16_to_utf8(c.in, out, LoneSurrogate::replace));
    EXPECT_EQ(out, c.replaced);
  }
  std::string out = "old";
  // A proper pair passes even in fail mode and becomes one four-byte sequence.
  ASSERT_TRUE(utf16_to_utf8(u"\xD83D\xDE00", out, LoneSurrogate::fail));
  EXPECT_EQ(out, "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace corvane
