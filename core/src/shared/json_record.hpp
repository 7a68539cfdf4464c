#pragma once
// The one strict reader for every record the program reads: the state file and
// every answer of the service.
//
// A record is given either as an object (keys in any order, unknown keys skipped
// whatever their value, a known key twice is an error) or as an array of its field
// values in declaration order (trailing optional fields may be left off, more
// elements than fields is an error). JSON types must match exactly.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/lib.hpp"

namespace corvane::json {

// A parsed document that keeps every member of an object, duplicates included.
struct Value {
  enum class Type { null, boolean, integer, unsigned_integer, floating, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string string;
  std::vector<Value> array;
  std::vector<std::pair<std::string, Value>> object;

  bool is_null() const { return type == Type::null; }
};

// How deep arrays and objects may nest in any JSON text the program reads from
// outside (the page, the service, its own files). Reading or writing a tree is a
// recursive walk; past this depth a text is refused before any tree is built.
inline constexpr std::size_t kMaxDepth = 128;

// Whether no array or object in `text` lies deeper than `max_depth` levels (the
// outermost one is level 1). A scan of the bytes, brackets inside strings skipped,
// with no recursion and no tree; it says nothing else about whether the text is JSON.
bool nesting_within(std::string_view text, std::size_t max_depth = kMaxDepth);

// One JSON value followed only by white space; valid UTF-8; no byte-order mark;
// nested no deeper than kMaxDepth.
[[nodiscard]] Result<Value> parse(std::string_view text);

// The fields of one record, read in object or array form.
class Record {
 public:
  // `min_array` is how many leading fields the array form must hold.
  [[nodiscard]] static Result<Record> open(const Value& v, std::string_view record_name,
                                           std::initializer_list<std::string_view> fields,
                                           std::size_t min_array);

  // The value of field i, or null when it was not given.
  const Value* get(std::size_t i) const { return values_[i]; }
  // The value of field i; an error when it was not given.
  [[nodiscard]] Result<const Value*> required(std::size_t i) const;

  const std::string& name() const { return name_; }
  std::string_view field_name(std::size_t i) const { return fields_[i]; }

 private:
  std::string name_;
  std::vector<std::string_view> fields_;
  std::vector<const Value*> values_;
};

// Strict conversions; `what` names the field in the error text.
[[nodiscard]] Result<std::string> as_string(const Value& v, std::string_view what);
[[nodiscard]] Result<std::optional<std::string>> as_optional_string(const Value* v,
                                                                    std::string_view what);
[[nodiscard]] Result<bool> as_bool(const Value& v, std::string_view what);
[[nodiscard]] Result<std::int64_t> as_i64(const Value& v, std::string_view what);
[[nodiscard]] Result<std::uint64_t> as_u64(const Value& v, std::string_view what);
[[nodiscard]] Result<std::uint16_t> as_u16(const Value& v, std::string_view what);
// Any JSON number.
[[nodiscard]] Result<double> as_f64(const Value& v, std::string_view what);
[[nodiscard]] Result<const std::vector<Value>*> as_array(const Value& v, std::string_view what);

}  // namespace corvane::json
