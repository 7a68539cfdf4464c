/*
 * Drives an in-process DevService over real loopback HTTP and checks what arrives on the wire. A
 * one-shot Beast client coroutine, run on its own io_context, records the status, content type,
 * body, any error and the arrival time of each body piece. The fixture starts the service on a
 * free port; each test then switches modes through the service's setters and checks the answers:
 * SSE event order and timing, the three stream formats, key checks, echo, the device-code states,
 * the approval page, the catalogue and the fault modes. The split test builds its own service to
 * check that the two ports stay apart.
 */
#include "dev_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;
using corvane::dev::DevService;
using corvane::dev::Fault;
using corvane::dev::Route;

// Status stays 0 when no response head arrived, which the stall test relies on.
struct Reply {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  beast::error_code error;  // set when the exchange failed
  // Arrival time of each body piece, relative to the head.
  std::vector<std::pair<std::chrono::milliseconds, std::string>> pieces;
};

// as_tuple makes each awaited operation yield its error code instead of throwing, so every step
// stores it in r.error and returns early on failure.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> exchange_async(Reply& r, uint16_t port, http::request<http::string_body> req,
                                     std::chrono::milliseconds timeout) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Set once and never renewed, so this deadline bounds connect, write and every read together,
  // not each step alone.
  stream.expires_after(timeout);
  std::tie(r.error) = co_await stream.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kAwait);
  if (r.error) co_return;
  std::size_t n;
  std::tie(r.error, n) = co_await http::async_write(stream, req, kAwait);
  if (r.error) co_return;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // Raises the parser's default body limit so large answers are not rejected by the client.
  p.body_limit(64u << 20);
  std::tie(r.error, n) = co_await http::async_read_header(stream, buf, p, kAwait);
  if (r.error) co_return;
  // Piece times are measured from here, after the whole head has been parsed.
  auto head_time = std::chrono::steady_clock::now();
  // Beast calls this only for chunked bodies and then hands the data here instead of storing it in
  // body(); returning data.size() marks the piece as consumed.
  auto on_chunk = [&](std::uint64_t, beast::string_view data, beast::error_code&) -> std::size_t {
    r.pieces.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - head_time),
                          std::string(data));
    return data.size();
  };
  p.on_chunk_body(on_chunk);
  // Taken straight after the head, so a body that breaks later still leaves the status, as the
  // break_body test expects (200 with an error).
  r.status = p.get().result_int();
  r.content_type = std::string(p.get()[http::field::content_type]);
  // Reading piece by piece lets the callback stamp each chunk as it arrives rather than after the
  // whole body.
  while (!p.is_done() && !r.error)
    std::tie(r.error, n) = co_await http::async_read_some(stream, buf, p, kAwait);
  r.body = p.get().body();
  // A chunked body went to the callback, so body() is empty and the text is rebuilt from the
  // pieces; a content-length body is stored directly and leaves pieces empty.
  if (r.body.empty())
    for (auto& [t, s] : r.pieces) r.body += s;
}

// One request over a fresh loopback connection; the whole exchange ends after `timeout`.
Reply exchange(uint16_t port, http::verb method, const std::string& target, std::string body = {},
               std::vector<std::pair<std::string, std::string>> headers = {},
               std::chrono::milliseconds timeout = 5s) {
  Reply r;
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  for (auto& [n, v] : headers) req.insert(n, v);
  req.body() = std::move(body);
  // Sets content-length from the body so the service reads exactly this body.
  req.prepare_payload();
  // A fresh io_context per call keeps the exchange synchronous and separate from the service's own
  // threads; run() returns once the coroutine ends.
  asio::io_context ioc;
  asio::co_spawn(ioc, exchange_async(r, port, std::move(req), timeout), asio::detached);
  ioc.run();
  return r;
}

// Matches the key in the default Config.
const std::vector<std::pair<std::string, std::string>> kAuth = {
    {"authorization", "Bearer cv-dev-key"}};

