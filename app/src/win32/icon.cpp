/*
 * Converts between the resource icon and an RGBA image. load_icon_rgba loads the icon at a square
 * size, reads its colour bitmap as 32-bit top-down rows and swaps blue and red; icon_from_rgba
 * reverses the swap into a new DIB section and builds an icon from it with a blank monochrome
 * mask.
 */
#include "icon.hpp"

#include <cstring>

namespace corvane::win32 {

int system_icon_size() {
  const int size = ::GetSystemMetrics(SM_CXICON);
  return size > 0 ? size : 32;
}

namespace {

struct IconInfo {
  ICONINFO info{};
  bool ok = false;
  // GetIconInfo hands out new colour and mask bitmaps that the caller must delete; the destructor
  // frees whichever exist.
  explicit IconInfo(HICON icon) { ok = ::GetIconInfo(icon, &info) != FALSE; }
  ~IconInfo() {
    if (info.hbmColor) ::DeleteObject(info.hbmColor);
    if (info.hbmMask) ::DeleteObject(info.hbmMask);
  }
};

BITMAPINFO top_down_32(int width, int height) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;  // rows top first
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  return bi;
}

}  // namespace

std::optional<RgbaImage> load_icon_rgba(HMODULE module, int id, int size) {
  HICON icon = static_cast<HICON>(
      ::LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  if (!icon) return std::nullopt;
  // Destroys the loaded icon on every return below; IconInfo is declared after it, so its bitmaps
  // are freed first.
  IconHandle owned(icon);
  IconInfo info(icon);
  if (!info.ok || !info.info.hbmColor) return std::nullopt;
  BITMAP bm{};
  if (!::GetObjectW(info.info.hbmColor, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) {
    return std::nullopt;
  }
  RgbaImage image;
  image.width = bm.bmWidth;
  image.height = bm.bmHeight;
  // Four bytes per pixel: a 32x32 icon needs 4096 bytes, which GetDIBits fills in full only when
  // it copies every row.
  image.rgba.resize(static_cast<size_t>(image.width) * image.height * 4);
  BITMAPINFO bi = top_down_32(image.width, image.height);
  HDC dc = ::GetDC(nullptr);
  const int rows =
      ::GetDIBits(dc, info.info.hbmColor, 0, image.height, image.rgba.data(), &bi, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, dc);
  if (rows != image.height) return std::nullopt;
  // The bitmap's pixels are BGRA.
  for (size_t i = 0; i < image.rgba.size(); i += 4) std::swap(image.rgba[i], image.rgba[i + 2]);
  return image;
}

HICON icon_from_rgba(const RgbaImage& image) {
  // The buffer must hold exactly width times height times four bytes, or no icon is made.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return nullptr;
  }
  BITMAPINFO bi = top_down_32(image.width, image.height);
  void* bits = nullptr;
  HDC dc = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, dc);
  if (!color || !bits) {
    if (color) ::DeleteObject(color);
    return nullptr;
  }
  auto* out = static_cast<std::uint8_t*>(bits);
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  // The alpha channel decides what shows; the mask only has to exist.
  HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  // CreateIconIndirect copies the bitmaps, so both are deleted right after; without a mask there
  // is no icon.
  HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
  ::DeleteObject(color);
  if (mask) ::DeleteObject(mask);
  return icon;
}

}  // namespace corvane::win32
