#include "shared/toml_doc.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>

namespace corvane {

namespace detail {
namespace {

// One statement of a TOML document as the splitter sees it.
struct RawStmt {
  enum class Type { blank, comment, keyval, header };
  Type type = Type::blank;
  std::size_t begin = 0;
  std::size_t end = 0;  // just after the line break that ends the statement
  std::vector<std::string> path;
  bool array = false;
  bool inline_table = false;
};

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point of the UTF-8 sequence at s[i] and its length; length 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::pair<std::uint32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  const unsigned lead = b(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t n = 0;
  std::uint32_t cp = 0, min = 0;
  if ((lead & 0xE0) == 0xC0) {
    n = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  for (std::size_t k = 1; k < n; ++k) {
    if (!cont(k)) return {0, 0};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

void append_escape(std::string& out, std::uint32_t cp) {
  static const char* digits = "0123456789ABCDEF";
  const int width = cp > 0xFFFF ? 8 : 4;
  out += width == 8 ? "\\U" : "\\u";
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out += digits[(cp >> shift) & 0xF];
}

// The text that toml++ is given to judge a document: the same document in ASCII.
//
// toml++ 3.3 is not safe on every text. Where it looks for white space (between
// tokens, after a value, after a line-ending backslash in a multi-line string) a
// character from U+00A1 to U+0499 falls into a branch it marks unreachable, and a
// control character in a key breaks what its parser assumes; what happens then
// depends on how the compiler laid out the code. TOML allows characters beyond
// ASCII only inside strings and comments, and control characters (tab and line
// breaks aside) nowhere. So a text with either anywhere else is refused here, and
// in the copy every such character in a string becomes an escape of the same
// character (a literal string becomes the basic string of the same value) and in a
// comment an "x": toml++ then never meets one, and the copy is valid TOML exactly
// when the text is, with the same keys and values.
Result<std::string> ascii_toml(std::string_view text) {
  const auto refuse = [](const char* why) {
    return make_error(ErrorKind::parse, std::string("not valid TOML: ") + why);
  };
  enum class State { normal, comment, basic, ml_basic, literal, ml_literal };
  State state = State::normal;
  std::string out;
  out.reserve(text.size());
  std::size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  const auto run_of = [&](char q) {
    std::size_t n = 0;
    while (i + n < text.size() && text[i + n] == q) ++n;
    return n;
  };
  while (i < text.size()) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F ||
        (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
      return refuse("a control character");
    if (u >= 0x80) {
      const auto [cp, len] = decode_utf8(text, i);
      if (len == 0) return refuse("invalid UTF-8");
      switch (state) {
        case State::normal:
          return refuse("a character that is allowed only in strings and comments");
        case State::comment:
          out += 'x';
          break;
        default:
          append_escape(out, cp);
      }
      i += len;
      continue;
    }
    switch (state) {
      case State::normal:
        if (c == '#') {
          state = State::comment;
        } else if (c == '"' || c == '\'') {
          // A string straight after another is never valid, and in the copy the
          // quotes of the two could run together into other strings.
          if (!out.empty() && out.back() == '"') return refuse("a string right after a string");
          const bool multi = run_of(c) >= 3;
          state = c == '"' ? (multi ? State::ml_basic : State::basic)
                           : (multi ? State::ml_literal : State::literal);
          out += multi ? "\"\"\"" : "\"";
          i += multi ? 3 : 1;
          continue;
        }
        out += c;
        break;
      case State::comment:
        if (c == '\n') state = State::normal;
        out += c;
        break;
      case State::basic:
      case State::ml_basic:
        if (c == '\\') {
          // The escaped character goes with the backslash; beyond ASCII there is no
          // valid escape.
          if (i + 1 >= text.size()) return refuse("an unterminated string");
          const char e = text[i + 1];
          const auto eu = static_cast<unsigned char>(e);
          if (eu >= 0x80) return refuse("an invalid escape sequence");
          if (e == '\r') {
            // A line-ending backslash before CR LF: the break is taken as usual.
            out += c;
            ++i;
            continue;
          }
          if ((eu < 0x20 && e != '\t' && e != '\n') || eu == 0x7F)
            return refuse("a control character");
          out.append(text.substr(i, 2));
          i += 2;
          continue;
        }
        if (c == '\n' && state == State::basic) return refuse("an unterminated string");
        if (c == '"' && state == State::basic) state = State::normal;
        if (c == '"' && state == State::ml_basic) {
          // Up to two quotes may stand just inside the closing three.
          const std::size_t n = run_of('"');
          if (n >= 3) {
            if (n > 5) return refuse("too many quotes at the end of a string");
            state = State::normal;
          }
          out.append(n, '"');
          i += n;
          continue;
        }
        out += c;
        break;
      case State::literal:
      case State::ml_literal:
        if (c == '\n' && state == State::literal) return refuse("an unterminated string");
        if (c == '\'' && state == State::literal) {
          state = State::normal;
          out += '"';
        } else if (c == '\'') {
          const std::size_t n = run_of('\'');
          if (n >= 3) {
            if (n > 5) return refuse("too many quotes at the end of a string");
            out.append(n - 3, '\'');
            out += "\"\"\"";
            state = State::normal;
          } else {
            out.append(n, '\'');
          }
          i += n;
          continue;
        } else if (c == '\\' || c == '"') {
          out += '\\';
          out += c;
        } else {
          out += c;
        }
        break;
    }
    ++i;
  }
  if (state != State::normal && state != State::comment) return refuse("an unterminated string");
  return out;
}

// Splits a document that toml++ has already accepted into statements. It only has
// to find where statements and values end and what the keys are; a structure it
// does not expect makes it give up (the caller then treats the document as invalid).
class Splitter {
 public:
  explicit Splitter(std::string_view s) : s_(s) {}

  bool run(std::vector<RawStmt>& out) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
    while (i_ < s_.size()) {
      RawStmt st;
      st.begin = i_;
      skip_ws();
      if (i_ >= s_.size()) {
        st.type = RawStmt::Type::blank;
      } else if (s_[i_] == '\n' || (s_[i_] == '\r' && peek(1) == '\n')) {
        st.type = RawStmt::Type::blank;
        if (!end_of_line()) return false;
      } else if (s_[i_] == '#') {
        st.type = RawStmt::Type::comment;
        skip_comment();
        if (!end_of_line()) return false;
      } else if (s_[i_] == '[') {
        st.type = RawStmt::Type::header;
        ++i_;
        if (peek(0) == '[') {
          st.array = true;
          ++i_;
        }
        if (!key(st.path)) return false;
        if (peek(0) != ']') return false;
        ++i_;
        if (st.array) {
          if (peek(0) != ']') return false;
          ++i_;
        }
        if (!rest_of_line()) return false;
      } else {
        st.type = RawStmt::Type::keyval;
        if (!key(st.path)) return false;
        if (peek(0) != '=') return false;
        ++i_;
        skip_ws();
        st.inline_table = peek(0) == '{';
        if (!value()) return false;
        if (!rest_of_line()) return false;
      }
      st.end = i_;
      out.push_back(std::move(st));
    }
    return true;
  }

 private:
  char peek(std::size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  void skip_comment() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  // Consumes the line break that ends a statement (or accepts the end of the text).
  bool end_of_line() {
    if (i_ >= s_.size()) return true;
    if (s_[i_] == '\r' && peek(1) == '\n') {
      i_ += 2;
      return true;
    }
    if (s_[i_] == '\n') {
      ++i_;
      return true;
    }
    return false;
  }

  // White space, an optional comment and the line break.
  bool rest_of_line() {
    skip_ws();
    if (peek(0) == '#') skip_comment();
    return end_of_line();
  }

  static bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }

  // A dotted key with white space around its parts; the parts are decoded.
  bool key(std::vector<std::string>& parts) {
    for (;;) {
      skip_ws();
      std::string part;
      if (peek(0) == '"') {
        ++i_;
        if (!basic_string_body(&part)) return false;
      } else if (peek(0) == '\'') {
        ++i_;
        std::size_t close = s_.find('\'', i_);
        if (close == std::string_view::npos) return false;
        part.assign(s_.substr(i_, close - i_));
        i_ = close + 1;
      } else {
        std::size_t start = i_;
        while (i_ < s_.size() && is_bare(s_[i_])) ++i_;
        if (i_ == start) return false;
        part.assign(s_.substr(start, i_ - start));
      }
      parts.push_back(std::move(part));
      skip_ws();
      if (peek(0) != '.') return true;
      ++i_;
    }
  }

  bool hex(std::size_t digits, std::uint32_t& cp) {
    cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      char c = peek(0);
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      cp = cp * 16 + d;
      ++i_;
    }
    return true;
  }

  // After the opening quote of a single-line basic string: up to and including the
  // closing quote. Decodes into `out` when given.
  bool basic_string_body(std::string* out) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\n') return false;
      if (c == '\\') {
        ++i_;
        char e = peek(0);
        ++i_;
        std::uint32_t cp = 0;
        switch (e) {
          case 'b':
            cp = '\b';
            break;
          case 't':
            cp = '\t';
            break;
          case 'n':
            cp = '\n';
            break;
          case 'f':
            cp = '\f';
            break;
          case 'r':
            cp = '\r';
            break;
          case 'e':
            cp = 0x1B;
            break;
          case '"':
            cp = '"';
            break;
          case '\\':
            cp = '\\';
            break;
          case 'u':
            if (!hex(4, cp)) return false;
            break;
          case 'U':
            if (!hex(8, cp)) return false;
            break;
          default:
            return false;
        }
        if (out) append_utf8(*out, cp);
        continue;
      }
      if (out) *out += c;
      ++i_;
    }
    return false;
  }

