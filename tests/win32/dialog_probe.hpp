#pragma once
// Looks at a dialog of a running program from outside, as a user's eyes and mouse
// would: finds it, reads its texts and presses one of its buttons.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/windows/wide.hpp"

namespace corvane::win32::probe {

// For messages: the text as UTF-8, or "?" when it is not valid UTF-16.
inline std::string utf8(const std::wstring& text) {
  std::string out;
  if (!platform::win::narrow(text, out)) return "?";
  return out;
}

inline std::wstring window_text(HWND w) {
  wchar_t text[1024];
  const int n = ::GetWindowTextW(w, text, 1024);
  return std::wstring(text, n > 0 ? n : 0);
}

// A top-level window of the process with this class (hidden ones too, unless
// `visible_only`), or none.
inline HWND find_window(DWORD pid, const wchar_t* cls, bool visible_only = false) {
  struct Search {
    DWORD pid;
    const wchar_t* cls;
    bool visible_only;
    HWND found = nullptr;
  } s{pid, cls, visible_only};
  ::EnumWindows(
      [](HWND w, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(w, &owner);
        wchar_t name[128];
        if (owner == s->pid && (!s->visible_only || ::IsWindowVisible(w)) &&
            ::GetClassNameW(w, name, 128) && wcscmp(name, s->cls) == 0) {
          s->found = w;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

// A visible dialog window (class "#32770") of the process, or none.
inline HWND find_dialog(DWORD pid) {
  return find_window(pid, L"#32770", true);
}

// The dialog's controls of one class, in their order on it.
inline std::vector<HWND> controls(HWND dialog, const wchar_t* cls) {
  struct Search {
    const wchar_t* cls;
    std::vector<HWND> found;
  } s{cls, {}};
  ::EnumChildWindows(
      dialog,
      [](HWND w, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        wchar_t name[32];
        if (::GetClassNameW(w, name, 32) && _wcsicmp(name, s->cls) == 0 && ::IsWindowVisible(w))
          s->found.push_back(w);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

inline std::vector<std::wstring> button_texts(HWND dialog) {
  std::vector<std::wstring> out;
  for (HWND b : controls(dialog, L"Button")) out.push_back(window_text(b));
  return out;
}

// Every text the dialog shows besides its buttons, joined by new lines.
inline std::wstring static_texts(HWND dialog) {
  std::wstring out;
  for (HWND s : controls(dialog, L"Static")) {
    const std::wstring t = window_text(s);
    if (t.empty()) continue;
    if (!out.empty()) out += L"\n";
    out += t;
  }
  return out;
}

// Clicks the button with this text; false when the dialog has none.
inline bool press(HWND dialog, const std::wstring& text) {
  for (HWND b : controls(dialog, L"Button")) {
    if (window_text(b) != text) continue;
    DWORD_PTR ignored = 0;
    ::SendMessageTimeoutW(b, BM_CLICK, 0, 0, SMTO_NORMAL, 5000, &ignored);
    return true;
  }
  return false;
}

}  // namespace corvane::win32::probe
