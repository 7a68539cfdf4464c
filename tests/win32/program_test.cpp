// The real program, corvane-connect.exe, run under wine as the user would start it:
// its header and resources, a first start, a second launch, the tray, Quit, the close
// and quit questions answered through their buttons, the window's place on the screen,
// and a start-up that fails. Each test gives it roaming and local application-data folders
// of its own (the user's shell folders, pointed at a temporary folder) and a service
// address where nothing listens.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <wincred.h>
// clang-format on

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "dialog_probe.hpp"
#include "platform/windows/wide.hpp"
#include "question_dialog.hpp"
#include "resource_check.hpp"
#include "single_instance.hpp"
#include "state/state.hpp"
#include "test_support.hpp"
#include "tray_icon.hpp"
#include "window.hpp"

namespace corvane::win32 {
namespace {

namespace fs = std::filesystem;
using platform::win::narrow;
using platform::win::widen;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

fs::path program() {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, n)).parent_path() / "corvane-connect.exe";
}

bool wait_for(const std::function<bool()>& done, int ms = 30000) {
  const ULONGLONG end = ::GetTickCount64() + ms;
  while (!done()) {
    if (::GetTickCount64() > end) return false;
    ::Sleep(20);
  }
  return true;
}

// A top-level window of the process with this class, hidden ones included.
HWND window_of(DWORD pid, const wchar_t* cls) {
  return probe::find_window(pid, cls);
}

constexpr wchar_t kMainClass[] = L"ai.corvane.connect.main";
constexpr wchar_t kTrayClass[] = L"ai.corvane.connect.tray";