  // After the opening delimiter of a multi-line string: up to and including the
  // closing one. One or two quotes of the delimiter's kind may stand right before it
  // and belong to the content.
  bool multiline_body(char q, bool escapes) {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (escapes && c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == q && peek(1) == q && peek(2) == q) {
        i_ += 3;
        for (int extra = 0; extra < 2 && peek(0) == q; ++extra) ++i_;
        return true;
      }
      ++i_;
    }
    return false;
  }

  // One value: strings, arrays and inline tables over as many lines as they take,
  // scalars up to the comment or line break. Stops in front of either.
  bool value() {
    int depth = 0;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '"') {
        if (peek(1) == '"' && peek(2) == '"') {
          i_ += 3;
          if (!multiline_body('"', true)) return false;
        } else {
          ++i_;
          if (!basic_string_body(nullptr)) return false;
        }
      } else if (c == '\'') {
        if (peek(1) == '\'' && peek(2) == '\'') {
          i_ += 3;
          if (!multiline_body('\'', false)) return false;
        } else {
          std::size_t close = s_.find('\'', i_ + 1);
          if (close == std::string_view::npos) return false;
          i_ = close + 1;
        }
      } else if (c == '[' || c == '{') {
        ++depth;
        ++i_;
      } else if (c == ']' || c == '}') {
        if (--depth < 0) return false;
        ++i_;
      } else if (c == '#' || c == '\n' || (c == '\r' && peek(1) == '\n')) {
        if (depth == 0) return true;
        if (c == '#') {
          skip_comment();
        } else {
          i_ += c == '\r' ? 2 : 1;
        }
      } else {
        ++i_;
      }
    }
    return depth == 0;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool is_blank_stmt(const RawStmt& s) {
  return s.type == RawStmt::Type::blank;
}

}  // namespace
}  // namespace detail

