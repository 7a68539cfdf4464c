/*
 * Tests ClaudeCodeAdapter without touching a real home: the launch environment it builds from the
 * connect parameters, the extra path it reports, and the conflicting settings it finds in
 * .claude/settings.json. The conflict cases run against a fresh TempDir per case, with the file
 * written only when the case gives one.
 */
#include "tools/adapters/claude_code.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace corvane {
namespace {

using corvane::testing::TempDir;
using corvane::testing::write_file;
using Names = std::vector<std::string>;

TEST(ClaudeCode, LaunchSpecPointsAtTheRelay) {
  const auto launch =
      ClaudeCodeAdapter().launch_spec({"http://127.0.0.1:47821", "crv-t", "m", "s"});
  // Each of the four ConnectParams fields maps to one variable: relay URL, token, model and small
  // model, in that order.
  EXPECT_EQ(launch, (LaunchSpec{{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:47821"},
                                 {"ANTHROPIC_AUTH_TOKEN", "crv-t"},
                                 {"ANTHROPIC_MODEL", "m"},
                                 {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "s"}}}));
}

TEST(ClaudeCode, ExtraPathIsTheLocalInstall) {
  const UserDirs dirs{"/h", std::nullopt, std::nullopt};
  EXPECT_EQ(ClaudeCodeAdapter().extra_paths(dirs),
            std::vector<std::filesystem::path>{std::filesystem::path("/h") / ".claude" / "local" /
                                               "claude"});
}

// Any file that cannot be read as a JSON object gives no conflicts, and a key counts whatever its
// value (null, "" or 1). Names come out in a fixed order, not file order, and letter case matters.
// apiKeyHelper counts only at the top level, and when env is given twice only the last one is
// used, even if it is not an object.
TEST(ClaudeCode, ConflictsInTheSettingsFile) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    Names expected;
  } cases[] = {
      {"no file", std::nullopt, {}},
      {"empty object", "{}", {}},
      {"array", "[1]", {}},
      {"not json", "{\"env\": {\"ANTHROPIC_MODEL\": 1", {}},
      {"invalid utf-8", "{\"apiKeyHelper\": \"\xFF\"}", {}},
      {"env a string", R"({"env": "x", "apiKeyHelper": "h"})", {"apiKeyHelper"}},
      {"order of the names",
       R"({"apiKeyHelper": null, "env": {"ANTHROPIC_MODEL": null, "ANTHROPIC_BASE_URL": ""}})",
       {"ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "apiKeyHelper"}},
      {"all six",
       R"({"env": {"ANTHROPIC_DEFAULT_HAIKU_MODEL": 1, "ANTHROPIC_API_KEY": 1,
          "ANTHROPIC_AUTH_TOKEN": 1, "ANTHROPIC_MODEL": 1, "ANTHROPIC_BASE_URL": 1},
          "apiKeyHelper": "x"})",
       {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
        "ANTHROPIC_DEFAULT_HAIKU_MODEL", "apiKeyHelper"}},
      {"letter case counts", R"({"env": {"anthropic_base_url": "x"}})", {}},
      {"helper inside env", R"({"env": {"apiKeyHelper": "x"}})", {}},
      {"env given twice: the last counts",
       R"({"env": {"ANTHROPIC_MODEL": "x"}, "env": {"ANTHROPIC_API_KEY": "k"}})",
       {"ANTHROPIC_API_KEY"}},
      {"env given twice, the last not an object",
       R"({"env": {"ANTHROPIC_MODEL": "x"}, "env": 1})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    // The settings file sits at .claude/settings.json under the home folder.
    if (c.file) write_file(home / ".claude/settings.json", *c.file);
    EXPECT_EQ(ClaudeCodeAdapter().conflicts(UserDirs{home.path(), std::nullopt, std::nullopt}),
              c.expected);
  }
}

}  // namespace
}  // namespace corvane