// One run of the program, with its standard error read into `err`.
class Child {
 public:
  // Without a standard error (`with_stderr` false), as from the Start menu: a fatal
  // failure then shows its message box.
  Child(const std::vector<std::wstring>& args, bool with_stderr = true) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE write_end = nullptr;
    ::CreatePipe(&read_, &write_end, &sa, 0);
    ::SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = nul;
    si.hStdError = with_stderr ? write_end : nullptr;
    std::wstring line = L"\"" + program().wstring() + L"\"";
    for (const std::wstring& a : args) line += L" \"" + a + L"\"";
    started_ = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                &si, &pi_);
    ::CloseHandle(write_end);
    ::CloseHandle(nul);
    reader_ = std::thread([this] {
      char buf[512];
      DWORD n = 0;
      while (::ReadFile(read_, buf, sizeof buf, &n, nullptr) && n > 0) err_.append(buf, n);
    });
  }
  ~Child() {
    if (started_ && running()) ::TerminateProcess(pi_.hProcess, 99);
    if (started_) ::WaitForSingleObject(pi_.hProcess, 10000);
    if (reader_.joinable()) reader_.join();
    ::CloseHandle(read_);
    if (started_) {
      ::CloseHandle(pi_.hThread);
      ::CloseHandle(pi_.hProcess);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return started_; }
  DWORD pid() const { return pi_.dwProcessId; }
  bool running() const { return ::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit code once the program has ended within the time; none otherwise.
  std::optional<DWORD> wait(DWORD ms = 30000) {
    if (::WaitForSingleObject(pi_.hProcess, ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(pi_.hProcess, &code);
    if (reader_.joinable()) reader_.join();
    return code;
  }
  const std::string& err() const { return err_; }

  HWND main_window() const { return window_of(pid(), kMainClass); }
  HWND tray_window() const { return window_of(pid(), kTrayClass); }
  // The set-up step has run to its end once the tray icon exists.
  bool ready() {
    return wait_for([&] { return tray_window() != nullptr || !running(); }) && running();
  }

 private:
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
  HANDLE read_ = nullptr;
  std::thread reader_;
  std::string err_;
};

// The icon is still on the taskbar: changing it succeeds only while the taskbar has it.
bool icon_known(HWND tray) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray;
  nid.uID = WinTray::kIconId;
  nid.uFlags = NIF_TIP;
  wcscpy(nid.szTip, L"Corvane Connect");
  return ::Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

// The program's dialog once it is on screen, or none when it did not come.
HWND dialog_of(Child& app, int ms = 15000) {
  HWND dialog = nullptr;
  wait_for(
      [&] {
        dialog = probe::find_dialog(app.pid());
        return dialog != nullptr || !app.running();
      },
      ms);
  if (dialog) ::Sleep(100);  // let it lay out its buttons
  return dialog;
}

// Points one of the user's shell folders elsewhere for the scope of a test.
class ShellFolder {
 public:
  ShellFolder(const wchar_t* name, const fs::path& to) : name_(name) {
    ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                      nullptr);
    wchar_t old[MAX_PATH];
    DWORD size = sizeof old;
    DWORD type = 0;
    if (::RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) ==
        ERROR_SUCCESS) {
      old_ = std::wstring(old);
      type_ = type;
    }
    set(REG_EXPAND_SZ, to.wstring());
  }
  ~ShellFolder() {
    if (old_) {
      set(type_, *old_);
    } else {
      ::RegDeleteValueW(key_, name_);
    }
    ::RegCloseKey(key_);
  }

 private:
  void set(DWORD type, const std::wstring& value) {
    ::RegSetValueExW(key_, name_, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  static constexpr wchar_t kKey[] =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  const wchar_t* name_;
  HKEY key_ = nullptr;
  DWORD type_ = REG_EXPAND_SZ;
  std::optional<std::wstring> old_;
};

// Sets the system DPI that programs started afterwards take, for the scope of a test.
// Wine reads it at each process's start, from the session's copy of the system
// parameters (a volatile key that its first process fills) before the user's own.
class SystemDpi {
 public:
  explicit SystemDpi(DWORD dpi) {
    for (const wchar_t* path :
         {L"Control Panel\\Desktop",
          L"Software\\Wine\\Temporary System Parameters\\Control Panel\\Desktop"}) {
      Saved saved;
      if (::RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, &saved.key) != ERROR_SUCCESS)
        continue;
      DWORD old = 0, size = sizeof old, type = 0;
      if (::RegQueryValueExW(saved.key, L"LogPixels", nullptr, &type, reinterpret_cast<BYTE*>(&old),
                             &size) == ERROR_SUCCESS &&
          type == REG_DWORD) {
        saved.old = old;
      }
      ::RegSetValueExW(saved.key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi),
                       sizeof dpi);
      saved_.push_back(saved);
    }
  }
  ~SystemDpi() {
    for (Saved& s : saved_) {
      if (s.old) {
        ::RegSetValueExW(s.key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*s.old),
                         sizeof(DWORD));
      } else {
        ::RegDeleteValueW(s.key, L"LogPixels");
      }
      ::RegCloseKey(s.key);
    }
  }
  SystemDpi(const SystemDpi&) = delete;
  SystemDpi& operator=(const SystemDpi&) = delete;

 private:
  struct Saved {
    HKEY key = nullptr;
    std::optional<DWORD> old;
  };
  std::vector<Saved> saved_;
};

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  std::optional<fs::path> out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &raw))) out = fs::path(raw);
  ::CoTaskMemFree(raw);
  return out;
}

