/*
 * Holds the private state and the method set behind DevService, grouped by the file that defines
 * each group. Two locks divide the state. mu guards the mutable service data: configuration,
 * injected faults, keys, device sessions, recorded requests and the random engine. conn_mu guards
 * the table of live connections. The counters are atomics read and bumped without either lock. The
 * site functions lock mu themselves and call helpers such as find_session and random_code only
 * while holding it. A route's reply is built as an Answer and then written out by one of the send
 * functions.
 */
#pragma once

// The inside of DevService, shared by the files that make it up: dev_service.cpp (the
// public API, start/stop and the connections), api_routes.cpp (the API host, /v1),
// site.cpp (the site: device-code sign-in, account, pages) and admin.cpp (/__dev).

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dev_service.hpp"

namespace corvane::dev {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Fourteen names fill the kRouteCount slots in the order given. If kRouteCount were raised without
// a matching name, the spare slots would hold empty views; if it were lowered, the initializer
// would fail to compile.
inline constexpr std::array<std::string_view, kRouteCount> kRouteNames = {
    "models",        "messages",       "responses",     "chat_completions",
    "echo",          "api_other",      "device_start",  "device_poll",
    "device_unlink", "device_account", "models_public", "device_page",
    "site_other",    "admin"};

std::string dump(const json& j);
json default_error(unsigned status);

// What a route answers when no fault interferes. A streamed answer is sent chunked, one
// chunk per event, with the stream's delay before each delta.
struct Answer {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;  // whole body; for a streamed answer the non-streamed form (for faults)
  std::vector<Header> extra_headers;
  bool streamed = false;
  std::vector<std::string> prefix;  // events before the deltas
  // Number of delta events sent between the prefix and suffix events; delta is asked for each
  // index from zero up to this count.
  std::size_t deltas = 0;
  std::function<std::string(std::size_t)> delta;  // event i of the deltas
  std::vector<std::string> suffix;                // events after the deltas
  std::chrono::milliseconds delay{0};
};

Answer json_answer(unsigned status, const json& body);

// One accepted connection, whose stream owns the socket. listener is an index into
// Impl::listeners, the same kind of index classify takes to tell which port a request arrived on.
struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::size_t listener = 0;
  uint64_t id = 0;
};

// Server-side record of one device sign-in. device_poll treats the code as expired once now
// reaches started plus expires_in seconds. It compares now with last_seen to decide whether a poll
// came sooner than the session's interval.
struct SessionRec {
  DeviceSession pub;
  Clock::time_point started;
  Clock::time_point last_seen;
  uint64_t expires_in = 0;
};

struct DevService::Impl {
  explicit Impl(Config c);

  // --- shared state, under mu ---
  mutable std::mutex mu;
  Config cfg;
  std::optional<std::string> catalogue;
  std::array<std::optional<Fault>, kRouteCount> route_faults;
  std::optional<Fault> api_fault, site_fault;
  // issued_keys holds the keys still active. revoked answers membership, and revoked_order keeps
  // the order of revocation. device_unlink appends a key to revoked_order only when its insert
  // into revoked succeeds, so unlinking the same key twice does not repeat it.
  std::set<std::string> issued_keys;
  std::set<std::string> revoked;
  std::vector<std::string> revoked_order;
  std::vector<SessionRec> sessions;
  std::string last_key;
  // device_poll reports the current value as key_id and then increments it, so the first key
  // issued gets 1.
  int64_t next_key_id = 1;
  std::array<std::optional<RecordedRequest>, kRouteCount> last;
  // Shared engine behind random_code; draws happen under mu because several request threads can
  // reach it.
  std::mt19937_64 rng;
  bool refusing = false;
  uint64_t answer_seq = 0;

  // Counters kept outside mu as atomics, so they can be bumped without taking the lock.
  std::array<std::atomic<uint64_t>, kRouteCount> counts{};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> conns{0};