void TomlTable::set(std::string_view key, TomlScalar value) {
  for (auto& [k, v] : values) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values.emplace_back(std::string(key), std::move(value));
}

TomlTable& TomlTable::table(std::string_view key) {
  for (auto& [k, t] : tables) {
    if (k == key) return t;
  }
  tables.emplace_back(std::string(key), TomlTable{});
  return tables.back().second;
}

Result<TomlDocument> TomlDocument::parse(std::string_view text) {
  auto ascii = detail::ascii_toml(text);
  if (!ascii) return ascii.error();
#if TOML_EXCEPTIONS
  try {
    (void)toml::parse(*ascii);
  } catch (const toml::parse_error& e) {
    return make_error(ErrorKind::parse, "not valid TOML: " + std::string(e.description()));
  }
#else
  if (auto r = toml::parse(*ascii); !r) {
    return make_error(ErrorKind::parse, "not valid TOML: " + std::string(r.error().description()));
  }
#endif

  using detail::RawStmt;
  std::vector<RawStmt> raw;
  if (!detail::Splitter(text).run(raw)) {
    return make_error(ErrorKind::parse, "not valid TOML: unexpected structure");
  }

  auto to_stmt = [&](const RawStmt& r) {
    Stmt s;
    s.type = static_cast<Stmt::Type>(r.type);
    s.text.assign(text.substr(r.begin, r.end - r.begin));
    s.path = r.path;
    s.array = r.array;
    s.inline_table = r.inline_table;
    return s;
  };

  // A run of comment lines right above a header belongs to that header's section.
  auto lead_start = [&](std::size_t h) {
    while (h > 0 && raw[h - 1].type == RawStmt::Type::comment) --h;
    return h;
  };

  std::vector<std::size_t> headers;
  for (std::size_t k = 0; k < raw.size(); ++k) {
    if (raw[k].type == RawStmt::Type::header) headers.push_back(k);
  }

  TomlDocument doc;
  auto item_for = [&](const std::string& key) -> Item& {
    if (Item* it = doc.find(key)) return *it;
    doc.items_.push_back(Item{});
    doc.items_.back().key = key;
    return doc.items_.back();
  };

  // The lines in front of the first header: each key/value line with the comment
  // lines directly above it. Other comments and blank lines belong to no item.
  std::size_t root_end = headers.empty() ? raw.size() : lead_start(headers.front());
  for (std::size_t k = 0; k < root_end; ++k) {
    if (raw[k].type != RawStmt::Type::keyval) continue;
    Item& item = item_for(raw[k].path.front());
    for (std::size_t c = lead_start(k); c < k; ++c) item.root.push_back(to_stmt(raw[c]));
    item.root.push_back(to_stmt(raw[k]));
  }

  for (std::size_t h = 0; h < headers.size(); ++h) {
    std::size_t begin = lead_start(headers[h]);
    std::size_t end = h + 1 < headers.size() ? lead_start(headers[h + 1]) : raw.size();
    while (end > headers[h] + 1 && detail::is_blank_stmt(raw[end - 1])) --end;
    Section sec;
    for (std::size_t k = begin; k < end; ++k) sec.stmts.push_back(to_stmt(raw[k]));
    item_for(raw[headers[h]].path.front()).sections.push_back(std::move(sec));
  }

  for (Item& item : doc.items_) {
    bool own_value = false, dotted = false, own_header = false, own_array = false;
    bool inline_table = false;
    for (const Stmt& s : item.root) {
      if (s.type != Stmt::Type::keyval) continue;
      if (s.path.size() == 1) {
        own_value = true;
        inline_table = s.inline_table;
      } else {
        dotted = true;
      }
    }
    for (const Section& sec : item.sections) {
      for (const Stmt& s : sec.stmts) {
        if (s.type == Stmt::Type::header && s.path.size() == 1) {
          (s.array ? own_array : own_header) = true;
        }
      }
    }
    if (own_value) {
      item.kind = inline_table ? TomlItemKind::inline_table : TomlItemKind::value;
    } else if (dotted) {
      item.kind = TomlItemKind::dotted_table;
    } else if (own_array) {
      item.kind = TomlItemKind::array_of_tables;
    } else {
      (void)own_header;
      item.kind = TomlItemKind::table;
    }
  }
  return doc;
}