// The status line's code of one request to the relay, or 0.
int relay_status(std::uint16_t port, const std::string& token) {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    req += "\r\n";
    ::send(s, req.data(), static_cast<int>(req.size()), 0);
    std::string answer;
    char buf[1024];
    int n;
    while ((n = ::recv(s, buf, sizeof buf, 0)) > 0) answer.append(buf, n);
    if (answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12) {
      status = std::stoi(answer.substr(9, 3));
    }
  }
  ::closesocket(s);
  return status;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roaming_.emplace(L"AppData", dir_ / "Roaming");
    local_.emplace(L"Local AppData", dir_ / "Local");
    fs::create_directories(dir_ / "Roaming");
    fs::create_directories(dir_ / "Local");
    ASSERT_EQ(known_folder(FOLDERID_RoamingAppData), dir_ / "Roaming");
    // Nothing listens there: the program never reaches a real service.
    ::SetEnvironmentVariableW(L"CORVANE_CONNECT_SITE", L"http://127.0.0.1:9");
    ::SetEnvironmentVariableW(L"CORVANE_CONNECT_API", L"http://127.0.0.1:9");
    // No key: the program starts unlinked.
    ::CredDeleteW(L"api-key.corvane-connect", CRED_TYPE_GENERIC, 0);
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"CORVANE_CONNECT_SITE", nullptr);
    ::SetEnvironmentVariableW(L"CORVANE_CONNECT_API", nullptr);
  }

  fs::path data_dir() const { return dir_ / "Roaming" / "ai.corvane.connect"; }
  fs::path state_file() const { return data_dir() / "state.json"; }

  // A saved state whose relay port is 0, so that the relay takes a free port.
  void save_state_with(std::optional<std::string> lang,
                       std::optional<Connection> connection = std::nullopt) {
    State s = first_run_state();
    s.relay_port = 0;
    s.lang = std::move(lang);
    s.connection = std::move(connection);
    ASSERT_TRUE(save_state(s, data_dir()));
  }

  TempDir dir_;
  std::optional<ShellFolder> roaming_, local_;
};

TEST(Program, IsAWindowedProgramWithItsResources) {
  auto subsystem = read_subsystem(program());
  ASSERT_TRUE(subsystem) << subsystem.error().text();
  EXPECT_EQ(*subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

  auto v = read_version_block(program());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->file_version, (std::array<WORD, 4>{0, 1, 0, 0}));
  EXPECT_EQ(v->product_version, (std::array<WORD, 4>{0, 1, 0, 0}));
  ASSERT_EQ(v->translations.size(), 1u);
  EXPECT_EQ(v->translations[0], (std::pair<WORD, WORD>{0x0000, 1200}));
  EXPECT_EQ(v->strings["ProductName"], "Corvane Connect");
  EXPECT_EQ(v->strings["FileDescription"], "Corvane Connect");
  EXPECT_EQ(v->strings["ProductVersion"], "0.1.0");
  EXPECT_EQ(v->strings["FileVersion"], "0.1.0");
  EXPECT_EQ(v->strings["CompanyName"], "corvane");
  EXPECT_EQ(v->strings.size(), 5u);

  auto group = read_icon_group(program(), kIconResource);
  ASSERT_TRUE(group) << group.error().text();
  std::vector<int> sizes;
  for (const IconGroupEntry& e : *group) {
    sizes.push_back(e.width);
    EXPECT_EQ(e.bit_count, 32);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
  HMODULE module = ::LoadLibraryExW(program().c_str(), nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  for (int size : sizes) {
    SCOPED_TRACE(size);
    HANDLE icon = ::LoadImageW(module, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, size, size, 0);
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(static_cast<HICON>(icon), &info));
    BITMAP bm{};
    ::GetObjectW(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, size);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    ::DestroyIcon(static_cast<HICON>(icon));
  }
  ::FreeLibrary(module);
}

TEST_F(ProgramTest, FirstStartWritesTheStateAndItsRelayAnswersOnTheSavedPort) {
  ASSERT_FALSE(fs::exists(data_dir()));
  Child app({});
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.ready()) << app.err();
  HWND window = app.main_window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(::IsWindowVisible(window));

  auto state = read_state(data_dir());
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(state->local_token.rfind("crv-", 0), 0u);
  EXPECT_FALSE(state->lang);
  EXPECT_FALSE(state->connection);
  // The stored port (47821, or a free one when another program holds it) is the one
  // the relay listens on: it refuses a request without the token and finds no key
  // behind the right one.
  EXPECT_EQ(relay_status(state->relay_port, ""), 401);
  EXPECT_EQ(relay_status(state->relay_port, state->local_token), 503);
  EXPECT_TRUE(app.running());
}

