/*
 * Turns the application's tray model into a Win32 notification-area icon and popup menu.
 * build_native_menu converts the menu model into an HMENU whose 1-based command ids index a
 * parallel vector of item ids. WinTray::create copies the icon, builds the menu, and makes a
 * hidden window whose object pointer window_proc stores at WM_NCCREATE, so that handle gets every
 * later message. handle passes icon messages to on_icon and opens the menu on a right-button
 * release. A menu replaced while its popup is open is held in retired_ until show_menu returns.
 */
#include "tray_icon.hpp"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <algorithm>
#include <iterator>

#include "platform/windows/wide.hpp"

namespace corvane::win32 {

namespace {

// Window class shared by every tray window of the process; a second registration reports
// ERROR_CLASS_ALREADY_EXISTS, which create accepts.
constexpr wchar_t kClass[] = L"ai.corvane.connect.tray";

// Reads the thread's last error, so it must be called straight after the failing call, before any
// other call can change that error.
Error tray_error(const std::string& what) {
  return make_error(ErrorKind::other, what + ": " + platform::win::last_error().text());
}

// Doubles every ampersand so the menu shows it literally instead of underlining the next letter:
// "Save & Quit" becomes "Save && Quit".
std::wstring menu_text(const std::string& label) {
  std::wstring out;
  for (wchar_t c : platform::win::widen(label)) {
    out.push_back(c);
    if (c == L'&') out.push_back(L'&');
  }
  return out;
}

}  // namespace

// Items are appended in model order and hidden ones are skipped. Each command item gets the id one
// past its index in out.ids, so the first command is 1 and 0 stays free for "nothing chosen".
// Separators add no id. When an insert fails, the partly built menu is destroyed before the error
// is returned.
Result<NativeMenu> build_native_menu(const TrayMenu& model) {
  NativeMenu out;
  out.right_to_left = model.right_to_left;
  out.menu = ::CreatePopupMenu();
  if (!out.menu) return tray_error("cannot build the tray menu");
  const UINT order = model.right_to_left ? MFT_RIGHTORDER : 0;
  for (const TrayMenuItem& item : model.items) {
    if (!item.shown) continue;
    MENUITEMINFOW mii{};
    mii.cbSize = sizeof mii;
    // Declared outside the branch so the buffer that dwTypeData points at still exists when
    // InsertMenuItemW reads it.
    std::wstring text;
    if (item.separator) {
      mii.fMask = MIIM_FTYPE;
      mii.fType = MFT_SEPARATOR | order;
    } else {
      out.ids.push_back(item.id);
      text = menu_text(item.label);
      mii.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
      mii.fType = MFT_STRING | order;
      mii.fState = item.enabled ? MFS_ENABLED : MFS_GRAYED;
      mii.wID = static_cast<UINT>(out.ids.size());
      mii.dwTypeData = text.data();
    }
    // Inserting by position at the current count puts each item after the one before it.
    const UINT at = static_cast<UINT>(::GetMenuItemCount(out.menu));
    if (!::InsertMenuItemW(out.menu, at, TRUE, &mii)) {
      // Taken before DestroyMenu so the reported error is the insert's, not one left by the
      // clean-up.
      Error e = tray_error("cannot build the tray menu");
      ::DestroyMenu(out.menu);
      return e;
    }
  }
  return out;
}

// A double-click is reported with the up state, and a move always carries the left button and the
// up state, whatever the buttons are doing. Any other message yields none.
std::optional<TrayIconEvent> tray_icon_event(UINT mouse_message) {
  using K = TrayIconEvent::Kind;
  using B = TrayIconEvent::Button;
  using S = TrayIconEvent::ButtonState;
  switch (mouse_message) {
    case WM_LBUTTONDOWN:
      return TrayIconEvent{K::click, B::left, S::down};
    case WM_LBUTTONUP:
      return TrayIconEvent{K::click, B::left, S::up};
    case WM_RBUTTONDOWN:
      return TrayIconEvent{K::click, B::right, S::down};
    case WM_RBUTTONUP:
      return TrayIconEvent{K::click, B::right, S::up};
    case WM_MBUTTONDOWN:
      return TrayIconEvent{K::click, B::middle, S::down};
    case WM_MBUTTONUP:
      return TrayIconEvent{K::click, B::middle, S::up};
    case WM_LBUTTONDBLCLK:
      return TrayIconEvent{K::double_click, B::left, S::up};
    case WM_RBUTTONDBLCLK:
      return TrayIconEvent{K::double_click, B::right, S::up};
    case WM_MBUTTONDBLCLK:
      return TrayIconEvent{K::double_click, B::middle, S::up};
    case WM_MOUSEMOVE:
      return TrayIconEvent{K::move, B::left, S::up};
    default:
      return std::nullopt;
  }
}

// Once the unique_ptr exists, every failure returns through it, so the destructor undoes whatever
// was already set up.
Result<std::unique_ptr<WinTray>> WinTray::create(HICON icon, std::wstring tooltip,
                                                 const TrayMenu& menu, Callbacks callbacks) {
  if (!icon) return make_error(ErrorKind::other, "no app icon");
  std::unique_ptr<WinTray> tray(new WinTray());
  // The copy is owned and destroyed by the destructor; the caller keeps its own handle.
  tray->icon_ = ::CopyIcon(icon);
  if (!tray->icon_) return tray_error("cannot create the tray icon");
  tray->tooltip_ = std::move(tooltip);
  tray->callbacks_ = std::move(callbacks);
  auto built = build_native_menu(menu);
  if (!built) return built.error();
  tray->menu_ = std::move(*built);

  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &WinTray::window_proc;
  wc.hInstance = instance;
  wc.lpszClassName = kClass;
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return tray_error("cannot create the tray icon");
  }
  // A top-level window that is never shown: message-only windows do not get the
  // taskbar's broadcast when it is re-created.
  tray->taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  // tray.get() travels in lpCreateParams; window_proc stores it at WM_NCCREATE so that later
  // messages reach handle.
  tray->hwnd_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, tray.get());
  if (!tray->hwnd_) return tray_error("cannot create the tray icon");
  if (!tray->add_icon()) return tray_error("cannot create the tray icon");
  return tray;
}

