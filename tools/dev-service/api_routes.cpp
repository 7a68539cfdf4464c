// The API host (/v1): the model list, the streamed and whole answers of messages,
// responses and chat completions, and the echo route.

#include <ctime>

#include "impl.hpp"

namespace corvane::dev {

namespace {

// Whole seconds since the Unix epoch, used for the created and created_at fields.
int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Text of one delta: exactly `size` ASCII bytes, different for each event.
std::string delta_text(std::size_t index, std::size_t size) {
  // The start offset steps by 7 through the 45-byte phrase and wraps, so the text repeats every 45
  // events; index 1 with size 5 starts at offset 7 and gives "ck br". The phrase has no quote or
  // backslash, which EventTemplate relies on.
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

// Frames one server-sent event: an optional event line, one data line and a blank line that ends
// the event. An empty event name omits the event line, as the chat completion chunks need.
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
// The quotes are part of the mark because the sequence number is placed as a JSON string;
// replacing the quoted string leaves bare digits, so sequence_number comes out as a number.
// kTextMark sits inside an existing string, so the text lands between its quotes.
constexpr std::string_view kSeqMark = "\"@@SEQ@@\"";

// lits always has one more element than seq_slot. For "a@@DELTA@@b\"@@SEQ@@\"c", lits is
// {"a","b","c"} and seq_slot is {false,true}, and fill(d, 7) gives "a", then d, then "b7c".
struct EventTemplate {
  std::vector<std::string> lits;  // literal pieces around the marks
  std::vector<bool> seq_slot;     // for each mark: the sequence number (else the text)
  explicit EventTemplate(const std::string& text) {
    std::size_t pos = 0;
    for (;;) {
      auto t = text.find(kTextMark, pos), q = text.find(kSeqMark, pos);
      if (t == std::string::npos && q == std::string::npos) break;
      // If only one mark is found, the other is npos and compares greater, so the mark that was
      // found is chosen.
      bool seq = q < t;
      auto at = seq ? q : t;
      lits.push_back(text.substr(pos, at - pos));
      seq_slot.push_back(seq);
      pos = at + (seq ? kSeqMark.size() : kTextMark.size());
    }
    lits.push_back(text.substr(pos));
  }
  // seq is used only where the template holds a sequence mark; the messages and chat templates
  // have none, so their callers pass 0.
  std::string fill(const std::string& delta, uint64_t seq) const {
    std::string out = lits[0];
    for (std::size_t i = 0; i < seq_slot.size(); ++i) {
      out += seq_slot[i] ? std::to_string(seq) : delta;
      out += lits[i + 1];
    }
    return out;
  }
};

}  // namespace

// Every API error uses the shape {"error":{"message","type","code"}}.
Answer DevService::Impl::api_error(unsigned status, std::string_view type, std::string_view code,
                                   std::string_view message) {
  return json_answer(status,
                     json{{"error", json{{"message", message}, {"type", type}, {"code", code}}}});
}

// The key is checked before routing, so echo and unknown routes also answer 401 to a bad key. The
// models route takes only GET; every other route takes POST with a JSON object body. model, stream
// and include_usage are read only when they have the expected type, and otherwise keep their
// defaults.
Answer DevService::Impl::api_answer(Route route, const RecordedRequest& rec) {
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
    if (auto u = it->find("include_usage"); u != it->end() && u->is_boolean()) usage_in_stream = *u;
  StreamConfig sc;
  uint64_t seq;
  {
    // The stream config and the answer number are read under one lock, so each answer gets a
    // distinct id suffix.
    std::lock_guard lk(mu);
    sc = cfg.stream;
    seq = ++answer_seq;
  }
  // Input tokens are estimated at four body bytes each, with a minimum of one: a 10-byte body
  // gives 2 and a 3-byte body gives 1. Output tokens count one per delta event.
  uint64_t in_tokens = std::max<uint64_t>(1, rec.body.size() / 4);
  uint64_t out_tokens = sc.events;
  std::string full;
  // The full text joins the same deltas the stream sends, so whole and streamed answers agree;
  // zero events gives an empty string.
  for (std::size_t i = 0; i < sc.events; ++i) full += delta_text(i, sc.event_bytes);
  std::string id = std::to_string(seq);
  if (route == Route::messages) return messages(model, stream, sc, full, id, in_tokens, out_tokens);
  if (route == Route::responses)
    return responses(model, stream, sc, full, id, in_tokens, out_tokens);
  // Every remaining route is answered in the chat completion format.
  return chat(model, stream, sc, full, id, in_tokens, out_tokens, usage_in_stream);
}

Answer DevService::Impl::echo(const RecordedRequest& rec) {
  json headers = json::array();
  for (const auto& h : rec.headers) headers.push_back(json{{"name", h.name}, {"value", h.value}});
  return json_answer(200, json{{"method", rec.method},
                               {"target", rec.target},
                               {"headers", std::move(headers)},
                               {"body", rec.body},
                               {"body_bytes", rec.body.size()}});
}

// The catalogue text is copied under mu and parsed outside the lock. A catalogue that cannot be
// parsed, or has the wrong shape, yields an empty list rather than an error. Entries without a
// string slug are skipped, name defaults to the slug, and owner defaults to "corvane".
Answer DevService::Impl::models_list() {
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
  // first_id and last_id appear only when the list has at least one model.
  if (!data.empty()) {
    out["first_id"] = data.front()["id"];
    out["last_id"] = data.back()["id"];
  }
  return json_answer(200, out);
}

// Sets the event count and delay from the stream config; the callers add the body, the prefix
// events, the delta callback and the suffix events.
Answer DevService::Impl::sse_answer(const StreamConfig& sc) {
  Answer a;
  a.streamed = true;
  a.content_type = "text/event-stream";
  a.deltas = sc.events;
  a.delay = sc.delay;
  return a;
}

Answer DevService::Impl::messages(const std::string& model, bool stream, const StreamConfig& sc,
                                  const std::string& full, const std::string& id,
                                  uint64_t in_tokens, uint64_t out_tokens) {
  // The whole message is built once; it is the non-streamed reply and, when streaming, its
  // serialised form is kept in the body.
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
  // The start event carries the message with no content, a null stop_reason and one output token;
  // the real output count arrives in message_delta.
  json start_msg = whole;
  start_msg["content"] = json::array();
  start_msg["stop_reason"] = nullptr;
  start_msg["usage"]["output_tokens"] = 1;
  a.prefix.push_back(sse("message_start", json{{"type", "message_start"}, {"message", start_msg}}));
  a.prefix.push_back(
      sse("content_block_start", json{{"type", "content_block_start"},
                                      {"index", 0},
                                      {"content_block", json{{"type", "text"}, {"text", ""}}}}));
  a.prefix.push_back(sse("ping", json{{"type", "ping"}}));
  std::size_t size = sc.event_bytes;
  // The template is built once per answer and held by a shared_ptr, so every copy of the delta
  // callback uses the same parsed pieces.
  auto tpl = std::make_shared<EventTemplate>(sse(
      "content_block_delta", json{{"type", "content_block_delta"},
                                  {"index", 0},
                                  {"delta", json{{"type", "text_delta"}, {"text", kTextMark}}}}));
  a.delta = [size, tpl](std::size_t i) { return tpl->fill(delta_text(i, size), 0); };
  // The block is closed first, then message_delta carries the final output token count, then
  // message_stop ends the stream.
  a.suffix.push_back(sse("content_block_stop", json{{"type", "content_block_stop"}, {"index", 0}}));
  a.suffix.push_back(sse("message_delta", json{{"type", "message_delta"},
                                               {"delta", json{{"stop_reason", "end_turn"},
                                                              {"stop_sequence", nullptr}}},
                                               {"usage", json{{"output_tokens", out_tokens}}}}));
  a.suffix.push_back(sse("message_stop", json{{"type", "message_stop"}}));
  return a;
}

Answer DevService::Impl::responses(const std::string& model, bool stream, const StreamConfig& sc,
                                   const std::string& full, const std::string& id,
                                   uint64_t in_tokens, uint64_t out_tokens) {
  std::string resp_id = "resp_dev_" + id, item_id = "msg_dev_" + id;
  int64_t now = unix_now();
  // total_tokens is the sum of input and output, so 3 input and 10 output tokens give 13.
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
  // Usage is filled in only on the completed response; the in-progress snapshots carry null.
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
  // The event name repeats the type, and the extra fields are merged after type and
  // sequence_number.
  auto ev = [](std::string_view type, uint64_t seq, json fields) {
    json j{{"type", type}, {"sequence_number", seq}};
    for (auto& [k, v] : fields.items()) j[k] = v;
    return sse(type, j);
  };
  // The prefix events use numbers 0 to 3, delta i uses first + i, and the suffix continues after
  // that; with 5 events the deltas are 4 to 8 and the suffix is 9 to 12.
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
  // The mark is stored without its quotes, because serialising adds them back and yields exactly
  // kSeqMark for the template to find.
  json dj{{"type", "response.output_text.delta"},
          {"sequence_number", kSeqMark.substr(1, kSeqMark.size() - 2)},
          {"item_id", item_id},
          {"output_index", 0},
          {"content_index", 0},
          {"delta", kTextMark}};
  auto tpl = std::make_shared<EventTemplate>(sse("response.output_text.delta", dj));
  a.delta = [tpl, size, first](std::size_t i) { return tpl->fill(delta_text(i, size), first + i); };
  // The deltas are produced later by the callback, so the counter skips past their numbers here
  // before the suffix events are numbered.
  seq += sc.events;
  a.suffix.push_back(
      ev("response.output_text.done", seq++,
         json{{"item_id", item_id}, {"output_index", 0}, {"content_index", 0}, {"text", full}}));
  a.suffix.push_back(ev(
      "response.content_part.done", seq++,
      json{{"item_id", item_id}, {"output_index", 0}, {"content_index", 0}, {"part", part(full)}}));
  a.suffix.push_back(
      ev("response.output_item.done", seq++,
         json{{"output_index", 0}, {"item", item("completed", json::array({part(full)}))}}));
  // The final event carries the same completed response that a non-streamed request returns.
  a.suffix.push_back(ev("response.completed", seq++, json{{"response", whole}}));
  return a;
}

Answer DevService::Impl::chat(const std::string& model, bool stream, const StreamConfig& sc,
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
  // Every chunk repeats the same id, created time and model, and differs only in its delta and
  // finish_reason.
  auto chunk = [chat_id, now, model](json delta, json finish) {
    return json{{"id", chat_id},
                {"object", "chat.completion.chunk"},
                {"created", now},
                {"model", model},
                {"choices", json::array({json{{"index", 0},
                                              {"delta", std::move(delta)},
                                              {"finish_reason", std::move(finish)}}})}};
  };
  // The first chunk names the assistant role with empty content; chat events have no event line.
  a.prefix.push_back(sse("", chunk(json{{"role", "assistant"}, {"content", ""}}, nullptr)));
  std::size_t size = sc.event_bytes;
  auto tpl = std::make_shared<EventTemplate>(sse("", chunk(json{{"content", kTextMark}}, nullptr)));
  a.delta = [tpl, size](std::size_t i) { return tpl->fill(delta_text(i, size), 0); };
  // A stop chunk with an empty delta ends the choice. With include_usage, one more chunk with no
  // choices carries the usage, and the literal [DONE] line, which is not JSON, closes the stream.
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

}  // namespace corvane::dev