TEST_F(ProgramTest, SecondLaunchHandsOverAndEndsWithoutTouchingTheState) {
  save_state_with("en");
  Child first({});
  ASSERT_TRUE(first.ready()) << first.err();
  HWND window = first.main_window();
  ASSERT_NE(window, nullptr);
  const std::string saved = read_file(state_file());
  const auto written = fs::last_write_time(state_file());
  // The user has put the window away.
  ::ShowWindow(window, SW_MINIMIZE);
  ::ShowWindow(window, SW_HIDE);
  ASSERT_FALSE(::IsWindowVisible(window));

  Child second({L"--some", L"argument"});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.wait(20000), std::optional<DWORD>(0));
  EXPECT_EQ(second.err(), "");

  EXPECT_TRUE(first.running());
  EXPECT_TRUE(wait_for([&] { return ::IsWindowVisible(window) && !::IsIconic(window); }, 5000));
  EXPECT_EQ(read_file(state_file()), saved);
  EXPECT_EQ(fs::last_write_time(state_file()), written);
  // One relay: the port saved by the first is still its own.
  auto state = read_state(data_dir());
  ASSERT_TRUE(state);
  EXPECT_EQ(relay_status(state->relay_port, ""), 401);
}

TEST_F(ProgramTest, TrayShowsTheWindowAndItsQuitEndsTheProgramWithZero) {
  save_state_with("en");
  Child app({});
  ASSERT_TRUE(app.ready()) << app.err();
  HWND window = app.main_window();
  HWND tray = app.tray_window();
  ASSERT_TRUE(window && tray);
  auto click = [&](UINT mouse) {
    ::PostMessageW(tray, WinTray::kCallback, WinTray::kIconId, MAKELPARAM(mouse, 0));
  };
  auto menu_open = [&] {
    return wait_for(
        [&] {
          HWND popup = window_of(app.pid(), L"#32768");
          return popup && ::IsWindowVisible(popup);
        },
        5000);
  };
  auto keys = [&](std::initializer_list<WPARAM> list) {
    for (WPARAM key : list) {
      ::PostMessageW(tray, WM_KEYDOWN, key, 0);
      ::PostMessageW(tray, WM_KEYUP, key, 0xC0000000);
    }
  };

  // A left click brings the hidden window back.
  ::ShowWindow(window, SW_HIDE);
  click(WM_LBUTTONDOWN);
  click(WM_LBUTTONUP);
  EXPECT_TRUE(wait_for([&] { return ::IsWindowVisible(window) != FALSE; }, 5000));

  // The right button opens the menu and shows nothing by itself; its first item opens
  // the window.
  ::ShowWindow(window, SW_HIDE);
  click(WM_RBUTTONDOWN);
  click(WM_RBUTTONUP);
  ASSERT_TRUE(menu_open());
  EXPECT_FALSE(::IsWindowVisible(window));
  keys({VK_DOWN, VK_RETURN});
  EXPECT_TRUE(wait_for([&] { return ::IsWindowVisible(window) != FALSE; }, 5000));

  // Quit is its last item. Nothing used the relay, so the program ends at once.
  ASSERT_TRUE(wait_for(
      [&] {
        return window_of(app.pid(), L"#32768") == nullptr ||
               !::IsWindowVisible(window_of(app.pid(), L"#32768"));
      },
      5000));
  click(WM_RBUTTONUP);
  ASSERT_TRUE(menu_open());
  keys({VK_UP, VK_RETURN});
  EXPECT_EQ(app.wait(20000), std::optional<DWORD>(0));
  EXPECT_EQ(app.err(), "");
}

