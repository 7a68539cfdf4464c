/*
 * Tests the persisted State record: first-run creation in load_or_create_state, the exact text
 * state_to_json writes, and which inputs parse_state accepts. Writing is compared against literal
 * text with a fixed key order, a two-space indent and null for absent optional fields. Reading
 * accepts both an object form and a positional array form. A stored file that fails to parse is
 * replaced by a fresh first-run record, but failing to write that first file is an error.
 */
#include "state/state.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "test_support.hpp"

namespace corvane {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(StateFile, FirstRunLayout) {
  TempDir dir;
  auto s = load_or_create_state(dir.path());
  ASSERT_TRUE(s);
  const std::string text = read_file(dir / "state.json");
  // The pattern pins key order and spacing: install_id is 32 lowercase hex digits, local_token is
  // "crv-" plus 48 hex digits, relay_port starts at 47821, and the three optional fields are null
  // on a first run.
  const std::regex layout(
      "\\{\n"
      "  \"install_id\": \"[0-9a-f]{32}\",\n"
      "  \"local_token\": \"crv-[0-9a-f]{48}\",\n"
      "  \"relay_port\": 47821,\n"
      "  \"lang\": null,\n"
      "  \"email_masked\": null,\n"
      "  \"connection\": null\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  // Reading it again gives the same record.
  auto again = load_or_create_state(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s);
}

TEST(StateFile, FullLayoutWithBackup) {
  State s;
  s.install_id = "id";
  s.local_token = "tok";
  s.relay_port = 5;
  s.lang = "fa";
  s.email_masked = "a***@\xd8\xb3.ir";
  // Values chosen to exercise the writer: a quote in the model, backslashes in a Windows-style
  // path, non-ASCII bytes copied as they stand, an empty small_model, and one file entry whose
  // backup is null.
  s.connection = Connection{"codex", "m\"1", "",
                            Backup{"codex", {{"C:\\x\\a.toml", std::nullopt}, {"/b", "/b.bak"}}}};
  const std::string expected =
      "{\n"
      "  \"install_id\": \"id\",\n"
      "  \"local_token\": \"tok\",\n"
      "  \"relay_port\": 5,\n"
      "  \"lang\": \"fa\",\n"
      "  \"email_masked\": \"a***@\xd8\xb3.ir\",\n"
      "  \"connection\": {\n"
      "    \"tool\": \"codex\",\n"
      "    \"model\": \"m\\\"1\",\n"
      "    \"small_model\": \"\",\n"
      "    \"backup\": {\n"
      "      \"tool\": \"codex\",\n"
      "      \"files\": [\n"
      "        {\n"
      "          \"path\": \"C:\\\\x\\\\a.toml\",\n"
      "          \"backup\": null\n"
      "        },\n"
      "        {\n"
      "          \"path\": \"/b\",\n"
      "          \"backup\": \"/b.bak\"\n"
      "        }\n"
      "      ]\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(state_to_json(s), expected);
  // Round trip: parsing the written text must give back a State equal to the one written.
  auto back = parse_state(expected);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);

  // An empty files list is written on one line as "[]" and not as an opened and closed block.
  s.connection->backup->files.clear();
  EXPECT_NE(state_to_json(s).find("\"files\": []\n"), std::string::npos);
}

// Array form is positional: the first three elements (install_id, local_token, relay_port) are
// enough, six are accepted and seven rejected. Ports 70000 and -1 fail, and so do duplicate keys,
// a leading byte-order mark, trailing text, and a backup without files. Unknown object keys and a
// missing small_model are accepted.
TEST(StateFile, ReaderCases) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"array form of three", R"(["a","b",5])", true},
      {"unknown key", R"({"install_id":"a","local_token":"b","relay_port":1,"x":[{}]})", true},
      {"no small_model",
       R"({"install_id":"a","local_token":"b","relay_port":1,"connection":{"tool":"t","model":"m"}})",
       true},
      {"connection as array", R"(["a","b",1,null,null,["t","m"]])", true},
      {"file entry with path alone",
       R"(["a","b",1,null,null,["t","m","s",{"tool":"t","files":[{"path":"p"}]}]])", true},
      {"file entry as array of one", R"(["a","b",1,null,null,["t","m","s",["t",[["p"]]]]])", false},
      {"no relay_port", R"({"install_id":"a","local_token":"b"})", false},
      {"port 70000", R"(["a","b",70000])", false},
      {"port -1", R"(["a","b",-1])", false},
      {"tool null", R"(["a","b",1,null,null,{"tool":null,"model":"m"}])", false},
      {"byte-order mark", "\xEF\xBB\xBF[\"a\",\"b\",1]", false},
      {"trailing text", R"(["a","b",1] x)", false},
      {"seven elements", R"(["a","b",1,null,null,null,null])", false},
      {"duplicate key", R"({"install_id":"a","install_id":"a","local_token":"b","relay_port":1})",
       false},
      {"backup without files", R"(["a","b",1,null,null,["t","m","s",{"tool":"t"}]])", false},
      {"not JSON", "hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_state(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message);
  }
  // With only three elements, connection stays empty.
  auto three = parse_state(R"(["a","b",5])");
  EXPECT_EQ(three->install_id, "a");
  EXPECT_EQ(three->relay_port, 5);
  EXPECT_FALSE(three->connection);
}

// relay_port 70000 makes the stored file invalid, so a new record with a new id and the default
// port is created and written over it.
TEST(StateFile, InvalidFileIsReplacedByAFirstRun) {
  TempDir dir;
  write_file(dir / "state.json", R"({"install_id":"old","local_token":"old","relay_port":70000})");
  auto s = load_or_create_state(dir.path());
  ASSERT_TRUE(s);
  EXPECT_NE(s->install_id, "old");
  EXPECT_EQ(s->relay_port, 47821);
  EXPECT_EQ(read_file(dir / "state.json"), state_to_json(*s));
}

// Loading drops the unknown "junk" key and saving writes the missing small_model as an empty
// string, so a reread file holds only known keys.
TEST(StateFile, MissingSmallModelIsWrittenBackEmpty) {
  TempDir dir;
  write_file(dir / "state.json", R"({"install_id":"a","local_token":"b","relay_port":1,"junk":1,)"
                                 R"("connection":{"tool":"t","model":"m"}})");
  auto s = load_or_create_state(dir.path());
  ASSERT_TRUE(s);
  ASSERT_TRUE(save_state(*s, dir.path()));
  const std::string text = read_file(dir / "state.json");
  EXPECT_NE(text.find("\"small_model\": \"\""), std::string::npos);
  EXPECT_EQ(text.find("junk"), std::string::npos);
}

// A file stands where the data folder would be, so the first save cannot happen and
// load_or_create_state must fail instead of returning an unsaved record.
TEST(StateFile, FailedFirstSaveIsAnError) {
  TempDir dir;
  write_file(dir / "blocker", "a file where the data folder should be");
  EXPECT_FALSE(load_or_create_state(dir / "blocker"));
}

}  // namespace
}  // namespace corvane
