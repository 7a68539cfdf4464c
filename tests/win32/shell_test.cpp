// The Windows shell run for real under wine: the resources of this test program (the
// same resource script as the application's), the default icon, the main window and
// its close guard, the tray icon with its menu and callback messages, the
// single-instance hand-over and the URL opener.
#include <gtest/gtest.h>

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <commctrl.h>
#include <objbase.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "dialog_probe.hpp"
#include "icon.hpp"
#include "platform/windows/wide.hpp"
#include "question_dialog.hpp"
#include "resource_check.hpp"
#include "single_instance.hpp"
#include "test_support.hpp"
#include "tray.hpp"
#include "tray_icon.hpp"
#include "url_opener.hpp"
#include "win_shell.hpp"
#include "window.hpp"

namespace corvane::win32 {
namespace {

namespace fs = std::filesystem;
using platform::win::narrow;
using platform::win::widen;
using testing::TempDir;

// Runs the thread's messages until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, int ms = 5000, bool* quit = nullptr) {
  // The deadline is fixed once. Every queued message is handled before done is tested, so done is
  // always tested at least once.
  const ULONGLONG end = ::GetTickCount64() + ms;
  while (true) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // WM_QUIT is recorded but not dispatched, and waiting goes on, so a quit does not cut the
      // wait short; callers learn of it through quit.
      if (msg.message == WM_QUIT) {
        if (quit) *quit = true;
        continue;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (done()) return true;
    // Returns false only when the deadline has passed and done is still false, polling every 5 ms.
    if (::GetTickCount64() > end) return false;
    ::Sleep(5);
  }
}

fs::path own_program() {
  wchar_t path[MAX_PATH];
  // n excludes the terminating NUL, and a path longer than MAX_PATH is cut short.
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n));
}

// ---- resources ----

TEST(Resources, VersionBlockIsTheProgramsOwn) {
  auto v = read_version_block(own_program());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->file_version, (std::array<WORD, 4>{0, 1, 0, 0}));
  EXPECT_EQ(v->product_version, (std::array<WORD, 4>{0, 1, 0, 0}));
  // One translation: language neutral, Unicode.
  ASSERT_EQ(v->translations.size(), 1u);
  EXPECT_EQ(v->translations[0], (std::pair<WORD, WORD>{0x0000, 1200}));
  const std::map<std::string, std::string> expected = {
      {"CompanyName", "corvane"},  {"FileDescription", "Corvane Connect"},
      {"FileVersion", "0.1.0"},    {"ProductName", "Corvane Connect"},
      {"ProductVersion", "0.1.0"},
  };
  // Map equality means that, of the twelve names the reader queries, the block must hold exactly
  // these five.
  EXPECT_EQ(v->strings, expected);
}

TEST(Resources, IconGroupHasSixThirtyTwoBitImages) {
  auto group = read_icon_group(own_program(), kIconResource);
  ASSERT_TRUE(group) << group.error().text();
  std::vector<int> sizes;
  for (const IconGroupEntry& e : *group) {
    sizes.push_back(e.width);
    EXPECT_EQ(e.width, e.height);
    EXPECT_EQ(e.bit_count, 32) << e.width;
  }
  // The sizes are compared in the order of the group's directory entries.
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
  // Each image loads at its own size from the file.
  HMODULE module = ::LoadLibraryExW(own_program().c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  for (int size : sizes) {
    SCOPED_TRACE(size);
    auto image = load_icon_rgba(module, kIconResource, size);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, size);
    EXPECT_EQ(image->height, size);
  }
  ::FreeLibrary(module);
}

TEST(Resources, ManifestAsksForCommonControlsSixAndPerMonitorDpi) {
  auto manifest = read_manifest(own_program());
  ASSERT_TRUE(manifest) << manifest.error().text();
  // A plain substring search over the raw manifest bytes, so attribute order and quoting must
  // match exactly.
  EXPECT_NE(manifest->find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""),
            std::string::npos);
  EXPECT_NE(manifest->find("PerMonitorV2"), std::string::npos);
  // The loader took it: the process is DPI aware, and the common controls are 6.
  EXPECT_NE(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_UNAWARE);
  HMODULE comctl = ::LoadLibraryW(L"comctl32.dll");
  ASSERT_NE(comctl, nullptr);
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(comctl, path, MAX_PATH);
  std::string loaded;
  narrow(path, loaded);
  // Lowercased so the folder match ignores case. The loaded library's path must lie in the
  // side-by-side folder of version 6.0, which the system copy outside that folder does not match.
  for (char& c : loaded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(loaded.find("common-controls_6595b64144ccf1df_6.0."), std::string::npos) << loaded;
}

