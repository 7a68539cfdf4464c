#pragma once
// Opens web addresses in the user's default browser with ShellExecuteW "open"; no
// scheme but http and https is ever handed to it.

#include <string>
#include <string_view>

#include "shared/lib.hpp"

namespace corvane::win32 {

// True for an absolute http or https address with a host, read as the Linux shell's
// opener reads it (an RFC 3986 address whose parts decode to UTF-8 without NUL, the
// user part up to the first "@", a port of digits up to 65535, an IPv6 host in
// brackets), with no blank or control character and no double quote: the browser's
// registered command puts the address between double quotes, where one of its own
// would end them. An IPv6 host must be a well-formed address, and its zone may not
// hold a "]".
bool is_web_address(std::string_view url);

[[nodiscard]] Result<void> open_web_address(const std::string& url);

}  // namespace corvane::win32
