#pragma once
// The page bridge: the script put into the page at document start, and the plain
// text side of its messages. The page posts one JSON text per call through the web
// view's script message handler and gets the answer as the reply to that message;
// events reach it as a call of the bridge's dispatch function.

#include <string>
#include <string_view>

#include "shared/lib.hpp"

namespace corvane::gtk {

inline constexpr std::string_view kMessageHandler = "corvane";

// The user script that defines window.corvane (invoke, listen).
std::string_view bridge_script();

struct PageCall {
  std::string name;
  std::string args_json;  // a JSON object
};

// Reads the text the page posted: {"cmd": name, "args": {...}}. The error text is
// what the page's promise is rejected with.
[[nodiscard]] Result<PageCall> parse_page_call(std::string_view text);

// The text for a name that is none of the program's commands.
std::string not_found_text(std::string_view name);

// The reply to a call, as the bridge script reads it: {"ok":true,"value":...} or
// {"ok":false,"error":"text"}. A value that is no JSON becomes an error reply.
std::string reply_text(bool ok, std::string_view json_or_error);

// The script that hands an event to the page's listeners; an error when the payload
// is not one JSON value.
[[nodiscard]] Result<std::string> emit_script(std::string_view event,
                                              std::string_view payload_json);

}  // namespace corvane::gtk
