/*
 * Parses JSON text into a Value tree and reads records from it. parse first refuses a byte-order
 * mark, invalid UTF-8 and zero bytes, then drives nlohmann's SAX parser with Builder. Builder
 * appends each event's value to the innermost open container, so objects keep every member in
 * order, duplicates included. Record::open maps a Value in object or array form onto a list of
 * field names as pointers into that tree, so the tree must outlive the Record. The as_*
 * conversions then check each field's JSON type exactly and name the field in any error text.
 */
#include "shared/json_record.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace corvane::json {
namespace {

Error parse_error(std::string message) {
  return make_error(ErrorKind::parse, std::move(message));
}

// Builds a Value tree from nlohmann's SAX events, keeping duplicate keys so that
// the record reader can refuse them.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Holds the document only after sax_parse has returned true.
  Value root;
  // The text of the first failure; it stays empty when the parse stops without one.
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool b) override {
    Value v;
    v.type = Value::Type::boolean;
    v.boolean = b;
    return put(std::move(v));
  }
  // nlohmann reports only negative integers here; non-negative ones arrive through
  // number_unsigned, so "5" becomes unsigned_integer.
  bool number_integer(number_integer_t n) override {
    Value v;
    v.type = Value::Type::integer;
    v.integer = n;
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v;
    v.type = Value::Type::unsigned_integer;
    v.unsigned_integer = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t f, const string_t&) override {
    Value v;
    v.type = Value::Type::floating;
    v.floating = f;
    return put(std::move(v));
  }
  bool string(string_t& s) override {
    Value v;
    v.type = Value::Type::string;
    v.string = std::move(s);
    return put(std::move(v));
  }
  // Returning false stops the parse; JSON text never produces this event.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value v;
    v.type = Value::Type::object;
    return open(std::move(v));
  }
  // The key waits here until place moves it into the member, so a nested object or array opened
  // next takes it as its own key.
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  // Events arrive balanced, so this pops the container of the matching start_object.
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value v;
    v.type = Value::Type::array;
    return open(std::move(v));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  // nlohmann's exception text, with its position, becomes the error message.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // Pointers to the open containers, innermost last. They stay valid because, while a container is
  // open, values go into it and not into its parent, so the parent's vector never grows and never
  // moves its elements.
  std::vector<Value*> stack_;
  std::string pending_key_;
  bool have_root_ = false;

  // Puts a value in the innermost open container or, with none open, makes it the root; it returns
  // where the value now lives so that open can push that address.
  Value* place(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      have_root_ = true;
      return &root;
    }
    Value& top = *stack_.back();
    if (top.type == Value::Type::array) {
      top.array.push_back(std::move(v));
      return &top.array.back();
    }
    top.object.emplace_back(std::move(pending_key_), std::move(v));
    return &top.object.back().second;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value v) {
    // The tree is freed recursively: a text nested without end would overflow the
    // stack, so nesting stops where no record of ours ever goes.
    if (stack_.size() >= json::kMaxDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    // With kMaxDepth 128, the 128th nested bracket finds 127 open containers and is accepted; the
    // 129th finds 128 and fails, matching nesting_within, where the outermost level is 1.
    stack_.push_back(place(std::move(v)));
    return true;
  }
};

const char* type_name(Value::Type t) {
  switch (t) {
    case Value::Type::null:
      return "null";
    case Value::Type::boolean:
      return "a boolean";
    case Value::Type::integer:
    case Value::Type::unsigned_integer:
      return "an integer";
    case Value::Type::floating:
      return "a floating-point number";
    case Value::Type::string:
      return "a string";
    case Value::Type::array:
      return "an array";
    case Value::Type::object:
      return "an object";
  }
  return "a value";
}

// For example, a number where a string is wanted for `name` gives "invalid type: an integer,
// expected a string for `name`".
Error wrong_type(const Value& v, std::string_view what, std::string_view expected) {
  return parse_error("invalid type: " + std::string(type_name(v.type)) + ", expected " +
                     std::string(expected) + " for `" + std::string(what) + "`");
}

}  // namespace

// Counts depth only on brackets outside strings: a quote starts a string and the next unescaped
// quote ends it. A closing bracket with no opener is ignored instead of going below zero. For
// example, "[[1]]" with max_depth 1 reaches depth 2 and returns false, while ["[[["] stays at
// depth 1.
bool nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote or a backslash included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

Result<Value> parse(std::string_view text) {
  // A UTF-8 byte-order mark is refused as though no value began at the first byte.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return parse_error("expected value at line 1 column 1");
  }
  if (!is_valid_utf8(text)) return parse_error("invalid UTF-8");
  // The parser takes a zero byte for the end of the input and would ignore what
  // follows it. No JSON text holds one (inside a string it must be escaped), so
  // one anywhere is refused here.
  if (text.find('\0') != std::string_view::npos)
    return parse_error("invalid character: a zero byte");
  Builder b;
  // strict: only white space may follow the value.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                      nlohmann::detail::input_format_t::json, true);
  // Depth overflow and syntax errors carry their own text; a stop without one becomes "invalid
  // JSON".
  if (!ok) return parse_error(b.error.empty() ? "invalid JSON" : b.error);
  return std::move(b.root);
}