const TomlDocument::Item* TomlDocument::find(std::string_view key) const {
  for (const Item& it : items_) {
    if (it.key == key) return &it;
  }
  return nullptr;
}

TomlDocument::Item* TomlDocument::find(std::string_view key) {
  for (Item& it : items_) {
    if (it.key == key) return &it;
  }
  return nullptr;
}

void TomlDocument::put(Item item) {
  if (Item* old = find(item.key)) {
    *old = std::move(item);
  } else {
    items_.push_back(std::move(item));
  }
}

std::optional<TomlItemKind> TomlDocument::kind(std::string_view key) const {
  if (const Item* it = find(key)) return it->kind;
  return std::nullopt;
}

bool TomlDocument::is_table(std::string_view key) const {
  auto k = kind(key);
  return k == TomlItemKind::table || k == TomlItemKind::dotted_table;
}

void TomlDocument::set(std::string_view key, TomlScalar value) {
  Item item;
  item.key = std::string(key);
  item.kind = TomlItemKind::value;
  item.value = std::move(value);
  put(std::move(item));
}

void TomlDocument::set(std::string_view key, TomlTable table) {
  Item item;
  item.key = std::string(key);
  item.kind = TomlItemKind::table;
  item.table = std::move(table);
  put(std::move(item));
}

bool TomlDocument::copy_item(const TomlDocument& from, std::string_view key) {
  const Item* it = from.find(key);
  if (!it) return false;
  put(*it);
  return true;
}

namespace {

std::string scalar_text(const TomlScalar& v) {
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return TomlDocument::quote(std::get<std::string>(v));
}

std::string path_text(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += '.';
    out += TomlDocument::key_text(p);
  }
  return out;
}

void ensure_line_break(std::string& out) {
  if (!out.empty() && out.back() != '\n') out += '\n';
}

void separate_table(std::string& out) {
  if (out.empty()) return;
  ensure_line_break(out);
  if (out.size() < 2 || out[out.size() - 2] != '\n') out += '\n';
}

void render_table(std::vector<std::string>& path, const TomlTable& t, std::string& out) {
  if (!t.implicit || !t.values.empty()) {
    separate_table(out);
    out += "[" + path_text(path) + "]\n";
    for (const auto& [k, v] : t.values)
      out += TomlDocument::key_text(k) + " = " + scalar_text(v) + "\n";
  }
  for (const auto& [k, sub] : t.tables) {
    path.push_back(k);
    render_table(path, sub, out);
    path.pop_back();
  }
}

}  // namespace

