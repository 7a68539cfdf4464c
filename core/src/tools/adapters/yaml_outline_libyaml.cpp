// The outline of a YAML document, read with libyaml: the C parser behind PyYAML,
// which is what Hermes Agent reads its config.yaml with. The events are taken one
// by one (no recursion, no tree), and what PyYAML's safe loader refuses on top of
// the parser's own checks is refused here too: more than one document, an alias
// without its anchor, an anchor defined twice, a key that is a collection, a merge
// key ("<<") that merges no mapping, a tag that the safe loader has no constructor
// for or that stands on a node of another kind, a scalar its tag's constructor
// cannot make a value of (an int "abc", a date 2024-02-30, base64 with bad padding),
// and what PyYAML's scanner stops at where libyaml's does not.
#include <yaml.h>

#include <array>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tools/adapters/yaml_outline.hpp"

namespace corvane::detail {

namespace {

// PyYAML itself recurses per level and gives up long before this.
constexpr std::size_t kMaxDepth = 100;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// The loader's tags, by the short name after kTagPrefix; an empty name stands for a
// tag it has no constructor for.
std::string_view tag_name(const yaml_char_t* tag) {
  const std::string_view t(reinterpret_cast<const char*>(tag));
  return t.starts_with(kTagPrefix) ? t.substr(kTagPrefix.size()) : std::string_view();
}

// Whether a text matches a pattern of the loader's, whose "$" also matches before a
// line break that ends the text (Python's re).
bool py_match(const std::regex& pattern, const std::string& text) {
  if (std::regex_match(text, pattern)) return true;
  return text.ends_with('\n') && std::regex_match(text.substr(0, text.size() - 1), pattern);
}

// The loader's implicit types of a plain scalar, tried in its order.
std::string_view resolve_implicit(const std::string& value) {
  static const std::pair<std::string_view, std::regex> resolvers[] = {
      {"bool", std::regex("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|"
                          "Off|OFF")},
      {"float", std::regex("[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?"
                           "|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
                           "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
                           "|[-+]?\\.(?:inf|Inf|INF)"
                           "|\\.(?:nan|NaN|NAN)")},
      {"int", std::regex("[-+]?0b[0-1_]+"
                         "|[-+]?0[0-7_]+"
                         "|[-+]?(?:0|[1-9][0-9_]*)"
                         "|[-+]?0x[0-9a-fA-F_]+"
                         "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+")},
      {"merge", std::regex("<<")},
      {"null", std::regex("~|null|Null|NULL|")},
      {"timestamp", std::regex("[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
                               "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
                               "(?:[Tt]|[ \t]+)[0-9][0-9]?"
                               ":[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
                               "(?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?")},
      {"value", std::regex("=")},
      {"yaml", std::regex("!|&|\\*")},
  };
  for (const auto& [tag, pattern] : resolvers) {
    if (py_match(pattern, value)) return tag;
  }
  return "str";
}

bool is_py_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string_view py_strip(std::string_view s) {
  while (!s.empty() && is_py_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_py_space(s.back())) s.remove_suffix(1);
  return s;
}

bool digit_in(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0' < base;
  if (base == 16) return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

// Python's int(text, base) on a text without underscores. Digits outside ASCII,
// which Python takes too, are refused: no settings file needs them.
bool py_int(std::string_view s, int base) {
  s = py_strip(s);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (base != 10 && s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if ((base == 2 && p == 'b') || (base == 8 && p == 'o') || (base == 16 && p == 'x'))
      s.remove_prefix(2);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (!digit_in(c, base)) return false;
  }
  return true;
}

// Python's float(text) on a lower-case text without underscores.
bool py_float(std::string_view s) {
  s = py_strip(s);
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == "inf" || s == "infinity" || s == "nan") return true;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && digit_in(s[i], 10)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit_in(s[i], 10)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && s[i] == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t from = i;
    while (i < s.size() && digit_in(s[i], 10)) ++i;
    if (i == from) return false;
  }
  return i == s.size();
}

// The loader's int and float take out every "_" and one sign, and then a value in
// base 60 ("1:30") part by part.
std::string without_underscores(std::string_view value) {
  std::string v;
  for (char c : value) {
    if (c != '_') v += c;
  }
  return v;
}

// Whether every part between the ":" of a base-60 value (the whole text when it has
// none) is a number to `number`.
template <class Number>
bool every_part(std::string_view s, Number number) {
  for (std::size_t from = 0;;) {
    const std::size_t colon = s.find(':', from);
    if (!number(s.substr(from, colon == std::string_view::npos ? colon : colon - from)))
      return false;
    if (colon == std::string_view::npos) return true;
    from = colon + 1;
  }
}

bool constructs_int(std::string_view text) {
  std::string v = without_underscores(text);
  if (v.empty()) return false;
  std::string_view s = v;
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (s == "0") return true;
  if (s.starts_with("0b")) return py_int(s.substr(2), 2);
  if (s.starts_with("0x")) return py_int(s.substr(2), 16);
  if (!s.empty() && s[0] == '0') return py_int(s, 8);
  return every_part(s, [](std::string_view part) { return py_int(part, 10); });
}

bool constructs_float(std::string_view text) {
  std::string v = without_underscores(text);
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v.empty()) return false;
  std::string_view s = v;
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (s == ".inf" || s == ".nan") return true;
  return every_part(s, py_float);
}

