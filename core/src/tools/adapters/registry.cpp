/*
 * Builds the supported tool adapters and finds one by id; every call creates new instances, which
 * the caller owns.
 */
#include "tools/adapters/registry.hpp"

#include "tools/adapters/claude_code.hpp"
#include "tools/adapters/codex.hpp"
#include "tools/adapters/hermes.hpp"

namespace corvane {

std::vector<AdapterPtr> all_adapters() {
  std::vector<AdapterPtr> list;
  list.push_back(std::make_unique<ClaudeCodeAdapter>());
  list.push_back(std::make_unique<CodexAdapter>());
  list.push_back(std::make_unique<HermesAdapter>());
  return list;
}

AdapterPtr find_adapter(std::string_view id) {
  for (auto& adapter : all_adapters()) {
    // The temporary list is discarded afterwards, so the match can be moved out of it.
    if (adapter->id() == id) return std::move(adapter);
  }
  return nullptr;
}

}  // namespace corvane
