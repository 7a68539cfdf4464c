/*
 * Turns the State record into the text of state.json and back, and reads, writes or creates that
 * file in a data folder. Writing builds an ordered_json, so keys come out in the order they are
 * set, with every key present. Reading opens each level through json::Record, which gives the
 * fields by position, then converts each field with the typed json helpers, returning the first
 * error unchanged. load_or_create_state ties read_state, first_run_state and save_state together.
 */
#include "state/state.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "shared/json_record.hpp"

namespace corvane {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

fs::path state_path(const fs::path& data_dir) {
  return data_dir / "state.json";
}

namespace {

// An absent optional becomes JSON null rather than a missing key, so the written file always
// carries every key.
ordered_json opt(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

ordered_json to_json(const Connection& c) {
  ordered_json j = ordered_json::object();
  j["tool"] = c.tool;
  j["model"] = c.model;
  j["small_model"] = c.small_model;
  // The backup object is written only when the connection has one; otherwise the key still
  // appears, as null.
  if (c.backup) {
    ordered_json b = ordered_json::object();
    b["tool"] = c.backup->tool;
    b["files"] = ordered_json::array();
    for (const auto& f : c.backup->files) {
      ordered_json fj = ordered_json::object();
      fj["path"] = f.path;
      // A file with no copy is written as null, and read_file_entry reads it back through
      // as_optional_string.
      fj["backup"] = opt(f.backup);
      b["files"].push_back(std::move(fj));
    }
    j["backup"] = std::move(b);
  } else {
    j["backup"] = nullptr;
  }
  return j;
}

Result<BackedUpFile> read_file_entry(const json::Value& v) {
  auto r = json::Record::open(v, "struct BackedUpFile with 2 elements", {"path", "backup"}, 2);
  if (!r) return r.error();
  BackedUpFile f;
  auto path = r->required(0);
  if (!path) return path.error();
  auto p = json::as_string(**path, "path");
  if (!p) return p.error();
  f.path = std::move(*p);
  auto b = json::as_optional_string(r->get(1), "backup");
  if (!b) return b.error();
  f.backup = std::move(*b);
  return f;
}

Result<Backup> read_backup(const json::Value& v) {
  auto r = json::Record::open(v, "struct Backup with 2 elements", {"tool", "files"}, 2);
  if (!r) return r.error();
  Backup b;
  auto tool = r->required(0);
  if (!tool) return tool.error();
  auto t = json::as_string(**tool, "tool");
  if (!t) return t.error();
  b.tool = std::move(*t);
  auto files = r->required(1);
  if (!files) return files.error();
  auto arr = json::as_array(**files, "files");
  if (!arr) return arr.error();
  for (const auto& e : **arr) {
    auto f = read_file_entry(e);
    if (!f) return f.error();
    b.files.push_back(std::move(*f));
  }
  return b;
}

Result<Connection> read_connection(const json::Value& v) {
  auto r = json::Record::open(v, "struct Connection with 4 elements",
                              {"tool", "model", "small_model", "backup"}, 2);
  if (!r) return r.error();
  Connection c;
  // Indices 0 and 1 are tool and model, both required strings. field_name(i) gives the key for the
  // error message, and the conditional picks which member receives the text.
  for (std::size_t i : {0u, 1u}) {
    auto f = r->required(i);
    if (!f) return f.error();
    auto s = json::as_string(**f, r->field_name(i));
    if (!s) return s.error();
    (i == 0 ? c.tool : c.model) = std::move(*s);
  }
  // When small_model is missing, the member stays an empty string.
  if (const json::Value* sm = r->get(2)) {
    auto s = json::as_string(*sm, "small_model");
    if (!s) return s.error();
    c.small_model = std::move(*s);
  }
  // A missing backup and a null one both leave the connection without a backup, matching what
  // to_json writes when there is none.
  if (const json::Value* b = r->get(3); b && !b->is_null()) {
    auto backup = read_backup(*b);
    if (!backup) return backup.error();
    c.backup = std::move(*backup);
  }
  return c;
}

}  // namespace

std::string state_to_json(const State& s) {
  ordered_json j = ordered_json::object();
  j["install_id"] = s.install_id;
  j["local_token"] = s.local_token;
  j["relay_port"] = s.relay_port;
  j["lang"] = opt(s.lang);
  j["email_masked"] = opt(s.email_masked);
  // A State without a connection writes "connection": null, which parse_state reads back as none.
  j["connection"] = s.connection ? to_json(*s.connection) : ordered_json(nullptr);
  // Every text in a State is valid UTF-8 (read from JSON or made here), so the
  // replacing handler never actually replaces anything.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<State> parse_state(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  auto r = json::Record::open(
      *doc, "struct State with 6 elements",
      {"install_id", "local_token", "relay_port", "lang", "email_masked", "connection"}, 3);
  if (!r) return r.error();
  State s;
  // Same pattern as in read_connection: index 0 fills install_id and index 1 fills local_token.
  for (std::size_t i : {0u, 1u}) {
    auto f = r->required(i);
    if (!f) return f.error();
    auto str = json::as_string(**f, r->field_name(i));
    if (!str) return str.error();
    (i == 0 ? s.install_id : s.local_token) = std::move(*str);
  }
  auto port = r->required(2);
  if (!port) return port.error();
  // The port must convert to a 16-bit unsigned value through as_u16, or parsing fails with its
  // error.
  auto p = json::as_u16(**port, "relay_port");
  if (!p) return p.error();
  s.relay_port = *p;
  auto lang = json::as_optional_string(r->get(3), "lang");
  if (!lang) return lang.error();
  s.lang = std::move(*lang);
  auto email = json::as_optional_string(r->get(4), "email_masked");
  if (!email) return email.error();
  s.email_masked = std::move(*email);
  // Missing or null both leave the connection empty.
  if (const json::Value* c = r->get(5); c && !c->is_null()) {
    auto conn = read_connection(*c);
    if (!conn) return conn.error();
    s.connection = std::move(*conn);
  }
  return s;
}

Result<State> read_state(const fs::path& data_dir) {
  // Binary mode keeps the bytes as stored, with no line-ending translation before parsing.
  std::ifstream in(state_path(data_dir), std::ios::binary);
  if (!in) return make_error(ErrorKind::io, "state file cannot be read");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Hitting end of file is not an error; only bad() after the read means the stream failed
  // partway.
  if (in.bad()) return make_error(ErrorKind::io, "state file cannot be read");
  return parse_state(text);
}

Result<void> save_state(const State& state, const fs::path& data_dir) {
  // The file holds the local token: for the current user alone, like its folder
  // when this write is the one that makes it.
  return write_atomic(state_path(data_dir), state_to_json(state), FileAccess::owner_only);
}

State first_run_state() {
  State s;
  s.install_id = new_install_id();
  s.local_token = new_local_token();
  s.relay_port = kDefaultRelayPort;
  return s;
}

Result<State> load_or_create_state(const fs::path& data_dir) {
  // Any error from read_state leads to a fresh record, a missing file or one that does not parse
  // included. The fresh record replaces whatever is on disk.
  if (auto s = read_state(data_dir)) return s;
  State fresh = first_run_state();
  auto saved = save_state(fresh, data_dir);
  // The fresh record is returned only once it is saved, so the next run reads the same install id
  // and token.
  if (!saved) return saved.error();
  return fresh;
}

}  // namespace corvane
