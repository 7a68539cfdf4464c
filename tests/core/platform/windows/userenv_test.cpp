// The PowerShell runner of the user environment, run against a stand-in program
// that records what it was started with.
#include "platform/userenv.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include "env_support.hpp"
#include "test_support.hpp"
#include "tools/adapters/claude_code.hpp"
#include "tools/adapters/toolfiles.hpp"
#include "tools/connect.hpp"
#include "tools/shellenv.hpp"

namespace corvane {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

// The stub is expected next to the test program. The path is cut just after its last separator, or
// to nothing when there is none.
std::wstring stub_path() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"stub_powershell.exe";
}

// Parses the stub's record, where a byte-count prefix lets an argument hold colons or newlines.
// For example, "2:ab\n" has its colon at 1, takes "ab", and moves on to i = 1 + 1 + 2 + 1 = 5; the
// final "stdin:N" entry ends the list.
std::vector<std::string> recorded(const std::filesystem::path& file) {
  const std::string text = corvane::testing::read_file(file);
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t colon = text.find(':', i);
    const std::string head = text.substr(i, colon - i);
    if (head == "stdin") {
      args.push_back("stdin:" + text.substr(colon + 1, text.find('\n', colon) - colon - 1));
      break;
    }
    const std::size_t len = std::stoul(head);
    args.push_back(text.substr(colon + 1, len));
    i = colon + 1 + len + 1;
  }
  return args;
}

class PowerShellRunner : public ::testing::Test {
 protected:
  void SetUp() override { platform::detail::set_powershell_program(stub_path()); }
  void TearDown() override { platform::detail::set_powershell_program(L""); }
  TempDir tmp;
  // Members start in declaration order, so tmp exists before record takes its path, and record
  // exists before record_env exports it.
  std::filesystem::path record = tmp / "args.txt";
  ScopedEnv record_env{"STUB_PS_RECORD", record.string()};
};

