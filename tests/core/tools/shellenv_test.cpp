#include "tools/shellenv.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "env_support.hpp"
#include "platform/userenv.hpp"
#include "test_support.hpp"
#include "tools/adapters/claude_code.hpp"

namespace corvane {
namespace {

TEST(PsQuote, DoublesEveryQuoteCharacterPowerShellAccepts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"it's", "'it''s'"},
      {"''", "''''''"},
      {"a\xE2\x80\x98z", "'a\xE2\x80\x98\xE2\x80\x98z'"},  // U+2018
      {"\xE2\x80\x99", "'\xE2\x80\x99\xE2\x80\x99'"},      // U+2019
      {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
      {"\xE2\x80\x9C\"$x`", "'\xE2\x80\x9C\"$x`'"},  // double quotes stay single
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ps_quote(c.in), c.out);
  }
}

constexpr const char* kHead =
    "$ErrorActionPreference = 'Stop'\n"
    "trap { [Console]::Error.WriteLine($_); exit 1 }\n"
    "function CorvGetVar($n) { [Environment]::GetEnvironmentVariable($n, 'User') }\n"
    "function CorvSetVar($n, $v) { [Environment]::SetEnvironmentVariable($n, $v, 'User') }\n"
    "$ours = CorvGetVar 'CORVANE_CONNECT_VARS'\n"
    "if ($ours) { foreach ($n in $ours.Split(';')) { if ($n) { CorvSetVar $n (CorvGetVar "
    "('CORVANE_CONNECT_PREV_' + $n)); CorvSetVar ('CORVANE_CONNECT_PREV_' + $n) $null } }; "
    "CorvSetVar 'CORVANE_CONNECT_VARS' $null } elseif ((CorvGetVar 'ANTHROPIC_AUTH_TOKEN') -eq "
    "'crv-t''k') { CorvSetVar 'ANTHROPIC_BASE_URL' $null; CorvSetVar 'ANTHROPIC_AUTH_TOKEN' "
    "$null; CorvSetVar 'ANTHROPIC_MODEL' $null; CorvSetVar 'ANTHROPIC_DEFAULT_HAIKU_MODEL' $null "
    "}\n";

TEST(UserEnvScript, WithoutVariablesIsTheUndoOnly) {
  EXPECT_EQ(user_env_script(nullptr, "crv-t'k"), kHead);
  LaunchSpec empty;
  EXPECT_EQ(user_env_script(&empty, "crv-t'k"), kHead);
}

TEST(UserEnvScript, ClaudeCodeConnection) {
  ClaudeCodeAdapter claude;
  const auto launch =
      claude.launch_spec({"http://127.0.0.1:47821", "crv-t'k", "anthropic/o'pus", "small"});
  const std::string expected =
      std::string(kHead) +
      "$p = CorvGetVar 'ANTHROPIC_BASE_URL'; if ($p) { CorvSetVar "
      "'CORVANE_CONNECT_PREV_ANTHROPIC_BASE_URL' $p }; CorvSetVar 'ANTHROPIC_BASE_URL' "
      "'http://127.0.0.1:47821'\n"
      "$p = CorvGetVar 'ANTHROPIC_AUTH_TOKEN'; if ($p) { CorvSetVar "
      "'CORVANE_CONNECT_PREV_ANTHROPIC_AUTH_TOKEN' $p }; CorvSetVar 'ANTHROPIC_AUTH_TOKEN' "
      "'crv-t''k'\n"
      "$p = CorvGetVar 'ANTHROPIC_MODEL'; if ($p) { CorvSetVar "
      "'CORVANE_CONNECT_PREV_ANTHROPIC_MODEL' $p }; CorvSetVar 'ANTHROPIC_MODEL' "
      "'anthropic/o''pus'\n"
      "$p = CorvGetVar 'ANTHROPIC_DEFAULT_HAIKU_MODEL'; if ($p) { CorvSetVar "
      "'CORVANE_CONNECT_PREV_ANTHROPIC_DEFAULT_HAIKU_MODEL' $p }; CorvSetVar "
      "'ANTHROPIC_DEFAULT_HAIKU_MODEL' 'small'\n"
      "CorvSetVar 'CORVANE_CONNECT_VARS' "
      "'ANTHROPIC_BASE_URL;ANTHROPIC_AUTH_TOKEN;ANTHROPIC_MODEL;ANTHROPIC_DEFAULT_HAIKU_MODEL'\n";
  EXPECT_EQ(user_env_script(&launch, "crv-t'k"), expected);
  EXPECT_EQ(expected.find('\r'), std::string::npos);
}

