/*
 * Checks how the program writes a connection's variables into the user's environment and takes
 * them back out. On the PowerShell side, user_env_script builds a script from ps_quote, and
 * windows_command_line quotes the arguments; MemoryUserEnvironment is held to the same
 * save-and-restore rules in memory. On Linux the variables go into an environment.d file. There
 * parse_env_lines reads it, render_env_lines writes it and env_lines_read_back checks that a write
 * reads back, while set_user_env applies a whole connect or disconnect. Where systemd's
 * environment.d generator is installed, its own reading of the file is the reference the reader
 * and the writer are compared against.
 */
#include "tools/shellenv.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "env_support.hpp"
#include "platform/userenv.hpp"
#include "test_support.hpp"
#include "tools/adapters/claude_code.hpp"

namespace corvane {
namespace {

// ps_quote wraps the text in single quotes and doubles each quote character PowerShell treats as a
// single quote: the ASCII apostrophe and the typographic ones in the cases, so two apostrophes
// become six. Double quotes, $ and backtick pass unchanged, since a single-quoted PowerShell
// string expands nothing.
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

// The prelude every script starts with: any error stops the script, writes the message to stderr
// and exits 1. The undo runs first. If CORVANE_CONNECT_VARS names variables, each gets its
// CORVANE_CONNECT_PREV_ value back, or is removed when none was saved, and the saved copies and
// the list are cleared. With no list, the four ANTHROPIC_ variables are cleared only when
// ANTHROPIC_AUTH_TOKEN equals the token passed in, here crv-t'k quoted as 'crv-t''k'.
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

// A null spec and a spec with no variables give the same script: only the undo prelude, which
// disconnects.
TEST(UserEnvScript, WithoutVariablesIsTheUndoOnly) {
  EXPECT_EQ(user_env_script(nullptr, "crv-t'k"), kHead);
  LaunchSpec empty;
  EXPECT_EQ(user_env_script(&empty, "crv-t'k"), kHead);
}

// After the prelude, each variable in launch order saves a non-empty current value under
// CORVANE_CONNECT_PREV_<name> before setting its own. The list comes last, so it names only
// variables already written. The apostrophes in the token and the model arrive doubled.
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
  // Lines end in LF only; no CR goes into the script.
  EXPECT_EQ(expected.find('\r'), std::string::npos);
}

using Vars = std::map<std::string, std::string, std::less<>>;

// The URL and the small model are fixed; only the token and the main model vary between tests.
LaunchSpec claude_spec(const std::string& token, const std::string& model = "m1") {
  return ClaudeCodeAdapter().launch_spec({"http://127.0.0.1:1", token, model, "small"});
}

// A name the user already had gets a saved copy next to the program's value; the list records all
// four names in launch order.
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
  // ANTHROPIC_BASE_URL was not set before, so no saved copy is made for it.
  EXPECT_EQ(env.vars.count("CORVANE_CONNECT_PREV_ANTHROPIC_BASE_URL"), 0u);

  // Connecting again saves nothing of the app's own earlier values.
  const auto again = claude_spec("crv-1", "m2");
  ASSERT_TRUE(env.update(&again, "crv-1"));
  // The saved copy still holds the user's value, not m1 from the first connect.
  EXPECT_EQ(env.vars["CORVANE_CONNECT_PREV_ANTHROPIC_MODEL"], "users-model");
  EXPECT_EQ(env.vars["ANTHROPIC_MODEL"], "m2");