TEST_F(ProgramTest, ClosingTheWindowEndsTheProgramOnlyWhileNothingIsConnected) {
  {
    SCOPED_TRACE("connected");
    // A tool no adapter knows: the start leaves the connection as it is.
    save_state_with("en", Connection{"no-such-tool", "some-model", "", std::nullopt});
    Child app({});
    ASSERT_TRUE(app.ready()) << app.err();
    HWND window = app.main_window();
    for (int i = 0; i < 5; ++i) {
      ::PostMessageW(window, WM_CLOSE, 0, 0);
      EXPECT_EQ(app.wait(200), std::nullopt);
    }
    EXPECT_TRUE(::IsWindow(window));
    EXPECT_NE(app.tray_window(), nullptr);
  }
  {
    SCOPED_TRACE("not connected");
    save_state_with("en");
    Child app({});
    ASSERT_TRUE(app.ready()) << app.err();
    HWND tray = app.tray_window();
    HWND window = app.main_window();
    // A close is refused while a task holds the application's lock (the health
    // monitor takes it right after the start), as a user would find by trying again.
    std::optional<DWORD> code;
    for (int i = 0; i < 100 && !code; ++i) {
      ::PostMessageW(window, WM_CLOSE, 0, 0);
      code = app.wait(200);
    }
    EXPECT_EQ(code, std::optional<DWORD>(0));
    EXPECT_EQ(app.err(), "");
    // The tray icon went with it: the taskbar no longer knows it.
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = tray;
    nid.uID = WinTray::kIconId;
    nid.uFlags = NIF_TIP;
    EXPECT_FALSE(::Shell_NotifyIconW(NIM_MODIFY, &nid));
  }
}

TEST_F(ProgramTest, FailedSetUpIsReportedOnTheStandardError) {
  // A file where the data folder should be: the set-up step cannot create it.
  write_file(data_dir(), "not a folder");
  Child app({});
  ASSERT_TRUE(app.started());
  EXPECT_EQ(app.wait(30000), std::optional<DWORD>(1));
  EXPECT_EQ(app.err().rfind("error while running Corvane Connect: ", 0), 0u) << app.err();
  EXPECT_EQ(read_file(data_dir()), "not a folder");
}

// Without the page the program asks its two questions itself, in the state's language
// with the page's texts; the buttons do what the page's buttons do.
TEST_F(ProgramTest, CloseQuestionIsAnsweredThroughItsButtons) {
  save_state_with("en", Connection{"no-such-tool", "some-model", "", std::nullopt});
  Child app({});
  ASSERT_TRUE(app.ready()) << app.err();
  HWND window = app.main_window();
  HWND tray = app.tray_window();
  const QuestionTexts& en = question_texts(true);
  const std::vector<std::wstring> buttons{widen(en.hide), widen(en.quit), widen(en.cancel)};

  {
    SCOPED_TRACE("the close button, then Cancel: nothing happens");
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    HWND dialog = dialog_of(app);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(probe::button_texts(dialog), buttons);
    const std::wstring texts = probe::static_texts(dialog);
    EXPECT_NE(texts.find(widen(en.close_title)), std::wstring::npos) << probe::utf8(texts);
    // The tool is named as the page names it: its id, when no adapter knows it.
    EXPECT_NE(texts.find(L"no-such-tool"), std::wstring::npos) << probe::utf8(texts);
    // Closing it again while it is open asks nothing more.
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    ::Sleep(300);
    ASSERT_TRUE(probe::press(dialog, widen(en.cancel)));
    EXPECT_TRUE(wait_for([&] { return probe::find_dialog(app.pid()) == nullptr; }, 5000));
    ::Sleep(300);
    EXPECT_EQ(probe::find_dialog(app.pid()), nullptr);
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(::IsWindowVisible(window));
  }
  {
    SCOPED_TRACE("the system menu's Close, then Hide: the window goes to the tray");
    ::PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
    HWND dialog = dialog_of(app);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(probe::press(dialog, widen(en.hide)));
    EXPECT_TRUE(wait_for([&] { return !::IsWindowVisible(window); }, 5000));
    EXPECT_TRUE(app.running());
    EXPECT_TRUE(icon_known(tray));
  }
  {
    SCOPED_TRACE("a plain taskkill's WM_CLOSE to the tray's window, then Quit");
    ::PostMessageW(tray, WM_CLOSE, 0, 0);
    HWND dialog = dialog_of(app);
    ASSERT_NE(dialog, nullptr);
    // The icon stays, and the question comes with its window.
    EXPECT_TRUE(::IsWindow(tray));
    EXPECT_TRUE(icon_known(tray));
    EXPECT_TRUE(::IsWindowVisible(window));
    EXPECT_EQ(probe::button_texts(dialog), buttons);
    // Nothing used the relay: Quit ends the program at once.
    ASSERT_TRUE(probe::press(dialog, widen(en.quit)));
    EXPECT_EQ(app.wait(20000), std::optional<DWORD>(0));
    EXPECT_EQ(app.err(), "");
  }
}

