/*
 * Runs the application core behind the desktop shells: a shared io_context on worker threads plus
 * a pool for blocking work, set up once by setup_app, which builds the data folder, state, API
 * key, relay, HTTP client and tray, registers App and starts the health monitor. Page commands
 * arrive by name through handle_invoke, each runs as a spawned coroutine, and run_command parses
 * its arguments and dispatches it. Handlers take App's lock briefly to copy what they need, do
 * network or blocking work without it, then lock again to write AppCore and save the state. Tray,
 * close and second-launch events end in showing or hiding the window, disconnecting or quitting,
 * with a quit warning when the relay was used recently. Application only forwards to
 * ApplicationImpl.
 */
#include "application.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <exception>
#include <limits>

#include "application_impl.hpp"
#include "platform/files.hpp"
#include "service/catalog.hpp"
#include "service/catalog_fetch.hpp"
#include "service/device.hpp"
#include "service/monitor.hpp"
#include "shared/json_record.hpp"
#include "state/keystore.hpp"
#include "tools/adapters/registry.hpp"
#include "tools/adapters/toolfiles.hpp"
#include "tools/connect.hpp"
#include "tools/snapshot.hpp"
#include "tray.hpp"

namespace corvane {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// find_command casts a name's index to Command, so the order here must follow the enum's order.
constexpr std::array<std::string_view, 13> kCommandNames = {
    "get_snapshot", "set_lang",     "open_site",   "link_start", "link_cancel",
    "list_models",  "connect_tool", "disconnect",  "remove_all", "unlink",
    "quit_info",    "quit",         "hide_window",
};

using Clock = std::chrono::steady_clock;

// `count` units, saturated at the longest span the steady clock can count: a wait that
// long never ends within the program's life, and no conversion or sum overflows.
Clock::duration scaled(milliseconds unit, std::uint64_t count) {
  // A zero or negative unit, or a zero count, gives no wait at all.
  if (unit.count() <= 0 || count == 0) return Clock::duration::zero();
  // A unit longer than the clock can hold saturates at once, before it is converted to ticks.
  if (unit > std::chrono::duration_cast<milliseconds>(Clock::duration::max()))
    return Clock::duration::max();
  // The comparison divides rather than multiplies, so that checking for overflow cannot itself
  // overflow.
  const Clock::rep ticks = std::chrono::duration_cast<Clock::duration>(unit).count();
  if (count > static_cast<std::uint64_t>(Clock::duration::max().count() / ticks))
    return Clock::duration::max();
  // For example, a unit of 1000 ms and a count of 5 gives five seconds' worth of clock ticks.
  return Clock::duration(ticks * static_cast<Clock::rep>(count));
}

// Both spans are zero or more.
Clock::duration saturating_add(Clock::duration a, Clock::duration b) {
  // Comparing against max minus b, rather than computing a plus b, keeps the test from
  // overflowing; b being zero or more keeps max minus b in range.
  if (a > Clock::duration::max() - b) return Clock::duration::max();
  return a + b;
}

// `from` plus `span`, or the clock's last instant when the sum lies past it.
Clock::time_point saturating_deadline(Clock::time_point from, Clock::duration span) {
  // The same test as saturating_add, made against the clock's last instant.
  if (span > Clock::time_point::max() - from) return Clock::time_point::max();
  return from + span;
}

// The timer adds the span to its own reading of the clock, saturating the same way.
asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple hands back the error instead of throwing it, so a cancelled timer simply ends the
  // sleep early.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Used only in argument errors: for {"lang": 3} the text reads: invalid argument "lang": expected
// a string, got a number.
const char* json_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "an unknown value";
  }
}

// The string argument `name` of a call, or the text that refuses the call.
Result<std::string> string_arg(const json& args, const char* name) {
  // A missing argument and an argument of the wrong type get different texts.
  auto it = args.find(name);
  if (it == args.end()) {
    return make_error(ErrorKind::invalid_input,
                      std::string("missing argument \"") + name + "\": expected a string");
  }
  if (!it->is_string()) {
    return make_error(ErrorKind::invalid_input, std::string("invalid argument \"") + name +
                                                    "\": expected a string, got " +
                                                    json_type_name(*it));
  }
  return it->get<std::string>();
}

}  // namespace

