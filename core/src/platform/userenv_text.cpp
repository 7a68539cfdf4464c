// The text forms of the user environment that both builds test: environment.d
// lines and the Windows command line.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/userenv.hpp"

namespace corvane::platform {

namespace {

// The characters systemd's environment-file reader gives a meaning to.
bool is_newline(char c) {
  return c == '\n' || c == '\r';
}
bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || is_newline(c);
}
bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool needs_escape(char c) {
  return c == '"' || c == '\\' || c == '`' || c == '$';
}

bool valid_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), is_name_char);
}

// One value's `$` expansion, the way systemd's environment.d generator does it: $NAME,
// ${NAME}, ${NAME:-default}, ${NAME:+alternative} (nested), "$$" for one "$";
// anything else is kept as it stands. An unknown name gives nothing.
std::string expand(std::string_view s, const EnvLookup& lookup) {
  enum { word, curly, variable, variable_raw, test, default_value, alternate_value };
  int state = word;
  std::string out;
  std::size_t start = 0;  // the first character not yet copied or consumed
  std::size_t name_len = 0;
  std::size_t test_start = 0;
  int nest = 0;
  auto get = [&](std::size_t from, std::size_t len) -> std::optional<std::string> {
    return lookup(s.substr(from, len));
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (state) {
      case word:
        if (c == '$') state = curly;
        break;
      case curly:
        if (c == '{') {
          out.append(s.substr(start, i - 1 - start));
          start = i - 1;
          state = variable;
          ++nest;
        } else if (c == '$') {
          out.append(s.substr(start, i - start));
          start = i + 1;
          state = word;
        } else if (is_name_char(c)) {
          out.append(s.substr(start, i - 1 - start));
          start = i - 1;
          state = variable_raw;
        } else {
          state = word;
        }
        break;
      case variable:
        if (c == '}') {
          if (auto v = get(start + 2, i - start - 2)) out += *v;
          start = i + 1;
          state = word;
          --nest;
        } else if (c == ':') {
          name_len = i - start - 2;
          state = test;
        }
        break;
      case test:
        if (c == '-') {
          state = default_value;
        } else if (c == '+') {
          state = alternate_value;
        } else {
          state = word;
          break;
        }
        test_start = i + 1;
        break;
      case default_value:
      case alternate_value:
        if (c == '{') {
          ++nest;
          break;
        }
        if (c != '}') break;
        if (--nest == 0) {
          std::optional<std::string> v = get(start + 2, name_len);
          const std::string_view inner = s.substr(test_start, i - test_start);
          if (v && state == alternate_value) {
            v = expand(inner, lookup);
          } else if (!v && state == default_value) {
            v = expand(inner, lookup);
          }
          if (v) out += *v;
          start = i + 1;
          state = word;
        }
        break;
      case variable_raw:
        if (!is_name_char(c)) {
          if (auto v = get(start + 1, i - start - 1)) out += *v;
          start = i;
          --i;  // this character is read again as text
          state = word;
        }
        break;
    }
  }
  if (state == variable_raw) {
    if (auto v = get(start + 1, s.size() - start - 1)) out += *v;
  } else {
    out.append(s.substr(start));
  }
  return out;
}

}  // namespace

