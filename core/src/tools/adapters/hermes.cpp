#include "tools/adapters/hermes.hpp"

#include <algorithm>
#include <system_error>

#include "platform/files.hpp"
#include "tools/adapters/toolfiles.hpp"
#include "tools/adapters/yaml_outline.hpp"
#include "tools/adapters/yaml_scalar.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader =
    "# Written by Corvane Connect for terminals it set up (HERMES_HOME). Your own Hermes home "
    "is not changed.\n"
    "# Connect rewrites this file; edit your own config instead.\n";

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

constexpr std::string_view kSecretNames[] = {"api_key", "apikey", "token", "secret", "password"};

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

// Length of the YAML line break at text[i], 0 when there is none there. YAML breaks
// lines at LF, CR LF and a lone CR, and YAML 1.1 readers (the agent's among them)
// also at NEL, U+2028 and U+2029; a line the agent reads as two must be two here.
std::size_t line_break_at(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  if (at(0) == '\n') return 1;
  if (at(0) == '\r') return at(1) == '\n' ? 2 : 1;
  if (at(0) == 0xC2 && at(1) == 0x85) return 2;
  if (at(0) == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return 3;
  return 0;
}

// One line of the user's file: its text without and with its line break.
struct Line {
  std::string_view text;
  std::string_view whole;
};

// The line of `text` that starts at `pos`.
Line line_at(std::string_view text, std::size_t pos) {
  for (std::size_t i = pos; i < text.size(); ++i) {
    if (std::size_t n = line_break_at(text, i)) {
      return {text.substr(pos, i - pos), text.substr(pos, i + n - pos)};
    }
  }
  return {text.substr(pos), text.substr(pos)};
}

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    lines.push_back(line_at(text, pos));
    pos += lines.back().whole.size();
  }
  return lines;
}

bool is_indent(char c) {
  return c == ' ' || c == '\t';
}

std::size_t indent_of(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_indent(line[i])) ++i;
  return i;
}

bool starts_section(std::string_view line, std::string_view key) {
  if (line.substr(0, key.size()) != key || line.size() <= key.size() || line[key.size()] != ':')
    return false;
  return line.size() == key.size() + 1 || is_indent(line[key.size() + 1]);
}

// A block sequence entry ("- x", or "-" alone) in the line's first column.
bool is_first_column_item(std::string_view line) {
  return !line.empty() && line[0] == '-' && (line.size() == 1 || is_indent(line[1]));
}

// The start of a line's entry: where its key stands (after any "- " of sequence
// entries) and what follows the key's ":" (or the entry's whole content when it
// has no key).
struct EntryHead {
  bool comment = false;    // nothing but a comment
  std::size_t parent = 0;  // lines indented further belong to this entry
  bool has_key = false;
  std::size_t key_column = 0;  // where the key (or the content) starts
  std::string_view key;        // as written, quotes included
  std::string_view value;      // trimmed
};

// The position just after the quoted text that opens at line[i], or npos when the
// quote stays open to the end of the line.
std::size_t quoted_end(std::string_view line, std::size_t i) {
  const char q = line[i];
  for (std::size_t k = i + 1; k < line.size(); ++k) {
    if (q == '"' && line[k] == '\\') {
      ++k;
    } else if (line[k] == q) {
      if (q == '\'' && k + 1 < line.size() && line[k + 1] == '\'') {
        ++k;
        continue;
      }
      return k + 1;
    }
  }
  return std::string_view::npos;
}

EntryHead entry_head(std::string_view line) {
  EntryHead head;
  std::size_t i = indent_of(line);
  head.parent = i;
  while (i < line.size() && line[i] == '-' && (i + 1 == line.size() || is_indent(line[i + 1]))) {
    head.parent = i;
    ++i;
    while (i < line.size() && is_indent(line[i])) ++i;
  }
  head.key_column = i;
  if (i < line.size() && line[i] == '#') {
    head.comment = true;
    return head;
  }
  std::size_t colon = std::string_view::npos;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
    // A quoted key, or a quoted value of an entry without a key.
    std::size_t after = quoted_end(line, i);
    if (after != std::string_view::npos) {
      while (after < line.size() && is_indent(line[after])) ++after;
      if (after < line.size() && line[after] == ':' &&
          (after + 1 == line.size() || is_indent(line[after + 1])))
        colon = after;
    }
  } else {
    for (std::size_t k = i; k < line.size(); ++k) {
      if (line[k] == ':' && (k + 1 == line.size() || is_indent(line[k + 1]))) {
        colon = k;
        break;
      }
    }
  }
  if (colon != std::string_view::npos) {
    head.has_key = true;
    head.parent = head.key_column;
    head.key = trim_ascii(line.substr(i, colon - i));
    head.value = trim_ascii(line.substr(colon + 1));
  } else {
    head.value = trim_ascii(line.substr(i));
  }
  return head;
}

