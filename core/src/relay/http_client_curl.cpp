// The transport of the HTTP client on Linux: libcurl's multi interface, its sockets
// and timers driven by Asio on the client's strand.

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "relay/http_client_backend.hpp"
#include "relay/http_rules.hpp"

namespace corvane::http {

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Lower case first, as other tools on this system read them, then upper case.
std::optional<std::string> env_either(const char* lower_name, const char* upper_name) {
  if (auto v = env_text(lower_name)) return v;
  return env_text(upper_name);
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether the body goes out through curl's POST fields: for these methods an empty
// body still goes out, as "content-length: 0".
bool sends_post_fields(std::string_view method, bool has_body) {
  if (method == "HEAD") return false;
  return has_body || method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

namespace detail {

// The request's header lists: every field, and the same without "authorization" for a
// redirect hop to another origin.
struct CurlWire {
  curl_slist* all = nullptr;
  curl_slist* without_credentials = nullptr;
  ~CurlWire() {
    curl_slist_free_all(all);
    curl_slist_free_all(without_credentials);
  }
};

struct Socket {
  explicit Socket(const asio::strand<asio::any_io_executor>& s, int fd_) : sd(s, fd_), fd(fd_) {}
  // curl owns every descriptor: the watcher never closes one.
  ~Socket() {
    if (sd.is_open()) sd.release();
  }
  asio::posix::stream_descriptor sd;
  int fd;
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool closed = false;
  bool owned = false;  // opened by our open-socket callback, closed by our close callback
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<ClientImpl> c, PreparedRequest r);
  ~Transfer();

  std::shared_ptr<ClientImpl> client;
  PreparedRequest request;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool in_multi = false;
  // A request went out on an established connection, on this hop or an earlier one of
  // a redirect: from then on no failure is a connect failure.
  bool connected = false;
  // This hop's request has been handed to a connection: a second one would be a resend.
  bool hop_sent = false;
  // Redirects are followed here, hop by hop, by the rules both transports share.
  std::string url;
  std::string method;
  bool body_dropped = false;
  unsigned redirects = 0;
  unsigned redirect_status = 0;  // the answer just read is a redirect to follow
  std::string redirect_location;
  bool resend_refused = false;
  bool head_ready = false;
  bool done = false;
  bool paused = false;
  bool timed_out = false;
  unsigned pending_status = 0;
  Headers pending_headers;
  std::string buffer;
  std::optional<HttpError> failure;  // set when done with an error
  HeadHandler head_waiter;
  BodyHandler body_waiter;
  asio::steady_timer read_timer;
  std::chrono::steady_clock::time_point last_activity;
  bool timer_armed = false;
  curl_off_t uploaded = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  void deliver_head();
  void fail(HttpError e);
  void finish(CURLcode code);
  void arm_read_timer();
  HttpError classify(CURLcode code) const;
};

class ClientImpl : public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(asio::any_io_executor ex, ClientConfig cfg)
      : config(std::move(cfg)), strand(asio::make_strand(ex)), timer(strand) {}
  ~ClientImpl();

  bool init();

  ClientConfig config;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  // The moment curl last asked to be called at, and whether a wait is set (perhaps
  // for an earlier moment).
  std::optional<std::chrono::steady_clock::time_point> timer_due;
  bool timer_pending = false;
  CURLM* multi = nullptr;
  std::unordered_map<int, std::shared_ptr<Socket>> sockets;
  std::unordered_set<std::shared_ptr<Transfer>> active;
  // Finished easy handles kept for the next transfers: making one costs more than
  // resetting it.
  std::mutex spare_lock;
  std::vector<CURL*> spare;

  CURL* take_easy() {
    {
      std::lock_guard lock(spare_lock);
      if (!spare.empty()) {
        CURL* e = spare.back();
        spare.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* e) {
    curl_easy_reset(e);
    std::lock_guard lock(spare_lock);
    if (spare.size() < 64) {
      spare.push_back(e);
      return;
    }
    curl_easy_cleanup(e);
  }
  std::optional<std::string> http_proxy, https_proxy, no_proxy;

  void start(const std::shared_ptr<Transfer>& t);
  // Sets up the easy handle for the transfer's current hop; false when it cannot be.
  bool configure(Transfer& t);
  // The answer was a redirect: the next hop starts, or the transfer fails.
  void follow(const std::shared_ptr<Transfer>& t);
  void remove(const std::shared_ptr<Transfer>& t);
  void on_action(int fd, int ev);
  void drain_messages();
  void arm(const std::shared_ptr<Socket>& s);
  void arm_timer();

  static int socket_cb(CURL*, curl_socket_t s, int what, void* userp, void*);
  static int timer_cb(CURLM*, long timeout_ms, void* userp);
  static curl_socket_t open_cb(void* userp, curlsocktype, curl_sockaddr* addr);
  static int close_cb(void* userp, curl_socket_t fd);
  static int sockopt_cb(void* userp, curl_socket_t fd, curlsocktype purpose);
  static size_t header_cb(char* data, size_t size, size_t n, void* userp);
  static size_t write_cb(char* data, size_t size, size_t n, void* userp);
  static int prereq_cb(void* userp, char*, char*, int, int);
  static int progress_cb(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);
};

Transfer::Transfer(std::shared_ptr<ClientImpl> c, PreparedRequest r)
    : client(std::move(c)), request(std::move(r)), read_timer(client->strand) {}

Transfer::~Transfer() {
  if (easy != nullptr) client->give_back(easy);
}

HttpError Transfer::classify(CURLcode code) const {
  const std::string& url = request.url();
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
  if (resend_refused) {
    return HttpError{HttpErrorKind::other, "error sending request for url (" + url +
                                               "): the connection closed before an answer came"};
  }
  if (!connected) {
    return HttpError{HttpErrorKind::connect,
                     "error trying to connect for url (" + url + "): " + detail};
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return HttpError{HttpErrorKind::timeout, "operation timed out for url (" + url + ")"};
  }
  if (head_ready) {
    return HttpError{HttpErrorKind::other,
                     "error reading the answer body for url (" + url + "): " + detail};
  }
  return HttpError{HttpErrorKind::other, "error sending request for url (" + url + "): " + detail};
}

void Transfer::deliver_head() {
  if (head_ready) return;
  head_ready = true;
  // Handed over once curl has finished with what it read together with the head, so
  // that the body bytes that came along (often all of them) travel with the head.
  asio::post(client->strand, [self = shared_from_this()] {
    if (!self->head_waiter) return;
    std::string first;
    first.swap(self->buffer);
    bool first_last = self->done && !self->failure;
    if (self->paused && !self->done) {
      self->paused = false;
      self->last_activity = std::chrono::steady_clock::now();
      curl_easy_pause(self->easy, CURLPAUSE_CONT);
    }
    Response r = Access::make_response(self->pending_status, std::move(self->pending_headers), self,
                                       std::move(first), first_last);
    complete_later(std::move(self->head_waiter), HttpResult<Response>(std::move(r)));
  });
}

void Transfer::fail(HttpError e) {
  if (done) return;
  done = true;
  failure = e;
  read_timer.cancel();
  if (!head_ready) {
    head_ready = true;
    if (head_waiter) complete_later(std::move(head_waiter), HttpResult<Response>(std::move(e)));
  } else if (body_waiter && buffer.empty()) {
    complete_later(std::move(body_waiter), HttpResult<Response::Piece>(std::move(e)));
  }
}

void Transfer::finish(CURLcode code) {
  if (code != CURLE_OK) {
    fail(timed_out ? HttpError{HttpErrorKind::timeout,
                               "operation timed out for url (" + request.url() + ")"}
                   : classify(code));
    return;
  }
  if (!head_ready) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (pending_status == 0) pending_status = static_cast<unsigned>(status);
    deliver_head();
  }
  done = true;
  read_timer.cancel();
  if (body_waiter && buffer.empty()) {
    complete_later(std::move(body_waiter),
                   HttpResult<Response::Piece>(Response::Piece{std::string(), true}));
  }
}

void Transfer::arm_read_timer() {
  if (client->config.read_timeout.count() <= 0 || done) return;
  auto deadline = last_activity + client->config.read_timeout;
  read_timer.expires_at(deadline);
  timer_armed = true;
  read_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->done) return;
    self->timer_armed = false;
    auto now = std::chrono::steady_clock::now();
    // The connect time-out governs until the request is out; a paused transfer
    // waits on its reader, not on the server.
    if (!self->connected || self->paused) {
      self->last_activity = now;
      self->arm_read_timer();
      return;
    }
    if (now - self->last_activity >= self->client->config.read_timeout) {
      self->timed_out = true;
      auto keep = self;
      self->client->remove(self);
      self->fail(HttpError{HttpErrorKind::timeout,
                           "operation timed out for url (" + self->request.url() + ")"});
      return;
    }
    self->arm_read_timer();
  });
}

