/*
 * Tests CodexAdapter's own home. prepare_own_home writes a separate config.toml under the local
 * data folder and returns a launch environment that points CODEX_HOME at it, while the user's own
 * config is only read. The written file is a header, the model and model_provider lines, the
 * allowed top-level settings from the user's file copied as they stand (comments included), then a
 * provider table and a features table with daemon_auto_start set to false. The Codex fixture holds
 * the environment variables that decide which user home is read, and connect() runs one
 * preparation and returns the written text. Results are checked both as literal text and as tables
 * parsed with toml++, against sample files under CORVANE_TEST_FIXTURES/codex.
 */
#include "tools/adapters/codex.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <set>

#include "env_support.hpp"
#include "test_support.hpp"
#include "tools/adapters/toolfiles.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// Every written config.toml starts with exactly this text.
constexpr std::string_view kHeader =
    "# Written by Corvane Connect for terminals it set up (CODEX_HOME). Your own ~/.codex is not "
    "changed.\n# Connect rewrites this file; edit your own config instead.\n";

// What every own config.toml ends with when the user's file has no "features".
constexpr std::string_view kProviderAndFeatures =
    "\n[model_providers.corvane]\n"
    "name = \"Corvane Connect\"\n"
    "base_url = \"http://127.0.0.1:47821/v1\"\n"
    "wire_api = \"responses\"\n"
    "experimental_bearer_token = \"crv-0123abcd\"\n"
    "\n[features]\n"
    "daemon_auto_start = false\n";

// Every key the own file may hold at its top level; Codex refuses unknown ones.
const std::set<std::string> kKnownTopLevel = {"model",
                                              "model_provider",
                                              "model_providers",
                                              "approval_policy",
                                              "sandbox_mode",
                                              "sandbox_workspace_write",
                                              "model_reasoning_effort",
                                              "model_reasoning_summary",
                                              "model_verbosity",
                                              "hide_agent_reasoning",
                                              "show_raw_agent_reasoning",
                                              "file_opener",
                                              "tui",
                                              "projects",
                                              "features",
                                              "tools",
                                              "history"};

// read_file gives an empty string for a missing sample, which then shows up as a failed
// expectation rather than a crash.
std::string fixture(const std::string& name) {
  return read_file(fs::path(CORVANE_TEST_FIXTURES) / "codex" / name);
}

// toml++ reports errors by exception or by a result object, depending on TOML_EXCEPTIONS. Both
// branches record a non-fatal failure with the text and return an empty table, so later lookups on
// it come back empty and fail their checks.
toml::table must_parse(const std::string& text) {
#if TOML_EXCEPTIONS
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "not valid TOML: " << e.description() << "\n" << text;
    return {};
  }
#else
  auto r = toml::parse(text);
  if (!r) {
    ADD_FAILURE() << "not valid TOML: " << r.error().description() << "\n" << text;
    return {};
  }
  return std::move(r).table();
#endif
}

// Members are built in declaration order, so root exists before xdg, dirs, own and user are
// derived from it.
class Codex : public ::testing::Test {
 protected:
  TempDir root;
  // The user environment the saved CODEX_HOME is read from stays inside the test.
  ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "xdg").string()};
  // Both variables start unset, so the user home is home/.codex unless a test sets them in a
  // nested ScopedEnv.
  ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  ScopedEnv saved_home{"CORVANE_CONNECT_PREV_CODEX_HOME", std::nullopt};
  // Local data is set and roaming is not; with local data the own home is
  // local/corvane-connect/codex.
  UserDirs dirs{root / "home", root / "local", std::nullopt};
  fs::path own = root / "local" / "corvane-connect" / "codex";
  fs::path user = root / "home" / ".codex";
  // The relay URL and token reappear in the provider table, the URL with "/v1" appended.
  ConnectParams params{"http://127.0.0.1:47821", "crv-0123abcd", "openai/gpt-5-codex",
                       "openai/gpt-5-mini"};

  // Connects with the given user config.toml (none when nullopt) and gives the own file.
  std::string connect(const std::optional<std::string>& user_config) {
    // With nullopt the user file is left as an earlier call or write_file left it, so a test can
    // set up the user home itself and still call connect.
    if (user_config) write_file(user / "config.toml", *user_config);
    auto launch = CodexAdapter().prepare_own_home(dirs, params);
    EXPECT_TRUE(launch.has_value()) << (launch ? "" : launch.error().message);
    if (!launch) return {};
    // The launch environment must hold exactly one variable, CODEX_HOME, set to the own home's
    // path text.
    EXPECT_EQ(*launch, (LaunchSpec{{{"CODEX_HOME", path_text(own)}}}));
    return read_file(own / "config.toml");
  }
};

