/*
 * Prepares a separate home folder for the agent that points it at the relay instead of the user's
 * own setup. hermes_config_text copies a fixed list of top-level sections from the user's
 * config.yaml, drops lines whose key looks like a secret and appends a model section that names
 * the relay's URL and reads the key from an environment variable. prepare_own_home writes that
 * config, an owner-only .env holding the token, SOUL.md and, once, the memory files, and returns a
 * launch spec pointing the agent's home variable at the folder. The YAML helpers work line by line
 * on top-level keys and indentation rather than parsing YAML; clean_up and is_configured cover
 * both the marker block in the user's config and the own home.
 */
#include "adapters/hermes.hpp"

#include <system_error>

#include "adapters/toolfiles.hpp"
#include "platform/files.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader =
    "# Written by Corvane Connect for terminals it set up (HERMES_HOME). Your own Hermes home "
    "is not changed.\n"
    "# Connect rewrites this file; edit your own config instead.\n";

// The same name goes into key_env in the config and into the .env line, so both read the one
// variable.
constexpr std::string_view kTokenVar = "CORVANE_CONNECT_TOKEN";
constexpr std::string_view kBackupInfix = ".corvane-connect-backup-";

// The user's sections that carry over, in this order. The user's own "model" and
// "providers" and everything else not listed stay behind.
constexpr std::string_view kCopiedSections[] = {
    "_config_version", "agent",          "terminal",
    "display",         "compression",    "memory",
    "skills",          "toolsets",       "platform_toolsets",
    "streaming",       "prompt_caching", "code_execution",
    "browser",         "checkpoints",    "security",
    "approvals",       "timeouts",       "tool_loop_guardrails",
    "tool_budget",     "privacy",        "human_delay",
    "worktree",        "attachments",    "sessions",
    "updates",
};

// Matched case-insensitively with dashes read as underscores, either as the whole key or as a
// suffix after an underscore.
constexpr std::string_view kSecretNames[] = {"api_key", "apikey", "token", "secret", "password"};

// Copied into the own home only when absent there, so the agent's later additions are never
// overwritten.
constexpr std::string_view kMemoryFiles[] = {"MEMORY.md", "USER.md"};

fs::path own_home_of(const UserDirs& dirs) {
  return app_dir(dirs, "hermes");
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_blank(std::string_view line) {
  return trim_ascii(line).empty();
}

// The next line of `text` from `pos`, with its line break when it has one.
std::string_view next_line(std::string_view text, std::size_t pos) {
  std::size_t nl = text.find('\n', pos);
  // E.g. in "a:\nb", pos 0 gives "a:\n" and pos 3 gives "b", which has no break.
  return text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl + 1 - pos);
}

// Only a key at column 0 followed by a colon and then whitespace or the line's end: for "agent",
// "agent:" and "agent: x" match, while "agents:", "agent:x" and "  agent:" do not.
bool starts_section(std::string_view line, std::string_view key) {
  if (line.substr(0, key.size()) != key || line.size() <= key.size() || line[key.size()] != ':')
    return false;
  if (line.size() == key.size() + 1) return true;
  char after = line[key.size() + 1];
  return after == ' ' || after == '\t' || after == '\r' || after == '\n';
}

std::string model_section(const ConnectParams& params) {
  std::string out = "model:\n";
  out += "  default: " + detail::yaml_quote(params.model) + "\n";
  out += "  provider: custom\n";
  // The relay's base URL gets "/v1" appended; both values go through yaml_quote.
  out += "  base_url: " + detail::yaml_quote(std::string(params.base_url) + "/v1") + "\n";
  out += "  key_env: " + std::string(kTokenVar) + "\n";
  return out;
}

}  // namespace