ClientImpl::~ClientImpl() {
  timer.cancel();
  for (CURL* e : spare) curl_easy_cleanup(e);
  if (multi != nullptr) curl_multi_cleanup(multi);
  for (auto& [fd, s] : sockets) {
    s->closed = true;
    boost::system::error_code ec;
    s->sd.cancel(ec);
    s->sd.release();
    if (s->owned) ::close(fd);
  }
}

bool ClientImpl::init() {
  global_init();
  multi = curl_multi_init();
  if (multi == nullptr) return false;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &ClientImpl::socket_cb);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &ClientImpl::timer_cb);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  if (config.proxy_from_environment) {
    http_proxy = env_either("http_proxy", "HTTP_PROXY");
    https_proxy = env_either("https_proxy", "HTTPS_PROXY");
    auto all = env_either("all_proxy", "ALL_PROXY");
    if (!http_proxy) http_proxy = all;
    if (!https_proxy) https_proxy = all;
    no_proxy = env_either("no_proxy", "NO_PROXY");
  }
  return true;
}

int ClientImpl::timer_cb(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<ClientImpl*>(userp);
  if (timeout_ms < 0) {
    self->timer_due.reset();
    if (self->timer_pending) {
      self->timer_pending = false;
      self->timer.cancel();
    }
    return 0;
  }
  if (timeout_ms == 0) {
    // "Act now": a posted call is cheaper than arming the timer. A wait already set
    // may stay: it finds nothing due and ends.
    self->timer_due.reset();
    asio::post(self->strand, [w = self->weak_from_this()] {
      if (auto s = w.lock()) s->on_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
  self->timer_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // curl moves its deadline with nearly every request; reprogramming the system timer
  // each time costs a system call. A wait set for an earlier moment is kept and, when
  // it ends before the deadline, set again for it.
  if (!self->timer_pending || self->timer.expiry() > *self->timer_due) self->arm_timer();
  return 0;
}

void ClientImpl::arm_timer() {
  timer.expires_at(*timer_due);
  timer_pending = true;
  timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto s = w.lock();
    if (!s) return;
    s->timer_pending = false;
    if (!s->timer_due) return;
    if (std::chrono::steady_clock::now() < *s->timer_due) {
      s->arm_timer();
      return;
    }
    s->timer_due.reset();
    s->on_action(CURL_SOCKET_TIMEOUT, 0);
  });
}

curl_socket_t ClientImpl::open_cb(void* userp, curlsocktype, curl_sockaddr* addr) {
  auto* self = static_cast<ClientImpl*>(userp);
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (auto old = self->sockets.find(fd); old != self->sockets.end()) {
    // A number curl closed on its own (the resolver's wake-up pair) and the system reused.
    old->second->closed = true;
    boost::system::error_code ec;
    old->second->sd.cancel(ec);
    old->second->sd.release();
    self->sockets.erase(old);
  }
  auto s = std::make_shared<Socket>(self->strand, fd);
  s->owned = true;
  self->sockets[fd] = std::move(s);
  return fd;
}

int ClientImpl::close_cb(void* userp, curl_socket_t fd) {
  auto* self = static_cast<ClientImpl*>(userp);
  auto it = self->sockets.find(fd);
  if (it != self->sockets.end()) {
    auto s = it->second;
    s->closed = true;
    boost::system::error_code ec;
    s->sd.cancel(ec);
    s->sd.release();
    self->sockets.erase(it);
  }
  return ::close(fd);
}

int ClientImpl::sockopt_cb(void* userp, curl_socket_t fd, curlsocktype) {
  auto* self = static_cast<ClientImpl*>(userp);
  if (self->config.keep_alive) {
    // curl sets idle and interval itself; the probe count has no option of its own.
    int probes = self->config.keep_alive->probes;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
  return CURL_SOCKOPT_OK;
}

int ClientImpl::socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<ClientImpl*>(userp);
  auto it = self->sockets.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->sockets.end()) {
      auto s = it->second;
      s->want = 0;
      if (!s->owned) {
        // A socket curl made for itself (the resolver's wake-up pair): not ours to close.
        s->closed = true;
        boost::system::error_code ec;
        s->sd.cancel(ec);
        s->sd.release();
        self->sockets.erase(it);
      }
    }
    return 0;
  }
  std::shared_ptr<Socket> s;
  if (it == self->sockets.end()) {
    s = std::make_shared<Socket>(self->strand, fd);
    self->sockets[fd] = s;
  } else {
    s = it->second;
  }
  s->want = what;
  self->arm(s);
  return 0;
}

