/*
 * Tests the strict JSON reader. Input goes through parse, then Record::open with a type name, the
 * field names and a count, then required or get to reach a field, then an as_* call to convert it.
 * read_pair chains these steps the way a caller would and returns the first error it meets.
 * Separate tests cover the nesting limit, the bracket scan behind that limit (which skips string
 * contents), and the integer ranges of as_u16, as_u64 and as_i64.
 */
#include "shared/json_record.hpp"

#include <gtest/gtest.h>

namespace corvane::json {
namespace {

// A record of two fields, a required string and an optional integer.
Result<std::pair<std::string, std::optional<std::int64_t>>> read_pair(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return doc.error();
  // The cases below show that ["a"] passes while [] and {"count":1} fail, so the 1 acts as the
  // number of leading fields that must be present. Both an object keyed by these names and an
  // array in this order are accepted.
  auto r = Record::open(*doc, "struct Pair", {"name", "count"}, 1);
  if (!r) return r.error();
  auto name = r->required(0);
  if (!name) return name.error();
  auto s = as_string(**name, "name");
  if (!s) return s.error();
  std::optional<std::int64_t> count;
  // get gives null for an absent optional field, which leaves count empty. A count that is present
  // but not an integer still fails.
  if (const Value* c = r->get(1)) {
    auto n = as_i64(*c, "count");
    if (!n) return n.error();
    count = *n;
  }
  return std::make_pair(*s, count);
}

// Unknown keys may repeat and may hold any value, but a known key given twice fails. Every refusal
// must report ErrorKind::parse, whichever step rejected it.
TEST(JsonRecord, AcceptsAndRefuses) {
  struct Case {
    std::string_view text;
    bool ok;
    const char* name;
    std::optional<std::int64_t> count;
  } cases[] = {
      {R"({"name":"a","count":2})", true, "a", 2},
      {R"({"count":2,"name":"a"})", true, "a", 2},
      {R"({"name":"a"})", true, "a", std::nullopt},
      {R"({"name":"a","other":{"deep":[1,2,{"x":null}]},"other":5})", true, "a", std::nullopt},
      {R"(["a",3])", true, "a", 3},
      {R"(["a"])", true, "a", std::nullopt},
      {"  {\"name\":\"a\"}\n\t ", true, "a", std::nullopt},
      {R"({"name":"a","name":"b"})", false, "", std::nullopt},   // known key twice
      {R"({"count":1})", false, "", std::nullopt},               // required missing
      {R"([])", false, "", std::nullopt},                        // too short
      {R"(["a",1,2])", false, "", std::nullopt},                 // too long
      {R"({"name":5})", false, "", std::nullopt},                // wrong type
      {R"({"name":"a","count":1.0})", false, "", std::nullopt},  // float for an integer
      {R"({"name":"a","count":"1"})", false, "", std::nullopt},
      {R"({"name":null})", false, "", std::nullopt},
      {R"({"name":"a"} x)", false, "", std::nullopt},  // trailing text
      {R"({"name":"a"}{})", false, "", std::nullopt},
      {std::string_view("{\"name\":\"a\"}\0", 13), false, "", std::nullopt},  // zero byte after
      {std::string_view("{\"name\":\"a\"}\0 x", 15), false, "", std::nullopt},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", false, "", std::nullopt},  // byte-order mark
      {"{\"name\":\"\xff\"}", false, "", std::nullopt},           // invalid UTF-8
      {R"("name")", false, "", std::nullopt},
      {"", false, "", std::nullopt},
      {R"({"name":"a",})", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_pair(c.text);
    // ASSERT ends this case on a wrong outcome, so r-> is never read from an error. The message
    // shows why a good case was refused.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
    if (c.ok) {
      EXPECT_EQ(r->first, c.name);
      EXPECT_EQ(r->second, c.count);
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::parse);
    }
  }
}

TEST(JsonRecord, NestingIsLimited) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // 128 is the deepest nesting parse accepts and 129 the first depth refused, matching kMaxDepth
  // in the scan test below.
  EXPECT_TRUE(parse(nested(128)));
  auto deep = parse(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::parse);
  // Deep enough to overflow the stack when the tree is freed, were it built.
  EXPECT_FALSE(parse(std::string(1000000, '[')));
  // Balanced nesting far past the limit is refused just like the unclosed text above.
  EXPECT_FALSE(parse(nested(200000)));
}

TEST(JsonRecord, NestingScanCountsOnlyBracketsOutsideStrings) {
  const auto nested = [](std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct Case {
    std::string text;
    std::size_t limit;
    bool within;
  } cases[] = {
      {"", 0, true},
      {"5", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {nested(127), kMaxDepth, true},
      {nested(128), kMaxDepth, true},
      {nested(129), kMaxDepth, false},
      {nested(129, '{', '}'), kMaxDepth, false},
      {std::string(200000, '['), kMaxDepth, false},
      // Siblings do not add up; only what lies open at once counts.
      {"[[],[],[[]]]", 3, true},
      {"[[],[],[[]]]", 2, false},
      {R"({"a":{"b":[1,{"c":null}]}})", 4, true},
      {R"({"a":{"b":[1,{"c":null}]}})", 3, false},
      // Brackets inside strings, escaped quotes and backslashes among them.
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[[", "\\", "\\\"{{"])", 1, true},
      {R"(["\\"][)", 1, true},
      {R"(["\\\"][)", 1, true},
      // A text that closes more than it opened does not hide what it opens later.
      {"]]]]][[", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    // limit is the most brackets nesting_within allows to be open at once. An empty text or a bare
    // number has depth 0, so a limit of 0 passes them but fails "[]".
    EXPECT_EQ(nesting_within(c.text, c.limit), c.within);
  }
}

TEST(JsonRecord, IntegerRanges) {
  // The last number is the largest uint64 value: it fits as_u64 but not as_i64, while -1 fits only
  // as_i64.
  auto doc = parse(R"([65535, 65536, -1, 18446744073709551615])");
  ASSERT_TRUE(doc);
  const auto& a = doc->array;
  EXPECT_EQ(as_u16(a[0], "p").value(), 65535);
  EXPECT_FALSE(as_u16(a[1], "p"));
  EXPECT_FALSE(as_u16(a[2], "p"));
  EXPECT_FALSE(as_u64(a[2], "p"));
  EXPECT_EQ(as_u64(a[3], "p").value(), 18446744073709551615ull);
  EXPECT_FALSE(as_i64(a[3], "p"));
  EXPECT_EQ(as_i64(a[2], "p").value(), -1);
  EXPECT_DOUBLE_EQ(as_f64(a[0], "p").value(), 65535.0);
}

}  // namespace
}  // namespace corvane::json
