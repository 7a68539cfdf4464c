#pragma once
// The verdict of one health check and its JSON form, shared by the monitor, the
// snapshot and the "health" event.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace corvane {

struct Health {
  enum class State { connected, low_balance, unlinked, offline };

  State state = State::unlinked;
  std::int64_t balance_micro = 0;  // connected, low_balance
  bool unlimited = false;          // connected
  std::string error;               // offline

  static Health connected(std::int64_t balance_micro, bool unlimited) {
    return {State::connected, balance_micro, unlimited, {}};
  }
  static Health low_balance(std::int64_t balance_micro) {
    return {State::low_balance, balance_micro, false, {}};
  }
  static Health unlinked() { return {State::unlinked, 0, false, {}}; }
  static Health offline(std::string error) { return {State::offline, 0, false, std::move(error)}; }

  bool operator==(const Health&) const = default;
};

// "connected", "low_balance", "unlinked" or "offline".
const char* health_state_text(Health::State state);

// {"state": ..., then the case's own fields}: connected "balance_micro", "unlimited";
// low_balance "balance_micro"; unlinked nothing more; offline "error".
nlohmann::ordered_json health_to_json(const Health& health);
// null for an absent verdict.
nlohmann::ordered_json health_to_json(const std::optional<Health>& health);

// Adds (or replaces) the "health" key of `object`, null for an absent verdict.
void write_health(nlohmann::ordered_json& object, const std::optional<Health>& health);

// The payload of the "health" event.
struct HealthEvent {
  std::optional<Health> health;
  std::uint32_t failures = 0;  // offline verdicts in a row
  bool operator==(const HealthEvent&) const = default;
};

// {"health": ..., "failures": n}
nlohmann::ordered_json health_event_to_json(const HealthEvent& event);

}  // namespace corvane