void ClientImpl::arm(const std::shared_ptr<Socket>& s) {
  if (s->closed) return;
  if ((s->want & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    s->sd.async_wait(asio::posix::descriptor_base::wait_read,
                     [w = weak_from_this(), s](boost::system::error_code ec) {
                       s->reading = false;
                       if (ec || s->closed) return;
                       auto self = w.lock();
                       if (!self) return;
                       self->on_action(s->fd, CURL_CSELECT_IN);
                       self->arm(s);
                     });
  }
  if ((s->want & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    s->sd.async_wait(asio::posix::descriptor_base::wait_write,
                     [w = weak_from_this(), s](boost::system::error_code ec) {
                       s->writing = false;
                       if (ec || s->closed) return;
                       auto self = w.lock();
                       if (!self) return;
                       self->on_action(s->fd, CURL_CSELECT_OUT);
                       self->arm(s);
                     });
  }
}

void ClientImpl::on_action(int fd, int ev) {
  auto keep = shared_from_this();
  int running = 0;
  curl_multi_socket_action(multi, fd, ev, &running);
  drain_messages();
}

void ClientImpl::drain_messages() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    Transfer* raw = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
    CURLcode code = m->data.result;
    if (raw == nullptr) continue;
    auto t = raw->shared_from_this();
    if (code == CURLE_OK && t->redirect_status != 0 && !t->done) {
      follow(t);
      continue;
    }
    remove(t);
    t->finish(code);
  }
}