// Every case with no usable settings gives the same minimal file. A file that fails to parse as
// TOML, such as one with a non-ASCII bare key or a NUL in a table header, is dropped whole rather
// than partly copied.
TEST_F(Codex, WithoutUsableUserFileOnlyTheConnection) {
  const std::string expected = std::string(kHeader) +
                               "model = \"openai/gpt-5-codex\"\nmodel_provider = \"corvane\"\n" +
                               std::string(kProviderAndFeatures);
  struct Case {
    const char* what;
    std::optional<std::string> file;
  } cases[] = {
      {"no file", std::nullopt},
      {"empty file", ""},
      {"not valid TOML", fixture("invalid.toml")},
      {"a letter in a bare key", "approval_policy = \"never\"\nmod\xC3\xA8le = 1\n"},
      {"a letter alone", "\xC3\xA9"},
      {"a NUL in a table header",
       std::string("approval_policy = \"never\"\n[\0features]\nx = 1\n", 44)},
      {"only comments", "# nothing here yet\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case rewrites the user file before connecting, so no case sees the previous one's file.
    EXPECT_EQ(connect(c.file), expected);
    EXPECT_TRUE(CodexAdapter().is_configured(dirs));
    // must_parse records a failure if the expected text is not itself valid TOML.
    must_parse(expected);
  }
}

TEST_F(Codex, CopiesTheListedSettingsAsTheyStand) {
  // Each piece must appear unchanged, including trailing comments, spacing, inline tables and
  // multi-line arrays.
  const std::string out = connect(fixture("full.toml"));
  ASSERT_TRUE(out.starts_with(std::string(kHeader) +
                              "model = \"openai/gpt-5-codex\"\nmodel_provider = \"corvane\"\n"));
  const char* pieces[] = {
      "approval_policy = \"on-request\"\n",
      "sandbox_mode = \"workspace-write\"   # keep edits inside the workspace\n",
      "# Summaries help me follow along\nmodel_reasoning_effort = \"high\"\n",
      "model_reasoning_summary = \"detailed\"\nmodel_verbosity = \"medium\"\n"
      "hide_agent_reasoning = false\nshow_raw_agent_reasoning = false\n"
      "file_opener = \"vscode\"\n"
      "tools = { web_search = true, view_image = false } # inline on purpose\n",
      "[sandbox_workspace_write]\nnetwork_access = false\nwritable_roots = [\n"
      "  \"/home/me/scratch\",   # temp work\n  \"/home/me/.cache/pip\",\n]\n",
      "# Terminal UI\n[tui]\n# Ping me when a turn ends\n"
      "notifications = [\"agent-turn-complete\", \"approval-requested\"]\n# animations = false\n",
      "[projects.\"/home/me/work/api\"]\ntrust_level = \"trusted\"\n",
      "[projects.'/home/me/work/odd.name [v2]']\ntrust_level = \"untrusted\"\n",
      "[features]\nweb_search_request = true\ndaemon_auto_start = false\nunified_exec = false\n",
      "[history]\npersistence = \"save-all\"\nmax_bytes = 1048576\n",
  };
  for (const char* p : pieces) EXPECT_NE(out.find(p), std::string::npos) << p << "\n---\n" << out;
  // The user's own provider, model, profiles and servers stay behind.
  for (const char* absent :
       {"azure", "gpt-5-codex\"\nmodel_provider = \"azure", "mcp_servers", "docs-secret-value",
        "profiles", "notify", "o3", "Personal settings"}) {
    // The user's own provider, profiles, servers and secret values must not be copied.
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  }
  // The provider table comes after the copied tables, "features" keeps its place.
  EXPECT_LT(out.find("[features]"), out.find("[history]"));
  // Copied tables keep their order, the provider table comes after them, and no bare
  // [model_providers] header is written.
  EXPECT_LT(out.find("[history]"), out.find("[model_providers.corvane]"));
  EXPECT_EQ(out.find("[model_providers]"), std::string::npos);
}

// Strings and comments may hold any letters; they are copied as they stand.
TEST_F(Codex, LettersBeyondAsciiAreCopied) {
  // Non-ASCII bytes in a comment, in quoted and literal table keys, and in a multi-line string
  // with a line-ending backslash must all come through byte for byte.
  const std::string first =
      "# \xD9\xBE\xD8\xB1\xD9\x88\xDA\x98\xD9\x87\xE2\x80\x8C\xD9\x87\xD8\xA7\n"
      "[projects.\"/home/\xD9\x85\xD8\xB1\xDB\x8C\xD9\x85/caf\xC3\xA9\"]\n"
      "trust_level = \"trusted\" # \xC3\xA9\n";
  const std::string second =
      "[projects.'/home/\xD0\xB4']\n"
      "trust_level = \"\"\"\\\n  \xC3\xA9t\xC3\xA9\"\"\"\n";
  const std::string out = connect("approval_policy = \"n\xC3\xA9ver\"\n" + first + second);
  for (const std::string& piece :
       {std::string("approval_policy = \"n\xC3\xA9ver\"\n"), first, second})
    EXPECT_NE(out.find(piece), std::string::npos) << piece << "\n---\n" << out;
}

// For every sample file: the output is valid TOML, holds only keys Codex knows, and
// each copied setting means what it meant in the user's file.
TEST_F(Codex, OutputIsValidAndFaithful) {
  // Each sample is parsed both as given and as written, so the checks compare meaning, not layout.
  for (const char* name : {"full.toml", "features_inline.toml", "features_dotted.toml",
                           "multiline.toml", "crlf_no_final_break.toml", "own_provider.toml"}) {
    SCOPED_TRACE(name);
    const std::string text = fixture(name);
    const toml::table in = must_parse(text);
    const toml::table out = must_parse(connect(text));
    // Any top-level key outside kKnownTopLevel fails here.
    for (auto&& [k, v] : out) EXPECT_TRUE(kKnownTopLevel.count(std::string(k.str()))) << k;

    EXPECT_EQ(out["model"].value<std::string>(), "openai/gpt-5-codex");
    EXPECT_EQ(out["model_provider"].value<std::string>(), "corvane");
    const toml::table* providers = out["model_providers"].as_table();
    ASSERT_NE(providers, nullptr);
    EXPECT_EQ(providers->size(), 1u);
    const toml::table* corvane = out["model_providers"]["corvane"].as_table();
    ASSERT_NE(corvane, nullptr);
    EXPECT_EQ(*corvane, (toml::table{{"name", "Corvane Connect"},
                                     {"base_url", "http://127.0.0.1:47821/v1"},
                                     {"wire_api", "responses"},
                                     {"experimental_bearer_token", "crv-0123abcd"}}));
    EXPECT_EQ(out["features"]["daemon_auto_start"].value<bool>(), false);

    // The keys the adapter sets itself are removed from both tables, and keys outside the known
    // list are removed from the input. What remains must be equal, so each copied setting has the
    // same value it had in the user's file.
    toml::table copied = in, written = out;
    for (const char* k : {"model", "model_provider", "model_providers", "features"}) {
      copied.erase(k);
      written.erase(k);
    }
    std::vector<std::string> unknown;
    for (auto&& [k, v] : copied) {
      if (!kKnownTopLevel.count(std::string(k.str()))) unknown.emplace_back(k.str());
    }
    for (const auto& k : unknown) copied.erase(k);
    EXPECT_EQ(written, copied);
    // A user table "features" keeps its other flags.
    if (const toml::table* f = in["features"].as_table(); f && !f->is_inline()) {
      // Only a standard [features] table is carried over, keeping its other flags with
      // daemon_auto_start overwritten to false; an inline table is replaced instead.
      toml::table expected = *f;
      expected.insert_or_assign("daemon_auto_start", false);
      EXPECT_EQ(*out["features"].as_table(), expected);
    }
  }
}

// Expected flag counts per form: an inline features table is replaced by a fresh one-flag table
// (1), dotted keys stay dotted with daemon_auto_start placed among them (3), and a standard table
// keeps its flags (3).
TEST_F(Codex, FeaturesInEachForm) {
  struct Case {
    const char* file;
    const char* expected_piece;
    std::size_t flags;
  } cases[] = {
      {"features_inline.toml", "\n[features]\ndaemon_auto_start = false\n", 1},
      {"features_dotted.toml",
       "features.web_search_request = true\nfeatures.daemon_auto_start = false\n"
       "features.unified_exec = true\n",
       3},
      {"full.toml", "[features]\nweb_search_request = true\ndaemon_auto_start = false\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = connect(fixture(c.file));
    EXPECT_NE(out.find(c.expected_piece), std::string::npos) << out;
    EXPECT_EQ(must_parse(out)["features"].as_table()->size(), c.flags);
  }
  // An inline table is not copied at all: a fresh table replaces it.
  EXPECT_EQ(connect(fixture("features_inline.toml")).find("{ daemon_auto_start"),
            std::string::npos);
}

TEST_F(Codex, OwnProvidersAndTokensNeverReachTheOwnHome) {
  // approval_policy from the sample is copied, while the user's provider names, model names and
  // API key variable must not appear.
  const std::string out = connect(fixture("own_provider.toml"));
  EXPECT_NE(out.find("approval_policy = \"untrusted\"\n"), std::string::npos);
  for (const char* absent : {"ollama", "llama3.3", "openrouter", "OPENROUTER_API_KEY"}) {
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  }
}

TEST_F(Codex, InvalidUtf8FailsTheConnect) {
  write_file(user / "config.toml", "approval_policy = \"n\xFFver\"\n");
  auto launch = CodexAdapter().prepare_own_home(dirs, params);
  ASSERT_FALSE(launch.has_value());
  EXPECT_EQ(launch.error().kind, ErrorKind::io);
  EXPECT_FALSE(fs::exists(own / "config.toml"));
}

// CODEX_HOME picks which user home is read, unless it points at the own home (with or without a
// trailing slash), which means the default home. A saved CORVANE_CONNECT_PREV_CODEX_HOME takes
// priority over CODEX_HOME. AGENTS.md comes from the same home as config.toml.
TEST_F(Codex, UserHomeFromTheEnvironment) {
  write_file(user / "config.toml", "approval_policy = \"never\"\n");
  write_file(user / "AGENTS.md", "default home\n");
  const fs::path other = root / "elsewhere";
  write_file(other / "config.toml", "approval_policy = \"on-failure\"\n");
  write_file(other / "AGENTS.md", "other home\n");

  {
    ScopedEnv env("CODEX_HOME", other.string());
    EXPECT_NE(connect(std::nullopt).find("\"on-failure\""), std::string::npos);
    EXPECT_EQ(read_file(own / "AGENTS.md"), "other home\n");
  }
  {
    // Pointing at the own home itself (as new terminals do) means the default home.
    ScopedEnv env("CODEX_HOME", (own / "").string());
    EXPECT_NE(connect(std::nullopt).find("\"never\""), std::string::npos);
    EXPECT_EQ(read_file(own / "AGENTS.md"), "default home\n");
  }
  {
    // The saved value of the user's own variable comes first.
    ScopedEnv saved("CORVANE_CONNECT_PREV_CODEX_HOME", other.string());
    ScopedEnv env("CODEX_HOME", own.string());
    EXPECT_NE(connect(std::nullopt).find("\"on-failure\""), std::string::npos);
  }
}

// AGENTS.md mirrors the user's file: copied when it exists, and removed from the own home once the
// user's copy is gone.
TEST_F(Codex, AgentsFileFollowsTheUsers) {
  write_file(user / "AGENTS.md", "# Rules\nRun the tests.\n");
  connect(std::nullopt);
  EXPECT_EQ(read_file(own / "AGENTS.md"), "# Rules\nRun the tests.\n");
  fs::remove(user / "AGENTS.md");
  connect(std::nullopt);
  EXPECT_FALSE(fs::exists(own / "AGENTS.md"));
}

// clean_up removes only the files Connect writes; a session file written by the tool itself must
// survive, and the user's home stays as it was.
TEST_F(Codex, CleanUpLeavesCodexsOwnFiles) {
  write_file(user / "AGENTS.md", "rules\n");
  connect(fixture("full.toml"));
  write_file(own / "sessions" / "2026" / "rollout.jsonl", "{}\n");
  ASSERT_TRUE(CodexAdapter().clean_up(dirs));
  EXPECT_FALSE(fs::exists(own / "config.toml"));
  EXPECT_FALSE(fs::exists(own / "AGENTS.md"));
  EXPECT_TRUE(fs::exists(own / "sessions" / "2026" / "rollout.jsonl"));
  EXPECT_FALSE(CodexAdapter().is_configured(dirs));
  // The user's own home is never touched.
  EXPECT_EQ(read_file(user / "config.toml"), fixture("full.toml"));
  EXPECT_EQ(read_file(user / "AGENTS.md"), "rules\n");

  // With the session data gone, the own home holds only Connect's files, so clean_up removes the
  // folder itself. A second clean_up with nothing there still succeeds.
  fs::remove_all(own / "sessions");
  connect(std::nullopt);
  ASSERT_TRUE(CodexAdapter().clean_up(dirs));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(CodexAdapter().clean_up(dirs));
}

// Without a local data folder, the own home falls back to home/.config/corvane-connect/codex.
TEST_F(Codex, OwnHomeWithoutLocalData) {
  dirs.local_data.reset();
  own = root / "home" / ".config" / "corvane-connect" / "codex";
  connect(std::nullopt);
  EXPECT_TRUE(fs::exists(own / "config.toml"));
}

// The model holds a quote, a backslash and a newline followed by a fake model_provider line.
// Correct escaping keeps the parsed model equal to the raw string and model_provider at "corvane".
TEST_F(Codex, ValuesAreQuotedForToml) {
  params.model = "we\"ird\\slug\nmodel_provider = \"x\"";
  const toml::table out = must_parse(connect(std::nullopt));
  EXPECT_EQ(out["model"].value<std::string>(), std::string(params.model));
  EXPECT_EQ(out["model_provider"].value<std::string>(), "corvane");
}

}  // namespace
}  // namespace corvane
