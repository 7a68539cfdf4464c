/*
 * Checks that a started, unlinked application answers get_snapshot with no connection and a relay
 * bound to a nonzero port.
 */
#include <gtest/gtest.h>

#include "app_fixture.hpp"

namespace corvane::testing {
namespace {

using nlohmann::json;

TEST_F(AppTest, StartsAndAnswersSnapshot) {
  start_ok();
  Reply r = invoke_ok("get_snapshot");
  json s = r.json();
  EXPECT_EQ(s["linked"], false);
  EXPECT_TRUE(s["connection"].is_null());
  EXPECT_NE(s["relay_port"], 0);
}

}  // namespace
}  // namespace corvane::testing