using Vars = std::map<std::string, std::string, std::less<>>;

LaunchSpec claude_spec(const std::string& token, const std::string& model = "m1") {
  return ClaudeCodeAdapter().launch_spec({"http://127.0.0.1:1", token, model, "small"});
}

TEST(ApplyUserEnv, SavesTheUsersOwnValueAndPutsItBack) {
  MemoryUserEnvironment env;
  env.vars = {{"ANTHROPIC_MODEL", "users-model"}, {"PATH", "x"}};
  const auto launch = claude_spec("crv-1");
  ASSERT_TRUE(env.update(&launch, "crv-1"));
  EXPECT_EQ(env.vars["ANTHROPIC_MODEL"], "m1");
  EXPECT_EQ(env.vars["CORVANE_CONNECT_PREV_ANTHROPIC_MODEL"], "users-model");
  EXPECT_EQ(
      env.vars["CORVANE_CONNECT_VARS"],
      "ANTHROPIC_BASE_URL;ANTHROPIC_AUTH_TOKEN;ANTHROPIC_MODEL;ANTHROPIC_DEFAULT_HAIKU_MODEL");
  EXPECT_EQ(env.vars.count("CORVANE_CONNECT_PREV_ANTHROPIC_BASE_URL"), 0u);

  // Connecting again saves nothing of the app's own earlier values.
  const auto again = claude_spec("crv-1", "m2");
  ASSERT_TRUE(env.update(&again, "crv-1"));
  EXPECT_EQ(env.vars["CORVANE_CONNECT_PREV_ANTHROPIC_MODEL"], "users-model");
  EXPECT_EQ(env.vars["ANTHROPIC_MODEL"], "m2");

  ASSERT_TRUE(env.update(nullptr, "crv-1"));
  EXPECT_EQ(env.vars, (Vars{{"ANTHROPIC_MODEL", "users-model"}, {"PATH", "x"}}));
}

TEST(ApplyUserEnv, CodexReplacesClaudeCodeInOneRun) {
  MemoryUserEnvironment env;
  env.vars = {{"ANTHROPIC_BASE_URL", "https://mine"}, {"CODEX_HOME", "/my/codex"}};
  const auto claude = claude_spec("crv-1");
  ASSERT_TRUE(env.update(&claude, "crv-1"));
  const LaunchSpec codex{{{"CODEX_HOME", "/own/codex"}}};
  ASSERT_TRUE(env.update(&codex, "crv-1"));
  EXPECT_EQ(env.updates, 2);
  EXPECT_EQ(env.vars, (Vars{{"ANTHROPIC_BASE_URL", "https://mine"},
                            {"CODEX_HOME", "/own/codex"},
                            {"CORVANE_CONNECT_PREV_CODEX_HOME", "/my/codex"},
                            {"CORVANE_CONNECT_VARS", "CODEX_HOME"}}));
}

TEST(ApplyUserEnv, ClearingBranchOnlyForTheLocalToken) {
  const Vars leftover = {{"ANTHROPIC_BASE_URL", "http://127.0.0.1:5"},
                         {"ANTHROPIC_AUTH_TOKEN", "crv-abc"},
                         {"ANTHROPIC_MODEL", "m"},
                         {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "s"},
                         {"OTHER", "kept"}};
  MemoryUserEnvironment env;
  env.vars = leftover;
  ASSERT_TRUE(env.update(nullptr, "crv-other"));
  EXPECT_EQ(env.vars, leftover);
  ASSERT_TRUE(env.update(nullptr, "crv-abc"));
  EXPECT_EQ(env.vars, (Vars{{"OTHER", "kept"}}));
  // Nothing recorded, nothing matching: nothing changes.
  ASSERT_TRUE(env.update(nullptr, "crv-abc"));
  EXPECT_EQ(env.vars, (Vars{{"OTHER", "kept"}}));
}

