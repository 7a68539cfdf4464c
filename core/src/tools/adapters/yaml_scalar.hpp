#pragma once
// How Hermes Agent's YAML reader (PyYAML's safe loader) types a scalar, and whether
// it can make a value of it.

#include <string>
#include <string_view>

namespace corvane::detail {

// The short tag ("int", "timestamp", "str", ...) the loader gives a plain scalar.
std::string_view yaml_implicit_tag(const std::string& value);
// Whether the loader's constructor for the tag (its short name, as above) makes a
// value of the scalar; "merge" and "value" are judged where they stand, not here.
bool yaml_scalar_constructs(std::string_view tag, const std::string& value);

}  // namespace corvane::detail