bool is_web_address(std::string_view url) {
  auto starts_with_ci = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;  // a scheme with nothing behind it
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_with_ci("http://") || starts_with_ci("https://");
}

// ordered_json keeps the keys in insertion order; the output reads {"recent":true} or
// {"recent":false}.
std::string quit_info_json(const QuitInfo& info) {
  ordered_json out;
  out["recent"] = info.recent;
  return out.dump();
}

// ---------------------------------------------------------------------------------
// The run time

ApplicationImpl::ApplicationImpl(Shell& shell, AppOptions options)
    : shell_(shell),
      options_(std::move(options)),
      io_(std::make_unique<asio::io_context>()),
      blocking_(std::max(1u, options_.blocking_threads)) {
  // The work guard keeps run() from returning while nothing is queued; without it the threads
  // would exit at once.
  work_.emplace(io_->get_executor());
  // At least one thread runs even when the options ask for none.
  const unsigned n = std::max(1u, options_.threads);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_->run(); });
}

// The order matters: drop the guard, stop and join the io threads, stop the blocking pool, then
// release App's run-time parts before the io_context dies.
ApplicationImpl::~ApplicationImpl() {
  work_.reset();
  io_->stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
  // What belongs to the io_context goes before it does. Tasks that never finished are
  // destroyed with the io_context, while App (whose lock they release) still exists.
  if (app_) app_->shutdown();
  io_.reset();
  // app_ptr_ is cleared before App is destroyed, so app() never returns a pointer to a freed App.
  app_ptr_.store(nullptr);
  app_.reset();
}

void ApplicationImpl::spawn(asio::awaitable<void> task) {
  // report_task_end gets a null exception_ptr when a task ends normally.
  asio::co_spawn(*io_, std::move(task), [](std::exception_ptr e) { report_task_end(e); });
}

// ---------------------------------------------------------------------------------
// The set-up step