// "|" or ">" with optional indentation and chomping indicators and a comment.
bool is_block_scalar_header(std::string_view value) {
  if (value.empty() || (value[0] != '|' && value[0] != '>')) return false;
  std::size_t i = 1;
  while (i < value.size() &&
         (value[i] == '+' || value[i] == '-' || (value[i] >= '0' && value[i] <= '9')))
    ++i;
  while (i < value.size() && is_indent(value[i])) ++i;
  return i == value.size() || (value[i] == '#' && is_indent(value[i - 1]));
}

// The end (one past the last line) of the lines from `first` + 1 on that are
// indented further than `parent`; blank lines count only where such a line follows.
std::size_t indented_end(const std::vector<Line>& lines, std::size_t first, std::size_t parent) {
  std::size_t end = first + 1;
  for (std::size_t k = first + 1; k < lines.size(); ++k) {
    if (is_blank(lines[k].text)) continue;
    if (indent_of(lines[k].text) <= parent) break;
    end = k + 1;
  }
  return end;
}

bool is_flow_indicator(char c) {
  return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

// A value without the node properties in front of it (a tag "!..." and an anchor
// "&..."): what follows them decides how far the value goes.
std::string_view without_properties(std::string_view value) {
  while (!value.empty() && (value[0] == '!' || value[0] == '&')) {
    std::size_t i = 0;
    while (i < value.size() && !is_indent(value[i])) ++i;
    while (i < value.size() && is_indent(value[i])) ++i;
    value.remove_prefix(i);
  }
  return value;
}

// One past the line on which the quoted scalar that opens at `value` (a view into
// lines[first].text) closes, across line breaks (an escaped break included); the
// end of the text when it never closes (and then `*open` is set).
std::size_t quoted_value_end(const std::vector<Line>& lines, std::size_t first,
                             std::string_view value, bool* open = nullptr) {
  const char q = value[0];
  for (std::size_t k = first; k < lines.size(); ++k) {
    const std::string_view text = k == first ? value.substr(1) : lines[k].text;
    for (std::size_t c = 0; c < text.size(); ++c) {
      if (q == '"' && text[c] == '\\') {
        ++c;
      } else if (text[c] == q) {
        if (q == '\'' && c + 1 < text.size() && text[c + 1] == '\'') {
          ++c;
          continue;
        }
        return k + 1;
      }
    }
  }
  if (open) *open = true;
  return lines.size();
}

// One past the line on which the flow collection that opens at `value` (a view into
// lines[first].text) closes; the end of the text when it never closes. Inside it,
// brackets in quoted scalars and comments do not count, and a quote opens a
// scalar only where a scalar can start (not in "it's"). `*open` is set when it
// never closes.
std::size_t flow_end(const std::vector<Line>& lines, std::size_t first, std::string_view value,
                     bool* open = nullptr) {
  std::size_t depth = 0;
  char quote = 0;          // the quote of the scalar we are in
  bool node_start = true;  // a node may start here
  bool plain = false;      // inside a plain scalar
  for (std::size_t k = first; k < lines.size(); ++k) {
    const std::string_view text = lines[k].text;
    std::size_t c =
        k == first ? static_cast<std::size_t>(value.data() - lines[first].text.data()) : 0;
    bool after_space = true;  // a line break counts as white space
    for (; c < text.size(); ++c) {
      const char ch = text[c];
      if (quote) {
        if (quote == '"' && ch == '\\') {
          ++c;
        } else if (ch == quote) {
          if (quote == '\'' && c + 1 < text.size() && text[c + 1] == '\'') {
            ++c;
          } else {
            quote = 0;
          }
        }
        continue;
      }
      if (is_indent(ch)) {
        after_space = true;
        continue;
      }
      if (ch == '#' && after_space) break;  // a comment, to the end of the line
      after_space = false;
      if (ch == '[' || ch == '{') {
        ++depth;
        node_start = true;
        plain = false;
      } else if (ch == ']' || ch == '}') {
        if (depth <= 1) return k + 1;
        --depth;
        node_start = plain = false;
      } else if (ch == ',') {
        node_start = true;
        plain = false;
      } else if (ch == ':' && (!plain || c + 1 == text.size() || is_indent(text[c + 1]) ||
                               is_flow_indicator(text[c + 1]))) {
        node_start = true;
        plain = false;
      } else if (node_start && (ch == '"' || ch == '\'')) {
        quote = ch;
        node_start = false;
      } else if (node_start && (ch == '!' || ch == '&')) {
        // A tag or an anchor: a node still starts after it.
        while (c + 1 < text.size() && !is_indent(text[c + 1]) && !is_flow_indicator(text[c + 1]))
          ++c;
      } else if (node_start && ch == '?') {
        // An explicit key: its key follows.
      } else {
        node_start = false;
        plain = true;
      }
    }
  }
  if (open) *open = true;
  return lines.size();
}

// The end of the entry that starts at lines[first]: the line itself, and the lines
// that are the inside of its value when that value is quoted across lines, a flow
// collection across lines or a block scalar. Those lines start nothing of their
// own, whatever their column.
// `*open` is set when a quoted or flow value never closes.
std::size_t value_end(const std::vector<Line>& lines, std::size_t first, const EntryHead& head,
                      bool* open = nullptr) {
  if (head.comment) return first + 1;
  const std::string_view value = without_properties(head.value);
  if (value.empty()) return first + 1;
  if (is_block_scalar_header(value)) return indented_end(lines, first, head.parent);
  if (value[0] == '[' || value[0] == '{') return flow_end(lines, first, value, open);
  if (value[0] == '"' || value[0] == '\'') return quoted_value_end(lines, first, value, open);
  return first + 1;
}

// Whether the entry's value is a plain scalar. Such a value goes on over the lines
// indented further than its key: they are text in it (or not YAML at all), and
// start no value of their own, whatever quote or bracket they begin with.
bool has_plain_value(const EntryHead& head) {
  if (head.comment) return false;
  const std::string_view value = without_properties(head.value);
  if (value.empty() || value[0] == '#') return false;
  return value[0] != '"' && value[0] != '\'' && value[0] != '[' && value[0] != '{' &&
         !is_block_scalar_header(value);
}

// Whether a plain scalar starts the text: no indicator of another node stands first
// ("?", ":" and "-" are indicators only before a space).
bool starts_plain(std::string_view v) {
  if (v.empty()) return false;
  if (v[0] == '?' || v[0] == ':' || v[0] == '-') return v.size() > 1 && !is_indent(v[1]);
  return std::string_view("[]{},#&*!|>'\"%@`").find(v[0]) == std::string_view::npos;
}

// The end of the entry that starts at lines[first], a plain value's further lines
// included.
std::size_t entry_end(const std::vector<Line>& lines, std::size_t first, const EntryHead& head) {
  if (has_plain_value(head)) return indented_end(lines, first, head.parent);
  const std::string_view own = without_properties(head.value);
  if (!head.comment && head.has_key && (own.empty() || own[0] == '#')) {
    // A key whose value is plain text on the lines below: all of them, indented
    // further than the key, are that text, whatever they begin with.
    for (std::size_t k = first + 1; k < lines.size(); ++k) {
      if (is_blank(lines[k].text)) continue;
      const EntryHead next = entry_head(lines[k].text);
      if (next.comment) continue;
      if (indent_of(lines[k].text) > head.parent && !next.has_key &&
          next.key_column == indent_of(lines[k].text) && starts_plain(next.value))
        return indented_end(lines, first, head.parent);
      break;
    }
  }
  return value_end(lines, first, head);
}

std::string_view unquoted(std::string_view key) {
  while (!key.empty() && (key.front() == '"' || key.front() == '\'')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == '"' || key.back() == '\'')) key.remove_suffix(1);
  return key;
}

