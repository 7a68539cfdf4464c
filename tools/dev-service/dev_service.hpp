#pragma once

// A local stand-in of the Corvane service: the web site (device-code sign-in, account
// query, unlink, public model list, the approval page) and the API host (/v1: models,
// streamed messages/responses/chat completions, an echo route), with switchable faults.
//
// It runs on threads of its own with its own io_context, so tests use it in-process:
//
//   corvane::dev::DevService svc;            // default Config
//   uint16_t port = svc.start();             // 127.0.0.1, a free port
//   std::string site = svc.base_url();       // "http://127.0.0.1:PORT" (also the API host)
//   svc.set_stream({.events = 200, .event_bytes = 64, .delay = 5ms});
//   ...
//   svc.stop();                              // also done by the destructor
//
// Every setter is thread-safe and takes effect for requests that arrive afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::dev {

// The routes the service tells apart; requests are counted and recorded per route.
enum class Route {
  // API host
  models,            // GET /v1/models
  messages,          // POST /v1/messages (Anthropic events)
  responses,         // POST /v1/responses (OpenAI Responses events)
  chat_completions,  // POST /v1/chat/completions
  echo,              // any method, /v1/echo and /v1/echo/...
  api_other,         // any other /v1 path (404 after the key check)
  // web site
  device_start,    // POST /api/device/start
  device_poll,     // POST /api/device/poll
  device_unlink,   // POST /api/device/unlink
  device_account,  // GET /api/device/account
  models_public,   // GET /api/models-public
  device_page,     // GET and POST /device (the approval page a browser opens)
  site_other,      // every other path (a small HTML page for GET, else 404)
  admin,           // /__dev/... (state and mode switches for out-of-process users)
};
inline constexpr std::size_t kRouteCount = static_cast<std::size_t>(Route::admin) + 1;

// Stable lower-case name of a route ("models", "chat_completions", "device_poll", ...),
// also used by the admin route's JSON.
std::string_view route_name(Route route);
std::optional<Route> route_from_name(std::string_view name);

struct Header {
  std::string name{};  // as received, case kept
  std::string value{};
  bool operator==(const Header&) const = default;
};

// What one request looked like when it arrived.
struct RecordedRequest {
  std::string method{};
  std::string target{};                             // as received, query included
  std::vector<Header> headers{};                    // in order of arrival, repeated names kept
  std::string body{};                               // whole, as received
  std::string header(std::string_view name) const;  // first field of that name (any case), or ""
  std::size_t header_count(std::string_view name) const;
};

// A fault that replaces the normal answer of a route.
struct Fault {
  enum class Kind {
    none,
    // answer `status` with `body` (of `content_type`)
    status,
    // 200 with a body that is not valid JSON (the first half of the normal answer)
    malformed_json,
    // read the whole request, then send nothing for `stall` (0: until stop()), then
    // answer normally
    stall_head,
    // send the head and the first half of the normal body, then nothing for `stall`
    // (0: until stop()), then the rest
    stall_body,
    // announce a body of `break_after` + 1024 bytes by content-length, send `break_after`
    // bytes of it and close the connection
    break_body,
    // read the whole request and close the connection without any answer
    drop,
  };
  Kind kind = Kind::none;
  unsigned status = 500;
  std::string body{};  // for Kind::status; empty gives {"error":"server_error"}
  std::string content_type = "application/json";
  std::chrono::milliseconds stall{0};
  std::size_t break_after = 0;
  // For Kind::status: send the head and the first half of the body, then either the
  // rest after `stall` (0: until stop()) or nothing more, closing the connection.
  enum class Cut { none, stall_half, break_half };
  Cut cut = Cut::none;
};
std::string_view fault_kind_name(Fault::Kind kind);
std::optional<Fault::Kind> fault_kind_from_name(std::string_view name);

// Shape of the streamed answers of /v1/messages, /v1/responses and /v1/chat/completions.
struct StreamConfig {
  std::size_t events = 8;              // number of text-delta events
  std::size_t event_bytes = 16;        // length of the text carried by each delta
  std::chrono::milliseconds delay{0};  // pause before each delta event
};

