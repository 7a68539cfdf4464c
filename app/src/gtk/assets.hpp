#pragma once
// The files compiled into the program: the page (served to the web view) and the
// application icon in its sizes. The tables are generated at build time.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "shared/lib.hpp"

namespace corvane::gtk {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/32x32.png"
  std::string_view mime;  // content type without parameters
  const unsigned char* data;
  std::size_t size;        // stored bytes
  bool brotli;             // stored compressed
  std::size_t plain_size;  // bytes once decompressed
};

std::span<const EmbeddedFile> page_files();
std::span<const EmbeddedFile> icon_files();

// The page file with exactly this path, or nullptr.
const EmbeddedFile* find_page_file(std::string_view path);

// The file's bytes as they were before they were stored.
[[nodiscard]] Result<std::string> file_contents(const EmbeddedFile& file);

}  // namespace corvane::gtk