void ClientImpl::remove(const std::shared_ptr<Transfer>& t) {
  if (t->in_multi) {
    t->in_multi = false;
    curl_multi_remove_handle(multi, t->easy);
  }
  active.erase(t);
}

size_t ClientImpl::header_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  t->last_activity = std::chrono::steady_clock::now();
  if (t->head_ready) return len;  // trailers
  if (line.substr(0, 5) == "HTTP/") {
    t->pending_headers.clear();
    t->pending_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      t->pending_status = code;
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    unsigned st = t->pending_status;
    if (st >= 100 && st < 200) return len;  // an interim answer; the real one follows
    const std::string* location = find_header(t->pending_headers, "location");
    if (is_redirect(st) && t->client->config.max_redirects > 0 && location != nullptr) {
      t->redirect_status = st;  // followed once this answer is over
      t->redirect_location = *location;
      return len;
    }
    t->deliver_head();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->pending_headers.empty()) {
    auto& v = t->pending_headers.back().value;
    v += ' ';
    v += trim_ows(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->pending_headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return len;
}

size_t ClientImpl::write_cb(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  if (t->redirect_status != 0) return len;  // the body of a redirect that is followed
  if (!t->head_ready) t->deliver_head();
  if (len == 0) return 0;
  if (t->body_waiter && t->buffer.empty()) {
    complete_later(std::move(t->body_waiter),
                   HttpResult<Response::Piece>(Response::Piece{std::string(data, len), false}));
    return len;
  }
  if (t->buffer.size() >= t->client->config.buffer_limit) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer.append(data, len);
  return len;
}

int ClientImpl::progress_cb(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  // Sending a large body is progress too: the wait for the head starts once it is out.
  auto* t = static_cast<Transfer*>(userp);
  if (ulnow != t->uploaded) {
    t->uploaded = ulnow;
    t->last_activity = std::chrono::steady_clock::now();
  }
  return 0;
}

int ClientImpl::prereq_cb(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  // When a reused connection closes without an answer, curl sends the request once
  // more on a new one. The service may have received (and billed) the first copy, so
  // that second send is refused: the transfer fails as a broken connection instead.
  // Each followed redirect is a hop of its own, with its own send.
  if (t->hop_sent) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->hop_sent = true;
  t->connected = true;
  t->last_activity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

void ClientImpl::start(const std::shared_ptr<Transfer>& t) {
  const auto& d = Access::data(t->request);
  CURL* e = take_easy();
  if (e == nullptr) {
    t->fail(HttpError{HttpErrorKind::other, "could not create a transfer"});
    return;
  }
  t->easy = e;
  t->url = d.url;
  t->method = d.method;
  t->last_activity = std::chrono::steady_clock::now();
  active.insert(t);
  if (!configure(*t) || curl_multi_add_handle(multi, e) != CURLM_OK) {
    active.erase(t);
    t->fail(HttpError{HttpErrorKind::other, "could not start a transfer"});
    return;
  }
  t->in_multi = true;
  t->arm_read_timer();
}

void ClientImpl::follow(const std::shared_ptr<Transfer>& t) {
  unsigned status = std::exchange(t->redirect_status, 0u);
  auto next = resolve_location(t->url, t->redirect_location);
  if (!next) {
    remove(t);
    t->fail(HttpError{HttpErrorKind::other, "error following a redirect for url (" +
                                                t->request.url() +
                                                "): the location is not an http(s) URL"});
    return;
  }
  if (++t->redirects > static_cast<unsigned>(config.max_redirects)) {
    remove(t);
    t->fail(HttpError{HttpErrorKind::other,
                      "error following a redirect for url (" + t->request.url() + "): too many"});
    return;
  }
  auto m = redirect_method(status, t->method);
  t->method = std::move(m.method);
  if (!m.keeps_body) t->body_dropped = true;
  t->url = std::move(*next);
  if (t->in_multi) {
    t->in_multi = false;
    curl_multi_remove_handle(multi, t->easy);
  }
  curl_easy_reset(t->easy);
  t->hop_sent = false;
  t->pending_status = 0;
  t->pending_headers.clear();
  t->errbuf[0] = '\0';
  t->uploaded = 0;
  if (!configure(*t) || curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
    remove(t);
    t->fail(HttpError{HttpErrorKind::other, "error following a redirect for url (" +
                                                t->request.url() + "): could not start it"});
    return;
  }
  t->in_multi = true;
}

bool ClientImpl::configure(Transfer& t) {
  const auto& d = Access::data(t.request);
  CURL* e = t.easy;
  Transfer* tp = &t;
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, tp);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as given: curl would otherwise resolve "." and ".." segments.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ClientImpl::header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, tp);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ClientImpl::write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, tp);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &ClientImpl::prereq_cb);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, tp);
  const std::string* body = t.body_dropped ? nullptr : d.body.get();
  if (body != nullptr && config.read_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &ClientImpl::progress_cb);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, tp);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &ClientImpl::open_cb);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &ClientImpl::close_cb);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &ClientImpl::sockopt_cb);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
  if (config.total_timeout.count() > 0) {
    // The total counts from the first hop's start.
    auto left = config.total_timeout -
                std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - t.started);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
  }
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(config.idle_connection_timeout.count()));
  if (config.http1_only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (config.keep_alive) {
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(config.keep_alive->idle.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL,
                     static_cast<long>(config.keep_alive->interval.count()));
  }
  if (!config.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, config.ca_file.c_str());
  // The proxy, and NO_PROXY, judged for this hop by the same rule as on Windows; an
  // empty proxy keeps curl from reading the environment itself.
  auto parts = split_url(t.url);
  if (!parts) return false;
  const auto& proxy = parts->https ? https_proxy : http_proxy;
  bool direct = !proxy || (no_proxy && no_proxy_matches(parts->host, *no_proxy));
  curl_easy_setopt(e, CURLOPT_PROXY, direct ? "" : proxy->c_str());
  const auto* wire = static_cast<const CurlWire*>(d.wire.get());
  curl_easy_setopt(
      e, CURLOPT_HTTPHEADER,
      credentials_go_to(t.request.url(), t.url) ? wire->all : wire->without_credentials);

  const std::string& m = t.method;
  bool has_body = body != nullptr;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_post_fields(m, has_body)) {
    static const char empty[] = "";
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, has_body ? body->data() : empty);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(has_body ? body->size() : 0));
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  return true;
}