bool constructs_bool(std::string_view text) {
  std::string v(text);
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "yes" || v == "no" || v == "true" || v == "false" || v == "on" || v == "off";
}

// base64.decodebytes: ASCII only; characters outside the alphabet are passed over,
// a complete padding ends the data, and the data must end on a whole group.
bool constructs_binary(std::string_view text) {
  int quad = 0, pads = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return false;
    if (c == '=') {
      if (quad >= 2 && quad + ++pads >= 4) return true;
      continue;
    }
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) continue;
    pads = 0;
    quad = (quad + 1) % 4;
  }
  return quad == 0;
}

// The loader's timestamp: its pattern, then a real date, time and zone offset.
bool constructs_timestamp(const std::string& text) {
  static const std::regex pattern(
      "([0-9]{4})-([0-9][0-9]?)-([0-9][0-9]?)"
      "(?:(?:[Tt]|[ \t]+)([0-9][0-9]?):([0-9][0-9]):([0-9][0-9])(?:\\.[0-9]*)?"
      "(?:[ \t]*(Z|([-+])([0-9][0-9]?)(?::([0-9][0-9]))?))?)?");
  std::smatch m;
  std::string value = text;
  if (!std::regex_match(value, m, pattern)) {
    if (!text.ends_with('\n')) return false;
    value.pop_back();
    if (!std::regex_match(value, m, pattern)) return false;
  }
  const auto number = [&](int group) { return m[group].matched ? std::stoi(m[group].str()) : 0; };
  const int year = number(1), month = number(2), day = number(3);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  if (!m[4].matched) return true;
  if (number(4) > 23 || number(5) > 59 || number(6) > 59) return false;
  // The zone: strictly less than a day either way.
  return !m[8].matched || number(9) * 60 + number(10) < 24 * 60;
}

// Whether the loader can make a value of a scalar with this tag.
bool constructs_scalar(std::string_view tag, const std::string& value) {
  if (tag == "str" || tag == "null") return true;
  if (tag == "bool") return constructs_bool(value);
  if (tag == "int") return constructs_int(value);
  if (tag == "float") return constructs_float(value);
  if (tag == "binary") return constructs_binary(value);
  if (tag == "timestamp") return constructs_timestamp(value);
  // "<<" and "=" are looked at where they stand (placed below).
  return tag == "merge" || tag == "value";
}

enum class Kind { scalar, mapping, sequence };

// What the outline needs of a node once it is complete.
struct Node {
  Kind kind = Kind::scalar;
  bool null = false;
  bool merge = false;        // the merge key "<<"
  bool value_key = false;    // "=", which the loader takes as a key only
  bool all_mappings = true;  // a sequence: every item is a mapping
  bool single_pairs = true;  // a sequence: every item is a mapping of one plain pair
  std::size_t pairs = 0;     // a mapping: its pairs
  bool plain_keys = true;    // a mapping: neither "<<" nor "=" among its keys
  std::string text;          // a scalar's value
};

// A scalar as the loader types it: a plain one (or one tagged "!") by its implicit
// patterns, a quoted one as a string, a tagged one by its tag, whose constructor
// must be able to make a value of it. Nothing when the loader refuses it.
std::optional<Node> scalar_node(const yaml_event_t& e) {
  Node n;
  n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  const auto* tag = e.data.scalar.tag;
  std::string_view name;
  if ((!tag && e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) ||
      (tag && std::string_view(reinterpret_cast<const char*>(tag)) == "!")) {
    name = resolve_implicit(n.text);
  } else if (!tag) {
    name = "str";
  } else {
    name = tag_name(tag);
  }
  if (!constructs_scalar(name, n.text)) return std::nullopt;
  n.null = name == "null";
  n.merge = name == "merge";
  n.value_key = name == "value";
  return n;
}

// Whether the loader makes a collection of this kind under this tag.
bool collection_tag(const yaml_char_t* tag, Kind kind, std::string_view& name) {
  if (!tag || std::string_view(reinterpret_cast<const char*>(tag)) == "!") {
    name = kind == Kind::mapping ? "map" : "seq";
    return true;
  }
  name = tag_name(tag);
  if (kind == Kind::mapping) return name == "map" || name == "set";
  return name == "seq" || name == "omap" || name == "pairs";
}