Result<void> ApplicationImpl::setup_app() {
  // The flag is set on the first call whatever its outcome, so every later call returns this
  // error.
  if (set_up_.exchange(true))
    return make_error(ErrorKind::other, "the application is already set up");

  // 1. The data folder, created for the current user alone.
  auto data_dir = shell_.data_dir();
  if (!data_dir) return data_dir.error();
  if (auto made = platform::create_dirs(*data_dir, FileAccess::owner_only); !made)
    return made.error();
  // A folder that an older build made open to others, with what it holds, becomes the
  // user's alone. Best effort: start-up does not depend on it.
  (void)platform::restrict_to_owner(*data_dir);
  // 2. The home folder; 3. the local and roaming application-data folders.
  auto home = shell_.home_dir();
  if (!home) return home.error();
  // The local and roaming folders are taken as the shell gives them; only the home folder can fail
  // set-up.
  UserDirs dirs{*home, shell_.local_data_dir(), shell_.roaming_data_dir()};
  // The tools' homes of ours hold the local token: the same for them.
  for (const auto& adapter : all_adapters()) {
    // Only adapters whose home is the program's own are restricted; the result is ignored, as for
    // the data folder.
    if (adapter->own_home()) (void)platform::restrict_to_owner(app_dir(dirs, adapter->id()));
  }
  // 4. The service's addresses.
  Endpoints endpoints = Endpoints::from(env_or("CORVANE_CONNECT_SITE", options_.default_site),
                                        env_or("CORVANE_CONNECT_API", options_.default_api));
  // 5. The state, or a fresh one saved over whatever was there.
  auto state = load_or_create_state(*data_dir);
  // load_or_create_state already replaces a state it cannot read, so only a failure to create or
  // save one ends set-up here.
  if (!state) return state.error();
  // 6. The key folder; 7. the API key.
  auto key_dir = std::make_shared<const std::filesystem::path>(*data_dir);
  std::optional<std::string> api_key;
  std::optional<StoredIn> stored_in;
  // When no key loads, both stay empty and the program starts unlinked.
  if (auto loaded = load_api_key(*data_dir)) {
    api_key = std::move(loaded->key);
    stored_in = loaded->stored_in;
  }
  // 8. The relay, bound before this step goes on.
  auto relay = start_relay(io_->get_executor(), state->local_token, endpoints.api,
                           state->relay_port, options_.relay);
  // The relay is bound here, so its actual port is known before the state is settled.
  if (!relay) return relay.error();
  // 9. Its key.
  set_api_key(relay->shared(), api_key);
  // 10. The bound port.
  const std::uint16_t stored_port = state->relay_port;
  state->relay_port = relay->port();
  // 11. The application's HTTP client.
  install_crypto_provider();
  auto client = http::Client::create(io_->get_executor(), options_.client);
  // The client's error text is wrapped with a prefix, unlike the other steps' errors, which pass
  // through unchanged.
  if (!client) return make_error(ErrorKind::other, "http client: " + client.error().text());
  // 12. AppCore.
  AppCore core{std::move(*relay),
               *data_dir,
               std::move(dirs),
               std::move(endpoints),
               std::move(*state),
               std::move(api_key),
               std::nullopt,
               std::move(*client),
               std::move(key_dir),
               std::nullopt,
               0,
               stored_in};
  // 13. The connected tool set up again for this relay.
  const bool port_changed = core.state.relay_port != stored_port;
  // The tool is set up again when its adapter is known and it has a backup, or whenever the port
  // moved; with stored port 4000 and bound port 4001, the tool's files are rewritten for the new
  // relay address.
  if (core.state.connection) {
    const bool known_with_backup =
        core.state.connection->backup && find_adapter(core.state.connection->tool) != nullptr;
    if (known_with_backup || port_changed) {
      // The connection is taken out so connect can read it as the previous one; if connecting
      // fails, or the tool is unknown, the old record is put back unchanged.
      Connection taken = std::move(*core.state.connection);
      core.state.connection.reset();
      const std::string base_url = relay_url(core.relay.port());
      if (auto adapter = find_adapter(taken.tool)) {
        // An empty small model falls back to the main model.
        const std::string& small = taken.small_model.empty() ? taken.model : taken.small_model;
        auto made = connect(core.dirs, base_url, core.state.local_token, *adapter, taken.model,
                            small, taken);
        core.state.connection = made ? std::move(*made) : std::move(taken);
      } else {
        core.state.connection = std::move(taken);
      }
      if (auto saved = save_state(core.state, core.data_dir); !saved) return saved.error();
    }
  } else if (port_changed) {
    // Without a connection, a changed port is still saved, so the next start asks for the same
    // port.
    if (auto saved = save_state(core.state, core.data_dir); !saved) return saved.error();
  }
  // 14. The tray icon with its menu.
  TrayMenu menu = build_tray_menu(core.state);
  // The icon is checked before the tray is created, since the tray needs it.
  if (!shell_.has_app_icon()) return make_error(ErrorKind::other, "no app icon");
  if (auto made = shell_.create_tray(menu); !made) return made.error();
  // 15. App, registered.
  app_ = std::make_unique<App>(std::move(core));
  // Registered only once fully built; other threads reach App only through app_ptr_.
  app_ptr_.store(app_.get());
  // 16. The health monitor, which runs until the process ends.
  spawn(run_monitor());
  return {};
}

// ---------------------------------------------------------------------------------
// Commands

std::optional<ApplicationImpl::Command> ApplicationImpl::find_command(std::string_view name) {
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    if (name == kCommandNames[i]) return static_cast<Command>(i);
  }
  return std::nullopt;
}

bool ApplicationImpl::handle_invoke(std::string_view name, std::string_view args_json,
                                    InvokeReply reply) {
  // Unknown names return false at once and no reply is ever made for them.
  auto command = find_command(name);
  if (!command) return false;
  // The coroutine takes its inputs as parameters, not captures: parameters are copied into the
  // frame, while a capturing lambda's captures would die with the temporary lambda. The arguments
  // are copied because the view may not outlive the call.
  spawn([](ApplicationImpl* self, Command cmd, std::string args,
           InvokeReply reply) -> asio::awaitable<void> {
    Answer answer;
    try {
      answer = co_await self->run_command(cmd, std::move(args));
    } catch (const std::exception& e) {
      answer = Answer::error(std::string("internal error: ") + e.what());
    }
    // reply is called exactly once, with either the answer or the internal-error text.
    reply(answer.ok, std::move(answer.text));
  }(this, *command, std::string(args_json), std::move(reply)));
  return true;
}