  ASSERT_TRUE(env.update(nullptr, "crv-1"));
  // The disconnect drops the list and every saved copy, giving back exactly the starting map.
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

// With no CORVANE_CONNECT_VARS to go by, the four ANTHROPIC_ variables are cleared only when
// ANTHROPIC_AUTH_TOKEN equals the token given: crv-other leaves them, crv-abc clears them and
// keeps OTHER.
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

// Setting fail_next, even to an empty text, makes the next update fail; the error is the fixed
// prefix followed by that text, and no variable is written.
TEST(ApplyUserEnv, FailedRunChangesNothing) {
  MemoryUserEnvironment env;
  env.fail_next = "";
  const auto launch = claude_spec("crv-1");
  auto r = env.update(&launch, "crv-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "setting user environment variables failed: ");
  EXPECT_TRUE(env.vars.empty());
}

// The reader against what systemd's environment.d generator gives for the same
// file (on Linux the test below runs the real generator over every row), with HOME
// as the only variable from outside.
struct ReadCase {
  const char* what;
  // The file's text exactly as written, fed both to the reader and to the real generator.
  std::string text;
  // What the text reads as, with HOME=/h as the only outside value; names that set nothing are
  // absent.
  Vars reads;
};
// In the $ expansion row, Q=${A} comes before A=1, so Q reads empty while R reads 1, since only
// earlier lines and HOME are seen; ${NOPE:-def} gives def and $$x gives $x. An empty value, bare
// or quoted, sets no name at all. An unclosed quote takes the following lines into its value up to
// the next quote.
const ReadCase kReadCases[] = {
    {"bare, single and double quotes",
     "A=bare value  \nB='single \"q\" \\n'\nC=\"dq \\\" \\\\ \\q\"\nD=\"two\nlines\"\n",
     {{"A", "bare value"}, {"B", "single \"q\" \\n"}, {"C", "dq \" \\ \\q"}, {"D", "two\nlines"}}},
    {"a quote inside a bare value is a plain character",
     "X=claude's-pick\nNOTE=isn't it\nO=O'Brien\nQ=a \"b\"\n",
     {{"X", "claude's-pick"}, {"NOTE", "isn't it"}, {"O", "O'Brien"}, {"Q", "a \"b\""}}},
    {"blanks around the name and the '='; names systemd does not take",
     "NAME = value\n\t INDENT=1\nmy key=3\n1H=x\nexport F=1\n\"my\" \"model\"\n",
     {{"NAME", "value"}, {"INDENT", "1"}}},
    {"quoted pieces run together", "M=\"my\" \"model\"\nN=a\\ b\nP=a\\\nb\n",
     {{"M", "mymodel"}, {"N", "a b"}, {"P", "ab"}}},
    {"a comment ending in a backslash goes on over the next line",
     "# note \\\nLOST=1\nK=1\n# in\\side\nL=1\n;semi\n",
     {{"K", "1"}, {"L", "1"}}},
    {"CR ends a line, alone or before LF", "A=x\r\nB=y\rC=z\n", {{"A", "x"}, {"B", "y"}, {"C", "z"}}},
    {"empty values set nothing", "A=\nB=\"\"\nC=  \nD=''\n", {}},
    {"an open quote runs over the line ends to the next quote",
     "BROKEN=\"open\nX=1\nY=\"2\"\nZ=3\n",
     {{"BROKEN", "open\nX=1\nY=2\""}, {"Z", "3"}}},
    {"an open quote at the end", "Z=3\nOPEN=\"no end", {{"Z", "3"}, {"OPEN", "no end"}}},
    {"$ expansion",
     "Q=${A}\nA=1\nR=${A}\nS=$HOME/x\nT=${HOME}y\nU=${NOPE:-def}\nV=${HOME:+alt}\nW=$$x\n"
     "Y=cost\\$5\nZ='q$HOME'\nE=\"a\\$b\"\n",
     {{"Q", ""}, {"A", "1"}, {"R", "1"}, {"S", "/h/x"}, {"T", "/hy"}, {"U", "def"}, {"V", "alt"},
      {"W", "$x"}, {"Y", "cost"}, {"Z", "q/h"}, {"E", "a"}}},
    {"what expansion leaves as it stands",
     "S=$\nT=${\nU=${X:=y}\nV=${X-y}\nW=${HOME:-}\nN=${NOPE:-${HOME:+in}}\nJ=a$\n",
     {{"S", "$"}, {"T", "${"}, {"U", "${X:=y}"}, {"V", ""}, {"W", "/h"}, {"N", "in"}, {"J", "a$"}}},
};

// The only outside variable the reader sees, set to the same /h the generator runs get.
std::optional<std::string> home_only(std::string_view name) {
  if (name == "HOME") return std::string("/h");
  return std::nullopt;
}

// Lines without a name, such as comments, blanks and rejected assignments, are skipped; a name
// given twice keeps its last value.
Vars readings(const std::vector<platform::EnvLine>& lines) {
  Vars vars;
  for (const auto& line : lines)
    if (line.name) vars[*line.name] = line.value;
  return vars;
}

// For each row: the readings match, rendering the parsed lines gives the input text back
// unchanged, and the lines pass the read-back check.
TEST(EnvLines, ReadsAsSystemdReadsAndKeepsTheTextByteForByte) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.what);
    const auto lines = platform::parse_env_lines(c.text, home_only);
    EXPECT_EQ(readings(lines), c.reads);
    EXPECT_EQ(platform::render_env_lines(lines), c.text);
    EXPECT_TRUE(platform::env_lines_read_back(lines, home_only));
  }
  // Bytes that are not UTF-8 are no assignment (systemd does not take them).
  EXPECT_EQ(readings(platform::parse_env_lines("A=1\nLATIN=caf\xe9\n", home_only)),
            (Vars{{"A", "1"}}));
}

