/*
 * Tests TomlDocument. It parses TOML text into top-level items kept as their original bytes,
 * copies chosen items into another document, sets values and table keys, and renders the result.
 * Most tests build an output document with copy_item from a source, may call set or set_in_table
 * on it, then render it and compare the text. Where meaning matters, they reparse the output with
 * toml++ through must_parse to check that the text is valid and matches the source. fixture reads
 * sample configuration files from the test fixture folder.
 */
#include "shared/toml_doc.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <filesystem>

#include "test_support.hpp"

namespace corvane {
namespace {

std::string fixture(const std::string& name) {
  return testing::read_file(std::filesystem::path(CORVANE_TEST_FIXTURES) / "codex" / name);
}

// toml++'s reading of a text; fails the test when it is not valid TOML.
toml::table must_parse(const std::string& text) {
#if TOML_EXCEPTIONS
  // toml++ reports errors either by exception or by a result object, depending on TOML_EXCEPTIONS,
  // so both forms are handled. On failure an empty table is returned, so the caller's comparison
  // fails as well.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "not valid TOML: " << e.description() << "\n" << text;
    return {};
  }
#else
  auto r = toml::parse(text);
  if (!r) {
    ADD_FAILURE() << "not valid TOML: " << r.error().description() << "\n" << text;
    return {};
  }
  return std::move(r).table();
#endif
}

// On failure the error is recorded and an empty document is returned, so later checks still run on
// something usable.
TomlDocument doc_of(const std::string& text) {
  auto r = TomlDocument::parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : TomlDocument{};
}

TEST(TomlDoc, RejectsWhatIsNotToml) {
  const std::string_view cases[] = {
      "a = \n",
      "[tui\nx = 1\n",
      "a = 1\na = 2\n",
      "[t]\n[t]\n",
      "a = \"\xff\"\n",
      "features = { x = 1 }\n[features.y]\n",
      "a = \"\"\"never closed\n",
      // Letters outside strings and comments, and a NUL in a table header.
      "mod\xC3\xA8le = 1\n",
      "\xC3\xA9",
      std::string_view("[\0features]\n", 12),
      "[+features]\n",
  };
  // Each case must fail with ErrorKind::parse. The cases cover duplicate keys and tables, a table
  // defined again after an inline one, unterminated strings, invalid UTF-8, and header characters
  // that are not a bare key.
  for (std::string_view text : cases) {
    SCOPED_TRACE(std::string(text));
    auto r = TomlDocument::parse(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::parse);
  }
  EXPECT_FALSE(TomlDocument::parse(fixture("invalid.toml")).has_value());
  // An empty text, or one holding only comments, is a valid empty document.
  EXPECT_TRUE(TomlDocument::parse("").has_value());
  EXPECT_TRUE(TomlDocument::parse("# only a comment\n\n").has_value());
}

// Letters beyond ASCII stand in strings and comments of every kind, and keep
// their keys apart; toml++ judges such a document without meeting them.
TEST(TomlDoc, LettersBeyondAsciiInStringsAndComments) {
  const std::string text =
      "# caf\xC3\xA9 \xF0\x9F\x98\x80\n"
      "a = \"\xC3\xA9\\t\" # \xD0\xB4\n"
      "b = '\xC3\xA9\\ \"q\"'\n"
      "c = \"\"\"x \\\n   \xC3\xA9\xC2\xA0\"\"\"\n"
      "d = '''\n\xD0\xB4 it's ''\"\"\"'''\n"
      "'\xC3\xA9' = 1\n"
      "\"\xC3\xA8\" = 2\n"
      "[\"\xD0\xB4\".'\xD0\xB5']\n"
      "x = 1\n";
  TomlDocument doc = doc_of(text);
  for (const char* key : {"a", "b", "c", "d", "\xC3\xA9", "\xC3\xA8", "\xD0\xB4"}) {
    SCOPED_TRACE(key);
    // contains finds keys written bare, basic-quoted, literal-quoted and as the first part of a
    // quoted table header.
    EXPECT_TRUE(doc.contains(key));
  }
  TomlDocument out;
  // A multi-line basic string with a line-ending backslash must render unchanged, not reformatted.
  ASSERT_TRUE(out.copy_item(doc, "c"));
  EXPECT_EQ(out.render(), "c = \"\"\"x \\\n   \xC3\xA9\xC2\xA0\"\"\"\n");
  // The same key written twice, once as a literal and once through an escape.
  EXPECT_FALSE(TomlDocument::parse("'\xC3\xA9' = 1\n\"\\u00E9\" = 2\n").has_value());
  // Outside strings and comments, and after a backslash, they are not TOML.
  for (const char* bad : {"a = 1\xC3\xA9\n", "a = \"\\\xC3\xA9\"\n", "a = tru\xC3\xA9\n",
                          "[t\xC3\xA9]\n", "a = \xC2\xA0 1\n", "a = ''\"x\"\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TomlDocument::parse(bad).has_value());
  }
}

TEST(TomlDoc, KindsOfTopLevelItems) {
  TomlDocument doc = doc_of(
      "a = 1\n"
      "b = { x = 1 }\n"
      "c.x = 1\n"
      "arr = [1, 2]\n"
      "\"quoted key\" = true\n"
      "[t]\n"
      "[u.sub]\n"
      "[[aot]]\n"
      "[[aot]]\n"
      "[c.y]\n");
  struct Case {
    const char* key;
    std::optional<TomlItemKind> kind;
  } cases[] = {
      {"a", TomlItemKind::value},
      {"b", TomlItemKind::inline_table},
      {"c", TomlItemKind::dotted_table},
      {"arr", TomlItemKind::value},
      {"quoted key", TomlItemKind::value},
      {"t", TomlItemKind::table},
      {"u", TomlItemKind::table},
      {"aot", TomlItemKind::array_of_tables},
      {"sub", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // kind reports top-level items only. Dotted keys make c a dotted_table, [u.sub] makes u a
    // table, and names that appear only below the top level give nullopt.
    EXPECT_EQ(doc.kind(c.key), c.kind);
  }
  // is_table holds for standard and dotted tables but not for inline tables or arrays of tables.
  EXPECT_TRUE(doc.is_table("c"));
  EXPECT_TRUE(doc.is_table("u"));
  EXPECT_FALSE(doc.is_table("b"));
  EXPECT_FALSE(doc.is_table("aot"));
}

// Copying every item of a document, even in reverse order, gives a document that
// means the same: the pieces carry everything they need.
TEST(TomlDoc, CopiedItemsMeanWhatTheyMeant) {
  const char* names[] = {"full.toml",      "features_inline.toml",     "features_dotted.toml",
                         "multiline.toml", "crlf_no_final_break.toml", "own_provider.toml"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string text = fixture(name);
    toml::table original = must_parse(text);
    TomlDocument src = doc_of(text);
    std::vector<std::string> keys;
    // The keys come from toml++'s table, so they are the top-level names. Copying them in reverse
    // shows that no item depends on an item copied before it.
    for (auto&& [k, v] : original) keys.emplace_back(k.str());
    TomlDocument out;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) ASSERT_TRUE(out.copy_item(src, *it));
    std::string rendered = out.render();
    // Equality of toml++ tables compares meaning, so differences in layout do not fail this check.
    EXPECT_EQ(must_parse(rendered), original) << rendered;
  }
}

TEST(TomlDoc, CopiesItemsByteForByte) {
  TomlDocument src = doc_of(fixture("full.toml"));
  TomlDocument out;
  for (const char* key : {"features", "tui", "projects", "tools", "sandbox_mode", "history",
                          "model_reasoning_effort", "sandbox_workspace_write"}) {
    ASSERT_TRUE(out.copy_item(src, key)) << key;
  }
  // An absent key makes copy_item return false and adds nothing to out.
  EXPECT_FALSE(out.copy_item(src, "no_such_key"));
  std::string r = out.render();
  const char* pieces[] = {
      // a trailing comment stays on its line, a comment above a value goes with it
      "sandbox_mode = \"workspace-write\"   # keep edits inside the workspace\n",
      "# Summaries help me follow along\nmodel_reasoning_effort = \"high\"\n",
      "tools = { web_search = true, view_image = false } # inline on purpose\n",
      // a table keeps its comments, also the one at its end
      "# Terminal UI\n[tui]\n# Ping me when a turn ends\n"
      "notifications = [\"agent-turn-complete\", \"approval-requested\"]\n# animations = false\n",
      "[sandbox_workspace_write]\nnetwork_access = false\nwritable_roots = [\n"
      "  \"/home/me/scratch\",   # temp work\n  \"/home/me/.cache/pip\",\n]\n",
      // every sub-table of an implicit table, with its quoted keys
      "[projects.\"/home/me/work/api\"]\ntrust_level = \"trusted\"\n",
      "[projects.'/home/me/work/odd.name [v2]']\ntrust_level = \"untrusted\"\n",
      "[features]\nweb_search_request = true\ndaemon_auto_start = true   # start the app server "
      "on login\nunified_exec = false\n",
      "[history]\npersistence = \"save-all\"\nmax_bytes = 1048576\n",
  };
  for (const char* p : pieces) EXPECT_NE(r.find(p), std::string::npos) << p << "\n---\n" << r;
  // Nothing that was not chosen, not even the file's opening comments.
  for (const char* absent :
       {"Personal settings", "azure", "docs-secret-value", "profiles", "model =", "notify"}) {
    EXPECT_EQ(r.find(absent), std::string::npos) << absent;
  }
  // Values first, tables after, each group in the order the items were put in.
  EXPECT_LT(r.find("sandbox_mode"), r.find("[features]"));
  EXPECT_LT(r.find("model_reasoning_effort"), r.find("[features]"));
  EXPECT_LT(r.find("tools ="), r.find("[features]"));
  EXPECT_LT(r.find("[features]"), r.find("[tui]"));
  EXPECT_LT(r.find("[tui]"), r.find("[projects."));
  EXPECT_LT(r.find("[projects."), r.find("[history]"));
  // Reparsing confirms that the joined pieces form valid TOML.
  must_parse(r);
}

TEST(TomlDoc, StringsThatLookLikeTomlStayInsideTheirValue) {
  TomlDocument src = doc_of(fixture("multiline.toml"));
  TomlDocument out;
  ASSERT_TRUE(out.copy_item(src, "developer_instructions"));
  ASSERT_TRUE(out.copy_item(src, "tools"));
  ASSERT_TRUE(out.copy_item(src, "file_opener"));
  // The [tui] and model lines inside the multi-line string are string content, so the source has
  // no model key and its tui is a real table.
  EXPECT_FALSE(src.contains("model"));
  EXPECT_EQ(src.kind("tui"), TomlItemKind::table);
  std::string r = out.render();
  EXPECT_NE(r.find("developer_instructions = \"\"\"\nAlways run the tests.\n[tui]\nmodel = \"not a "
                   "key\"\n\"\"\"\"\"\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("[[tools.custom]]\nname = \"lint\"\ncommand = '''\nmake lint # not a "
                   "comment\n'''\n\n[[tools.custom]]\nname = \"fmt\"\n"),
            std::string::npos)
      << r;
  toml::table t = must_parse(r);
  // The two [[tools.custom]] entries come back as one array of two tables, and the [tui] text
  // inside the string adds no table.
  EXPECT_EQ(t["tools"]["custom"].as_array()->size(), 2u);
  EXPECT_FALSE(t.contains("tui"));
}

TEST(TomlDoc, KeepsCrLfAndEndsTheLastLine) {
  TomlDocument src = doc_of(fixture("crlf_no_final_break.toml"));
  TomlDocument out;
  out.copy_item(src, "features");
  out.copy_item(src, "tui");
  out.set("approval_policy", std::string("never"));
  std::string r = out.render();
  // Copied headers keep their CRLF endings and a set value uses LF. The output ends with a line
  // break even though the source's last line had none.
  EXPECT_EQ(r,
            "approval_policy = \"never\"\n\n[features]\r\nweb_search_request = true\n\n"
            "[tui]\r\nnotifications = true # crlf\r\n");
  must_parse(r);
}

TEST(TomlDoc, ImplicitTableWritesOnlyDottedHeaders) {
  TomlDocument doc;
  doc.set("model", std::string("gpt-5"));
  TomlTable providers;
  // implicit marks a table that gets no header of its own; only the dotted headers of its
  // sub-tables are written.
  providers.implicit = true;
  TomlTable& p = providers.table("corvane");
  p.set("name", std::string("Corvane Connect"));
  p.set("base_url", std::string("http://127.0.0.1:1/v1"));
  doc.set("model_providers", providers);
  TomlTable features;
  // An empty table that is set first and then filled by set_in_table renders with its own header.
  doc.set("features", features);
  doc.set_in_table("features", "daemon_auto_start", false);
  EXPECT_EQ(doc.render(),
            "model = \"gpt-5\"\n\n[model_providers.corvane]\nname = \"Corvane Connect\"\n"
            "base_url = \"http://127.0.0.1:1/v1\"\n\n[features]\ndaemon_auto_start = false\n");
}

// Setting a key inside a copied table, for each way a user can have written it.
TEST(TomlDoc, SetInTableReplacesEveryDefinition) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  } cases[] = {
      {"replaced in place, comment of the old line dropped",
       "[features]\nweb = true\ndaemon_auto_start = true # on\nexec = false\n",
       "[features]\nweb = true\ndaemon_auto_start = false\nexec = false\n"},
      {"appended after the last key, before trailing comments",
       "[features]\nweb = true\n# exec = true\n",
       "[features]\nweb = true\ndaemon_auto_start = "
       "false\n# exec = true\n"},
      {"quoted spelling", "[features]\n\"daemon_auto_start\" = true\n",
       "[features]\ndaemon_auto_start = false\n"},
      {"a sub-table of that name",
       "[features]\nweb = true\n\n[features.daemon_auto_start]\nx = 1\n",
       "[features]\nweb = true\ndaemon_auto_start = false\n"},
      {"dotted keys below it", "[features]\ndaemon_auto_start.x = 1\ndaemon_auto_start.y = 2\n",
       "[features]\ndaemon_auto_start = false\n"},
      {"a table with no section of its own gets one in front", "[features.extra]\nx = 1\n",
       "[features]\ndaemon_auto_start = false\n\n[features.extra]\nx = 1\n"},
      {"dotted keys stay dotted keys", "features.web = true\nfeatures.daemon_auto_start = true\n",
       "features.web = true\nfeatures.daemon_auto_start = false\n"},
      {"dotted keys get one more", "features.web = true # mine\n",
       "features.web = true # mine\nfeatures.daemon_auto_start = false\n"},
      {"last line without a line break", "[features]\nweb = true",
       "[features]\nweb = true\ndaemon_auto_start = false\n"},
  };
  // Each case copies features, sets daemon_auto_start to false, and checks both the exact text and
  // that toml++ reads false. So no earlier definition of the key may survive to clash with the new
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TomlDocument src = doc_of(c.input);
    TomlDocument out;
    ASSERT_TRUE(out.copy_item(src, "features"));
    out.set_in_table("features", "daemon_auto_start", false);
    std::string r = out.render();
    EXPECT_EQ(r, c.expected);
    toml::table t = must_parse(r);
    EXPECT_EQ(t["features"]["daemon_auto_start"].value<bool>(), false);
  }
}

