// The tray icon against the test tray host, on a private session bus of each test
// process.

#include "gtk/tray.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tray_host.hpp"

namespace corvane::gtk {
namespace {

using tray_test::Layout;
using tray_test::MenuEntry;
using tray_test::pump_until;
using tray_test::Reply;
using tray_test::TrayHost;

// Registers the private bus once for the whole test program; gtest takes ownership of the
// environment and runs its set-up before the first test, and the pointer is kept only so that this
// registration runs during static initialisation.
const auto* const kBus = ::testing::AddGlobalTestEnvironment(new tray_test::PrivateBus);

// Square pixbuf with alpha, filled with one colour given as 0xRRGGBBAA; for example, 0x11223380
// gives the bytes 11 22 33 80 for every pixel. The caller owns the returned reference.
GdkPixbuf* solid_icon(int size, guint32 rgba) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(p, rgba);
  return p;
}

// The Disconnect entry has its fourth field false, and the host reports that entry as not visible;
// the empty-id entry whose last field is true is reported as a separator.
TrayMenu english_menu() {
  return TrayMenu{{
      {"open", "Open Corvane Connect", true, true, false},
      {"status", "Not connected", false, true, false},
      {"disconnect", "Disconnect", true, false, false},
      {"", "", true, true, true},
      {"quit", "Quit", true, true, false},
  }};
}

// The trailing true makes the host report the menu's text direction as "rtl". The status label
// keeps a single underscore in its slug, which the host receives doubled.
TrayMenu persian_connected_menu() {
  return TrayMenu{{
                      {"open", "باز کردن Corvane Connect", true, true, false},
                      {"status", "Codex CLI \u00b7 gpt_5-codex", false, true, false},
                      {"disconnect", "قطع اتصال", true, true, false},
                      {"", "", true, true, true},
                      {"quit", "خروج", true, true, false},
                  },
                  true};
}

using tray_test::Shown;
using tray_test::shown;

// The id of the entry whose label is `label`, or 0.
int entry_id(const Layout& l, const std::string& label) {
  // Only the root's direct children are searched, and the first entry with an equal label wins.
  for (const auto& e : l.root.children) {
    if (e.label == label) return e.id;
  }
  // 0 stands for "not found" here; callers poll for a non-zero result.
  return 0;
}

// Gives each test its own host on the private bus and two icons. tray_ and item_ stay empty until
// make_tray or register_tray fills them.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tray is exported on this session connection, while the host connects to the private bus
    // by its address.
    session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(session_, nullptr);
    host_ = std::make_unique<TrayHost>(tray_test::PrivateBus::address());
    // Two sizes with different colours, so that the order of the pixmaps and the byte conversion
    // can both be checked for each size.
    icons_ = {solid_icon(16, 0x11223380), solid_icon(32, 0x44556677)};
  }
  void TearDown() override {
    // The tray goes first, while the host and the pixbufs it was built from still exist. The final
    // pump lets queued bus callbacks run before the next test.
    tray_.reset();
    host_.reset();
    for (GdkPixbuf* p : icons_) g_object_unref(p);
    if (session_) g_object_unref(session_);
    tray_test::pump_pending();
  }

  // Creates the tray with callbacks that record what they are given.
  void make_tray(const TrayMenu& menu) {
    StatusNotifierTray::Callbacks cb;
    // These callbacks run only when the main loop is iterated, so tests pump until clicked_ or
    // activated_ reaches the count they expect.
    cb.on_menu = [this](std::string id) { clicked_.push_back(std::move(id)); };
    cb.on_activate = [this] { ++activated_; };
    Error err;
    tray_ = StatusNotifierTray::create(session_, icons_, menu, std::move(cb), &err);
    // A fatal assertion here only returns from this helper; callers wrap the helper in
    // ASSERT_NO_FATAL_FAILURE so that the test stops too.
    ASSERT_NE(tray_, nullptr) << err.message;
  }

  // Starts the watcher, creates the tray and waits for its registration, which
  // becomes item_.
  void register_tray(const TrayMenu& menu) {
    ASSERT_TRUE(host_->start_watcher());
    ASSERT_NO_FATAL_FAILURE(make_tray(menu));
    ASSERT_TRUE(host_->wait_registrations(1));
    // back() is the newest registration; exactly one is waited for here.
    item_ = host_->registrations().back();
  }

  Layout layout_of(const TrayHost::Registration& item) {
    std::string error;
    auto l = host_->layout(item, &error);
    // EXPECT rather than ASSERT: on failure this returns an empty Layout with no children, so the
    // checks that follow fail instead of returning early.
    EXPECT_TRUE(l.has_value()) << error;
    return l.value_or(Layout{});
  }

  GDBusConnection* session_ = nullptr;
  std::unique_ptr<TrayHost> host_;
  std::vector<GdkPixbuf*> icons_;
  std::unique_ptr<StatusNotifierTray> tray_;
  TrayHost::Registration item_;
  std::vector<std::string> clicked_;
  int activated_ = 0;
};

