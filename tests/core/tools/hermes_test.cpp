/*
 * Tests how the hermes adapter builds the config.yaml of its own home from the user's file and how
 * it cleans up again. hermes_config_text writes kHeader, then the user's sections in a fixed order
 * with secret entries dropped, then kModel pointing at the relay; the detail helpers beneath it
 * find sections, judge secret lines, quote the model, flag forms the line rule cannot judge and
 * type scalars as the agent's YAML loader does. expect_agent_reads loads every produced copy with
 * Python's PyYAML. The Hermes fixture runs prepare_own_home and clean_up in temp folders, covering
 * the default home, seeded SOUL.md and memories, and the marked block and backups in the user's
 * file.
 */
#include "tools/adapters/hermes.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "env_support.hpp"
#include "test_support.hpp"
#include "tools/adapters/toolfiles.hpp"
#include "tools/adapters/yaml_outline.hpp"
#include "tools/adapters/yaml_scalar.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// The first two lines of every copy; copied checks that the output starts with them and cuts them
// off by size.
constexpr std::string_view kHeader =
    "# Written by Corvane Connect for terminals it set up (HERMES_HOME). Your own Hermes home is "
    "not changed.\n# Connect rewrites this file; edit your own config instead.\n";

// The fixed last lines of every copy for the params used here: the model slug quoted, the relay's
// /v1 address, and key_env naming the variable that .env sets to the token.
constexpr std::string_view kModel =
    "model:\n"
    "  default: \"openai/gpt-5\"\n"
    "  provider: custom\n"
    "  base_url: \"http://127.0.0.1:47821/v1\"\n"
    "  key_env: CORVANE_CONNECT_TOKEN\n";

// Reads a sample from the hermes folder of the fixtures directory the build passes in as
// CORVANE_TEST_FIXTURES.
std::string fixture(const std::string& name) {
  return read_file(fs::path(CORVANE_TEST_FIXTURES) / "hermes" / name);
}

// yaml_section returns the text from the last first-column agent key through the last content line
// belonging to it. The colon must be followed by nothing, a space, a tab or a comment, so agentic,
// agent:x and an indented agent do not match. Trailing blank lines are dropped, and a first-column
// comment or --- ends the section, so "agent:\n- x\n# c\n- y\n" gives only "agent:\n- x\n".
TEST(HermesSection, FoundLineByLine) {
  struct Case {
    const char* text;
    // nullopt where yaml_section must find no section at all.
    std::optional<std::string> expected;
  } cases[] = {
      {"agent:\n  a: 1\n", "agent:\n  a: 1\n"},
      {"agentic:\n  a: 1\nagent:\n  b: 2\n", "agent:\n  b: 2\n"},
      {"  agent:\n    a: 1\n", std::nullopt},
      {"agent:x\n  a: 1\n", std::nullopt},
      {"agent: inline\nb: 1\n", "agent: inline\n"},
      {"agent:\t# c\n  a: 1", "agent:\t# c\n  a: 1"},
      {"agent:", "agent:"},
      {"agent:\r\n  a: 1\r\n\r\nb:\r\n", "agent:\r\n  a: 1\r\n"},
      {"agent:\n\n  \n  a: 1\n\n# c\n  b: 2\n", "agent:\n\n  \n  a: 1\n"},
      // A list in the first column belongs to the key above it, with the items'
      // own indented lines; not after a value or an indented line of the key's.
      {"agent:\n- x\n- y\n", "agent:\n- x\n- y\n"},
      {"agent:\n-\n- name: x\n  y: 1\n\n- z\nb: 1\n", "agent:\n-\n- name: x\n  y: 1\n\n- z\n"},
      {"agent: # list\n  # comment\n- x\n", "agent: # list\n  # comment\n- x\n"},
      {"agent: v\n- x\n", "agent: v\n"},
      {"agent:\n  a: 1\n- x\n", "agent:\n  a: 1\n"},
      {"agent:\n- x\n# c\n- y\n", "agent:\n- x\n"},
      {"agent:\n---\n", "agent:\n"},
      // Every YAML line break ends a line: CR alone, NEL, U+2028 and U+2029.
      {"agent:\r  a: 1\rb:\r", "agent:\r  a: 1\r"},
      {"agent:\xC2\x85  a: 1\xC2\x85\xC2\x85"
       "b: 1",
       "agent:\xC2\x85  a: 1\xC2\x85"},
      {"x: 1\xE2\x80\xA8"
       "agent:\xE2\x80\xA9  a: 1\n",
       "agent:\xE2\x80\xA9  a: 1\n"},
      {"agent:\n\tb: 1\n   \n", "agent:\n\tb: 1\n"},
      // A key given twice: the agent reads the last one.
      {"agent:\n  a: 1\nagent:\n  b: 2\n", "agent:\n  b: 2\n"},
      {"agent:\n  a: 1\nx:\n  agent:\n    c: 1\nagent: 2\nnote: \"\nagent: 3\"\n", "agent: 2\n"},
      // A line inside another entry's quoted or flow value is part of that value,
      // also in the first column: it starts no section and ends none.
      {"note: \"start\nagent:\n  x: 1\"\n", std::nullopt},
      {"note: 'it''s\nagent: 1'\nagent:\n  b: 2\n", "agent:\n  b: 2\n"},
      {"note: !!str &n \"a\nagent: 1\"\n", std::nullopt},
      {"x: [1,\nagent: 2]\nagent:\n  c: 3\n", "agent:\n  c: 3\n"},
      {"terminal:\n  motd: \"a\nagent:\n  b\"\nagent:\n  c: 3\n", "agent:\n  c: 3\n"},
      {"agent:\n  motd: \"a\n# inside\n\n  b\"\nx: 1\n",
       "agent:\n  motd: \"a\n# inside\n\n  b\"\n"},
      {"agent: {a\n}\nx: 1\n", "agent: {a\n}\n"},
      {"agent: [a,\n# c\nb]\nx: 1\n", "agent: [a,\n# c\nb]\n"},
      {"agent: {a: \"}\", b: 'it''s ]',\n  c: [x # ]\n  ]}\nx: 1\n",
       "agent: {a: \"}\", b: 'it''s ]',\n  c: [x # ]\n  ]}\n"},
      {"agent: [it's, x]\nx: 1\n", "agent: [it's, x]\n"},
      {"note: abc\n  \"def\nagent: x\n  y\"\n", "agent: x\n  y\"\n"},
      {"agent: \"a\\\"\nx: 1\"\nx: 2\n", "agent: \"a\\\"\nx: 1\"\n"},
      // Plain text on the lines below a key is text to its end, a quote in it too.
      {"note:\n  abc\n \"def\nagent:\n  c: 3\n", "agent:\n  c: 3\n"},
      {"agent:\n  # c\n  abc\n \"def\nx: 1\n", "agent:\n  # c\n  abc\n \"def\n"},
      {"x: 1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both sides are turned into optional strings so a missing section and the found text are
    // checked by the same EXPECT_EQ.
    auto got = detail::yaml_section(c.text, "agent");
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.expected);
  }
}

