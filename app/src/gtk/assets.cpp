/*
 * Finds embedded page files by exact path and gives back a file's original bytes, decompressing
 * the ones stored with Brotli into a buffer of their recorded plain size.
 */
#include "assets.hpp"

#include <brotli/decode.h>

namespace corvane::gtk {

const EmbeddedFile* find_page_file(std::string_view path) {
  for (const EmbeddedFile& f : page_files()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

Result<std::string> file_contents(const EmbeddedFile& file) {
  if (!file.brotli) return std::string(reinterpret_cast<const char*>(file.data), file.size);
  std::string out(file.plain_size, '\0');
  size_t size = out.size();
  auto rc =
      BrotliDecoderDecompress(file.size, file.data, &size, reinterpret_cast<uint8_t*>(out.data()));
  // Output that fails to decode, or that fills fewer bytes than plain_size, is refused as a parse
  // error.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.plain_size) {
    return make_error(ErrorKind::parse,
                      "embedded file " + std::string(file.path) + " does not decompress");
  }
  return out;
}

}  // namespace corvane::gtk