struct Frame {
  Kind kind = Kind::mapping;
  std::optional<std::string> anchor;
  bool want_key = true;  // mappings: the next node is a key
  bool merging = false;  // mappings: the key is "<<"
  std::string key;
  std::size_t pairs = 0;
  bool plain_keys = true;
  bool all_mappings = true;  // sequences
  bool single_pairs = true;
  bool ordered = false;  // sequences: !!omap or !!pairs, a list of one-pair mappings
};

class Reader {
 public:
  explicit Reader(YamlOutline& out) : out_(out) {}

  // False when the text is not a document PyYAML would load.
  bool read(std::string_view text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return false;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    bool ok = true;
    for (bool done = false; ok && !done;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) {
        ok = false;
        break;
      }
      if (event.type == YAML_STREAM_END_EVENT) done = true;
      ok = take(event);
      yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return ok;
  }

 private:
  bool take(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        // The loader reads one document; a second one is an error to it.
        return ++documents_ == 1;
      case YAML_DOCUMENT_END_EVENT:
        anchors_.clear();
        return true;
      case YAML_SCALAR_EVENT: {
        std::optional<Node> n = scalar_node(e);
        if (!n || !define(e.data.scalar.anchor, *n)) return false;
        return place(*n);
      }
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        if (it == anchors_.end()) return false;
        return place(it->second);
      }
      case YAML_SEQUENCE_START_EVENT:
        return open(Kind::sequence, e.data.sequence_start.tag, e.data.sequence_start.anchor);
      case YAML_MAPPING_START_EVENT:
        return open(Kind::mapping, e.data.mapping_start.tag, e.data.mapping_start.anchor);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        return close();
      default:
        return true;
    }
  }

  bool open(Kind kind, const yaml_char_t* tag, const yaml_char_t* anchor) {
    std::string_view name;
    if (!collection_tag(tag, kind, name)) return false;
    // A collection as a key cannot be hashed by the loader.
    if (!stack_.empty() && stack_.back().kind == Kind::mapping && stack_.back().want_key)
      return false;
    // Past this depth what the document holds is not known (the loader would give
    // up); it is still read to the end to see whether it parses.
    if (stack_.size() >= kMaxDepth) out_.complete = false;
    // Defined here, before the collection's contents: an alias of the collection
    // inside itself is allowed.
    Node n;
    n.kind = kind;
    if (!define(anchor, n)) return false;
    Frame f;
    f.kind = kind;
    f.ordered = name == "omap" || name == "pairs";
    if (anchor) f.anchor = reinterpret_cast<const char*>(anchor);
    stack_.push_back(std::move(f));
    return true;
  }

  bool close() {
    if (stack_.empty()) return false;
    const Frame& f = stack_.back();
    Node n;  // a collection: never null, never a key
    n.kind = f.kind;
    n.all_mappings = f.all_mappings;
    n.single_pairs = f.single_pairs;
    n.pairs = f.pairs;
    n.plain_keys = f.plain_keys;
    const bool ordered = f.ordered;
    if (f.anchor) anchors_[*f.anchor] = n;
    stack_.pop_back();
    // !!omap and !!pairs: each item one pair, its key taken as it is (no merging).
    if (ordered && !n.single_pairs) return false;
    return place(n);
  }

  // The loader refuses an anchor defined twice in a document.
  bool define(const yaml_char_t* anchor, const Node& n) {
    if (!anchor) return true;
    return anchors_.emplace(reinterpret_cast<const char*>(anchor), n).second;
  }

  // A complete node goes into the collection around it.
  // The loader takes "<<" and "=" only as keys, and merges into the mapping what "<<"
  // holds: a mapping or a list of mappings, nothing else.
  bool place(const Node& n) {
    const bool key_only = n.merge || n.value_key;
    if (stack_.empty()) return !key_only;  // the document's root
    Frame& f = stack_.back();
    if (f.kind == Kind::sequence) {
      if (n.kind != Kind::mapping) f.all_mappings = false;
      if (n.kind != Kind::mapping || n.pairs != 1 || !n.plain_keys) f.single_pairs = false;
      return !key_only;
    }
    if (f.want_key) {
      if (n.kind != Kind::scalar) return false;
      f.key = n.text;
      f.merging = n.merge;
      f.want_key = false;
      ++f.pairs;
      if (key_only) f.plain_keys = false;
      if (stack_.size() == 1) out_.top_keys.push_back(n.text);
      return true;
    }
    f.want_key = true;
    if (key_only) return false;
    if (f.merging && n.kind != Kind::mapping && !(n.kind == Kind::sequence && n.all_mappings))
      return false;
    if (!n.null) out_.valued_keys.push_back(f.key);
    return true;
  }

  YamlOutline& out_;
  std::vector<Frame> stack_;
  std::map<std::string, Node> anchors_;
  int documents_ = 0;
};