TEST_F(PowerShellRunner, PassesTheSixArgumentsIntact) {
  // The script mixes quotes, backslashes before a quote, trailing backslashes, a tab, a newline
  // and UTF-8, all of which the command-line quoting must carry through to CommandLineToArgvW
  // unchanged.
  const std::string script =
      "a \"quoted\" line\\\\\" \\\n"
      "\tcaf\xC3\xA9 'single' \\\\\n";
  ASSERT_TRUE(platform::run_user_env_script(script));
  EXPECT_EQ(recorded(record),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-Command", script, "stdin:0"}));
}

TEST_F(PowerShellRunner, SetUserEnvRunsTheScript) {
  const auto launch =
      ClaudeCodeAdapter().launch_spec({"http://127.0.0.1:47821", "crv-1", "m", "s"});
  ASSERT_TRUE(set_user_env(launch, "crv-1"));
  const auto args = recorded(record);
  ASSERT_EQ(args.size(), 7u);
  // Index 5 is the value after -Command; index 6 is the stdin entry.
  EXPECT_EQ(args[5], user_env_script(&launch, "crv-1"));
}

// powershell.exe -Command reports only the last statement's outcome, so the script
// the runner sends must stop at its first failing statement with exit code 1 and
// the error's text, before any variable is touched.
TEST_F(PowerShellRunner, ScriptStopsAtTheFirstError) {
  TempDir data;
  State state = first_run_state();
  const Connection old{"codex", "m", "s", std::nullopt};
  state.connection = old;
  const auto launch =
      ClaudeCodeAdapter().launch_spec({"http://127.0.0.1:47821", state.local_token, "m", "s"});
  // This first run only captures the script the runner sends.
  ASSERT_TRUE(set_user_env(launch, state.local_token));
  const auto args = recorded(record);
  ASSERT_EQ(args.size(), 7u);
  const std::string& script = args[5];
  const std::string preamble =
      "$ErrorActionPreference = 'Stop'\n"
      "trap { [Console]::Error.WriteLine($_); exit 1 }\n";
  // rfind at position 0 checks that the script begins with the preamble.
  EXPECT_EQ(script.rfind(preamble, 0), 0u) << script;

  // A run stopped that way fails the disconnect with the error's text; the
  // connection stays.
  ScopedEnv exit_env("STUB_PS_EXIT", "1");
  ScopedEnv err_env("STUB_PS_STDERR", "4163636573732064656e696564");  // "Access denied"
  auto r = disconnect_tool(state, data.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "setting user environment variables failed: Access denied");
  // The disconnect failed, so the saved connection is unchanged.
  EXPECT_EQ(state.connection, old);
}

TEST_F(PowerShellRunner, DisconnectRunsTheUndoScript) {
  TempDir data;
  State state = first_run_state();
  state.connection = Connection{"claude-code", "m", "s", std::nullopt};
  ASSERT_TRUE(disconnect_tool(state, data.path()));
  const auto args = recorded(record);
  ASSERT_EQ(args.size(), 7u);
  // The undo script is the one user_env_script builds without a launch spec.
  EXPECT_EQ(args[5], user_env_script(nullptr, state.local_token));

  state.connection = Connection{"claude-code", "m", "s", std::nullopt};
  ScopedEnv exit_env("STUB_PS_EXIT", "1");
  ASSERT_FALSE(disconnect_tool(state, data.path()));
  EXPECT_TRUE(state.connection);
}

TEST_F(PowerShellRunner, ExitCodeAndErrorText) {
  struct Case {
    // Each case gives the exit code, the stderr bytes, and the expected error text, with nullptr
    // for success. Whitespace around stderr is trimmed and an invalid byte becomes U+FFFD, while
    // exit 0 succeeds despite stderr.
    const char *exit, *err, *text;
  } cases[] = {
      {"1", "", "setting user environment variables failed: "},
      {"3", "  \r\nAccess \xFF denied\r\n",
       "setting user environment variables failed: Access "
       "\xEF\xBF\xBD denied"},
      {"0", "ignored warning", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exit);
    ScopedEnv exit_env("STUB_PS_EXIT", c.exit);
    std::string hex;
    // Each byte becomes two upper-case hex digits, so 0xFF gives "FF", which the stub decodes pair
    // by pair.
    for (unsigned char b : std::string(c.err)) {
      const char* digits = "0123456789ABCDEF";
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    ScopedEnv err_env("STUB_PS_STDERR", hex);
    auto r = platform::run_user_env_script("x");
    if (!c.text) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

TEST_F(PowerShellRunner, LargeOutputOnBothPipesDoesNotHang) {
  // That is a million bytes on each pipe, written to stderr first. A runner that drains stdout
  // alone would leave the stub blocked on a full stderr pipe.
  ScopedEnv flood("STUB_PS_FLOOD", "1000000");
  EXPECT_TRUE(platform::run_user_env_script("x"));
}

TEST_F(PowerShellRunner, MissingProgramIsAnError) {
  platform::detail::set_powershell_program((tmp.path() / "none.exe").wstring());
  auto r = platform::run_user_env_script("x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().text().empty());
  // The stub never started, so it wrote no record.
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A value in HKCU\Environment, removed again at the end.
class UserVariable {
 public:
  // The size includes the terminating null: (size + 1) * 2 bytes. The type lets a test write
  // REG_EXPAND_SZ.
  UserVariable(std::wstring name, const std::wstring& value, DWORD type = REG_SZ)
      : name_(std::move(name)) {
    HKEY key = nullptr;
    ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &key, nullptr);
    ::RegSetValueExW(key, name_.c_str(), 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
  ~UserVariable() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Environment", 0, KEY_SET_VALUE, &key) ==
        ERROR_SUCCESS) {
      ::RegDeleteValueW(key, name_.c_str());
      ::RegCloseKey(key);
    }
  }

 private:
  std::wstring name_;
};

TEST(UserEnvironmentRegistry, ReadsUserVariables) {
  EXPECT_EQ(platform::read_user_env_var("CORVANE_TEST_UNSET"), std::nullopt);
  UserVariable plain(L"CORVANE_TEST_PLAIN", L"C:\\caf\u00e9");
  EXPECT_EQ(platform::read_user_env_var("CORVANE_TEST_PLAIN"), "C:\\caf\xC3\xA9");
  ScopedEnv inner("CORVANE_TEST_INNER", "in");
  // The variable it refers to is set only in this process's environment, yet read_user_env_var
  // expands it to "in\x".
  UserVariable expand(L"CORVANE_TEST_EXPAND", L"%CORVANE_TEST_INNER%\\x", REG_EXPAND_SZ);
  EXPECT_EQ(platform::read_user_env_var("CORVANE_TEST_EXPAND"), "in\\x");
}

TEST(UserEnvironmentRegistry, ResolveOwnHomeReadsTheSavedValue) {
  TempDir tmp;
  const auto own = tmp / "own";
  UserVariable saved(L"CORVANE_CONNECT_PREV_CORVANE_TEST_HOME", (tmp / "mine").wstring());
  // The current value is the own home with a trailing backslash, and it still counts as the own
  // home, so the saved previous value is returned.
  ScopedEnv current("CORVANE_TEST_HOME", (own.string() + "\\"));
  EXPECT_EQ(resolve_own_home("CORVANE_TEST_HOME", own), tmp / "mine");
}

}  // namespace
}  // namespace corvane
