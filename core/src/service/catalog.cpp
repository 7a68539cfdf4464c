/*
 * Turns the service's model catalogue JSON into priced, ordered choices for display.
 * parse_catalogue reads the body into Model records and fails as a whole on the first bad field.
 * group_models then drops image models, attaches a per-task cost estimate from estimate_task, and
 * sorts what is left. The sort puts the preferred provider first and keeps each provider's models
 * together. models_to_json writes the ordered choices and the task token counts back out. Price
 * arithmetic saturates at the 64-bit maximum instead of wrapping.
 */
#include "service/catalog.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "shared/json_record.hpp"

namespace corvane {

namespace {

using ordered_json = nlohmann::ordered_json;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMillion = 1'000'000;

// Gives the product, or the 64-bit maximum on overflow, so a huge price pins an estimate at the
// top instead of wrapping to a small number.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

// Gives the quotient rounded up: 2,500,001 / 1,000,000 gives 2, plus 1 for the remainder, so 3. d
// must not be zero; every call here passes kMillion.
std::uint64_t div_round_up(std::uint64_t n, std::uint64_t d) {
  return n / d + (n % d != 0);
}

// Rounded to the nearest whole number, halves away from zero, then saturated to the
// unsigned 64-bit range. Only called with finite values that are not below zero.
std::uint64_t round_price(double price) {
  double r = std::round(price);
  // Casting a double at or above 2^64 to uint64 is undefined, so that case is caught first; every
  // rounded value below it fits.
  if (r >= 18446744073709551616.0) return kMax;  // 2^64
  return static_cast<std::uint64_t>(r);
}

// Gives the cache read price when present and usable; otherwise estimate_task bills every task
// input token at the full input price.
std::optional<double> usable_cache_price(const Model& m) {
  if (!m.cache_pricing || !m.cache_pricing->cache_read_price) return std::nullopt;
  double p = *m.cache_pricing->cache_read_price;
  // Negative zero compares equal to zero and counts as a price.
  if (!std::isfinite(p) || p < 0) return std::nullopt;
  return p;
}

Result<CachePricing> read_cache_pricing(const json::Value& v) {
  auto rec = json::Record::open(v, "struct CachePricing with 1 element", {"cache_read_price"}, 0);
  if (!rec) return rec.error();
  CachePricing c;
  // An absent or null cache_read_price leaves the field empty rather than failing.
  if (const json::Value* p = rec->get(0); p && !p->is_null()) {
    auto f = json::as_f64(*p, "cache_read_price");
    if (!f) return f.error();
    c.cache_read_price = *f;
  }
  return c;
}

Result<Model> read_model(const json::Value& v) {
  // Slug, name and provider must be strings, and both prices must be unsigned integers.
  // cache_pricing and description may be missing or null. The first bad field fails the whole
  // model.
  auto rec = json::Record::open(
      v, "struct Model with 7 elements",
      {"slug", "name", "provider", "input_price", "output_price", "cache_pricing", "description"},
      5);
  if (!rec) return rec.error();
  Model m;
  std::string* texts[] = {&m.slug, &m.name, &m.provider};
  for (std::size_t i = 0; i < 3; ++i) {
    auto f = rec->required(i);
    if (!f) return f.error();
    auto s = json::as_string(**f, rec->field_name(i));
    if (!s) return s.error();
    *texts[i] = std::move(*s);
  }
  std::uint64_t* prices[] = {&m.input_price, &m.output_price};
  for (std::size_t i = 0; i < 2; ++i) {
    auto f = rec->required(3 + i);
    if (!f) return f.error();
    auto n = json::as_u64(**f, rec->field_name(3 + i));
    if (!n) return n.error();
    *prices[i] = *n;
  }
  if (const json::Value* c = rec->get(5); c && !c->is_null()) {
    auto cp = read_cache_pricing(*c);
    if (!cp) return cp.error();
    m.cache_pricing = *cp;
  }
  auto d = json::as_optional_string(rec->get(6), "description");
  if (!d) return d.error();
  m.description = std::move(*d);
  return m;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

ordered_json choice_to_json(const Choice& c) {
  ordered_json j = ordered_json::object();
  j["slug"] = c.slug;
  j["name"] = c.name;
  j["provider"] = c.provider;
  j["input_price"] = c.input_price;
  j["output_price"] = c.output_price;
  // cache_pricing is written as null when absent. Otherwise it is an object whose cache_read_price
  // may itself be null.
  if (c.cache_pricing) {
    ordered_json cp = ordered_json::object();
    // A double, so that nlohmann writes a whole price with its fraction (300000.0).
    cp["cache_read_price"] = c.cache_pricing->cache_read_price
                                 ? ordered_json(*c.cache_pricing->cache_read_price)
                                 : ordered_json(nullptr);
    j["cache_pricing"] = std::move(cp);
  } else {
    j["cache_pricing"] = nullptr;
  }
  j["description"] = optional_text(c.description);
  ordered_json e = ordered_json::object();
  e["task_micro"] = c.estimate.task_micro;
  e["tasks_per_dollar"] = c.estimate.tasks_per_dollar;
  j["estimate"] = std::move(e);
  return j;
}

}  // namespace

Result<std::vector<Model>> parse_catalogue(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return doc.error();
  auto rec = json::Record::open(*doc, "struct Catalogue with 1 element", {"models"}, 1);
  if (!rec) return rec.error();
  auto f = rec->required(0);
  if (!f) return f.error();
  auto list = json::as_array(**f, "models");
  if (!list) return list.error();
  std::vector<Model> models;
  models.reserve((*list)->size());
  // One bad model fails the whole catalogue, so callers never receive a partial list.
  for (const auto& v : **list) {
    auto m = read_model(v);
    if (!m) return m.error();
    models.push_back(std::move(*m));
  }
  return models;
}

// The check ignores ASCII case: "GPT-IMAGE-1" and "gemini-pro-Image" are dropped, while
// "gemini-pro" is kept.
bool is_dropped_model(std::string_view slug) {
  std::string lower(slug);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  std::string_view s = lower;
  if (s.starts_with("gpt-image-")) return true;
  return s.starts_with("gemini-") && s.ends_with("-image");
}

Estimate estimate_task(const Model& m) {
  std::uint64_t uncached = kTaskInputTokens;
  std::uint64_t cached_cost = 0;
  if (auto price = usable_cache_price(m)) {
    uncached = kTaskInputTokens - kTaskCachedTokens;
    // The cache price is rounded to a whole number before multiplying, so 0.4 bills nothing and
    // 0.5 bills as 1 per token.
    cached_cost = saturating_mul(round_price(*price), kTaskCachedTokens);
  }
  std::uint64_t input_cost = saturating_mul(uncached, m.input_price);
  std::uint64_t output_cost = saturating_mul(kTaskOutputTokens, m.output_price);
  Estimate e;
  // Each of the three costs is rounded up on its own, so the sum can exceed the rounded total. For
  // example, three costs of 1,000,001 each give 2 + 2 + 2 = 6 rather than 4.
  e.task_micro = saturating_add(
      saturating_add(div_round_up(input_cost, kMillion), div_round_up(cached_cost, kMillion)),
      div_round_up(output_cost, kMillion));
  // A model that costs 0 gets 0 here instead of a division by zero; a task of 3 units gives
  // 333,333 tasks per dollar.
  e.tasks_per_dollar = e.task_micro == 0 ? 0 : kMillion / e.task_micro;
  return e;
}

std::vector<Choice> filter_and_estimate(const std::vector<Model>& models) {
  std::vector<Choice> out;
  out.reserve(models.size());
  for (const Model& m : models) {
    if (is_dropped_model(m.slug)) continue;
    out.push_back(Choice{m.slug, m.name, m.provider, m.input_price, m.output_price, m.cache_pricing,
                         m.description, estimate_task(m)});
  }
  return out;
}

// Sort keys in order: preferred provider first, then the provider's cheapest task, then provider
// name, then the model's own task cost, then slug.
bool compare_entries(const CatalogEntry& a, const CatalogEntry& b) {
  if (a.not_preferred != b.not_preferred) return !a.not_preferred;
  if (a.provider_min != b.provider_min) return a.provider_min < b.provider_min;
  // std::string compares bytes as unsigned char, a proper prefix first.
  if (int c = a.provider.compare(b.provider); c != 0) return c < 0;
  if (a.task_micro != b.task_micro) return a.task_micro < b.task_micro;
  if (int c = a.slug.compare(b.slug); c != 0) return c < 0;
  // The original position breaks any remaining tie, so the order is total and the same input
  // always yields the same list.
  return a.index < b.index;
}

std::vector<Choice> group_models(const std::vector<Model>& models,
                                 std::optional<std::string_view> preferred_provider) {
  std::vector<Choice> choices = filter_and_estimate(models);
  // With fewer than two choices there is nothing to order.
  if (choices.size() < 2) return choices;

  // Stores the cheapest task per provider, so providers sort by their cheapest model. Provider A
  // with tasks of 5 and 20 and provider B with 10 sort as A 5, A 20, B 10.
  std::unordered_map<std::string_view, std::uint64_t> provider_min;
  for (const Choice& c : choices) {
    auto [it, inserted] = provider_min.try_emplace(c.provider, c.estimate.task_micro);
    if (!inserted) it->second = std::min(it->second, c.estimate.task_micro);
  }

  std::vector<CatalogEntry> entries;
  entries.reserve(choices.size());
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const Choice& c = choices[i];
    entries.push_back(
        CatalogEntry{c.provider, provider_min.find(c.provider)->second, c.estimate.task_micro,
                     !preferred_provider || c.provider != *preferred_provider, c.slug, i});
  }
  std::sort(entries.begin(), entries.end(), compare_entries);

  std::vector<Choice> ordered;
  ordered.reserve(choices.size());
  // Each index appears once in entries, so each choice is moved out exactly once.
  for (const CatalogEntry& e : entries) ordered.push_back(std::move(choices[e.index]));
  return ordered;
}

std::optional<std::string_view> preferred_provider(ModelFamily family) {
  switch (family) {
    case ModelFamily::anthropic:
      return "anthropic";
    case ModelFamily::openai:
      return "openai";
    case ModelFamily::any:
      return std::nullopt;
  }
  // Reached only for a value outside the enumeration.
  return std::nullopt;
}

std::vector<Choice> group_models(const std::vector<Model>& models, ModelFamily family) {
  return group_models(models, preferred_provider(family));
}

// The token counts are copied from Models as given, not recomputed from the choices.
nlohmann::ordered_json models_to_json(const Models& models) {
  ordered_json j = ordered_json::object();
  ordered_json list = ordered_json::array();
  for (const Choice& c : models.choices) list.push_back(choice_to_json(c));
  j["choices"] = std::move(list);
  j["input_tokens"] = models.input_tokens;
  j["cached_tokens"] = models.cached_tokens;
  j["output_tokens"] = models.output_tokens;
  return j;
}

}  // namespace corvane
