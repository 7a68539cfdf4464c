// The real program, corvane-connect.exe, run under wine as the user would start it:
// its header and resources, a first start, a second launch, the tray, Quit, and a
// start-up that fails. Each test gives it roaming and local application-data folders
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
#include "platform/windows/wide.hpp"
#include "resource_check.hpp"
#include "state/state.hpp"
#include "test_support.hpp"
#include "tray_icon.hpp"

namespace corvane::win {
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
  struct Search {
    DWORD pid;
    const wchar_t* cls;
    HWND found = nullptr;
  } s{pid, cls};
  ::EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        wchar_t name[128];
        if (owner == s->pid && ::GetClassNameW(w, name, 128) && wcscmp(name, s->cls) == 0) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

constexpr wchar_t kMainClass[] = L"ai.corvane.connect.main";
constexpr wchar_t kTrayClass[] = L"ai.corvane.connect.tray";

// One run of the program, with its standard error read into `err`.
class Child {
 public:
  Child(const std::vector<std::wstring>& args) {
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
    si.hStdError = write_end;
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

}  // namespace
}  // namespace corvane::win
