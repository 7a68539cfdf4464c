#include "dev_service.hpp"

#include <array>
#include <future>
#include <iostream>

#include "impl.hpp"

namespace corvane::dev {

namespace {

// as_tuple turns every awaited result into an (error_code, value) tuple instead of throwing, so
// each co_await below must check its error code itself.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The order must follow the Fault::Kind enumerators. fault_kind_name indexes this array by the
// enum value, and fault_kind_from_name casts the found index back to the enum.
constexpr std::array<std::string_view, 7> kFaultNames = {
    "none", "status", "malformed_json", "stall_head", "stall_body", "break_body", "drop"};

// Case-insensitive comparison for ASCII letters only; any other byte must match exactly. Strings
// of different length fail at once, and "Content-Type" equals "content-type".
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

}  // namespace

// Indent -1 gives compact output. The replace handler substitutes U+FFFD for invalid UTF-8 in
// strings instead of throwing, so dumping a body built from request bytes cannot fail on encoding.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Only 401, 404 and 429 get their own name. Every other status, including 2xx or 400, falls
// through to server_error.
json default_error(unsigned status) {
  if (status == 401) return json{{"error", "unauthorized"}};
  if (status == 404) return json{{"error", "not_found"}};
  if (status == 429) return json{{"error", "rate_limited"}};
  return json{{"error", "server_error"}};
}

Answer json_answer(unsigned status, const json& body) {
  Answer a;
  a.status = status;
  a.body = dump(body);
  return a;
}

// Indexes kRouteNames by the enumerator value with no bounds check, so that table must list names
// in Route order and route must be a real enumerator.
std::string_view route_name(Route route) {
  return kRouteNames[static_cast<std::size_t>(route)];
}

// Linear, case-sensitive search. An unknown name gives nullopt rather than a default route.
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

// Returns the first matching header, compared case-insensitively. A missing header and one with an
// empty value both give an empty string; header_count tells duplicates and absence apart.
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

DevService::Impl::Impl(Config c) : cfg(std::move(c)), rng(std::random_device{}()) {}

// After start_split, listener 1 is the API one. With a single listener, index 0 serves both site
// and API paths.
std::size_t DevService::Impl::api_listener() const {
  return listeners.size() > 1 ? 1 : 0;
}

// at throws std::out_of_range for an index past the listeners.
std::string DevService::Impl::url_of(std::size_t i) const {
  return "http://127.0.0.1:" + std::to_string(listeners.at(i).port);
}

// ---- start/stop ----
void DevService::Impl::launch(std::vector<Listener> ls) {
  // Each launch builds a fresh io_context. The work guard keeps run() from returning while nothing
  // is pending, and lstrand is the strand that serialises listener changes.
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
  // A refusal set before start only stored the flag. It is applied here by closing the API
  // listener, which is allowed because no io thread runs yet.
  bool refuse_now;
  {
    std::lock_guard lk(mu);
    refuse_now = refusing;
  }
  is_running = true;
  if (refuse_now) close_listener(api_listener());
  // At least one thread runs even when cfg.threads is 0.
  unsigned n = std::max(1u, cfg.threads);
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { ioc->run(); });
}

void DevService::Impl::shutdown() {
  // exchange makes shutdown idempotent, so stop followed by the destructor, or a repeated stop,
  // does nothing the second time.
  if (!is_running.exchange(false)) return;
  // The threads are stopped and joined before sockets are closed, so no handler can touch a socket
  // while it is closed here.
  ioc->stop();
  for (auto& t : threads) t.join();
  threads.clear();
  {
    std::lock_guard lk(conn_mu);
    // live holds weak_ptrs; entries whose connection is already gone fail lock() and are skipped.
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
void DevService::Impl::open_listener(std::size_t i) {
  auto& l = listeners[i];
  // Opening an already-open listener is a no-op, so turning refusal off twice does no harm.
  if (l.acceptor && l.acceptor->is_open()) return;
  // The acceptor is bound to lstrand so its accept handlers serialise with close_listener and
  // apply_refuse.
  auto acc = std::make_shared<tcp::acceptor>(*lstrand);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), l.port);
  acc->open(ep.protocol());
#ifndef _WIN32
  // The port is reopened after a refusal while old connections may sit in TIME_WAIT.
  // Windows binds past those by itself, and its SO_REUSEADDR would let another socket
  // take the port while this one listens.
  acc->set_option(asio::socket_base::reuse_address(true));
#endif
  acc->bind(ep);
  acc->listen(128);
  // Port 0 asks the OS for a free port. The bound port is stored back, so if start(0) gets, say,
  // 50123, a reopen after refusal binds 50123 again.
  l.port = acc->local_endpoint().port();
  l.acceptor = acc;
  // A closed acceptor ends the loop through co_return; only an escaped exception reaches this
  // handler, which logs it.
  asio::co_spawn(*lstrand, accept_loop(acc, i), [](std::exception_ptr e) {
    if (e) try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::cerr << "dev-service: accept loop: " << ex.what() << "\n";
      }
  });
}

