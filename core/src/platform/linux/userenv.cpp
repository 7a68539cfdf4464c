/*
 * Locates the program's environment.d file and reads one variable from it, parsed with this
 * process's environment for expansion.
 */
#include "platform/userenv.hpp"

#include <fstream>
#include <iterator>

#include "platform/files.hpp"

namespace corvane::platform {

std::filesystem::path user_env_file() {
  std::filesystem::path base;
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else {
    // With neither variable set the path is relative: .config under the current directory.
    base = std::filesystem::path(env_var("HOME").value_or("")) / ".config";
  }
  return base / "environment.d" / "60-corvane-connect.conf";
}

std::optional<std::string> read_user_env_var(std::string_view name) {
  std::ifstream in(user_env_file(), std::ios::binary);
  // A missing or unreadable file gives nullopt.
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<std::string> value;
  // The last assignment wins, as when the file is loaded.
  for (auto& line : parse_env_lines(text)) {
    if (line.name && *line.name == name) value = std::move(line.value);
  }
  // An assignment whose value expands to nothing counts as unset.
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace corvane::platform
