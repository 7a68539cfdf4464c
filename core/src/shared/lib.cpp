/*
 * Implements the core's shared helpers: building Errors and the hook Result uses to throw one,
 * random hex identifiers from the OS generator, and file writes that go through a temporary
 * sibling renamed over the target. It also holds an environment lookup with a fallback and the
 * UTF-8 handling. utf8_sequence is the one decoder behind validation, truncation, trimming, lossy
 * repair and conversion to UTF-16, and it rejects overlong forms, surrogates and values past
 * U+10FFFF. The file helpers leave folder creation, writing, attributes and the rename to platform
 * functions.
 */
#include "shared/lib.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/files.hpp"
#include "platform/random.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvane {

namespace fs = std::filesystem;

// Result::value() calls this on an error; only the message survives, and the kind and the source
// location are dropped.
void throw_exception_from_error(const Error& e, const boost::source_location&) {
  throw std::runtime_error(e.message);
}

Error make_error(ErrorKind kind, std::string message) {
  return Error{kind, std::move(message)};
}

// With windows_code set on a build other than Windows, or when the system has no text for the
// code, the message is only "os error N". Otherwise the code's text is followed by "(os error N)",
// so errno 2 gives something like "No such file or directory (os error 2)".
Error io_error_from_code(int code, bool windows_code) {
  std::string text;
  if (windows_code) {
#ifdef _WIN32
    // The system's own text for the code, without its trailing line break.
    wchar_t* buffer = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
    // through the buffer argument, hence the cast of &buffer and the LocalFree below.
    const DWORD len = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (len > 0 && buffer) {
      std::u16string wide(reinterpret_cast<const char16_t*>(buffer), len);
      std::string utf8;
      // A conversion that fails leaves text empty, so the plain "os error N" fallback applies.
      if (utf16_to_utf8(wide, utf8)) text = std::string(trim(utf8));
    }
    if (buffer) ::LocalFree(buffer);
    if (!text.empty()) text += " (os error " + std::to_string(code) + ")";
#endif
    if (text.empty()) text = "os error " + std::to_string(code);
  } else {
    text = std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
  }
  return make_error(ErrorKind::io, std::move(text));
}

// Each byte becomes two digits, high nibble first, so n bytes give 2n characters; a byte 0xA7
// gives "a7". When n is 0, the generator is not called.
std::string random_hex(std::size_t n) {
  std::string out;
  if (n == 0) return out;
  std::string buffer(n, '\0');
  if (!platform::os_random(reinterpret_cast<unsigned char*>(buffer.data()), n)) {
    std::fputs("OS random generator failed\n", stderr);
    // No other source is tried: a failing generator ends the process.
    std::abort();
  }
  static constexpr char digits[] = "0123456789abcdef";
  out.reserve(2 * n);
  for (unsigned char c : buffer) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string new_install_id() {
  return random_hex(16);
}

std::string new_local_token() {
  return std::string(kTokenPrefix) + random_hex(24);
}

// For example, "state.json" with "tmp" gives "state.tmp", and ".env" gives ".env.tmp".
fs::path temp_sibling(const fs::path& target, std::string_view ext) {
  fs::path out = target;
  // path::replace_extension already treats a leading dot as part of the stem
  // (".env" has no extension), and appends when there is none.
  out.replace_extension(fs::path(std::string(ext)));
  return out;
}

// The steps run in order: folder, temporary file written and flushed, rename. The first step that
// fails returns its error, and the target is changed only by the final rename.
Result<void> write_atomic(const fs::path& path, std::string_view bytes, FileAccess access) {
  if (path.has_parent_path()) {
    // A private file gets a private folder when the folder is new.
    auto made = platform::create_dirs(path.parent_path(), access);
    if (!made) return made.error();
  }
  const fs::path tmp = temp_sibling(path, "tmp");
  auto written = platform::write_new_file(tmp, bytes, /*flush=*/true, access);
  if (!written) return written.error();
  return platform::rename_over(tmp, path);
}

Result<void> write_keeping_attributes(const fs::path& path, std::string_view bytes,
                                      FileAccess access) {
  // Attributes are read before anything is written; any failure to read them sends the file down
  // the write_atomic path.
  auto attributes = platform::file_attributes(path);
  if (!attributes) return write_atomic(path, bytes, access);
  const fs::path tmp = temp_sibling(path, "corvane-connect-tmp");
  // Unlike write_atomic, this path does not flush the temporary file before the rename.
  auto written = platform::write_new_file(tmp, bytes, /*flush=*/false, access);
  if (!written) return written.error();
  const std::uint32_t kept =
      access == FileAccess::owner_only ? platform::owner_only_attributes(*attributes) : *attributes;
  // The attributes are set on the temporary file before the rename, so the target never appears
  // with default ones.
  auto set = platform::set_file_attributes(tmp, kept);
  if (!set) return set.error();
  return platform::rename_over(tmp, path);
}

std::string env_or(const char* name, std::string_view fallback) {
  auto value = platform::env_var(name);
  // A value made only of white space, Unicode spaces included, counts as unset; a non-blank value
  // comes back untrimmed, so "  x " stays "  x ".
  if (!value || trim(*value).empty()) return std::string(fallback);
  return *value;
}

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t len;
  char32_t v;
  // The lead byte fixes the length; a continuation byte (10xxxxxx) or a byte from 0xF8 up as lead
  // returns 0.
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence that runs past the end returns 0 before any byte beyond the text is read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 2 && v < 0x80) || (len == 3 && v < 0x800) || (len == 4 && v < 0x10000) ||
      v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    // For example, C0 80 decodes to 0 in two bytes (overlong) and ED A0 80 decodes to U+D800 (a
    // surrogate); both end here.
    return 0;
  }
  if (cp) *cp = v;
  return len;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Stops at the first invalid sequence; an empty text is valid.
bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Counting never splits a valid sequence: with n 2, "aéb" keeps "aé", three bytes. An invalid lead
// byte or a stray byte advances one byte and uses up one of the n.
std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < text.size(); ++count) {
    std::size_t len = utf8_sequence(text, i);
    i += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, i));
}

// The leading side decodes forward. The trailing side steps back to a lead byte and trims only if
// the sequence decoded there ends exactly at end, so a stray continuation byte or an invalid
// sequence stops that side. The result is a view into text; for example, "\xC2\xA0ab " gives "ab".
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    std::size_t len = utf8_sequence(text, begin, &c);
    if (len == 0 || !is_unicode_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last sequence.
    std::size_t start = end - 1;
    // At most three bytes are stepped over, the longest tail a four-byte sequence can have.
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    char32_t c = 0;
    std::size_t len = utf8_sequence(text, start, &c);
    if (len != end - start || !is_unicode_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

// Bytes of the ill-formed sequence at s[i] that one U+FFFD stands for: the lead byte
// with the continuation bytes that could still have begun a valid character (a
// sequence cut short is one invalid sequence, not one per byte).
std::size_t invalid_sequence_length(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // The second-byte range narrows for E0 (A0-BF, no overlong forms), ED (80-9F, no surrogates), F0
  // (90-BF) and F4 (80-8F, nothing past U+10FFFF). C0, C1, F5-FF and stray continuation bytes take
  // 1 byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    // A byte outside the range ends the sequence without being consumed, so the next step reads it
    // again as a new start; E2 82 followed by 'A' gives one U+FFFD, then 'A'.
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  // The result is at least 1, so lossy_utf8 always moves forward.
  return k;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i);
    if (n == 0) {
      // U+FFFD encoded in UTF-8.
      out += "\xEF\xBF\xBD";
      i += invalid_sequence_length(bytes, i);
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t n = utf8_sequence(text, i, &c);
    // Each invalid byte becomes its own U+FFFD, while lossy_utf8 merges a sequence that is cut
    // short into one.
    if (n == 0) {
      c = 0xFFFD;
      n = 1;
    }
    i += n;
    // A value past U+FFFF splits into a surrogate pair: U+1F600 gives 0xF600 after the
    // subtraction, then D83D and DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

bool utf16_to_utf8(std::u16string_view text, std::string& out, LoneSurrogate lone) {
  out.clear();
  out.reserve(text.size());
  // out is cleared first, so after a false return it holds the text converted up to the lone
  // surrogate.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      if (lone == LoneSurrogate::fail) return false;
      c = 0xFFFD;
    }
    // The value's range picks the encoding length: 1 byte below 0x80, 2 below 0x800, 3 below
    // 0x10000, otherwise 4.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

}  // namespace corvane
