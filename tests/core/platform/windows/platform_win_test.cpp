// The Windows file, environment, random and system services, run for real.

// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/windows/random_source.hpp"
#include "shared/lib.hpp"
#include "state/state.hpp"
#include "test_support.hpp"
#include "tools/adapters/registry.hpp"
#include "tools/adapters/toolfiles.hpp"
#include "tools/connect.hpp"
#include "tools/shellenv.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

DWORD attributes(const fs::path& p) {
  return ::GetFileAttributesW(p.c_str());
}

TEST(WinFiles, HiddenFileStaysHidden) {
  TempDir dir;
  const auto target = dir / "settings.json";
  write_file(target, "old");
  ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  ASSERT_TRUE(write_keeping_attributes(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_TRUE(attributes(target) & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(fs::exists(dir / "settings.corvane-connect-tmp"));

  // A plain file stays plain.
  const auto plain = dir / "plain.json";
  write_file(plain, "old");
  ASSERT_TRUE(write_keeping_attributes(plain, "new"));
  EXPECT_FALSE(attributes(plain) & FILE_ATTRIBUTE_HIDDEN);
}

TEST(WinFiles, FailedRenameLeavesTargetAndTemporarySibling) {
  // A reader that does not share deletion keeps the target from being replaced:
  // the write fails at the rename, the target keeps its old content and the
  // temporary file stays behind under its own name.
  struct Case {
    const char* target;
    const char* temporary;
    bool keep_attributes;
  } cases[] = {
      {"state.json", "state.tmp", false},
      {"api-key", "api-key.tmp", false},
      {".env", ".env.tmp", false},
      {"settings.json", "settings.corvane-connect-tmp", true},
      {".env", ".env.corvane-connect-tmp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " -> " + c.temporary);
    TempDir dir;
    const auto target = dir / c.target;
    write_file(target, "old");
    HANDLE reader = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    auto r =
        c.keep_attributes ? write_keeping_attributes(target, "new") : write_atomic(target, "new");
    ::CloseHandle(reader);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::io);
    EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(read_file(dir / c.temporary), "new");

    // The next write truncates and reuses the leftover.
    ASSERT_TRUE(c.keep_attributes ? write_keeping_attributes(target, "newer")
                                  : write_atomic(target, "newer"));
    EXPECT_EQ(read_file(target), "newer");
    EXPECT_FALSE(fs::exists(dir / c.temporary));
  }
}

TEST(WinFiles, LeftoverHiddenOrReadOnlyTemporaryIsReused) {
  // A rewrite of a hidden file that failed at the rename leaves a hidden sibling;
  // create-always would refuse it on every later write.
  for (DWORD leftover : {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_READONLY},
                         DWORD{FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN}}) {
    SCOPED_TRACE(leftover);
    TempDir dir;
    const auto target = dir / "settings.json";
    write_file(target, "old");
    ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN));
    const auto tmp = dir / "settings.corvane-connect-tmp";
    write_file(tmp, "leftover, longer than the new text");
    ASSERT_TRUE(::SetFileAttributesW(tmp.c_str(), leftover));
    ASSERT_TRUE(write_keeping_attributes(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_TRUE(attributes(target) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_FALSE(fs::exists(tmp));
  }
}

// read_bytes reports the system's reason: here another program holds the file
// without sharing it.
TEST(WinFiles, ReadErrorIsTheSystems) {
  TempDir dir;
  const auto target = dir / "config.yaml";
  write_file(target, "agent:\n");
  HANDLE holder = ::CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto r = read_bytes(target);
  ::CloseHandle(holder);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("(os error 32)"), std::string::npos) << r.error().text();
  EXPECT_EQ(read_bytes(target).value(), "agent:\n");
}

TEST(WinFiles, WideNamesAndFolders) {
  TempDir dir;
  // Names outside the ANSI code page reach the wide calls unchanged.
  const fs::path target = dir.path() / fs::path(u8"\u043f\u0430\u043f\u043a\u0430") /
                          fs::path(u8"\u0444\u0430\u0439\u043b.json");
  ASSERT_TRUE(write_atomic(target, "x"));
  EXPECT_EQ(read_file(target), "x");
  ASSERT_TRUE(platform::create_dirs(target.parent_path()));  // already there

  const auto blocker = dir / "file";
  write_file(blocker, "");
  auto r = platform::create_dirs(blocker / "sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::io);
}

// The SIDs that the file's access list admits.
std::vector<std::vector<BYTE>> admitted_sids(const fs::path& p) {
  std::vector<std::vector<BYTE>> out;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "no security information for " << p.string();
    return out;
  }
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* sid = reinterpret_cast<BYTE*>(&allowed->SidStart);
    out.emplace_back(sid, sid + ::GetLengthSid(sid));
  }
  ::LocalFree(sd);
  return out;
}

// Checks that the access list of `p` admits the current user and nobody else.
void expect_user_alone(const fs::path& p) {
  SCOPED_TRACE(p.string());
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE buffer[256];
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
  ::CloseHandle(token);
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid;
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size));

  bool user_admitted = false;
  for (auto& sid : admitted_sids(p)) {
    if (::EqualSid(sid.data(), user)) {
      user_admitted = true;
      continue;
    }
    // wine adds the system account to what it reports; Windows shows the user alone.
    EXPECT_TRUE(::EqualSid(sid.data(), system_sid)) << "someone else is admitted";
  }
  EXPECT_TRUE(user_admitted);
}