TEST_F(TrayTest, RegistersWithTheWatcherAndShowsTheItemProperties) {
  ASSERT_NO_FATAL_FAILURE(register_tray(english_menu()));
  const auto& item = item_;
  EXPECT_EQ(item.sender, g_dbus_connection_get_unique_name(session_));
  EXPECT_EQ(item.service, tray_->bus_name());
  // rfind with position 0 only matches at the start, so this is a prefix check.
  EXPECT_EQ(item.service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item.service;

  Reply r = host_->item_properties(item);
  ASSERT_TRUE(r) << r.error;
  // GetAll replies with a tuple whose child 0 is the a{sv} property dictionary; that reference is
  // released at the end of the test.
  GVariant* props = g_variant_get_child_value(r.value.get(), 0);
  GVariantDict dict;
  g_variant_dict_init(&dict, props);
  auto text = [&dict](const char* key) {
    const char* s = nullptr;
    // "&s" borrows the string from the dictionary, so it is copied before the dictionary is
    // cleared. A missing key reads "(none)", which keeps it distinct from the empty IconName.
    return g_variant_dict_lookup(&dict, key, "&s", &s) ? std::string(s) : std::string("(none)");
  };
  EXPECT_EQ(text("Id"), "main");
  EXPECT_EQ(text("Title"), "Corvane Connect");
  EXPECT_EQ(text("Category"), "ApplicationStatus");
  EXPECT_EQ(text("Status"), "Active");
  EXPECT_EQ(text("IconName"), "");
  // Starts as TRUE, so EXPECT_FALSE can only pass if the lookup really wrote false.
  gboolean is_menu = TRUE;
  ASSERT_TRUE(g_variant_dict_lookup(&dict, "ItemIsMenu", "b", &is_menu));
  EXPECT_FALSE(is_menu);
  const char* menu = nullptr;
  ASSERT_TRUE(g_variant_dict_lookup(&dict, "Menu", "&o", &menu));
  EXPECT_STREQ(menu, StatusNotifierTray::kMenuPath);

  const char* tip_icon = nullptr;
  const char* tip_title = nullptr;
  const char* tip_text = nullptr;
  // The nullptr skips the tooltip's a(iiay) pixmap array; only the title is checked.
  ASSERT_TRUE(g_variant_dict_lookup(&dict, "ToolTip", "(&sa(iiay)&s&s)", &tip_icon, nullptr,
                                    &tip_title, &tip_text));
  EXPECT_STREQ(tip_title, "Corvane Connect");

  // One pixmap per icon size, ARGB32 in network byte order.
  GVariant* pixmaps = g_variant_dict_lookup_value(&dict, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 2u);
  const int sizes[] = {16, 32};
  // Fill 0x11223380 is RGBA 11 22 33 80, which becomes ARGB 80 11 22 33; 0x44556677 becomes 77 44
  // 55 66.
  const unsigned char first_pixel[][4] = {{0x80, 0x11, 0x22, 0x33}, {0x77, 0x44, 0x55, 0x66}};
  for (gsize i = 0; i < 2; ++i) {
    gint32 w = 0;
    gint32 h = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
    EXPECT_EQ(w, sizes[i]);
    EXPECT_EQ(h, sizes[i]);
    gsize n = 0;
    const auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
    // 16×16×4 = 1024 bytes and 32×32×4 = 4096 bytes.
    ASSERT_EQ(n, static_cast<gsize>(sizes[i] * sizes[i] * 4));
    EXPECT_EQ(std::vector<unsigned char>(data, data + 4),
              std::vector<unsigned char>(first_pixel[i], first_pixel[i] + 4));
    g_variant_unref(bytes);
  }
  g_variant_unref(pixmaps);
  g_variant_dict_clear(&dict);
  g_variant_unref(props);
}

struct MenuCase {
  const char* name;
  TrayMenu menu;
  std::vector<Shown> expected;
  const char* direction;
};

TEST_F(TrayTest, ShowsTheMenuModel) {
  const MenuCase cases[] = {
      {"english, not connected",
       english_menu(),
       {{"standard", "Open Corvane Connect", true, true},
        {"standard", "Not connected", false, true},
        {"standard", "Disconnect", true, false},
        {"separator", "", true, true},
        {"standard", "Quit", true, true}},
       "ltr"},
      // The underscore of the slug is doubled: a single one would be taken for an
      // access key and vanish from the label.
      {"persian, codex connected",
       persian_connected_menu(),
       {{"standard", "باز کردن Corvane Connect", true, true},
        {"standard", "Codex CLI \u00b7 gpt__5-codex", false, true},
        {"standard", "قطع اتصال", true, true},
        {"separator", "", true, true},
        {"standard", "خروج", true, true}},
       "rtl"},
  };
  // Registered once with the first case's menu; every case, the first included, then calls
  // set_menu and waits for a new layout update.
  ASSERT_NO_FATAL_FAILURE(register_tray(cases[0].menu));
  const auto& item = item_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tray_->set_menu(c.menu);
    // The update count is read before pumping, so only an update that arrives after this set_menu
    // satisfies the wait.
    const unsigned seen = host_->layout_updates();
    ASSERT_TRUE(pump_until([&] { return host_->layout_updates() > seen; }));
    Layout l = layout_of(item);
    EXPECT_EQ(l.root.children_display, "submenu");
    EXPECT_EQ(shown(l), c.expected);
    EXPECT_EQ(host_->menu_text_direction(item), c.direction);
  }
}