// is_secret_line looks only at the line's first key, after indentation, a list dash, a comment
// sign and quotes, ignoring case and spaces before the colon. The key counts when it is a secret
// word or ends in one joined by _ or -, as OPENAI_API_KEY and auth-token do, and a value follows
// the colon; tokens, max_tokens, mytoken and secret_sauce do not count, nor does a secret key with
// nothing after it.
TEST(HermesSection, SecretLines) {
  struct Case {
    const char* line;
    bool secret;
  } cases[] = {
      {"  api_key: sk-123\n", true},
      {"  api_key:\n", false},
      {"  api_key:   \r\n", false},
      {"  OPENAI_API_KEY: sk-123\n", true},
      {"  auth-token: abc\n", true},
      {"  \"password\": hunter2\n", true},
      {"  'secret': s\n", true},
      {"  # token: abc\n", true},
      {"#token: abc\n", true},
      {"  - apikey: abc\n", true},
      {"  # - password: x\n", true},
      {"  TOKEN : x\n", true},
      {"  client_secret: x\n", true},
      {"token: abc", true},
      {"  max_tokens: 4096\n", false},
      {"  tokenizer: cl100k\n", false},
      {"  tokens: 5\n", false},
      {"  mytoken: 5\n", false},
      {"  secret_sauce: x\n", false},
      {"  note: api_key: x\n", false},
      {"  url: http://example.com\n", false},
      {"terminal:\n", false},
      {"  - item without colon\n", false},
      {"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(detail::is_secret_line(c.line), c.secret);
  }
}

// In every case the result is one double-quoted line: quote and backslash are escaped, line breaks
// and control bytes become escapes, other multi-byte UTF-8 characters pass unchanged, and a byte
// that is not valid UTF-8 is replaced. The newline in "a\nprovider: evil" therefore cannot start a
// key line of its own.
TEST(HermesSection, QuotedValuesStayOnTheirLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"openai/gpt-5", "\"openai/gpt-5\""},
      {"we\"ird\\slug", "\"we\\\"ird\\\\slug\""},
      {"a\nprovider: evil", "\"a\\nprovider: evil\""},
      {"cr\rtab\tnul" + std::string(1, '\0') + "del\x7f", "\"cr\\rtab\\tnul\\x00del\\x7F\""},
      {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9 \xC3\xA9",
       "\"nel\\x85 ls\\u2028 ps\\u2029 \xC3\xA9\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      // Allowed in a YAML file only as escapes.
      {"nc\xEF\xBF\xBE \xEF\xBF\xBF \xEF\xBF\xBD", "\"nc\\uFFFE \\uFFFF \xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(detail::yaml_quote(c.in), c.out);
  }
}

// Runs hermes_config_text with a fixed token and model, checks the header and model ends, and
// returns only what lies between them: the copied sections, or an empty string when nothing was
// copied.
std::string copied(std::string_view user) {
  const ConnectParams params{"http://127.0.0.1:47821", "crv-0123abcd", "openai/gpt-5", "s"};
  std::string out = hermes_config_text(user, params);
  EXPECT_EQ(out.rfind(kHeader, 0), 0u);
  EXPECT_TRUE(out.ends_with(kModel)) << out;
  // The middle starts after the 165-byte header and is out.size() minus the header and the model
  // block long.
  return out.substr(kHeader.size(), out.size() - kHeader.size() - kModel.size());
}

// The whole file for copied sections.
std::string with_model(const std::string& sections) {
  // The inverse of copied: puts header and model back around copied sections, giving the whole
  // file the agent would read.
  return std::string(kHeader) + sections + std::string(kModel);
}

// A user's file and a copy of it, to be read back as the agent reads them.
struct ReadBack {
  // user is the file as the user wrote it, copy the full written config with header and model.
  std::string user, copy;
};

// Each copy read with what Hermes Agent reads its config.yaml with: Debian's PyYAML,
// yaml.safe_load. A copy must load wherever the user's file loads, and must never
// set a key that names a secret. The copies expected from the build without a
// parser are read here too, so that the Windows copy meets the same reader.
void expect_agent_reads(const std::vector<ReadBack>& copies) {
#ifdef _WIN32
  (void)copies;  // no Python on the Windows side; the Linux run reads these copies
#else
  // The test expects one line of output per pair, in the order of copies, and each must read ok.
  TempDir dir;
  std::string input;
  // All pairs go into one file as user text, NUL, copy text, NUL, in order, so the script receives
  // them in the same order as copies.
  for (const auto& c : copies) input += c.user + '\0' + c.copy + '\0';
  write_file(dir / "copies", input);
  // 2>&1 puts Python's error messages into out, so a failure shows up in the assertions below.
  const std::string command =
      "/usr/bin/python3 '" +
      (fs::path(CORVANE_TEST_FIXTURES) / "hermes" / "pyyaml_check.py").string() + "' '" +
      (dir / "copies").string() + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  // Reads until fread returns 0, at the end of the output or on a read error.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  // status is nonzero when python3, PyYAML or the script fails; the test then stops and prints the
  // collected output.
  ASSERT_EQ(status, 0) << "reading the copies back needs /usr/bin/python3 with PyYAML "
                          "(Debian package python3-yaml): "
                       << out;
  std::vector<std::string> verdicts;
  // Splits out at each newline; a last line without one still counts and a trailing newline adds
  // no empty verdict, so "ok\nok\n" gives two.
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t end = out.find('\n', pos);
    verdicts.push_back(out.substr(pos, end - pos));
    pos = end == std::string::npos ? out.size() : end + 1;
  }
  // One verdict per pair; a mismatch means the script stopped early or printed extra lines, and
  // the raw output is shown.
  ASSERT_EQ(verdicts.size(), copies.size()) << out;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    EXPECT_EQ(verdicts[i], "ok") << "user file:\n" << copies[i].user << "copy:\n" << copies[i].copy;
  }