// ---- The hooks of http_client_backend.hpp ----

std::shared_ptr<ClientImpl> create_client(asio::any_io_executor executor, ClientConfig config) {
  auto impl = std::make_shared<ClientImpl>(std::move(executor), std::move(config));
  if (!impl->init()) return nullptr;
  return impl;
}

const ClientConfig& client_config(const ClientImpl& c) {
  return c.config;
}

asio::any_io_executor client_executor(const ClientImpl& c) {
  return c.strand;
}

asio::any_io_executor transfer_executor(const Transfer& t) {
  return t.client->strand;
}

bool url_names_host(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* host = nullptr;
  if (rc == CURLUE_OK) curl_url_get(u, CURLUPART_HOST, &host, 0);
  bool has_host = host != nullptr && *host != '\0';
  curl_free(host);
  curl_url_cleanup(u);
  return has_host;
}

bool prepare_wire(const ClientImpl& c, PreparedData& data) {
  auto wire = std::make_shared<CurlWire>();
  auto add = [](curl_slist*& list, const std::string& line) {
    curl_slist* n = curl_slist_append(list, line.c_str());
    if (n == nullptr) return false;
    list = n;
    return true;
  };
  auto add_both = [&](const std::string& line, bool credentials) {
    return add(wire->all, line) && (credentials || add(wire->without_credentials, line));
  };
  bool ok = true;
  for (const auto& h : data.headers) {
    // curl drops "name:" with nothing after it; "name;" sends the empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    std::string name = h.name;
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool credentials = name == "authorization";
    if (!add_both(line, credentials)) {
      ok = false;
      break;
    }
  }
  const auto& cfg = c.config;
  if (ok && !cfg.user_agent.empty() && find_header(data.headers, "user-agent") == nullptr)
    ok = add_both("user-agent: " + cfg.user_agent, false);
  // curl adds "Accept: */*" on its own; a bare "Accept:" removes it.
  if (ok && !cfg.default_accept && find_header(data.headers, "accept") == nullptr)
    ok = add_both("Accept:", false);
  // curl would otherwise label every body it sends, an empty one included, as a form.
  if (ok && sends_post_fields(data.method, data.body != nullptr) &&
      find_header(data.headers, "content-type") == nullptr)
    ok = add_both("Content-Type:", false);
  // curl would otherwise add "Expect: 100-continue" to large bodies and wait for it.
  if (ok && find_header(data.headers, "expect") == nullptr) ok = add_both("Expect:", false);
  data.wire = std::move(wire);
  return ok;
}

