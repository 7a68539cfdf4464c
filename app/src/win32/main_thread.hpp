#pragma once
// The main-thread dispatcher on the Windows message loop, woken through a message-only
// window of its own, so that queued work also runs inside modal loops (a menu, a window
// being moved).

#include <windows.h>

#include "main_dispatcher.hpp"

namespace corvane::win32 {

class MainThread final : public MainDispatcher {
 public:
  MainThread();  // on the main thread
  ~MainThread() override;

  bool ready() const { return hwnd_ != nullptr; }

 private:
  bool wake() override;
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  HWND hwnd_ = nullptr;
};

}  // namespace corvane::win32
