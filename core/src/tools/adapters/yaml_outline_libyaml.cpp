// The outline of a YAML document, read with yaml-cpp.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <exception>

#include "tools/adapters/yaml_outline.hpp"

namespace corvane::detail {

namespace {

// Aliases share nodes, so a small document can stand for a huge tree; the walk
// stops there rather than following it all.
constexpr int kMaxDepth = 100;
constexpr std::size_t kMaxNodes = 100000;

class Walker {
 public:
  explicit Walker(YamlOutline& out) : out_(out) {}

  void walk(const YAML::Node& node, int depth) {
    if (!out_.complete) return;
    if (depth > kMaxDepth || ++nodes_ > kMaxNodes) {
      out_.complete = false;
      return;
    }
    if (node.IsMap()) {
      for (auto it = node.begin(); it != node.end(); ++it) {
        if (it->first.IsScalar() && !it->second.IsNull())
          out_.valued_keys.push_back(it->first.Scalar());
        walk(it->first, depth + 1);
        walk(it->second, depth + 1);
      }
    } else if (node.IsSequence()) {
      for (auto it = node.begin(); it != node.end(); ++it) walk(*it, depth + 1);
    }
  }

 private:
  YamlOutline& out_;
  std::size_t nodes_ = 0;
};

}  // namespace

YamlRead read_yaml_outline(std::string_view text, YamlOutline& out) {
  out = YamlOutline{};
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (root.IsMap()) {
      for (auto it = root.begin(); it != root.end(); ++it)
        out.top_keys.push_back(it->first.IsScalar() ? it->first.Scalar() : std::string());
    }
    Walker(out).walk(root, 0);
    return YamlRead::parsed;
  } catch (const std::exception&) {
    // yaml-cpp reports every text it cannot read by an exception.
    out = YamlOutline{};
    return YamlRead::invalid;
  }
}

}  // namespace corvane::detail