#endif
}

// Lines are kept or dropped with the entry they belong to: the inside of a value
// that spans lines goes with its key, and so does a secret's value below its key.
TEST(HermesCopy, EntriesKeptOrDroppedWhole) {
  // Appended in cases where the agent section is left out whole, so that the expected copy is only
  // this section.
  const std::string terminal = "terminal:\n  backend: local\n";
  struct Case {
    const char* what;
    std::string user, copied;
  } cases[] = {
      {"a lone CR breaks the line", "agent:\n  name: x\r  api_key: sk-secret\n",
       "agent:\n  name: x\r\n"},
      {"NEL breaks the line", "agent:\n  name: x\xC2\x85  token: abc\n",
       "agent:\n  name: x\xC2\x85\n"},
      {"U+2028 and U+2029 break the line",
       "agent:\n  name: x\xE2\x80\xA8  password: p\xE2\x80\xA9  max_turns: 3\n",
       "agent:\n  name: x\xE2\x80\xA8  max_turns: 3\n"},
      {"double-quoted value across lines",
       "agent:\n  motd: \"hello\n    token: abc\"\n  max_turns: 3\n",
       "agent:\n  motd: \"hello\n    token: abc\"\n  max_turns: 3\n"},
      {"escaped quote and break inside", "agent:\n  motd: \"a \\\" b\\\n    token: c\"\n",
       "agent:\n  motd: \"a \\\" b\\\n    token: c\"\n"},
      {"single-quoted value across lines", "agent:\n  motd: 'it''s\n    api_key: x'\n",
       "agent:\n  motd: 'it''s\n    api_key: x'\n"},
      {"block scalar", "agent:\n  prompt: |\n    Be brief.\n\n    token: abc\n  max_turns: 3\n",
       "agent:\n  prompt: |\n    Be brief.\n\n    token: abc\n  max_turns: 3\n"},
      {"block scalar of a list item", "toolsets:\n- >-\n  secret: s\n- web\n",
       "toolsets:\n- >-\n  secret: s\n- web\n"},
      {"secret as a block scalar",
       "terminal:\n  backend: local\n  api_key: |\n    sk-block\n  cwd: /w\n",
       "terminal:\n  backend: local\n  cwd: /w\n"},
      {"secret as a folded scalar with a blank line",
       "terminal:\n  api_key: >-\n    sk-a\n\n    sk-b\n  cwd: /w\n", "terminal:\n  cwd: /w\n"},
      {"secret on the next line",
       "terminal:\n  backend: local\n  api_key:\n    sk-next\n  cwd: /w\n",
       "terminal:\n  backend: local\n  cwd: /w\n"},
      {"secret continued further indented", "terminal:\n  token: sk-abc\n    def\n  cwd: /w\n",
       "terminal:\n  cwd: /w\n"},
      {"secret quoted across lines", "terminal:\n  token: \"abc\n  def\"\n  cwd: /w\n",
       "terminal:\n  cwd: /w\n"},
      {"secret in a list item", "toolsets:\n- name: web\n  api_key: |\n    sk\n- terminal\n",
       "toolsets:\n- name: web\n- terminal\n"},
      {"empty secret key stays, its sibling too", "display:\n  api_key:\n  skin: x\n",
       "display:\n  api_key:\n  skin: x\n"},
      {"commented secret has no continuation", "agent:\n  # token: |\n  max_turns: 3\n",
       "agent:\n  max_turns: 3\n"},
      {"a colon inside a key", "display:\n  a:b_token: sk\n  skin: x\n", "display:\n  skin: x\n"},
      // A plain value's further lines are text: a quote there opens nothing, and
      // each line is judged on its own.
      {"a quote in a plain value's further lines",
       "agent:\n  note: abc\n    \"def\n  api_key: sk\n  x: 1\n",
       "agent:\n  note: abc\n    \"def\n  x: 1\n"},
      {"a secret in a plain value's further lines", "agent:\n  note: abc\n    token: t\n  x: 1\n",
       "agent:\n  note: abc\n  x: 1\n"},
      {"plain text below a key, a quote in it",
       "agent:\n  k:\n    text\n   \"more\n  api_key: sk\n  x: 1\n",
       "agent:\n  k:\n    text\n   \"more\n  x: 1\n"},
      // A secret's value is whatever YAML makes of the lines after its key.
      {"a list at the secret key's own column", "agent:\n  api_key:\n  - sk-a\n", "agent:\n"},
      {"a list at the secret key's column, a sibling after it",
       "agent:\n  api_key:\n  - sk-a\n  - sk-b\n    sk-c\n  x: 1\n", "agent:\n  x: 1\n"},
      {"a comment at the key's column before its value", "agent:\n  token:\n  # c\n    sk\n",
       "agent:\n"},
      {"comments and a blank line before the value",
       "agent:\n  token:\n\n # c\n      # d\n    sk\n  x: 1\n", "agent:\n  x: 1\n"},
      {"a comment for the value, a list below", "agent:\n  api_key: # c\n  - sk\n  x: 1\n",
       "agent:\n  x: 1\n"},
      {"a tag for the value, a list below", "agent:\n  api_key: !!seq\n  - sk\n  x: 1\n",
       "agent:\n  x: 1\n"},
      {"a list item's secret, a list at its column", "toolsets:\n- token:\n  - sk\n- web\n",
       "toolsets:\n- web\n"},
      {"a value after a dropped value, judged again",
       "agent:\n  - token:\n    api_key: sk-a\n    - sk-b\n", "agent:\n"},
      {"only comments below the secret key: it stays", "agent:\n  token:\n  # c\n  x: 1\n",
       "agent:\n  token:\n  # c\n  x: 1\n"},
      {"a tab in the value's indentation: cannot tell", "agent:\n  api_key:\n  \t- sk\n" + terminal,
       terminal},
      // A text line that looks like a secret: a list item goes whole; the first line
      // of a longer text would leave the rest of it behind, so the section stays out.
      {"the first line of a plain text", "agent:\n  token:x\n  \"more\n" + terminal, terminal},
      {"the first line of a plain text below its key",
       "agent:\n  k:\n    token:x\n    \"more\n" + terminal, terminal},
      {"a list item whose first key is a secret goes whole",
       "toolsets:\n- api_key: sk\n  name: web\n- - api_key: sk\n    x: 1\n  - y\n- terminal\n",
       "toolsets:\n- terminal\n"},
      {"a list item of text", "toolsets:\n- token:x\n  \"more\n- web\n", "toolsets:\n- web\n"},
      // What is left of a plain text once a line has gone is read again: here a
      // date, and no real one.
      {"a text left as no real date", "agent:\n  d: 2024-02-30\n    token:x\n" + terminal,
       terminal},
      {"a text left as a date", "agent:\n  d: 2024-02-28\n    token:x\n" + terminal,
       "agent:\n  d: 2024-02-28\n" + terminal},
      {"a key given twice: the last one", "agent:\n  a: 1\nterminal:\n  b: 2\nagent:\n  c: 3\n",
       "agent:\n  c: 3\nterminal:\n  b: 2\n"},
  };
  std::vector<ReadBack> copies;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A secret entry goes with every line of its value; for the block-scalar case the api_key line
    // and its sk-block line disappear, leaving backend and cwd of the terminal section.
    const std::string got = copied(c.user);
    EXPECT_EQ(got, c.copied);
    // Each copy is also kept with its user file so the agent's loader reads all of them in a
    // single Python run.
    copies.push_back({c.user, with_model(got)});
  }
  expect_agent_reads(copies);
}