namespace detail {

// The first top-level line for the key plus every following indented line. Blank lines count only
// when an indented line comes after them, so "agent:\n  a: 1\n\nx: 2\n" gives "agent:\n  a: 1\n";
// a comment at column 0 also ends the section.
std::optional<std::string_view> yaml_section(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::string_view line = next_line(text, pos);
    if (starts_section(line, key)) break;
    pos += line.size();
  }
  // A key that never starts a line at column 0 gives nullopt and the section is skipped.
  if (pos >= text.size()) return std::nullopt;

  const std::size_t begin = pos;
  std::size_t end = pos + next_line(text, pos).size();
  for (std::size_t at = end; at < text.size();) {
    std::string_view line = next_line(text, at);
    at += line.size();
    if (is_blank(line)) continue;  // taken in only when an indented line follows
    // The line is not blank here, so it has a first character.
    if (line[0] != ' ' && line[0] != '\t') break;
    end = at;
  }
  return text.substr(begin, end - begin);
}

// E.g. "  # API-Key: 'abc'" loses its indent, "#" and spaces to the key "API-Key", which
// lowercases to "api_key" and matches; "my_token: x" matches by suffix, "tokens: x" does not.
bool is_secret_line(std::string_view line) {
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;

  std::string_view key = line.substr(0, colon);
  while (!key.empty() && (key.front() == '#' || key.front() == '-' || key.front() == ' '))
    key.remove_prefix(1);
  key = trim_ascii(key);
  while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);

  // A key with nothing after the colon, such as a mapping header, is kept; its nested lines are
  // judged one by one.
  if (trim_ascii(line.substr(colon + 1)).empty()) return false;

  std::string name(key);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  for (std::string_view secret : kSecretNames) {
    if (name == secret) return true;
    if (name.size() > secret.size() &&
        name.compare(name.size() - secret.size(), secret.size(), secret) == 0 &&
        name[name.size() - secret.size() - 1] == '_')
      return true;
  }
  return false;
}

