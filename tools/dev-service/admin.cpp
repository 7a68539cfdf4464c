// The admin route (/__dev): state, mode switches and resets for users outside the process.

#include "impl.hpp"

namespace corvane::dev {

// Builds the snapshot returned by GET /__dev/state and by successful config and reset posts.
// Request counters are atomics read before mu is taken, while everything else is read under mu, so
// counters and config are not captured at one single instant.
json DevService::Impl::state_json() {
  json req = json::object();
  for (std::size_t i = 0; i < kRouteCount; ++i) req[std::string(kRouteNames[i])] = counts[i].load();
  std::lock_guard lk(mu);
  json faults = json::object();
  // Writes a Fault with exactly the field names fault_from_json reads (kind, status, body,
  // content_type, stall_ms, break_after, cut), so a fault copied from the state can be posted back
  // to /__dev/config unchanged.
  auto fj = [](const Fault& f) {
    return json{{"kind", fault_kind_name(f.kind)},
                {"status", f.status},
                {"body", f.body},
                {"content_type", f.content_type},
                {"stall_ms", f.stall.count()},
                {"break_after", f.break_after},
                {"cut", f.cut == Fault::Cut::stall_half   ? "stall_half"
                        : f.cut == Fault::Cut::break_half ? "break_half"
                                                          : "none"}};
  };
  // Routes without a fault are left out of the object rather than written as null.
  for (std::size_t i = 0; i < kRouteCount; ++i)
    if (route_faults[i]) faults[std::string(kRouteNames[i])] = fj(*route_faults[i]);
  json sess = json::array();
  // Indexed by the numeric value of the session state, so the enum's order must match these four
  // names; a fifth state would index past the array.
  static constexpr std::array<std::string_view, 4> kStates = {"pending", "approved", "denied",
                                                              "linked"};
  for (const auto& s : sessions)
    sess.push_back(json{{"user_code", s.pub.user_code},
                        {"state", kStates[static_cast<std::size_t>(s.pub.state)]},
                        {"device_name", s.pub.device_name},
                        {"install_id", s.pub.install_id},
                        {"polls", s.pub.polls},
                        {"interval", s.pub.interval}});
  // The catalogue entry reports only whether a custom catalogue is set, never its text;
  // models_list is where it is read.
  json out{{"site_url", url_of(0)},
           {"api_url", url_of(api_listener())},
           {"refusing", refusing},
           {"requests", req},
           {"requests_total", total.load()},
           {"connections", conns.load()},
           {"api_key", cfg.api_key},
           {"stream", json{{"events", cfg.stream.events},
                           {"event_bytes", cfg.stream.event_bytes},
                           {"delay_ms", cfg.stream.delay.count()}}},
           {"account", json{{"email_masked", cfg.account.email_masked},
                            {"balance_micro", cfg.account.balance_micro},
                            {"unlimited", cfg.account.unlimited ? json(*cfg.account.unlimited)
                                                                : json(nullptr)}}},
           {"device", json{{"interval", cfg.device.interval},
                           {"expires_in", cfg.device.expires_in},
                           {"enforce_interval", cfg.device.enforce_interval},
                           {"auto_approve", cfg.device.auto_approve},
                           {"key_limit", cfg.device.key_limit}}},
           {"faults", faults},
           {"api_fault", api_fault ? fj(*api_fault) : json(nullptr)},
           {"site_fault", site_fault ? fj(*site_fault) : json(nullptr)},
           {"sessions", sess},
           {"last_issued_key", last_key},
           {"catalogue", catalogue ? "custom" : "built-in"}};
  return out;
}

// A null fault yields a default Fault, which apply_config then treats as clearing the slot.
// Missing fields default to kind none, status 500, an empty body, application/json, no stall,
// break_after 0 and cut none; for example {"stall_ms":2000} gives a 500 fault with a two-second
// stall. A field of the wrong type makes value() throw, which apply_config turns into its error
// message.
std::optional<Fault> DevService::Impl::fault_from_json(const json& j, std::string& err) {
  if (j.is_null()) return Fault{};
  if (!j.is_object()) {
    err = "a fault is an object";
    return std::nullopt;
  }
  Fault f;
  auto kind = fault_kind_from_name(j.value("kind", std::string("none")));
  if (!kind) {
    err = "unknown fault kind";
    return std::nullopt;
  }
  f.kind = *kind;
  f.status = j.value("status", 500u);
  f.body = j.value("body", std::string());
  f.content_type = j.value("content_type", std::string("application/json"));
  f.stall = std::chrono::milliseconds(j.value("stall_ms", int64_t{0}));
  f.break_after = j.value("break_after", std::size_t{0});
  std::string cut = j.value("cut", std::string("none"));
  // These names must stay in step with the ones state_json writes for cut.
  if (cut == "stall_half")
    f.cut = Fault::Cut::stall_half;
  else if (cut == "break_half")
    f.cut = Fault::Cut::break_half;
  else if (cut != "none") {
    err = "unknown cut";
    return std::nullopt;
  }
  return f;
}

// Applies an admin config document; "" on success, else the reason (nothing changed).
std::string DevService::Impl::apply_config(const json& j, bool& refuse_change, bool& refuse_on,
                                           std::chrono::milliseconds& refuse_for) {
  // Edits copies taken under mu and stores them back under mu only at the end, so every early
  // return or exception leaves the live state untouched. The refuse out-parameters are filled only
  // after all checks that can return an error, and the caller ignores them when an error string
  // comes back.
  if (!j.is_object()) return "the config is a JSON object";
  try {
    Config c;
    std::array<std::optional<Fault>, kRouteCount> rf;
    std::optional<Fault> af, sf;
    std::optional<std::string> cat;
    {
      std::lock_guard lk(mu);
      c = cfg;
      rf = route_faults;
      af = api_fault;
      sf = site_fault;
      cat = catalogue;
    }
    // Clearing happens before the faults below are read, so
    // {"clear_faults":true,"api_fault":{...}} leaves only that API fault set.
    if (j.value("clear_faults", false)) {
      rf = {};
      af.reset();
      sf.reset();
    }
    // Each section overrides only the keys it contains; value(key, current) keeps the current
    // setting for every absent key.
    if (j.contains("api_key")) c.api_key = j["api_key"].get<std::string>();
    if (j.contains("stream")) {
      const auto& s = j["stream"];
      c.stream.events = s.value("events", c.stream.events);
      c.stream.event_bytes = s.value("event_bytes", c.stream.event_bytes);
      c.stream.delay =
          std::chrono::milliseconds(s.value("delay_ms", int64_t(c.stream.delay.count())));
    }
    if (j.contains("account")) {
      const auto& a = j["account"];
      c.account.email_masked = a.value("email_masked", c.account.email_masked);
      c.account.balance_micro = a.value("balance_micro", c.account.balance_micro);
      // "unlimited": null clears the optional, a boolean sets it, and an absent key leaves it as
      // it was.
      if (a.contains("unlimited"))
        c.account.unlimited = a["unlimited"].is_null()
                                  ? std::nullopt
                                  : std::optional<bool>(a["unlimited"].get<bool>());
    }
    if (j.contains("device")) {
      const auto& d = j["device"];
      c.device.interval = d.value("interval", c.device.interval);
      c.device.expires_in = d.value("expires_in", c.device.expires_in);
      c.device.enforce_interval = d.value("enforce_interval", c.device.enforce_interval);
      c.device.auto_approve = d.value("auto_approve", c.device.auto_approve);
      c.device.key_limit = d.value("key_limit", c.device.key_limit);
    }
    std::string err;
    if (j.contains("faults")) {
      // Each key must be a route name; a fault of kind none empties that route's slot instead of
      // storing an inert fault.
      if (!j["faults"].is_object()) return "faults is an object of route names";
      for (const auto& [name, fj] : j["faults"].items()) {
        auto r = route_from_name(name);
        if (!r) return "unknown route " + name;
        auto f = fault_from_json(fj, err);
        if (!f) return err;
        rf[static_cast<std::size_t>(*r)] = f->kind == Fault::Kind::none ? std::nullopt : f;
      }
    }
    // The same rule for api_fault and site_fault, written through a pointer to the local copy.
    for (auto [key, slot] : {std::pair{"api_fault", &af}, std::pair{"site_fault", &sf}})
      if (j.contains(key)) {
        auto f = fault_from_json(j[key], err);
        if (!f) return err;
        *slot = f->kind == Fault::Kind::none ? std::nullopt : f;
      }
    // Null returns to the built-in catalogue, a string is kept as given, and any other JSON is
    // kept as its serialised text for models_list to parse.
    if (j.contains("catalogue")) {
      if (j["catalogue"].is_null())
        cat.reset();
      else if (j["catalogue"].is_string())
        cat = j["catalogue"].get<std::string>();
      else
        cat = dump(j["catalogue"]);
    }
    // Refusal is not stored here but handed back, so the caller can call set_refuse after this
    // function has released mu; refuse_for_ms defaults to 0.
    if (j.contains("refuse")) {
      refuse_change = true;
      refuse_on = j["refuse"].get<bool>();
      refuse_for = std::chrono::milliseconds(j.value("refuse_for_ms", int64_t{0}));
    }
    std::lock_guard lk(mu);
    // The thread count is never taken from the document; it is copied from the live config.
    c.threads = cfg.threads;
    cfg = std::move(c);
    route_faults = rf;
    api_fault = af;
    site_fault = sf;
    catalogue = std::move(cat);
    return {};
  } catch (const std::exception& e) {
    // Type errors such as "api_key": 5 surface here as the message, and because they occur before
    // the final store, nothing changes.
    return e.what();
  }
}

// Only /__dev/state answers GET, and every other path needs POST. An empty body counts as {}, so a
// bare POST to /__dev/reset works. Bad JSON is rejected with 400 before the path is checked, so
// even an unknown path gets 400 rather than 404.
Answer DevService::Impl::admin(const RecordedRequest& rec, std::string_view path) {
  if (path == "/__dev/state" && rec.method == "GET") return json_answer(200, state_json());
  if (rec.method != "POST") return json_answer(404, default_error(404));
  json body = rec.body.empty() ? json::object() : json::parse(rec.body, nullptr, false);
  if (body.is_discarded()) return json_answer(400, json{{"error", "invalid_json"}});
  if (path == "/__dev/config") {
    bool change = false, on = false;
    std::chrono::milliseconds for_time{0};
    std::string err = apply_config(body, change, on, for_time);
    if (!err.empty()) return json_answer(400, json{{"error", "invalid_config"}, {"message", err}});
    // Not waited for: this runs on one of the service's own threads.
    if (change) set_refuse(on, for_time, false);
    return json_answer(200, state_json());
  }
  if (path == "/__dev/approve" || path == "/__dev/deny") {
    // A non-object body or a missing user_code passes an empty code, which decide is expected to
    // reject, giving a 404 reply.
    std::string code = body.is_object() ? body.value("user_code", std::string()) : std::string();
    bool ok = decide(code, path == "/__dev/approve");
    return json_answer(ok ? 200 : 404, json{{"ok", ok}});
  }
  // Reset clears the faults and the records only; config, catalogue, sessions and refusal stay as
  // they are.
  if (path == "/__dev/reset") {
    {
      std::lock_guard lk(mu);
      route_faults = {};
      api_fault.reset();
      site_fault.reset();
    }
    reset_records();
    return json_answer(200, state_json());
  }
  return json_answer(404, default_error(404));
}

// The counters are atomics zeroed without mu, so a request counted at the same moment can be lost;
// only the per-route last records are cleared under the lock.
void DevService::Impl::reset_records() {
  for (auto& c : counts) c = 0;
  total = 0;
  conns = 0;
  std::lock_guard lk(mu);
  for (auto& l : last) l.reset();
}

}  // namespace corvane::dev