TEST(ApplyUserEnv, FailedRunChangesNothing) {
  MemoryUserEnvironment env;
  env.fail_next = "";
  const auto launch = claude_spec("crv-1");
  auto r = env.update(&launch, "crv-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "setting user environment variables failed: ");
  EXPECT_TRUE(env.vars.empty());
}

TEST(EnvLines, ValuesReadBackVerbatim) {
  const std::string values[] = {
      "",           "plain",         "http://127.0.0.1:47821", "with space  ", "  lead",
      "quo\"te's",  "back\\slash\\", "$HOME ${X} `cmd`",       "two\nlines",   "#not a comment",
      "caf\xC3\xA9"};
  std::vector<platform::EnvLine> lines;
  for (std::size_t i = 0; i < std::size(values); ++i)
    lines.push_back({"", "V" + std::to_string(i), values[i]});
  lines.push_back({"# a comment of the user's", std::nullopt, ""});
  const auto text = platform::render_env_lines(lines);
  EXPECT_TRUE(platform::env_lines_read_back(lines)) << text;
  const auto read = platform::parse_env_lines(text);
  ASSERT_EQ(read.size(), lines.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].name, lines[i].name);
    EXPECT_EQ(read[i].value, lines[i].value);
  }
  // Read lines are written back as they stood.
  EXPECT_EQ(platform::render_env_lines(read), text);
  EXPECT_EQ(platform::render_env_lines({{"", "A", "x$y"}}), "A=\"x\\$y\"\n");
}

// What the user wrote is written back as it stands, in every form, and a line that
// does not read as an assignment tells when a change below it would join it to
// other lines.
TEST(EnvLines, ReadBackKeepsTheTextAndTellsAJoin) {
  const std::string text = "# c\nB=bare  \nC='single'\nD=\"two\nlines\"\nN=\"\nA=\"'\"\n\"\n";
  auto lines = platform::parse_env_lines(text);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[3], (platform::EnvLine{"D=\"two\nlines\"", "D", "two\nlines"}));
  EXPECT_EQ(lines[4], (platform::EnvLine{"N=\"", std::nullopt, ""}));
  EXPECT_TRUE(platform::is_unreadable_env_line(lines[4]));
  EXPECT_FALSE(platform::is_unreadable_env_line(lines[0]));
  EXPECT_EQ(platform::render_env_lines(lines), text);
  EXPECT_TRUE(platform::env_lines_read_back(lines));
  // A new value of A closes the quote that N opens: N would take in the lines below.
  lines[5] = {"", "A", "x"};
  EXPECT_FALSE(platform::env_lines_read_back(lines));
  // So would taking A out.
  lines.erase(lines.begin() + 5);
  EXPECT_FALSE(platform::env_lines_read_back(lines));
}

TEST(EnvLines, HandWrittenForms) {
  struct Case {
    std::string line;
    std::optional<std::string> name;
    std::string value;
  } cases[] = {
      {"A=bare value  ", "A", "bare value"},
      {"  B = x", std::nullopt, ""},  // no blanks before '=' in this format
      {"C='single \"q\" \\n'", "C", "single \"q\" \\n"},
      {"D=\"dq \\\" \\\\ \\q\"", "D", "dq \" \\ \\q"},
      {"E=a\\ b", "E", "a b"},
      {"# F=1", std::nullopt, ""},
      {"G=\"unterminated", std::nullopt, ""},
      {"1H=x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto lines = platform::parse_env_lines(c.line + "\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].name, c.name);
    if (c.name)
      EXPECT_EQ(lines[0].value, c.value);
    else
      EXPECT_EQ(lines[0].raw, c.line);
  }
}

TEST(WindowsCommandLine, QuotesLikeCommandLineToArgvReadsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-NoProfile", "-Command"}, "-NoProfile -Command"},
      {{""}, "\"\""},
      {{"a b"}, "\"a b\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"C:\\dir\\"}, "C:\\dir\\"},
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},
      {{"a\\\\\"b"}, "\"a\\\\\\\\\\\"b\""},
      {{"line1\nline2"}, "\"line1\nline2\""},
      {{"x\\y z"}, "\"x\\y z\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(platform::windows_command_line(c.args), c.line);
  }
}

