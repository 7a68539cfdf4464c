#pragma once
// One instance per logon session: a named mutex in the session's namespace, named
// from the application identifier, decides at start whether the program already
// runs. The running instance keeps a hidden message-only window (class and title
// from the identifier); a later launch finds it, hands it its arguments and working
// folder with WM_COPYDATA, lets it take the foreground, and ends.

#include <windows.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lib.hpp"

namespace corvane::win32 {

// What a later launch hands over.
struct Handover {
  std::vector<std::string> args;  // UTF-8, the program's own path first
  std::string cwd;
  bool operator==(const Handover&) const = default;
};

// The WM_COPYDATA payload: the folder, then each argument, each ended by a NUL, in
// UTF-16.
std::wstring encode_handover(const std::vector<std::wstring>& args, std::wstring_view cwd);
// None for anything that is not such a payload (odd size, no final NUL, no folder,
// unpaired surrogates, past the size limit).
std::optional<Handover> decode_handover(const void* data, std::size_t size);

// The tag of a hand-over in COPYDATASTRUCT::dwData.
inline constexpr ULONG_PTR kHandoverTag = 0x434E4354;  // "CNCT"

std::wstring instance_mutex_name(std::string_view identifier);
std::wstring instance_window_class(std::string_view identifier);
std::wstring instance_window_title(std::string_view identifier);

class SingleInstance {
 public:
  using Handler = std::function<void(const Handover&)>;

  // Checks the guard. Null when another instance runs: this launch's arguments and
  // folder have been handed to it (or it could not be reached), and the caller ends
  // with 0. Otherwise the guard, held until it is dropped, listening for later
  // launches on the calling thread (the main thread).
  [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> acquire(
      std::string_view identifier, const std::vector<std::wstring>& args, std::wstring_view cwd);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Called on the main thread for each later launch; launches before it is set are
  // dropped.
  void set_handler(Handler handler) { handler_ = std::move(handler); }
  // Called on the main thread when a WM_CLOSE reaches the hand-over window, which stays:
  // later launches need it for as long as the program runs.
  void set_close_handler(std::function<void()> handler) { close_handler_ = std::move(handler); }
  HWND window() const { return hwnd_; }

 private:
  SingleInstance() = default;
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  HANDLE mutex_ = nullptr;
  HWND hwnd_ = nullptr;
  Handler handler_;
  std::function<void()> close_handler_;
};

// The launch's arguments (CommandLineToArgvW of the command line) and working folder.
std::vector<std::wstring> launch_arguments();
std::wstring current_folder();

}  // namespace corvane::win32