TEST(Resources, DefaultIconIsTheGroupAtTheSystemSizeAsRgba) {
  auto config = build_config_on_thread();
  ASSERT_TRUE(config) << config.error().text();
  ASSERT_TRUE((*config)->icon);
  const RgbaImage& icon = *(*config)->icon;
  EXPECT_EQ(icon.width, system_icon_size());
  EXPECT_EQ(icon.height, system_icon_size());
  // Four bytes per pixel, row by row.
  ASSERT_EQ(icon.rgba.size(), static_cast<size_t>(icon.width * icon.height * 4));
  auto pixel = [&](int x, int y) {
    // The pixel index is (y * width + x) * 4. For example, (8, 16) in a 32-pixel icon starts at
    // byte 2080.
    return &icon.rgba[(static_cast<size_t>(y) * icon.width + x) * 4];
  };
  // The violet tile's rounded corner is clear; its middle is opaque, more blue than
  // green (RGBA, not BGRA).
  EXPECT_EQ(pixel(0, 0)[3], 0);
  const std::uint8_t* mid = pixel(icon.width / 4, icon.height / 2);
  EXPECT_EQ(mid[3], 255);
  // Index 2 is blue and index 1 is green only in RGBA order; BGRA would swap them.
  EXPECT_GT(mid[2], mid[1]);
  IconHandle handle(icon_from_rgba(icon));
  EXPECT_NE(handle.get(), nullptr);
}

// ---- the shell: window, close guard, tray ----

class ShellTest : public ::testing::Test {
 protected:
  // The shell is built from *config_, then its main window is created, and the handlers are set
  // last. The close handler counts each request and answers with allow_close_.
  void SetUp() override {
    auto built = build_config();
    ASSERT_TRUE(built);
    config_ = std::move(*built);
    shell_ = std::make_unique<WinShell>(*config_);
    auto made = shell_->create_main_window();
    ASSERT_TRUE(made) << made.error().text();
    ShellHandlers h;
    h.close_requested = [this] {
      ++close_requests_;
      return allow_close_;
    };
    h.tray_menu = [this](std::string_view id) { menu_choices_.emplace_back(id); };
    h.tray_icon = [this](const TrayIconEvent& e) { icon_events_.push_back(e); };
    shell_->set_handlers(std::move(h));
  }
  // Stops the shell and destroys it, then drains the queue once so no posted message is left for
  // the next test.
  void TearDown() override {
    if (shell_) shell_->stop();
    shell_.reset();
    pump_until([] { return true; });
  }

  HWND window() const { return shell_->main_window(); }

  // Declared before shell_, so on destruction it outlives the shell built from it.
  std::unique_ptr<AppConfig> config_;
  std::unique_ptr<WinShell> shell_;
  bool allow_close_ = false;
  int close_requests_ = 0;
  std::vector<std::string> menu_choices_;
  std::vector<TrayIconEvent> icon_events_;
};

TEST_F(ShellTest, MainWindowIsCentredAtItsLogicalSizeAndShown) {
  HWND w = window();
  ASSERT_NE(w, nullptr);
  wchar_t title[64];
  ::GetWindowTextW(w, title, 64);
  EXPECT_STREQ(title, L"Corvane Connect");
  EXPECT_TRUE(::IsWindowVisible(w));
  const LONG style = ::GetWindowLongW(w, GWL_STYLE);
  for (LONG bit : {WS_CAPTION, WS_SYSMENU, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX}) {
    EXPECT_EQ(style & bit, bit) << std::hex << bit;
  }
  EXPECT_NE(::SendMessageW(w, WM_GETICON, ICON_BIG, 0), 0);

  const UINT dpi = ::GetDpiForWindow(w);
  RECT client;
  ::GetClientRect(w, &client);
  // Logical 480 by 760 at 96 DPI. For example, at 144 DPI MulDiv gives 720 by 1140.
  EXPECT_EQ(client.right, ::MulDiv(480, dpi, 96));
  EXPECT_EQ(client.bottom, ::MulDiv(760, dpi, 96));

  RECT outer;
  ::GetWindowRect(w, &outer);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromWindow(w, MONITOR_DEFAULTTOPRIMARY), &mi));
  const RECT& work = mi.rcWork;
  // The margins on the two sides may differ by one pixel, allowing for an odd leftover.
  EXPECT_LE(std::abs((outer.left - work.left) - (work.right - outer.right)), 1);
  EXPECT_LE(std::abs((outer.top - work.top) - (work.bottom - outer.bottom)), 1);
}

TEST(MainWindowSize, ClientAreaScalesWithTheMonitorsDpi) {
  for (UINT dpi : {96u, 120u, 144u, 192u}) {
    SCOPED_TRACE(dpi);
    // The outer size of an empty client area is the frame alone, so subtracting it leaves the
    // scaled client size. For example, 480 * 120 / 96 = 600.
    const SIZE frame = MainWindow::outer_size(0, 0, dpi);
    const SIZE outer = MainWindow::outer_size(480, 760, dpi);
    EXPECT_EQ(outer.cx - frame.cx, static_cast<LONG>(480 * dpi / 96));
    EXPECT_EQ(outer.cy - frame.cy, static_cast<LONG>(760 * dpi / 96));
  }
}