// The program's own values read back exactly, whatever they hold.
TEST(EnvLines, WrittenValuesReadBackExactly) {
  // Values chosen to hit each rule of the format: blanks at either end, both quote kinds,
  // backslashes, $ and backticks, a line break, a CR, a leading # and UTF-8 bytes.
  const std::string values[] = {"plain",       "http://127.0.0.1:47821", "with space  ",
                                "  lead",      "quo\"te's",              "back\\slash\\",
                                "$HOME ${X} `cmd` $$", "cost$5 \\$x",    "two\nlines",
                                "a\rb",        "#not a comment",         "caf\xC3\xA9"};
  std::vector<platform::EnvLine> lines;
  for (std::size_t i = 0; i < std::size(values); ++i)
    lines.push_back({"", "V" + std::to_string(i), values[i]});
  const auto text = platform::render_env_lines(lines);
  EXPECT_TRUE(platform::env_lines_read_back(lines, home_only)) << text;
  const auto read = platform::parse_env_lines(text, home_only);
  // One line per value, so a value holding a line break or a CR must not be split into more lines.
  ASSERT_EQ(read.size(), lines.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].name, lines[i].name);
    EXPECT_EQ(read[i].value, lines[i].value);
  }
  // Fresh lines go in double quotes with each $ doubled, so cost$5 does not expand $5.
  EXPECT_EQ(platform::render_env_lines({{"", "P", "cost$5"}}), "P=\"cost$$5\"\n");
}

// A change that would join a piece of the user's to another is told.
TEST(EnvLines, ReadBackTellsAJoin) {
  // Each text ends in a piece that would take the next line into it: an unclosed quote, or a
  // comment ending in a backslash.
  for (const char* text : {"A=1\nX=\"open\n", "A=1\n# ends in a backslash \\\n"}) {
    SCOPED_TRACE(text);
    auto lines = platform::parse_env_lines(text, home_only);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(platform::env_lines_read_back(lines, home_only));
    // Appended after that piece, B would be read as part of it, so the check fails.
    lines.push_back(platform::EnvLine{"", "B", "x"});
    EXPECT_FALSE(platform::env_lines_read_back(lines, home_only));
    // Moving B to the front, a copy inserted first and the last entry dropped, puts it where
    // nothing can absorb it.
    lines.insert(lines.begin(), lines.back());
    lines.pop_back();
    EXPECT_TRUE(platform::env_lines_read_back(lines, home_only));
  }
  // A line written after a last piece without a line break gets one.
  auto lines = platform::parse_env_lines("B=1", home_only);
  // The user's B=1 has no final line break; rendering adds one before the fresh C line, which is
  // quoted like any written value.
  lines.push_back({"", "C", "2"});
  EXPECT_EQ(platform::render_env_lines(lines), "B=1\nC=\"2\"\n");
  EXPECT_TRUE(platform::env_lines_read_back(lines, home_only));
}

