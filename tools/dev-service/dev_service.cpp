#include "dev_service.hpp"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace corvane::dev {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::array<std::string_view, kRouteCount> kRouteNames = {
    "models",        "messages",       "responses",     "chat_completions",
    "echo",          "api_other",      "device_start",  "device_poll",
    "device_unlink", "device_account", "models_public", "device_page",
    "site_other",    "admin"};

constexpr std::array<std::string_view, 7> kFaultNames = {
    "none", "status", "malformed_json", "stall_head", "stall_body", "break_body", "drop"};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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

// Text of one delta: exactly `size` ASCII bytes, different for each event.
std::string delta_text(std::size_t index, std::size_t size) {
  static constexpr std::string_view kWords = "The quick brown fox jumps over the lazy dog. ";
  std::string out;
  out.reserve(size);
  std::size_t pos = (index * 7) % kWords.size();
  while (out.size() < size) {
    out += kWords[pos];
    pos = (pos + 1) % kWords.size();
  }
  return out;
}

std::string sse(std::string_view event, const json& data) {
  std::string out;
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  out += "data: ";
  out += dump(data);
  out += "\n\n";
  return out;
}

// A streamed delta event made once with markers and then filled per event: the delta text
// is plain ASCII without quotes or backslashes, so it goes in unescaped, and long streams
// are not held up by building a JSON document per event.
constexpr std::string_view kTextMark = "@@DELTA@@";
constexpr std::string_view kSeqMark = "\"@@SEQ@@\"";

struct EventTemplate {
  std::vector<std::string> lits;  // literal pieces around the marks
  std::vector<bool> seq_slot;     // for each mark: the sequence number (else the text)
  explicit EventTemplate(const std::string& text) {
    std::size_t pos = 0;
    for (;;) {
      auto t = text.find(kTextMark, pos), q = text.find(kSeqMark, pos);
      if (t == std::string::npos && q == std::string::npos) break;
      bool seq = q < t;
      auto at = seq ? q : t;
      lits.push_back(text.substr(pos, at - pos));
      seq_slot.push_back(seq);
      pos = at + (seq ? kSeqMark.size() : kTextMark.size());
    }
    lits.push_back(text.substr(pos));
  }
  std::string fill(const std::string& delta, uint64_t seq) const {
    std::string out = lits[0];
    for (std::size_t i = 0; i < seq_slot.size(); ++i) {
      out += seq_slot[i] ? std::to_string(seq) : delta;
      out += lits[i + 1];
    }
    return out;
  }
};

json default_error(unsigned status) {
  if (status == 401) return json{{"error", "unauthorized"}};
  if (status == 404) return json{{"error", "not_found"}};
  if (status == 429) return json{{"error", "rate_limited"}};
  return json{{"error", "server_error"}};
}

}  // namespace

std::string_view route_name(Route route) {
  return kRouteNames[static_cast<std::size_t>(route)];
}

std::optional<Route> route_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kRouteCount; ++i)
    if (kRouteNames[i] == name) return static_cast<Route>(i);
  return std::nullopt;
}

std::string_view fault_kind_name(Fault::Kind kind) {
  return kFaultNames[static_cast<std::size_t>(kind)];
}

std::optional<Fault::Kind> fault_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kFaultNames.size(); ++i)
    if (kFaultNames[i] == name) return static_cast<Fault::Kind>(i);
  return std::nullopt;
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return {};
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers)
    if (iequals(h.name, name)) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------

namespace {

// What a route answers when no fault interferes. A streamed answer is sent chunked, one
// chunk per event, with the stream's delay before each delta.
struct Answer {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;  // whole body; for a streamed answer the non-streamed form (for faults)
  std::vector<Header> extra_headers;
  bool streamed = false;
  std::vector<std::string> prefix;  // events before the deltas
  std::size_t deltas = 0;
  std::function<std::string(std::size_t)> delta;  // event i of the deltas
  std::vector<std::string> suffix;                // events after the deltas
  std::chrono::milliseconds delay{0};
};

Answer json_answer(unsigned status, const json& body) {
  Answer a;
  a.status = status;
  a.body = dump(body);
  return a;
}

Answer html_answer(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.content_type = "text/html; charset=utf-8";
  a.body = std::move(body);
  return a;
}

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  std::size_t listener = 0;
  uint64_t id = 0;
};

struct SessionRec {
  DeviceSession pub;
  Clock::time_point started;
  Clock::time_point last_seen;
  uint64_t expires_in = 0;
};

}  // namespace

struct DevService::Impl {
  explicit Impl(Config c) : cfg(std::move(c)), rng(std::random_device{}()) {}

  // --- shared state, under mu ---
  mutable std::mutex mu;
  Config cfg;
  std::optional<std::string> catalogue;
  std::array<std::optional<Fault>, kRouteCount> route_faults;
  std::optional<Fault> api_fault, site_fault;
  std::set<std::string> issued_keys;
  std::set<std::string> revoked;
  std::vector<std::string> revoked_order;
  std::vector<SessionRec> sessions;
  std::string last_key;
  int64_t next_key_id = 1;
  std::array<std::optional<RecordedRequest>, kRouteCount> last;
  std::mt19937_64 rng;
  bool refusing = false;
  uint64_t answer_seq = 0;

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
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::strand<asio::io_context::executor_type>> lstrand;
  std::vector<Listener> listeners;  // [0] site (or both), [1] api when split
  std::vector<std::thread> threads;
  std::atomic<bool> is_running{false};
  std::mutex conn_mu;
  std::map<uint64_t, std::weak_ptr<Conn>> live;
  uint64_t next_conn = 1;
  std::optional<asio::steady_timer> refuse_timer;  // on lstrand

