// The desktop shell's pieces that need no window: the embedded files, the
// configuration, the bridge's texts, the URL check and the main-thread hand-off.

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "assets.hpp"
#include "bridge.hpp"
#include "config.hpp"
#include "main_thread.hpp"
#include "reload_guard.hpp"
#include "url_opener.hpp"

namespace corvane::gtk {
namespace {

std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each embedded file must decode to exactly the bytes at CORVANE_UI_DIR plus its path, and the set
// comparison below fails on any file added or missing, so changing the page means changing this
// list too.
TEST(EmbeddedPage, HoldsTheNineFilesAsTheyAreInTheSourceTree) {
  std::set<std::string> paths;
  for (const EmbeddedFile& f : page_files()) {
    SCOPED_TRACE(std::string(f.path));
    paths.insert(std::string(f.path));
    auto bytes = file_contents(f);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, read_file(std::string(CORVANE_UI_DIR) + std::string(f.path)));
    // Files under /fonts/ are stored as they are and every other file is brotli-compressed, so
    // `brotli` must be the negation of `font`.
    const bool font = f.path.starts_with("/fonts/");
    EXPECT_EQ(f.brotli, !font);
    if (!font) {
      // A compressed entry must be strictly smaller than its plain size; an entry that compression
      // does not shrink fails here.
      EXPECT_LT(f.size, f.plain_size);
    }
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/index.html", "/theme.js", "/i18n.js", "/logos.js",
                                          "/app.js", "/app.css", "/fonts/MILanProVF-Mikhak.woff2",
                                          "/fonts/JetBrainsMono-latin.woff2",
                                          "/fonts/JetBrainsMono-latin-ext.woff2"}));
  EXPECT_EQ(find_page_file("/index.html")->mime, "text/html");
  EXPECT_EQ(find_page_file("/app.js")->mime, "text/javascript");
  EXPECT_EQ(find_page_file("/fonts/JetBrainsMono-latin.woff2")->mime, "font/woff2");
}

// find_page_file does no normalising: case, a missing or doubled leading slash, a trailing slash,
// a directory name, dot segments, a wrong prefix and an encoded NUL all give nullptr.
TEST(EmbeddedPage, FindsOnlyExactPaths) {
  for (const char* p :
       {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "//index.html", "/fonts", "/fonts/",
        "/../ui/index.html", "/./index.html", "/ui/app.js", "/index.html%00"}) {
    EXPECT_EQ(find_page_file(p), nullptr) << p;
  }
}

// Points a copy of the app.js descriptor at the first half of its stored bytes; `broken` owns that
// buffer and outlives `cut`. file_contents must then return no value at all, not the part it could
// decode.
TEST(EmbeddedPage, CorruptDataIsAnErrorNotAPartialFile) {
  const EmbeddedFile* real = find_page_file("/app.js");
  ASSERT_NE(real, nullptr);
  std::string broken(reinterpret_cast<const char*>(real->data), real->size / 2);
  EmbeddedFile cut = *real;
  cut.data = reinterpret_cast<const unsigned char*>(broken.data());
  cut.size = broken.size();
  EXPECT_FALSE(file_contents(cut).has_value());
}

TEST(Configuration, IsBuiltOnItsThreadWithTheWindowAndIcons) {
  auto cfg = build_config_on_thread();
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  // build_config_on_thread returns an expected holding a pointer to the configuration, hence the
  // double dereference.
  const AppConfig& c = **cfg;
  EXPECT_EQ(c.product_name, "Corvane Connect");
  EXPECT_EQ(c.identifier, "ai.corvane.connect");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Corvane Connect");
  EXPECT_EQ(c.window.entry, "/index.html");
  EXPECT_EQ(std::make_pair(c.window.width, c.window.height), std::make_pair(480, 760));
  EXPECT_EQ(std::make_pair(c.window.min_width, c.window.min_height), std::make_pair(380, 560));
  EXPECT_EQ(c.csp,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "connect-src 'none'");
  std::vector<int> sizes;
  // Every icon must be square and have alpha, and the sizes must come in this ascending order.
  for (const PixbufPtr& p : c.icons) {
    EXPECT_EQ(gdk_pixbuf_get_width(p.get()), gdk_pixbuf_get_height(p.get()));
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(p.get()));
    sizes.push_back(gdk_pixbuf_get_width(p.get()));
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
}

