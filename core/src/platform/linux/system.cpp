/*
 * Finds the user's home, data and config folders, falling back to folders under home, plus the
 * host name and the fixed OS name.
 */
#include "platform/system.hpp"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/files.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {
// An XDG variable counts only when it holds an absolute path.
std::optional<fs::path> xdg(const char* name) {
  auto v = env_var(name);
  // A relative or empty value is ignored, so the caller falls back to the folder under home.
  if (v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  return std::nullopt;
}
}  // namespace

std::optional<fs::path> home_folder() {
  if (auto h = env_var("HOME"); h && !h->empty()) return fs::path(*h);
  // Without HOME, the password database entry of the current user is used if it names a directory.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> local_data_folder() {
  if (auto x = xdg("XDG_DATA_HOME")) return x;
  if (auto h = home_folder()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> roaming_data_folder() {
  if (auto x = xdg("XDG_CONFIG_HOME")) return x;
  if (auto h = home_folder()) return *h / ".config";
  return std::nullopt;
}

std::string computer_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte is held back from gethostname, so a cut-off name still ends in the zeroed terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

const char* os_name() {
  return "linux";
}

}  // namespace corvane::platform
