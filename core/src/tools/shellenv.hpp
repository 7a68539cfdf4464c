#pragma once
// The user environment of the tool connection: the variables that new terminals
// inherit, changed so that the user's own values are always put back.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/lib.hpp"
#include "tools/adapters/adapter.hpp"

namespace corvane {

inline constexpr std::string_view kOurVarsName = "CORVANE_CONNECT_VARS";

// The text as a PowerShell single-quoted literal. Every character PowerShell takes as
// a single quote (' and U+2018 to U+201B) is doubled, so none can end the literal.
std::string ps_quote(std::string_view text);

// The script of one run: undo the app's earlier variables (or clear a list-less
// Claude Code connection by its token), then set and list those of `launch`. It
// stops at the first failing statement and exits with 1 and the error's text.
std::string user_env_script(const LaunchSpec* launch, std::string_view token);

// The user variables as an update sees them; unset and empty are the same.
class UserVars {
 public:
  virtual ~UserVars() = default;
  virtual std::optional<std::string> get(std::string_view name) = 0;
  // nullopt deletes the variable.
  virtual void set(std::string_view name, std::optional<std::string> value) = 0;
};

// What the script does, applied to `vars`.
void apply_user_env(UserVars& vars, const LaunchSpec* launch, std::string_view token);

// Where set_user_env writes. The system one is the platform's user environment.
class UserEnvironment {
 public:
  virtual ~UserEnvironment() = default;
  [[nodiscard]] virtual Result<void> update(const LaunchSpec* launch, std::string_view token) = 0;
  // A persistent user variable; nullopt when unset, empty or unreadable.
  virtual std::optional<std::string> get(std::string_view name) = 0;
};

UserEnvironment& system_user_environment();
// The system environment unless a test set another.
UserEnvironment& default_user_environment();
// Replaces the default (tests); null restores the system one.
void set_default_user_environment(std::shared_ptr<UserEnvironment> env);

// An in-memory user environment for tests: the same update, on a map. `fail_next`
// makes the next update fail with that text without changing anything.
class MemoryUserEnvironment : public UserEnvironment {
 public:
  Result<void> update(const LaunchSpec* launch, std::string_view token) override;
  std::optional<std::string> get(std::string_view name) override;

  std::map<std::string, std::string, std::less<>> vars;
  std::optional<std::string> fail_next;
  int updates = 0;  // runs, failed ones included
};

// One run against the default user environment. Blocks for the whole run.
[[nodiscard]] Result<void> set_user_env(const std::optional<LaunchSpec>& launch,
                                        std::string_view token);

}  // namespace corvane