// Arguments are joined by spaces and, in these cases, quoted when empty or holding a blank or a
// line break. Backslashes stay single unless a quote follows them. An a, two backslashes, a quote
// and a b become a, five backslashes and the quote inside quotes: the backslashes double and one
// more escapes the quote. The trailing backslash of the quoted folder path doubles before the
// closing quote.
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
  // XDG_CONFIG_HOME points at each test's temporary folder, so file is the path user_env_file
  // should give.
  std::filesystem::path file = dir.path() / "environment.d" / "60-corvane-connect.conf";
};

// The user's two lines stay byte for byte. The program's lines follow in launch order,
// double-quoted with \" and $$, and the saved copy sits just before the model line. Coming later
// in the file, the program's ANTHROPIC_MODEL is the one that reads.
TEST_F(StandInFile, ConnectAndDisconnectThroughTheFile) {
  EXPECT_EQ(platform::user_env_file(), file);
  const std::string mine = "# mine\nANTHROPIC_MODEL=users-model\n";
  corvane::testing::write_file(file, mine);
  const auto launch = claude_spec("crv-1", "it's \"quoted\" $x");
  ASSERT_TRUE(set_user_env(launch, "crv-1"));
  EXPECT_EQ(platform::read_user_env_var("ANTHROPIC_MODEL"), "it's \"quoted\" $x");
  EXPECT_EQ(platform::read_user_env_var("CORVANE_CONNECT_PREV_ANTHROPIC_MODEL"), "users-model");
  // The user's line stays as it stands; the program's come after it and win.
  EXPECT_EQ(corvane::testing::read_file(file),
            mine +
                "ANTHROPIC_BASE_URL=\"http://127.0.0.1:1\"\n"
                "ANTHROPIC_AUTH_TOKEN=\"crv-1\"\n"
                "CORVANE_CONNECT_PREV_ANTHROPIC_MODEL=\"users-model\"\n"
                "ANTHROPIC_MODEL=\"it's \\\"quoted\\\" $$x\"\n"
                "ANTHROPIC_DEFAULT_HAIKU_MODEL=\"small\"\n"
                "CORVANE_CONNECT_VARS=\"ANTHROPIC_BASE_URL;ANTHROPIC_AUTH_TOKEN;ANTHROPIC_MODEL;"
                "ANTHROPIC_DEFAULT_HAIKU_MODEL\"\n");
  ASSERT_TRUE(set_user_env(std::nullopt, "crv-1"));
  // The disconnect gives back exactly the user's text.
  EXPECT_EQ(corvane::testing::read_file(file), mine);
}

// A file written by an earlier version, the user's line rewritten in place: the
// saved value comes back on a line of its own.
TEST_F(StandInFile, OlderFileGetsTheSavedValueBack) {
  // Here the program's ANTHROPIC_MODEL line, its saved copy and the list are the whole file. The
  // disconnect drops all three and writes the saved value as a fresh quoted line.
  corvane::testing::write_file(file,
                               "ANTHROPIC_MODEL=\"chosen\"\nCORVANE_CONNECT_PREV_ANTHROPIC_MODEL="
                               "\"mine\"\nCORVANE_CONNECT_VARS=\"ANTHROPIC_MODEL\"\n");
  ASSERT_TRUE(set_user_env(std::nullopt, "crv-1"));
  EXPECT_EQ(corvane::testing::read_file(file), "ANTHROPIC_MODEL=\"mine\"\n");
}

TEST_F(StandInFile, EmptyResultRemovesTheFileAndMissingFileIsNoError) {
  // With no file yet, the disconnect succeeds and does not create one.
  ASSERT_TRUE(set_user_env(std::nullopt, "crv-1"));
  EXPECT_FALSE(std::filesystem::exists(file));
  const LaunchSpec codex{{{"CODEX_HOME", "/own"}}};
  ASSERT_TRUE(set_user_env(codex, "crv-1"));
  EXPECT_TRUE(std::filesystem::exists(file));
  // A file that held only the program's lines is removed rather than left empty.
  ASSERT_TRUE(set_user_env(std::nullopt, "crv-1"));
  EXPECT_FALSE(std::filesystem::exists(file));
}