// The user-data pointer is cleared before DestroyWindow, so messages sent during destruction go to
// DefWindowProcW rather than to this object. Retired menus not yet freed are destroyed here too.
WinTray::~WinTray() {
  if (hwnd_) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    ::DestroyWindow(hwnd_);
  }
  if (menu_.menu) ::DestroyMenu(menu_.menu);
  for (HMENU m : retired_) ::DestroyMenu(m);
  if (icon_) ::DestroyIcon(icon_);
}

// Also run again on each TaskbarCreated broadcast. No version is set for the icon, so kCallback
// arrives with the icon id in wParam and the mouse message in lParam.
bool WinTray::add_icon() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd_;
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kCallback;
  nid.hIcon = icon_;
  // The tooltip is cut to the field's capacity less one, so the terminating NUL always fits;
  // longer text is truncated.
  const size_t n = std::min(tooltip_.size(), std::size(nid.szTip) - 1);
  tooltip_.copy(nid.szTip, n);
  nid.szTip[n] = L'\0';
  return ::Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
}

Result<void> WinTray::set_menu(const TrayMenu& menu) {
  auto built = build_native_menu(menu);
  if (!built) return built.error();
  retire(menu_.menu);
  menu_ = std::move(*built);
  return {};
}

void WinTray::retire(HMENU menu) {
  if (!menu) return;
  // A menu on screen stays until its popup has closed.
  if (tracking_) {
    // Freed by show_menu as soon as TrackPopupMenuEx returns, or by the destructor.
    retired_.push_back(menu);
  } else {
    ::DestroyMenu(menu);
  }
}

// Re-entry is refused while a popup is up: TrackPopupMenuEx runs its own modal loop, during which
// set_menu and further icon messages can arrive. TPM_RETURNCMD makes the chosen command id the
// return value instead of posting WM_COMMAND, and the value is 0 when nothing was picked.
void WinTray::show_menu() {
  if (tracking_ || !menu_.menu) return;
  POINT at{};
  ::GetCursorPos(&at);
  // The popup closes when the user clicks elsewhere only if our window is in front.
  ::SetForegroundWindow(hwnd_);
  tracking_ = true;
  const std::vector<std::string> ids = menu_.ids;  // the menu may be replaced meanwhile
  UINT flags = TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY |
               (::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
  if (menu_.right_to_left) flags |= TPM_LAYOUTRTL;
  const BOOL chosen = ::TrackPopupMenuEx(menu_.menu, flags, at.x, at.y, hwnd_, nullptr);
  tracking_ = false;
  ::PostMessageW(hwnd_, WM_NULL, 0, 0);
  // Menus replaced while the popup was open are freed now that it has closed.
  for (HMENU m : retired_) ::DestroyMenu(m);
  retired_.clear();
  // chosen is a 1-based index into the copied ids: with ids {"open","quit"}, a return of 2 calls
  // on_menu("quit"), while 0 or any value past the list calls nothing.
  if (chosen > 0 && static_cast<size_t>(chosen) <= ids.size() && callbacks_.on_menu) {
    callbacks_.on_menu(ids[chosen - 1]);
  }
}

// Messages that come before WM_NCCREATE, such as WM_GETMINMAXINFO, find no pointer and go to
// DefWindowProcW.
LRESULT CALLBACK WinTray::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<WinTray*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self) return self->handle(hwnd, msg, wp, lp);
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT WinTray::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Only the icon with kIconId is handled. on_icon fires before the menu opens, so the application
  // sees the right button's up event first.
  if (msg == kCallback && wp == kIconId) {
    const UINT mouse = LOWORD(lp);
    if (auto event = tray_icon_event(mouse); event && callbacks_.on_icon)
      callbacks_.on_icon(*event);
    if (mouse == WM_RBUTTONUP) show_menu();
    return 0;
  }
  // Returning 0 keeps DefWindowProcW from destroying the window; on_close decides what the close
  // means.
  if (msg == WM_CLOSE) {
    if (callbacks_.on_close) callbacks_.on_close();
    return 0;
  }
  // A failed registration leaves taskbar_created_ at 0, and the first test keeps 0 from matching
  // any message.
  if (taskbar_created_ && msg == taskbar_created_) {
    add_icon();  // the new taskbar knows nothing of the old icon
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace corvane::win32