// g++ 12 takes the frame's own operator delete for a mismatch with its operator new in
// this coroutine (a false report; both are Asio's frame allocator).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Answer> ApplicationImpl::run_command(Command command, std::string args_json) {
  // Commands that arrive before set-up has registered App are refused here.
  if (!app()) co_return Answer::error("the application is not set up yet");
  // An empty argument text counts as an empty object.
  const std::string_view args_text =
      args_json.empty() ? std::string_view("{}") : std::string_view(args_json);
  // Whatever shell hands the arguments on, they are read no deeper than any other
  // outside JSON.
  nlohmann::json args = json::nesting_within(args_text)
                            ? nlohmann::json::parse(args_text, nullptr, false)
                            : nlohmann::json(nlohmann::json::value_t::discarded);
  // Arrays, strings, numbers and malformed text are all refused with the same message.
  if (args.is_discarded() || !args.is_object()) {
    co_return Answer::error("invalid arguments: expected a JSON object");
  }
  switch (command) {
    case Command::get_snapshot:
      co_return co_await get_snapshot();
    case Command::set_lang: {
      auto lang = string_arg(args, "lang");
      if (!lang) co_return Answer::error(lang.error().text());
      co_return co_await set_lang(std::move(*lang));
    }
    case Command::open_site: {
      auto path = string_arg(args, "path");
      if (!path) co_return Answer::error(path.error().text());
      co_return co_await open_site(std::move(*path));
    }
    case Command::link_start:
      co_return co_await link_start();
    case Command::link_cancel:
      co_return co_await link_cancel();
    case Command::list_models: {
      auto tool = string_arg(args, "tool");
      if (!tool) co_return Answer::error(tool.error().text());
      co_return co_await list_models(std::move(*tool));
    }
    case Command::connect_tool: {
      auto tool = string_arg(args, "tool");
      if (!tool) co_return Answer::error(tool.error().text());
      auto model = string_arg(args, "model");
      if (!model) co_return Answer::error(model.error().text());
      co_return co_await connect_tool(std::move(*tool), std::move(*model));
    }
    case Command::disconnect:
      co_return co_await disconnect();
    case Command::remove_all:
      co_return co_await remove_all();
    case Command::unlink:
      co_return co_await unlink();
    case Command::quit_info:
      co_return co_await quit_info();
    // quit and hide_window do not wait on anything, so they answer directly.
    case Command::quit:
      co_return quit();
    case Command::hide_window:
      co_return hide_window();
  }
  // Reached only for a value outside the enum's named cases.
  co_return Answer::error("unknown command");
}
#pragma GCC diagnostic pop

// The caller must hold App's lock, since this reads AppCore directly.
std::string ApplicationImpl::snapshot_json(const AppCore& core) {
  return write_snapshot(
      build_snapshot(SnapshotSource{core.state, core.api_key.has_value(), core.stored_in,
                                    core.health, core.failures, core.relay.port(), core.dirs}));
}

asio::awaitable<Answer> ApplicationImpl::get_snapshot() {
  auto core = co_await app()->lock();
  co_return Answer::json(snapshot_json(*core));
}

asio::awaitable<Answer> ApplicationImpl::set_lang(std::string lang) {
  auto core = co_await app()->lock();
  // Any value other than "en", such as "de", is stored as "fa".
  core->state.lang = lang == "en" ? "en" : "fa";
  refresh_tray(*core);
  auto saved = save_state(core->state, core->data_dir);
  // The lock is released before the answer is built; the save has already run under it.
  core.unlock();
  if (!saved) co_return Answer::error(saved.error().text());
  co_return Answer::null();
}

Result<void> ApplicationImpl::open_web_address(const std::string& url) {
  if (!is_web_address(url)) {
    return make_error(ErrorKind::invalid_input,
                      "refused to open an address that is not http or https: " + url);
  }
  return shell_.open_url(url);
}

asio::awaitable<Answer> ApplicationImpl::open_site(std::string path) {
  // The path must start with exactly one slash: "/pricing" passes; "", "pricing" and "//x" fail.
  if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/')) {
    co_return Answer::error("invalid path");
  }
  std::string site;
  {
    auto core = co_await app()->lock();
    site = core->endpoints.site;
  }
  // open_web_address checks the scheme again, so a site value that is not http or https is refused
  // too.
  auto opened = open_web_address(site + path);
  if (!opened) co_return Answer::error(opened.error().text());
  co_return Answer::null();
}

