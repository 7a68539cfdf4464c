// The build without a YAML parser (the Windows cross build: Debian has no libyaml
// for mingw-w64). The copy of Hermes Agent's config.yaml then keeps only the
// sections its line rule can judge.
#include "tools/adapters/yaml_outline.hpp"

namespace corvane::detail {

YamlRead read_yaml_outline(std::string_view, YamlOutline& out) {
  out = YamlOutline{};
  return YamlRead::no_parser;
}

}  // namespace corvane::detail
