#pragma once
// Between the two halves of the HTTP client: http_client.cpp checks and builds the
// requests and offers the coroutine API; the transport under it carries them, one per
// platform (libcurl's multi interface on Asio in http_client_curl.cpp, WinHTTP in
// http_client_winhttp.cpp). Exactly one transport is linked into a build. Private to
// the relay library.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "relay/http_client.hpp"

namespace corvane::http::detail {

// A waiting coroutine (or other handler) with the executor it resumes on.
template <class Arg>
class Waiter {
 public:
  Waiter() = default;
  template <class Handler>
  Waiter(Handler&& h, asio::any_io_executor ex)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))),
        executor(std::move(ex)) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void operator()(Arg a) && {
    auto impl = std::move(impl_);
    impl->call(std::move(a));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Arg a) = 0;
  };
  template <class H>
  struct Impl : Base {
    explicit Impl(H&& x) : h(std::move(x)) {}
    H h;
    void call(Arg a) override { std::move(h)(std::move(a)); }
  };
  std::unique_ptr<Base> impl_;

 public:
  asio::any_io_executor executor;
};

template <class Arg, class Handler>
Waiter<Arg> make_waiter(Handler&& h, const asio::any_io_executor& fallback) {
  asio::any_io_executor ex = asio::get_associated_executor(h, fallback);
  return Waiter<Arg>(std::forward<Handler>(h), std::move(ex));
}

// Completions always go through the waiter's executor, never inline inside a
// transport's callback.
template <class Arg>
void complete_later(Waiter<Arg>&& w, Arg arg) {
  auto ex = std::move(w.executor);
  asio::post(ex, [h = std::move(w), a = std::move(arg)]() mutable { std::move(h)(std::move(a)); });
}

using HeadHandler = Waiter<HttpResult<Response>>;
using BodyHandler = Waiter<HttpResult<Response::Piece>>;

// A checked request. `headers` are the request's own fields, each a valid name and
// value; the transport adds the client's defaults in its own form of the head.
struct PreparedData {
  std::string method;
  std::string url;
  bool https = false;
  std::shared_ptr<const std::string> body;
  Headers headers;
  // The transport's ready form of the head, made once and shared by every send.
  std::shared_ptr<const void> wire;
};

// Reaches the private parts of the public types.
struct Access {
  static const PreparedData& data(const PreparedRequest& r) { return *r.data_; }
  static const std::shared_ptr<const PreparedData>& data_ptr(const PreparedRequest& r) {
    return r.data_;
  }
  static PreparedRequest make_prepared(std::shared_ptr<const PreparedData> d) {
    PreparedRequest r;
    r.data_ = std::move(d);
    return r;
  }
  // An answer whose head has come, with the body bytes that came along with it.
  static Response make_response(unsigned status, Headers headers,
                                std::shared_ptr<Transfer> transfer, std::string first,
                                bool first_last) {
    Response r;
    r.status_ = status;
    r.headers_ = std::move(headers);
    r.transfer_ = std::move(transfer);
    r.first_ = std::move(first);
    r.first_last_ = first_last;
    r.first_pending_ = true;
    return r;
  }
};

// ---- What each transport provides ----

// A client on a strand of `executor`; null when the transport cannot be set up.
std::shared_ptr<ClientImpl> create_client(asio::any_io_executor executor, ClientConfig config);
const ClientConfig& client_config(const ClientImpl& c);
asio::any_io_executor client_executor(const ClientImpl& c);
asio::any_io_executor transfer_executor(const Transfer& t);

// Whether an http or https URL parses and names a host.
bool url_names_host(const std::string& url);
// Makes `data.wire` from the checked request and the client's defaults; false when
// the head cannot be formed.
bool prepare_wire(const ClientImpl& c, PreparedData& data);

// Starts sending; `waiter` gets the final answer's head or the failure.
void start_send(const std::shared_ptr<ClientImpl>& c, PreparedRequest request, HeadHandler waiter);
// The next piece of the body (with `wait` false: whatever has come, perhaps nothing).
void read_piece(const std::shared_ptr<Transfer>& t, bool wait, BodyHandler waiter);
// The Response is gone: the rest of the transfer is abandoned.
void drop_transfer(std::shared_ptr<Transfer> t);
// Drops every transfer under way without answering it (Client::abandon).
void abandon_transfers(const std::shared_ptr<ClientImpl>& c);

}  // namespace corvane::http::detail