// Server-sent events of a body: (event name, data) in order.
std::vector<std::pair<std::string, std::string>> events_of(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto end = body.find("\n\n", pos);
    // A final block without a blank-line terminator runs to the end of the body.
    if (end == std::string::npos) end = body.size();
    std::string block = body.substr(pos, end - pos), name, data;
    std::size_t lp = 0;
    while (lp < block.size()) {
      auto le = block.find('\n', lp);
      if (le == std::string::npos) le = block.size();
      std::string line = block.substr(lp, le - lp);
      if (line.rfind("event: ", 0) == 0) name = line.substr(7);
      // Only the last data line of a block is kept.
      if (line.rfind("data: ", 0) == 0) data = line.substr(6);
      lp = le + 1;
    }
    out.emplace_back(name, data);
    // Skipping past the blank line; a body ending in "\n\n" stops here without adding an empty
    // entry.
    pos = end + 2;
  }
  return out;
}

class DevServiceTest : public ::testing::Test {
 protected:
  // The service is stopped by svc_'s destructor when the test ends.
  void SetUp() override { port_ = svc_.start(0); }
  DevService svc_;
  uint16_t port_ = 0;
};

TEST_F(DevServiceTest, StreamedEventsArriveOneByOne) {
  // A 150 ms pause before each of the 3 deltas puts at least 2 × 150 = 300 ms between the first
  // and last; the check allows 250 ms.
  svc_.set_stream({.events = 3, .event_bytes = 10, .delay = 150ms});
  auto r =
      exchange(port_, http::verb::post, "/v1/messages", R"({"model":"m","stream":true})", kAuth);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "text/event-stream");
  // The first delta is sent long before the last one: the answer is not collected.
  std::vector<std::chrono::milliseconds> delta_times;
  // Relies on each delta coming in its own chunk, so its time reflects when it was sent.
  for (auto& [t, s] : r.pieces)
    if (s.find("content_block_delta") != std::string::npos) delta_times.push_back(t);
  ASSERT_EQ(delta_times.size(), 3u);
  EXPECT_GE(delta_times.back() - delta_times.front(), 250ms);

  std::vector<std::string> names;
  for (auto& [name, data] : events_of(r.body)) {
    names.push_back(name);
    // Each Anthropic event repeats its name as the "type" of its data.
    EXPECT_EQ(json::parse(data)["type"], name);
  }
  std::vector<std::string> want = {
      "message_start",       "content_block_start", "ping",
      "content_block_delta", "content_block_delta", "content_block_delta",
      "content_block_stop",  "message_delta",       "message_stop"};
  EXPECT_EQ(names, want);
}

TEST_F(DevServiceTest, StreamFormatsEndAsRealClientsExpect) {
  // 4 deltas of 7 bytes give 28 characters of text in every format below.
  svc_.set_stream({.events = 4, .event_bytes = 7, .delay = 0ms});
  auto chat =
      exchange(port_, http::verb::post, "/v1/chat/completions", R"({"stream":true})", kAuth);
  auto ev = events_of(chat.body);
  ASSERT_EQ(ev.size(), 7u);  // role chunk, 4 deltas, finish chunk, [DONE]
  EXPECT_EQ(ev.back().second, "[DONE]");
  std::string text;
  // Stops before the last event, since "[DONE]" is not JSON.
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    auto j = json::parse(ev[i].second);
    EXPECT_EQ(j["object"], "chat.completion.chunk");
    // value() with a default, since the role and finish chunks may carry no content.
    text += j["choices"][0]["delta"].value("content", "");
  }
  EXPECT_EQ(text.size(), 28u);
  // Index 0 is the role chunk, 1 to 4 the deltas, so 5 is the finish chunk.
  EXPECT_EQ(json::parse(ev[5].second)["choices"][0]["finish_reason"], "stop");

  auto resp = exchange(port_, http::verb::post, "/v1/responses", R"({"stream":true})", kAuth);
  auto rev = events_of(resp.body);
  ASSERT_FALSE(rev.empty());
  EXPECT_EQ(rev.front().first, "response.created");
  EXPECT_EQ(rev.back().first, "response.completed");
  auto done = json::parse(rev.back().second);
  // The completed event carries the whole text again: 4 × 7 = 28.
  EXPECT_EQ(done["response"]["output"][0]["content"][0]["text"].get<std::string>().size(), 28u);
  std::size_t deltas = 0;
  for (auto& [name, data] : rev) deltas += name == "response.output_text.delta";
  EXPECT_EQ(deltas, 4u);

  // Without "stream": true the whole answer comes as one JSON document.
  auto whole = exchange(port_, http::verb::post, "/v1/messages", R"({"model":"x"})", kAuth);
  // The stream settings still apply, so the single document also carries 28 characters.
  auto j = json::parse(whole.body);
  EXPECT_EQ(j["type"], "message");
  EXPECT_EQ(j["content"][0]["text"].get<std::string>().size(), 28u);
}