// A run either changes every variable or none: a write that fails leaves the file
// as it was, byte for byte, and is reported.
TEST_F(StandInFile, FailedWriteLeavesTheFileWhole) {
  const std::string before = "# mine\nANTHROPIC_MODEL=users-model\n";
  corvane::testing::write_file(file, before);
  // A folder with something inside occupies the sibling path temp_sibling gives, so the new text
  // cannot be written there and the original is not touched.
  std::filesystem::create_directories(temp_sibling(file, "tmp") / "in-the-way");
  auto r = set_user_env(claude_spec("crv-1"), "crv-1");
  ASSERT_FALSE(r);
  // rfind from position 0 checks only that the message starts with the prefix; the rest carries
  // the cause.
  EXPECT_EQ(r.error().text().rfind("setting user environment variables failed: ", 0), 0u);
  EXPECT_EQ(corvane::testing::read_file(file), before);
  EXPECT_EQ(platform::read_user_env_var("ANTHROPIC_MODEL"), "users-model");
  EXPECT_EQ(platform::read_user_env_var("CORVANE_CONNECT_VARS"), std::nullopt);
}

TEST_F(StandInFile, UnwritableFolderIsAnEnvironmentError) {
  // environment.d is a plain file, so the folder for the new file cannot be made.
  corvane::testing::write_file(dir.path() / "environment.d", "a file, not a folder");
  const LaunchSpec codex{{{"CODEX_HOME", "/own"}}};
  auto r = set_user_env(codex, "crv-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("setting user environment variables failed: ", 0), 0u);
}

// systemd's own environment.d generator, the judge of how the file reads: run over
// `config`/environment.d with nothing from outside but HOME and PATH, as a login's
// manager runs it. What the machine's own environment.d files give is left out.
constexpr const char* kGenerator =
    "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";

std::string unquote_generator_value(std::string_view v) {
  // Only a value wrapped in double quotes is unescaped; anything else, a lone quote included, is
  // returned as it is.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (std::size_t i = 1; i + 1 < v.size(); ++i) {
    // A backslash just before the closing quote has no escape after it and is kept as a character.
    if (v[i] != '\\' || i + 2 >= v.size()) {
      out += v[i];
      continue;
    }
    // e is the character after the backslash; i now points at it, and the loop's ++i moves past
    // it.
    const char e = v[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      // \x takes the two hex digits that follow, and i skips them.
      case 'x':
        out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default:
        // An octal escape is the digit at i and the two after it, so i moves two further; any
        // other escaped character stands for itself, as backslash-quote gives a quote.
        if (e >= '0' && e <= '7') {
          out += static_cast<char>(std::stoi(std::string(v.substr(i, 3)), nullptr, 8));
          i += 2;
        } else {
          out += e;
        }
    }
  }
  return out;
}

std::optional<Vars> run_generator(const std::filesystem::path& config) {
  // env -i starts the generator with only HOME, PATH and XDG_CONFIG_HOME, so nothing else in the
  // test's environment reaches what it reads. HOME must be set, since getenv's result is used
  // directly. The generator's stderr is discarded.
  const std::string command = "env -i HOME='" + std::string(std::getenv("HOME")) + "' PATH='" +
                              std::getenv("PATH") + "' XDG_CONFIG_HOME='" + config.string() +
                              "' " + kGenerator + " 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return std::nullopt;
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  // A non-zero exit status yields nullopt, so a file the generator rejects is told apart from one
  // that sets nothing.
  if (::pclose(out) != 0) return std::nullopt;
  Vars vars;
  std::size_t start = 0;
  // Each output line is NAME=value: the value is cut at the first '=' and unquoted, and lines
  // without an '=' are ignored.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    if (const auto eq = line.find('='); eq != std::string_view::npos)
      vars[std::string(line.substr(0, eq))] = unquote_generator_value(line.substr(eq + 1));
    start = end + 1;
  }
  return vars;
}

