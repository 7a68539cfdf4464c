/*
 * Points Claude Code at the relay through user environment variables and reads the user's
 * home/.claude/settings.json for entries that would take precedence over them. launch_spec maps
 * the connect parameters one to one onto four variables. conflicts only reads the settings file
 * and never changes it.
 */
#include "tools/adapters/claude_code.hpp"

#include "shared/json_record.hpp"
#include "tools/adapters/toolfiles.hpp"

namespace corvane {

std::vector<std::filesystem::path> ClaudeCodeAdapter::extra_paths(const UserDirs& dirs) const {
  return {dirs.home / ".claude" / "local" / "claude"};
}

LaunchSpec ClaudeCodeAdapter::launch_spec(const ConnectParams& params) const {
  return LaunchSpec{{
      {"ANTHROPIC_BASE_URL", std::string(params.base_url)},
      {"ANTHROPIC_AUTH_TOKEN", std::string(params.token)},
      {"ANTHROPIC_MODEL", std::string(params.model)},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", std::string(params.small_model)},
  }};
}

namespace {
// Scans every member, so a key given more than once still matches.
bool has_member(const json::Value& object, std::string_view key) {
  for (const auto& [name, value] : object.object)
    if (name == key) return true;
  return false;
}
}  // namespace

std::vector<std::string> ClaudeCodeAdapter::conflicts(const UserDirs& dirs) const {
  std::vector<std::string> found;
  // Any failure to read or parse the file means there is nothing to report.
  auto text = read_or_empty(dirs.home / ".claude" / "settings.json");
  if (!text) return found;
  auto doc = json::parse(*text);
  // A top-level value that is not an object, an array for example, reports nothing.
  if (!doc || doc->type != json::Value::Type::object) return found;
  // Of a key given twice, the last one is the one Claude Code reads.
  const json::Value* env = nullptr;
  for (const auto& [key, value] : doc->object)
    if (key == "env") env = &value;
  if (env && env->type == json::Value::Type::object) {
    // Each name is reported at most once, since the loop runs over this fixed list.
    // ANTHROPIC_API_KEY is checked here although launch_spec does not set it.
    for (const char* name : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY",
                             "ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL"}) {
      if (has_member(*env, name)) found.emplace_back(name);
    }
  }
  // apiKeyHelper is looked for at the top level of the file, not inside env.
  if (has_member(*doc, "apiKeyHelper")) found.emplace_back("apiKeyHelper");
  return found;
}

}  // namespace corvane
