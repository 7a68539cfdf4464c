/*
 * Connects the page to the application through the web view's message handler. The script installs
 * a frozen window.corvane whose invoke posts {cmd, args} as text. parse_page_call reads that text
 * into a name and an arguments object, with a depth bound. reply_text wraps the answer for the
 * script's JSON.parse, and emit_script builds the call that runs the handlers registered by
 * listen.
 */
#include "bridge.hpp"

#include <nlohmann/json.hpp>

#include "shared/json_record.hpp"

namespace corvane::gtk {

// invoke sends missing or null args as {}, and arguments JSON.stringify cannot write are rejected
// before anything is posted.
std::string_view bridge_script() {
  // The promise of postMessage settles with our reply text; a rejection from WebKit
  // itself (the handler went away) becomes a plain text too, as the page expects.
  static constexpr std::string_view script = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.corvane;
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const bridge = {
    invoke(name, args) {
      let text;
      try {
        text = JSON.stringify({ cmd: String(name), args: args === undefined || args === null ? {} : args });
      } catch (e) {
        return Promise.reject("invalid args: " + String(e && e.message || e));
      }
      return post(text).then(
        (reply) => {
          const r = JSON.parse(reply);
          if (r.ok) return r.value;
          throw String(r.error);
        },
        (e) => { throw String(e && e.message !== undefined ? e.message : e); });
    },
    listen(name, handler) {
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, []);
      listeners.get(key).push(handler);
      return Promise.resolve(() => {});
    },
    __emit(name, payload) {
      for (const h of listeners.get(name) || []) {
        try { h({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "corvane", { value: Object.freeze(bridge), enumerable: true });
})();
)JS";
  return script;
}

Result<PageCall> parse_page_call(std::string_view text) {
  // The arguments are written out again below, a recursive walk: anything nested
  // deeper than the bound is left out of the tree while it is read (the parser itself
  // does not recurse), and the call is refused.
  constexpr int kArgsDepth = static_cast<int>(json::kMaxDepth);
  bool too_deep = false;
  bool too_deep_in_args = false;
  bool in_args = false;
  nlohmann::json::parser_callback_t keep = [&](int depth, nlohmann::json::parse_event_t event,
                                               nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    // A key at depth 1 is a top-level member name; in_args stays as it is until the next top-level
    // key, so depth under "args" is told apart from depth elsewhere.
    if (event == Event::key && depth == 1) in_args = parsed.is_string() && parsed == "args";
    if ((event == Event::object_start || event == Event::array_start) && depth > kArgsDepth) {
      too_deep = true;
      if (in_args) too_deep_in_args = true;
      // Returning false drops the too-deep value from the tree instead of storing it.
      return false;
    }
    return true;
  };
  // With exceptions off, malformed text gives a discarded value rather than a throw.
  nlohmann::json msg = nlohmann::json::parse(text, keep, false);
  if (msg.is_discarded() || !msg.is_object()) {
    return make_error(ErrorKind::invalid_input, "invalid call: not a JSON object");
  }
  const std::string nested = "nested deeper than " + std::to_string(kArgsDepth) + " levels";
  auto cmd = msg.find("cmd");
  // A cmd whose value was dropped for depth is missing here, so the depth message is given
  // instead.
  if (cmd == msg.end() || !cmd->is_string()) {
    return make_error(ErrorKind::invalid_input,
                      too_deep ? "invalid call: " + nested : "invalid call: no command name");
  }
  // The name is read first so that an arguments error can name the command.
  PageCall call{cmd->get<std::string>(), "{}"};
  if (too_deep_in_args) {
    return make_error(ErrorKind::invalid_input,
                      "invalid args for command " + call.name + ": " + nested);
  }
  // Too deep somewhere other than args or cmd.
  if (too_deep) return make_error(ErrorKind::invalid_input, "invalid call: " + nested);
  auto args = msg.find("args");
  // A call without args keeps "{}".
  if (args != msg.end()) {
    if (!args->is_object()) {
      return make_error(ErrorKind::invalid_input,
                        "invalid args for command " + call.name + ": expected an object");
    }
    // Bounded above, so this walk is short.
    call.args_json = args->dump();
  }
  return call;
}

// For "foo" this gives "command foo not found".
std::string not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

std::string reply_text(bool ok, std::string_view json_or_error) {
  if (ok) {
    // The page's JSON.parse is a recursive walk too.
    if (json::nesting_within(json_or_error) && nlohmann::json::accept(json_or_error)) {
      return "{\"ok\":true,\"value\":" + std::string(json_or_error) + "}";
    }
    return reply_text(false, "invalid answer from the application");
  }
  nlohmann::json r = {{"ok", false}, {"error", std::string(json_or_error)}};
  // The replace handler swaps invalid UTF-8 in the error text instead of throwing.
  return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> emit_script(std::string_view event, std::string_view payload_json) {
  if (!json::nesting_within(payload_json) || !nlohmann::json::accept(payload_json)) {
    return make_error(ErrorKind::invalid_input,
                      "event " + std::string(event) + ": payload is no JSON value");
  }
  // The event name is written as a JSON string so its quotes are escaped inside the script; the
  // payload, already checked, goes in as it is, and the window.corvane guard skips the call when
  // the bridge is not installed.
  nlohmann::json name = std::string(event);
  return "window.corvane && window.corvane.__emit(" +
         name.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ", " +
         std::string(payload_json) + ");";
}

}  // namespace corvane::gtk