// Skipped where the generator is not installed. SetUp records what the generator gives for an
// empty folder, which is what the machine's own environment.d files contribute. reads() then drops
// each entry equal to that baseline, so only what the test file adds or changes is left.
class SystemdReads : public StandInFile {
 protected:
  void SetUp() override {
    if (::access(kGenerator, X_OK) != 0) GTEST_SKIP() << "no " << kGenerator << " here";
    std::filesystem::create_directories(file.parent_path());
    auto base = run_generator(dir.path());
    ASSERT_TRUE(base) << "the generator failed on an empty folder";
    machine_ = std::move(*base);
  }
  // What the generator reads from the file as it stands now.
  Vars reads() {
    auto vars = run_generator(dir.path());
    if (!vars) {
      ADD_FAILURE() << "the generator failed on:\n" << file_text();
      return {};
    }
    // A name the file sets to a value different from the baseline stays in the result.
    for (const auto& [name, value] : machine_)
      if (auto it = vars->find(name); it != vars->end() && it->second == value) vars->erase(it);
    return *vars;
  }
  std::string file_text() {
    return std::filesystem::exists(file) ? corvane::testing::read_file(file) : "(no file)";
  }
  // Set when the fixture is built, before SetUp's first generator run, so the generator expands
  // $HOME to /h, as home_only does.
  corvane::testing::ScopedEnv home{"HOME", "/h"};

 private:
  Vars machine_;
};

// Each row of the reader's table must give, through the real generator, the same readings the
// reader gives.
TEST_F(SystemdReads, TheRowsAsTheReaderDoes) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.what);
    corvane::testing::write_file(file, c.text);
    EXPECT_EQ(reads(), c.reads);
  }
}

TEST_F(SystemdReads, TheProgramsValuesBackExactly) {
  const std::string values[] = {"with space  ", "  lead",       "quo\"te's", "back\\slash\\",
                                "$HOME ${X} `cmd` $$", "cost$5 \\$x", "two\nlines", "a\rb",
                                "#not a comment", "caf\xC3\xA9", "O'Brien"};
  std::vector<platform::EnvLine> lines;
  Vars want;
  // want holds each value as it was put in, to compare with what the generator reads back.
  for (std::size_t i = 0; i < std::size(values); ++i) {
    lines.push_back({"", "V" + std::to_string(i), values[i]});
    want["V" + std::to_string(i)] = values[i];
  }
  corvane::testing::write_file(file, platform::render_env_lines(lines));
  EXPECT_EQ(reads(), want) << file_text();
}