  // --- run time ---
  struct Listener {
    std::shared_ptr<tcp::acceptor> acceptor;
    uint16_t port = 0;
    bool site = true;
    bool api = true;
  };
  std::unique_ptr<asio::io_context> ioc;
  // While engaged, this guard keeps io_context::run from returning when no handlers are queued.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::strand<asio::io_context::executor_type>> lstrand;
  std::vector<Listener> listeners;  // [0] site (or both), [1] api when split
  std::vector<std::thread> threads;
  std::atomic<bool> is_running{false};
  std::mutex conn_mu;
  // Live connections, under conn_mu as next_conn is; holding weak_ptr lets the table list a
  // connection without keeping its Conn alive.
  std::map<uint64_t, std::weak_ptr<Conn>> live;
  uint64_t next_conn = 1;
  std::optional<asio::steady_timer> refuse_timer;  // on lstrand

  std::size_t api_listener() const;
  std::string url_of(std::size_t i) const;

  // ---- start/stop (dev_service.cpp) ----
  void launch(std::vector<Listener> ls);
  void shutdown();
  void open_listener(std::size_t i);
  void close_listener(std::size_t i);
  void apply_refuse(bool on, std::chrono::milliseconds for_time);
  void set_refuse(bool on, std::chrono::milliseconds for_time, bool wait);
  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc, std::size_t index);

  // ---- one connection (dev_service.cpp) ----
  asio::awaitable<void> session(std::shared_ptr<Conn> conn);
  Route classify(std::size_t listener, std::string_view path) const;
  static bool is_api(Route r);
  asio::awaitable<bool> handle(Conn& conn, http::request<http::string_body>& req);
  asio::awaitable<void> stall(std::chrono::milliseconds d);
  template <class Msg>
  static void add_headers(Msg& m, const Answer& a);
  asio::awaitable<bool> send_whole(Conn& conn, const Answer& a, bool keep, bool http10);
  asio::awaitable<bool> send_split(Conn& conn, const Answer& a, bool keep,
                                   std::chrono::milliseconds d);
  asio::awaitable<bool> send_stream(Conn& conn, const Answer& a, bool keep, bool http10,
                                    bool stall_mid, std::chrono::milliseconds stall_time);

  // ---- the routes (dev_service.cpp) ----
  bool key_ok(const RecordedRequest& rec);
  Answer route_answer(Route route, const RecordedRequest& rec, std::string_view path,
                      std::string_view query);
  static Answer method_not_allowed();

  // ---- the API host (api_routes.cpp) ----
  static Answer api_error(unsigned status, std::string_view type, std::string_view code,
                          std::string_view message);
  Answer api_answer(Route route, const RecordedRequest& rec);
  Answer echo(const RecordedRequest& rec);
  Answer models_list();
  static Answer sse_answer(const StreamConfig& sc);
  Answer messages(const std::string& model, bool stream, const StreamConfig& sc,
                  const std::string& full, const std::string& id, uint64_t in_tokens,
                  uint64_t out_tokens);
  Answer responses(const std::string& model, bool stream, const StreamConfig& sc,
                   const std::string& full, const std::string& id, uint64_t in_tokens,
                   uint64_t out_tokens);
  Answer chat(const std::string& model, bool stream, const StreamConfig& sc,
              const std::string& full, const std::string& id, uint64_t in_tokens,
              uint64_t out_tokens, bool usage_in_stream);

  // ---- the site: device-code sign-in (site.cpp) ----
  std::string random_code(std::string_view alphabet, std::size_t n);
  static Answer grant_error(std::string_view code, std::string_view description);
  Answer device_start(const RecordedRequest& rec);
  SessionRec* find_session(std::string_view device_code, std::string_view user_code);
  Answer device_poll(const RecordedRequest& rec);
  bool decide(std::string_view user_code, bool approve);
  Answer device_unlink(const RecordedRequest& rec);
  Answer device_account(const RecordedRequest& rec);
  static std::string page(std::string_view title, std::string_view content);
  Answer device_page(const RecordedRequest& rec, std::string_view query);
  Answer site_page(const RecordedRequest& rec, std::string_view path);

  // ---- admin (admin.cpp) ----
  json state_json();
  static std::optional<Fault> fault_from_json(const json& j, std::string& err);
  std::string apply_config(const json& j, bool& refuse_change, bool& refuse_on,
                           std::chrono::milliseconds& refuse_for);
  Answer admin(const RecordedRequest& rec, std::string_view path);
  void reset_records();
};

}  // namespace corvane::dev
