#include "tools/shellenv.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/files.hpp"
#include "platform/userenv.hpp"
#include "tools/adapters/toolfiles.hpp"
#ifndef _WIN32
#include "platform/linux/systemd_env.hpp"
#endif

namespace corvane {

namespace {

constexpr std::array<std::string_view, 4> kClaudeVars = {"ANTHROPIC_BASE_URL",
                                                         "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL",
                                                         "ANTHROPIC_DEFAULT_HAIKU_MODEL"};

constexpr std::string_view kFailedPrefix = "setting user environment variables failed: ";

// PowerShell's -eq on two texts ignores letter case.
bool ps_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string joined_names(const LaunchSpec& launch) {
  std::string names;
  for (const auto& var : launch.env) {
    if (!names.empty()) names += ';';
    names += var.name;
  }
  return names;
}

}  // namespace

std::string ps_quote(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out += c;
    if (c == '\'') {
      out += c;
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      // U+2018 to U+201B also close a single-quoted literal in PowerShell.
      out.append(text.substr(i + 1, 2));
      out.append(text.substr(i, 3));
      i += 2;
    }
  }
  out += "'";
  return out;
}

std::string user_env_script(const LaunchSpec* launch, std::string_view token) {
  const std::string vars(kOurVarsName);
  const std::string prev(kPrevVarPrefix);
  std::string clearing;
  for (auto name : kClaudeVars) {
    if (!clearing.empty()) clearing += "; ";
    clearing += "CorvSetVar '" + std::string(name) + "' $null";
  }
  std::string s;
  // With -Command, powershell.exe's exit code reflects only the last statement, and a
  // statement that fails (a .NET call that throws) does not stop the ones after it.
  // The run stops at the first error and exits non-zero with its text, so a run
  // that left the variables half set is never taken for success.
  s += "$ErrorActionPreference = 'Stop'\n";
  s += "trap { [Console]::Error.WriteLine($_); exit 1 }\n";
  s += "function CorvGetVar($n) { [Environment]::GetEnvironmentVariable($n, 'User') }\n";
  s += "function CorvSetVar($n, $v) { [Environment]::SetEnvironmentVariable($n, $v, 'User') }\n";
  s += "$ours = CorvGetVar '" + vars + "'\n";
  // Empty names in the list (a list edited by hand) are passed over: setting a
  // variable without a name fails, and would now stop the run.
  s += "if ($ours) { foreach ($n in $ours.Split(';')) { if ($n) { CorvSetVar $n (CorvGetVar ('" +
       prev + "' + $n)); CorvSetVar ('" + prev + "' + $n) $null } }; CorvSetVar '" + vars +
       "' $null } elseif ((CorvGetVar 'ANTHROPIC_AUTH_TOKEN') -eq " + ps_quote(token) + ") { " +
       clearing + " }\n";
  if (launch && !launch->env.empty()) {
    for (const auto& var : launch->env) {
      s += "$p = CorvGetVar " + ps_quote(var.name) + "; if ($p) { CorvSetVar " +
           ps_quote(prev + var.name) + " $p }; CorvSetVar " + ps_quote(var.name) + " " +
           ps_quote(var.value) + "\n";
    }
    s += "CorvSetVar '" + vars + "' " + ps_quote(joined_names(*launch)) + "\n";
  }
  return s;
}

void apply_user_env(UserVars& vars, const LaunchSpec* launch, std::string_view token) {
  const std::string prev(kPrevVarPrefix);
  // Undo first, so that what is saved below is always the user's own value.
  if (auto ours = vars.get(kOurVarsName); ours && !ours->empty()) {
    std::size_t start = 0;
    while (start <= ours->size()) {
      std::size_t end = ours->find(';', start);
      if (end == std::string::npos) end = ours->size();
      const std::string name = ours->substr(start, end - start);
      if (!name.empty()) {
        vars.set(name, vars.get(prev + name));
        vars.set(prev + name, std::nullopt);
      }
      start = end + 1;
    }
    vars.set(kOurVarsName, std::nullopt);
  } else if (auto current = vars.get("ANTHROPIC_AUTH_TOKEN");
             current && !current->empty() && ps_equal(*current, token)) {
    // A connection made by an installation that kept no list.
    for (auto name : kClaudeVars) vars.set(name, std::nullopt);
  }
  if (!launch || launch->env.empty()) return;
  for (const auto& var : launch->env) {
    if (auto own = vars.get(var.name); own && !own->empty()) vars.set(prev + var.name, *own);
    vars.set(var.name, var.value);
  }
  vars.set(kOurVarsName, joined_names(*launch));
}

