#include <gtest/gtest.h>

#include "async.hpp"

namespace corvane {
namespace {

TEST(AsyncMutex, TryLockFailsWhileHeld) {
  AsyncMutex m;
  auto g = m.try_lock();
  EXPECT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  g.unlock();
  EXPECT_TRUE(m.try_lock());
}

}  // namespace
}  // namespace corvane