TEST_F(ProgramTest, QuitWarningAfterRecentUseIsAnsweredThroughItsButtons) {
  // No language stored: Persian.
  save_state_with(std::nullopt);
  Child app({});
  ASSERT_TRUE(app.ready()) << app.err();
  HWND window = app.main_window();
  HWND tray = app.tray_window();
  auto state = read_state(data_dir());
  ASSERT_TRUE(state);
  // A request with the local token, answered "not linked", counts as use.
  ASSERT_EQ(relay_status(state->relay_port, state->local_token), 503);
  const QuestionTexts& fa = question_texts(false);

  auto tray_quit = [&] {
    ::PostMessageW(tray, WinTray::kCallback, WinTray::kIconId, MAKELPARAM(WM_RBUTTONUP, 0));
    EXPECT_TRUE(wait_for(
        [&] {
          HWND popup = window_of(app.pid(), L"#32768");
          return popup && ::IsWindowVisible(popup);
        },
        5000));
    for (WPARAM key : {VK_UP, VK_RETURN}) {
      ::PostMessageW(tray, WM_KEYDOWN, key, 0);
      ::PostMessageW(tray, WM_KEYUP, key, 0xC0000000);
    }
  };
  ::ShowWindow(window, SW_HIDE);
  tray_quit();
  HWND dialog = dialog_of(app);
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(::IsWindowVisible(window));
  EXPECT_EQ(probe::button_texts(dialog),
            (std::vector<std::wstring>{widen(fa.quit_anyway), widen(fa.cancel)}));
  const std::wstring texts = probe::static_texts(dialog);
  EXPECT_NE(texts.find(widen(fa.quit_title)), std::wstring::npos) << probe::utf8(texts);
  EXPECT_NE(texts.find(widen(fa.quit_body)), std::wstring::npos) << probe::utf8(texts);
  ASSERT_TRUE(probe::press(dialog, widen(fa.cancel)));
  EXPECT_TRUE(wait_for([&] { return probe::find_dialog(app.pid()) == nullptr; }, 5000));
  EXPECT_EQ(app.wait(500), std::nullopt);

  tray_quit();
  dialog = dialog_of(app);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(probe::press(dialog, widen(fa.quit_anyway)));
  EXPECT_EQ(app.wait(20000), std::optional<DWORD>(0));
  EXPECT_EQ(app.err(), "");
}

TEST_F(ProgramTest, HandOverWindowOutlivesAPlainClose) {
  save_state_with("en", Connection{"no-such-tool", "some-model", "", std::nullopt});
  Child first({});
  ASSERT_TRUE(first.ready()) << first.err();
  HWND window = first.main_window();
  const std::string id(kAppIdentifier);
  HWND handover = ::FindWindowExW(HWND_MESSAGE, nullptr, instance_window_class(id).c_str(),
                                  instance_window_title(id).c_str());
  ASSERT_NE(handover, nullptr);
  // Taken as a close of the main window: the close question comes.
  ::PostMessageW(handover, WM_CLOSE, 0, 0);
  HWND dialog = dialog_of(first);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(probe::press(dialog, widen(question_texts(true).hide)));
  ASSERT_TRUE(wait_for([&] { return !::IsWindowVisible(window); }, 5000));
  ASSERT_TRUE(::IsWindow(handover));
  // A later launch still hands over and brings the window back.
  Child second({});
  EXPECT_EQ(second.wait(20000), std::optional<DWORD>(0));
  EXPECT_TRUE(wait_for([&] { return ::IsWindowVisible(window) != FALSE; }, 5000));
  EXPECT_TRUE(first.running());
}

