#pragma once
// Opens web addresses in the user's default browser through GIO's default handler for
// the scheme; no shell is involved, and no scheme but http and https is accepted.

#include <string>
#include <string_view>

#include "shared/lib.hpp"

namespace corvane::gtk {

// True for an absolute http or https address with a host.
bool is_web_address(std::string_view url);

[[nodiscard]] Result<void> open_web_address(const std::string& url);

}  // namespace corvane::gtk
