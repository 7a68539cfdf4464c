#pragma once
// What the check of a copied YAML file needs to know of it, read by a YAML parser
// where the build has one (libyaml on Linux, judging as Hermes Agent's PyYAML does;
// the Windows build has none).

#include <string>
#include <string_view>
#include <vector>

namespace corvane::detail {

struct YamlOutline {
  // The keys of the top-level mapping, in any order. Empty when the document is not
  // a mapping.
  std::vector<std::string> top_keys;
  // Every key of a mapping anywhere in the document whose value is not null.
  std::vector<std::string> valued_keys;
  // False when the document was nested too deeply to be followed whole: what it
  // holds is then not known.
  bool complete = true;
};

enum class YamlRead { parsed, invalid, no_parser };

// Reads `text` as one YAML document into `out`. invalid: the agent could not load
// it. no_parser: this build has no YAML parser, and `out` says nothing.
YamlRead read_yaml_outline(std::string_view text, YamlOutline& out);

}  // namespace corvane::detail