TEST_F(TrayTest, SetMenuReplacesTheLayoutAndTellsTheHost) {
  ASSERT_NO_FATAL_FAILURE(register_tray(english_menu()));
  const auto& item = item_;
  Layout before = layout_of(item);
  ASSERT_EQ(shown(before).size(), 5u);

  const unsigned seen = host_->layout_updates();
  tray_->set_menu(persian_connected_menu());
  ASSERT_TRUE(pump_until([&] { return host_->layout_updates() > seen; }));
  Layout after = layout_of(item);
  // The revision rises with each new layout.
  EXPECT_GT(after.revision, before.revision);
  EXPECT_EQ(after.root.children.at(1).label, "Codex CLI \u00b7 gpt__5-codex");
  EXPECT_TRUE(after.root.children.at(2).visible);

  // Back to the first menu: rebuilt whole, the old entries gone.
  tray_->set_menu(english_menu());
  // No update counter is used here; the test polls until the status entry shows the English label
  // again.
  ASSERT_TRUE(
      pump_until([&] { return layout_of(item).root.children.at(1).label == "Not connected"; }));
  Layout again = layout_of(item);
  EXPECT_EQ(again.root.children.size(), 5u);
  EXPECT_FALSE(again.root.children.at(2).visible);
}

TEST_F(TrayTest, AClickReportsTheItemId) {
  ASSERT_NO_FATAL_FAILURE(register_tray(persian_connected_menu()));
  const auto& item = item_;
  Layout l = layout_of(item);
  // Clicks use the numeric ids from the host's layout, and the tray reports back the string ids of
  // its TrayMenu entries in click order.
  for (const char* label : {"باز کردن Corvane Connect", "قطع اتصال", "خروج"}) {
    Reply r = host_->click(item, entry_id(l, label));
    ASSERT_TRUE(r) << r.error;
  }
  ASSERT_TRUE(pump_until([&] { return clicked_.size() == 3; }));
  EXPECT_EQ(clicked_, (std::vector<std::string>{"open", "disconnect", "quit"}));

  // Entries of a rebuilt menu report their ids too.
  tray_->set_menu(english_menu());
  // The rebuilt menu's ids are read afresh from the new layout rather than taken from the old one.
  ASSERT_TRUE(pump_until([&] { return entry_id(layout_of(item), "Quit") != 0; }));
  ASSERT_TRUE(host_->click(item, entry_id(layout_of(item), "Quit")));
  ASSERT_TRUE(pump_until([&] { return clicked_.size() == 4; }));
  EXPECT_EQ(clicked_.back(), "quit");
  // Menu clicks never reach on_activate.
  EXPECT_EQ(activated_, 0);
}