// read_yaml_outline reports no_parser on empty text only in a build without a YAML parser; any
// other result, success or not, means a parser is there.
bool has_yaml_parser() {
  detail::YamlOutline outline;
  return detail::read_yaml_outline("", outline) != detail::YamlRead::no_parser;
}

// Forms the line rule cannot judge. Where the build has a YAML parser, the copy is
// read before it is written, and a section that still sets a secret, or that cannot
// be read there, is left out; a build without one leaves out every section in such
// a form (`without_parser` where that differs).
TEST(HermesCopy, CheckedBeforeItIsWritten) {
  // The section left on its own when the agent section is rejected.
  const std::string terminal = "terminal:\n  backend: local\n";
  struct Case {
    const char* what;
    std::string user, copied;
    // Expected copy for a build without a parser where it differs; nullopt means both builds write
    // copied.
    std::optional<std::string> without_parser = std::nullopt;
  } cases[] = {
      {"flow mapping", "agent: {api_key: sk-x, max_turns: 3}\n" + terminal, terminal},
      {"flow mapping across lines", "agent: {max_turns: 3,\n  api_key: sk-x}\n" + terminal,
       terminal},
      {"nested flow", "agent:\n  tools: [{name: web, TOKEN: t}]\n" + terminal, terminal},
      {"explicit key", "agent:\n  ? api_key\n  : sk-x\n  max_turns: 3\n" + terminal, terminal},
      {"tagged key", "agent:\n  !!str api_key: sk-x\n" + terminal, terminal},
      {"escaped key", "agent:\n  \"api\\x5fkey\": sk-x\n" + terminal, terminal},
      {"anchored key", "agent:\n  &k api_key: sk-x\n" + terminal, terminal},
      {"alias of a section not copied", "providers: &p\n  a: 1\nagent: *p\n" + terminal, terminal},
      {"tag the agent's reader does not know", "agent:\n  x: !env HOME\n" + terminal, terminal},
      {"a quoted value goes on past a first-column line",
       "agent:\n  motd: \"abc\n# a line inside the quote\n  x\"\n" + terminal,
       "agent:\n  motd: \"abc\n# a line inside the quote\n  x\"\n" + terminal},
      {"a key line inside another key's quoted value starts nothing",
       "note: \"start\nagent:\n  x: 1\"\n" + terminal, terminal},
      {"a flow mapping closed in the first column", "agent: {a\n}\n" + terminal,
       "agent: {a\n}\n" + terminal, terminal},
      {"null secret is fine", "agent:\n  ? api_key\n  max_turns: 3\n" + terminal,
       "agent:\n  ? api_key\n  max_turns: 3\n" + terminal, terminal},
      // The agent's reader takes a tab only in quoted and block scalars and comments.
      {"a tab in a plain value", "agent:\n  name: a\tb\n" + terminal, terminal,
       "agent:\n  name: a\tb\n" + terminal},
      {"a tab on a block scalar's first line", "agent:\n  p: |\t\n    x\n" + terminal, terminal,
       "agent:\n  p: |\t\n    x\n" + terminal},
      {"a question mark in a plain scalar of a flow", "agent: [a?b]\n" + terminal, terminal},
      {"a merge key that merges no mapping", "agent:\n  <<:\n  y: 1\n" + terminal, terminal,
       "agent:\n  <<:\n  y: 1\n" + terminal},
      {"tabs where they are taken", "agent:\n  name: \"a\tb\" #\tc\n  p: |\n    x\ty\n" + terminal,
       "agent:\n  name: \"a\tb\" #\tc\n  p: |\n    x\ty\n" + terminal},
      {"ordinary file unchanged", fixture("config.yaml"),
       fixture("config_expected.yaml")
           .substr(kHeader.size(),
                   fixture("config_expected.yaml").size() - kHeader.size() - kModel.size())},
      // Sections that no parser can read, in the user's file or alone, cannot be
      // checked, and are not copied either.
      {"unreadable flow", "agent: {api_key: x}c\n" + terminal, terminal},
      {"unreadable escaped key", "agent:\n  \"api\\x5fkey\": sk: \n" + terminal, terminal},
      {"user's file unreadable, an alias without its anchor",
       "agent: *nowhere\n" + terminal + "providers: [\n", terminal},
      {"user's file unreadable, a secret in a flow",
       "agent: {token: t}\n" + terminal + "providers: [\n", terminal},
      {"a quote that never closes", "agent:\n  y: \"a\n" + terminal, ""},
      // A tag stands on a node of its kind: once the secret has gone, "!!pairs" and
      // "!!map" would stand on nothing.
      {"pairs whose entry went", "agent:\n  x: !!pairs\n  - api_key: sk\n" + terminal, terminal},
      {"a map whose key went", "agent:\n  creds: !!map\n    api_key: sk\n" + terminal, terminal},
      {"omap on a scalar", "agent:\n  o: !!omap x\n" + terminal, terminal},
      {"omap of a mapping with two pairs", "agent:\n  o: !!omap\n  - {a: 1, b: 2}\n" + terminal,
       terminal},
      {"seq on a mapping", "agent:\n  s: !!seq {a: 1}\n" + terminal, terminal},
      // What the safe loader's constructors cannot make a value of.
      {"an int that is none", "agent:\n  i: !!int abc\n" + terminal, terminal},
      {"an empty int", "agent:\n  i: !!int\n" + terminal, terminal},
      {"an int with no digits", "agent:\n  i: 0b_\n" + terminal, terminal,
       "agent:\n  i: 0b_\n" + terminal},
      {"a float that is none", "agent:\n  f: !!float 1e\n" + terminal, terminal},
      {"a bool that is none", "agent:\n  b: !!bool maybe\n" + terminal, terminal},
      {"a day past the month's end", "agent:\n  d: 2024-02-30\n" + terminal, terminal,
       "agent:\n  d: 2024-02-30\n" + terminal},
      {"an hour past the day's end", "agent:\n  t: 2024-02-01 24:00:00\n" + terminal, terminal,
       "agent:\n  t: 2024-02-01 24:00:00\n" + terminal},
      {"a zone a day off", "agent:\n  t: 2024-02-01 1:00:00 +24\n" + terminal, terminal,
       "agent:\n  t: 2024-02-01 1:00:00 +24\n" + terminal},
      {"a timestamp that is none", "agent:\n  t: !!timestamp soon\n" + terminal, terminal},
      {"base64 with bad padding", "agent:\n  b: !!binary YWJ\n" + terminal, terminal},
      {"base64 of one character too many", "agent:\n  b: !!binary YWJjZ===\n" + terminal, terminal},
      {"a value key as a value", "agent:\n  v: =\n" + terminal, terminal,
       "agent:\n  v: =\n" + terminal},
      {"a block scalar's header followed by a comment sign",
       "agent:\n  x: |#\n    text\n" + terminal, terminal,
       "agent:\n  x: |#\n    text\n" + terminal},
      {"forms the safe loader reads",
       "agent:\n  b: !!binary YWJj\n  c: !!binary \"YW==\"\n  d: 2024-02-29\n  e: 2024-2-1 "
       "23:59:59.5 "
       "-23:59\n  i: !!int 0x1F\n  j: 1:30\n  f: !!float 1e5\n  g: .inf\n  o: !!omap\n  - a: 1\n  "
       "s: !!set {a, b}\n  =: 1\n  q: \"2024-02-30\"\n  p: |2-  # c\n     x\n" +
           terminal,
       "agent:\n  b: !!binary YWJj\n  c: !!binary \"YW==\"\n  d: 2024-02-29\n  e: 2024-2-1 "
       "23:59:59.5 "
       "-23:59\n  i: !!int 0x1F\n  j: 1:30\n  f: !!float 1e5\n  g: .inf\n  o: !!omap\n  - a: 1\n  "
       "s: !!set {a, b}\n  =: 1\n  q: \"2024-02-30\"\n  p: |2-  # c\n     x\n" +
           terminal,
       terminal},
  };
  std::vector<ReadBack> copies;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = copied(c.user);
    // For a tab in a plain value, for example, a build with a parser drops the agent section and
    // writes only terminal, while one without keeps the section as the line rule passes it.
    EXPECT_EQ(got, has_yaml_parser() ? c.copied : c.without_parser.value_or(c.copied));
    copies.push_back({c.user, with_model(got)});
    // What the build without a parser writes, read here where the reader runs.
    if (c.without_parser && has_yaml_parser())
      copies.push_back({c.user, with_model(*c.without_parser)});
  }
  expect_agent_reads(copies);
}