TEST(MainWindowPlace, KeptInsideTheWorkArea) {
  struct Case {
    const char* name;
    RECT work;
    SIZE size;
    RECT want;
  };
  // Traces: 1280 - 496 = 784, halved to 392, and 1024 - 799 = 225, halved to 112. A size taller
  // than the work area is cut to its height and placed at its top, with width kept: (1280 - 736) /
  // 2 = 272. Offset work areas add their origin: 60 + (1306 - 496) / 2 = 465, and -1920 + (1920 -
  // 496) / 2 = -1208.
  const Case cases[] = {
      {"fits: centred", {0, 0, 1280, 1024}, {496, 799}, {392, 112, 888, 911}},
      {"taller than the screen: as tall as the work area, at its top",
       {0, 0, 1280, 1024},
       {736, 1178},
       {272, 0, 1008, 1024}},
      {"taller and wider than the screen", {0, 0, 1280, 1024}, {1500, 1500}, {0, 0, 1280, 1024}},
      {"a 40 pixel taskbar below", {0, 0, 1366, 728}, {496, 799}, {435, 0, 931, 728}},
      {"a taskbar above and to the left", {60, 40, 1366, 768}, {496, 799}, {465, 40, 961, 768}},
      {"a second monitor left of the first",
       {-1920, 0, 0, 1200},
       {496, 799},
       {-1208, 200, -712, 999}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RECT got = MainWindow::centred_in(c.work, c.size);
    EXPECT_EQ(got.left, c.want.left);
    EXPECT_EQ(got.top, c.want.top);
    EXPECT_EQ(got.right, c.want.right);
    EXPECT_EQ(got.bottom, c.want.bottom);
  }
  // A window moved partly off the work area comes back, at its own size.
  const RECT moved = MainWindow::keep_inside({0, 0, 1280, 1024}, {-50, 900, 446, 1699});
  EXPECT_EQ(moved.left, 0);
  EXPECT_EQ(moved.top, 225);
  EXPECT_EQ(moved.right, 496);
  EXPECT_EQ(moved.bottom, 1024);
  // The minimum size is at most the work area.
  const SIZE min = MainWindow::min_track_size({0, 0, 1280, 1024}, {776, 1167});
  EXPECT_EQ(min.cx, 776);
  EXPECT_EQ(min.cy, 1024);
}

TEST_F(ShellTest, MainWindowCannotBeMadeSmallerThanItsMinimum) {
  HWND w = window();
  // The minimum is logical 380 by 560, scaled to the window's DPI and including the frame.
  const SIZE min = MainWindow::outer_size(380, 560, ::GetDpiForWindow(w));
  MINMAXINFO info{};
  ::SendMessageW(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.ptMinTrackSize.x, min.cx);
  EXPECT_EQ(info.ptMinTrackSize.y, min.cy);
  ::SetWindowPos(w, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER);
  RECT rc;
  ::GetWindowRect(w, &rc);
  EXPECT_EQ(rc.right - rc.left, min.cx);
  EXPECT_EQ(rc.bottom - rc.top, min.cy);
  // Larger is fine: it is resizable.
  ::SetWindowPos(w, nullptr, 0, 0, 900, 1000, SWP_NOMOVE | SWP_NOZORDER);
  ::GetWindowRect(w, &rc);
  EXPECT_EQ(rc.right - rc.left, 900);
}

TEST_F(ShellTest, CloseGuardRefusesAndThenLetsTheWindowGo) {
  HWND w = window();
  ::SendMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_EQ(close_requests_, 1);
  EXPECT_TRUE(::IsWindow(w));
  EXPECT_TRUE(shell_->has_main_window());

  // The system menu's Close is the same request.
  ::SendMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_EQ(close_requests_, 2);
  EXPECT_TRUE(::IsWindow(w));

  allow_close_ = true;
  ::SendMessageW(w, WM_CLOSE, 0, 0);
  EXPECT_FALSE(::IsWindow(w));
  EXPECT_FALSE(shell_->has_main_window());
  // The only window is gone: the message loop ends.
  bool quit = false;
  // Destroying the only window ends the loop; WM_QUIT is caught by pump_until rather than
  // dispatched.
  pump_until([&] { return quit; }, 2000, &quit);
  EXPECT_TRUE(quit);

  auto shown = shell_->show_window();
  ASSERT_FALSE(shown);
  // Once the window is destroyed, show and hide fail rather than touch a stale handle.
  EXPECT_EQ(shown.error().text(), "cannot show the window: the main window no longer exists");
  EXPECT_FALSE(shell_->hide_window());
}

TEST_F(ShellTest, WindowRequestsFromAnotherThreadRunOnTheMainThread) {
  HWND w = window();
  // Runs a request on a new thread while this thread pumps. The request is carried out by this
  // thread's loop, so without pumping it would not finish.
  auto from_worker = [&](std::function<Result<void>()> request) {
    std::atomic<bool> done{false};
    // Starts out as an error, so a request that never ran shows up as a failure.
    Result<void> result = make_error(ErrorKind::other, "not run");
    std::thread t([&] {
      result = request();
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done.load(); }));
    t.join();
    return result;
  };
  ASSERT_TRUE(from_worker([&] { return shell_->hide_window(); }));
  EXPECT_FALSE(::IsWindowVisible(w));
  ASSERT_TRUE(from_worker([&] { return shell_->show_window(); }));
  EXPECT_TRUE(::IsWindowVisible(w));
  ::ShowWindow(w, SW_MINIMIZE);
  ASSERT_TRUE(::IsIconic(w));
  ASSERT_TRUE(from_worker([&] { return shell_->unminimize_window(); }));
  EXPECT_FALSE(::IsIconic(w));
  ASSERT_TRUE(from_worker([&] { return shell_->focus_window(); }));

  // Once the loop has ended, other threads get an error at once.
  shell_->stop();
  Result<void> late = make_error(ErrorKind::other, "not run");
  std::thread t([&] { late = shell_->hide_window(); });
  t.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "the desktop shell has stopped");
  EXPECT_TRUE(::IsWindowVisible(w));
}