TEST_F(TrayTest, OnlyThePrimaryActivationReachesTheApplication) {
  ASSERT_NO_FATAL_FAILURE(register_tray(english_menu()));
  const auto& item = item_;
  // Each answers without an error and does nothing.
  ASSERT_TRUE(host_->call_item(item, "SecondaryActivate", g_variant_new("(ii)", 5, 5)));
  ASSERT_TRUE(host_->call_item(item, "Scroll", g_variant_new("(is)", 120, "vertical")));
  ASSERT_TRUE(host_->call_item(item, "ContextMenu", g_variant_new("(ii)", 5, 5)));
  // Runs anything these calls queued, so that a wrongly dispatched activation would already be
  // counted.
  tray_test::pump_pending();
  EXPECT_EQ(activated_, 0);

  Reply r = host_->call_item(item, "Activate", g_variant_new("(ii)", 10, 20));
  ASSERT_TRUE(r) << r.error;
  ASSERT_TRUE(pump_until([&] { return activated_ == 1; }));
  // A further pump after reaching 1 shows that no second activation was queued.
  tray_test::pump_pending();
  EXPECT_EQ(activated_, 1);
  EXPECT_TRUE(clicked_.empty());
}

TEST_F(TrayTest, RegistersWithAWatcherThatAppearsLater) {
  // No watcher at start-up is not an error.
  ASSERT_NO_FATAL_FAILURE(make_tray(english_menu()));
  // bus_name() stays empty until the name is owned; only then is it certain that no registration
  // was attempted.
  ASSERT_TRUE(pump_until([&] { return !tray_->bus_name().empty(); }));
  tray_test::pump_pending();
  EXPECT_TRUE(host_->registrations().empty());

  ASSERT_TRUE(host_->start_watcher());
  ASSERT_TRUE(host_->wait_registrations(1));
  EXPECT_EQ(host_->registrations()[0].service, tray_->bus_name());

  // A watcher that restarts is told again.
  ASSERT_TRUE(host_->stop_watcher());
  ASSERT_TRUE(host_->start_watcher());
  ASSERT_TRUE(host_->wait_registrations(2));
  EXPECT_EQ(host_->registrations()[1].service, tray_->bus_name());

  // And the registered item answers.
  Layout l = layout_of(host_->registrations()[1]);
  EXPECT_EQ(l.root.children.size(), 5u);
}