TEST(TomlDoc, SetReplacesAnItemInPlace) {
  TomlDocument src = doc_of("features = { daemon_auto_start = true }\n[tui]\nx = 1\n");
  TomlDocument out;
  out.copy_item(src, "features");
  out.copy_item(src, "tui");
  out.set_in_table("features", "daemon_auto_start", false);  // not a table: nothing happens
  EXPECT_EQ(out.render(), "features = { daemon_auto_start = true }\n\n[tui]\nx = 1\n");
  // Replacing the inline table with an empty TomlTable keeps its place before [tui], and
  // set_in_table can then write into it.
  out.set("features", TomlTable{});
  out.set_in_table("features", "daemon_auto_start", false);
  EXPECT_EQ(out.render(), "[features]\ndaemon_auto_start = false\n\n[tui]\nx = 1\n");
}

TEST(TomlDoc, QuotedValuesReadBackUnchanged) {
  const std::string values[] = {
      "plain",
      "quote \" and backslash \\",
      "line\nbreak\r\ttab",
      std::string("nul \0 bell \x07 del \x7f esc \x1b", 24),
      "unicode é ✓ 😀",
      "",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    TomlDocument doc;
    doc.set("v", v);
    doc.set("odd key.with dots", v);
    std::string r = doc.render();
    // Exactly two line breaks show that newlines and control characters in the value are escaped,
    // not written raw.
    EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), 2) << r;
    toml::table t = must_parse(r);
    EXPECT_EQ(t["v"].value<std::string>(), v);
    EXPECT_EQ(t["odd key.with dots"].value<std::string>(), v);
  }
  TomlDocument doc;
  doc.set("v", std::string("bad \xff byte"));
  // An invalid byte in a set string becomes a replacement character in the rendered text.
  EXPECT_EQ(must_parse(doc.render())["v"].value<std::string>(), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(TomlDocument::key_text("model_providers"), "model_providers");
  // key_text quotes a key only when it cannot stand bare, as with a dot in it or an empty name.
  EXPECT_EQ(TomlDocument::key_text("a.b"), "\"a.b\"");
  EXPECT_EQ(TomlDocument::key_text(""), "\"\"");
}

TEST(TomlDoc, ByteOrderMarkIsNotCopied) {
  TomlDocument src = doc_of(
      "\xEF\xBB\xBF"
      "a = 1\n[t]\nx = 2\n");
  TomlDocument out;
  out.set("first", true);
  out.copy_item(src, "a");
  out.copy_item(src, "t");
  // The byte-order mark in front of a is not copied. first comes before a because set and
  // copy_item keep the order in which values were put in.
  EXPECT_EQ(out.render(), "first = true\na = 1\n\n[t]\nx = 2\n");
}

}  // namespace
}  // namespace corvane
