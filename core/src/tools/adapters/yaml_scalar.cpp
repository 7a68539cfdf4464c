// How PyYAML's safe loader, which Hermes Agent reads its config.yaml with, types a
// scalar and whether it can make a value of it: its implicit patterns for plain
// scalars and what its constructors refuse (an int "abc", a date 2024-02-30, base64
// with bad padding). Parser-free, so that every build can ask.
#include "tools/adapters/yaml_scalar.hpp"

#include <regex>
#include <string>

namespace corvane::detail {

namespace {

// Whether a text matches a pattern of the loader's, whose "$" also matches before a
// line break that ends the text (Python's re).
bool py_match(const std::regex& pattern, const std::string& text) {
  if (std::regex_match(text, pattern)) return true;
  return text.ends_with('\n') && std::regex_match(text.substr(0, text.size() - 1), pattern);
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

}  // namespace

// The loader's implicit types of a plain scalar, tried in its order.
std::string_view yaml_implicit_tag(const std::string& value) {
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

// Whether the loader can make a value of a scalar with this tag.
bool yaml_scalar_constructs(std::string_view tag, const std::string& value) {
  if (tag == "str" || tag == "null") return true;
  if (tag == "bool") return constructs_bool(value);
  if (tag == "int") return constructs_int(value);
  if (tag == "float") return constructs_float(value);
  if (tag == "binary") return constructs_binary(value);
  if (tag == "timestamp") return constructs_timestamp(value);
  // "<<" and "=" are looked at where they stand (placed below).
  return tag == "merge" || tag == "value";
}

}  // namespace corvane::detail
