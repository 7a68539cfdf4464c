#pragma once
// The one picture of the core that the page receives, and tool discovery.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/health.hpp"
#include "state/keystore.hpp"
#include "state/state.hpp"
#include "tools/adapters/adapter.hpp"

namespace corvane {

struct ToolInfo {
  std::string_view id;  // the adapter's own constant texts
  std::string_view name;
  std::string_view command;
  bool installed = false;  // an executable of the tool was found
  bool operator==(const ToolInfo&) const = default;
};

struct ConnInfo {
  std::string tool;
  std::string_view tool_name;
  std::string_view command;
  std::string model;
  bool own_home = false;
  std::vector<std::string> conflicts;
  bool operator==(const ConnInfo&) const = default;
};

struct Snapshot {
  std::optional<std::string> lang;
  bool linked = false;
  std::optional<std::string> email;
  std::optional<StoredIn> stored_in;
  std::vector<ToolInfo> tools;
  std::optional<ConnInfo> connection;
  std::optional<Health> health;
  std::uint32_t failures = 0;
  std::uint16_t relay_port = 0;
  bool installed = false;  // the app's terminal settings are still present
};

// What the snapshot is built from: a read-only view of what the application holds.
struct SnapshotSource {
  const State& state;
  bool key_present = false;
  std::optional<StoredIn> stored_in;
  const std::optional<Health>& health;
  std::uint32_t failures = 0;
  std::uint16_t relay_port = 0;  // the port the relay is bound to
  const UserDirs& dirs;
};

// Runs discovery and the settings check afresh; never fails (every file-system error
// counts as "not found").
Snapshot build_snapshot(const SnapshotSource& source);

// One compact JSON object with the ten keys in order, null for absent values.
std::string write_snapshot(Snapshot snapshot);

// The folders named by a PATH value by this platform's rules; empty entries stay as
// empty paths; an unset PATH gives none.
std::vector<std::filesystem::path> path_dirs(std::optional<std::string_view> value);

namespace detail {
// Windows: ";" outside double-quoted stretches separates; the quotes are dropped.
std::vector<std::filesystem::path> path_dirs_windows(std::string_view value);
// POSIX: ":" separates; nothing is quoted.
std::vector<std::filesystem::path> path_dirs_posix(std::string_view value);

// Whether an executable of the tool is found, by the Windows convention (command
// with .exe, .cmd, .bat, .ps1; any file that is not a folder) or the Linux one (the
// bare command; a file with an execute bit).
bool tool_installed(const Adapter& adapter, const UserDirs& dirs,
                    std::optional<std::string_view> path_value, bool windows_convention);

// The candidate folders in search order.
std::vector<std::filesystem::path> candidate_dirs(const UserDirs& dirs,
                                                  std::optional<std::string_view> path_value,
                                                  bool windows_convention);

// The app's terminal settings are still present.
bool terminal_settings_present(const UserDirs& dirs);
}  // namespace detail

}  // namespace corvane