TEST_F(ShellTest, ExitEndsTheLoopWithTheCode) {
  // The exit code asked for last, from another thread, is the one run returns.
  shell_->exit(0);
  std::thread t([&] { shell_->exit(7); });
  t.join();
  EXPECT_EQ(shell_->run(), 7);
}

TEST_F(ShellTest, EventsCannotReachAPageThatIsNotThere) {
  auto r = shell_->emit("state-changed", "null");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot send the event: this build has no web view");
}

// The shell asks the page's questions itself in a task dialog, with the page's texts
// and buttons; the button pressed is the answer.
TEST_F(ShellTest, QuestionsAreAskedInADialogWithThePagesTexts) {
  struct Case {
    const char* name;
    Question question;
    const char* press;  // member of the texts: which button
    QuestionAnswer want;
  };
  // true gives the English texts and false the Persian, as the case names show.
  const QuestionTexts& en = question_texts(true);
  const QuestionTexts& fa = question_texts(false);
  const Case cases[] = {
      {"close, hide", {Question::Kind::close, true, "Codex CLI"}, en.hide, QuestionAnswer::hide},
      {"close, quit", {Question::Kind::close, true, ""}, en.quit, QuestionAnswer::quit},
      {"close, cancel, Persian",
       {Question::Kind::close, false, "Codex CLI"},
       fa.cancel,
       QuestionAnswer::cancel},
      {"quit warning, quit",
       {Question::Kind::quit, true, ""},
       en.quit_anyway,
       QuestionAnswer::quit},
      {"quit warning, cancel, Persian",
       {Question::Kind::quit, false, ""},
       fa.cancel,
       QuestionAnswer::cancel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QuestionTexts& t = c.question.english ? en : fa;
    const bool close = c.question.kind == Question::Kind::close;
    std::optional<QuestionAnswer> answer;
    int answers = 0;
    shell_->ask(c.question, [&](QuestionAnswer a) {
      answer = a;
      ++answers;
    });
    // The dialog runs on this thread; a second thread looks at it and presses.
    std::wstring title, texts;
    std::vector<std::wstring> buttons;
    bool pressed = false;
    // Polls up to 500 times, 10 ms apart, for the dialog, whose modal loop runs on the test thread
    // inside pump_until.
    std::thread user([&] {
      HWND dialog = nullptr;
      for (int i = 0; i < 500 && !dialog; ++i) {
        dialog = probe::find_dialog(::GetCurrentProcessId());
        if (!dialog) ::Sleep(10);
      }
      if (!dialog) return;
      ::Sleep(50);
      title = probe::window_text(dialog);
      texts = probe::static_texts(dialog);
      buttons = probe::button_texts(dialog);
      // A second question meanwhile is not asked: the open one stays the only one.
      shell_->ask(c.question, [&](QuestionAnswer) { ++answers; });
      ::Sleep(100);
      pressed = probe::press(dialog, widen(c.press));
    });
    EXPECT_TRUE(pump_until([&] { return answer.has_value(); }, 10000));
    user.join();
    // A further 200 ms of pumping gives a stray second answer time to arrive, so answers == 1
    // means something.
    pump_until([] { return false; }, 200);
    EXPECT_TRUE(pressed);
    EXPECT_EQ(answer, std::optional<QuestionAnswer>(c.want));
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(title, L"Corvane Connect");
    const std::wstring heading = widen(close ? t.close_title : t.quit_title);
    EXPECT_NE(texts.find(heading), std::wstring::npos) << probe::utf8(texts);
    if (close) {
      std::wstring body = widen(t.close_body);
      // The tool name is wrapped in Unicode left-to-right isolate marks, so it keeps its order
      // inside Persian text. An empty name leaves nothing in its place.
      const std::wstring name =
          c.question.tool_name.empty() ? L"" : L"\u2066" + widen(c.question.tool_name) + L"\u2069";
      // 6 is the length of "{tool}".
      body.replace(body.find(L"{tool}"), 6, name);
      EXPECT_NE(texts.find(body), std::wstring::npos) << probe::utf8(texts);
      EXPECT_EQ(buttons,
                (std::vector<std::wstring>{widen(t.hide), widen(t.quit), widen(t.cancel)}));
    } else {
      EXPECT_NE(texts.find(widen(t.quit_body)), std::wstring::npos) << probe::utf8(texts);
      EXPECT_EQ(buttons, (std::vector<std::wstring>{widen(t.quit_anyway), widen(t.cancel)}));
    }
    // Once answered, no dialog of this process remains open.
    EXPECT_EQ(probe::find_dialog(::GetCurrentProcessId()), nullptr);
  }
}

TEST(QuestionDialog, PersianIsRightToLeftAndTheDefaultsAreThePages) {
  const QuestionDialog close_fa = question_dialog({Question::Kind::close, false, ""}, "X");
  EXPECT_TRUE(close_fa.right_to_left);
  // The Persian close question defaults to Hide, while the English quit warning defaults to
  // Cancel.
  EXPECT_EQ(close_fa.default_button, kHideButton);
  const QuestionDialog quit_en = question_dialog({Question::Kind::quit, true, ""}, "X");
  EXPECT_FALSE(quit_en.right_to_left);
  EXPECT_EQ(quit_en.default_button, IDCANCEL);
  EXPECT_EQ(answer_of(kHideButton), QuestionAnswer::hide);
  EXPECT_EQ(answer_of(kQuitButton), QuestionAnswer::quit);
  EXPECT_EQ(answer_of(IDCANCEL), QuestionAnswer::cancel);
  // Any other result, such as 0, counts as cancel.
  EXPECT_EQ(answer_of(0), QuestionAnswer::cancel);
  // The texts come from the page in both languages, and they differ.
  EXPECT_STRNE(question_texts(true).close_title, question_texts(false).close_title);
  EXPECT_NE(std::string(question_texts(true).close_body).find("{tool}"), std::string::npos);
}

TEST_F(ShellTest, FoldersComeFromTheKnownFolders) {
  auto data = shell_->data_dir();
  ASSERT_TRUE(data);
  ASSERT_TRUE(shell_->roaming_data_dir());
  // The data folder is the roaming folder plus the application's identifier.
  EXPECT_EQ(*data, *shell_->roaming_data_dir() / "ai.corvane.connect");
  EXPECT_TRUE(shell_->home_dir());
  EXPECT_TRUE(shell_->local_data_dir());
}

// ---- tray ----

struct MenuEntry {
  std::string text;  // UTF-8; empty for a separator
  bool separator = false;
  bool grayed = false;
  bool right_to_left = false;
  UINT id = 0;
  // Defaulted comparison, so EXPECT_EQ can compare whole entries.
  bool operator==(const MenuEntry&) const = default;
};

// Lets gtest print an entry in failure messages.
std::ostream& operator<<(std::ostream& os, const MenuEntry& e) {
  return os << (e.separator ? "----" : e.text) << (e.grayed ? " (grayed)" : "");
}

std::vector<MenuEntry> read_menu(HMENU menu) {
  std::vector<MenuEntry> out;
  // GetMenuItemCount gives -1 for a bad handle, which makes the loop read nothing.
  const int n = ::GetMenuItemCount(menu);
  for (int i = 0; i < n; ++i) {
    wchar_t text[256] = {};
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof mii;
    mii.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    mii.dwTypeData = text;
    // 255 leaves room for the NUL in the 256-character buffer.
    mii.cch = 255;
    EXPECT_TRUE(::GetMenuItemInfoW(menu, i, TRUE, &mii));
    MenuEntry e;
    e.separator = (mii.fType & MFT_SEPARATOR) != 0;
    e.grayed = (mii.fState & MFS_GRAYED) != 0;
    e.right_to_left = (mii.fType & MFT_RIGHTORDER) != 0;
    e.id = mii.wID;
    if (!e.separator) narrow(text, e.text);
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> texts(const std::vector<MenuEntry>& menu) {
  std::vector<std::string> out;
  for (const MenuEntry& e : menu) out.push_back(e.separator ? "----" : e.text);
  return out;
}

// Without a tool the state has no connection, and the model only matters when there is one.
State state_with(std::optional<std::string> lang, std::optional<std::string> tool,
                 std::string model = "gpt-5-codex") {
  State s;
  s.lang = std::move(lang);
  if (tool) {
    Connection c;
    c.tool = *tool;
    c.model = std::move(model);
    s.connection = c;
  }
  return s;
}

class TrayTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    // Every tray test starts from the English menu with no connection.
    auto made = shell_->create_tray(build_tray_menu(state_with("en", std::nullopt)));
    ASSERT_TRUE(made) << made.error().text();
    tray_ = shell_->tray();
    ASSERT_NE(tray_, nullptr);
  }
  // Imitates the taskbar's callback: the icon ID in wParam and the mouse message in the low word
  // of lParam.
  void callback(UINT mouse, UINT id = WinTray::kIconId) {
    ::SendMessageW(tray_->window(), WinTray::kCallback, id, MAKELPARAM(mouse, 0));
  }
  bool icon_known() {
    // Changing the icon succeeds only while the taskbar has it.
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = tray_->window();
    nid.uID = tray_->icon_id();
    nid.uFlags = NIF_TIP;
    wcscpy(nid.szTip, L"Corvane Connect");
    // Modifying only the tip fails when the taskbar does not know the icon, which is what this
    // probe relies on.
    return ::Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
  }
  const WinTray* tray_ = nullptr;
};

TEST_F(TrayTest, MenuFollowsTheLanguageAndTheConnection) {
  struct Case {
    std::optional<std::string> lang;
    std::optional<std::string> tool;
    std::vector<std::string> texts;
  };
  // The separator between the tool's name and the model on the connection line.
  const std::string dot = " \xC2\xB7 ";
  // Anything but exactly "en" gives the Persian menu, including no language and "EN". An unknown
  // tool ID is shown as it stands, and being connected adds Disconnect.
  const Case cases[] = {
      {"en", std::nullopt, {"Open Corvane Connect", "Not connected", "----", "Quit"}},
      {"fa", std::nullopt, {"باز کردن Corvane Connect", "وصل نیست", "----", "خروج"}},
      {std::nullopt,
       "codex",
       {"باز کردن Corvane Connect", "Codex CLI" + dot + "gpt-5-codex", "قطع اتصال", "----",
        "خروج"}},
      {"en",
       "claude-code",
       {"Open Corvane Connect", "Claude Code" + dot + "gpt-5-codex", "Disconnect", "----", "Quit"}},
      {"EN",
       "no-such-tool",
       {"باز کردن Corvane Connect", "no-such-tool" + dot + "gpt-5-codex", "قطع اتصال", "----",
        "خروج"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang.value_or("(none)") + " " + c.tool.value_or("(none)"));
    HMENU before = tray_->menu();
    ASSERT_TRUE(shell_->set_tray_menu(build_tray_menu(state_with(c.lang, c.tool))));
    // Rebuilt whole, never edited in place.
    EXPECT_NE(tray_->menu(), before);
    // The old menu handle must be destroyed, not leaked or reused.
    EXPECT_FALSE(::IsMenu(before));
    auto menu = read_menu(tray_->menu());
    EXPECT_EQ(texts(menu), c.texts);
    // An absent language compares unequal to "en", so it counts as Persian.
    const bool persian = c.lang != "en";
    for (size_t i = 0; i < menu.size(); ++i) {
      // Only the connection line is greyed.
      if (!menu[i].separator) {
        // In every case the connection line is at index 1.
        EXPECT_EQ(menu[i].grayed, i == 1) << menu[i];
      }
      EXPECT_EQ(menu[i].right_to_left, persian) << menu[i];
    }
  }
}

TEST(NativeMenu, AmpersandsStayTextAndHiddenItemsAreLeftOut) {
  TrayMenu model;
  model.items.push_back({"a", "R&D"});
  TrayMenuItem hidden{"b", "Hidden"};
  hidden.shown = false;
  model.items.push_back(hidden);
  model.items.push_back({"c", "Last"});
  auto built = build_native_menu(model);
  ASSERT_TRUE(built);
  // Only shown items get IDs, in order. The second shown item's native ID is 2.
  EXPECT_EQ(built->ids, (std::vector<std::string>{"a", "c"}));
  auto menu = read_menu(built->menu);
  ASSERT_EQ(menu.size(), 2u);
  // The ampersand is doubled in the native text.
  EXPECT_EQ(menu[0].text, "R&&D");  // shown as "R&D", with no accelerator
  EXPECT_EQ(menu[1].id, 2u);
  ::DestroyMenu(built->menu);
}

TEST_F(TrayTest, CallbackMessagesBecomeIconEvents) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::ButtonState;
  struct Case {
    UINT message;
    K kind;
    B button;
    S state;
  };
  const Case cases[] = {
      {WM_LBUTTONDOWN, K::click, B::left, S::down},
      {WM_LBUTTONUP, K::click, B::left, S::up},
      {WM_MBUTTONUP, K::click, B::middle, S::up},
      {WM_LBUTTONDBLCLK, K::double_click, B::left, S::up},
      {WM_MOUSEMOVE, K::move, B::left, S::up},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    icon_events_.clear();
    callback(c.message);
    ASSERT_EQ(icon_events_.size(), 1u);
    EXPECT_EQ(icon_events_[0].kind, c.kind);
    EXPECT_EQ(icon_events_[0].button, c.button);
    EXPECT_EQ(icon_events_[0].state, c.state);
  }
  // Another icon's messages are not ours.
  icon_events_.clear();
  // A different icon ID is ignored, and it opens no menu either.
  callback(WM_LBUTTONUP, WinTray::kIconId + 1);
  EXPECT_TRUE(icon_events_.empty());
  EXPECT_TRUE(menu_choices_.empty());
}

// While the popup menu is open, looks at it and answers with keys.
struct MenuProbe {
  // Static, because the timer callback receives no context of its own.
  static inline HMENU seen = nullptr;
  static inline std::vector<WPARAM> keys;
  static inline HWND owner = nullptr;
  static void CALLBACK tick(HWND, UINT, UINT_PTR id, DWORD) {
    // #32768 is the system class of popup menus.
    HWND popup = ::FindWindowW(L"#32768", nullptr);
    if (!popup || !::IsWindowVisible(popup)) return;
    ::KillTimer(nullptr, id);
    // MN_GETHMENU gives the menu the popup is showing, compared later with the tray's own.
    seen = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
    // With no keys the menu is simply closed.
    if (keys.empty()) {
      ::EndMenu();
      return;
    }
    // Keys are posted to the tray window, which owns the menu. 0xC0000000 sets the previous-state
    // and transition bits a key-up carries.
    for (WPARAM k : keys) {
      ::PostMessageW(owner, WM_KEYDOWN, k, 0);
      ::PostMessageW(owner, WM_KEYUP, k, 0xC0000000);
    }
  }
};

TEST_F(TrayTest, RightButtonOpensTheMenuAndAChoiceGoesToTheApplication) {
  ASSERT_TRUE(shell_->set_tray_menu(build_tray_menu(state_with("en", "codex"))));
  struct Case {
    std::vector<WPARAM> keys;
    std::vector<std::string> chosen;
  };
  // Open, the greyed line, Disconnect, separator, Quit.
  const Case cases[] = {
      {{}, {}},
      {{VK_DOWN, VK_RETURN}, {"open"}},
      {{VK_DOWN, VK_DOWN, VK_RETURN}, {}},  // the greyed line cannot be chosen
      {{VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN}, {"disconnect"}},
      {{VK_UP, VK_RETURN}, {"quit"}},
      {{VK_DOWN, VK_ESCAPE}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chosen));
    menu_choices_.clear();
    icon_events_.clear();
    MenuProbe::seen = nullptr;
    MenuProbe::keys = c.keys;
    MenuProbe::owner = tray_->window();
    // A thread timer with no window; its callback is dispatched by the menu's own modal loop while
    // it is open.
    const UINT_PTR timer = ::SetTimer(nullptr, 0, 20, &MenuProbe::tick);
    callback(WM_RBUTTONUP);  // returns once the menu has closed
    ::KillTimer(nullptr, timer);
    // The menu shown must be the tray's current one.
    EXPECT_EQ(MenuProbe::seen, tray_->menu());
    EXPECT_EQ(menu_choices_, c.chosen);
    // The right click itself is reported too, and shows no window of its own.
    ASSERT_EQ(icon_events_.size(), 1u);
    EXPECT_EQ(icon_events_[0].button, TrayIconEvent::Button::right);
  }
}