#ifndef _WIN32
// The Linux stand-in: the same effect on the user's environment.d file.
class StandInFile : public ::testing::Test {
 protected:
  corvane::testing::TempDir dir;
  corvane::testing::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.path().string()};
  std::filesystem::path file = dir.path() / "environment.d" / "60-corvane-connect.conf";
};

TEST_F(StandInFile, ConnectAndDisconnectThroughTheFile) {
  EXPECT_EQ(platform::user_env_file(), file);
  corvane::testing::write_file(file, "# mine\nANTHROPIC_MODEL=users-model\n");
  const auto launch = claude_spec("crv-1", "it's \"quoted\" $x");
  ASSERT_TRUE(set_user_env(launch, "crv-1"));
  EXPECT_EQ(platform::read_user_env_var("ANTHROPIC_MODEL"), "it's \"quoted\" $x");
  EXPECT_EQ(platform::read_user_env_var("CORVANE_CONNECT_PREV_ANTHROPIC_MODEL"), "users-model");
  EXPECT_EQ(corvane::testing::read_file(file),
            "# mine\n"
            "ANTHROPIC_MODEL=\"it's \\\"quoted\\\" \\$x\"\n"
            "ANTHROPIC_BASE_URL=\"http://127.0.0.1:1\"\n"
            "ANTHROPIC_AUTH_TOKEN=\"crv-1\"\n"
            "CORVANE_CONNECT_PREV_ANTHROPIC_MODEL=\"users-model\"\n"
            "ANTHROPIC_DEFAULT_HAIKU_MODEL=\"small\"\n"
            "CORVANE_CONNECT_VARS=\"ANTHROPIC_BASE_URL;ANTHROPIC_AUTH_TOKEN;ANTHROPIC_MODEL;"
            "ANTHROPIC_DEFAULT_HAIKU_MODEL\"\n");
  ASSERT_TRUE(set_user_env(std::nullopt, "crv-1"));
  EXPECT_EQ(corvane::testing::read_file(file), "# mine\nANTHROPIC_MODEL=\"users-model\"\n");
}

// A hand-edited line that does not read as an assignment (here one whose quote
// never closes) must not change how the program's own lines read: its open quote
// pairs with the next quote in the file, which on the next read (ours, and the
// session's) turns what stands between into its value. The program's lines are
// written before such a line, so that later hand edits cannot reach them either.
TEST_F(StandInFile, UnreadableLineCannotSwallowTheProgramsLines) {
  struct Case {
    const char *raw, *added_later, *model;
  } cases[] = {
      {"FOO=\"abc", "BAR=\"x", "m1"},
      {"FOO=\"abc", "BAR=\"x", "with \"quotes\""},
      {"FOO='abc", "BAR='x", "m1"},
      {"export X=\"y", "BAR=\"x", "m1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " " + c.model);
    const auto launch = claude_spec("crv-1", c.model);
    corvane::testing::write_file(file, std::string("# mine\nUSERS=1\n") + c.raw + "\n# end\n");
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      ASSERT_TRUE(set_user_env(launch, "crv-1"));
      if (run == 0) {
        // Another hand edit after the program's write.
        std::ofstream(file, std::ios::app) << c.added_later << "\n";
      }
      for (const auto& var : launch.env)
        EXPECT_EQ(platform::read_user_env_var(var.name), var.value) << var.name;
      EXPECT_EQ(platform::read_user_env_var("USERS"), "1");
    }
    ASSERT_TRUE(set_user_env(std::nullopt, "crv-1"));
    EXPECT_EQ(platform::read_user_env_var("ANTHROPIC_MODEL"), std::nullopt);
    EXPECT_EQ(platform::read_user_env_var("CORVANE_CONNECT_VARS"), std::nullopt);
    const std::string text = corvane::testing::read_file(file);
    EXPECT_EQ(text.rfind("# mine\nUSERS=1\n", 0), 0u) << text;
  }
}

