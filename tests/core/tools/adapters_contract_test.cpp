// Every adapter of the registry passes this suite; new adapters join it by being
// listed in all_adapters().
#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.hpp"
#include "tools/adapters/registry.hpp"

namespace corvane {
namespace {

struct Expected {
  std::string_view id, name, command;
  ModelFamily family;
  bool own_home;
};

// One row per adapter, in the order all_adapters() must list them. own_home marks adapters that
// prepare a home of their own, which the contract test treats differently.
constexpr Expected kExpected[] = {
    {"claude-code", "Claude Code", "claude", ModelFamily::anthropic, false},
    {"codex", "Codex CLI", "codex", ModelFamily::openai, true},
    {"hermes", "Hermes Agent", "hermes", ModelFamily::any, true},
};

// at only moves forward, so each listed id must sit at or after the previous one's row. An unknown
// or out-of-order id runs at past the end, and the size check then catches a list that is too
// short or too long.
TEST(Registry, ListsTheToolsInOrder) {
  auto list = all_adapters();
  ASSERT_FALSE(list.empty());
  std::size_t at = 0;
  for (const auto& adapter : list) {
    while (at < std::size(kExpected) && kExpected[at].id != adapter->id()) ++at;
    ASSERT_LT(at, std::size(kExpected)) << "unexpected or misplaced adapter " << adapter->id();
  }
  EXPECT_EQ(list.size(), std::size(kExpected));
}

// Lookup matches the id exactly: different letter case, a trailing space, an empty string and
// "claude" (a command, not an id) all give nullptr.
TEST(Registry, FindAdapterIsExact) {
  EXPECT_EQ(find_adapter("claude-code")->name(), "Claude Code");
  for (const char* id : {"Claude-Code", "claude-code ", "", "claude"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(find_adapter(id), nullptr);
  }
  ASSERT_NE(find_adapter("hermes"), nullptr);
  EXPECT_EQ(find_adapter("hermes")->name(), "Hermes Agent");
}

// The parameter is an index into all_adapters(); each test moves its adapter out of a freshly
// built list.
class AdapterContract : public ::testing::TestWithParam<std::size_t> {
 protected:
  AdapterPtr adapter = std::move(all_adapters().at(GetParam()));
};

TEST_P(AdapterContract, Constants) {
  const auto it = std::find_if(std::begin(kExpected), std::end(kExpected),
                               [&](const Expected& e) { return e.id == adapter->id(); });
  ASSERT_NE(it, std::end(kExpected));
  EXPECT_EQ(adapter->name(), it->name);
  EXPECT_EQ(adapter->command(), it->command);
  EXPECT_EQ(adapter->family(), it->family);
  EXPECT_EQ(adapter->own_home(), it->own_home);
  // New adapters for each call, with the same answers.
  EXPECT_EQ(find_adapter(adapter->id())->id(), adapter->id());
}

// The three folders are only paths inside a fresh temp folder and do not exist. An empty home must
// show nothing configured and no conflicts, and clean_up must succeed with nothing to remove.
TEST_P(AdapterContract, EmptyHomeHasNothingToCleanOrReport) {
  corvane::testing::TempDir home;
  const UserDirs dirs{home / "home", home / "local", home / "roaming"};
  EXPECT_FALSE(adapter->is_configured(dirs));
  EXPECT_TRUE(adapter->conflicts(dirs).empty());
  EXPECT_TRUE(adapter->clean_up(dirs));
  EXPECT_FALSE(adapter->is_configured(dirs));
  // Only adapters without their own home are configured in the user's home and must give a
  // non-empty launch environment.
  if (!adapter->own_home()) {
    EXPECT_TRUE(adapter->configure_user_home(dirs, "http://127.0.0.1:1"));
    const auto launch = adapter->launch_spec({"http://127.0.0.1:1", "crv-t", "m", "s"});
    EXPECT_FALSE(launch.env.empty());
  }
  // Every extra path an adapter reports must be absolute.
  for (const auto& p : adapter->extra_paths(dirs)) EXPECT_TRUE(p.is_absolute()) << p;
}

// One instance per index; the name callback swaps '-' for '_' because gtest parameter names may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllAdapters, AdapterContract,
                         ::testing::Range<std::size_t>(0, all_adapters().size()),
                         [](const auto& info) {
                           std::string id(all_adapters().at(info.param)->id());
                           std::replace(id.begin(), id.end(), '-', '_');
                           return id;
                         });

}  // namespace
}  // namespace corvane
