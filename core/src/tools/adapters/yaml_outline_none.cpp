// The build without a YAML parser (the Windows cross build: no yaml-cpp package for
// mingw-w64 is at hand). The copy of Hermes Agent's config.yaml then rests on its
// line rule alone.
#include "tools/adapters/yaml_outline.hpp"

namespace corvane::detail {

YamlRead read_yaml_outline(std::string_view, YamlOutline& out) {
  out = YamlOutline{};
  return YamlRead::no_parser;
}

}  // namespace corvane::detail
