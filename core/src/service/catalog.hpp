#pragma once
// The model catalogue: the service's public model list read strictly, image models
// dropped, every model priced for one typical coding task, and the result ordered
// with the tool's own provider first and each provider's models together.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lib.hpp"
#include "shared/model_family.hpp"

namespace corvane {

// Prices are micro-dollars per 1,000,000 tokens.
struct CachePricing {
  std::optional<double> cache_read_price;
  bool operator==(const CachePricing&) const = default;
};

struct Model {
  std::string slug;
  std::string name;
  std::string provider;
  std::uint64_t input_price = 0;
  std::uint64_t output_price = 0;
  std::optional<CachePricing> cache_pricing;
  std::optional<std::string> description;
  bool operator==(const Model&) const = default;
};

// The cost of one typical task, in micro-dollars.
struct Estimate {
  std::uint64_t task_micro = 0;
  std::uint64_t tasks_per_dollar = 0;  // 0 when task_micro is 0
  bool operator==(const Estimate&) const = default;
};

struct Choice {
  std::string slug;
  std::string name;
  std::string provider;
  std::uint64_t input_price = 0;
  std::uint64_t output_price = 0;
  std::optional<CachePricing> cache_pricing;
  std::optional<std::string> description;
  Estimate estimate;
  bool operator==(const Choice&) const = default;
};

// The typical task: 30,000 input tokens, of which 20,000 come from the provider's
// cache when the model has a cache price, and 3,000 output tokens.
inline constexpr std::uint64_t kTaskInputTokens = 30000;
inline constexpr std::uint64_t kTaskCachedTokens = 20000;
inline constexpr std::uint64_t kTaskOutputTokens = 3000;

struct Models {
  std::vector<Choice> choices;
  std::uint64_t input_tokens = kTaskInputTokens;
  std::uint64_t cached_tokens = kTaskCachedTokens;
  std::uint64_t output_tokens = kTaskOutputTokens;
};

// The body of the public model list: {"models": [...]} (or its array form). Any
// failure is a parse error; one bad model fails the whole list.
[[nodiscard]] Result<std::vector<Model>> parse_catalogue(std::string_view body);

// Image models that no coding tool can use: "gpt-image-..." and "gemini-...-image",
// ignoring ASCII case.
bool is_dropped_model(std::string_view slug);

// The price of one typical task. Each part is rounded up to whole micro-dollars on
// its own; a product that would pass 64 bits saturates rather than wraps.
Estimate estimate_task(const Model& model);

// The kept models in list order, each with its estimate.
std::vector<Choice> filter_and_estimate(const std::vector<Model>& models);

// The sort key of one choice, built once per choice.
struct CatalogEntry {
  std::string provider;
  std::uint64_t provider_min = 0;  // the cheapest task_micro of that provider
  std::uint64_t task_micro = 0;
  bool not_preferred = true;
  std::string slug;
  std::size_t index = 0;  // position among the kept choices
};

// Total order: preferred first, then cheaper provider, provider id, cheaper model,
// slug, and finally the service's order.
bool compare_entries(const CatalogEntry& a, const CatalogEntry& b);

// The kept, priced models with `preferred_provider`'s models first (compared byte for
// byte), then every other provider's models as one run each, providers ordered by
// their cheapest model and then by id; within a provider cheapest first, then by
// slug, then in the service's order.
std::vector<Choice> group_models(const std::vector<Model>& models,
                                 std::optional<std::string_view> preferred_provider);
// The same with the family's provider: "anthropic", "openai", or none for any.
std::vector<Choice> group_models(const std::vector<Model>& models, ModelFamily family);
std::optional<std::string_view> preferred_provider(ModelFamily family);

// {"choices": [...], "input_tokens": 30000, "cached_tokens": 20000, "output_tokens": 3000}
nlohmann::ordered_json models_to_json(const Models& models);

}  // namespace corvane