TEST_F(TrayTest, IconComesBackWhenTheTaskbarIsRecreated) {
  ASSERT_TRUE(icon_known());
  // A new taskbar (Explorer restarted) knows no icons.
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray_->window();
  nid.uID = tray_->icon_id();
  // Removing the icon imitates a fresh taskbar that has never seen it.
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &nid));
  ASSERT_FALSE(icon_known());
  ::SendMessageW(tray_->window(), ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(icon_known());
}

// A plain taskkill sends WM_CLOSE to every top-level window of the program: the tray's
// window stays with its icon, and the close goes to the main window's guard.
TEST_F(TrayTest, CloseMessageLeavesTheIconAndAsksTheMainWindowToClose) {
  ::SendMessageW(tray_->window(), WM_CLOSE, 0, 0);
  // Pumps until the guard has been asked once, allowing for the request to pass through the queue.
  EXPECT_TRUE(pump_until([&] { return close_requests_ == 1; }));
  EXPECT_TRUE(::IsWindow(tray_->window()));
  EXPECT_TRUE(icon_known());
  EXPECT_TRUE(::IsWindow(window()));
}

TEST_F(ShellTest, TrayNeedsTheAppIcon) {
  // A copy without the icon, used only by a second, local shell.
  AppConfig no_icon = *config_;
  no_icon.icon.reset();
  WinShell shell(no_icon);
  EXPECT_FALSE(shell.has_app_icon());
  auto r = shell.create_tray(build_tray_menu(State{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no app icon");
  EXPECT_TRUE(shell_->has_app_icon());
}

// ---- single instance ----

std::string unique_identifier() {
  // A random suffix keeps runs from meeting each other's instances.
  return "test.corvane.connect." + random_hex(6);
}

TEST(SingleInstance, LaterLaunchHandsItsArgumentsToTheRunningInstance) {
  const std::string id = unique_identifier();
  // The first launch gets a non-null guard and becomes the running instance.
  auto first = SingleInstance::acquire(id, {L"first.exe"}, L"C:\\first");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_NE(*first, nullptr);
  std::vector<Handover> received;
  (*first)->set_handler([&](const Handover& h) { received.push_back(h); });

  // Arguments and folder go in as UTF-16 and come out as UTF-8.
  auto second = SingleInstance::acquire(
      id, {L"C:\\app\\corvane-connect.exe", L"--x", L"\u00e9 \u0633"}, L"C:\\Users\\\u0645");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);  // handed over: this launch ends
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].cwd, "C:\\Users\\\xd9\x85");
  EXPECT_EQ(received[0].args,
            (std::vector<std::string>{"C:\\app\\corvane-connect.exe", "--x", "\xc3\xa9 \xd8\xb3"}));

  // The window is found by its class and title, both from the identifier.
  EXPECT_EQ(::FindWindowExW(HWND_MESSAGE, nullptr, instance_window_class(id).c_str(),
                            instance_window_title(id).c_str()),
            (*first)->window());

  // Once the running instance has gone, the next launch is the first again.
  first->reset();
  auto third = SingleInstance::acquire(id, {L"third.exe"}, L"C:\\");
  ASSERT_TRUE(third);
  EXPECT_NE(*third, nullptr);
}