// The window opens inside the work area whatever the screen and its DPI: as large as
// configured and centred where that fits, else no larger than the work area with its
// title bar on it; the smallest size it can be dragged to fits as well. Run at three
// screen sizes (the test's display is set by its runner).
TEST_F(ProgramTest, WindowOpensInsideTheWorkAreaAtEveryDpi) {
  ::SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  save_state_with("en");
  for (DWORD dpi : {96u, 144u, 192u}) {
    SCOPED_TRACE(dpi);
    SystemDpi scope(dpi);
    Child app({});
    ASSERT_TRUE(app.ready()) << app.err();
    HWND window = app.main_window();
    ASSERT_NE(window, nullptr);
    // The program took the DPI: its client area is that many pixels wide (a window of
    // another process reports no DPI of its own here).
    RECT client;
    ASSERT_TRUE(::GetClientRect(window, &client));
    ASSERT_EQ(client.right, ::MulDiv(480, static_cast<int>(dpi), 96));
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &mi));
    const RECT work = mi.rcWork;
    RECT rc;
    ASSERT_TRUE(::GetWindowRect(window, &rc));
    EXPECT_GE(rc.left, work.left);
    EXPECT_GE(rc.top, work.top);
    EXPECT_LE(rc.right, work.right);
    EXPECT_LE(rc.bottom, work.bottom);
    const SIZE wanted = MainWindow::outer_size(480, 760, dpi);
    const LONG work_w = work.right - work.left, work_h = work.bottom - work.top;
    EXPECT_EQ(rc.right - rc.left, std::min(wanted.cx, work_w));
    EXPECT_EQ(rc.bottom - rc.top, std::min(wanted.cy, work_h));
    if (wanted.cy <= work_h) {
      EXPECT_LE(std::abs((rc.top - work.top) - (work.bottom - rc.bottom)), 1);
    }
    EXPECT_LE(std::abs((rc.left - work.left) - (work.right - rc.right)), 1);

    // Dragged as small as it goes.
    ::SetWindowPos(window, nullptr, 0, 0, 1, 1, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    ASSERT_TRUE(wait_for(
        [&] {
          RECT now;
          ::GetWindowRect(window, &now);
          return now.right - now.left < rc.right - rc.left ||
                 now.bottom - now.top < rc.bottom - rc.top;
        },
        5000));
    RECT small;
    ::GetWindowRect(window, &small);
    const SIZE min = MainWindow::outer_size(380, 560, dpi);
    EXPECT_EQ(small.right - small.left, std::min(min.cx, work_w));
    EXPECT_EQ(small.bottom - small.top, std::min(min.cy, work_h));
  }
}

// A fatal failure shows its box only after the single-instance guard is gone: a launch
// meanwhile starts on its own (and here fails the same way) instead of handing over to
// a program that is ending.
TEST_F(ProgramTest, FatalErrorBoxDoesNotHoldTheGuard) {
  write_file(data_dir(), "not a folder");
  Child boxed({}, false);
  ASSERT_TRUE(boxed.started());
  HWND box = dialog_of(boxed);
  ASSERT_NE(box, nullptr);
  const std::wstring texts = probe::static_texts(box);
  EXPECT_NE(texts.find(L"error while running Corvane Connect: "), std::wstring::npos)
      << probe::utf8(texts);

  Child second({});
  EXPECT_EQ(second.wait(30000), std::optional<DWORD>(1));
  EXPECT_EQ(second.err().rfind("error while running Corvane Connect: ", 0), 0u) << second.err();

  EXPECT_TRUE(boxed.running());
  std::vector<std::wstring> buttons = probe::button_texts(box);
  ASSERT_FALSE(buttons.empty());
  ASSERT_TRUE(probe::press(box, buttons[0]));
  EXPECT_EQ(boxed.wait(20000), std::optional<DWORD>(1));
}

}  // namespace
}  // namespace corvane::win32
