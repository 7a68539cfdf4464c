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

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/adapters/yaml_outline.hpp"
#include "tools/adapters/yaml_scalar.hpp"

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
    name = yaml_implicit_tag(n.text);
  } else if (!tag) {
    name = "str";
  } else {
    name = tag_name(tag);
  }
  if (!yaml_scalar_constructs(name, n.text)) return std::nullopt;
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
