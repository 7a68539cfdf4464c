#pragma once
// Codex CLI runs from a home of the app's own (CODEX_HOME) whose config.toml names
// the relay as the model provider and carries over a fixed list of the user's
// settings. The user's own Codex home is only read.

#include <string>
#include <string_view>

#include "tools/adapters/adapter.hpp"

namespace corvane {

class CodexAdapter final : public Adapter {
 public:
  std::string_view id() const override { return "codex"; }
  std::string_view name() const override { return "Codex CLI"; }
  ModelFamily family() const override { return ModelFamily::openai; }
  std::string_view command() const override { return "codex"; }
  bool own_home() const override { return true; }
  // Writes config.toml, mirrors AGENTS.md and gives CODEX_HOME.
  [[nodiscard]] Result<LaunchSpec> prepare_own_home(const UserDirs& dirs,
                                                    const ConnectParams& params) const override;
  // Removes config.toml and AGENTS.md, then the own home when it is empty.
  [[nodiscard]] Result<void> clean_up(const UserDirs& dirs) const override;
  // True when the own home's config.toml exists.
  bool is_configured(const UserDirs& dirs) const override;
};

// The own config.toml for the user's config.toml text (already read as UTF-8): the
// header lines, the model and provider, the copied settings and "features".
std::string codex_config_text(std::string_view user_config, const ConnectParams& params);

}  // namespace corvane