asio::awaitable<Answer> ApplicationImpl::link_start() {
  http::Client client;
  Endpoints endpoints;
  std::string install_id;
  {
    auto core = co_await app()->lock();
    // A new start aborts any earlier poll, so only the newest link attempt keeps running.
    if (core->link_task) {
      core->link_task->abort();
      core->link_task.reset();
    }
    // The client and addresses are copied so the start request runs without the lock.
    client = core->client;
    endpoints = core->endpoints;
    install_id = core->state.install_id;
  }
  auto started = co_await start_device_link(client, endpoints, install_id);
  if (!started) co_return Answer::error(api_error_text(started.error()));
  // A failure to open the browser is not the command's: the page offers to try again.
  (void)open_web_address(started->verification_url);
  // The task gets copies of the client, the addresses and the start answer, so it needs nothing
  // from AppCore until apply_link.
  TaskHandle task = spawn_abortable(io_->get_executor(), [this, client, endpoints, s = *started] {
    return poll_device_link(client, endpoints, s);
  });
  {
    auto core = co_await app()->lock();
    core->link_task = std::move(task);
  }
  co_return Answer::json(started_to_json(*started).dump());
}

asio::awaitable<Answer> ApplicationImpl::link_cancel() {
  auto core = co_await app()->lock();
  if (core->link_task) {
    core->link_task->abort();
    core->link_task.reset();
  }
  co_return Answer::null();
}

void ApplicationImpl::emit_link(std::string status, std::optional<std::string> detail) {
  (void)shell_.emit("link",
                    link_event_to_json(LinkEvent{std::move(status), std::move(detail)}).dump());
}

asio::awaitable<void> ApplicationImpl::poll_device_link(http::Client client, Endpoints endpoints,
                                                        Started started) {
  // The pause is interval times link_second; an interval of 5 gives 5000 ms by default.
  Clock::duration pause = scaled(options_.link_second, started.interval);
  const Clock::time_point deadline =
      saturating_deadline(Clock::now(), scaled(options_.link_second, started.expires_in));
  for (;;) {
    // Each pass sleeps first, so the first poll comes one interval after the start.
    co_await sleep_for(pause);
    if (co_await aborted()) co_return;
    // The deadline is checked before each request, so no poll is sent after it.
    if (Clock::now() >= deadline) {
      emit_link("expired", std::nullopt);
      co_return;
    }
    PollOutcome outcome = co_await poll_device(client, endpoints, started.device_code);
    // The request cannot be cancelled: an abort that came meanwhile ends the task here.
    if (co_await aborted()) co_return;
    switch (outcome.kind) {
      case PollOutcome::Kind::linked:
        co_await apply_link(std::move(*outcome.linked));
        co_return;
      case PollOutcome::Kind::pending:
        break;
      case PollOutcome::Kind::slow_down:
        // Each slow_down lengthens every later pause: 5 s becomes 10 s, then 15 s.
        pause = saturating_add(pause, options_.slow_down_step);
        break;
      case PollOutcome::Kind::denied:
        emit_link("denied", std::nullopt);
        co_return;
      case PollOutcome::Kind::expired:
        emit_link("expired", std::nullopt);
        co_return;
      // A key limit or a network failure is reported to the page, but polling goes on until an end
      // state or the deadline.
      case PollOutcome::Kind::key_limit:
        emit_link("key_limit", std::nullopt);
        break;
      case PollOutcome::Kind::failed:
        // The detail is empty when the failure carries no API error.
        emit_link("network", outcome.error ? api_error_text(*outcome.error) : std::string());
        break;
    }
  }
}