// Whether a key names a secret: api_key, token, ... or ending in "_" and one of them,
// letter case and "-" for "_" aside.
bool is_secret_name(std::string_view key) {
  std::string name(trim_ascii(key));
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

// Whether the line holds a block sequence entry ("- ...") at column `column`.
bool is_item_at(std::string_view line, std::size_t column) {
  return column < line.size() && line[column] == '-' &&
         (column + 1 == line.size() || is_indent(line[column + 1]));
}

// The end of the value of an entry with a key, whose own lines end at `end`: YAML takes into it,
// past comments and blank lines, every line indented further than the key, and, when nothing stands
// after the key's ":", a list at the key's own column. nullopt where the line rule cannot tell
// where the value ends (a tab in the indentation, where YAML counts no columns).
std::optional<std::size_t> value_lines_end(const std::vector<Line>& lines, const EntryHead& head,
                                           std::size_t end) {
  const std::string_view own = without_properties(head.value);
  const bool nothing_after = own.empty() || own[0] == '#';
  for (std::size_t k = end; k < lines.size();) {
    const std::string_view text = lines[k].text;
    const EntryHead h = entry_head(text);
    if (is_blank(text) || h.comment) {
      ++k;
      continue;
    }
    const std::size_t indent = indent_of(text);
    if (indent <= head.parent &&
        !(nothing_after && indent == head.parent && is_item_at(text, indent)))
      break;
    if (text.substr(0, indent).find('\t') != std::string_view::npos) return std::nullopt;
    k = std::max(entry_end(lines, k, h), k + 1);
    end = k;
  }
  return end;
}

// A plain value as YAML folds its lines (each trimmed, one line break between two
// of them read as a space, blank lines as line breaks), to see what the agent's
// reader makes of it.
class PlainText {
 public:
  explicit PlainText(const EntryHead& head) {
    std::string_view v = head.value;
    while (!v.empty() && (v[0] == '!' || v[0] == '&')) {
      tagged_ = tagged_ || v[0] == '!';
      while (!v.empty() && !is_indent(v[0])) v.remove_prefix(1);
      v = trim_ascii(v);
    }
    if (!v.empty() && v[0] == '#') v = {};  // a comment: the text starts below
    for (std::size_t k = 1; k < v.size(); ++k) {
      if (v[k] == '#' && is_indent(v[k - 1])) {
        v = trim_ascii(v.substr(0, k));
        break;
      }
    }
    text_ = v;
  }
  void add_line(std::string_view line) {
    const std::string_view t = trim_ascii(line);
    if (t.empty()) {
      ++breaks_;
      return;
    }
    if (!text_.empty()) text_ += breaks_ ? std::string(breaks_, '\n') : std::string(" ");
    text_ += t;
    breaks_ = 0;
  }
  bool empty() const { return text_.empty(); }
  // A tagged value is judged with its tag, where the tag is judged.
  bool readable() const {
    if (tagged_) return true;
    const std::string_view tag = detail::yaml_implicit_tag(text_);
    return tag != "merge" && tag != "value" && tag != "yaml" &&
           detail::yaml_scalar_constructs(tag, text_);
  }

 private:
  std::string text_;
  std::size_t breaks_ = 0;
  bool tagged_ = false;
};

// The lines of a section that are copied: each entry is kept or dropped whole, so
// the inside of a value that spans lines goes with its key, and a secret's value
// never stays behind when its key line goes. nullopt when a line has to go whose
// value the line rule cannot follow: the section is then not copied.
std::optional<std::string> copied_lines_once(std::string_view section) {
  const std::vector<Line> lines = split_lines(section);
  std::string out;
  for (std::size_t i = 0; i < lines.size();) {
    const Line& line = lines[i];
    if (is_blank(line.text)) {
      out += line.whole;
      ++i;
      continue;
    }
    const EntryHead head = entry_head(line.text);
    std::size_t end = value_end(lines, i, head);
    // The key as YAML reads it, too: "a:b_token: x" sets "a:b_token".
    bool drop = detail::is_secret_line(line.text) ||
                (!head.comment && head.has_key && !head.value.empty() &&
                 is_secret_name(unquoted(head.key)));
    if (!head.comment && head.has_key && (drop || is_secret_name(unquoted(head.key)))) {
      // A secret's value is whatever YAML makes of the lines after its key: lines
      // indented further (a comment between them or not) and a list at its column.
      const std::optional<std::size_t> value = value_lines_end(lines, head, end);
      if (!value) return std::nullopt;
      if (*value > end) drop = true;
      end = std::max(end, *value);
    } else if (drop && !head.comment && !head.has_key && head.key_column == indent_of(line.text)) {
      // A line of a longer text that looks like a secret: it would leave the rest
      // of that text behind (a quote it opens, say), which the line rule cannot
      // follow.
      return std::nullopt;
    }
    if (drop && !head.comment && head.key_column > indent_of(line.text)) {
      // The line starts a list item: the item goes whole, or its other lines would
      // stand without it (as keys of the list's owner, or as text).
      end = std::max(end, indented_end(lines, i, indent_of(line.text)));
    }
    if (drop) {
      i = end;
      continue;
    }
    for (std::size_t k = i; k < end; ++k) out += lines[k].whole;
    // A plain value's further lines are text, each judged on its own. What is left
    // of the text once a line has gone must still be a value the agent can read:
    // "d: 2024-02-30" whose further line went is a date, and no real one.
    const std::size_t text_end = entry_end(lines, i, head);
    PlainText text(head);
    bool cut = false;
    for (i = end; i < text_end; ++i) {
      if (detail::is_secret_line(lines[i].text)) {
        // The text's first line: what follows would start the text instead (a quote
        // it opens, say), which the line rule cannot follow.
        if (text.empty() && !is_blank(lines[i].text)) return std::nullopt;
        cut = true;
      } else {
        out += lines[i].whole;
        text.add_line(lines[i].text);
      }
    }
    if (cut && !text.readable()) return std::nullopt;
  }
  return out;
}

// The copied lines, judged again until nothing more goes: once a line has gone, the
// lines after it may have become the value of a key above it (a secret's key with
// nothing after it, say), which the copy must not set either.
std::optional<std::string> copied_lines(std::string_view section) {
  std::optional<std::string> copy = copied_lines_once(section);
  while (copy) {
    std::optional<std::string> again = copied_lines_once(*copy);
    if (!again || *again == *copy) return again;
    copy = std::move(again);
  }
  return copy;
}

std::string model_section(const ConnectParams& params) {
  std::string out = "model:\n";
  out += "  default: " + detail::yaml_quote(params.model) + "\n";
  out += "  provider: custom\n";
  out += "  base_url: " + detail::yaml_quote(std::string(params.base_url) + "/v1") + "\n";
  out += "  key_env: " + std::string(kTokenVar) + "\n";
  return out;
}

}  // namespace

