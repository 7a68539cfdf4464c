#pragma once
// Shared helpers of the whole core: errors, identifiers, safe file writes, environment.

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane {

enum class ErrorKind {
  io,             // a file or folder operation failed
  parse,          // text that is not the expected record
  credential,     // the credential store
  environment,    // the user environment could not be changed
  network,        // transport failures of HTTP requests
  server,         // a peer answered with a failing status
  invalid_input,  // a caller's argument that cannot be used
  other,
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;

  // The text a user sees: commands hand it to the page unchanged.
  const std::string& text() const { return message; }
};

template <class T>
using Result = boost::system::result<T, Error>;

// Lets Result<T>::value() report an Error; callers check has_value() first.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

Error make_error(ErrorKind kind, std::string message);
// An I/O error from an OS error number (errno on Linux, GetLastError on Windows).
Error io_error_from_code(int code, bool windows_code = false);

inline constexpr std::string_view kPackageName = "corvane-connect";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kUserAgent = "corvane-connect/0.1.0";
inline constexpr std::string_view kAppIdentifier = "ai.corvane.connect";
inline constexpr std::string_view kTokenPrefix = "crv-";
inline constexpr std::uint16_t kDefaultRelayPort = 47821;

// Lower-case hex of n bytes from the OS generator. Stops the program ("OS random
// generator ...") if the generator fails, which it is not expected to do.
std::string random_hex(std::size_t n);
std::string new_install_id();   // 32 hex digits
std::string new_local_token();  // "crv-" + 48 hex digits

enum class FileAccess {
  normal,      // the platform's default permissions
  owner_only,  // readable and writable by the current user alone, from creation on
};

// The sibling used while writing `target`: its extension replaced by `ext`, or
// ".ext" appended when the name has none (a leading dot starts no extension).
std::filesystem::path temp_sibling(const std::filesystem::path& target, std::string_view ext);

// Writes the whole file through "<name>.tmp", flushed to disk, then renamed over
// the target. The target is never opened for writing.
[[nodiscard]] Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                        FileAccess access = FileAccess::normal);

// Rewrites an existing file through "<name>.corvane-connect-tmp", which takes over
// the old file's attributes; a missing file is written with write_atomic. A file for
// the owner alone is private from the temporary file's creation on, and keeps no
// access for others that an older copy had.
[[nodiscard]] Result<void> write_keeping_attributes(const std::filesystem::path& path,
                                                    std::string_view bytes,
                                                    FileAccess access = FileAccess::normal);

// The variable's value when it is set, valid Unicode and not blank (untrimmed);
// else the default.
std::string env_or(const char* name, std::string_view fallback);

// The first n Unicode scalar values of a UTF-8 text (invalid sequences count as one each).
std::string truncate_chars(std::string_view text, std::size_t n);

bool is_valid_utf8(std::string_view text);
// White space trimmed from both ends (Unicode white space in UTF-8 included).
std::string_view trim(std::string_view text);
// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// UTF-8 <-> UTF-16 for the Windows layer, the credential blob and the network library.
std::u16string utf8_to_utf16(std::string_view text);
// What an unpaired surrogate in UTF-16 becomes: the end of the conversion (what the
// system hands back must be whole), or U+FFFD (text that is shown or matched anyway).
enum class LoneSurrogate { fail, replace };
// Replaces `out` whole; false only on an unpaired surrogate under LoneSurrogate::fail.
bool utf16_to_utf8(std::u16string_view text, std::string& out,
                   LoneSurrogate lone = LoneSurrogate::fail);

}  // namespace corvane