// holds_unjudged_form flags a section holding a flow collection, an explicit key, a tag, an
// anchor, an alias or merge key, a quoted, flow or empty key, or a quote still open at the
// section's end. The same characters inside a plain value, a comment, a URL, or a quoted or block
// scalar do not count.
TEST(HermesCopy, FormsTheLineRuleCannotJudge) {
  struct Case {
    const char* section;
    bool unjudged;
  } cases[] = {
      {"agent: {a: 1}\n", true},
      {"agent:\n  tools: [web]\n", true},
      {"agent:\n- [a]\n", true},
      {"agent:\n  ? x\n  : y\n", true},
      {"agent:\n  - ? x\n", true},
      {"agent:\n  !!str x: 1\n", true},
      {"agent:\n  x: !!str 1\n", true},
      {"agent:\n  &a x: 1\n", true},
      {"agent: &a\n  x: 1\n", true},
      {"agent:\n  x: *a\n", true},
      {"agent:\n  <<: *a\n", true},
      {"agent:\n  \"x\": 1\n", true},
      {"agent:\n  'x': 1\n", true},
      {"agent:\n  [a]: 1\n", true},
      {"agent:\n  : x\n", true},
      {"agent:\n  -\n  - x\n", false},
      {"agent:\n  max_turns: 3\n  name: \"x\"\n  - item\n  - 'quoted item'\n", false},
      {"agent:\n  url: http://x/?a=1&b=*\n  note: it's [not] {flow}\n", false},
      {"agent:\n  # {a: 1} ? x\n  x: 1 # [b]\n", false},
      // The inside of a quoted or block value is text.
      {"agent:\n  motd: \"a\n  [x]: *y\n  ? z\"\n", false},
      {"agent:\n  prompt: |\n    {a: 1}\n    ? x\n    !tag\n  x: 1\n", false},
      {"agent:\n  k:\n    text\n   \"more\n  x: 1\n", false},
      // A quote that never closes would take in what follows the section.
      {"agent:\n  y: \"a\n  b\n", true},
      {"agent:\n  y: 'a\n", true},
      {"agent:\n  y: \"a\n  b\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    EXPECT_EQ(detail::holds_unjudged_form(c.section), c.unjudged);
  }
}

// Scalars as the agent's safe loader types them and whether it can make a value of
// them, as PyYAML 6.0 does.
TEST(HermesCopy, ScalarsAsTheAgentReadsThem) {
  // yaml_implicit_tag names the tag the loader resolves a plain scalar to, and
  // yaml_scalar_constructs says whether that tag's constructor accepts the text. The two can
  // differ: 0b_ resolves to int yet has no digits to construct, while 1e5 without a dot, 08 and
  // 1:60 stay str although 1:30 is int.
  struct Case {
    const char* value;
    const char* tag;
    bool constructs;
  } cases[] = {
      {"abc", "str", true},
      {"", "null", true},
      {"~", "null", true},
      {"Yes", "bool", true},
      {"OFF", "bool", true},
      {"y", "str", true},
      {"0", "int", true},
      {"-0b101", "int", true},
      {"0b_", "int", false},
      {"0x_", "int", false},
      {"0x1F", "int", true},
      {"0_7", "int", true},
      {"08", "str", true},
      {"1_000", "int", true},
      {"1:30", "int", true},
      {"1:60", "str", true},
      {".5", "float", true},
      {"5.", "float", true},
      {"._", "str", true},
      {"1e5", "str", true},
      {"1.5e+3", "float", true},
      {"-.Inf", "float", true},
      {".NaN", "float", true},
      {"2024-02-29", "timestamp", true},
      {"2023-02-29", "timestamp", false},
      {"2024-13-01", "timestamp", false},
      {"2024-1-1", "str", true},
      {"2024-01-01 1:02:03", "timestamp", true},
      {"2024-01-01t24:00:00", "timestamp", false},
      {"2024-01-01 1:00:00 +23:59", "timestamp", true},
      {"2024-01-01 1:00:00 -24", "timestamp", false},
      {"0000-01-01", "timestamp", false},
      {"<<", "merge", true},
      {"=", "value", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(detail::yaml_implicit_tag(c.value), c.tag);
    EXPECT_EQ(detail::yaml_scalar_constructs(c.tag, c.value), c.constructs);
  }
  // Tagged by the user: what the tag's constructor takes.
  struct Tagged {
    const char* tag;
    const char* value;
    bool constructs;
  } tagged[] = {
      {"int", "abc", false},
      {"int", "", false},
      {"int", " 12 ", true},
      {"int", "+-5", true},
      {"int", "0o7", true},
      {"int", "09", false},
      {"int", "1::2", false},
      {"float", "", false},
      {"float", "1e", false},
      {"float", "inf", true},
      {"float", "1:30.5", true},
      {"bool", "True", true},
      {"bool", "maybe", false},
      {"binary", "YWJj", true},
      {"binary", "YWJ", false},
      {"binary", "YW==", true},
      {"binary", "Y===", false},
      {"binary", "YW=c", false},
      {"binary", "ab=c=", true},
      {"binary", "!!", true},
      {"binary", "\xC3\xA9", false},
      {"null", "abc", true},
      {"str", "", true},
      {"timestamp", "soon", false},
      {"timestamp", "2001-1-1", true},
  };
  for (const auto& c : tagged) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.value);
    EXPECT_EQ(detail::yaml_scalar_constructs(c.tag, c.value), c.constructs);
  }
}

