/*
 * Connects a tool to the local relay and takes that connection back out again. connect first
 * restores the previous connection's backed-up files, then either prepares the tool's own home or
 * configures the user's home, and ends with one set_user_env run. undo_connection, disconnect_tool
 * and remove_all_changes reverse this. The last two take the connection out of the State first,
 * put it back when any step fails, and save the state only after every step succeeded.
 */
#include "tools/connect.hpp"

#include <system_error>

#include "tools/adapters/registry.hpp"
#include "tools/adapters/toolfiles.hpp"
#include "tools/shellenv.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Copying the bytes into a u8string makes the path read the text as UTF-8 rather than in the
// platform's narrow encoding.
fs::path utf8_path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

Error error_from(const std::error_code& ec) {
  // The OS error number follows the message, e.g. "No such file or directory (os error 2)" for
  // ENOENT on POSIX.
  return make_error(ErrorKind::io, ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

// These are the same four names that terminal_settings_present in snapshot.cpp searches for a
// marker block.
constexpr const char* kShellStartupFiles[] = {".bashrc", ".bash_profile", ".profile", ".zshrc"};

// Takes the marked block out of the shell start-up files and removes the app's shell
// settings files. Files that can't be read as text are passed over.
Result<void> remove_shell_settings(const fs::path& home) {
  for (const char* name : kShellStartupFiles) {
    const fs::path file = home / name;
    auto text = read_or_empty(file);
    if (!text) continue;
    auto stripped = strip_marker_block(*text);
    if (!stripped) continue;
    auto written = rewrite_user_file(file, *stripped);
    // A failed rewrite returns at once, so later start-up files and the fish and env.sh files stay
    // as they were.
    if (!written) return written.error();
  }
  // The fish file goes first; if removing it fails, env.sh is not touched.
  auto fish = remove_if_exists(home / ".config" / "fish" / "conf.d" / "corvane-connect.fish");
  if (!fish) return fish.error();
  return remove_if_exists(home / ".config" / "corvane-connect" / "env.sh");
}

}  // namespace

std::string relay_url(std::uint16_t bound_port) {
  return "http://127.0.0.1:" + std::to_string(bound_port);
}

Result<void> restore_backups(const std::vector<BackedUpFile>& files) {
  for (const auto& file : files) {
    const fs::path target = utf8_path(file.path);
    if (!file.backup) {
      // The tool file did not exist before the app wrote it.
      auto removed = remove_if_exists(target);
      if (!removed) return removed.error();
      continue;
    }
    // Files are restored in list order, and each copy is removed only after its target was
    // written. A failure partway leaves the earlier files restored and the later ones untouched.
    const fs::path copy = utf8_path(*file.backup);
    auto bytes = read_bytes(copy);
    if (!bytes) return bytes.error();
    auto written = write_keeping_attributes(target, *bytes);
    if (!written) return written.error();
    std::error_code ec;
    // fs::remove returns false without an error code when the copy is already gone; that case is
    // reported as no_such_file_or_directory, so a vanished copy still fails the restore.
    if (!fs::remove(copy, ec)) {
      return error_from(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
    }
  }
  return {};
}

Result<Connection> connect(const UserDirs& dirs, std::string_view base_url, std::string_view token,
                           const Adapter& adapter, std::string_view model,
                           std::string_view small_model, std::optional<Connection> previous) {
  // The old backups go back before the new configuration is written, so they never cover files of
  // the new connection.
  if (previous && previous->backup) {
    auto restored = restore_backups(previous->backup->files);
    if (!restored) return restored.error();
  }
  previous.reset();

  const ConnectParams params{base_url, token, model, small_model};
  LaunchSpec launch;
  // Only the user-home path writes with base_url alone; the launch spec is then built from the
  // full params.
  if (adapter.own_home()) {
    auto prepared = adapter.prepare_own_home(dirs, params);
    if (!prepared) return prepared.error();
    launch = std::move(*prepared);
  } else {
    auto configured = adapter.configure_user_home(dirs, base_url);
    if (!configured) return configured.error();
    launch = adapter.launch_spec(params);
  }
  // One run undoes the variables of any earlier connection and sets the new ones.
  auto env = set_user_env(launch, token);
  if (!env) return env.error();
  // The adapter id, model and small model are copied into owned strings because the views need not
  // outlive the call.
  return Connection{std::string(adapter.id()), std::string(model), std::string(small_model),
                    std::nullopt};
}

Result<void> undo_connection(std::string_view token, const Connection& connection) {
  // With a backup record only the files are restored, and no environment run is made.
  if (connection.backup) return restore_backups(connection.backup->files);
  return set_user_env(std::nullopt, token);
}

Result<void> disconnect_tool(State& state, const fs::path& data_dir) {
  // Without a connection there is nothing to undo, and the state is not saved.
  if (!state.connection) return {};
  Connection taken = std::move(*state.connection);
  state.connection.reset();
  auto undone = undo_connection(state.local_token, taken);
  if (!undone) {
    // The state is made whole again, so the caller can retry.
    state.connection = std::move(taken);
    return undone.error();
  }
  return save_state(state, data_dir);
}

Result<void> remove_all_changes(State& state, const UserDirs& dirs, const fs::path& data_dir) {
  // Moving out of the optional leaves it engaged with an empty value, which is why it is reset on
  // the next line.
  std::optional<Connection> taken = std::move(state.connection);
  state.connection.reset();
  // All steps share one failure path below, which puts the connection back.
  auto steps = [&]() -> Result<void> {
    if (taken) {
      auto undone = undo_connection(state.local_token, *taken);
      if (!undone) return undone.error();
    }
    // Also when a backup record was undone above, and when there was no connection:
    // variables of an earlier installation are put back too.
    auto env = set_user_env(std::nullopt, state.local_token);
    if (!env) return env.error();
    // Every registered adapter cleans up, not only the connected one. The first failure stops the
    // rest.
    for (const auto& adapter : all_adapters()) {
      auto cleaned = adapter->clean_up(dirs);
      if (!cleaned) return cleaned.error();
    }
    return remove_shell_settings(dirs.home);
  };
  auto done = steps();
  if (!done) {
    state.connection = std::move(taken);
    return done.error();
  }
  return save_state(state, data_dir);
}

}  // namespace corvane
