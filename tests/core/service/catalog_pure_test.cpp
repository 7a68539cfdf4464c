/*
 * Checks the model catalogue pipeline: parse_catalogue turns a JSON body into Models,
 * is_dropped_model and filter_and_estimate remove image models, estimate_task prices one task,
 * group_models orders the priced choices under an optional preferred provider using
 * compare_entries, and models_to_json renders the result. Most tests are tables run under
 * SCOPED_TRACE, so a failing row names itself. Every expected price comes from 30,000 input
 * tokens, up to 20,000 of them cached, and 3,000 output tokens. These are the same counts
 * models_to_json reports.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "service/catalog.hpp"

namespace corvane {
namespace {

// The largest uint64, used to push price products past 64 bits so the saturation rows can check
// them.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Builds a test Model whose name is the slug plus " name". A cache price is stored whenever one is
// passed, even 0.0 or NaN. Leaving it out leaves cache_pricing empty.
Model model(std::string slug, std::string provider, std::uint64_t in, std::uint64_t out,
            std::optional<double> cache = std::nullopt) {
  Model m;
  m.slug = std::move(slug);
  m.name = m.slug + " name";
  m.provider = std::move(provider);
  m.input_price = in;
  m.output_price = out;
  if (cache) m.cache_pricing = CachePricing{cache};
  return m;
}

// --- reading ---

TEST(CatalogueParse, ReadsObjectAndArrayForms) {
  // Mixes both record forms in one list. Objects use named keys and skip unknown ones such as
  // extra. Positional arrays hold slug, name, provider, input price and output price, then an
  // optional cache pricing and an optional description.
  auto r = parse_catalogue(R"({"models":[
    {"slug":"a","name":"A","provider":"p","input_price":1,"output_price":2,"extra":{"x":[1]}},
    ["b","B","q",3,4,{"cache_read_price":0.25},"about b"],
    ["c","C","q",5,6],
    {"slug":"d","name":"D","provider":"p","input_price":0,"output_price":0,
     "cache_pricing":[],"description":null},
    {"slug":"e","name":"E","provider":"p","input_price":0,"output_price":0,
     "cache_pricing":{"cache_read_price":null}},
    {"slug":"f","name":"F","provider":"p","input_price":0,"output_price":0,"cache_pricing":null}
  ],"total":6} )");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 6u);
  Model a = model("a", "p", 1, 2);
  a.name = "A";
  EXPECT_EQ((*r)[0], a);
  EXPECT_EQ((*r)[1].cache_pricing, CachePricing{0.25});
  EXPECT_EQ((*r)[1].description, "about b");
  // A five-element array row leaves cache pricing absent.
  EXPECT_FALSE((*r)[2].cache_pricing);
  // An empty cache_pricing array and a null cache_read_price both give cache pricing that is
  // present but has no read price. A null cache_pricing leaves it absent.
  EXPECT_EQ((*r)[3].cache_pricing, CachePricing{});
  EXPECT_FALSE((*r)[3].description);
  EXPECT_EQ((*r)[4].cache_pricing, CachePricing{});
  EXPECT_FALSE((*r)[5].cache_pricing);

  // The whole document also has an array form, with the models list as its only element, here
  // holding one array-form model.
  auto arr = parse_catalogue(R"([[["x","X","p",1,1]]])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ((*arr)[0].slug, "x");
  auto empty = parse_catalogue(R"({"models":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(CatalogueParse, OneBadModelFailsTheWholeList) {
  const char* good = R"({"slug":"ok","name":"OK","provider":"p","input_price":1,"output_price":1})";
  // Prices must be non-negative JSON integers that fit in 64 bits: 1.0 fails as well as 1.5, and
  // the value one past the largest uint64 fails. Model arrays need five to seven elements.
  const struct {
    const char* name;
    std::string bad;
  } cases[] = {
      {"no provider", R"({"slug":"a","name":"A","input_price":1,"output_price":1})"},
      {"string price",
       R"({"slug":"a","name":"A","provider":"p","input_price":"1","output_price":1})"},
      {"fraction price",
       R"({"slug":"a","name":"A","provider":"p","input_price":1.5,"output_price":1})"},
      {"whole float price",
       R"({"slug":"a","name":"A","provider":"p","input_price":1.0,"output_price":1})"},
      {"negative price",
       R"({"slug":"a","name":"A","provider":"p","input_price":-1,"output_price":1})"},
      {"price past 64 bits",
       R"({"slug":"a","name":"A","provider":"p","input_price":18446744073709551616,"output_price":1})"},
      {"null name", R"({"slug":"a","name":null,"provider":"p","input_price":1,"output_price":1})"},
      {"number slug", R"({"slug":7,"name":"A","provider":"p","input_price":1,"output_price":1})"},
      {"key twice",
       R"({"slug":"a","slug":"b","name":"A","provider":"p","input_price":1,"output_price":1})"},
      {"string cache price",
       R"({"slug":"a","name":"A","provider":"p","input_price":1,"output_price":1,"cache_pricing":{"cache_read_price":"1"}})"},
      {"cache pricing a number",
       R"({"slug":"a","name":"A","provider":"p","input_price":1,"output_price":1,"cache_pricing":3})"},
      {"cache pricing two values", R"(["a","A","p",1,1,[1,2]])"},
      {"description a number", R"(["a","A","p",1,1,null,5])"},
      {"short array", R"(["a","A","p",1])"},
      {"long array", R"(["a","A","p",1,1,null,null,null])"},
      {"not a record", R"("a")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each bad row follows a valid one, so a passing test shows the whole list is rejected rather
    // than the row being skipped.
    std::string body = std::string(R"({"models":[)") + good + "," + c.bad + "]}";
    EXPECT_FALSE(parse_catalogue(body));
  }
}

TEST(CatalogueParse, RejectsBadDocuments) {
  // Rejected documents include empty input, a missing, null or non-array models key, text after
  // the object, a repeated models key, an empty outer array, and bytes before the opening brace.
  for (const char* body : {"", "{}", R"({"models":{}})", R"({"models":[]} x)", R"({"models":null})",
                           R"({"models":[],"models":[]})", "[]", "\xEF\xBB\xBF{\"models\":[]}"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(parse_catalogue(body));
  }
}

// --- filtering ---

TEST(CatalogFilter, DropsOnlyImageModels) {
  // The table fixes the matching. Case is ignored. gpt-image-1 must be the whole slug, so a
  // provider prefix or a shorter slug is kept. Gemini slugs ending in -image are dropped, while a
  // further suffix or imagen keeps them.
  const struct {
    const char* slug;
    bool dropped;
  } cases[] = {
      {"GPT-Image-1", true},
      {"gpt-image-1", true},
      {"openai/gpt-image-1", false},
      {"gpt-image", false},
      {"gemini-2.5-flash-image", true},
      {"gemini-image", true},
      {"GEMINI-X-IMAGE", true},
      {"gemini-2.5-flash-image-preview", false},
      {"imagen-4", false},
      {"claude-sonnet-4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(is_dropped_model(c.slug), c.dropped);
  }
  // filter_and_estimate applies the same test and leaves the kept slug in its original case.
  auto kept =
      filter_and_estimate({model("GPT-Image-1", "openai", 1, 1), model("Gpt-5", "openai", 1, 1)});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].slug, "Gpt-5");  // as the service gave it
}

// --- pricing ---

TEST(CatalogEstimate, RoundingTable) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Each part is tokens times price divided by 1,000,000, rounded up. With cache: 10,000 x 3 +
  // 20,000 x 0.3 + 3,000 x 15 = 30,000 + 6,000 + 45,000 = 81,000. Without cache: 30,000 x 3 +
  // 45,000 = 135,000. A negative, infinite or NaN cache price counts as none, but -0.0 counts as
  // zero.
  const struct {
    const char* name;
    Model m;
    // The cache price is first rounded to a whole number, halves going up. So 0.5 becomes 1, and
    // 20,000 x 1 / 1,000,000 = 0.02 rounds up to 1. 0.4 becomes 0. 2,500,000.5 becomes 2,500,001,
    // which gives 50,000.02 and so 50,001.
    std::uint64_t task_micro;
    // This is 1,000,000 divided by task_micro, rounded down: 81,000 gives 12 and 50,001 gives 19.
    // A free task gives 0. Saturated products exceed a dollar, which also gives 0.
    std::uint64_t tasks_per_dollar;
  } cases[] = {
      {"worked example with cache", model("m", "p", 3'000'000, 15'000'000, 300000.0), 81'000, 12},
      {"worked example without cache", model("m", "p", 3'000'000, 15'000'000), 135'000, 7},
      {"cache price 0 is usable", model("m", "p", 3'000'000, 0, 0.0), 30'000, 33},
      {"negative zero is usable", model("m", "p", 3'000'000, 0, -0.0), 30'000, 33},
      {"negative cache price is none", model("m", "p", 3'000'000, 0, -1.0), 90'000, 11},
      {"infinite cache price is none", model("m", "p", 3'000'000, 0, inf), 90'000, 11},
      {"NaN cache price is none", model("m", "p", 3'000'000, 0, nan), 90'000, 11},
      {"0.5 rounds to 1", model("m", "p", 0, 0, 0.5), 1, 1'000'000},
      {"0.4 rounds to 0", model("m", "p", 0, 0, 0.4), 0, 0},
      {"2.5 rounds to 3", model("m", "p", 0, 0, 2.5), 1, 1'000'000},
      {"2.5 rounds to 3 (visible)", model("m", "p", 0, 0, 2'500'000.5), 50'001, 19},
      {"each part rounded up", model("m", "p", 1, 1), 2, 500'000},
      {"free model", model("m", "p", 0, 0), 0, 0},
      // 30,000 x max and 3,000 x max saturate: 2 x ceil((2^64-1) / 10^6).
      {"prices past 64 bits saturate", model("m", "p", kU64Max, kU64Max), 2 * 18'446'744'073'710,
       0},
      {"cache price past 64 bits saturates", model("m", "p", 0, 0, 1e30), 18'446'744'073'710, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Estimate e = estimate_task(c.m);
    EXPECT_EQ(e.task_micro, c.task_micro);
    EXPECT_EQ(e.tasks_per_dollar, c.tasks_per_dollar);
  }
  // Cache pricing that is present but has no read price also bills all input at the full rate:
  // 30,000 x 3 = 90,000.
  Model no_price = model("m", "p", 3'000'000, 0);
  no_price.cache_pricing = CachePricing{};
  EXPECT_EQ(estimate_task(no_price).task_micro, 90'000u);
}

// --- grouping ---

std::vector<std::string> slugs(const std::vector<Choice>& choices) {
  // Reduces choices to their slugs so order checks stay readable.
  std::vector<std::string> out;
  for (const auto& c : choices) out.push_back(c.slug);
  return out;
}

using Slugs = std::vector<std::string>;

TEST(CatalogGroup, OrderRules) {
  // task_micro of model(in, out) without cache: 0.03 * in + 0.003 * out, rounded up per part.
  const std::vector<Model> list = {
      model("g-pro", "google", 2'000'000, 0),       // 60,000
      model("o-big", "openai", 3'000'000, 0),       // 90,000
      model("a-cheap", "anthropic", 1'000'000, 0),  // 30,000
      model("g-flash", "google", 1'000'000, 0),     // 30,000
      model("o-mini", "openai", 2'000'000, 0),      // 60,000
      model("a-opus", "anthropic", 5'000'000, 0),   // 150,000
      model("x-1", "OpenAI", 100'000, 0),           // 3,000
      model("gpt-image-1", "openai", 0, 0),         // dropped
  };
  // The preferred provider's group comes first, matched case-sensitively, so OpenAI stays a
  // separate group. Other groups follow by their cheapest task_micro, then by provider name.
  // Within a group, cheaper models come first.
  const struct {
    const char* name;
    std::optional<std::string_view> preferred;
    Slugs expected;
  } cases[] = {
      // OpenAI differs only in case and is not preferred; anthropic and google tie at
      // 30,000 and anthropic sorts first by id.
      {"openai first",
       "openai",
       {"o-mini", "o-big", "x-1", "a-cheap", "a-opus", "g-flash", "g-pro"}},
      {"anthropic first",
       "anthropic",
       {"a-cheap", "a-opus", "x-1", "g-flash", "g-pro", "o-mini", "o-big"}},
      {"no preference",
       std::nullopt,
       {"x-1", "a-cheap", "a-opus", "g-flash", "g-pro", "o-mini", "o-big"}},
      {"preferred absent",
       "mistral",
       {"x-1", "a-cheap", "a-opus", "g-flash", "g-pro", "o-mini", "o-big"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slugs(group_models(list, c.preferred)), c.expected);
  }
}

TEST(CatalogGroup, FamilyNamesItsProvider) {
  const std::vector<Model> list = {model("g", "google", 1'000'000, 0),
                                   model("o", "openai", 2'000'000, 0),
                                   model("a", "anthropic", 3'000'000, 0)};
  // A ModelFamily also works as the preference: openai and anthropic prefer that provider, and any
  // prefers none. The remaining models order by cost: 30,000, 60,000, 90,000.
  EXPECT_EQ(slugs(group_models(list, ModelFamily::openai)), (Slugs{"o", "g", "a"}));
  EXPECT_EQ(slugs(group_models(list, ModelFamily::anthropic)), (Slugs{"a", "g", "o"}));
  EXPECT_EQ(slugs(group_models(list, ModelFamily::any)), (Slugs{"g", "o", "a"}));
}

TEST(CatalogGroup, TiesFallToSlugThenServiceOrder) {
  std::vector<Model> list = {model("b", "p", 1'000'000, 0), model("a", "p", 1'000'000, 0),
                             model("a", "p", 1'000'000, 0), model("c", "p", 0, 0)};
  list[1].name = "first a";
  list[2].name = "second a";
  // c costs 0 and leads, while b and both a rows cost 30,000. Equal slugs stay in input order, and
  // duplicates are kept, as the names show.
  auto out = group_models(list, std::nullopt);
  EXPECT_EQ(slugs(out), (Slugs{"c", "a", "a", "b"}));
  EXPECT_EQ(out[1].name, "first a");
  EXPECT_EQ(out[2].name, "second a");

  // Byte order: a proper prefix first, upper case before lower case, bytes unsigned.
  std::vector<Model> ids = {model("1", "ab", 0, 0), model("2", "a", 0, 0), model("3", "B", 0, 0),
                            model("4", "\xC3\xA9", 0, 0)};
  // All four cost 0, so the provider bytes decide: B (0x42) sorts before a, a before ab, and the
  // 0xC3 lead byte sorts last because bytes compare unsigned.
  EXPECT_EQ(slugs(group_models(ids, std::nullopt)), (Slugs{"3", "2", "1", "4"}));
}

TEST(CatalogGroup, EmptyAndAllFiltered) {
  EXPECT_TRUE(group_models({}, "openai").empty());
  // group_models filters too, so a list holding only image models gives nothing.
  EXPECT_TRUE(group_models({model("gpt-image-1", "openai", 1, 1)}, "openai").empty());
  // A preference absent from the list changes nothing. in=1, out=1 costs 1 + 1 = 2 micro, which is
  // 500,000 tasks per dollar.
  EXPECT_EQ(group_models({model("one", "p", 1, 1)}, "openai").at(0).estimate,
            (Estimate{2, 500'000}));
}

TEST(CatalogCompare, EachKeyDecidesOnlyWhenThoseBeforeAreEqual) {
  const CatalogEntry base{"p", 10, 10, false, "s", 5};
  auto with = [&](auto change) {
    CatalogEntry e = base;
    change(e);
    return e;
  };
  // Each later entry raises one key and lowers every key ranked below it. It sorts after base only
  // if the keys rank not_preferred, provider_min, provider, task_micro, slug, index.
  const CatalogEntry later[] = {
      with([](CatalogEntry& e) {
        e.not_preferred = true;
        e.provider_min = 0;
        e.provider = "";
      }),
      with([](CatalogEntry& e) {
        e.provider_min = 11;
        e.provider = "a";
        e.task_micro = 0;
      }),
      with([](CatalogEntry& e) {
        e.provider = "q";
        e.task_micro = 0;
      }),
      with([](CatalogEntry& e) {
        e.task_micro = 11;
        e.slug = "a";
      }),
      with([](CatalogEntry& e) {
        e.slug = "t";
        e.index = 0;
      }),
      with([](CatalogEntry& e) { e.index = 6; }),
  };
  for (const auto& e : later) {
    EXPECT_TRUE(compare_entries(base, e));
    EXPECT_FALSE(compare_entries(e, base));
  }
  // Strict ordering: an entry is never less than an equal one.
  EXPECT_FALSE(compare_entries(base, base));
}

// --- the page's form ---

TEST(ModelsJson, KeysTypesAndOrder) {
  Models models;
  // m is grouped on its own, so it comes first. The other three all cost 2 under provider p and
  // sort by slug into h, n, o.
  models.choices = group_models({model("m", "p", 3'000'000, 15'000'000, 300000.0)}, std::nullopt);
  Model bare = model("n", "p", 1, 1);
  bare.cache_pricing = CachePricing{};
  bare.description = "text";
  auto more =
      group_models({bare, model("o", "p", 1, 1), model("h", "p", 1, 1, 0.25)}, std::nullopt);
  models.choices.insert(models.choices.end(), more.begin(), more.end());
  // Pins key order and types. cache_read_price prints as a float. A missing read price prints as
  // null inside the object, and absent cache pricing or description prints as null. h's 0.25
  // rounds to 0, so its cost stays 2.
  EXPECT_EQ(
      models_to_json(models).dump(),
      R"({"choices":[)"
      R"({"slug":"m","name":"m name","provider":"p","input_price":3000000,"output_price":15000000,)"
      R"("cache_pricing":{"cache_read_price":300000.0},"description":null,)"
      R"("estimate":{"task_micro":81000,"tasks_per_dollar":12}},)"
      R"({"slug":"h","name":"h name","provider":"p","input_price":1,"output_price":1,)"
      R"("cache_pricing":{"cache_read_price":0.25},"description":null,)"
      R"("estimate":{"task_micro":2,"tasks_per_dollar":500000}},)"
      R"({"slug":"n","name":"n name","provider":"p","input_price":1,"output_price":1,)"
      R"("cache_pricing":{"cache_read_price":null},"description":"text",)"
      R"("estimate":{"task_micro":2,"tasks_per_dollar":500000}},)"
      R"({"slug":"o","name":"o name","provider":"p","input_price":1,"output_price":1,)"
      R"("cache_pricing":null,"description":null,)"
      R"("estimate":{"task_micro":2,"tasks_per_dollar":500000}}],)"
      R"("input_tokens":30000,"cached_tokens":20000,"output_tokens":3000})");
  // The token counts are written even when there are no choices.
  EXPECT_EQ(models_to_json(Models{}).dump(),
            R"({"choices":[],"input_tokens":30000,"cached_tokens":20000,"output_tokens":3000})");
}

}  // namespace
}  // namespace corvane
