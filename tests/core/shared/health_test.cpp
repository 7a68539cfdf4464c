/*
 * Pins the JSON text of health values. health_to_json renders each state and an absent health.
 * write_health adds one "health" key to an existing ordered object. health_event_to_json pairs a
 * health with a failure count. Every check compares dump() text, so key order and number
 * formatting both count.
 */
#include "shared/health.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane {
namespace {

struct HealthCase {
  const char* name;
  std::optional<Health> health;
  const char* json;
};

// connected always carries unlimited and low_balance leaves it out. The int64 minimum must print
// with its sign and all of its digits.
TEST(Health, JsonFormKeepsKeyOrderOfEachCase) {
  const HealthCase cases[] = {
      {"connected", Health::connected(1'000'000, false),
       R"({"state":"connected","balance_micro":1000000,"unlimited":false})"},
      {"unlimited at zero", Health::connected(0, true),
       R"({"state":"connected","balance_micro":0,"unlimited":true})"},
      {"low balance negative", Health::low_balance(-5),
       R"({"state":"low_balance","balance_micro":-5})"},
      {"low balance extreme", Health::low_balance(std::numeric_limits<std::int64_t>::min()),
       R"({"state":"low_balance","balance_micro":-9223372036854775808})"},
      {"unlinked", Health::unlinked(), R"({"state":"unlinked"})"},
      {"offline", Health::offline("gateway status 502"),
       R"({"state":"offline","error":"gateway status 502"})"},
      {"absent", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(health_to_json(c.health).dump(), c.json);
  }
}

TEST(Health, WriteHealthAddsOneKey) {
  nlohmann::ordered_json snapshot = {{"first", 1}};
  // The first call appends after the existing key. The second call replaces the same "health" key
  // rather than adding another one.
  write_health(snapshot, std::nullopt);
  EXPECT_EQ(snapshot.dump(), R"({"first":1,"health":null})");
  write_health(snapshot, Health::unlinked());
  EXPECT_EQ(snapshot.dump(), R"({"first":1,"health":{"state":"unlinked"}})");
}

TEST(Health, EventPutsHealthBeforeFailures) {
  EXPECT_EQ(health_event_to_json({Health::offline("x"), 4}).dump(),
            R"({"health":{"state":"offline","error":"x"},"failures":4})");
  EXPECT_EQ(health_event_to_json({std::nullopt, 0}).dump(), R"({"health":null,"failures":0})");
}

}  // namespace
}  // namespace corvane
