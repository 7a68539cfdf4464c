/*
 * Builds the Windows configuration, whose one platform value is the default icon read from this
 * module's resources at the system icon size. build_config_on_thread runs that on a fresh thread
 * with a reserved 8 MiB stack, waits for it to end, and hands back whatever result the thread
 * stored in the job on the caller's stack.
 */
#include "config.hpp"

#include <windows.h>

#include "icon.hpp"

namespace corvane::win32 {

Result<std::unique_ptr<AppConfig>> build_config() {
  auto config = std::make_unique<AppConfig>();
  config->icon = load_icon_rgba(::GetModuleHandleW(nullptr), kIconResource, system_icon_size());
  return config;
}

namespace {

struct ThreadJob {
  Result<std::unique_ptr<AppConfig>> result = make_error(ErrorKind::other, "not built");
};

DWORD WINAPI config_thread(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  // A std::exception does not leave the thread procedure; it becomes an error result instead.
  try {
    job->result = build_config();
  } catch (const std::exception& e) {
    job->result = make_error(ErrorKind::other, e.what());
  }
  return 0;
}

}  // namespace

Result<std::unique_ptr<AppConfig>> build_config_on_thread() {
  constexpr SIZE_T kStack = 8 * 1024 * 1024;
  ThreadJob job;
  HANDLE thread = ::CreateThread(nullptr, kStack, &config_thread, &job,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) {
    return make_error(ErrorKind::other,
                      "cannot start the configuration thread: " +
                          io_error_from_code(static_cast<int>(::GetLastError()), true).text());
  }
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return std::move(job.result);
}

}  // namespace corvane::win32