// Whether a block scalar's header ("|", ">" and their indicators) at text[i] ends
// where PyYAML's scanner wants it to: at a space, a line break or the end. libyaml
// also takes a comment sign directly after it ("|#").
bool block_header_ends(std::string_view text, std::size_t i) {
  ++i;
  while (i < text.size() &&
         (text[i] == '+' || text[i] == '-' || (text[i] >= '0' && text[i] <= '9')))
    ++i;
  if (i == text.size() || text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')
    return true;  // (a tab there is judged on its own below)
  const std::string_view rest = text.substr(i);
  return rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") ||
         rest.starts_with("\xE2\x80\xA9");
}

// Where PyYAML's own scanner, the one yaml.safe_load uses, stops with an error and
// libyaml reads on. It takes a tab only inside a quoted or block scalar and in a
// comment, not between tokens nor in a plain scalar; inside a flow collection a "?"
// ends a plain scalar there; and a block scalar's header must end at a space or a
// line break. libyaml's tokens tell where each character stands (their marks count
// characters, not bytes).
bool pyyaml_scans(std::string_view text) {
  if (text.find_first_of("\t?|>") == std::string_view::npos) return true;
  enum class Tabs { none, inside, after_header };
  struct Span {
    std::size_t begin, end;
    Tabs tabs;
  };
  std::vector<Span> spans;
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return false;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  bool ok = true;
  int flow = 0;
  for (;;) {
    yaml_token_t token;
    if (!yaml_parser_scan(&parser, &token)) {
      ok = false;
      break;
    }
    const bool end = token.type == YAML_STREAM_END_TOKEN;
    if (token.type == YAML_FLOW_SEQUENCE_START_TOKEN || token.type == YAML_FLOW_MAPPING_START_TOKEN)
      ++flow;
    if (token.type == YAML_FLOW_SEQUENCE_END_TOKEN || token.type == YAML_FLOW_MAPPING_END_TOKEN)
      --flow;
    if (flow > 0 && token.type == YAML_SCALAR_TOKEN &&
        token.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
        std::string_view(reinterpret_cast<const char*>(token.data.scalar.value),
                         token.data.scalar.length)
                .find('?') != std::string_view::npos)
      ok = false;
    if (token.end_mark.index > token.start_mark.index) {
      Tabs tabs = Tabs::none;
      if (token.type == YAML_SCALAR_TOKEN) {
        const yaml_scalar_style_t style = token.data.scalar.style;
        if (style == YAML_SINGLE_QUOTED_SCALAR_STYLE || style == YAML_DOUBLE_QUOTED_SCALAR_STYLE)
          tabs = Tabs::inside;
        if (style == YAML_LITERAL_SCALAR_STYLE || style == YAML_FOLDED_SCALAR_STYLE)
          tabs = Tabs::after_header;  // in the text, not on the "|" line
      }
      spans.push_back({token.start_mark.index, token.end_mark.index, tabs});
    }
    yaml_token_delete(&token);
    if (end || !ok) break;
  }
  yaml_parser_delete(&parser);
  if (!ok) return false;

  // The tokens come in the order of the text, and the characters are looked at in
  // that order too.
  std::size_t next = 0;
  const auto span_at = [&](std::size_t index) -> const Span* {
    while (next < spans.size() && spans[next].end <= index) ++next;
    return next < spans.size() && spans[next].begin <= index ? &spans[next] : nullptr;
  };
  std::size_t index = 0;     // the character's index, as the marks count
  bool comment = false;      // after a "#" outside every token, on this line
  const Span* in = nullptr;  // the token the character is in
  bool past_header = false;  // a line break was met in it
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // inside a character
    const Span* span = span_at(index);
    if (span != in) {
      in = span;
      past_header = false;
      if (span && span->tabs == Tabs::after_header && span->begin == index &&
          !block_header_ends(text, i))
        return false;
    }
    if (c == '\n' || c == '\r') {
      comment = false;
      past_header = true;
    } else if (c == '#' && !comment && !span) {
      comment = true;
    } else if (c == '\t' && !comment) {
      if (!span || span->tabs == Tabs::none) return false;
      if (span->tabs == Tabs::after_header && !past_header) return false;
    }
    ++index;
  }
  return true;
}

}  // namespace

YamlRead read_yaml_outline(std::string_view text, YamlOutline& out) {
  out = YamlOutline{};
  if (!Reader(out).read(text) || !pyyaml_scans(text)) {
    out = YamlOutline{};
    return YamlRead::invalid;
  }
  return YamlRead::parsed;
}

}  // namespace corvane::detail
