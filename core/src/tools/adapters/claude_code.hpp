#pragma once
// Claude Code keeps the user's own tool home; a connection is four user variables.

#include "tools/adapters/adapter.hpp"

namespace corvane {

class ClaudeCodeAdapter final : public Adapter {
 public:
  std::string_view id() const override { return "claude-code"; }
  std::string_view name() const override { return "Claude Code"; }
  ModelFamily family() const override { return ModelFamily::anthropic; }
  std::string_view command() const override { return "claude"; }
  // home/.claude/local/claude, the installer's local copy.
  std::vector<std::filesystem::path> extra_paths(const UserDirs& dirs) const override;
  LaunchSpec launch_spec(const ConnectParams& params) const override;
  bool own_home() const override { return false; }
  // Names in home/.claude/settings.json that take precedence over the variables.
  std::vector<std::string> conflicts(const UserDirs& dirs) const override;
};

}  // namespace corvane