TEST_F(DevServiceTest, KeyIsCheckedOnTheApiHost) {
  // No authorization header and a wrong key both get 401.
  EXPECT_EQ(exchange(port_, http::verb::get, "/v1/models").status, 401u);
  EXPECT_EQ(exchange(port_, http::verb::get, "/v1/models", {}, {{"authorization", "Bearer wrong"}})
                .status,
            401u);
  auto ok = exchange(port_, http::verb::get, "/v1/models", {}, kAuth);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_GE(json::parse(ok.body)["data"].size(), 30u);
}

TEST_F(DevServiceTest, EchoReturnsHeadAndBodyInOrder) {
  auto r = exchange(port_, http::verb::put, "/v1/echo/a?b=1", "payload",
                    {{"authorization", "Bearer cv-dev-key"}, {"X-Rep", "one"}, {"x-rep", "two"}});
  ASSERT_EQ(r.status, 200u);
  auto j = json::parse(r.body);
  EXPECT_EQ(j["method"], "PUT");
  EXPECT_EQ(j["target"], "/v1/echo/a?b=1");
  EXPECT_EQ(j["body"], "payload");
  std::vector<std::string> reps;
  for (auto& h : j["headers"])
    if (h["name"] == "X-Rep" || h["name"] == "x-rep") reps.push_back(h["value"]);
  EXPECT_EQ(reps, (std::vector<std::string>{"one", "two"}));
  auto rec = svc_.last_request(Route::echo);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->header_count("x-rep"), 2u);
  EXPECT_EQ(rec->body, "payload");
}

TEST_F(DevServiceTest, DeviceCodeRunsThroughItsStates) {
  // Start and poll helpers; poll reports "linked" for 200, else the error string of the JSON body.
  auto start = [&] {
    auto r =
        exchange(port_, http::verb::post, "/api/device/start",
                 R"({"install_id":"i","device_name":"box","os":"linux","app_version":"0.1.0"})");
    EXPECT_EQ(r.status, 200u);
    return json::parse(r.body);
  };
  auto poll = [&](const json& s) {
    auto r = exchange(port_, http::verb::post, "/api/device/poll",
                      json{{"device_code", s["device_code"]}}.dump());
    auto j = json::parse(r.body);
    return std::pair{r.status,
                     r.status == 200 ? std::string("linked") : j["error"].get<std::string>()};
  };
  // Interval 0 keeps the back-to-back polls below from getting slow_down.
  svc_.set_device({.interval = 0, .expires_in = 900});

  json s = start();
  EXPECT_EQ(poll(s), std::pair(400u, std::string("authorization_pending")));
  // With key_limit on, the approved session answers key_limit, stays approved and links at the
  // next poll once key_limit is off.
  svc_.set_key_limit(true);
  EXPECT_TRUE(svc_.approve(s["user_code"].get<std::string>()));
  EXPECT_EQ(poll(s).second, "key_limit");
  svc_.set_key_limit(false);
  EXPECT_EQ(poll(s), std::pair(200u, std::string("linked")));
  std::string key = svc_.last_issued_key();
  ASSERT_FALSE(key.empty());

  // The new key works on the site and the API host, until it is unlinked.
  std::vector<std::pair<std::string, std::string>> auth = {{"authorization", "Bearer " + key}};
  auto acct = exchange(port_, http::verb::get, "/api/device/account", {}, auth);
  EXPECT_EQ(acct.status, 200u);
  EXPECT_EQ(json::parse(acct.body)["balance_micro"], 25'000'000);
  EXPECT_EQ(exchange(port_, http::verb::get, "/v1/models", {}, auth).status, 200u);
  EXPECT_EQ(exchange(port_, http::verb::post, "/api/device/unlink", "{}", auth).status, 200u);
  // After unlink the issued key is refused on the site, including by unlink itself.
  EXPECT_EQ(exchange(port_, http::verb::get, "/api/device/account", {}, auth).status, 401u);
  EXPECT_EQ(exchange(port_, http::verb::post, "/api/device/unlink", "{}", auth).status, 401u);

  json d = start();
  // No user code picks the latest pending session, which is d, since s is already linked.
  EXPECT_TRUE(svc_.deny());
  EXPECT_EQ(poll(d).second, "access_denied");

  // expires_in 0 makes a fresh session expired by its first poll.
  svc_.set_device({.interval = 0, .expires_in = 0});
  EXPECT_EQ(poll(start()).second, "expired_token");

  // The first poll comes right after start, closer than 1 s, so it gets slow_down and the interval
  // grows by 5 s: 1 + 5 = 6.
  svc_.set_device({.interval = 1, .expires_in = 900});
  json f = start();
  EXPECT_EQ(poll(f).second, "slow_down");
  EXPECT_EQ(svc_.sessions().back().interval, 6u);
}

