#pragma once
// The default window icon: the icon group in the resources, loaded at the system's
// icon size and turned into RGBA, and the icon handles made from that image for the
// window and the tray.

#include <windows.h>

#include <optional>

#include "config.hpp"

namespace corvane::win32 {

// The system's standard icon size, 32 when it reports none.
int system_icon_size();

// The icon group `id` of `module` at `size` pixels as RGBA; none when the module has
// no such group or it cannot be read.
std::optional<RgbaImage> load_icon_rgba(HMODULE module, int id, int size);

// A new icon handle with the image (DestroyIcon when done); null on failure.
HICON icon_from_rgba(const RgbaImage& image);

// Owns an icon handle.
class IconHandle {
 public:
  IconHandle() = default;
  explicit IconHandle(HICON icon) : icon_(icon) {}
  ~IconHandle() { reset(); }
  IconHandle(IconHandle&& o) noexcept : icon_(o.icon_) { o.icon_ = nullptr; }
  IconHandle& operator=(IconHandle&& o) noexcept {
    if (this != &o) {
      reset();
      icon_ = o.icon_;
      o.icon_ = nullptr;
    }
    return *this;
  }
  HICON get() const { return icon_; }
  void reset() {
    if (icon_) ::DestroyIcon(icon_);
    icon_ = nullptr;
  }

 private:
  HICON icon_ = nullptr;
};

}  // namespace corvane::win32
