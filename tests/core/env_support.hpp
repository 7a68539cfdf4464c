/*
 * Sets or clears a process environment variable for a test and restores it when the scope ends. On
 * Windows, set_process_env writes both the Win32 environment block and the C runtime's copy
 * through _putenv_s, so readers of either see the change; elsewhere it uses setenv and unsetenv.
 * ScopedEnv reads the old value with getenv before changing anything, and its destructor puts that
 * value back, or removes the variable when there was none. Copying is deleted, so each saved value
 * is restored only once.
 */
#pragma once
// Process environment changes for tests, undone at the end of the scope.

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "shared/lib.hpp"

namespace corvane::testing {

inline void set_process_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const std::u16string n = utf8_to_utf16(name);
  const std::u16string v = value ? utf8_to_utf16(*value) : std::u16string();
  ::SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(n.c_str()),
                            value ? reinterpret_cast<const wchar_t*>(v.c_str()) : nullptr);
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
#endif
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set_process_env(name_, value);
  }
  ~ScopedEnv() { set_process_env(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace corvane::testing
