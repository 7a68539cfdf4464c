#pragma once
// The list of supported tools.

#include <string_view>
#include <vector>

#include "tools/adapters/adapter.hpp"

namespace corvane {

// New adapters, in the order Claude Code, Codex CLI, Hermes Agent: the order of the
// snapshot's tool list and of the clean-up in remove-all.
std::vector<AdapterPtr> all_adapters();

// The first adapter whose id equals `id` byte for byte, or null.
AdapterPtr find_adapter(std::string_view id);

}  // namespace corvane