TEST(SingleInstance, HandOverWindowOutlivesACloseMessage) {
  const std::string id = unique_identifier();
  auto first = SingleInstance::acquire(id, {L"first.exe"}, L"C:\\");
  ASSERT_TRUE(first && *first);
  int handovers = 0, closes = 0;
  (*first)->set_handler([&](const Handover&) { ++handovers; });
  (*first)->set_close_handler([&] { ++closes; });
  ::SendMessageW((*first)->window(), WM_CLOSE, 0, 0);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(::IsWindow((*first)->window()));
  auto second = SingleInstance::acquire(id, {L"second.exe"}, L"C:\\");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  EXPECT_EQ(handovers, 1);
}

TEST(SingleInstance, OnlyAWellFormedHandOverCounts) {
  auto guard = SingleInstance::acquire(unique_identifier(), {}, L"C:\\");
  ASSERT_TRUE(guard && *guard);
  int calls = 0;
  (*guard)->set_handler([&](const Handover&) { ++calls; });
  auto send = [&](ULONG_PTR tag, const void* data, DWORD size) {
    // The tag, the byte size, then the data.
    COPYDATASTRUCT cds{tag, size, const_cast<void*>(data)};
    return ::SendMessageW((*guard)->window(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
  };
  const std::wstring good = encode_handover({L"a.exe"}, L"C:\\");
  const DWORD good_size = static_cast<DWORD>(good.size() * sizeof(wchar_t));
  // A wrong tag, a size that is not a whole number of wide characters, and no data are each
  // refused with FALSE and never reach the handler.
  EXPECT_EQ(send(kHandoverTag + 1, good.data(), good_size), FALSE);
  EXPECT_EQ(send(kHandoverTag, good.data(), good_size - 1), FALSE);
  EXPECT_EQ(send(kHandoverTag, nullptr, 0), FALSE);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(send(kHandoverTag, good.data(), good_size), TRUE);
  EXPECT_EQ(calls, 1);
}

TEST(Handover, DecodesOnlyItsOwnPayload) {
  struct Case {
    std::wstring bytes;
    std::optional<Handover> expected;
  };
  using namespace std::string_literals;
  // As the third case shows, the payload is the folder, then each argument, each followed by a
  // NUL. Empty folders and empty arguments are kept.
  const Case cases[] = {
      {encode_handover({}, L""), Handover{{}, ""}},
      {encode_handover({L"a.exe", L""}, L"C:\\x"), Handover{{"a.exe", ""}, "C:\\x"}},
      {L"C:\\\0a\0b\0"s, Handover{{"a", "b"}, "C:\\"}},
      {L"C:\\\0a"s, std::nullopt},                         // no final NUL
      {L""s, std::nullopt},                                // nothing at all
      {L"C:\\\0\xD800\0"s, std::nullopt},                  // unpaired surrogate
      {std::wstring(300000, L'a') + L'\0', std::nullopt},  // past the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(decode_handover(c.bytes.data(), c.bytes.size() * sizeof(wchar_t)), c.expected);
  }
  // An odd byte count cannot hold wide characters.
  EXPECT_EQ(decode_handover("abc", 3), std::nullopt);  // odd size
  // The mutex name is the identifier in the session-local namespace.
  EXPECT_EQ(instance_mutex_name("ai.corvane.connect"), L"Local\\ai.corvane.connect");
}

// ---- URL opener ----

// Makes the stub browser the handler of https addresses for the scope of one test,
// and puts the prefix's own handler back afterwards. Wine looks the handler up in the
// machine's classes only.
class HttpsHandler {
 public:
  // Creates or opens the key and keeps its current default value, if any, for the destructor.
  explicit HttpsHandler(const fs::path& program) {
    ::RegCreateKeyExW(HKEY_CLASSES_ROOT, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                      nullptr);
    wchar_t old[1024];
    DWORD size = sizeof old;
    if (::RegQueryValueExW(key_, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(old), &size) ==
        ERROR_SUCCESS) {
      // size is in bytes, and the stored terminating NUL is trimmed.
      old_ = std::wstring(old, size / sizeof(wchar_t));
      if (!old_->empty() && old_->back() == L'\0') old_->pop_back();
    }
    // The program and the address are both quoted, so spaces in either survive.
    command_ = L"\"" + program.wstring() + L"\" \"%1\"";
    set(command_);
  }
  // The stub is what Windows will start (and not the prefix's real browser).
  bool active() const {
    wchar_t now[1024];
    DWORD size = sizeof now;
    return ::RegQueryValueExW(key_, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(now),
                              &size) == ERROR_SUCCESS &&
           std::wstring(now) == command_;
  }
  // Puts the old command back, or deletes the value when there was none before.
  ~HttpsHandler() {
    if (old_) {
      set(*old_);
    } else {
      ::RegDeleteValueW(key_, nullptr);
    }
    ::RegCloseKey(key_);
  }

 private:
  // The size includes the terminating NUL, as REG_SZ expects.
  void set(const std::wstring& command) {
    ::RegSetValueExW(key_, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                     static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  }
  static constexpr wchar_t kKey[] = L"https\\shell\\open\\command";
  HKEY key_ = nullptr;
  std::wstring command_;
  // Empty when the key had no default value, which tells the destructor to delete it.
  std::optional<std::wstring> old_;
};

TEST(UrlOpener, HandsHttpsAddressesToTheRegisteredBrowser) {
  TempDir dir;
  const fs::path record = dir / "record.txt";
  ::SetEnvironmentVariableW(L"STUB_BROWSER_RECORD", record.c_str());
  HttpsHandler handler(own_program().parent_path() / "stub_browser.exe");
  ASSERT_TRUE(handler.active());
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

  // The query, the percent escape and the fragment must all arrive unchanged.
  const std::string url = "https://corvane.ai/device?code=AB-CD&x=%C3%A9#top";
  auto opened = open_web_address(url);
  ASSERT_TRUE(opened) << opened.error().text();
  // The browser is a separate process, so the wait for its record file is long.
  EXPECT_TRUE(pump_until([&] { return fs::exists(record); }, 20000));
  // The stub writes the address followed by a newline.
  EXPECT_EQ(testing::read_file(record), url + "\n");
  ::SetEnvironmentVariableW(L"STUB_BROWSER_RECORD", nullptr);
}

}  // namespace
}  // namespace corvane::win32