namespace detail {

std::optional<std::string_view> yaml_section(std::string_view text, std::string_view key) {
  const std::vector<Line> lines = split_lines(text);
  // Entry by entry, so that the lines inside another entry's quoted, flow or block
  // value are passed over: they are that value, even in the first column. A key
  // given twice is read by the agent from its last occurrence.
  std::optional<std::size_t> found;
  for (std::size_t k = 0; k < lines.size();) {
    const Line& line = lines[k];
    if (is_blank(line.text)) {
      ++k;
      continue;
    }
    if (starts_section(line.text, key)) found = k;
    k = entry_end(lines, k, entry_head(line.text));
  }
  if (!found) return std::nullopt;
  const std::size_t first = *found;

  // The key's own value first: it may go on over lines in any column.
  std::size_t end = entry_end(lines, first, entry_head(lines[first].text));
  // A key without a value on its line may hold a list written in the first column
  // ("toolsets:" then "- web"), as common YAML writers do by default; its entries,
  // with their indented lines, belong to the section. Once an indented line other
  // than a comment has come first, the key holds something else.
  const std::string_view inline_value = trim_ascii(lines[first].text.substr(key.size() + 1));
  bool list_possible = end == first + 1 && (inline_value.empty() || inline_value[0] == '#');
  bool in_list = false;
  for (std::size_t k = end; k < lines.size();) {
    const Line& line = lines[k];
    if (is_blank(line.text)) {  // taken in only when a later line extends the section
      ++k;
      continue;
    }
    if (is_indent(line.text[0])) {
      if (!in_list && line.text[indent_of(line.text)] != '#') list_possible = false;
    } else if (list_possible && is_first_column_item(line.text)) {
      in_list = true;
    } else {
      break;
    }
    k = entry_end(lines, k, entry_head(line.text));
    end = k;
  }
  const auto offset = [&](std::string_view part) {
    return static_cast<std::size_t>(part.data() - text.data());
  };
  const std::size_t begin = offset(lines[first].whole);
  return text.substr(begin, offset(lines[end - 1].whole) + lines[end - 1].whole.size() - begin);
}

bool is_secret_line(std::string_view line) {
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;

  std::string_view key = line.substr(0, colon);
  while (!key.empty() && (key.front() == '#' || key.front() == '-' || key.front() == ' '))
    key.remove_prefix(1);
  key = unquoted(trim_ascii(key));

  if (trim_ascii(line.substr(colon + 1)).empty()) return false;
  return is_secret_name(key);
}

bool holds_unjudged_form(std::string_view section) {
  const std::vector<Line> lines = split_lines(section);
  const auto unjudged_node = [](std::string_view node) {
    return !node.empty() &&
           (node[0] == '{' || node[0] == '[' || node[0] == '!' || node[0] == '&' || node[0] == '*');
  };
  for (std::size_t i = 0; i < lines.size();) {
    if (is_blank(lines[i].text)) {
      ++i;
      continue;
    }
    const EntryHead head = entry_head(lines[i].text);
    // A quote or flow collection that never closes takes in what follows the
    // section, the model section included.
    bool open = false;
    value_end(lines, i, head, &open);
    if (open) return true;
    if (!head.comment) {
      const std::string_view rest = lines[i].text.substr(head.key_column);
      // "? key" and ": value" of an explicit key.
      if (!rest.empty() && (rest[0] == '?' || rest[0] == ':') &&
          (rest.size() == 1 || is_indent(rest[1])))
        return true;
      if (head.has_key && !head.key.empty() &&
          (head.key[0] == '"' || head.key[0] == '\'' || unjudged_node(head.key)))
        return true;
      if (unjudged_node(head.value)) return true;
    }
    // The inside of a quoted, block or plain value is text, not YAML structure.
    i = entry_end(lines, i, head);
  }
  return false;
}

namespace {

bool sets_secret(const YamlOutline& outline) {
  return std::any_of(outline.valued_keys.begin(), outline.valued_keys.end(),
                     [](const std::string& key) { return is_secret_name(key); });
}

bool same_keys(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace

void drop_unsafe_sections(std::string_view header, std::vector<CopiedSection>& sections,
                          std::string_view model) {
  YamlOutline probe;
  if (read_yaml_outline("", probe) == YamlRead::no_parser) {
    // Without a parser to check the copy, only what the line rule can judge is
    // copied.
    std::erase_if(sections,
                  [](const CopiedSection& section) { return holds_unjudged_form(section.text); });
    return;
  }

  // Each section is tried on the file as it stands with the sections kept so far and
  // the model section after it: what matters is how the whole file reads. A section
  // that cannot be read there cannot be checked, and is not copied.
  std::string kept(header);
  std::vector<std::string> kept_keys{"model"};
  std::vector<CopiedSection> out;
  for (auto& section : sections) {
    YamlOutline outline;
    if (read_yaml_outline(kept + section.text + std::string(model), outline) != YamlRead::parsed)
      continue;
    // The file must hold the copied sections and the model section as its keys and
    // nothing else: a section that swallowed the model section or made keys of its
    // own lines is no copy of the user's section.
    std::vector<std::string> expected = kept_keys;
    expected.emplace_back(section.key);
    if (!outline.complete || sets_secret(outline) || !same_keys(outline.top_keys, expected))
      continue;
    kept += section.text;
    kept_keys.emplace_back(section.key);
    out.push_back(std::move(section));
  }
  sections = std::move(out);
}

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
      i += 2;
    } else if (c == 0xEF && i + 2 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) == 0xBF &&
               (static_cast<unsigned char>(valid[i + 2]) == 0xBE ||
                static_cast<unsigned char>(valid[i + 2]) == 0xBF)) {
      // U+FFFE and U+FFFF, which YAML does not allow to stand in the file as they are.
      out += static_cast<unsigned char>(valid[i + 2]) == 0xBE ? "\\uFFFE" : "\\uFFFF";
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
  if (dirs.local_data) return *dirs.local_data / "hermes";
#endif
  return dirs.home / ".hermes";
}

std::string hermes_config_text(std::string_view user_config, const ConnectParams& params) {
  std::vector<detail::CopiedSection> sections;
  for (std::string_view key : kCopiedSections) {
    auto section = detail::yaml_section(user_config, key);
    if (!section) continue;
    std::optional<std::string> copy = copied_lines(*section);
    if (!copy || copy->empty()) continue;
    std::string text = std::move(*copy);
    if (text.back() != '\n') text += '\n';
    sections.push_back({key, std::move(text)});
  }
  const std::string model = model_section(params);
  detail::drop_unsafe_sections(kHeader, sections, model);
  std::string out(kHeader);
  for (const auto& section : sections) out += section.text;
  out += model;
  return out;
}

std::vector<fs::path> HermesAdapter::extra_paths(const UserDirs& dirs) const {
  const fs::path base = hermes_default_home(dirs) / "hermes-agent";
  return {base / "venv" / "bin" / "hermes", base / "hermes"};
}

Result<LaunchSpec> HermesAdapter::prepare_own_home(const UserDirs& dirs,
                                                   const ConnectParams& params) const {
  const fs::path own = own_home_of(dirs);
  const fs::path user = resolve_own_home("HERMES_HOME", own).value_or(hermes_default_home(dirs));

  if (auto r = create_own_home(own); !r) return r.error();
  if (auto r = platform::create_dirs(own / "memories", FileAccess::owner_only); !r)
    return r.error();
  auto text = read_or_empty(user / "config.yaml");
  if (!text) return text.error();
  if (auto r = write_keeping_attributes(own / "config.yaml", hermes_config_text(*text, params)); !r)
    return r.error();
  // The agent reads the relay's token from here; the user's own .env is not read.
  const std::string env_line = std::string(kTokenVar) + "=" + std::string(params.token) + "\n";
  if (auto r = write_keeping_attributes(own / ".env", env_line, FileAccess::owner_only); !r)
    return r.error();
  if (auto r = sync_optional_file(user / "SOUL.md", own / "SOUL.md"); !r) return r.error();

  // Memories are seeded once: after that they are the own home's, and the agent
  // keeps adding to them there.
  for (std::string_view name : kMemoryFiles) {
    const fs::path target = own / "memories" / name;
    const fs::path source = user / "memories" / name;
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
  if (auto cleaned = strip_marker_block(*text)) {
    // Copies made before the block went in: those that now equal the cleaned file
    // are redundant.
    const std::string prefix = path_text(config.filename()) + std::string(kBackupInfix);
    std::vector<fs::path> backups;
    for (const fs::path& p : list_folder(config.parent_path())) {
      if (path_text(p.filename()).starts_with(prefix)) backups.push_back(p);
    }

    if (!cleaned->empty() || !backups.empty()) {
      if (auto r = rewrite_user_file(config, *cleaned); !r) return r;
    } else if (auto r = remove_if_exists(config); !r) {
      return r;
    }
    for (const fs::path& backup : backups) {
      auto bytes = read_bytes(backup);
      if (!bytes || *bytes != *cleaned) continue;
      if (auto r = remove_if_exists(backup); !r) return r;
    }
  }

  const fs::path own = own_home_of(dirs);
  for (const char* name : {"config.yaml", ".env", "SOUL.md"}) {
    if (auto r = remove_if_exists(own / name); !r) return r;
  }
  return {};
}

bool HermesAdapter::is_configured(const UserDirs& dirs) const {
  auto text = read_or_empty(hermes_default_home(dirs) / "config.yaml");
  if (text && has_marker_block(*text)) return true;
  return path_exists(own_home_of(dirs) / "config.yaml");
}

}  // namespace corvane