TEST(Configuration, CapabilityMatchesTheMainWindowOnly) {
  Capability cap;
  EXPECT_TRUE(cap.matches_window("main"));
  // matches_window accepts only the exact label "main"; case, prefixes, extra characters and
  // trailing spaces are refused.
  for (const char* other : {"", "Main", "main2", "mai", "xmain", "main "}) {
    EXPECT_FALSE(cap.matches_window(other)) << other;
  }
}

// is_command is an exact match against the thirteen names in kCommands; case changes, surrounding
// whitespace or a newline, and a plugin-style prefixed name are all refused.
TEST(Configuration, CommandsAreTheThirteenExactNames) {
  EXPECT_EQ(std::size(kCommands), 13u);
  for (std::string_view c : kCommands) EXPECT_TRUE(is_command(c));
  for (const char* other : {"", "GET_SNAPSHOT", "get_snapshot ", "getsnapshot",
                            "plugin:opener|open_url", "open_url", "quit\n", "hide_window2"}) {
    EXPECT_FALSE(is_command(other)) << other;
  }
}

// A missing "args" reads as "{}". A non-object "args" is an error that names the command, a
// missing or non-string "cmd" has no name to report, and anything that is not a complete JSON
// object, the empty text included, gets the same message. The error texts are compared word for
// word.
TEST(Bridge, ReadsPageCalls) {
  struct Case {
    const char* text;
    bool ok;
    const char* name_or_error;
    const char* args;
  } cases[] = {
      {R"({"cmd":"set_lang","args":{"lang":"en"}})", true, "set_lang", R"({"lang":"en"})"},
      {R"({"cmd":"get_snapshot","args":{}})", true, "get_snapshot", "{}"},
      {R"({"cmd":"get_snapshot"})", true, "get_snapshot", "{}"},
      {R"({"cmd":"x","args":[1]})", false, "invalid args for command x: expected an object", ""},
      {R"({"cmd":"x","args":"en"})", false, "invalid args for command x: expected an object", ""},
      {R"({"cmd":5,"args":{}})", false, "invalid call: no command name", ""},
      {R"({"args":{}})", false, "invalid call: no command name", ""},
      {R"("get_snapshot")", false, "invalid call: not a JSON object", ""},
      {R"({"cmd":"get_snapshot")", false, "invalid call: not a JSON object", ""},
      {"", false, "invalid call: not a JSON object", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_page_call(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->name, c.name_or_error);
      EXPECT_EQ(r->args_json, c.args);
    } else {
      EXPECT_EQ(r.error().text(), c.name_or_error);
    }
  }
}

// The arguments the page can send, nested `depth` levels deep (the arguments object is
// level 1), arrays and objects in turn.
std::string nested_args(std::size_t depth) {
  // Levels 2 to depth alternate: even levels open an array, odd levels open an object with key
  // "k". For depth 4 this gives open `[{"k":[` and close "]}]", so "deep" becomes `[{"k":[1]}]`;
  // depth 1 gives a bare 1.
  std::string open, close;
  for (std::size_t level = 2; level <= depth; ++level) {
    if (level % 2) {
      open += R"({"k":)";
      close += "}";
    } else {
      open += "[";
      close += "]";
    }
  }
  // The closers are reversed so that the innermost opener is closed first.
  return R"({"cmd":"set_lang","args":{"lang":"en","deep":)" + open + "1" +
         std::string(close.rbegin(), close.rend()) + "}}";
}