struct AccountConfig {
  std::string email_masked = "d***@example.com";
  int64_t balance_micro = 25'000'000;
  std::optional<bool> unlimited = false;  // nullopt: "balance_unlimited" left out
};

struct DeviceConfig {
  uint64_t interval = 5;         // seconds, as given to the app and enforced by slow_down
  uint64_t expires_in = 900;     // seconds
  bool enforce_interval = true;  // answer slow_down to polls closer than the interval
  bool auto_approve = false;     // approve every code at its first poll
  bool key_limit = false;        // approved codes answer key_limit instead of linking
};

struct Config {
  // The API key that /v1 and the account/unlink routes accept as "Bearer <key>". Keys
  // handed out by a completed link are accepted too. Empty: every request is accepted.
  std::string api_key = "cv-dev-key";
  StreamConfig stream{};
  AccountConfig account{};
  DeviceConfig device{};
  unsigned threads = 1;  // threads running the service's io_context
};

// One device-code sign-in as the service sees it.
struct DeviceSession {
  enum class State { pending, approved, denied, linked };
  std::string device_code{};
  std::string user_code{};
  State state = State::pending;
  std::string install_id{};
  std::string device_name{};
  uint64_t polls = 0;
  uint64_t interval = 0;     // current interval, grown by 5 s for each slow_down
  std::string issued_key{};  // set once linked
};

class DevService {
 public:
  explicit DevService(Config config = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Both halves on one port of 127.0.0.1 (0: a free one). Returns the bound port. Throws
  // boost::system::system_error (a std::runtime_error) when the port cannot be bound, and
  // std::logic_error when already running.
  uint16_t start(uint16_t port = 0);
  // The site and the API host on two ports: the site port serves no /v1 paths, the API
  // port nothing but /v1 (and the admin route). Returns {site port, api port}.
  std::pair<uint16_t, uint16_t> start_split(uint16_t site_port = 0, uint16_t api_port = 0);
  // Closes every listener and connection and joins the threads. Idempotent.
  void stop();
  bool running() const;

  uint16_t port() const;         // site port (the only one unless split)
  uint16_t api_port() const;     // API port (equal to port() unless split)
  std::string base_url() const;  // "http://127.0.0.1:PORT" of the site
  std::string site_url() const;  // same as base_url()
  std::string api_url() const;   // "http://127.0.0.1:PORT" of the API host

  // --- modes (thread-safe) ---
  void set_api_key(std::string key);  // replaces the configured key; issued keys stay valid
  void set_stream(StreamConfig stream);
  void set_account(AccountConfig account);
  void set_device(DeviceConfig device);
  void set_key_limit(bool on);
  void set_auto_approve(bool on);
  // The body of GET /api/models-public; nullopt restores the built-in catalogue.
  void set_catalogue(std::optional<std::string> body);

  void set_fault(Route route, Fault fault);
  void set_api_fault(Fault fault);   // every /v1 route without a fault of its own
  void set_site_fault(Fault fault);  // every site route without a fault of its own
  void clear_faults();
  // Refused connections: true closes the API host's listener (with one port: the only
  // listener, so the site too), so connecting fails with "connection refused"; open
  // connections are closed as well. false listens again on the same port. Blocks until
  // done.
  void set_refuse(bool on);
  // Refuses for `for_time`, then listens again by itself.
  void set_refuse_for(std::chrono::milliseconds for_time);

  // --- device codes ---
  // Approve or deny a code by its user code; an empty user code picks the latest
  // pending session. Returns false when there is no such pending session.
  bool approve(std::string_view user_code = {});
  bool deny(std::string_view user_code = {});
  std::vector<DeviceSession> sessions() const;
  std::string last_issued_key() const;            // "" before the first link
  std::vector<std::string> revoked_keys() const;  // keys revoked by unlink, in order

  // --- what arrived ---
  uint64_t requests_seen() const;  // every request, all routes
  uint64_t requests_seen(Route route) const;
  uint64_t connections_accepted() const;
  std::optional<RecordedRequest> last_request(Route route) const;
  void reset_records();

  // The built-in catalogue (the body of /api/models-public).
  static const std::string& default_catalogue();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::dev
