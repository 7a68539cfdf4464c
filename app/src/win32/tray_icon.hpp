#pragma once
// The tray icon: Shell_NotifyIconW on a hidden window of its own, with the menu model
// rendered as a popup menu. The left button never opens the menu; the right button
// does (TrackPopupMenu). The icon is added again when the taskbar is re-created
// (Explorer restarted), and removed when the tray is dropped.

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/lib.hpp"
#include "tray_menu.hpp"

namespace corvane::win32 {

// The menu as Windows shows it: one entry per shown item, top to bottom, with its
// command id (0 for a separator). A label's "&" is doubled, so that no item gets a
// keyboard accelerator. A right-to-left menu (Persian) has its items in right-to-left
// order and opens laid out right to left.
struct NativeMenu {
  HMENU menu = nullptr;
  std::vector<std::string> ids;  // the item id of command id n is ids[n - 1]
  bool right_to_left = false;
};
[[nodiscard]] Result<NativeMenu> build_native_menu(const TrayMenu& model);

// The pointer event that a callback message of the icon stands for; none for those
// the application is not told about.
std::optional<TrayIconEvent> tray_icon_event(UINT mouse_message);

class WinTray {
 public:
  struct Callbacks {
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
    // A WM_CLOSE reached the tray's window (a plain taskkill sends one to every
    // top-level window). The window stays: the icon lives as long as the program.
    std::function<void()> on_close;
  };

  // Makes the icon with its tooltip and menu; fails when the taskbar does not take it.
  [[nodiscard]] static Result<std::unique_ptr<WinTray>> create(HICON icon, std::wstring tooltip,
                                                               const TrayMenu& menu,
                                                               Callbacks callbacks);
  ~WinTray();
  WinTray(const WinTray&) = delete;
  WinTray& operator=(const WinTray&) = delete;

  // Replaces the menu whole; the old one goes once it is no longer shown.
  [[nodiscard]] Result<void> set_menu(const TrayMenu& menu);

  // What the taskbar knows of the icon, for looking at it from outside.
  HWND window() const { return hwnd_; }
  UINT icon_id() const { return kIconId; }
  UINT callback_message() const { return kCallback; }
  HMENU menu() const { return menu_.menu; }

  static constexpr UINT kIconId = 1;
  static constexpr UINT kCallback = WM_APP + 0x20;

 private:
  WinTray() = default;
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  bool add_icon();
  void show_menu();
  void retire(HMENU menu);

  HWND hwnd_ = nullptr;
  HICON icon_ = nullptr;  // owned
  std::wstring tooltip_;
  NativeMenu menu_;
  std::vector<HMENU> retired_;  // replaced while shown
  bool tracking_ = false;
  UINT taskbar_created_ = 0;
  Callbacks callbacks_;
};

}  // namespace corvane::win32