void TomlDocument::set_in_table(std::string_view table_key, std::string_view key,
                                TomlScalar value) {
  Item* item = find(table_key);
  if (!item || !is_table(table_key)) return;
  if (item->table) {
    item->table->set(key, std::move(value));
    return;
  }

  // Sub-tables named by the key go: the key becomes a plain value.
  auto below_key = [&](const std::vector<std::string>& path, std::size_t at) {
    return path.size() > at && path[at] == key;
  };
  std::erase_if(item->sections, [&](const Section& sec) {
    for (const Stmt& s : sec.stmts) {
      if (s.type == Stmt::Type::header) return below_key(s.path, 1);
    }
    return false;
  });

  // Replaces the first definition of the key in `stmts` (from `from` on) and drops
  // the others; false when there was none.
  auto replace_in = [&](std::vector<Stmt>& stmts, std::size_t from, std::size_t at,
                        const std::string& line) {
    bool done = false;
    for (std::size_t k = from; k < stmts.size();) {
      Stmt& s = stmts[k];
      if (s.type == Stmt::Type::keyval && below_key(s.path, at)) {
        if (!done) {
          s.text = line;
          s.path.assign(s.path.begin(), s.path.begin() + static_cast<std::ptrdiff_t>(at) + 1);
          done = true;
          ++k;
        } else {
          stmts.erase(stmts.begin() + static_cast<std::ptrdiff_t>(k));
        }
        continue;
      }
      ++k;
    }
    return done;
  };
  auto insert_after_last_keyval = [&](std::vector<Stmt>& stmts, std::size_t from, Stmt s) {
    std::size_t pos = from;
    for (std::size_t k = from; k < stmts.size(); ++k) {
      if (stmts[k].type == Stmt::Type::keyval) pos = k + 1;
    }
    stmts.insert(stmts.begin() + static_cast<std::ptrdiff_t>(pos), std::move(s));
  };

  Stmt line;
  line.type = Stmt::Type::keyval;
  if (item->kind == TomlItemKind::dotted_table) {
    line.path = {item->key, std::string(key)};
    line.text = path_text(line.path) + " = " + scalar_text(value) + "\n";
    for (Stmt& s : item->root) ensure_line_break(s.text);
    if (!replace_in(item->root, 0, 1, line.text)) insert_after_last_keyval(item->root, 0, line);
    return;
  }

  line.path = {std::string(key)};
  line.text = key_text(key) + " = " + scalar_text(value) + "\n";
  for (Section& sec : item->sections) {
    std::size_t h = 0;
    while (h < sec.stmts.size() && sec.stmts[h].type != Stmt::Type::header) ++h;
    if (h == sec.stmts.size() || sec.stmts[h].array || sec.stmts[h].path.size() != 1) continue;
    for (Stmt& s : sec.stmts) ensure_line_break(s.text);
    if (!replace_in(sec.stmts, h + 1, 0, line.text))
      insert_after_last_keyval(sec.stmts, h + 1, line);
    return;
  }
  // Only sub-tables so far: the table gets a section of its own in front of them.
  Section sec;
  Stmt header;
  header.type = Stmt::Type::header;
  header.path = {item->key};
  header.text = "[" + key_text(item->key) + "]\n";
  sec.stmts.push_back(std::move(header));
  sec.stmts.push_back(std::move(line));
  item->sections.insert(item->sections.begin(), std::move(sec));
}

std::string TomlDocument::render() const {
  std::string out;
  for (const Item& it : items_) {
    if (it.value) {
      ensure_line_break(out);
      out += key_text(it.key) + " = " + scalar_text(*it.value) + "\n";
    }
    for (const Stmt& s : it.root) {
      ensure_line_break(out);
      out += s.text;
    }
  }
  for (const Item& it : items_) {
    for (const Section& sec : it.sections) {
      separate_table(out);
      for (const Stmt& s : sec.stmts) {
        ensure_line_break(out);
        out += s.text;
      }
    }
    if (it.table) {
      std::vector<std::string> path{it.key};
      render_table(path, *it.table, out);
    }
  }
  ensure_line_break(out);
  return out;
}

std::string TomlDocument::quote(std::string_view text) {
  // Invalid UTF-8 would make the whole document invalid; it becomes U+FFFD.
  std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::string out = "\"";
  for (char c : valid) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          static const char* digits = "0123456789ABCDEF";
          out += "\\u00";
          out += digits[u >> 4];
          out += digits[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string TomlDocument::key_text(std::string_view key) {
  bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return bare ? std::string(key) : quote(key);
}

}  // namespace corvane
