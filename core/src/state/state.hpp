#pragma once
// The record kept in state.json between runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/lib.hpp"

namespace corvane {

struct BackedUpFile {
  std::string path;
  std::optional<std::string> backup;  // none: the file did not exist before
  bool operator==(const BackedUpFile&) const = default;
};

struct Backup {
  std::string tool;
  std::vector<BackedUpFile> files;
  bool operator==(const Backup&) const = default;
};

struct Connection {
  std::string tool;
  std::string model;
  std::string small_model;
  std::optional<Backup> backup;
  bool operator==(const Connection&) const = default;
};

struct State {
  std::string install_id;
  std::string local_token;
  std::uint16_t relay_port = kDefaultRelayPort;
  std::optional<std::string> lang;
  std::optional<std::string> email_masked;
  std::optional<Connection> connection;
  bool operator==(const State&) const = default;
};

std::filesystem::path state_path(const std::filesystem::path& data_dir);

// The file's text: two-space indentation, keys in declaration order, every key
// written (null for absent values), no final newline.
std::string state_to_json(const State& state);

// The strict reader: object or array form at every level.
[[nodiscard]] Result<State> parse_state(std::string_view text);

// Reads state.json; any failure (missing, unreadable, not a state) gives an error.
[[nodiscard]] Result<State> read_state(const std::filesystem::path& data_dir);

[[nodiscard]] Result<void> save_state(const State& state, const std::filesystem::path& data_dir);

// A first run's record: fresh install id and local token, the default port.
State first_run_state();

// Reads the state, or makes and saves a first-run record when there is none to
// read. An error only when that save fails.
[[nodiscard]] Result<State> load_or_create_state(const std::filesystem::path& data_dir);

}  // namespace corvane