// Each test gets a temp root with XDG_CONFIG_HOME under it, HERMES_HOME and
// CORVANE_CONNECT_PREV_HERMES_HOME held with no value, and no roaming folder.
class Hermes : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
  ScopedEnv hermes_home{"HERMES_HOME", std::nullopt};
  ScopedEnv saved_home{"CORVANE_CONNECT_PREV_HERMES_HOME", std::nullopt};
  UserDirs dirs{root / "home", root / "local", std::nullopt};
  // The adapter's own home, which prepare_own_home fills and clean_up empties again.
  fs::path own = root / "local" / "corvane-connect" / "hermes";
#ifdef _WIN32
  // The user's default home as hermes_default_home gives it on each platform.
  fs::path user = root / "local" / "hermes";
#else
  fs::path user = root / "home" / ".hermes";
#endif
  ConnectParams params{"http://127.0.0.1:47821", "crv-0123abcd", "openai/gpt-5",
                       "openai/gpt-5-mini"};

  // Runs prepare_own_home, checks that it asks only for HERMES_HOME set to the own home, and
  // returns the written config.yaml, or an empty string when preparation failed.
  std::string connect() {
    auto launch = HermesAdapter().prepare_own_home(dirs, params);
    EXPECT_TRUE(launch.has_value()) << (launch ? "" : launch.error().message);
    if (!launch) return {};
    EXPECT_EQ(*launch, (LaunchSpec{{{"HERMES_HOME", path_text(own)}}}));
    return read_file(own / "config.yaml");
  }
};