void start_send(const std::shared_ptr<ClientImpl>& c, PreparedRequest request, HeadHandler waiter) {
  asio::dispatch(c->strand, [c, req = std::move(request), w = std::move(waiter)]() mutable {
    auto t = std::make_shared<Transfer>(c, std::move(req));
    t->head_waiter = std::move(w);
    c->start(t);
  });
}

void read_piece(const std::shared_ptr<Transfer>& transfer, bool wait, BodyHandler w) {
  asio::dispatch(transfer->client->strand, [t = transfer, waiter = std::move(w), wait]() mutable {
    if (!t->buffer.empty()) {
      Response::Piece piece;
      piece.data.swap(t->buffer);
      if (t->paused && !t->done) {
        t->paused = false;
        t->last_activity = std::chrono::steady_clock::now();
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      piece.last = t->done && !t->failure && t->buffer.empty();
      complete_later(std::move(waiter), HttpResult<Response::Piece>(std::move(piece)));
      return;
    }
    if (t->done) {
      if (t->failure) {
        complete_later(std::move(waiter), HttpResult<Response::Piece>(*t->failure));
      } else {
        complete_later(std::move(waiter),
                       HttpResult<Response::Piece>(Response::Piece{std::string(), true}));
      }
      return;
    }
    if (!wait) {
      complete_later(std::move(waiter), HttpResult<Response::Piece>(Response::Piece{}));
      return;
    }
    t->body_waiter = std::move(waiter);
  });
}

void drop_transfer(std::shared_ptr<Transfer> transfer) {
  auto c = transfer->client;
  asio::dispatch(c->strand, [t = std::move(transfer)]() mutable {
    if (!t->done) {
      t->done = true;
      t->read_timer.cancel();
      t->client->remove(t);
    }
  });
}

void abandon_transfers(const std::shared_ptr<ClientImpl>& keep) {
  auto active = std::move(keep->active);
  keep->active.clear();
  for (const auto& t : active) {
    if (t->in_multi) {
      t->in_multi = false;
      curl_multi_remove_handle(keep->multi, t->easy);
    }
    // Dropping a waiter hands its coroutine's frames to the io_context, which
    // destroys them with itself.
    t->head_waiter = {};
    t->body_waiter = {};
  }
}

}  // namespace detail

}  // namespace corvane::http
