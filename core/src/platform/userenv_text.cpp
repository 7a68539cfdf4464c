// The text forms of the user environment that both builds test: environment.d
// lines and the Windows command line.
#include <algorithm>

#include "platform/userenv.hpp"

namespace corvane::platform {

namespace {

bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// Reads one assignment starting at `pos`; on success `pos` is just after the line
// break that ends it (a quoted value may span lines).
bool parse_assignment(std::string_view text, std::size_t& pos, EnvLine& out) {
  const std::size_t start = pos;
  std::size_t i = pos;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i >= text.size() || !is_name_start(text[i])) return false;
  const std::size_t name_start = i;
  while (i < text.size() && is_name_char(text[i])) ++i;
  if (i >= text.size() || text[i] != '=') return false;
  std::string name(text.substr(name_start, i - name_start));
  ++i;
  while (i < text.size() && is_blank(text[i])) ++i;

  std::string value;
  std::size_t kept = 0;  // length up to the last character that is not trailing blank
  while (i < text.size() && text[i] != '\n') {
    const char c = text[i];
    if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return false;
      value.append(text.substr(i + 1, close - i - 1));
      kept = value.size();
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < text.size()) {
          const char e = text[i + 1];
          if (e == '"' || e == '\\' || e == '`' || e == '$') {
            value += e;
          } else if (e != '\n') {
            value += d;
            value += e;
          }
          i += 2;
          continue;
        }
        value += d;
        ++i;
      }
      if (!closed) return false;
      kept = value.size();
    } else if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] != '\n') value += text[i + 1];
      kept = value.size();
      i += 2;
    } else {
      value += c;
      if (!is_blank(c)) kept = value.size();
      ++i;
    }
  }
  value.resize(kept);
  out = EnvLine{std::string(text.substr(start, i - start)), std::move(name), std::move(value)};
  pos = i < text.size() ? i + 1 : i;
  return true;
}

}  // namespace

std::vector<EnvLine> parse_env_lines(std::string_view text) {
  std::vector<EnvLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    EnvLine line;
    std::size_t next = pos;
    if (parse_assignment(text, next, line)) {
      lines.push_back(std::move(line));
      pos = next;
      continue;
    }
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(EnvLine{std::string(text.substr(pos, end - pos)), std::nullopt, ""});
    pos = end + 1;
  }
  return lines;
}

std::string env_quote(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '`' || c == '$') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool is_unreadable_env_line(const EnvLine& line) {
  if (line.name) return false;
  std::size_t i = 0;
  while (i < line.raw.size() && (is_blank(line.raw[i]) || line.raw[i] == '\r')) ++i;
  return i < line.raw.size() && line.raw[i] != '#' && line.raw[i] != ';';
}

std::string render_env_lines(const std::vector<EnvLine>& lines) {
  // Nothing is moved: the lines the program does not set keep their text, their
  // order and their neighbours, so none can join another or be split from it.
  std::string out;
  for (const auto& line : lines) {
    if (line.name && line.raw.empty()) {
      out += *line.name;
      out += '=';
      out += env_quote(line.value);
    } else {
      out += line.raw;
    }
    out += '\n';
  }
  return out;
}

bool env_lines_read_back(const std::vector<EnvLine>& lines) {
  const std::vector<EnvLine> read = parse_env_lines(render_env_lines(lines));
  if (read.size() != lines.size()) return false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const EnvLine& want = lines[i];
    const EnvLine& got = read[i];
    if (got.name != want.name) return false;
    if (want.name && got.value != want.value) return false;
    if ((!want.name || !want.raw.empty()) && got.raw != want.raw) return false;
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