// The user's lines read the same, by systemd, through a connect, a change of tool
// and a disconnect; the program's own read as the program's values; the disconnect
// gives the file back byte for byte. A change that would alter how a line of the
// user's reads is refused and leaves the file as it was.
TEST_F(SystemdReads, TheUsersLinesThroughConnectChangeOfToolAndDisconnect) {
  // refused: the connect must fail and leave the file as it was. judged false: the generator is
  // not asked, and read_user_env_var answers instead.
  struct Case {
    const char* what;
    std::string text;
    bool refused = false;
    bool judged = true;  // false: systemd 252's generator itself fails on the file
  } cases[] = {
      {"no file", ""},
      {"the user's own model", "ANTHROPIC_MODEL=mine\n"},
      {"an open quote at the end", "A=1\nBROKEN=\"open\n"},
      {"an open quote and no final line break", "A=1\nOPEN=\"no end"},
      {"quotes inside bare values",
       "ANTHROPIC_MODEL=claude's-pick\nPATH=/usr/bin:/bin\nNOTE=isn't it\n"},
      {"a quote above the program's lines and one below", "A=O'Brien\nB=don't\n"},
      {"a comment ending in a backslash", "K=1\n# note \\\n"},
      {"blanks around '='", "ANTHROPIC_MODEL = spaced\nCODEX_HOME = /theirs\n"},
      {"quoted pieces", "ANTHROPIC_MODEL=\"my\" \"model\"\n"},
      {"CR line ends", "ANTHROPIC_MODEL=mine\r\nEDITOR=vim\r\n"},
      {"a lone CR", "A=x\rANTHROPIC_MODEL=mine\n"},
      {"expansion", "PATH=${PATH}:/home/u/bin\nGOPATH=$HOME/go\nANTHROPIC_MODEL=${MY_MODEL:-mine}\n"},
      {"a folder under $HOME", "CODEX_HOME=$HOME/.codex-work\nX=$x\n"},
      {"the user's model below an open quote", "ANTHROPIC_MODEL=mine\nX=\"open\n", true},
      {"bytes that are not UTF-8", "ANTHROPIC_MODEL=caf\xe9\nCODEX_HOME=\xff\n", false, false},
  };
  // The model holds $x, so the $$ escaping is tried through the real generator too.
  const auto claude = claude_spec("crv-1", "chosen $x");
  const LaunchSpec codex{{{"CODEX_HOME", "/own/codex"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture's file is shared across rounds, so each round starts from no file or exactly the
    // case's text.
    std::filesystem::remove(file);
    if (!c.text.empty()) corvane::testing::write_file(file, c.text);
    // Where the generator cannot judge, what it skips is nothing (the reader's table).
    auto judge = [&] { return c.judged ? reads() : Vars{}; };
    const Vars users = judge();

    auto expect_ours = [&](const LaunchSpec& launch, const char* step) {
      SCOPED_TRACE(step);
      // Built from the user's own readings. Each launch variable saves a non-empty user value as
      // CORVANE_CONNECT_PREV_<name> and then takes its own value; the list joins the names with
      // ';' in launch order. For the case with the user's own model, ANTHROPIC_MODEL=mine gives a
      // saved copy holding mine beside the program's chosen $x.
      Vars want = users;
      std::string list;
      for (const auto& var : launch.env) {
        if (auto own = users.find(var.name); own != users.end() && !own->second.empty())
          want["CORVANE_CONNECT_PREV_" + var.name] = own->second;
        want[var.name] = var.value;
        list += (list.empty() ? "" : ";") + var.name;
      }
      want["CORVANE_CONNECT_VARS"] = list;
      if (c.judged) {
        EXPECT_EQ(reads(), want) << file_text();
      } else {
        // Without the generator, each expected value is checked through the program's own reader.
        // The user's non-UTF-8 lines are no assignments to it, so no saved copy may appear.
        for (const auto& [n, v] : want) EXPECT_EQ(platform::read_user_env_var(n), v) << n;
        EXPECT_EQ(platform::read_user_env_var("CORVANE_CONNECT_PREV_ANTHROPIC_MODEL"), std::nullopt);
        EXPECT_EQ(platform::read_user_env_var("CORVANE_CONNECT_PREV_CODEX_HOME"), std::nullopt);
      }
    };

    auto connected = set_user_env(claude, "crv-1");
    // Only the case with the user's model under an open quote is refused: appending after it would
    // join the program's lines to the user's quoted value.
    if (c.refused) {
      ASSERT_FALSE(connected);
      EXPECT_EQ(connected.error().text().rfind("setting user environment variables failed: ", 0),
                0u);
      EXPECT_EQ(file_text(), c.text);
      continue;
    }
    ASSERT_TRUE(connected) << connected.error().text();
    expect_ours(claude, "Claude Code");
    ASSERT_TRUE(set_user_env(codex, "crv-1"));
    expect_ours(codex, "Codex CLI in its place");
    ASSERT_TRUE(set_user_env(std::nullopt, "crv-1"));
    // After the disconnect the user's lines read as before and the text is back byte for byte, or
    // there is no file when there was none.
    EXPECT_EQ(judge(), users);
    EXPECT_EQ(file_text(), c.text.empty() ? "(no file)" : c.text);
  }
}

#endif

}  // namespace
}  // namespace corvane
