/*
 * Turns a Health verdict into the ordered JSON that the snapshot and the "health" event carry: the
 * state's text comes first, then only the fields that state uses. The optional overload maps an
 * absent verdict to null, and write_health and health_event_to_json both build on it.
 */
#include "shared/health.hpp"

namespace corvane {

using ordered_json = nlohmann::ordered_json;

const char* health_state_text(Health::State state) {
  switch (state) {
    case Health::State::connected:
      return "connected";
    case Health::State::low_balance:
      return "low_balance";
    case Health::State::unlinked:
      return "unlinked";
    case Health::State::offline:
      return "offline";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer; such
  // a value reads as offline.
  return "offline";
}

ordered_json health_to_json(const Health& health) {
  ordered_json j = ordered_json::object();
  j["state"] = health_state_text(health.state);
  // Fields of the other states are left out even when set; a low_balance verdict gives
  // {"state":"low_balance","balance_micro":n} with no "unlimited".
  switch (health.state) {
    case Health::State::connected:
      j["balance_micro"] = health.balance_micro;
      j["unlimited"] = health.unlimited;
      break;
    case Health::State::low_balance:
      j["balance_micro"] = health.balance_micro;
      break;
    case Health::State::unlinked:
      break;
    case Health::State::offline:
      j["error"] = health.error;
      break;
  }
  return j;
}

ordered_json health_to_json(const std::optional<Health>& health) {
  return health ? health_to_json(*health) : ordered_json(nullptr);
}

void write_health(ordered_json& object, const std::optional<Health>& health) {
  object["health"] = health_to_json(health);
}

ordered_json health_event_to_json(const HealthEvent& event) {
  ordered_json j = ordered_json::object();
  j["health"] = health_to_json(event.health);
  j["failures"] = event.failures;
  return j;
}

}  // namespace corvane