  std::size_t api_listener() const { return listeners.size() > 1 ? 1 : 0; }

  std::string url_of(std::size_t i) const {
    return "http://127.0.0.1:" + std::to_string(listeners.at(i).port);
  }

  // ---- start/stop ----
  void launch(std::vector<Listener> ls) {
    if (is_running) throw std::logic_error("dev service already running");
    ioc = std::make_unique<asio::io_context>();
    work.emplace(ioc->get_executor());
    lstrand.emplace(asio::make_strand(ioc->get_executor()));
    listeners = std::move(ls);
    try {
      for (std::size_t i = 0; i < listeners.size(); ++i) open_listener(i);
    } catch (...) {
      for (auto& l : listeners) l.acceptor.reset();
      lstrand.reset();
      work.reset();
      ioc.reset();
      throw;
    }
    bool refuse_now;
    {
      std::lock_guard lk(mu);
      refuse_now = refusing;
    }
    is_running = true;
    if (refuse_now) close_listener(api_listener());
    unsigned n = std::max(1u, cfg.threads);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ioc->run(); });
  }

  void shutdown() {
    if (!is_running.exchange(false)) return;
    ioc->stop();
    for (auto& t : threads) t.join();
    threads.clear();
    {
      std::lock_guard lk(conn_mu);
      for (auto& [id, w] : live)
        if (auto c = w.lock()) {
          beast::error_code ec;
          c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
          c->stream.socket().close(ec);
        }
      live.clear();
    }
    for (auto& l : listeners)
      if (l.acceptor) {
        beast::error_code ec;
        l.acceptor->close(ec);
        l.acceptor.reset();
      }
    refuse_timer.reset();
    lstrand.reset();
    work.reset();
    ioc.reset();  // destroys the suspended coroutines with their sockets
  }

  // Must run on lstrand, or before the threads start.
  void open_listener(std::size_t i) {
    auto& l = listeners[i];
    if (l.acceptor && l.acceptor->is_open()) return;
    auto acc = std::make_shared<tcp::acceptor>(*lstrand);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), l.port);
    acc->open(ep.protocol());
    // The port is reopened after a refusal while old connections may sit in TIME_WAIT.
    acc->set_option(asio::socket_base::reuse_address(true));
    acc->bind(ep);
    acc->listen(128);
    l.port = acc->local_endpoint().port();
    l.acceptor = acc;
    asio::co_spawn(*lstrand, accept_loop(acc, i), [](std::exception_ptr e) {
      if (e) try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::cerr << "dev-service: accept loop: " << ex.what() << "\n";
        }
    });
  }

  // Must run on lstrand.
  void close_listener(std::size_t i) {
    auto& l = listeners[i];
    if (l.acceptor) {
      beast::error_code ec;
      l.acceptor->close(ec);
      l.acceptor.reset();
    }
    std::lock_guard lk(conn_mu);
    for (auto& [id, w] : live)
      if (auto c = w.lock(); c && c->listener == i)
        asio::post(c->stream.get_executor(), [c] {
          beast::error_code ec;
          c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
          c->stream.socket().close(ec);
        });
  }

  // Must run on lstrand.
  void apply_refuse(bool on, std::chrono::milliseconds for_time) {
    {
      std::lock_guard lk(mu);
      refusing = on;
    }
    refuse_timer.reset();
    if (on) {
      close_listener(api_listener());
      if (for_time.count() > 0) {
        refuse_timer.emplace(*lstrand);
        refuse_timer->expires_after(for_time);
        refuse_timer->async_wait([this](beast::error_code ec) {
          if (!ec) apply_refuse(false, {});
        });
      }
    } else {
      try {
        open_listener(api_listener());
      } catch (const std::exception& e) {
        std::cerr << "dev-service: cannot listen again: " << e.what() << "\n";
      }
    }
  }

  void set_refuse(bool on, std::chrono::milliseconds for_time, bool wait) {
    if (!is_running) {
      std::lock_guard lk(mu);
      refusing = on;
      return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(*lstrand, [this, on, for_time, &done, wait] {
      apply_refuse(on, for_time);
      if (wait) done.set_value();
    });
    if (wait) fut.wait();
  }

  asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc, std::size_t index) {
    for (;;) {
      auto [ec, sock] = co_await acc->async_accept(asio::make_strand(*ioc), kAwait);
      if (ec) {
        if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(kAwait);
        continue;
      }
      beast::error_code ignore;
      sock.set_option(tcp::no_delay(true), ignore);
      auto conn = std::make_shared<Conn>(std::move(sock));
      conn->listener = index;
      {
        std::lock_guard lk(conn_mu);
        conn->id = next_conn++;
        live[conn->id] = conn;
        if (live.size() > 4096)  // forget connections that have ended
          std::erase_if(live, [](auto& p) { return p.second.expired(); });
      }
      ++conns;
      auto ex = conn->stream.get_executor();
      asio::co_spawn(ex, session(conn), [this, id = conn->id](std::exception_ptr e) {
        {
          std::lock_guard lk(conn_mu);
          live.erase(id);
        }
        if (e) try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            std::cerr << "dev-service: connection: " << ex.what() << "\n";
          }
      });
    }
  }

  // ---- one connection ----
  asio::awaitable<void> session(std::shared_ptr<Conn> conn) {
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(1u << 20);
      parser.body_limit(64ull << 20);
      auto [ec, n] = co_await http::async_read_header(conn->stream, buf, parser, kAwait);
      if (ec) co_return;
      auto& head = parser.get();
      if (iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, 11};
        auto [wec, wn] = co_await http::async_write(conn->stream, cont, kAwait);
        if (wec) co_return;
      }
      if (!parser.is_done()) {
        auto [rec, rn] = co_await http::async_read(conn->stream, buf, parser, kAwait);
        if (rec) co_return;
      }
      auto req = parser.release();
      bool keep = co_await handle(*conn, req);
      if (!keep) {
        beast::error_code ignore;
        conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
        co_return;
      }
    }
  }

  Route classify(std::size_t listener, std::string_view path) const {
    const auto& l = listeners[listener];
    if (path.starts_with("/__dev/") || path == "/__dev") return Route::admin;
    bool v1 = path == "/v1" || path.starts_with("/v1/");
    if (v1 || !l.site) {
      if (!l.api || !v1) return l.api ? Route::api_other : Route::site_other;
      if (path == "/v1/models") return Route::models;
      if (path == "/v1/messages") return Route::messages;
      if (path == "/v1/responses") return Route::responses;
      if (path == "/v1/chat/completions") return Route::chat_completions;
      if (path == "/v1/echo" || path.starts_with("/v1/echo/")) return Route::echo;
      return Route::api_other;
    }
    if (path == "/api/device/start") return Route::device_start;
    if (path == "/api/device/poll") return Route::device_poll;
    if (path == "/api/device/unlink") return Route::device_unlink;
    if (path == "/api/device/account") return Route::device_account;
    if (path == "/api/models-public") return Route::models_public;
    if (path == "/device") return Route::device_page;
    return Route::site_other;
  }

  static bool is_api(Route r) { return r <= Route::api_other; }

  asio::awaitable<bool> handle(Conn& conn, http::request<http::string_body>& req) {
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& f : req)
      rec.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    rec.body = std::move(req.body());
    std::string_view target = rec.target;
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query = target.size() > path.size() ? target.substr(path.size() + 1) : "";
    Route route = classify(conn.listener, path);

    std::optional<Fault> fault;
    ++total;
    ++counts[static_cast<std::size_t>(route)];
    {
      std::lock_guard lk(mu);
      last[static_cast<std::size_t>(route)] = rec;
      if (route != Route::admin) {
        fault = route_faults[static_cast<std::size_t>(route)];
        if (!fault) fault = is_api(route) ? api_fault : site_fault;
        if (fault && fault->kind == Fault::Kind::none) fault.reset();
      }
    }
    bool keep = req.keep_alive();
    bool http10 = req.version() < 11;

    if (fault) {
      switch (fault->kind) {
        case Fault::Kind::drop:
          co_return false;
        case Fault::Kind::break_body: {
          std::string head =
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(fault->break_after + 1024) + "\r\n\r\n";
          std::string part(fault->break_after, 'x');
          std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(part)};
          co_await asio::async_write(conn.stream, bufs, kAwait);
          beast::error_code ignore;
          conn.stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
          conn.stream.socket().close(ignore);
          co_return false;
        }
        case Fault::Kind::status: {
          Answer a;
          a.status = fault->status;
          a.content_type = fault->content_type;
          a.body = fault->body.empty() ? dump(default_error(fault->status)) : fault->body;
          if (fault->cut == Fault::Cut::stall_half)
            co_return co_await send_split(conn, a, keep, fault->stall);
          if (fault->cut == Fault::Cut::break_half) {
            std::string head = "HTTP/1.1 " + std::to_string(a.status) +
                               " Error\r\nContent-Type: " + a.content_type +
                               "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" +
                               a.body.substr(0, a.body.size() / 2);
            co_await asio::async_write(conn.stream, asio::buffer(head), kAwait);
            beast::error_code ignore;
            conn.stream.socket().shutdown(tcp::socket::shutdown_both, ignore);
            conn.stream.socket().close(ignore);
            co_return false;
          }
          co_return co_await send_whole(conn, a, keep, http10);
        }
        case Fault::Kind::stall_head:
          co_await stall(fault->stall);
          break;
        default:
          break;
      }
    }

    Answer answer = route_answer(route, rec, path, query);

    if (fault && fault->kind == Fault::Kind::malformed_json) {
      answer.streamed = false;
      answer.status = 200;
      answer.content_type = "application/json";
      answer.body =
          answer.body.size() < 2 ? std::string("{") : answer.body.substr(0, answer.body.size() / 2);
    }
    bool stall_mid = fault && fault->kind == Fault::Kind::stall_body;
    auto stall_time = fault ? fault->stall : std::chrono::milliseconds(0);
    if (answer.streamed)
      co_return co_await send_stream(conn, answer, keep, http10, stall_mid, stall_time);
    if (stall_mid) co_return co_await send_split(conn, answer, keep, stall_time);
    co_return co_await send_whole(conn, answer, keep, http10);
  }

  asio::awaitable<void> stall(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    if (d.count() > 0)
      t.expires_after(d);
    else
      t.expires_at(Clock::time_point::max());
    co_await t.async_wait(kAwait);
  }

  template <class Msg>
  static void add_headers(Msg& m, const Answer& a) {
    m.set(http::field::server, "corvane-dev-service");
    m.set(http::field::content_type, a.content_type);
    for (const auto& h : a.extra_headers) m.insert(h.name, h.value);
  }

  asio::awaitable<bool> send_whole(Conn& conn, const Answer& a, bool keep, bool http10) {
    http::response<http::string_body> res;
    res.version(http10 ? 10 : 11);
    res.result(a.status);
    add_headers(res, a);
    res.body() = a.body;
    res.keep_alive(keep);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(conn.stream, res, kAwait);
    co_return !ec && keep;
  }

  // Head and the first half of the body, a stall, then the rest.
  asio::awaitable<bool> send_split(Conn& conn, const Answer& a, bool keep,
                                   std::chrono::milliseconds d) {
    http::response<http::empty_body> res;
    res.version(11);
    res.result(a.status);
    add_headers(res, a);
    res.content_length(a.body.size());
    res.keep_alive(keep);
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(conn.stream, sr, kAwait);
    if (ec) co_return false;
    std::size_t half = a.body.size() / 2;
    std::tie(ec, n) =
        co_await asio::async_write(conn.stream, asio::buffer(a.body.data(), half), kAwait);
    if (ec) co_return false;
    co_await stall(d);
    std::tie(ec, n) = co_await asio::async_write(
        conn.stream, asio::buffer(a.body.data() + half, a.body.size() - half), kAwait);
    co_return !ec && keep;
  }

  // One chunk per event, written as soon as it is made. Toward HTTP/1.0 the body is
  // ended by closing the connection instead.
  asio::awaitable<bool> send_stream(Conn& conn, const Answer& a, bool keep, bool http10,
                                    bool stall_mid, std::chrono::milliseconds stall_time) {
    http::response<http::empty_body> res;
    res.version(http10 ? 10 : 11);
    res.result(a.status);
    add_headers(res, a);
    res.set(http::field::cache_control, "no-cache");
    if (http10) {
      keep = false;
      res.keep_alive(false);
    } else {
      res.chunked(true);
      res.keep_alive(keep);
    }
    http::response_serializer<http::empty_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(conn.stream, sr, kAwait);
    if (ec) co_return false;
    auto put = [&](const std::string& piece) -> asio::awaitable<bool> {
      beast::error_code wec;
      std::size_t wn;
      if (http10)
        std::tie(wec, wn) = co_await asio::async_write(conn.stream, asio::buffer(piece), kAwait);
      else
        std::tie(wec, wn) =
            co_await asio::async_write(conn.stream, http::make_chunk(asio::buffer(piece)), kAwait);
      co_return !wec;
    };
    for (const auto& e : a.prefix)
      if (!co_await put(e)) co_return false;
    for (std::size_t i = 0; i < a.deltas; ++i) {
      if (stall_mid && i == a.deltas / 2) co_await stall(stall_time);
      if (a.delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, a.delay);
        co_await t.async_wait(kAwait);
      }
      if (!co_await put(a.delta(i))) co_return false;
    }
    if (stall_mid && a.deltas == 0) co_await stall(stall_time);
    for (const auto& e : a.suffix)
      if (!co_await put(e)) co_return false;
    if (!http10) {
      std::tie(ec, n) = co_await asio::async_write(conn.stream, http::make_chunk_last(), kAwait);
      if (ec) co_return false;
    }
    co_return keep;
  }

  // ---- the routes ----
  bool key_ok(const RecordedRequest& rec) {
    std::string auth = rec.header("authorization");
    std::lock_guard lk(mu);
    if (cfg.api_key.empty()) return true;
    if (!auth.starts_with("Bearer ")) return false;
    std::string key = auth.substr(7);
    if (revoked.count(key)) return false;
    return key == cfg.api_key || issued_keys.count(key);
  }

  Answer route_answer(Route route, const RecordedRequest& rec, std::string_view path,
                      std::string_view query) {
    switch (route) {
      case Route::models:
      case Route::messages:
      case Route::responses:
      case Route::chat_completions:
      case Route::echo:
      case Route::api_other:
        return api_answer(route, rec);
      case Route::device_start:
        return device_start(rec);
      case Route::device_poll:
        return device_poll(rec);
      case Route::device_unlink:
        return device_unlink(rec);
      case Route::device_account:
        return device_account(rec);
      case Route::models_public: {
        if (rec.method != "GET") return method_not_allowed();
        std::lock_guard lk(mu);
        Answer a;
        a.body = catalogue ? *catalogue : default_catalogue();
        return a;
      }
      case Route::device_page:
        return device_page(rec, query);
      case Route::site_other:
        return site_page(rec, path);
      case Route::admin:
        return admin(rec, path);
    }
    return json_answer(404, default_error(404));
  }

  static Answer method_not_allowed() {
    return json_answer(405, json{{"error", "method_not_allowed"}});
  }

  static Answer api_error(unsigned status, std::string_view type, std::string_view code,
                          std::string_view message) {
    return json_answer(status,
                       json{{"error", json{{"message", message}, {"type", type}, {"code", code}}}});
  }

  Answer api_answer(Route route, const RecordedRequest& rec) {
    if (!key_ok(rec))
      return api_error(401, "authentication_error", "invalid_api_key", "Invalid API key.");
    if (route == Route::echo) return echo(rec);
    if (route == Route::api_other)
      return api_error(404, "not_found_error", "not_found", "Unknown route.");
    if (route == Route::models) {
      if (rec.method != "GET") return method_not_allowed();
      return models_list();
    }
    if (rec.method != "POST") return method_not_allowed();
    json body = json::parse(rec.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return api_error(400, "invalid_request_error", "invalid_json",
                       "The body is not a JSON object.");
    std::string model = "dev-model";
    if (auto it = body.find("model"); it != body.end() && it->is_string()) model = *it;
    bool stream = false;
    if (auto it = body.find("stream"); it != body.end() && it->is_boolean()) stream = *it;
    bool usage_in_stream = false;
    if (auto it = body.find("stream_options"); it != body.end() && it->is_object())
      if (auto u = it->find("include_usage"); u != it->end() && u->is_boolean())
        usage_in_stream = *u;
    StreamConfig sc;
    uint64_t seq;
    {
      std::lock_guard lk(mu);
      sc = cfg.stream;
      seq = ++answer_seq;
    }
    uint64_t in_tokens = std::max<uint64_t>(1, rec.body.size() / 4);
    uint64_t out_tokens = sc.events;
    std::string full;
    for (std::size_t i = 0; i < sc.events; ++i) full += delta_text(i, sc.event_bytes);
    std::string id = std::to_string(seq);
    if (route == Route::messages)
      return messages(model, stream, sc, full, id, in_tokens, out_tokens);
    if (route == Route::responses)
      return responses(model, stream, sc, full, id, in_tokens, out_tokens);
    return chat(model, stream, sc, full, id, in_tokens, out_tokens, usage_in_stream);
  }

  Answer echo(const RecordedRequest& rec) {
    json headers = json::array();
    for (const auto& h : rec.headers) headers.push_back(json{{"name", h.name}, {"value", h.value}});
    return json_answer(200, json{{"method", rec.method},
                                 {"target", rec.target},
                                 {"headers", std::move(headers)},
                                 {"body", rec.body},
                                 {"body_bytes", rec.body.size()}});
  }

  Answer models_list() {
    json data = json::array();
    std::string cat;
    {
      std::lock_guard lk(mu);
      cat = catalogue ? *catalogue : default_catalogue();
    }
    json parsed = json::parse(cat, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("models") &&
        parsed["models"].is_array())
      for (const auto& m : parsed["models"]) {
        if (!m.is_object() || !m.contains("slug") || !m["slug"].is_string()) continue;
        std::string slug = m["slug"];
        std::string name = m.value("name", slug);
        std::string owner = m.value("provider", "corvane");
        data.push_back(json{{"id", slug},
                            {"object", "model"},
                            {"type", "model"},
                            {"display_name", name},
                            {"created", 1735689600},
                            {"created_at", "2025-01-01T00:00:00Z"},
                            {"owned_by", owner}});
      }
    json out{{"object", "list"}, {"data", data}, {"has_more", false}};
    if (!data.empty()) {
      out["first_id"] = data.front()["id"];
      out["last_id"] = data.back()["id"];
    }
    return json_answer(200, out);
  }

  static Answer sse_answer(const StreamConfig& sc) {
    Answer a;
    a.streamed = true;
    a.content_type = "text/event-stream";
    a.deltas = sc.events;
    a.delay = sc.delay;
    return a;
  }

  Answer messages(const std::string& model, bool stream, const StreamConfig& sc,
                  const std::string& full, const std::string& id, uint64_t in_tokens,
                  uint64_t out_tokens) {
    std::string msg_id = "msg_dev_" + id;
    json whole{{"id", msg_id},
               {"type", "message"},
               {"role", "assistant"},
               {"model", model},
               {"content", json::array({json{{"type", "text"}, {"text", full}}})},
               {"stop_reason", "end_turn"},
               {"stop_sequence", nullptr},
               {"usage", json{{"input_tokens", in_tokens}, {"output_tokens", out_tokens}}}};
    if (!stream) return json_answer(200, whole);
    Answer a = sse_answer(sc);
    a.body = dump(whole);
    json start_msg = whole;
    start_msg["content"] = json::array();
    start_msg["stop_reason"] = nullptr;
    start_msg["usage"]["output_tokens"] = 1;
    a.prefix.push_back(
        sse("message_start", json{{"type", "message_start"}, {"message", start_msg}}));
    a.prefix.push_back(
        sse("content_block_start", json{{"type", "content_block_start"},
                                        {"index", 0},
                                        {"content_block", json{{"type", "text"}, {"text", ""}}}}));
    a.prefix.push_back(sse("ping", json{{"type", "ping"}}));
    std::size_t size = sc.event_bytes;
    auto tpl = std::make_shared<EventTemplate>(sse(
        "content_block_delta", json{{"type", "content_block_delta"},
                                    {"index", 0},
                                    {"delta", json{{"type", "text_delta"}, {"text", kTextMark}}}}));
    a.delta = [size, tpl](std::size_t i) { return tpl->fill(delta_text(i, size), 0); };
    a.suffix.push_back(
        sse("content_block_stop", json{{"type", "content_block_stop"}, {"index", 0}}));
    a.suffix.push_back(sse("message_delta", json{{"type", "message_delta"},
                                                 {"delta", json{{"stop_reason", "end_turn"},
                                                                {"stop_sequence", nullptr}}},
                                                 {"usage", json{{"output_tokens", out_tokens}}}}));
    a.suffix.push_back(sse("message_stop", json{{"type", "message_stop"}}));
    return a;
  }

  Answer responses(const std::string& model, bool stream, const StreamConfig& sc,
                   const std::string& full, const std::string& id, uint64_t in_tokens,
                   uint64_t out_tokens) {
    std::string resp_id = "resp_dev_" + id, item_id = "msg_dev_" + id;
    int64_t now = unix_now();
    json usage{{"input_tokens", in_tokens},
               {"input_tokens_details", json{{"cached_tokens", 0}}},
               {"output_tokens", out_tokens},
               {"output_tokens_details", json{{"reasoning_tokens", 0}}},
               {"total_tokens", in_tokens + out_tokens}};
    auto part = [](const std::string& text) {
      return json{{"type", "output_text"}, {"text", text}, {"annotations", json::array()}};
    };
    auto item = [&](const std::string& status, json content) {
      return json{{"type", "message"},
                  {"id", item_id},
                  {"status", status},
                  {"role", "assistant"},
                  {"content", std::move(content)}};
    };
    auto response = [&](const std::string& status, json output, bool with_usage) {
      json r{{"id", resp_id},    {"object", "response"}, {"created_at", now},
             {"status", status}, {"model", model},       {"output", std::move(output)}};
      r["usage"] = with_usage ? usage : json(nullptr);
      return r;
    };
    json whole =
        response("completed", json::array({item("completed", json::array({part(full)}))}), true);
    if (!stream) return json_answer(200, whole);
    Answer a = sse_answer(sc);
    a.body = dump(whole);
    auto ev = [](std::string_view type, uint64_t seq, json fields) {
      json j{{"type", type}, {"sequence_number", seq}};
      for (auto& [k, v] : fields.items()) j[k] = v;
      return sse(type, j);
    };
    uint64_t seq = 0;
    a.prefix.push_back(ev("response.created", seq++,
                          json{{"response", response("in_progress", json::array(), false)}}));
    a.prefix.push_back(ev("response.in_progress", seq++,
                          json{{"response", response("in_progress", json::array(), false)}}));
    a.prefix.push_back(ev("response.output_item.added", seq++,
                          json{{"output_index", 0}, {"item", item("in_progress", json::array())}}));
    a.prefix.push_back(ev(
        "response.content_part.added", seq++,
        json{{"item_id", item_id}, {"output_index", 0}, {"content_index", 0}, {"part", part("")}}));
    std::size_t size = sc.event_bytes;
    uint64_t first = seq;
    json dj{{"type", "response.output_text.delta"},
            {"sequence_number", kSeqMark.substr(1, kSeqMark.size() - 2)},
            {"item_id", item_id},
            {"output_index", 0},
            {"content_index", 0},
            {"delta", kTextMark}};
    auto tpl = std::make_shared<EventTemplate>(sse("response.output_text.delta", dj));
    a.delta = [tpl, size, first](std::size_t i) {
      return tpl->fill(delta_text(i, size), first + i);
    };
    seq += sc.events;
    a.suffix.push_back(
        ev("response.output_text.done", seq++,
           json{{"item_id", item_id}, {"output_index", 0}, {"content_index", 0}, {"text", full}}));
    a.suffix.push_back(ev("response.content_part.done", seq++,
                          json{{"item_id", item_id},
                               {"output_index", 0},
                               {"content_index", 0},
                               {"part", part(full)}}));
    a.suffix.push_back(
        ev("response.output_item.done", seq++,
           json{{"output_index", 0}, {"item", item("completed", json::array({part(full)}))}}));
    a.suffix.push_back(ev("response.completed", seq++, json{{"response", whole}}));
    return a;
  }

  Answer chat(const std::string& model, bool stream, const StreamConfig& sc,
              const std::string& full, const std::string& id, uint64_t in_tokens,
              uint64_t out_tokens, bool usage_in_stream) {
    std::string chat_id = "chatcmpl-dev-" + id;
    int64_t now = unix_now();
    json usage{{"prompt_tokens", in_tokens},
               {"completion_tokens", out_tokens},
               {"total_tokens", in_tokens + out_tokens}};
    json whole{
        {"id", chat_id},
        {"object", "chat.completion"},
        {"created", now},
        {"model", model},
        {"choices", json::array({json{{"index", 0},
                                      {"message", json{{"role", "assistant"}, {"content", full}}},
                                      {"finish_reason", "stop"}}})},
        {"usage", usage}};
    if (!stream) return json_answer(200, whole);
    Answer a = sse_answer(sc);
    a.body = dump(whole);
    auto chunk = [chat_id, now, model](json delta, json finish) {
      return json{{"id", chat_id},
                  {"object", "chat.completion.chunk"},
                  {"created", now},
                  {"model", model},
                  {"choices", json::array({json{{"index", 0},
                                                {"delta", std::move(delta)},
                                                {"finish_reason", std::move(finish)}}})}};
    };
    a.prefix.push_back(sse("", chunk(json{{"role", "assistant"}, {"content", ""}}, nullptr)));
    std::size_t size = sc.event_bytes;
    auto tpl =
        std::make_shared<EventTemplate>(sse("", chunk(json{{"content", kTextMark}}, nullptr)));
    a.delta = [tpl, size](std::size_t i) { return tpl->fill(delta_text(i, size), 0); };
    a.suffix.push_back(sse("", chunk(json::object(), "stop")));
    if (usage_in_stream) {
      json last = chunk(json::object(), nullptr);
      last["choices"] = json::array();
      last["usage"] = usage;
      a.suffix.push_back(sse("", last));
    }
    a.suffix.push_back("data: [DONE]\n\n");
    return a;
  }

  // ---- the site: device-code sign-in ----
  std::string random_code(std::string_view alphabet, std::size_t n) {
    std::string out;
    std::uniform_int_distribution<std::size_t> d(0, alphabet.size() - 1);
    for (std::size_t i = 0; i < n; ++i) out += alphabet[d(rng)];
    return out;
  }

  static Answer grant_error(std::string_view code, std::string_view description) {
    return json_answer(400, json{{"error", code}, {"error_description", description}});
  }

  Answer device_start(const RecordedRequest& rec) {
    if (rec.method != "POST") return method_not_allowed();
    json body = json::parse(rec.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("install_id") ||
        !body["install_id"].is_string() || !body.contains("device_name") ||
        !body["device_name"].is_string())
      return grant_error("invalid_request", "install_id and device_name are required");
    std::lock_guard lk(mu);
    SessionRec s;
    s.pub.device_code = random_code("0123456789abcdef", 40);
    s.pub.user_code =
        random_code("BCDFGHJKLMNPQRSTVWXZ", 4) + "-" + random_code("BCDFGHJKLMNPQRSTVWXZ", 4);
    s.pub.install_id = body["install_id"];
    s.pub.device_name = body["device_name"];
    s.pub.interval = cfg.device.interval;
    s.expires_in = cfg.device.expires_in;
    s.started = s.last_seen = Clock::now();
    sessions.push_back(s);
    std::string url = url_of(0) + "/device?code=" + s.pub.user_code;
    return json_answer(200, json{{"device_code", s.pub.device_code},
                                 {"user_code", s.pub.user_code},
                                 {"verification_url", url},
                                 {"interval", cfg.device.interval},
                                 {"expires_in", cfg.device.expires_in}});
  }

  SessionRec* find_session(std::string_view device_code, std::string_view user_code) {
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (!device_code.empty() && it->pub.device_code == device_code) return &*it;
      if (!user_code.empty() && it->pub.user_code == user_code) return &*it;
    }
    return nullptr;
  }

  Answer device_poll(const RecordedRequest& rec) {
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
    if (cfg.device.key_limit)
      return grant_error("key_limit", "the account has reached its limit of active keys");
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

  bool decide(std::string_view user_code, bool approve) {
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

  Answer device_unlink(const RecordedRequest& rec) {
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

  Answer device_account(const RecordedRequest& rec) {
    if (rec.method != "GET") return method_not_allowed();
    if (!key_ok(rec)) return json_answer(401, json{{"error", "unauthorized"}});
    std::lock_guard lk(mu);
    json out{{"email_masked", cfg.account.email_masked},
             {"balance_micro", cfg.account.balance_micro}};
    if (cfg.account.unlimited) out["balance_unlimited"] = *cfg.account.unlimited;
    return json_answer(200, out);
  }

  static std::string page(std::string_view title, std::string_view content) {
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

  Answer device_page(const RecordedRequest& rec, std::string_view query) {
    std::string email;
    {
      std::lock_guard lk(mu);
      email = cfg.account.email_masked;
    }
    if (rec.method == "POST") {
      auto form = parse_form(rec.body);
      std::string code = form["user_code"];
      std::string decision = form["decision"];
      if (decision != "approve" && decision != "deny")
        return html_answer(400, page("Sign in a device", "<p>Choose Approve or Deny.</p>"));
      if (!decide(code, decision == "approve"))
        return html_answer(
            404, page("Sign in a device", "<p>This code is not waiting for approval.</p>"));
      if (decision == "approve")
        return html_answer(200, page("Device approved",
                                     "<p>Corvane Connect is now linked to " + html_escape(email) +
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
      std::lock_guard lk(mu);
      SessionRec* s = find_session({}, code);
      if (!s)
        return html_answer(
            404, page("Sign in a device", "<p>Unknown code <b>" + html_escape(code) + "</b>.</p>"));
      device = s->pub.device_name;
      state = s->pub.state == DeviceSession::State::pending
                  ? ""
                  : "This code has already been answered.";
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
  Answer site_page(const RecordedRequest& rec, std::string_view path) {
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
    if (path == "/" || path.empty())
      return html_answer(200, page("Corvane",
                                   "<p><a href=\"/device\">Link a device</a> &middot; "
                                   "<a href=\"/dashboard\">Dashboard</a></p>"));
    return html_answer(404, page("Not found", "<p>No page at " + html_escape(path) + ".</p>"));
  }

  // ---- admin ----
  json state_json() {
    json req = json::object();
    for (std::size_t i = 0; i < kRouteCount; ++i)
      req[std::string(kRouteNames[i])] = counts[i].load();
    std::lock_guard lk(mu);
    json faults = json::object();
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
    for (std::size_t i = 0; i < kRouteCount; ++i)
      if (route_faults[i]) faults[std::string(kRouteNames[i])] = fj(*route_faults[i]);
    json sess = json::array();
    static constexpr std::array<std::string_view, 4> kStates = {"pending", "approved", "denied",
                                                                "linked"};
    for (const auto& s : sessions)
      sess.push_back(json{{"user_code", s.pub.user_code},
                          {"state", kStates[static_cast<std::size_t>(s.pub.state)]},
                          {"device_name", s.pub.device_name},
                          {"install_id", s.pub.install_id},
                          {"polls", s.pub.polls},
                          {"interval", s.pub.interval}});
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

  static std::optional<Fault> fault_from_json(const json& j, std::string& err) {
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
  std::string apply_config(const json& j, bool& refuse_change, bool& refuse_on,
                           std::chrono::milliseconds& refuse_for) {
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
      if (j.value("clear_faults", false)) {
        rf = {};
        af.reset();
        sf.reset();
      }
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
        if (!j["faults"].is_object()) return "faults is an object of route names";
        for (const auto& [name, fj] : j["faults"].items()) {
          auto r = route_from_name(name);
          if (!r) return "unknown route " + name;
          auto f = fault_from_json(fj, err);
          if (!f) return err;
          rf[static_cast<std::size_t>(*r)] = f->kind == Fault::Kind::none ? std::nullopt : f;
        }
      }
      for (auto [key, slot] : {std::pair{"api_fault", &af}, std::pair{"site_fault", &sf}})
        if (j.contains(key)) {
          auto f = fault_from_json(j[key], err);
          if (!f) return err;
          *slot = f->kind == Fault::Kind::none ? std::nullopt : f;
        }
      if (j.contains("catalogue")) {
        if (j["catalogue"].is_null())
          cat.reset();
        else if (j["catalogue"].is_string())
          cat = j["catalogue"].get<std::string>();
        else
          cat = dump(j["catalogue"]);
      }
      if (j.contains("refuse")) {
        refuse_change = true;
        refuse_on = j["refuse"].get<bool>();
        refuse_for = std::chrono::milliseconds(j.value("refuse_for_ms", int64_t{0}));
      }
      std::lock_guard lk(mu);
      c.threads = cfg.threads;
      cfg = std::move(c);
      route_faults = rf;
      api_fault = af;
      site_fault = sf;
      catalogue = std::move(cat);
      return {};
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  Answer admin(const RecordedRequest& rec, std::string_view path) {
    if (path == "/__dev/state" && rec.method == "GET") return json_answer(200, state_json());
    if (rec.method != "POST") return json_answer(404, default_error(404));
    json body = rec.body.empty() ? json::object() : json::parse(rec.body, nullptr, false);
    if (body.is_discarded()) return json_answer(400, json{{"error", "invalid_json"}});
    if (path == "/__dev/config") {
      bool change = false, on = false;
      std::chrono::milliseconds for_time{0};
      std::string err = apply_config(body, change, on, for_time);
      if (!err.empty())
        return json_answer(400, json{{"error", "invalid_config"}, {"message", err}});
      // Not waited for: this runs on one of the service's own threads.
      if (change) set_refuse(on, for_time, false);
      return json_answer(200, state_json());
    }
    if (path == "/__dev/approve" || path == "/__dev/deny") {
      std::string code = body.is_object() ? body.value("user_code", std::string()) : std::string();
      bool ok = decide(code, path == "/__dev/approve");
      return json_answer(ok ? 200 : 404, json{{"ok", ok}});
    }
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

  void reset_records() {
    for (auto& c : counts) c = 0;
    total = 0;
    conns = 0;
    std::lock_guard lk(mu);
    for (auto& l : last) l.reset();
  }
};

// ---------------------------------------------------------------------------------------

DevService::DevService(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

DevService::~DevService() {
  stop();
}

uint16_t DevService::start(uint16_t port) {
  Impl::Listener l;
  l.port = port;
  impl_->launch({l});
  return impl_->listeners[0].port;
}

std::pair<uint16_t, uint16_t> DevService::start_split(uint16_t site_port, uint16_t api_port) {
  Impl::Listener s, a;
  s.port = site_port;
  s.api = false;
  a.port = api_port;
  a.site = false;
  impl_->launch({s, a});
  return {impl_->listeners[0].port, impl_->listeners[1].port};
}

void DevService::stop() {
  impl_->shutdown();
}
bool DevService::running() const {
  return impl_->is_running;
}

uint16_t DevService::port() const {
  return impl_->listeners.empty() ? 0 : impl_->listeners[0].port;
}
uint16_t DevService::api_port() const {
  return impl_->listeners.empty() ? 0 : impl_->listeners[impl_->api_listener()].port;
}
std::string DevService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}
std::string DevService::site_url() const {
  return base_url();
}
std::string DevService::api_url() const {
  return "http://127.0.0.1:" + std::to_string(api_port());
}

void DevService::set_api_key(std::string key) {
  std::lock_guard lk(impl_->mu);
  impl_->revoked.erase(key);
  impl_->cfg.api_key = std::move(key);
}
void DevService::set_stream(StreamConfig stream) {
  std::lock_guard lk(impl_->mu);
  impl_->cfg.stream = stream;
}
void DevService::set_account(AccountConfig account) {
  std::lock_guard lk(impl_->mu);
  impl_->cfg.account = std::move(account);
}
void DevService::set_device(DeviceConfig device) {
  std::lock_guard lk(impl_->mu);
  impl_->cfg.device = device;
}
void DevService::set_key_limit(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->cfg.device.key_limit = on;
}
void DevService::set_auto_approve(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->cfg.device.auto_approve = on;
}
void DevService::set_catalogue(std::optional<std::string> body) {
  std::lock_guard lk(impl_->mu);
  impl_->catalogue = std::move(body);
}
void DevService::set_fault(Route route, Fault fault) {
  std::lock_guard lk(impl_->mu);
  auto& slot = impl_->route_faults[static_cast<std::size_t>(route)];
  if (fault.kind == Fault::Kind::none)
    slot.reset();
  else
    slot = std::move(fault);
}
void DevService::set_api_fault(Fault fault) {
  std::lock_guard lk(impl_->mu);
  if (fault.kind == Fault::Kind::none)
    impl_->api_fault.reset();
  else
    impl_->api_fault = std::move(fault);
}
void DevService::set_site_fault(Fault fault) {
  std::lock_guard lk(impl_->mu);
  if (fault.kind == Fault::Kind::none)
    impl_->site_fault.reset();
  else
    impl_->site_fault = std::move(fault);
}
void DevService::clear_faults() {
  std::lock_guard lk(impl_->mu);
  impl_->route_faults = {};
  impl_->api_fault.reset();
  impl_->site_fault.reset();
}
void DevService::set_refuse(bool on) {
  bool inside = impl_->ioc && impl_->ioc->get_executor().running_in_this_thread();
  impl_->set_refuse(on, {}, !inside);
}

void DevService::set_refuse_for(std::chrono::milliseconds for_time) {
  bool inside = impl_->ioc && impl_->ioc->get_executor().running_in_this_thread();
  impl_->set_refuse(true, for_time, !inside);
}

bool DevService::approve(std::string_view user_code) {
  return impl_->decide(user_code, true);
}
bool DevService::deny(std::string_view user_code) {
  return impl_->decide(user_code, false);
}

std::vector<DeviceSession> DevService::sessions() const {
  std::lock_guard lk(impl_->mu);
  std::vector<DeviceSession> out;
  for (const auto& s : impl_->sessions) out.push_back(s.pub);
  return out;
}
std::string DevService::last_issued_key() const {
  std::lock_guard lk(impl_->mu);
  return impl_->last_key;
}
std::vector<std::string> DevService::revoked_keys() const {
  std::lock_guard lk(impl_->mu);
  return impl_->revoked_order;
}

uint64_t DevService::requests_seen() const {
  return impl_->total;
}
uint64_t DevService::requests_seen(Route route) const {
  return impl_->counts[static_cast<std::size_t>(route)];
}
uint64_t DevService::connections_accepted() const {
  return impl_->conns;
}
std::optional<RecordedRequest> DevService::last_request(Route route) const {
  std::lock_guard lk(impl_->mu);
  return impl_->last[static_cast<std::size_t>(route)];
}
void DevService::reset_records() {
  impl_->reset_records();
}

}  // namespace corvane::dev