asio::awaitable<void> ApplicationImpl::apply_link(Linked linked) {
  std::shared_ptr<const std::filesystem::path> key_dir;
  {
    auto core = co_await app()->lock();
    // An abort may have arrived while the lock was awaited, so it is checked again under the lock.
    if (co_await aborted()) co_return;
    key_dir = core->key_dir;
  }
  // Named rather than a temporary: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto store = [key_dir, key = linked.api_key] { return store_api_key(*key_dir, key); };
  // Storing the key runs on the blocking pool so the io threads are not held up by the key store.
  auto stored = co_await run_blocking(blocking_, std::move(store));
  if (co_await aborted()) co_return;
  {
    auto core = co_await app()->lock();
    if (co_await aborted()) co_return;
    // When storing failed, stored_in stays empty, while the key is still used in memory and by the
    // relay.
    core->stored_in =
        stored && stored->has_value() ? std::optional<StoredIn>(stored->value()) : std::nullopt;
    set_api_key(core->relay.shared(), linked.api_key);
    core->api_key = linked.api_key;
    core->state.email_masked = linked.account.email_masked;
    (void)save_state(core->state, core->data_dir);
    // The old verdict belonged to the earlier key; notify wakes the monitor so it checks the new
    // key at once.
    core->health.reset();
  }
  app()->notify.notify();
  emit_link("linked", std::nullopt);
}

asio::awaitable<Answer> ApplicationImpl::list_models(std::string tool) {
  auto adapter = find_adapter(tool);
  // Unknown tool names fail before any request is made.
  if (!adapter) co_return Answer::error("unknown tool");
  const ModelFamily family = adapter->family();
  http::Client client;
  std::string site;
  {
    auto core = co_await app()->lock();
    client = core->client;
    site = core->endpoints.site;
  }
  auto models = co_await load_models(client, site, family);
  if (!models) co_return Answer::error(api_error_text(models.error()));
  co_return Answer::json(models_to_json(*models).dump());
}

asio::awaitable<Answer> ApplicationImpl::connect_tool(std::string tool, std::string model) {
  auto adapter = find_adapter(tool);
  if (!adapter) co_return Answer::error("unknown tool");
  http::Client client;
  std::string site;
  {
    auto core = co_await app()->lock();
    // Connecting needs a linked key; the check and the copies are made under one lock.
    if (!core->api_key) co_return Answer::error("not linked");
    client = core->client;
    site = core->endpoints.site;
  }
  // The small model defaults to the chosen one; when the fetched list has entries for the tool's
  // family, the first one's slug is used instead, and a failed fetch keeps the default.
  std::string small_model = model;
  if (auto fetched = co_await fetch_models(client, site)) {
    auto choices = group_models(*fetched, adapter->family());
    if (!choices.empty()) small_model = choices.front().slug;
  }
  // The lock is held from here through connecting and saving, so no other command sees the
  // connection half changed.
  auto core = co_await app()->lock();
  // Taken out so connect can see the previous connection; it is put back unchanged if connecting
  // fails.
  std::optional<Connection> taken = std::move(core->state.connection);
  core->state.connection.reset();
  const std::string base_url = relay_url(core->relay.port());
  auto made =
      connect(core->dirs, base_url, core->state.local_token, *adapter, model, small_model, taken);
  if (!made) {
    core->state.connection = std::move(taken);
    co_return Answer::error(made.error().text());
  }
  core->state.connection = std::move(*made);
  if (auto saved = save_state(core->state, core->data_dir); !saved) {
    co_return Answer::error(saved.error().text());
  }
  refresh_tray(*core);
  co_return Answer::json(snapshot_json(*core));
}

asio::awaitable<Answer> ApplicationImpl::disconnect() {
  auto core = co_await app()->lock();
  // disconnect_tool both undoes the tool's changes and updates the state; its error text becomes
  // the answer.
  if (auto done = disconnect_tool(core->state, core->data_dir); !done) {
    co_return Answer::error(done.error().text());
  }
  refresh_tray(*core);
  co_return Answer::json(snapshot_json(*core));
}

asio::awaitable<Answer> ApplicationImpl::remove_all() {
  auto core = co_await app()->lock();
  if (auto done = remove_all_changes(core->state, core->dirs, core->data_dir); !done) {
    co_return Answer::error(done.error().text());
  }
  refresh_tray(*core);
  co_return Answer::json(snapshot_json(*core));
}

