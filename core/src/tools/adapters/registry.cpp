#include "adapters/registry.hpp"

#include "adapters/claude_code.hpp"
#if __has_include("adapters/codex.hpp")
#include "adapters/codex.hpp"
#define CORVANE_HAVE_CODEX_ADAPTER 1
#endif
#if __has_include("adapters/hermes.hpp")
#include "adapters/hermes.hpp"
#define CORVANE_HAVE_HERMES_ADAPTER 1
#endif

namespace corvane {

std::vector<AdapterPtr> all_adapters() {
  std::vector<AdapterPtr> list;
  list.push_back(std::make_unique<ClaudeCodeAdapter>());
#ifdef CORVANE_HAVE_CODEX_ADAPTER
  list.push_back(std::make_unique<CodexAdapter>());
#endif
#ifdef CORVANE_HAVE_HERMES_ADAPTER
  list.push_back(std::make_unique<HermesAdapter>());
#endif
  return list;
}

AdapterPtr find_adapter(std::string_view id) {
  for (auto& adapter : all_adapters()) {
    if (adapter->id() == id) return std::move(adapter);
  }
  return nullptr;
}

}  // namespace corvane
