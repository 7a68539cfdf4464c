/*
 * Gathers the status the app reports and writes it as JSON. build_snapshot copies account and
 * state fields from a SnapshotSource. For each registered adapter it looks for the adapter's
 * command in the PATH directories and in fixed install places. It looks up the connected tool in
 * the registry and checks for shell settings or configured adapters. write_snapshot turns the
 * result into ordered JSON with a fixed key order. The detail functions take the PATH value and
 * the Windows flag as parameters, so both conventions run on any platform.
 */
#include "tools/snapshot.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/files.hpp"
#include "tools/adapters/registry.hpp"
#include "tools/adapters/toolfiles.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace corvane {

namespace fs = std::filesystem;

namespace {

fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

#ifdef _WIN32
// This flag chooses how PATH is split and which file-name suffixes are tried.
constexpr bool kWindowsConvention = true;
#else
constexpr bool kWindowsConvention = false;
#endif

// A file that is not a folder, following links; on Linux also with an execute bit.
bool is_executable(const fs::path& path, bool windows_convention) {
  if (!is_present_file(path)) return false;
  if (windows_convention) return true;
#ifdef _WIN32
  return true;
#else
  // stat follows links. Any one of the user, group or other execute bits is enough: mode 0701
  // counts, 0644 does not.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
#endif
}

}  // namespace

namespace detail {

std::vector<fs::path> path_dirs_windows(std::string_view value) {
  std::vector<fs::path> dirs;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    // Quotes only toggle the state and are dropped. For a;"b;c";d the result is a, b;c and d.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      dirs.push_back(utf8_path(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // The last piece is always pushed, so empty input gives one empty path and a trailing ';' gives
  // a trailing empty entry.
  dirs.push_back(utf8_path(current));
  return dirs;
}

std::vector<fs::path> path_dirs_posix(std::string_view value) {
  std::vector<fs::path> dirs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = value.find(':', start);
    // At the last piece end is npos, and substr clamps the too-large count to the rest. "/a::/b"
    // gives /a, an empty path and /b.
    dirs.push_back(fs::path(std::string(value.substr(start, end - start))));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return dirs;
}

std::vector<fs::path> candidate_dirs(const UserDirs& dirs,
                                     std::optional<std::string_view> path_value,
                                     bool windows_convention) {
  std::vector<fs::path> out;
  if (path_value) {
    out = windows_convention ? path_dirs_windows(*path_value) : path_dirs_posix(*path_value);
  }
  // These come after the PATH entries, so PATH directories are searched first.
  for (const char* sub : {".local/bin", ".npm-global/bin", ".bun/bin", ".volta/bin"})
    out.push_back(dirs.home / utf8_path(sub));
  // These two are added under either convention.
  out.push_back(fs::path("/opt/homebrew/bin"));
  out.push_back(fs::path("/usr/local/bin"));
  for (const auto& entry : list_folder(dirs.home / ".nvm" / "versions" / "node"))
    out.push_back(entry / "bin");
  // The npm folder is added only when a roaming data folder is known.
  if (dirs.roaming_data) out.push_back(*dirs.roaming_data / "npm");
  return out;
}

bool tool_installed(const Adapter& adapter, const UserDirs& dirs,
                    std::optional<std::string_view> path_value, bool windows_convention) {
  std::vector<std::string> names;
  const std::string command(adapter.command());
  // Under the Windows convention the bare command is never tried; "tool" becomes tool.exe,
  // tool.cmd, tool.bat and tool.ps1.
  if (windows_convention) {
    for (const char* ext : {".exe", ".cmd", ".bat", ".ps1"}) names.push_back(command + ext);
  } else {
    names.push_back(command);
  }
  // Directories form the outer loop, so the first directory holding any of the names wins.
  for (const auto& dir : candidate_dirs(dirs, path_value, windows_convention)) {
    for (const auto& name : names) {
      if (is_executable(dir / utf8_path(name), windows_convention)) return true;
    }
  }
  // The adapter's extra full paths are checked only after all candidate directories.
  for (const auto& path : adapter.extra_paths(dirs)) {
    if (is_executable(path, windows_convention)) return true;
  }
  return false;
}

bool terminal_settings_present(const UserDirs& dirs) {
  for (const char* name : {".bashrc", ".bash_profile", ".profile", ".zshrc"}) {
    auto text = read_or_empty(dirs.home / name);
    // A file that cannot be read counts as holding no block.
    if (text && has_marker_block(*text)) return true;
  }
  if (path_exists(dirs.home / ".config" / "fish" / "conf.d" / "corvane-connect.fish")) return true;
  if (path_exists(dirs.home / ".config" / "corvane-connect" / "env.sh")) return true;
  for (const auto& adapter : all_adapters()) {
    if (adapter->is_configured(dirs)) return true;
  }
  return false;
}

}  // namespace detail