// The lines the program does not set or unset keep their text, their order and
// their neighbours; its own lines go at the end, or at the top when the file holds a
// line that does not read as an assignment. Disconnecting gives the file back.
TEST_F(StandInFile, RewriteLeavesTheUsersLinesAsTheyStand) {
  const std::string ours = "CODEX_HOME=\"/own\"\nCORVANE_CONNECT_VARS=\"CODEX_HOME\"\n";
  struct Case {
    const char* what;
    std::string before, after;
    std::vector<std::pair<std::string, std::optional<std::string>>> reads;
  } cases[] = {
      {"hand-written forms",
       "# c\nB=bare  \nC='single'\nD=\"two\nlines\"\n",
       "# c\nB=bare  \nC='single'\nD=\"two\nlines\"\n" + ours,
       {{"B", "bare"}, {"D", "two\nlines"}}},
      {"no final line break", "B=1", "B=1\n" + ours, {{"B", "1"}}},
      {"an unclosed quote between two lines that would close it",
       "N=\"\nA=\"'\"\n\"\n",
       ours + "N=\"\nA=\"'\"\n\"\n",
       {{"N", std::nullopt}, {"A", "'"}}},
      {"an unclosed single quote",
       "X=1\nFOO='abc\n# end\n",
       ours + "X=1\nFOO='abc\n# end\n",
       {{"X", "1"}, {"FOO", std::nullopt}}},
  };
  const LaunchSpec codex{{{"CODEX_HOME", "/own"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    corvane::testing::write_file(file, c.before);
    for (int run = 0; run < 2; ++run) {
      ASSERT_TRUE(set_user_env(codex, "crv-1"));
      EXPECT_EQ(corvane::testing::read_file(file), c.after);
    }
    EXPECT_EQ(platform::read_user_env_var("CODEX_HOME"), "/own");
    for (const auto& [name, value] : c.reads) EXPECT_EQ(platform::read_user_env_var(name), value);
    ASSERT_TRUE(set_user_env(std::nullopt, "crv-1"));
    EXPECT_EQ(corvane::testing::read_file(file),
              c.before.ends_with('\n') ? c.before : c.before + "\n");
  }
}

// A change that would alter what a line of the user's means is refused, and the
// file stays as it was.
TEST_F(StandInFile, ChangeThatWouldJoinTheUsersLinesIsRefused) {
  // The user's own CODEX_HOME holds the quote that keeps N's quote from closing.
  const std::string before = "N=\"\nCODEX_HOME=\"'\"\n\"\n";
  corvane::testing::write_file(file, before);
  auto r = set_user_env(LaunchSpec{{{"CODEX_HOME", "/own"}}}, "crv-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("setting user environment variables failed: ", 0), 0u);
  EXPECT_EQ(corvane::testing::read_file(file), before);
  EXPECT_EQ(platform::read_user_env_var("CODEX_HOME"), "'");
}

TEST_F(StandInFile, EmptyResultRemovesTheFileAndMissingFileIsNoError) {
  ASSERT_TRUE(set_user_env(std::nullopt, "crv-1"));
  EXPECT_FALSE(std::filesystem::exists(file));
  const LaunchSpec codex{{{"CODEX_HOME", "/own"}}};
  ASSERT_TRUE(set_user_env(codex, "crv-1"));
  EXPECT_TRUE(std::filesystem::exists(file));
  ASSERT_TRUE(set_user_env(std::nullopt, "crv-1"));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A run either changes every variable or none: a write that fails leaves the file
// as it was, byte for byte, and is reported.
TEST_F(StandInFile, FailedWriteLeavesTheFileWhole) {
  const std::string before = "# mine\nANTHROPIC_MODEL=users-model\n";
  corvane::testing::write_file(file, before);
  std::filesystem::create_directories(temp_sibling(file, "tmp") / "in-the-way");
  auto r = set_user_env(claude_spec("crv-1"), "crv-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("setting user environment variables failed: ", 0), 0u);
  EXPECT_EQ(corvane::testing::read_file(file), before);
  EXPECT_EQ(platform::read_user_env_var("ANTHROPIC_MODEL"), "users-model");
  EXPECT_EQ(platform::read_user_env_var("CORVANE_CONNECT_VARS"), std::nullopt);
}

TEST_F(StandInFile, UnwritableFolderIsAnEnvironmentError) {
  corvane::testing::write_file(dir.path() / "environment.d", "a file, not a folder");
  const LaunchSpec codex{{{"CODEX_HOME", "/own"}}};
  auto r = set_user_env(codex, "crv-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("setting user environment variables failed: ", 0), 0u);
}
#endif

}  // namespace
}  // namespace corvane