namespace {

// Setting an empty value deletes the variable, as for Windows user variables.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

class MapVars final : public UserVars {
 public:
  explicit MapVars(std::map<std::string, std::string, std::less<>>& map) : map_(map) {}
  std::optional<std::string> get(std::string_view name) override {
    auto it = map_.find(name);
    if (it == map_.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
  void set(std::string_view name, std::optional<std::string> value) override {
    value = non_empty(std::move(value));
    if (!value) {
      if (auto it = map_.find(name); it != map_.end()) map_.erase(it);
    } else {
      map_.insert_or_assign(std::string(name), std::move(*value));
    }
  }

 private:
  std::map<std::string, std::string, std::less<>>& map_;
};

#ifndef _WIN32
// The pieces of the stand-in file as user variables, read as systemd reads them (the
// last assignment of a name wins). The user's own lines are never rewritten: the
// program's value of a variable goes on a line of its own after the user's, and
// taking it back removes that line, so the user's line is there again as it stood.
class FileVars final : public UserVars {
 public:
  explicit FileVars(std::vector<platform::EnvLine> lines) : lines_(std::move(lines)) {
    ours_.assign(lines_.size(), false);
    // The program's lines: its own variables, and the last line of each name it
    // listed as set.
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].name && lines_[i].name->starts_with("CORVANE_CONNECT_")) ours_[i] = true;
    for (const auto& n : platform::split_var_list(value_of(kOurVarsName).value_or("")))
      if (auto i = last_of(n)) ours_[*i] = true;
  }
  std::optional<std::string> get(std::string_view name) override {
    return non_empty(value_of(name));
  }
  void set(std::string_view name, std::optional<std::string> value) override {
    value = non_empty(std::move(value));
    erase_if([&](std::size_t i) { return ours_[i] && lines_[i].name == name; });
    const auto users = get(name);
    if (users == value) return;
    if (!value) {
      erase_if([&](std::size_t i) { return lines_[i].name == name; });
      return;
    }
    lines_.push_back(platform::EnvLine{"", std::string(name), *value});
    ours_.push_back(true);
  }

  // The pieces as they are to be written: the new lines of the program at the end,
  // or, where something of the user's at the end would reach into them (a quote
  // left open, a comment ending in a backslash), at the top. nullopt when neither
  // reads back as these pieces, each line of the user's as before and each of the
  // program's the last one of its name with its value.
  std::optional<std::vector<platform::EnvLine>> to_write() const {
    if (reads_back(lines_, ours_)) return lines_;
    std::vector<platform::EnvLine> top, rest;
    std::vector<bool> top_ours, rest_ours;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const bool added = lines_[i].raw.empty();
      (added ? top : rest).push_back(lines_[i]);
      (added ? top_ours : rest_ours).push_back(ours_[i]);
    }
    top.insert(top.end(), rest.begin(), rest.end());
    top_ours.insert(top_ours.end(), rest_ours.begin(), rest_ours.end());
    if (reads_back(top, top_ours)) return top;
    return std::nullopt;
  }

  // The program's variables as written now, with their values.
  std::map<std::string, std::string> ours() const {
    std::map<std::string, std::string> vars;
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (ours_[i] && lines_[i].name) vars[*lines_[i].name] = lines_[i].value;
    return vars;
  }
  std::optional<std::string> value_of(std::string_view name) const {
    if (auto i = last_of(name)) return lines_[*i].value;
    return std::nullopt;
  }

 private:
  std::optional<std::size_t> last_of(std::string_view name) const {
    for (std::size_t i = lines_.size(); i-- > 0;)
      if (lines_[i].name == name) return i;
    return std::nullopt;
  }
  template <class Pred>
  void erase_if(Pred pred) {
    std::vector<platform::EnvLine> lines;
    std::vector<bool> ours;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (pred(i)) continue;
      lines.push_back(std::move(lines_[i]));
      ours.push_back(ours_[i]);
    }
    lines_ = std::move(lines);
    ours_ = std::move(ours);
  }
  static bool reads_back(const std::vector<platform::EnvLine>& lines,
                         const std::vector<bool>& ours) {
    if (!platform::env_lines_read_back(lines)) return false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!ours[i] || !lines[i].name) continue;
      for (std::size_t j = i + 1; j < lines.size(); ++j)
        if (lines[j].name == lines[i].name) return false;
    }
    return true;
  }

  std::vector<platform::EnvLine> lines_;
  std::vector<bool> ours_;
};