std::vector<fs::path> path_dirs(std::optional<std::string_view> value) {
  // An absent value gives no directories, unlike an empty one, which gives one empty path.
  if (!value) return {};
  return kWindowsConvention ? detail::path_dirs_windows(*value) : detail::path_dirs_posix(*value);
}

Snapshot build_snapshot(const SnapshotSource& source) {
  Snapshot snap;
  snap.lang = source.state.lang;
  snap.linked = source.key_present;
  snap.email = source.state.email_masked;
  snap.stored_in = source.stored_in;

  // Read once for all tools, so every tool is searched against the same PATH.
  const std::optional<std::string> path_value = platform::env_var("PATH");
  std::optional<std::string_view> path_view;
  // path_view points into path_value, which lives until the function returns.
  if (path_value) path_view = *path_value;
  for (const auto& adapter : all_adapters()) {
    snap.tools.push_back(
        ToolInfo{adapter->id(), adapter->name(), adapter->command(),
                 detail::tool_installed(*adapter, source.dirs, path_view, kWindowsConvention)});
  }

  if (const auto& conn = source.state.connection) {
    // A connected tool that is no longer in the registry is left out, so the connection is written
    // as null.
    if (auto adapter = find_adapter(conn->tool)) {
      snap.connection = ConnInfo{conn->tool,  adapter->name(),     adapter->command(),
                                 conn->model, adapter->own_home(), adapter->conflicts(source.dirs)};
    }
  }
  snap.health = source.health;
  snap.failures = source.failures;
  snap.relay_port = source.relay_port;
  // This reports the app's shell or tool settings, not whether any tool is installed.
  snap.installed = detail::terminal_settings_present(source.dirs);
  return snap;
}

std::string write_snapshot(Snapshot snapshot) {
  using nlohmann::ordered_json;
  // The lambda moves the text out, which empties the snapshot's fields; this only touches the
  // by-value copy.
  auto text_or_null = [](std::optional<std::string>& v) -> ordered_json {
    if (!v) return nullptr;
    return std::move(*v);
  };
  ordered_json out = ordered_json::object();
  out["lang"] = text_or_null(snapshot.lang);
  out["linked"] = snapshot.linked;
  out["email"] = text_or_null(snapshot.email);
  out["stored_in"] =
      snapshot.stored_in ? ordered_json(std::string(stored_in_text(*snapshot.stored_in))) : nullptr;
  ordered_json tools = ordered_json::array();
  for (const auto& tool : snapshot.tools) {
    ordered_json t = ordered_json::object();
    t["id"] = std::string(tool.id);
    t["name"] = std::string(tool.name);
    t["command"] = std::string(tool.command);
    t["installed"] = tool.installed;
    tools.push_back(std::move(t));
  }
  out["tools"] = std::move(tools);
  if (snapshot.connection) {
    auto& c = *snapshot.connection;
    ordered_json conn = ordered_json::object();
    conn["tool"] = std::move(c.tool);
    conn["tool_name"] = std::string(c.tool_name);
    conn["command"] = std::string(c.command);
    conn["model"] = std::move(c.model);
    conn["own_home"] = c.own_home;
    conn["conflicts"] = c.conflicts;
    out["connection"] = std::move(conn);
  } else {
    // The key is always present, as null when there is no connection.
    out["connection"] = nullptr;
  }
  // Any keys write_health adds fall between connection and failures in the ordered output.
  write_health(out, snapshot.health);
  out["failures"] = snapshot.failures;
  out["relay_port"] = snapshot.relay_port;
  out["installed"] = snapshot.installed;
  // Texts from files and the state may hold invalid UTF-8; they are replaced rather
  // than failing the reply.
  return out.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace corvane