asio::awaitable<Answer> ApplicationImpl::unlink() {
  http::Client client;
  Endpoints endpoints;
  std::optional<std::string> key;
  std::shared_ptr<const std::filesystem::path> key_dir;
  {
    auto core = co_await app()->lock();
    client = core->client;
    endpoints = core->endpoints;
    key = core->api_key;
    key_dir = core->key_dir;
  }
  bool service_failed = false;
  // The service is told only when a key exists; a failure there is remembered, not returned yet.
  if (key) {
    auto told = co_await unlink_device(client, endpoints, *key);
    service_failed = !told;
  }
  auto erase = [key_dir] { delete_api_key(*key_dir); };
  (void)co_await run_blocking(blocking_, std::move(erase));
  auto core = co_await app()->lock();
  if (auto done = remove_all_changes(core->state, core->dirs, core->data_dir); !done) {
    co_return Answer::error(done.error().text());
  }
  set_api_key(core->relay.shared(), std::nullopt);
  core->api_key.reset();
  core->stored_in.reset();
  core->health.reset();
  core->state.email_masked.reset();
  if (auto saved = save_state(core->state, core->data_dir); !saved) {
    co_return Answer::error(saved.error().text());
  }
  refresh_tray(*core);
  // With the service unreachable, every local step has already run; the error only tells the page
  // the unlink happened offline.
  if (service_failed) co_return Answer::error("offline_unlink");
  co_return Answer::json(snapshot_json(*core));
}

asio::awaitable<Answer> ApplicationImpl::quit_info() {
  bool recent = false;
  {
    auto core = co_await app()->lock();
    // Read under the lock because the relay belongs to AppCore.
    recent = used_recently(core->relay);
  }
  co_return Answer::json(quit_info_json(QuitInfo{recent}));
}

Answer ApplicationImpl::quit() {
  shell_.exit(0);
  return Answer::null();
}

Answer ApplicationImpl::hide_window() {
  // With no main window there is nothing to hide, and the command still succeeds.
  if (!shell_.has_main_window()) return Answer::null();
  if (auto hidden = shell_.hide_window(); !hidden) return Answer::error(hidden.error().text());
  return Answer::null();
}

// ---------------------------------------------------------------------------------
// The health monitor

asio::awaitable<void> ApplicationImpl::run_monitor() {
  // app() is not null here because set-up spawns the monitor only after registering App.
  App& app = *this->app();
  for (;;) {
    http::Client client;
    Endpoints endpoints;
    std::optional<std::string> key;
    {
      auto core = co_await app.lock();
      client = core->client;
      endpoints = core->endpoints;
      key = core->api_key;
    }
    if (!key) {
      // With no key, waits no_key_wait or until notify fires; apply_link fires it after linking.
      co_await app.notify.wait_for(options_.no_key_wait);
      continue;
    }
    Health verdict = co_await check_health(client, endpoints, *key);
    std::uint32_t failures = 0;
    {
      auto core = co_await app.lock();
      // The verdict is applied only if the key is still the one that was checked; an unlink or
      // relink meanwhile makes it stale and it is dropped.
      if (core->api_key && *core->api_key == *key) {
        if (verdict.state == Health::State::offline) {
          // The count saturates at the largest uint32 instead of wrapping back to zero.
          if (core->failures != std::numeric_limits<std::uint32_t>::max()) ++core->failures;
        } else {
          core->failures = 0;
        }
        core->health = verdict;
        (void)shell_.emit("health",
                          health_event_to_json(HealthEvent{core->health, core->failures}).dump());
      }
      // Read even when the verdict was dropped, so the next wait follows the current count.
      failures = core->failures;
    }
    // The wait grows with the count, and notify can end it early.
    co_await app.notify.wait_for(options_.monitor_wait(failures));
  }
}

// ---------------------------------------------------------------------------------
// Tray, window and second launch

void ApplicationImpl::refresh_tray(AppCore& core) {
  (void)shell_.set_tray_menu(build_tray_menu(core.state));
}

void ApplicationImpl::show_main_window() {
  if (!shell_.has_main_window()) return;
  (void)shell_.show_window();
  (void)shell_.unminimize_window();
  (void)shell_.focus_window();
}

// True lets the window close; false keeps it open while the question is put.
bool ApplicationImpl::on_close_requested() {
  App* app = this->app();
  if (!app) return true;
  // A busy lock counts as connected, so the user is asked rather than the window closing on a
  // guess.
  if (auto core = app->try_lock()) {
    const bool connected = core->state.connection.has_value();
    core.unlock();
    if (!connected) return true;
  }
  if (shell_.asks_questions()) {
    spawn(close_question());
  } else {
    (void)shell_.emit("close-requested", "null");
  }
  return false;
}