// The bound counts the arguments object as level 1, so depth 128 passes and 129 is refused with an
// error that names the command.
TEST(Bridge, RefusesArgumentsNestedPastTheBoundBeforeWritingThemOut) {
  const std::string refused = "invalid args for command set_lang: nested deeper than 128 levels";
  struct Case {
    std::size_t depth;
    bool ok;
  } cases[] = {{2, true},    {127, true},   {128, true},    {129, false},
               {130, false}, {1000, false}, {200000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    auto r = parse_page_call(nested_args(c.depth));
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      auto args = nlohmann::json::parse(r->args_json);
      EXPECT_EQ(args["lang"], "en");
    } else {
      EXPECT_EQ(r.error().text(), refused);
    }
  }
  // Deep values outside the arguments, or before the name is known.
  EXPECT_EQ(parse_page_call(R"({"cmd":"x","other":)" + std::string(200000, '[') +
                            std::string(200000, ']') + "}")
                .error()
                .text(),
            "invalid call: nested deeper than 128 levels");
  // Deep arguments that come before "cmd" still give the command's own error, so the name is known
  // when the depth is reported.
  EXPECT_EQ(parse_page_call(R"({"args":{"a":)" + std::string(200000, '[') +
                            std::string(200000, ']') + R"(},"cmd":"set_lang"})")
                .error()
                .text(),
            refused);
  // Unclosed, as deep as that: not JSON at all.
  EXPECT_EQ(parse_page_call(R"({"cmd":"x","args":)" + std::string(200000, '{')).error().text(),
            "invalid call: not a JSON object");
}

// A value goes out as {"ok":true,"value":...} and an error as {"ok":false,"error":text}, with the
// error text escaped as a JSON string.
TEST(Bridge, RepliesAreJsonTheScriptCanRead) {
  auto ok = nlohmann::json::parse(reply_text(true, R"({"a":[1,"\u2028"]})"));
  EXPECT_EQ(ok, nlohmann::json::parse(R"({"ok":true,"value":{"a":[1,"\u2028"]}})"));
  EXPECT_EQ(nlohmann::json::parse(reply_text(true, "null"))["value"], nullptr);

  auto err = nlohmann::json::parse(reply_text(false, "bad \"path\"\n</script>"));
  EXPECT_EQ(err["ok"], false);
  EXPECT_EQ(err["error"], "bad \"path\"\n</script>");

  // An answer that is no JSON value never reaches the page as code.
  for (const char* junk : {"", "{", "1); alert(1", "undefined"}) {
    // Text that is not one JSON value turns the reply into ok false instead of being placed into
    // the reply.
    auto r = nlohmann::json::parse(reply_text(true, junk));
    EXPECT_EQ(r["ok"], false) << junk;
  }
  // Nor one nested past what the page's reader should have to walk.
  EXPECT_EQ(
      nlohmann::json::parse(reply_text(true, std::string(128, '[') + std::string(128, ']')))["ok"],
      true);
  // Values nested 128 deep pass; 129 levels turn the reply into ok false.
  EXPECT_EQ(
      nlohmann::json::parse(reply_text(true, std::string(129, '[') + std::string(129, ']')))["ok"],
      false);
}

TEST(Bridge, EventScriptsCarryOnlyJson) {
  // The event name is JSON-quoted, so a quote in it stays inside the string. The payload must be
  // one JSON value no more than 128 levels deep, or no script is made.
  auto s = emit_script("close-requested", "null");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, R"(window.corvane && window.corvane.__emit("close-requested", null);)");
  auto quoted = emit_script("a\"); evil(\"", R"({"status":"linked"})");
  ASSERT_TRUE(quoted.has_value());
  EXPECT_NE(quoted->find(R"("a\"); evil(\"")"), std::string::npos);
  for (const char* junk : {"", "null); evil(", "{", "undefined"}) {
    EXPECT_FALSE(emit_script("health", junk).has_value()) << junk;
  }
  EXPECT_TRUE(emit_script("health", std::string(128, '[') + std::string(128, ']')).has_value());
  EXPECT_FALSE(
      emit_script("health", std::string(200000, '[') + std::string(200000, ']')).has_value());
}

