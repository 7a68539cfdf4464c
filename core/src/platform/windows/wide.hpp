#pragma once
// Small helpers of the Windows layer: UTF-8 <-> UTF-16 for wide calls and the
// error of the last failed system call.

#include <windows.h>

#include <string>
#include <string_view>

#include "shared/lib.hpp"

namespace corvane::platform::win {

// wchar_t is one UTF-16 code unit with mingw-w64 and MSVC alike.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline std::wstring widen(std::string_view utf8) {
  std::u16string u = utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

// False on unpaired surrogates.
inline bool narrow(std::wstring_view wide, std::string& out) {
  return utf16_to_utf8(
      std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()), out);
}

inline Error last_error() {
  return io_error_from_code(static_cast<int>(::GetLastError()), true);
}

}  // namespace corvane::platform::win
