// The site: device-code sign-in (start, poll, the approval page), unlink, the account
// query and the small pages the app opens in the browser.

#include <map>
#include <sstream>

#include "impl.hpp"

namespace corvane::dev {

namespace {

// Replaces the five characters with HTML meaning (& < > " ') by entities, and every other byte
// passes through. page and the handlers run each request-derived or configured string through it
// before it enters markup.
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Decodes form encoding: '+' becomes a space, and %XX with two hex digits in either case becomes
// that byte. A malformed or truncated escape is copied as is, so "a%2Fb" gives "a/b" while "%zz"
// and a trailing "%4" stay unchanged.
std::string url_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) {
        out += s[i];
        continue;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "a=1&b=2" (a query or a form body) into its decoded pairs.
std::map<std::string, std::string> parse_form(std::string_view s) {
  // Each piece between '&' splits at its first '='. A piece without '=' gets an empty value, an
  // empty key is dropped, and emplace keeps the first of repeated keys, so "a=1&a=2&=x&b" gives
  // {a: 1, b: ""}.
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    auto part = s.substr(0, amp);
    auto eq = part.find('=');
    std::string key = url_decode(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : url_decode(part.substr(eq + 1));
    if (!key.empty()) out.emplace(std::move(key), std::move(value));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

// Wraps a finished HTML document in an Answer with the UTF-8 HTML content type.
Answer html_answer(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.content_type = "text/html; charset=utf-8";
  a.body = std::move(body);
  return a;
}

}  // namespace

// Draws n characters uniformly from alphabet using the shared rng, so the caller must hold mu. The
// alphabet must not be empty, since its size minus one is the distribution's upper bound.
std::string DevService::Impl::random_code(std::string_view alphabet, std::size_t n) {
  std::string out;
  std::uniform_int_distribution<std::size_t> d(0, alphabet.size() - 1);
  for (std::size_t i = 0; i < n; ++i) out += alphabet[d(rng)];
  return out;
}

// Error reply for the device-code grant: status 400 with the error code and a readable description
// in the body.
Answer DevService::Impl::grant_error(std::string_view code, std::string_view description) {
  return json_answer(400, json{{"error", code}, {"error_description", description}});
}

// Accepts a JSON object whose install_id and device_name are strings and opens a new sign-in
// session for it. The session's state is left at DeviceSession's default. The reply tells the app
// where the user approves and how often to poll.
Answer DevService::Impl::device_start(const RecordedRequest& rec) {
  if (rec.method != "POST") return method_not_allowed();
  json body = json::parse(rec.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("install_id") ||
      !body["install_id"].is_string() || !body.contains("device_name") ||
      !body["device_name"].is_string())
    return grant_error("invalid_request", "install_id and device_name are required");
  std::lock_guard lk(mu);
  SessionRec s;
  // The device code is 40 hex characters. The user code is two groups of four uppercase letters
  // drawn from an alphabet with no vowels, e.g. "BCDF-GHJK", so it needs no escaping in the URL
  // below.
  s.pub.device_code = random_code("0123456789abcdef", 40);
  s.pub.user_code =
      random_code("BCDFGHJKLMNPQRSTVWXZ", 4) + "-" + random_code("BCDFGHJKLMNPQRSTVWXZ", 4);
  s.pub.install_id = body["install_id"];
  s.pub.device_name = body["device_name"];
  s.pub.interval = cfg.device.interval;
  s.expires_in = cfg.device.expires_in;
  s.started = s.last_seen = Clock::now();
  // Sessions are only appended here; expired ones stay in the vector and are turned away by
  // device_poll.
  sessions.push_back(s);
  // url_of(0) is the first listener, which serves the site in both layouts.
  std::string url = url_of(0) + "/device?code=" + s.pub.user_code;
  return json_answer(200, json{{"device_code", s.pub.device_code},
                               {"user_code", s.pub.user_code},
                               {"verification_url", url},
                               {"interval", cfg.device.interval},
                               {"expires_in", cfg.device.expires_in}});
}

// Searches newest first, testing the device code before the user code on each record; an empty
// argument disables its match. The caller must hold mu, and the pointer stays good only while it
// does, since a later push_back in device_start can move the records.
SessionRec* DevService::Impl::find_session(std::string_view device_code,
                                           std::string_view user_code) {
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    if (!device_code.empty() && it->pub.device_code == device_code) return &*it;
    if (!user_code.empty() && it->pub.user_code == user_code) return &*it;
  }
  return nullptr;
}

// Checks run in a fixed order: unknown code, expiry, then the final states linked and denied. So
// an expired code reports expired_token even after it was used. Only polls that pass those checks
// are counted.
Answer DevService::Impl::device_poll(const RecordedRequest& rec) {
  if (rec.method != "POST") return method_not_allowed();
  json body = json::parse(rec.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("device_code") ||
      !body["device_code"].is_string())
    return grant_error("invalid_request", "device_code is required");
  std::string code = body["device_code"];
  std::lock_guard lk(mu);
  SessionRec* s = find_session(code, {});
  if (!s) return grant_error("invalid_grant", "unknown device code");
  auto now = Clock::now();
  if (now >= s->started + std::chrono::seconds(s->expires_in))
    return grant_error("expired_token", "the device code has expired");
  if (s->pub.state == DeviceSession::State::linked)
    return grant_error("invalid_grant", "the device code has already been used");
  if (s->pub.state == DeviceSession::State::denied)
    return grant_error("access_denied", "the user denied the request");
  ++s->pub.polls;
  // last_seen starts at the session's start, so even the first poll is too fast if it comes within
  // interval seconds. With interval 5 and a poll 3 s after start, the reply is slow_down and the
  // interval becomes 10. Because last_seen is updated anyway, a poll at 8 s (5 s later) is again
  // too fast and raises it to 15.
  bool too_fast =
      cfg.device.enforce_interval && now - s->last_seen < std::chrono::seconds(s->pub.interval);
  s->last_seen = now;
  if (too_fast) {
    s->pub.interval += 5;
    return grant_error("slow_down", "polling too fast");
  }
  if (cfg.device.auto_approve && s->pub.state == DeviceSession::State::pending)
    s->pub.state = DeviceSession::State::approved;
  if (s->pub.state == DeviceSession::State::pending)
    return grant_error("authorization_pending", "waiting for the user");
  // The session stays approved while key_limit is set, so once the limit is lifted the next poll
  // issues the key.
  if (cfg.device.key_limit)
    return grant_error("key_limit", "the account has reached its limit of active keys");
  // The key is "cv-" followed by 48 hex characters, and key_prefix is its first 10 characters:
  // "cv-" plus seven of them. key_id takes next_key_id before the increment.
  std::string key = "cv-" + random_code("0123456789abcdef", 48);
  issued_keys.insert(key);
  last_key = key;
  s->pub.state = DeviceSession::State::linked;
  s->pub.issued_key = key;
  return json_answer(200, json{{"api_key", key},
                               {"key_id", next_key_id++},
                               {"key_prefix", key.substr(0, 10)},
                               {"account", json{{"email_masked", cfg.account.email_masked}}}});
}

// With an empty user code, picks the newest pending session; otherwise looks it up by user code.
// Returns false when nothing matches or the session has left pending, so a second answer to the
// same code fails. Expiry is not checked here.
bool DevService::Impl::decide(std::string_view user_code, bool approve) {
  std::lock_guard lk(mu);
  SessionRec* s = nullptr;
  if (user_code.empty()) {
    for (auto it = sessions.rbegin(); it != sessions.rend() && !s; ++it)
      if (it->pub.state == DeviceSession::State::pending) s = &*it;
  } else {
    s = find_session({}, user_code);
  }
  if (!s || s->pub.state != DeviceSession::State::pending) return false;
  s->pub.state = approve ? DeviceSession::State::approved : DeviceSession::State::denied;
  return true;
}

// After key_ok admits the request, the bearer token is revoked and dropped from the active keys.
// An Authorization header not in "Bearer " form still gets ok.
Answer DevService::Impl::device_unlink(const RecordedRequest& rec) {
  if (rec.method != "POST") return method_not_allowed();
  if (!key_ok(rec)) return json_answer(401, json{{"error", "unauthorized"}});
  std::string auth = rec.header("authorization");
  std::lock_guard lk(mu);
  if (auth.starts_with("Bearer ")) {
    std::string key = auth.substr(7);
    if (revoked.insert(key).second) revoked_order.push_back(key);
    issued_keys.erase(key);
  }
  return json_answer(200, json{{"ok", true}});
}

Answer DevService::Impl::device_account(const RecordedRequest& rec) {
  if (rec.method != "GET") return method_not_allowed();
  if (!key_ok(rec)) return json_answer(401, json{{"error", "unauthorized"}});
  std::lock_guard lk(mu);
  json out{{"email_masked", cfg.account.email_masked},
           {"balance_micro", cfg.account.balance_micro}};
  // balance_unlimited appears only when the configuration sets the optional, and then carries its
  // value, which may be false.
  if (cfg.account.unlimited) out["balance_unlimited"] = *cfg.account.unlimited;
  return json_answer(200, out);
}

// The title is escaped here but content is inserted as given, so callers escape whatever they put
// into it.
std::string DevService::Impl::page(std::string_view title, std::string_view content) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  out += html_escape(title);
  out +=
      " - Corvane (dev)</title><style>body{font-family:system-ui,sans-serif;max-width:34rem;"
      "margin:4rem auto;padding:0 1rem;color:#1d1b26}.code{font:600 2rem monospace;"
      "letter-spacing:.2em;padding:1rem;border:1px solid "
      "#ccc;border-radius:8px;text-align:center}"
      "button{font-size:1rem;padding:.6rem 1.4rem;margin-right:.6rem;border-radius:6px;"
      "border:1px solid #6d4aff;cursor:pointer}.approve{background:#6d4aff;color:#fff}"
      ".deny{background:#fff;color:#6d4aff}.muted{color:#666}</style></head><body>\n<h1>";
  out += html_escape(title);
  out += "</h1>\n";
  out += content;
  out += "\n<p class=\"muted\">Corvane local development service</p></body></html>\n";
  return out;
}

Answer DevService::Impl::device_page(const RecordedRequest& rec, std::string_view query) {
  // The e-mail is copied under a short lock that is released before decide, which takes mu itself;
  // holding it across that call would deadlock on the non-recursive mutex.
  std::string email;
  {
    std::lock_guard lk(mu);
    email = cfg.account.email_masked;
  }
  if (rec.method == "POST") {
    auto form = parse_form(rec.body);
    // operator[] yields an empty string for a missing field, and decide treats an empty code as
    // the newest pending session. So a POST without user_code answers that session.
    std::string code = form["user_code"];
    std::string decision = form["decision"];
    if (decision != "approve" && decision != "deny")
      return html_answer(400, page("Sign in a device", "<p>Choose Approve or Deny.</p>"));
    if (!decide(code, decision == "approve"))
      return html_answer(404,
                         page("Sign in a device", "<p>This code is not waiting for approval.</p>"));
    if (decision == "approve")
      return html_answer(
          200, page("Device approved", "<p>Corvane Connect is now linked to " + html_escape(email) +
                                           ". You can close this tab and return to the app.</p>"));
    return html_answer(
        200, page("Request denied", "<p>The device was not linked. You can close this tab.</p>"));
  }
  if (rec.method != "GET") return method_not_allowed();
  auto q = parse_form(query);
  std::string code = q["code"];
  if (code.empty())
    return html_answer(
        200, page("Sign in a device",
                  "<form method=\"get\" action=\"/device\"><p>Enter the code the app "
                  "shows:</p><p><input name=\"code\" autocomplete=\"off\"> "
                  "<button class=\"approve\" type=\"submit\">Continue</button></p></form>"));
  std::string device, state;
  {
    // Device name and state are copied out under the lock, and the HTML is built after releasing
    // it.
    std::lock_guard lk(mu);
    SessionRec* s = find_session({}, code);
    if (!s)
      return html_answer(
          404, page("Sign in a device", "<p>Unknown code <b>" + html_escape(code) + "</b>.</p>"));
    device = s->pub.device_name;
    state =
        s->pub.state == DeviceSession::State::pending ? "" : "This code has already been answered.";
  }
  std::string content = "<p>Signed in as <b>" + html_escape(email) + "</b>.</p>";
  content += "<p>Confirm that <b>" + html_escape(device) + "</b> shows this code:</p>";
  content += "<div class=\"code\">" + html_escape(code) + "</div>";
  if (!state.empty()) {
    content += "<p>" + state + "</p>";
  } else {
    content +=
        "<form method=\"post\" action=\"/device\"><input type=\"hidden\" name=\"user_code\" "
        "value=\"" +
        html_escape(code) +
        "\"><p><button class=\"approve\" name=\"decision\" value=\"approve\" "
        "type=\"submit\">Approve"
        "</button><button class=\"deny\" name=\"decision\" value=\"deny\" "
        "type=\"submit\">Deny</button>"
        "</p></form>";
  }
  return html_answer(200, page("Link Corvane Connect", content));
}

// Pages the app opens in the browser (/dashboard#billing, /dashboard#keys, ...).
Answer DevService::Impl::site_page(const RecordedRequest& rec, std::string_view path) {
  // A POST to /dashboard applies its action and then falls through to render the page. revoke_key
  // only clears key_limit and leaves issued_keys as it is; top_up adds 10,000,000 micro-dollars,
  // i.e. $10. Any other method, or a POST to another path, gets the JSON 404.
  if (rec.method == "POST" && path == "/dashboard") {
    auto form = parse_form(rec.body);
    std::lock_guard lk(mu);
    if (form["action"] == "revoke_key") cfg.device.key_limit = false;
    if (form["action"] == "top_up") cfg.account.balance_micro += 10'000'000;
  } else if (rec.method != "GET") {
    return json_answer(404, default_error(404));
  }
  if (path == "/dashboard") {
    std::string content;
    {
      std::lock_guard lk(mu);
      std::ostringstream bal;
      bal.setf(std::ios::fixed);
      bal.precision(2);
      // Micro-dollars to dollars with two decimals, so a balance of 25,000,000 shows as 25.00.
      bal << static_cast<double>(cfg.account.balance_micro) / 1e6;
      content += "<h2 id=\"billing\">Billing</h2><p>Balance: $" + bal.str() +
                 (cfg.account.unlimited.value_or(false) ? " (unlimited)" : "") + "</p>";
      content +=
          "<form method=\"post\" action=\"/dashboard\"><button class=\"approve\" name=\"action\" "
          "value=\"top_up\">Add $10</button></form>";
      content +=
          "<h2 id=\"keys\">API keys</h2><p>Active keys: " + std::to_string(issued_keys.size()) +
          (cfg.device.key_limit ? " (limit reached)" : "") + "</p>";
      content +=
          "<form method=\"post\" action=\"/dashboard\"><button class=\"deny\" name=\"action\" "
          "value=\"revoke_key\">Revoke a key</button></form>";
    }
    return html_answer(200, page("Dashboard", content));
  }
  // The root page, for both an empty path and "/"; any other path falls to the not-found page with
  // the path escaped.
  if (path == "/" || path.empty())
    return html_answer(200, page("Corvane",
                                 "<p><a href=\"/device\">Link a device</a> &middot; "
                                 "<a href=\"/dashboard\">Dashboard</a></p>"));
  return html_answer(404, page("Not found", "<p>No page at " + html_escape(path) + ".</p>"));
}

}  // namespace corvane::dev