// Without a page the shell asks the page's two questions itself; each answer does what
// the page's button does: hide_window, quit (after the quit warning when the relay was
// used recently), or nothing.
namespace {
// An unset language counts as not English.
bool english(const State& state) {
  return state.lang && *state.lang == "en";
}
}  // namespace

asio::awaitable<void> ApplicationImpl::close_question() {
  Question question;
  question.kind = Question::Kind::close;
  {
    auto core = co_await app()->lock();
    question.english = english(core->state);
    if (core->state.connection) question.tool_name = tool_display_name(*core->state.connection);
  }
  // A close may reach a hidden window (a plain taskkill does that): the question shows
  // it, so that the dialog is not left without its window.
  show_main_window();
  // The callback runs later, when the user answers; quitting goes through tray_quit so the quit
  // warning still applies.
  shell_.ask(question, [this](QuestionAnswer answer) {
    if (answer == QuestionAnswer::hide) {
      (void)hide_window();
    } else if (answer == QuestionAnswer::quit) {
      // As the tray's Quit: at once, or after the quit warning when the relay was used
      // recently.
      spawn(tray_quit());
    }
  });
}

void ApplicationImpl::ask_quit_warning(bool in_english) {
  Question question;
  question.kind = Question::Kind::quit;
  question.english = in_english;
  // Only a quit answer exits; any other answer leaves the program running.
  shell_.ask(question, [this](QuestionAnswer answer) {
    if (answer == QuestionAnswer::quit) shell_.exit(0);
  });
}

// Item ids other than the three below are ignored.
void ApplicationImpl::on_tray_menu(std::string_view item_id) {
  if (!app()) return;
  if (item_id == "open") {
    show_main_window();
  } else if (item_id == "disconnect") {
    spawn(tray_disconnect());
  } else if (item_id == "quit") {
    spawn(tray_quit());
  }
}

void ApplicationImpl::on_tray_icon(const TrayIconEvent& event) {
  // Only the release of a left click opens the window; presses, other buttons and other events do
  // nothing.
  if (event.kind == TrayIconEvent::Kind::click && event.button == TrayIconEvent::Button::left &&
      event.state == TrayIconEvent::ButtonState::up) {
    show_main_window();
  }
}

void ApplicationImpl::on_second_instance() {
  show_main_window();
}

asio::awaitable<void> ApplicationImpl::tray_disconnect() {
  auto core = co_await app()->lock();
  // A failed disconnect ends the task silently, with no event and no tray change.
  if (!disconnect_tool(core->state, core->data_dir)) co_return;
  refresh_tray(*core);
  (void)shell_.emit("state-changed", "null");
}

asio::awaitable<void> ApplicationImpl::tray_quit() {
  bool recent = false;
  bool in_english = false;
  {
    auto core = co_await app()->lock();
    recent = used_recently(core->relay);
    in_english = english(core->state);
  }
  // Recent relay use shows the window and warns first, through the shell's own dialog or the page;
  // otherwise the program exits at once.
  if (recent) {
    show_main_window();
    if (shell_.asks_questions()) {
      ask_quit_warning(in_english);
    } else {
      (void)shell_.emit("quit-requested", "null");
    }
  } else {
    shell_.exit(0);
  }
}

// ---------------------------------------------------------------------------------
// The facade

Application::Application(Shell& shell) : Application(shell, AppOptions{}) {}
Application::Application(Shell& shell, const AppOptions& options)
    : impl_(std::make_unique<ApplicationImpl>(shell, options)) {}
Application::~Application() = default;

Result<void> Application::setup() {
  return impl_->setup_app();
}

bool Application::handle_invoke(std::string_view name, std::string_view args_json,
                                InvokeReply reply) {
  return impl_->handle_invoke(name, args_json, std::move(reply));
}

bool Application::on_close_requested() {
  return impl_->on_close_requested();
}
void Application::on_tray_menu(std::string_view item_id) {
  impl_->on_tray_menu(item_id);
}
void Application::on_tray_icon(const TrayIconEvent& event) {
  impl_->on_tray_icon(event);
}
// The second launch's arguments and working folder are not used; it only brings the window
// forward.
void Application::on_second_instance(const std::vector<std::string>&, const std::string&) {
  impl_->on_second_instance();
}

}  // namespace corvane
