/*
 * Creates and drives the app's single Win32 top-level window, whose client area shows one centred
 * line of text. create registers the class, creates the window hidden and passes the new object as
 * the creation parameter; window_proc stores that pointer in the window's user data on WM_NCCREATE
 * and forwards every later message to handle. The static helpers turn logical pixels into outer
 * sizes for a DPI and fit rectangles into a monitor's work area, both at creation and on
 * WM_GETMINMAXINFO and WM_DPICHANGED. On WM_NCDESTROY the object drops its handle and callbacks
 * before the destroyed callback runs, and the destructor clears the callbacks first, so destroying
 * from the destructor fires neither callback.
 */
#include "window.hpp"

#include <algorithm>
#include <optional>

#include "platform/windows/wide.hpp"

namespace corvane::win32 {

namespace {

constexpr wchar_t kClass[] = L"ai.corvane.connect.main";

Error window_error(const std::string& what) {
  return make_error(ErrorKind::other, what + ": " + platform::win::last_error().text());
}

UINT window_dpi(HWND hwnd) {
  const UINT dpi = ::GetDpiForWindow(hwnd);
  // GetDpiForWindow returns 0 on failure; the 96-DPI default keeps the MulDiv scaling in
  // outer_size from producing a zero size.
  return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

// The work area of the monitor that holds most of the window (or of the rectangle).
std::optional<RECT> work_area(HMONITOR monitor) {
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!monitor || !::GetMonitorInfoW(monitor, &mi)) return std::nullopt;
  return mi.rcWork;
}

}  // namespace

SIZE MainWindow::outer_size(int width, int height, UINT dpi) {
  // Scales the client size from 96 DPI before the frame is added, e.g. 800 x 600 at 144 DPI
  // becomes a 1200 x 900 client area, which AdjustWindowRectExForDpi then grows by the caption and
  // borders drawn at that DPI.
  RECT rc{0, 0, ::MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
          ::MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  ::AdjustWindowRectExForDpi(&rc, kStyle, FALSE, kExStyle, dpi);
  return SIZE{rc.right - rc.left, rc.bottom - rc.top};
}

// Width and height are cut to the work area first, so the clamp bounds never cross: work
// {0,0,1280,720} and rect {1000,100,1600,500} keep 600 x 400 and move left to clamp(1000, 0, 680)
// = 680, giving {680,100,1280,500}.
RECT MainWindow::keep_inside(const RECT& work, const RECT& rect) {
  // A degenerate work area counts as zero wide or high, so the result then has zero size at its
  // top-left.
  const LONG work_w = std::max<LONG>(0, work.right - work.left);
  const LONG work_h = std::max<LONG>(0, work.bottom - work.top);
  const LONG w = std::min(rect.right - rect.left, work_w);
  const LONG h = std::min(rect.bottom - rect.top, work_h);
  const LONG left = std::clamp(rect.left, work.left, work.left + work_w - w);
  const LONG top = std::clamp(rect.top, work.top, work.top + work_h - h);
  return RECT{left, top, left + w, top + h};
}

RECT MainWindow::centred_in(const RECT& work, SIZE size) {
  // When the window is larger than the work area this goes negative; keep_inside then shrinks it
  // and puts it at the work area's corner.
  const LONG left = work.left + (work.right - work.left - size.cx) / 2;
  const LONG top = work.top + (work.bottom - work.top - size.cy) / 2;
  return keep_inside(work, RECT{left, top, left + size.cx, top + size.cy});
}

// E.g. a 900-pixel configured minimum on an 800-pixel-wide work area gives 800.
SIZE MainWindow::min_track_size(const RECT& work, SIZE minimum) {
  return SIZE{std::min(minimum.cx, std::max<LONG>(0, work.right - work.left)),
              std::min(minimum.cy, std::max<LONG>(0, work.bottom - work.top))};
}

Result<std::unique_ptr<MainWindow>> MainWindow::create(const WindowConfig& config, HICON icon,
                                                       Callbacks callbacks) {
  // new, not make_unique, because the constructor is private.
  std::unique_ptr<MainWindow> window(new MainWindow());
  window->config_ = config;
  window->callbacks_ = std::move(callbacks);

  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &MainWindow::window_proc;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kClass;
  // A second window in the same process finds the class already registered, which is not an error.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return window_error("cannot create the main window");
  }
  DWORD style = kStyle;
  // A fixed-size window loses both the sizing border and the maximize box.
  if (!config.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  const std::wstring title = platform::win::widen(config.title);
  // Made hidden first, so that its size and place come from the DPI of the monitor it
  // is on.
  HWND hwnd =
      ::CreateWindowExW(kExStyle, kClass, title.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, window.get());
  if (!hwnd) return window_error("cannot create the main window");
  // The icon goes on the window, not its class: the class outlives this window's icon.
  if (icon) {
    ::SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    ::SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  // Measured with the DPI of the monitor the hidden window landed on, which is why it is created
  // before being sized.
  const SIZE size = outer_size(config.width, config.height, window_dpi(hwnd));
  // A screen too small for the window (a high DPI on a small one) gets a smaller
  // window, never one whose title bar lies off the screen.
  RECT place{0, 0, size.cx, size.cy};
  // Without monitor information the window keeps the unclamped size at 0,0.
  if (auto work = work_area(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY))) {
    place = centred_in(*work, size);
  }
  ::SetWindowPos(hwnd, nullptr, place.left, place.top, place.right - place.left,
                 place.bottom - place.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | (config.centred ? 0 : SWP_NOMOVE));
  if (config.visible) {
    ::ShowWindow(hwnd, SW_SHOWNORMAL);
    ::SetForegroundWindow(hwnd);
  }
  return window;
}

// Callbacks are cleared before DestroyWindow so that WM_NCDESTROY, which arrives during this call,
// finds no destroyed callback to run on an object being destroyed.
MainWindow::~MainWindow() {
  if (hwnd_) {
    HWND hwnd = hwnd_;
    callbacks_ = {};
    ::DestroyWindow(hwnd);
  }
}

LRESULT CALLBACK MainWindow::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages that arrive before WM_NCCREATE find no pointer in the user data and go straight to
  // DefWindowProcW.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    auto* self = static_cast<MainWindow*>(cs->lpCreateParams);
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self) return self->handle(hwnd, msg, wp, lp);
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT MainWindow::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lp);
      SIZE min = outer_size(config_.min_width, config_.min_height, window_dpi(hwnd));
      if (auto work = work_area(::MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST))) {
        min = min_track_size(*work, min);
      }
      // Only the minimum is changed; the other limits keep the values the system filled in.
      info->ptMinTrackSize = POINT{min.cx, min.cy};
      return 0;
    }
    // lp points at the rectangle the system suggests for the new DPI.
    case WM_DPICHANGED: {
      // The system suggests the place and size for the new DPI; on a monitor too small
      // for them the window still stays on it.
      RECT rc = *reinterpret_cast<const RECT*>(lp);
      if (auto work = work_area(::MonitorFromRect(&rc, MONITOR_DEFAULTTONEAREST))) {
        rc = keep_inside(*work, rc);
      }
      ::SetWindowPos(hwnd, nullptr, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_PAINT:
      paint(hwnd);
      return 0;
    // Returning 0 without DestroyWindow cancels the close when the guard answers false.
    case WM_CLOSE:
      // The close button, Alt+F4 and the system menu all come here.
      if (callbacks_.close_requested && !callbacks_.close_requested()) return 0;
      ::DestroyWindow(hwnd);
      return 0;
    // The user data is cleared first so no message after this one reaches the object; destroyed is
    // moved out before the callbacks are reset, then called last.
    case WM_NCDESTROY: {
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      auto destroyed = std::move(callbacks_.destroyed);
      callbacks_ = {};
      if (destroyed) destroyed();
      return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
    default:
      return ::DefWindowProcW(hwnd, msg, wp, lp);
  }
}

void MainWindow::paint(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(hwnd, &ps);
  RECT rc;
  ::GetClientRect(hwnd, &rc);
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  HFONT font = nullptr;
  // The message font at this window's DPI; if it cannot be fetched the DC's default font is used.
  if (::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                                   window_dpi(hwnd))) {
    font = ::CreateFontIndirectW(&metrics.lfMessageFont);
  }
  HGDIOBJ old = font ? ::SelectObject(dc, font) : nullptr;
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
  ::DrawTextW(dc, kNoWebViewLine.data(), static_cast<int>(kNoWebViewLine.size()), &rc,
              DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  // The old font is put back before DeleteObject, since a font still selected into a DC must not
  // be deleted.
  if (old) ::SelectObject(dc, old);
  if (font) ::DeleteObject(font);
  ::EndPaint(hwnd, &ps);
}

}  // namespace corvane::win32