class SystemUserEnvironment final : public UserEnvironment {
 public:
  Result<void> update(const LaunchSpec* launch, std::string_view token) override {
    // The script is what the Windows build runs; here its effect is applied to the
    // stand-in file directly.
    const auto path = platform::user_env_file();
    std::string current;
    if (path_exists(path)) {
      auto bytes = read_bytes(path);
      if (!bytes) return failed(bytes.error());
      current = std::move(*bytes);
    }
    const FileVars before(platform::parse_env_lines(current));
    FileVars vars = before;
    apply_user_env(vars, launch, token);
    const auto lines = vars.to_write();
    if (!lines) {
      return make_error(ErrorKind::environment,
                        std::string(kFailedPrefix) + path_text(path) +
                            " holds a line that does not read as an assignment (an unclosed "
                            "quote?) whose meaning this change would alter; correct or remove "
                            "that line");
    }
    if (lines->empty()) {
      auto removed = remove_if_exists(path);
      if (!removed) return failed(removed.error());
    } else {
      auto dirs = platform::create_dirs(path.parent_path());
      if (!dirs) return failed(dirs.error());
      // The file holds the local token of a Claude Code connection.
      auto written = write_atomic(path, platform::render_env_lines(*lines), FileAccess::owner_only);
      if (!written) return failed(written.error());
    }
    // The running session learns it too, so that programs it starts from now on see
    // it; off this thread, so that a session bus that does not answer holds nobody.
    platform::SessionEnvChange change;
    change.list_before = platform::split_var_list(before.value_of(kOurVarsName).value_or(""));
    change.list_after = platform::split_var_list(vars.value_of(kOurVarsName).value_or(""));
    change.ours_before = before.ours();
    change.ours_after = vars.ours();
    // A line the program took out for good was the program's too (the clearing of a
    // connection made by an installation that kept no list).
    for (const auto& line : platform::parse_env_lines(current))
      if (line.name && !vars.value_of(*line.name)) change.ours_before.emplace(*line.name, line.value);
    for (const auto& n : change.list_before) {
      if (std::find(change.list_after.begin(), change.list_after.end(), n) !=
          change.list_after.end())
        continue;
      if (auto v = vars.value_of(n)) change.users_after[n] = *v;
    }
    platform::queue_session_manager_update(std::move(change));
    return {};
  }
  std::optional<std::string> get(std::string_view name) override {
    return platform::read_user_env_var(name);
  }

 private:
  static Error failed(const Error& e) {
    return make_error(ErrorKind::environment, std::string(kFailedPrefix) + e.message);
  }
};
#else
class SystemUserEnvironment final : public UserEnvironment {
 public:
  Result<void> update(const LaunchSpec* launch, std::string_view token) override {
    return platform::run_user_env_script(user_env_script(launch, token));
  }
  std::optional<std::string> get(std::string_view name) override {
    return non_empty(platform::read_user_env_var(name));
  }
};
#endif

std::mutex g_env_mutex;
std::shared_ptr<UserEnvironment> g_env_override;

}  // namespace

Result<void> MemoryUserEnvironment::update(const LaunchSpec* launch, std::string_view token) {
  ++updates;
  if (fail_next) {
    std::string text = std::move(*fail_next);
    fail_next.reset();
    return make_error(ErrorKind::environment, std::string(kFailedPrefix) + text);
  }
  MapVars map(vars);
  apply_user_env(map, launch, token);
  return {};
}

std::optional<std::string> MemoryUserEnvironment::get(std::string_view name) {
  MapVars map(vars);
  return map.get(name);
}

UserEnvironment& system_user_environment() {
  static SystemUserEnvironment env;
  return env;
}

UserEnvironment& default_user_environment() {
  std::lock_guard lock(g_env_mutex);
  if (g_env_override) return *g_env_override;
  return system_user_environment();
}

void set_default_user_environment(std::shared_ptr<UserEnvironment> env) {
  std::lock_guard lock(g_env_mutex);
  g_env_override = std::move(env);
}

Result<void> set_user_env(const std::optional<LaunchSpec>& launch, std::string_view token) {
  return default_user_environment().update(launch ? &*launch : nullptr, token);
}

}  // namespace corvane