TEST_F(Hermes, DefaultHomeAndExtraPaths) {
  EXPECT_EQ(hermes_default_home(dirs), user);
  // With only a home folder given, the default is home/.hermes on every platform.
  EXPECT_EQ(hermes_default_home(UserDirs{root / "home", std::nullopt, std::nullopt}),
            root / "home" / ".hermes");
  // Two paths under the user's home, the venv one first.
  EXPECT_EQ(HermesAdapter().extra_paths(dirs),
            (std::vector<fs::path>{user / "hermes-agent" / "venv" / "bin" / "hermes",
                                   user / "hermes-agent" / "hermes"}));
}

TEST_F(Hermes, WithoutUserFileOnlyTheModel) {
  // 165 is the header's length in bytes; copied relies on it to cut the header off.
  EXPECT_EQ(kHeader.size(), 165u);
  EXPECT_EQ(connect(), std::string(kHeader) + std::string(kModel));
  // The token goes into .env under the name that key_env in kModel gives.
  EXPECT_EQ(read_file(own / ".env"), "CORVANE_CONNECT_TOKEN=crv-0123abcd\n");
  EXPECT_TRUE(fs::is_directory(own / "memories"));
  // An own config.yaml is enough for is_configured, with no user file present.
  EXPECT_TRUE(HermesAdapter().is_configured(dirs));
}

// Sections in the fixed order, secret lines dropped, blank lines and comments after
// a section left out, the user's own model and providers left behind.
TEST_F(Hermes, CopiesOrdinarySectionsWithoutSecrets) {
  write_file(user / "config.yaml", fixture("config.yaml"));
  const std::string out = connect();
  EXPECT_EQ(out, fixture("config_expected.yaml"));
  for (const char* absent : {"secret", "openrouter", "claude", "agentic", "stray"}) {
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  }
}

TEST_F(Hermes, LastLineWithoutBreakGetsOne) {
  write_file(user / "config.yaml", fixture("no_final_break.yaml"));
  // The CRLF breaks of the streaming section are kept as they are; only the missing break after
  // the last line is added, as a plain newline, before the model block.
  EXPECT_EQ(connect(), std::string(kHeader) + "streaming:\r\n  enabled: true\r\n" +
                           "sessions:\n  keep_days: 30\n" + std::string(kModel));
}

TEST_F(Hermes, ModelSlugCannotAddLines) {
  // A slug with a quote, a backslash and a line break must stay inside one quoted value.
  params.model = "x\"\\\nprovider: evil";
  const std::string out = connect();
  EXPECT_NE(out.find("\n  default: \"x\\\"\\\\\\nprovider: evil\"\n  provider: custom\n"),
            std::string::npos)
      << out;
  // The header holds 2 line breaks and the model block 5, so a count of 7 means the slug added no
  // line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7);

  // Characters YAML allows only as escapes, as the agent reads them.
  std::vector<ReadBack> copies;
  // Each slug is written with no user file, so the copy is only header and model, and the loader
  // must read the escaped default back.
  for (const char* slug :
       {"a\xEF\xBF\xBE", "a\xEF\xBF\xBF", "a\xC2\x85\xE2\x80\xA8\x01\x7F\xC2\x9F"}) {
    params.model = slug;
    copies.push_back({"", connect()});
  }
  expect_agent_reads(copies);
}

TEST_F(Hermes, UserHomeFromTheEnvironment) {
  write_file(user / "config.yaml", "agent:\n  max_turns: 1\n");
  const fs::path other = root / "other-hermes";
  write_file(other / "config.yaml", "agent:\n  max_turns: 2\n");
  {
    ScopedEnv env("HERMES_HOME", other.string());
    // HERMES_HOME pointing at another folder makes that folder the one copied from.
    EXPECT_NE(connect().find("max_turns: 2"), std::string::npos);
  }
  {
    ScopedEnv env("HERMES_HOME", own.string());
    // HERMES_HOME pointing at the own home is passed over and the default user home is read, so
    // the own home does not copy from itself.
    EXPECT_NE(connect().find("max_turns: 1"), std::string::npos);
  }
}

TEST_F(Hermes, InvalidUtf8FailsTheConnect) {
  // The byte is not valid UTF-8, so preparation ends with an io error before config.yaml is
  // written in the own home.
  write_file(user / "config.yaml", "agent:\n  name: \xFF\n");
  auto launch = HermesAdapter().prepare_own_home(dirs, params);
  ASSERT_FALSE(launch.has_value());
  EXPECT_EQ(launch.error().kind, ErrorKind::io);
  EXPECT_FALSE(fs::exists(own / "config.yaml"));
}

TEST_F(Hermes, SoulFollowsMemoriesAreSeededOnce) {
  write_file(user / "SOUL.md", "You are calm.\n");
  write_file(user / "memories" / "MEMORY.md", "user memory\n");
  write_file(user / "memories" / "USER.md", "user profile\n");
  // The first connect seeds the own home with SOUL.md and both memory files.
  connect();
  EXPECT_EQ(read_file(own / "SOUL.md"), "You are calm.\n");
  EXPECT_EQ(read_file(own / "memories" / "MEMORY.md"), "user memory\n");
  EXPECT_EQ(read_file(own / "memories" / "USER.md"), "user profile\n");

  // The agent's own memories in the own home are kept; SOUL.md follows the user's.
  write_file(own / "memories" / "MEMORY.md", "learned in the own home\n");
  write_file(user / "memories" / "MEMORY.md", "changed by the user\n");
  write_file(user / "SOUL.md", "You are bold.\n");
  // Removing USER.md shows that a missing memory file is seeded again while an existing one is
  // left alone.
  fs::remove(own / "memories" / "USER.md");
  connect();
  EXPECT_EQ(read_file(own / "memories" / "MEMORY.md"), "learned in the own home\n");
  EXPECT_EQ(read_file(own / "memories" / "USER.md"), "user profile\n");
  EXPECT_EQ(read_file(own / "SOUL.md"), "You are bold.\n");

  // With the user's SOUL.md gone, the next connect removes the own home's copy too, but the
  // memories stay.
  fs::remove(user / "SOUL.md");
  connect();
  EXPECT_FALSE(fs::exists(own / "SOUL.md"));
  EXPECT_TRUE(fs::exists(own / "memories" / "MEMORY.md"));
}