TEST_F(TrayTest, DestroyingTheTrayUnexportsIt) {
  ASSERT_NO_FATAL_FAILURE(register_tray(english_menu()));
  const auto& item = item_;
  ASSERT_TRUE(host_->layout(item).has_value());
  const std::string name = tray_->bus_name();
  const std::string unique = g_dbus_connection_get_unique_name(session_);
  tray_.reset();

  ASSERT_TRUE(pump_until([&] { return !host_->has_owner(name); }));
  // The well-known name is gone, so the call goes to the connection's unique name. Failing calls
  // on both paths show that both objects were unexported.
  Reply props =
      host_->call(unique, StatusNotifierTray::kItemPath, "org.freedesktop.DBus.Properties",
                  "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  EXPECT_FALSE(props);
  // A NULL-terminated empty list for the ^as argument: no properties are requested.
  const char* no_props[] = {nullptr};
  Reply menu = host_->call(unique, StatusNotifierTray::kMenuPath, "com.canonical.dbusmenu",
                           "GetLayout", g_variant_new("(ii^as)", 0, -1, no_props));
  EXPECT_FALSE(menu);

  // A new tray can take the same paths again.
  make_tray(english_menu());
  ASSERT_TRUE(host_->wait_registrations(2));
  EXPECT_EQ(layout_of(host_->registrations()[1]).root.children.size(), 5u);
}

TEST_F(TrayTest, CreateRefusesWhatCannotMakeAnIcon) {
  GdkPixbuf* icon = icons_[0];
  struct Case {
    const char* name;
    GDBusConnection* bus;
    std::vector<GdkPixbuf*> icons;
    const char* error;
  };
  // Cases whose error is nullptr only require some non-empty message.
  const Case cases[] = {
      {"no icon", session_, {}, "no app icon"},
      {"a missing icon", session_, {icon, nullptr}, "no app icon"},
      {"no bus", nullptr, {icon}, nullptr},
      // The host's own connection is not the session bus the menu is exported on.
      {"another connection", host_->connection(), {icon}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    // Empty callbacks are enough, since creation is expected to fail.
    auto tray = StatusNotifierTray::create(c.bus, c.icons, english_menu(), {}, &err);
    EXPECT_EQ(tray, nullptr);
    EXPECT_FALSE(err.message.empty());
    if (c.error) {
      EXPECT_EQ(err.message, c.error);
    }
  }
  // Nothing was left exported: a tray can still be made.
  make_tray(english_menu());
}

TEST(TrayPixmap, ConvertsPixelsToNetworkOrderArgb) {
  // RGB without alpha and a width whose rows are padded to a multiple of four bytes.
  GdkPixbuf* rgb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 3, 2);
  // Three RGB pixels make 9 bytes per row, and this check makes sure the row stride is padded
  // beyond that; typically it is 12.
  ASSERT_GT(gdk_pixbuf_get_rowstride(rgb), 9);
  guchar* px = gdk_pixbuf_get_pixels(rgb);
  const int stride = gdk_pixbuf_get_rowstride(rgb);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      guchar* p = px + y * stride + x * 3;
      // The red byte encodes the position: the pixel at x 2, y 1 has red 12, and the pixel at x 0,
      // y 1 has red 10.
      p[0] = static_cast<guchar>(10 * y + x);
      p[1] = 0x20;
      p[2] = 0x30;
    }
  }
  detail::TrayPixmap pm = detail::pixmap_from_pixbuf(rgb);
  EXPECT_EQ(pm.width, 3);
  EXPECT_EQ(pm.height, 2);
  // 3×2 pixels × 4 bytes = 24; the row padding is dropped and alpha 0xff is added.
  ASSERT_EQ(pm.argb.size(), 24u);
  // The last pixel of the second row, past the first row's padding.
  EXPECT_EQ(std::vector<unsigned char>(pm.argb.end() - 4, pm.argb.end()),
            (std::vector<unsigned char>{0xff, 12, 0x20, 0x30}));
  // Offset 12 = 3 pixels × 4 bytes, which is the first pixel of the second row.
  EXPECT_EQ(std::vector<unsigned char>(pm.argb.begin() + 12, pm.argb.begin() + 16),
            (std::vector<unsigned char>{0xff, 10, 0x20, 0x30}));
  g_object_unref(rgb);

  GdkPixbuf* rgba = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1);
  gdk_pixbuf_fill(rgba, 0x01020304);
  // Fill 0x01020304 is R 1, G 2, B 3, A 4, which becomes ARGB 4 1 2 3.
  EXPECT_EQ(detail::pixmap_from_pixbuf(rgba).argb, (std::vector<unsigned char>{4, 1, 2, 3}));
  g_object_unref(rgba);
}

TEST(TrayLabel, DoublesUnderscores) {
  EXPECT_EQ(detail::dbusmenu_label("Quit"), "Quit");
  // Every underscore is doubled: the four in "a_b__c_" become eight.
  EXPECT_EQ(detail::dbusmenu_label("a_b__c_"), "a__b____c__");
}

}  // namespace
}  // namespace corvane::gtk