// Each object key is matched by linear search over the field names. A key that names no field is
// skipped whatever its value, and a field met twice fails. In array form, element i is field i.
// For example, with fields a, b, c and min_array 2, [1,2] sets a and b and leaves c null, while
// [1] and [1,2,3,4] fail with "invalid length n, expected <record name>".
Result<Record> Record::open(const Value& v, std::string_view record_name,
                            std::initializer_list<std::string_view> fields, std::size_t min_array) {
  Record r;
  r.name_ = record_name;
  // The field names are kept as views, so their characters must outlive the Record; the values are
  // pointers into v.
  r.fields_.assign(fields.begin(), fields.end());
  r.values_.assign(r.fields_.size(), nullptr);
  if (v.type == Value::Type::object) {
    for (const auto& [key, value] : v.object) {
      for (std::size_t i = 0; i < r.fields_.size(); ++i) {
        if (key == r.fields_[i]) {
          if (r.values_[i]) return parse_error("duplicate field `" + key + "`");
          r.values_[i] = &value;
          break;
        }
      }
    }
    return r;
  }
  if (v.type == Value::Type::array) {
    if (v.array.size() < min_array || v.array.size() > r.fields_.size()) {
      return parse_error("invalid length " + std::to_string(v.array.size()) + ", expected " +
                         r.name_);
    }
    for (std::size_t i = 0; i < v.array.size(); ++i) r.values_[i] = &v.array[i];
    return r;
  }
  // For any other type, the record name serves both as the field named and as the thing expected.
  return wrong_type(v, record_name, r.name_);
}

// i must be below the number of fields; neither get nor required checks it.
Result<const Value*> Record::required(std::size_t i) const {
  if (!values_[i]) return parse_error("missing field `" + std::string(fields_[i]) + "`");
  return values_[i];
}

Result<std::string> as_string(const Value& v, std::string_view what) {
  if (v.type != Value::Type::string) return wrong_type(v, what, "a string");
  return v.string;
}

// An absent field and a null both give an empty optional; any other non-string is a type error.
Result<std::optional<std::string>> as_optional_string(const Value* v, std::string_view what) {
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto s = as_string(*v, what);
  if (!s) return s.error();
  return std::optional<std::string>{std::move(*s)};
}

Result<bool> as_bool(const Value& v, std::string_view what) {
  if (v.type != Value::Type::boolean) return wrong_type(v, what, "a boolean");
  return v.boolean;
}

// Every non-negative number arrives as unsigned, so such values are accepted up to INT64_MAX:
// 9223372036854775807 reads, while 9223372036854775808 fails as out of range.
Result<std::int64_t> as_i64(const Value& v, std::string_view what) {
  if (v.type == Value::Type::integer) return v.integer;
  if (v.type == Value::Type::unsigned_integer &&
      v.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.unsigned_integer);
  }
  if (v.type == Value::Type::unsigned_integer)
    return parse_error("invalid value: integer out of range for `" + std::string(what) + "`");
  return wrong_type(v, what, "an integer");
}

Result<std::uint64_t> as_u64(const Value& v, std::string_view what) {
  if (v.type == Value::Type::unsigned_integer) return v.unsigned_integer;
  if (v.type == Value::Type::integer) {
    // For example, -1 fails with "invalid value: integer -1 out of range for `what`".
    if (v.integer < 0)
      return parse_error("invalid value: integer " + std::to_string(v.integer) +
                         " out of range for `" + std::string(what) + "`");
    return static_cast<std::uint64_t>(v.integer);
  }
  return wrong_type(v, what, "an unsigned integer");
}

Result<std::uint16_t> as_u16(const Value& v, std::string_view what) {
  auto n = as_u64(v, what);
  if (!n) return n.error();
  // 65535 is kept and 65536 fails; negative and non-integer values have already failed in as_u64.
  if (*n > 65535)
    return parse_error("invalid value: integer " + std::to_string(*n) + " out of range for `" +
                       std::string(what) + "`");
  return static_cast<std::uint16_t>(*n);
}

Result<double> as_f64(const Value& v, std::string_view what) {
  switch (v.type) {
    case Value::Type::floating:
      return v.floating;
    case Value::Type::integer:
      // Integers above 2^53 in magnitude may lose precision in the conversion.
      return static_cast<double>(v.integer);
    case Value::Type::unsigned_integer:
      return static_cast<double>(v.unsigned_integer);
    default:
      return wrong_type(v, what, "a number");
  }
}

Result<const std::vector<Value>*> as_array(const Value& v, std::string_view what) {
  if (v.type != Value::Type::array) return wrong_type(v, what, "an array");
  // The pointer refers into v and is valid only as long as v.
  return &v.array;
}

}  // namespace corvane::json
