/*
 * Builds and reads the device-link requests to the site. start_device_link posts this computer's
 * install id, name, OS and version and parses a Started record. poll_device posts the device code
 * and hands the status and body to classify_poll, which reads a 200 as a Linked record and maps
 * any other answer to a kind by the string under "error". unlink_device posts with the key as a
 * bearer header. The parsers read each field through json::Record, and the first field that is
 * missing or of the wrong type fails the whole record.
 */
#include "service/device.hpp"

#include "platform/system.hpp"
#include "service/service_client.hpp"
#include "shared/json_record.hpp"

namespace corvane {

namespace {

using ordered_json = nlohmann::ordered_json;
namespace asio = boost::asio;

// The longest device name sent; longer computer names are cut by device_name.
constexpr std::size_t kDeviceNameChars = 60;

std::string compact(const ordered_json& j) {
  // An indent of -1 gives no whitespace, and the false keeps non-ASCII text as UTF-8 rather than
  // escaping it. The replace handler substitutes invalid UTF-8 instead of throwing, so a computer
  // name with bad bytes still yields a body.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Takes the field at position i of the record's key list and passes that key's name along for the
// error, so a failure names the key that was wrong.
Result<std::string> string_field(const json::Record& rec, std::size_t i) {
  auto f = rec.required(i);
  if (!f) return f.error();
  return json::as_string(**f, rec.field_name(i));
}

Result<std::uint64_t> u64_field(const json::Record& rec, std::size_t i) {
  auto f = rec.required(i);
  if (!f) return f.error();
  return json::as_u64(**f, rec.field_name(i));
}

// The nested account object has to hold email_masked as a string; anything else fails the
// enclosing Linked parse.
Result<AccountRef> read_account_ref(const json::Value& v) {
  auto rec = json::Record::open(v, "struct AccountRef with 1 element", {"email_masked"}, 1);
  if (!rec) return rec.error();
  auto email = string_field(*rec, 0);
  if (!email) return email.error();
  return AccountRef{std::move(*email)};
}

// The string under "error" when the text is a JSON object that has one; else empty.
std::string error_code(std::string_view text) {
  // A parse failure or a top level that is not an object gives an empty code, which classify_poll
  // treats as an unknown answer.
  auto doc = json::parse(text);
  if (!doc || doc->type != json::Value::Type::object) return {};
  const json::Value* found = nullptr;
  // As a plain JSON value would hold it: a repeated key keeps its last value.
  for (const auto& [key, value] : doc->object) {
    if (key == "error") found = &value;
  }
  // A non-string value, e.g. {"error": 5}, also gives an empty code.
  if (!found || found->type != json::Value::Type::string) return {};
  return found->string;
}

}  // namespace

// Returns the first failure it meets, in field order, so a partly filled Started is never
// returned.
Result<Started> parse_started(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return doc.error();
  auto rec = json::Record::open(
      *doc, "struct Started with 5 elements",
      {"device_code", "user_code", "verification_url", "interval", "expires_in"}, 5);
  if (!rec) return rec.error();
  Started s;
  // Index i of this table matches index i of the key list above, so reordering one list without
  // the other would swap fields.
  std::string* texts[] = {&s.device_code, &s.user_code, &s.verification_url};
  for (std::size_t i = 0; i < 3; ++i) {
    auto t = string_field(*rec, i);
    if (!t) return t.error();
    *texts[i] = std::move(*t);
  }
  auto interval = u64_field(*rec, 3);
  if (!interval) return interval.error();
  auto expires = u64_field(*rec, 4);
  if (!expires) return expires.error();
  s.interval = *interval;
  s.expires_in = *expires;
  return s;
}

// key_id is read as a signed 64-bit integer, unlike the unsigned counts in Started, and account
// must be a nested object.
Result<Linked> parse_linked(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return doc.error();
  auto rec = json::Record::open(*doc, "struct Linked with 4 elements",
                                {"api_key", "key_id", "key_prefix", "account"}, 4);
  if (!rec) return rec.error();
  Linked l;
  auto key = string_field(*rec, 0);
  if (!key) return key.error();
  l.api_key = std::move(*key);
  auto id_field = rec->required(1);
  if (!id_field) return id_field.error();
  auto id = json::as_i64(**id_field, "key_id");
  if (!id) return id.error();
  l.key_id = *id;
  auto prefix = string_field(*rec, 2);
  if (!prefix) return prefix.error();
  l.key_prefix = std::move(*prefix);
  auto account_field = rec->required(3);
  if (!account_field) return account_field.error();
  auto account = read_account_ref(**account_field);
  if (!account) return account.error();
  l.account = std::move(*account);
  return l;
}

nlohmann::ordered_json started_to_json(const Started& s) {
  ordered_json j = ordered_json::object();
  j["device_code"] = s.device_code;
  j["user_code"] = s.user_code;
  j["verification_url"] = s.verification_url;
  j["interval"] = s.interval;
  j["expires_in"] = s.expires_in;
  return j;
}

nlohmann::ordered_json link_event_to_json(const LinkEvent& e) {
  ordered_json j = ordered_json::object();
  j["status"] = e.status;
  // A missing detail is written as JSON null rather than left out, so the page always sees both
  // keys.
  j["detail"] = e.detail ? ordered_json(*e.detail) : ordered_json(nullptr);
  return j;
}

// Only a 200 is parsed as a link. A 200 whose body is not a Linked record is a failed poll
// carrying the decode error, not a pending one. For example, 400 with {"error":"slow_down"} gives
// slow_down, while 503 with an HTML page gives Server 503 with the page's first 300 characters.
PollOutcome classify_poll(unsigned status, std::string_view body) {
  using Kind = PollOutcome::Kind;
  if (status == 200) {
    auto linked = parse_linked(body);
    if (!linked) return PollOutcome::failed(decode_error());
    return {Kind::linked, std::move(*linked), std::nullopt};
  }
  // The body is decoded lossily first, so the error text kept below is valid UTF-8 even when the
  // body is not.
  std::string text = lossy_utf8(body);
  std::string code = error_code(text);
  if (code == "authorization_pending") return PollOutcome::of(Kind::pending);
  if (code == "slow_down") return PollOutcome::of(Kind::slow_down);
  if (code == "access_denied") return PollOutcome::of(Kind::denied);
  if (code == "expired_token") return PollOutcome::of(Kind::expired);
  if (code == "key_limit") return PollOutcome::of(Kind::key_limit);
  // Any code not listed above, the empty one included, ends here. Narrowing to 16 bits holds any
  // three-digit HTTP status.
  return PollOutcome::failed(
      ApiError::server(static_cast<std::uint16_t>(status), truncate_chars(text, kErrorBodyChars)));
}

// For example, an empty computer name gives "Computer", and a 70-character name gives its first
// 60.
std::string device_name(std::string_view computer_name) {
  std::string name = truncate_chars(computer_name, kDeviceNameChars);
  return name.empty() ? std::string("Computer") : name;
}

std::string device_start_body(std::string_view install_id, std::string_view name,
                              std::string_view os) {
  ordered_json j = ordered_json::object();
  j["install_id"] = install_id;
  j["device_name"] = name;
  j["os"] = os;
  j["app_version"] = kVersion;
  return compact(j);
}

asio::awaitable<ApiResult<Started>> start_device_link(http::Client client, Endpoints endpoints,
                                                      std::string install_id) {
  // The device name and OS are read from the platform at each start rather than passed in.
  std::string body =
      device_start_body(install_id, device_name(platform::computer_name()), platform::os_name());
  auto response = co_await client.send(json_post(endpoints.site + "/api/device/start", body));
  if (!response) co_return from_http_error(response.error());
  // A failing status goes through error_from_response, so 401 becomes Unauthorized and any other
  // failing status becomes Server with at most 300 characters of the body.
  if (response->status() < 200 || response->status() > 299) {
    co_return co_await error_from_response(std::move(*response));
  }
  auto text = co_await response->read_all();
  if (!text) co_return from_http_error(text.error());
  auto started = parse_started(*text);
  // A 2xx body that is not a Started record is reported as the decode error, which is of the
  // Network kind, not as a server error.
  if (!started) co_return decode_error();
  co_return std::move(*started);
}

asio::awaitable<PollOutcome> poll_device(http::Client client, Endpoints endpoints,
                                         std::string device_code) {
  ordered_json j = ordered_json::object();
  j["device_code"] = device_code;
  // The poll sends no credentials; the device code alone identifies the pending link.
  auto response = co_await client.send(json_post(endpoints.site + "/api/device/poll", compact(j)));
  if (!response) co_return PollOutcome::failed(from_http_error(response.error()));
  auto text = co_await response->read_all();
  if (!text) {
    // A link whose body cannot be read is a failed poll; any other answer is judged
    // by its code, which an unreadable body does not have.
    if (response->status() == 200) co_return PollOutcome::failed(from_http_error(text.error()));
    co_return classify_poll(response->status(), {});
  }
  co_return classify_poll(response->status(), *text);
}

asio::awaitable<ApiResult<void>> unlink_device(http::Client client, Endpoints endpoints,
                                               std::string api_key) {
  // The key travels only in the bearer header; the body is an empty JSON object.
  http::Request request = json_post(endpoints.site + "/api/device/unlink", "{}");
  request.headers.push_back(bearer_header(api_key));
  auto response = co_await client.send(std::move(request));
  if (!response) co_return from_http_error(response.error());
  unsigned status = response->status();
  // Any other status, including a 2xx other than 200, is turned into an error.
  if (status == 200 || status == 401) co_return ApiResult<void>{};
  co_return co_await error_from_response(std::move(*response));
}

}  // namespace corvane
