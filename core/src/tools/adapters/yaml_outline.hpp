#pragma once
// What the check of a copied YAML file needs to know of it, read by a YAML parser
// where the build has one (yaml-cpp on Linux; the Windows build has none).

#include <string>
#include <string_view>
#include <vector>

namespace corvane::detail {

struct YamlOutline {
  // The keys of the top-level mapping, in any order; a key that is not a scalar
  // gives an empty text. Empty when the document is not a mapping.
  std::vector<std::string> top_keys;
  // Every scalar key of a mapping anywhere in the document whose value is not null.
  std::vector<std::string> valued_keys;
  // False when the document was too deep or too large (through aliases) to be
  // walked whole: what it holds is then not known.
  bool complete = true;
};

enum class YamlRead { parsed, invalid, no_parser };

// Reads `text` as one YAML document into `out`. no_parser: this build has no YAML
// parser, and `out` says nothing.
YamlRead read_yaml_outline(std::string_view text, YamlOutline& out);

}  // namespace corvane::detail
