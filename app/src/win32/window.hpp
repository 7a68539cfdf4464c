#pragma once
// The main window: a plain Win32 window with the configured title, size and limits,
// sized in logical pixels for its monitor's DPI and kept so when it moves to another
// monitor. Its client area holds one line of text: this build has no web view.

#include <windows.h>

#include <functional>
#include <memory>

#include "config.hpp"
#include "shared/lib.hpp"

namespace corvane::win32 {

class MainWindow {
 public:
  struct Callbacks {
    // The close guard: true lets the window close. Unset, every close goes through.
    std::function<bool()> close_requested;
    // The window is gone (closed or destroyed).
    std::function<void()> destroyed;
  };

  // Creates the window, centred on its monitor's work area and kept inside it, and shows
  // it when the configuration says so.
  [[nodiscard]] static Result<std::unique_ptr<MainWindow>> create(const WindowConfig& config,
                                                                  HICON icon, Callbacks callbacks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND hwnd() const { return hwnd_; }
  void set_close_guard(std::function<bool()> guard) {
    callbacks_.close_requested = std::move(guard);
  }

  // The outer size of a window whose client area is width x height logical pixels.
  static SIZE outer_size(int width, int height, UINT dpi);

  // The rectangle moved and shrunk as little as needed to lie inside the work area:
  // no larger than it, its top-left inside it.
  static RECT keep_inside(const RECT& work, const RECT& rect);
  // A window of this outer size centred on the work area, kept inside it.
  static RECT centred_in(const RECT& work, SIZE size);
  // The smallest size the user may drag the window to: the configured minimum, but
  // never larger than the work area, so that a small screen can still hold it.
  static SIZE min_track_size(const RECT& work, SIZE minimum);

  static constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
  static constexpr DWORD kExStyle = 0;

 private:
  MainWindow() = default;
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void paint(HWND hwnd);

  HWND hwnd_ = nullptr;
  WindowConfig config_;
  Callbacks callbacks_;
};

}  // namespace corvane::win32