TEST_F(Hermes, FolderInPlaceOfAMemoryFileIsNotCopied) {
  // A folder named MEMORY.md in the user's home is skipped rather than copied.
  fs::create_directories(user / "memories" / "MEMORY.md");
  connect();
  EXPECT_FALSE(fs::exists(own / "memories" / "MEMORY.md"));
}

// One clean_up scenario: the user's config.yaml before, extra files by name and text placed beside
// it, the expected config.yaml after, and the names of those files expected to remain.
struct CleanCase {
  const char* what;
  std::string config;
  std::vector<std::pair<std::string, std::string>> backups;
  std::optional<std::string> config_after;  // nullopt: deleted
  std::vector<std::string> backups_left;
};

TEST_F(Hermes, CleanUpOfTheUsersFile) {
  const std::string cleaned = fixture("with_block_cleaned.yaml");
  // Prefix of the backup copies beside the user's config.yaml; the cases add different suffixes.
  const std::string backup = "config.yaml.corvane-connect-backup-";
  // clean_up removes the marked block, then deletes each backup whose text equals the cleaned
  // file; with no block in the file nothing is touched, equal backups included. A file left empty
  // is deleted when no copy matches, and kept empty when an empty copy exists, which is then
  // deleted.
  const CleanCase cases[] = {
      {"no block: nothing touched",
       cleaned,
       {{backup + "1", cleaned}, {backup + "2", "old\n"}},
       cleaned,
       {backup + "1", backup + "2"}},
      {"block and two copies: the equal one goes",
       fixture("with_block.yaml"),
       {{backup + "1700000000", cleaned},
        {backup + "1700000001", "older settings\n"},
        {"config.yaml.bak", cleaned}},
       cleaned,
       {backup + "1700000001", "config.yaml.bak"}},
      {"block right under a setting: the section after it stays",
       fixture("with_block_tight.yaml"),
       {{backup + "1", cleaned}},
       cleaned,
       {}},
      {"only the block, no copy: deleted", fixture("block_only.yaml"), {}, std::nullopt, {}},
      {"only the block, an empty copy: emptied, copy gone",
       fixture("block_only.yaml"),
       {{backup + "1", ""}, {backup + "2", "x"}},
       std::string(),
       {backup + "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty user home.
    fs::remove_all(user);
    write_file(user / "config.yaml", c.config);
    for (const auto& [name, text] : c.backups) write_file(user / name, text);
    connect();
    // Files added to the own home after connect: clean_up must remove SOUL.md but keep the
    // memories.
    write_file(own / "SOUL.md", "soul\n");
    write_file(own / "memories" / "MEMORY.md", "memory\n");

    ASSERT_TRUE(HermesAdapter().clean_up(dirs));
    if (c.config_after) {
      EXPECT_EQ(read_file(user / "config.yaml"), *c.config_after);
    } else {
      EXPECT_FALSE(fs::exists(user / "config.yaml"));
    }
    // Collects which of the case's extra files still exist, in listed order, to compare with
    // backups_left.
    std::vector<std::string> left;
    for (const auto& [name, text] : c.backups) {
      if (fs::exists(user / name)) left.push_back(name);
    }
    EXPECT_EQ(left, c.backups_left);
    // clean_up removes the own home's config.yaml, .env and SOUL.md, leaves memories, and
    // afterwards is_configured is false.
    for (const char* name : {"config.yaml", ".env", "SOUL.md"}) {
      EXPECT_FALSE(fs::exists(own / name)) << name;
    }
    EXPECT_EQ(read_file(own / "memories" / "MEMORY.md"), "memory\n");
    EXPECT_FALSE(HermesAdapter().is_configured(dirs));
  }
}

#ifndef _WIN32
TEST_F(Hermes, CleanUpRewritesTheFileALinkPointsTo) {
  const fs::path kept = root / "dotfiles" / "config.yaml";
  write_file(kept, fixture("with_block.yaml"));
  fs::create_directories(user);
  fs::create_symlink(kept, user / "config.yaml");
  // clean_up writes the cleaned text to the link's target and leaves the link in place.
  ASSERT_TRUE(HermesAdapter().clean_up(dirs));
  EXPECT_TRUE(fs::is_symlink(user / "config.yaml"));
  EXPECT_EQ(read_file(kept), fixture("with_block_cleaned.yaml"));
}
#endif

TEST_F(Hermes, CleanUpFailsOnUnreadableUserFile) {
  connect();
  // The block holds a byte that is not valid UTF-8, so clean_up fails and the own home's
  // config.yaml is still there.
  write_file(user / "config.yaml", "providers:\n  # >>> corvane-connect >>>\n  \xFF\n");
  EXPECT_FALSE(HermesAdapter().clean_up(dirs));
  EXPECT_TRUE(fs::exists(own / "config.yaml"));
}

// is_configured holds when the user's file has a readable marked block or the own home has a
// config.yaml, even an empty one; a block that cannot be read does not count.
TEST_F(Hermes, ConfiguredByTheBlockOrTheOwnFile) {
  EXPECT_FALSE(HermesAdapter().is_configured(dirs));
  write_file(user / "config.yaml", fixture("with_block.yaml"));
  EXPECT_TRUE(HermesAdapter().is_configured(dirs));
  write_file(user / "config.yaml",
             "providers:\n  # >>> corvane-connect >>>\n  \xFF\n  # <<< corvane-connect <<<\n");
  EXPECT_FALSE(HermesAdapter().is_configured(dirs));
  write_file(own / "config.yaml", "");
  EXPECT_TRUE(HermesAdapter().is_configured(dirs));
}

}  // namespace
}  // namespace corvane