std::optional<std::string> process_env_lookup(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

std::vector<EnvLine> parse_env_lines(std::string_view text, const EnvLookup& outside) {
  // systemd's reader, character by character; a piece of the file ends where a line
  // break brings it back to looking for a name, so every piece is one assignment (or
  // none) and the pieces together are the file, byte for byte.
  enum { pre_key, key, pre_value, value, value_escape, single_quote, double_quote,
         double_quote_escape, comment, comment_escape };
  std::vector<EnvLine> lines;
  std::map<std::string, std::string, std::less<>> seen;  // assignments so far
  const EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (auto it = seen.find(name); it != seen.end()) return it->second;
    return outside ? outside(name) : std::nullopt;
  };

  int state = pre_key;
  std::size_t begin = 0;
  std::string k, v;
  bool has_value = false;  // systemd ignores an assignment that never got a character
  std::size_t key_ws = std::string::npos, value_ws = std::string::npos;
  std::optional<std::pair<std::string, std::string>> pushed;

  auto push = [&](bool chomp) {
    if (key_ws != std::string::npos) k.resize(key_ws);
    if (chomp && value_ws != std::string::npos) v.resize(value_ws);
    if (has_value) pushed.emplace(k, v);
    k.clear();
    v.clear();
    has_value = false;
  };
  auto end_piece = [&](std::size_t end) {
    EnvLine line{std::string(text.substr(begin, end - begin)), std::nullopt, ""};
    if (pushed && valid_name(pushed->first) && is_valid_utf8(pushed->second)) {
      std::string expanded = expand(pushed->second, lookup);
      // A value that is not UTF-8 is one systemd does not take (252's generator even
      // stops on it); it counts as no assignment.
      if (is_valid_utf8(expanded)) {
        line.name = pushed->first;
        line.value = std::move(expanded);
        seen.insert_or_assign(*line.name, line.value);
      }
    }
    pushed.reset();
    lines.push_back(std::move(line));
    begin = end;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case pre_key:
        if (c == '#' || c == ';') {
          state = comment;
        } else if (!is_whitespace(c)) {
          state = key;
          key_ws = std::string::npos;
          k += c;
        }
        break;
      case key:
        if (is_newline(c)) {
          state = pre_key;
          k.clear();
        } else if (c == '=') {
          state = pre_value;
          value_ws = std::string::npos;
        } else {
          if (!is_whitespace(c))
            key_ws = std::string::npos;
          else if (key_ws == std::string::npos)
            key_ws = k.size();
          k += c;
        }
        break;
      case pre_value:
        if (is_newline(c)) {
          state = pre_key;
          push(false);
        } else if (c == '\'') {
          state = single_quote;
        } else if (c == '"') {
          state = double_quote;
        } else if (c == '\\') {
          state = value_escape;
        } else if (!is_whitespace(c)) {
          state = value;
          v += c;
          has_value = true;
        }
        break;
      case value:
        if (is_newline(c)) {
          state = pre_key;
          push(true);
        } else if (c == '\\') {
          state = value_escape;
          value_ws = std::string::npos;
        } else {
          if (!is_whitespace(c))
            value_ws = std::string::npos;
          else if (value_ws == std::string::npos)
            value_ws = v.size();
          v += c;
          has_value = true;
        }
        break;
      case value_escape:
        state = value;
        if (!is_newline(c)) {
          v += c;
          has_value = true;
        }
        break;
      case single_quote:
        if (c == '\'') {
          state = pre_value;
        } else {
          v += c;
          has_value = true;
        }
        break;
      case double_quote:
        if (c == '"') {
          state = pre_value;
        } else if (c == '\\') {
          state = double_quote_escape;
        } else {
          v += c;
          has_value = true;
        }
        break;
      case double_quote_escape:
        state = double_quote;
        if (needs_escape(c)) {
          v += c;
          has_value = true;
        } else if (c != '\n') {
          v += '\\';
          v += c;
          has_value = true;
        }
        break;
      case comment:
        if (c == '\\') {
          state = comment_escape;
        } else if (is_newline(c)) {
          state = pre_key;
        }
        break;
      case comment_escape:
        // systemd 252 takes the next character, a line break too, as part of the
        // comment: a comment that ends in a backslash goes on over the next line.
        state = comment;
        break;
    }
    if (state == pre_key && is_newline(c)) end_piece(i + 1);
  }
  if (state == pre_value || state == value || state == value_escape || state == single_quote ||
      state == double_quote || state == double_quote_escape) {
    push(state == value);
  }
  if (begin < text.size()) end_piece(text.size());
  return lines;
}

std::vector<EnvLine> parse_env_lines(std::string_view text) {
  return parse_env_lines(text, process_env_lookup);
}

std::string env_quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '$') {
      out += "$$";  // "\$" would still be expanded
      continue;
    }
    if (c == '"' || c == '\\' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string render_env_lines(const std::vector<EnvLine>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (line.name && line.raw.empty()) {
      // A line of the program's own goes on a line of its own.
      if (!out.empty() && !is_newline(out.back())) out += '\n';
      out += *line.name;
      out += '=';
      out += env_quote(line.value);
      out += '\n';
    } else {
      out += line.raw;
    }
  }
  return out;
}

bool env_lines_read_back(const std::vector<EnvLine>& lines, const EnvLookup& outside) {
  const std::vector<EnvLine> read = parse_env_lines(render_env_lines(lines), outside);
  if (read.size() != lines.size()) return false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const EnvLine& want = lines[i];
    const EnvLine& got = read[i];
    if (got.name != want.name) return false;
    if (want.name && got.value != want.value) return false;
    // The text as it stood, or with the one line break that a line after it needs.
    if (!want.raw.empty() && got.raw != want.raw && got.raw != want.raw + "\n") return false;
  }
  return true;
}

std::string windows_command_line(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += arg;
      continue;
    }
    out += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // Backslashes before a quote are doubled and the quote itself escaped.
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    // Backslashes before the closing quote are doubled so it stays a closing quote.
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

}  // namespace corvane::platform
