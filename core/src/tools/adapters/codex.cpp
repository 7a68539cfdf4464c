#include "tools/adapters/codex.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "shared/toml_doc.hpp"
#include "tools/adapters/toolfiles.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader =
    "# Written by Corvane Connect for terminals it set up (CODEX_HOME). Your own ~/.codex is "
    "not changed.\n"
    "# Connect rewrites this file; edit your own config instead.\n";

constexpr std::string_view kProviderKey = "corvane";

// The user's settings that carry over, in this order. Everything else of the user's
// file, their own model and providers above all, stays behind.
constexpr std::string_view kCopiedKeys[] = {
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
    "history",
};

fs::path own_home_of(const UserDirs& dirs) {
  return app_dir(dirs, "codex");
}

}  // namespace

std::string codex_config_text(std::string_view user_config, const ConnectParams& params) {
  // A file that is not valid TOML contributes nothing; the connect still goes ahead.
  auto parsed = TomlDocument::parse(user_config);
  TomlDocument user = parsed ? std::move(*parsed) : TomlDocument{};

  TomlDocument doc;
  doc.set("model", std::string(params.model));
  doc.set("model_provider", std::string(kProviderKey));
  for (std::string_view key : kCopiedKeys) doc.copy_item(user, key);

  TomlTable providers;
  providers.implicit = true;
  TomlTable& provider = providers.table(kProviderKey);
  provider.set("name", std::string("Corvane Connect"));
  provider.set("base_url", std::string(params.base_url) + "/v1");
  provider.set("wire_api", std::string("responses"));
  provider.set("experimental_bearer_token", std::string(params.token));
  doc.set("model_providers", std::move(providers));

  // Terminals set up by the app run Codex on its own, not through a shared background
  // daemon that may have been started with other settings.
  if (!doc.is_table("features")) doc.set("features", TomlTable{});
  doc.set_in_table("features", "daemon_auto_start", false);

  return std::string(kHeader) + doc.render();
}

Result<LaunchSpec> CodexAdapter::prepare_own_home(const UserDirs& dirs,
                                                  const ConnectParams& params) const {
  const fs::path own = own_home_of(dirs);
  const fs::path user = resolve_own_home("CODEX_HOME", own).value_or(dirs.home / ".codex");

  if (auto r = create_own_home(own); !r) return r.error();
  auto text = read_or_empty(user / "config.toml");
  if (!text) return text.error();
  // It holds the local token (experimental_bearer_token).
  if (auto r = write_keeping_attributes(own / "config.toml", codex_config_text(*text, params),
                                        FileAccess::owner_only);
      !r)
    return r.error();
  if (auto r = sync_optional_file(user / "AGENTS.md", own / "AGENTS.md"); !r) return r.error();

  LaunchSpec launch;
  launch.env.push_back({"CODEX_HOME", path_text(own)});
  return launch;
}

Result<void> CodexAdapter::clean_up(const UserDirs& dirs) const {
  const fs::path own = own_home_of(dirs);
  if (auto r = remove_if_exists(own / "config.toml"); !r) return r;
  if (auto r = remove_if_exists(own / "AGENTS.md"); !r) return r;
  // Session history and other files of Codex's own keep the folder; that is fine.
  std::error_code ec;
  if (fs::is_directory(own, ec)) fs::remove(own, ec);
  return {};
}

bool CodexAdapter::is_configured(const UserDirs& dirs) const {
  return path_exists(own_home_of(dirs) / "config.toml");
}

}  // namespace corvane