TEST_F(DevServiceTest, ApprovalPageApprovesByFormPost) {
  svc_.set_device({.interval = 0, .expires_in = 900});
  auto s = json::parse(exchange(port_, http::verb::post, "/api/device/start",
                                R"({"install_id":"i","device_name":"<pc>"})")
                           .body);
  std::string url = s["verification_url"];
  std::string prefix = svc_.base_url();
  // The URL starts with the site's base URL, so its remainder is the path to fetch from the same
  // port.
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  auto page = exchange(port_, http::verb::get, url.substr(prefix.size()));
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find(s["user_code"].get<std::string>()), std::string::npos);
  // The device name must appear HTML-escaped and never raw.
  EXPECT_NE(page.body.find("&lt;pc&gt;"), std::string::npos);
  EXPECT_EQ(page.body.find("<pc>"), std::string::npos);
  // The page's form decision arrives as a urlencoded POST naming the user code.
  auto post = exchange(port_, http::verb::post, "/device",
                       "user_code=" + s["user_code"].get<std::string>() + "&decision=approve",
                       {{"content-type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(post.status, 200u);
  EXPECT_EQ(svc_.sessions().back().state, corvane::dev::DeviceSession::State::approved);
}

TEST_F(DevServiceTest, CatalogueHoldsWhatThePageAndFilterNeed) {
  auto r = exchange(port_, http::verb::get, "/api/models-public");
  ASSERT_EQ(r.status, 200u);
  auto models = json::parse(r.body).at("models");
  ASSERT_GE(models.size(), 30u);
  const std::set<std::string> known = {"openai",  "anthropic", "google", "xai",     "deepseek",
                                       "mistral", "meta",      "qwen",   "moonshot"};
  std::set<std::string> providers, slugs;
  int image = 0, free = 0, cached = 0;
  for (auto& m : models) {
    ASSERT_TRUE(m.at("slug").is_string() && m.at("name").is_string() &&
                m.at("provider").is_string());
    ASSERT_TRUE(m.at("input_price").is_number_unsigned() &&
                m.at("output_price").is_number_unsigned());
    std::string slug = m["slug"];
    EXPECT_TRUE(slugs.insert(slug).second) << slug;
    providers.insert(m["provider"].get<std::string>());
    // Image models are counted by slug: a "gpt-image-" prefix, or "gemini-" with a "-image"
    // suffix; the size check keeps substr in range.
    if (slug.rfind("gpt-image-", 0) == 0 || (slug.rfind("gemini-", 0) == 0 && slug.size() > 6 &&
                                             slug.substr(slug.size() - 6) == "-image"))
      ++image;
    // Exactly one model has both prices zero.
    if (m["input_price"] == 0 && m["output_price"] == 0) ++free;
    if (m.contains("cache_pricing") && m["cache_pricing"].is_object() &&
        m["cache_pricing"].contains("cache_read_price"))
      ++cached;
  }
  EXPECT_EQ(providers, known);
  EXPECT_GE(image, 2);
  EXPECT_EQ(free, 1);
  EXPECT_GE(cached, 5);
  // Whole cache prices keep their fraction on the wire.
  EXPECT_NE(r.body.find("\"cache_read_price\":300000.0"), std::string::npos);
}

TEST_F(DevServiceTest, FaultModes) {
  // Refusal is a refused TCP connection, and listening resumes on the same port.
  svc_.set_refuse(true);
  auto refused = exchange(port_, http::verb::get, "/v1/models", {}, kAuth);
  EXPECT_EQ(refused.error, asio::error::connection_refused);
  svc_.set_refuse(false);
  EXPECT_EQ(exchange(port_, http::verb::get, "/v1/models", {}, kAuth).status, 200u);

  // The head announces 100 + 1024 bytes but only 100 follow, so the status parses as 200 and the
  // body read fails.
  svc_.set_fault(Route::models, {.kind = Fault::Kind::break_body, .break_after = 100});
  auto broken = exchange(port_, http::verb::get, "/v1/models", {}, kAuth);
  EXPECT_EQ(broken.status, 200u);
  EXPECT_TRUE(broken.error);  // the body ends before its announced length

  // The API-wide fault covers /v1/messages; /v1/models keeps its own break_body fault.
  svc_.set_api_fault({.kind = Fault::Kind::status, .status = 429, .body = "slow down"});
  auto limited = exchange(port_, http::verb::post, "/v1/messages", "{}", kAuth);
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.body, "slow down");
  EXPECT_TRUE(exchange(port_, http::verb::get, "/v1/models", {}, kAuth).error);  // own fault wins

  svc_.clear_faults();
  // A stall of 0 lasts until stop(), so the client's 300 ms deadline ends the exchange with no
  // head and status 0.
  svc_.set_fault(Route::device_account, {.kind = Fault::Kind::stall_head, .stall = 0ms});
  auto t0 = std::chrono::steady_clock::now();
  auto stalled = exchange(port_, http::verb::get, "/api/device/account", {}, kAuth, 300ms);
  EXPECT_TRUE(stalled.error);
  EXPECT_EQ(stalled.status, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  svc_.set_fault(Route::models_public, {.kind = Fault::Kind::malformed_json});
  auto bad = exchange(port_, http::verb::get, "/api/models-public");
  EXPECT_EQ(bad.status, 200u);
  // With exceptions off, a failed parse returns a discarded value instead of throwing.
  EXPECT_TRUE(json::parse(bad.body, nullptr, false).is_discarded());
}

}  // namespace

namespace {

TEST(DevServiceSplit, HalvesStayApartAndRefusalLeavesTheSiteUp) {
  // Builds its own service, since the fixture starts a single-port one.
  DevService svc;
  auto [site, api] = svc.start_split();
  ASSERT_NE(site, api);
  EXPECT_EQ(svc.api_url(), "http://127.0.0.1:" + std::to_string(api));
  // The site port serves no /v1 paths, and the API port serves no site paths.
  EXPECT_EQ(exchange(site, http::verb::get, "/v1/models", {}, kAuth).status, 404u);
  EXPECT_NE(exchange(api, http::verb::get, "/api/models-public", {}, kAuth).status, 200u);
  EXPECT_EQ(exchange(api, http::verb::get, "/v1/models", {}, kAuth).status, 200u);

  // With split ports only the API listener closes, so the site keeps answering.
  svc.set_refuse(true);
  EXPECT_EQ(exchange(api, http::verb::get, "/v1/models", {}, kAuth).error,
            asio::error::connection_refused);
  EXPECT_EQ(exchange(site, http::verb::get, "/api/models-public").status, 200u);
  // Stopping by hand here lets running() be checked before the destructor runs.
  svc.stop();
  EXPECT_FALSE(svc.running());
}

}  // namespace
