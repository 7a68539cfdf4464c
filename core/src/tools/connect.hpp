#pragma once
// Connecting a tool to the relay, disconnecting it and removing every change the
// app made. The callers hold the app's lock around each of these.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lib.hpp"
#include "state/state.hpp"
#include "tools/adapters/adapter.hpp"

namespace corvane {

// "http://127.0.0.1:" and the port the relay is bound to.
std::string relay_url(std::uint16_t bound_port);

// Points the tool at the relay: restores the previous connection's backed-up files,
// writes the tool's own home or prepares the user's, then one user-environment run
// that undoes the previous variables and sets the new ones.
[[nodiscard]] Result<Connection> connect(const UserDirs& dirs, std::string_view base_url,
                                         std::string_view token, const Adapter& adapter,
                                         std::string_view model, std::string_view small_model,
                                         std::optional<Connection> previous);

// Puts back what the connection changed: its backed-up files when it has a backup
// record, else the user's variables.
[[nodiscard]] Result<void> undo_connection(std::string_view token, const Connection& connection);

// Writes each backed-up file back (keeping the target's attributes) and removes the
// copy; a file that did not exist before is removed. Stops at the first error.
[[nodiscard]] Result<void> restore_backups(const std::vector<BackedUpFile>& files);

// Takes the connection out of the state, undoes it and saves the state. A failed undo
// puts the connection back and saves nothing.
[[nodiscard]] Result<void> disconnect_tool(State& state, const std::filesystem::path& data_dir);

// Undoes the connection and the user variables, has every adapter clean up, takes
// the marked block out of the shell start-up files and removes the shell settings
// files, then saves the state without a connection. On a failed step the connection
// is put back and nothing is saved.
[[nodiscard]] Result<void> remove_all_changes(State& state, const UserDirs& dirs,
                                              const std::filesystem::path& data_dir);

}  // namespace corvane