// should_reload says no at the third end within 30 seconds, and stays no afterwards. An end
// exactly 30 seconds old no longer counts: with ends at 0, 30, 60 and 90, the end at 90 sees only
// 60 and 90 and still reloads.
TEST(ReloadGuard, ReloadsUntilTheWebProcessEndsThreeTimesWithinThirtySeconds) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::vector<int> ends;  // seconds after the first load
    std::vector<bool> reloads;
  } cases[] = {
      {"one end", {0}, {true}},
      {"two quick ends", {0, 1}, {true, true}},
      {"three within the window: the third is left", {0, 1, 2}, {true, true, false}},
      {"the third just inside the window", {0, 10, 29}, {true, true, false}},
      {"ends spread out", {0, 30, 60, 90}, {true, true, true, true}},
      {"the oldest drops out of the window", {0, 10, 40, 45}, {true, true, true, true}},
      {"given up stays given up", {0, 1, 2, 100, 200}, {true, true, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReloadGuard guard;
    const auto start = ReloadGuard::Clock::now();
    std::vector<bool> got;
    for (int at : c.ends) got.push_back(guard.should_reload(start + seconds(at)));
    EXPECT_EQ(got, c.reloads);
    // given_up is true exactly when the last answer was no.
    EXPECT_EQ(guard.given_up(), !c.reloads.back());
  }
}

// Only http and https are accepted, in any case, and the address needs a host. Spaces, control
// characters and a leading dash are refused, along with every other scheme and relative paths.
TEST(UrlOpener, AcceptsOnlyWebAddresses) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://corvane.ai/dashboard#keys", true},
      {"http://127.0.0.1:8787/device?code=ABCD-EFGH", true},
      {"HTTPS://corvane.ai/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:a@b.c", false},
      {"corvane://app/index.html", false},
      {"https://", false},
      {"https:///path", false},
      {"/dashboard", false},
      {"", false},
      {"https://corvane.ai/a b", false},
      {"https://corvane.ai/\n--x", false},
      {"-https://corvane.ai", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_web_address(c.url), c.ok) << c.url;
  // open_web_address applies the same check and fails on a file URL.
  EXPECT_FALSE(open_web_address("file:///etc/passwd").has_value());
}

TEST(MainThread, RunsWorkFromOtherThreadsOnTheMainLoopAndFailsOnceStopped) {
  MainThread main;
  EXPECT_TRUE(main.is_main());
  // On the main thread, call runs the work at once and returns its value.
  EXPECT_EQ(main.call([] { return 7; }), 7);  // on the main thread: at once

  std::thread::id ran_on;
  // From another thread, call queues the work and blocks until the main context runs it.
  auto answer = std::async(std::launch::async, [&] {
    return main.call([&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
  });
  // The worker waits until this thread runs the loop.
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
  }
  EXPECT_EQ(answer.get(), 42);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // A caller already waiting when the loop ends is released, and later ones fail at once.
  std::promise<void> queued;
  auto waiting = std::async(std::launch::async, [&] {
    queued.set_value();
    return main.call([] { return 1; });
  });
  queued.get_future().wait();
  // The sleep gives the worker time to enter call before stop; set_value alone only shows that it
  // is about to.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  main.stop();
  // stop releases a caller that is already waiting with an empty result, and later callers get
  // none at once.
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_FALSE(std::async(std::launch::async, [&] { return main.call([] { return 1; }); }).get());
  bool posted = false;
  // Work posted after stop never runs: draining the context leaves `posted` false.
  main.post([&] { posted = true; });
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(posted);
}

}  // namespace
}  // namespace corvane::gtk