TEST(WinFiles, OwnerOnlyFileAdmitsTheUserAlone) {
  TempDir dir;
  ASSERT_TRUE(platform::create_dirs(dir / "data", FileAccess::owner_only));
  ASSERT_TRUE(write_atomic(dir / "data" / "api-key", "secret", FileAccess::owner_only));
  EXPECT_EQ(read_file(dir / "data" / "api-key"), "secret");
  expect_user_alone(dir / "data");
  expect_user_alone(dir / "data" / "api-key");

  // A rewrite keeps the file private, also one that had inherited its folder's list.
  ASSERT_TRUE(platform::create_dirs(dir / "home"));
  write_file(dir / "home" / ".env", "old");
  ASSERT_TRUE(write_keeping_attributes(dir / "home" / ".env", "new", FileAccess::owner_only));
  EXPECT_EQ(read_file(dir / "home" / ".env"), "new");
  expect_user_alone(dir / "home" / ".env");
}

// The files that hold the local token and the app's folders, after a first start and
// a connect of each tool with an own home, and again after the rewrites.
TEST(WinFiles, TokenFilesAndFoldersAdmitTheUserAlone) {
  auto env = std::make_shared<MemoryUserEnvironment>();
  set_default_user_environment(env);
  TempDir dir;
  const UserDirs dirs{dir / "home", dir / "local", dir / "roaming"};
  const fs::path data = dir / "roaming" / "corvane-connect";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto state = load_or_create_state(data);
    ASSERT_TRUE(state);
    ASSERT_TRUE(save_state(*state, data));
    expect_user_alone(data);
    expect_user_alone(state_path(data));
    for (const char* id : {"codex", "hermes"}) {
      auto conn = connect(dirs, "http://127.0.0.1:1", state->local_token, *find_adapter(id), "m",
                          "s", std::nullopt);
      ASSERT_TRUE(conn) << conn.error().text();
      expect_user_alone(app_dir(dirs, id));
    }
    expect_user_alone(dir / "local" / "corvane-connect");
    expect_user_alone(app_dir(dirs, "codex") / "config.toml");
    expect_user_alone(app_dir(dirs, "hermes") / ".env");
  }
  set_default_user_environment(nullptr);
}

TEST(WinEnv, WideValues) {
  struct Case {
    const char* name;
    const wchar_t* value;  // nullptr: unset
    std::optional<std::string> expected;
  } cases[] = {
      {"unset", nullptr, std::nullopt},
      {"ascii", L"https://x.test/", "https://x.test/"},
      {"non-ASCII", L"\u0633\u0644\u0627\u0645", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"},
      {"unpaired surrogate",
       L"a\xD800"
       L"b",
       std::nullopt},
      {"long", nullptr, std::nullopt},  // filled in below
  };
  const std::wstring long_value(5000, L'v');
  cases[4].value = long_value.c_str();
  cases[4].expected = std::string(5000, 'v');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(::SetEnvironmentVariableW(L"CORVANE_CONNECT_TEST_WIDE", c.value) || !c.value);
    EXPECT_EQ(platform::env_var("CORVANE_CONNECT_TEST_WIDE"), c.expected);
  }
  ::SetEnvironmentVariableW(L"CORVANE_CONNECT_TEST_WIDE", nullptr);
}

TEST(WinRandom, GivesBytes) {
  unsigned char a[64] = {}, b[64] = {};
  ASSERT_TRUE(platform::os_random(a, sizeof a));
  ASSERT_TRUE(platform::os_random(b, sizeof b));
  EXPECT_FALSE(std::all_of(a, a + sizeof a, [](unsigned char c) { return c == 0; }));
  EXPECT_FALSE(std::equal(a, a + sizeof a, b));

  // Where the system has ProcessPrng, it is the source.
  HMODULE lib = ::LoadLibraryW(L"bcryptprimitives.dll");
  const bool has_prng = lib && ::GetProcAddress(lib, "ProcessPrng");
  EXPECT_EQ(platform::win::random_source() == platform::win::RandomSource::process_prng, has_prng);
}

TEST(WinSystem, FoldersAndName) {
  for (auto folder :
       {platform::home_folder(), platform::local_data_folder(), platform::roaming_data_folder()}) {
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->is_absolute()) << folder->string();
    EXPECT_TRUE(fs::is_directory(*folder)) << folder->string();
  }
  EXPECT_NE(*platform::local_data_folder(), *platform::roaming_data_folder());
  EXPECT_FALSE(platform::computer_name().empty());
  EXPECT_STREQ(platform::os_name(), "windows");
}

}  // namespace
}  // namespace corvane