// Produces a double-quoted YAML scalar in which no byte can end the line or the string.
std::string yaml_quote(std::string_view text) {
  // Invalid UTF-8 would make the whole file unreadable to the agent.
  const std::string valid = lossy_utf8(text);
  static const char* digits = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 0xF];
    } else if (c == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // C1 controls, NEL among them, which YAML readers may take as a line break.
      const auto d = static_cast<unsigned char>(valid[++i]);
      out += "\\x";
      out += digits[d >> 4];
      out += digits[d & 0xF];
    } else if (c == 0xE2 && i + 2 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(valid[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(valid[i + 2]) == 0xA9)) {
      // The Unicode line and paragraph separators.
      out += static_cast<unsigned char>(valid[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes already written out as the escape.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace detail

fs::path hermes_default_home(const UserDirs& dirs) {
#ifdef _WIN32
  // On Windows the local data folder is preferred when it is known; otherwise, and on every other
  // platform, the dotted folder in the home directory.
  if (dirs.local_data) return *dirs.local_data / "hermes";
#endif
  return dirs.home / ".hermes";
}

std::string hermes_config_text(std::string_view user_config, const ConnectParams& params) {
  std::string out(kHeader);
  // Sections come out in the list's order, not the order they have in the user's file.
  for (std::string_view key : kCopiedSections) {
    auto section = detail::yaml_section(user_config, key);
    if (!section) continue;
    for (std::size_t pos = 0; pos < section->size();) {
      std::string_view line = next_line(*section, pos);
      pos += line.size();
      if (!detail::is_secret_line(line)) out += line;
    }
    // A section at the end of a file without a final line break still ends with one, so the next
    // section starts on its own line.
    if (out.back() != '\n') out += '\n';
  }
  out += model_section(params);
  return out;
}

std::vector<fs::path> HermesAdapter::extra_paths(const UserDirs& dirs) const {
  // Two places an executable may sit below the default home: inside a virtualenv's bin folder or
  // directly in the agent folder.
  const fs::path base = hermes_default_home(dirs) / "hermes-agent";
  return {base / "venv" / "bin" / "hermes", base / "hermes"};
}

Result<LaunchSpec> HermesAdapter::prepare_own_home(const UserDirs& dirs,
                                                   const ConnectParams& params) const {
  const fs::path own = own_home_of(dirs);
  // The user's home is whatever resolve_own_home gives for the variable and the own home, else the
  // platform default.
  const fs::path user = resolve_own_home("HERMES_HOME", own).value_or(hermes_default_home(dirs));

  if (auto r = create_own_home(own); !r) return r.error();
  // The memories folder is made for the owner alone before any memory file is copied into it.
  if (auto r = platform::create_dirs(own / "memories", FileAccess::owner_only); !r)
    return r.error();
  auto text = read_or_empty(user / "config.yaml");
  if (!text) return text.error();
  if (auto r = write_keeping_attributes(own / "config.yaml", hermes_config_text(*text, params)); !r)
    return r.error();
  // The agent reads the relay's token from here; the user's own .env is not read.
  const std::string env_line = std::string(kTokenVar) + "=" + std::string(params.token) + "\n";
  // The token is written owner-only, so the file is private from its creation.
  if (auto r = write_keeping_attributes(own / ".env", env_line, FileAccess::owner_only); !r)
    return r.error();
  if (auto r = sync_optional_file(user / "SOUL.md", own / "SOUL.md"); !r) return r.error();

  // Memories are seeded once: after that they are the own home's, and the agent
  // keeps adding to them there.
  for (std::string_view name : kMemoryFiles) {
    const fs::path target = own / "memories" / name;
    const fs::path source = user / "memories" / name;
    // Seeding happens only when the target is missing and the source is a present file.
    if (path_exists(target) || !is_present_file(source)) continue;
    if (auto r = sync_optional_file(source, target); !r) return r.error();
  }

  LaunchSpec launch;
  launch.env.push_back({"HERMES_HOME", path_text(own)});
  return launch;
}

Result<void> HermesAdapter::clean_up(const UserDirs& dirs) const {
  const fs::path config = hermes_default_home(dirs) / "config.yaml";
  auto text = read_or_empty(config);
  if (!text) return text.error();
  // Everything below runs only when strip_marker_block yields a cleaned text.
  if (auto cleaned = strip_marker_block(*text)) {
    // Copies made before the block went in: those that now equal the cleaned file
    // are redundant.
    const std::string prefix = path_text(config.filename()) + std::string(kBackupInfix);
    std::vector<fs::path> backups;
    std::error_code ec;
    fs::directory_iterator it(config.parent_path(), ec), end;
    // A listing error ends the search quietly with the backups found so far.
    while (!ec && it != end) {
      const fs::path p = it->path();
      if (path_text(p.filename()).starts_with(prefix)) backups.push_back(p);
      it.increment(ec);
    }

    // The cleaned config is written back when it still has content or when backups exist; a config
    // that is empty once cleaned and has no backups is removed.
    if (!cleaned->empty() || !backups.empty()) {
      if (auto r = rewrite_user_file(config, *cleaned); !r) return r;
    } else if (auto r = remove_if_exists(config); !r) {
      return r;
    }
    for (const fs::path& backup : backups) {
      auto bytes = read_bytes(backup);
      // Backups that cannot be read or differ from the cleaned text are left in place.
      if (!bytes || *bytes != *cleaned) continue;
      if (auto r = remove_if_exists(backup); !r) return r;
    }
  }

  const fs::path own = own_home_of(dirs);
  // Only these three files are removed; the memories folder and its files stay.
  for (const char* name : {"config.yaml", ".env", "SOUL.md"}) {
    if (auto r = remove_if_exists(own / name); !r) return r;
  }
  return {};
}

bool HermesAdapter::is_configured(const UserDirs& dirs) const {
  auto text = read_or_empty(hermes_default_home(dirs) / "config.yaml");
  // Either a marker block in the user's config or a config in the own home counts as configured.
  if (text && has_marker_block(*text)) return true;
  return path_exists(own_home_of(dirs) / "config.yaml");
}

}  // namespace corvane