// Must run on lstrand.
void DevService::Impl::close_listener(std::size_t i) {
  auto& l = listeners[i];
  if (l.acceptor) {
    beast::error_code ec;
    l.acceptor->close(ec);
    l.acceptor.reset();
  }
  // Closing the acceptor stops new connections only. Each existing connection from this listener
  // is closed on its own strand through post, because its socket is used from that strand.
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
void DevService::Impl::apply_refuse(bool on, std::chrono::milliseconds for_time) {
  {
    std::lock_guard lk(mu);
    refusing = on;
  }
  // Destroying the timer cancels a pending wait. Its handler then sees operation_aborted and does
  // not reopen, so a newer refuse call overrides an older timed one.
  refuse_timer.reset();
  if (on) {
    close_listener(api_listener());
    // A zero or negative duration refuses until refusal is turned off explicitly.
    if (for_time.count() > 0) {
      refuse_timer.emplace(*lstrand);
      refuse_timer->expires_after(for_time);
      refuse_timer->async_wait([this](beast::error_code ec) {
        if (!ec) apply_refuse(false, {});
      });
    }
  } else {
    // This runs inside a strand handler, so a failed rebind is only logged. The flag is already
    // false at that point.
    try {
      open_listener(api_listener());
    } catch (const std::exception& e) {
      std::cerr << "dev-service: cannot listen again: " << e.what() << "\n";
    }
  }
}

void DevService::Impl::set_refuse(bool on, std::chrono::milliseconds for_time, bool wait) {
  // Before launch or after shutdown only the flag is stored; launch applies it.
  if (!is_running) {
    std::lock_guard lk(mu);
    refusing = on;
    return;
  }
  // The handler touches done only when wait is true, since otherwise this frame may already have
  // returned when it runs.
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(*lstrand, [this, on, for_time, &done, wait] {
    apply_refuse(on, for_time);
    if (wait) done.set_value();
  });
  // DevService passes wait as false from an io thread, because blocking there could stall the very
  // thread that must run the posted work.
  if (wait) fut.wait();
}

asio::awaitable<void> DevService::Impl::accept_loop(std::shared_ptr<tcp::acceptor> acc,
                                                    std::size_t index) {
  for (;;) {
    // Each accepted socket gets its own strand, so connections run in parallel across threads
    // while each one's own handlers stay serial.
    auto [ec, sock] = co_await acc->async_accept(asio::make_strand(*ioc), kAwait);
    if (ec) {
      // A closed acceptor or cancellation ends the loop. Any other accept error, such as running
      // out of descriptors, is retried after a 20 ms pause instead of spinning.
      if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(kAwait);
      continue;
    }
    beast::error_code ignore;
    // Nagle is disabled so each small stream chunk leaves at once rather than waiting to be
    // coalesced.
    sock.set_option(tcp::no_delay(true), ignore);
    auto conn = std::make_shared<Conn>(std::move(sock));
    conn->listener = index;
    {
      std::lock_guard lk(conn_mu);
      conn->id = next_conn++;
      live[conn->id] = conn;
      // Entries are normally erased by the session's completion handler. The sweep above 4096
      // entries drops any that expired without being erased.
      if (live.size() > 4096)  // forget connections that have ended
        std::erase_if(live, [](auto& p) { return p.second.expired(); });
    }
    // Counts every accepted connection, including ones later dropped by a fault.
    ++conns;
    auto ex = conn->stream.get_executor();
    // The completion handler removes the connection from live whether the session ended normally
    // or by exception.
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
asio::awaitable<void> DevService::Impl::session(std::shared_ptr<Conn> conn) {
  // The buffer outlives each request, so bytes read past one request, as with pipelining, feed the
  // next parser.
  beast::flat_buffer buf;
  for (;;) {
    // A Beast parser handles one message only, hence a new one per request.
    http::request_parser<http::string_body> parser;
    // Limits are 1 MiB of header and 64 MiB of body. Exceeding either is a read error, and the
    // connection ends without a response.
    parser.header_limit(1u << 20);
    parser.body_limit(64ull << 20);
    auto [ec, n] = co_await http::async_read_header(conn->stream, buf, parser, kAwait);
    if (ec) co_return;
    auto& head = parser.get();
    // Sending 100 Continue before reading the body lets clients that wait for it send the body.
    if (iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      auto [wec, wn] = co_await http::async_write(conn->stream, cont, kAwait);
      if (wec) co_return;
    }
    // The parser is already done after the header when the request has no body.
    if (!parser.is_done()) {
      auto [rec, rn] = co_await http::async_read(conn->stream, buf, parser, kAwait);
      if (rec) co_return;
    }
    auto req = parser.release();
    bool keep = co_await handle(*conn, req);
    // Half-closing the send side lets the client see end of stream after the last response bytes.
    if (!keep) {
      beast::error_code ignore;
      conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignore);
      co_return;
    }
  }
}

// Admin paths are served on every listener. For example, with one listener /v1/messages gives
// messages, /api/device/start gives device_start, and /x gives site_other. With split listeners,
// /v1/models on the site listener gives site_other, and /api/device/start on the API listener
// gives api_other.
Route DevService::Impl::classify(std::size_t listener, std::string_view path) const {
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

// Relies on enum order: every API route must be declared before api_other and every site route
// after it.
bool DevService::Impl::is_api(Route r) {
  return r <= Route::api_other;
}

asio::awaitable<bool> DevService::Impl::handle(Conn& conn, http::request<http::string_body>& req) {
  RecordedRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  for (const auto& f : req)
    rec.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  rec.body = std::move(req.body());
  std::string_view target = rec.target;
  // For "/device?code=AB", path is "/device" and query is "code=AB". With no '?', find returns
  // npos, path is the whole target and query is empty.
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = target.size() > path.size() ? target.substr(path.size() + 1) : "";
  Route route = classify(conn.listener, path);

  std::optional<Fault> fault;
  // Counting happens before faults are applied, so dropped or broken requests are counted too.
  ++total;
  ++counts[static_cast<std::size_t>(route)];
  {
    std::lock_guard lk(mu);
    // The last request is recorded for every route, admin included, and replaces the previous one.
    last[static_cast<std::size_t>(route)] = rec;
    // A per-route fault takes precedence over the API or site fault for that route's class. Admin
    // requests are never faulted, and a kind of none counts as no fault.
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
      // Returning false makes session half-close without writing anything.
      case Fault::Kind::drop:
        co_return false;
      // Declares 1024 more bytes than it sends, then closes. With break_after 10 the header says
      // Content-Length 1034, ten 'x' bytes follow, and the socket closes.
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
        // An empty fault body is replaced by the JSON error for that status.
        a.body = fault->body.empty() ? dump(default_error(fault->status)) : fault->body;
        if (fault->cut == Fault::Cut::stall_half)
          co_return co_await send_split(conn, a, keep, fault->stall);
        // Sends the header with the full length but only half the body, then closes. For a 20-byte
        // body only 10 bytes go out. The reason phrase is always "Error".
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
      // Waits before the normal answer is built, then falls through to send it. A zero stall never
      // ends until shutdown.
      case Fault::Kind::stall_head:
        co_await stall(fault->stall);
        break;
      default:
        break;
    }
  }

  Answer answer = route_answer(route, rec, path, query);

  // Replaces the answer with the first half of its body as a plain 200 JSON response. A 7-byte
  // body {"a":1} becomes {"a; a body under 2 bytes becomes a lone "{".
  if (fault && fault->kind == Fault::Kind::malformed_json) {
    answer.streamed = false;
    answer.status = 200;
    answer.content_type = "application/json";
    answer.body =
        answer.body.size() < 2 ? std::string("{") : answer.body.substr(0, answer.body.size() / 2);
  }
  // stall_body pauses mid-stream for streamed answers and between the body halves for plain ones.
  bool stall_mid = fault && fault->kind == Fault::Kind::stall_body;
  auto stall_time = fault ? fault->stall : std::chrono::milliseconds(0);
  if (answer.streamed)
    co_return co_await send_stream(conn, answer, keep, http10, stall_mid, stall_time);
  if (stall_mid) co_return co_await send_split(conn, answer, keep, stall_time);
  co_return co_await send_whole(conn, answer, keep, http10);
}

// A zero or negative duration waits until time_point::max, so only cancellation or io_context
// shutdown ends it.
asio::awaitable<void> DevService::Impl::stall(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  if (d.count() > 0)
    t.expires_after(d);
  else
    t.expires_at(Clock::time_point::max());
  co_await t.async_wait(kAwait);
}

// Extra headers are inserted, not set, so an extra Content-Type or repeated name is sent alongside
// the one set here.
template <class Msg>
void DevService::Impl::add_headers(Msg& m, const Answer& a) {
  m.set(http::field::server, "corvane-dev-service");
  m.set(http::field::content_type, a.content_type);
  for (const auto& h : a.extra_headers) m.insert(h.name, h.value);
}

// prepare_payload sets Content-Length from the body. The connection is kept only when the write
// succeeded and keep-alive was asked for.
asio::awaitable<bool> DevService::Impl::send_whole(Conn& conn, const Answer& a, bool keep,
                                                   bool http10) {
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
asio::awaitable<bool> DevService::Impl::send_split(Conn& conn, const Answer& a, bool keep,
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
  // An odd-length body puts the extra byte in the second write: 5 bytes go out as 2, then 3.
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
asio::awaitable<bool> DevService::Impl::send_stream(Conn& conn, const Answer& a, bool keep,
                                                    bool http10, bool stall_mid,
                                                    std::chrono::milliseconds stall_time) {
  http::response<http::empty_body> res;
  res.version(http10 ? 10 : 11);
  res.result(a.status);
  add_headers(res, a);
  res.set(http::field::cache_control, "no-cache");
  // HTTP/1.0 cannot take chunked encoding, so keep-alive is forced off and the body ends when
  // session closes the connection.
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
  // Each piece is written raw toward HTTP/1.0, or as exactly one chunk otherwise.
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
    // The stall comes before delta deltas/2, so with 5 deltas it falls before index 2. a.delay is
    // applied before every delta.
    if (stall_mid && i == a.deltas / 2) co_await stall(stall_time);
    if (a.delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, a.delay);
      co_await t.async_wait(kAwait);
    }
    if (!co_await put(a.delta(i))) co_return false;
  }
  // With no deltas, the stall falls between prefix and suffix instead.
  if (stall_mid && a.deltas == 0) co_await stall(stall_time);
  for (const auto& e : a.suffix)
    if (!co_await put(e)) co_return false;
  if (!http10) {
    // The zero-length last chunk ends the chunked body; without it the client keeps waiting.
    std::tie(ec, n) = co_await asio::async_write(conn.stream, http::make_chunk_last(), kAwait);
    if (ec) co_return false;
  }
  co_return keep;
}

// ---- the routes ----
bool DevService::Impl::key_ok(const RecordedRequest& rec) {
  std::string auth = rec.header("authorization");
  std::lock_guard lk(mu);
  if (cfg.api_key.empty()) return true;
  if (!auth.starts_with("Bearer ")) return false;
  std::string key = auth.substr(7);
  if (revoked.count(key)) return false;
  return key == cfg.api_key || issued_keys.count(key);
}

Answer DevService::Impl::route_answer(Route route, const RecordedRequest& rec,
                                      std::string_view path, std::string_view query) {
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
      // A catalogue set through set_catalogue wins over the built-in one. The body is copied under
      // mu, so a concurrent change cannot tear it.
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
  // Reached only for a value outside the enumerators listed above.
  return json_answer(404, default_error(404));
}

Answer DevService::Impl::method_not_allowed() {
  return json_answer(405, json{{"error", "method_not_allowed"}});
}

// ---------------------------------------------------------------------------------------

DevService::DevService(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

DevService::~DevService() {
  stop();
}

// A single listener serves both site and API paths. Passing 0 returns the port the OS chose.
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

// Returns 0 before start, when no listener exists yet.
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

// Setting a key also removes it from the revoked set, so it works again.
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
// A kind of none clears the slot, so the route falls back to the API or site fault.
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
  // From an io thread the call does not wait, so the refusal is applied later on lstrand.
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

// The counters and conns are read without taking mu.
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
