#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/lib.hpp"

namespace corvane::platform {

// Creates `path` for writing, truncating a file of that name (Windows: create-always,
// shared for reading, writing and deletion), writes all bytes, optionally flushes
// them to disk, and closes it. On failure the partly written file stays. A file for
// the owner alone is private from its creation on, before any byte is written.
[[nodiscard]] Result<void> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                          bool flush, FileAccess access);

// The whole file's bytes; the error is the system's own for whatever failed.
[[nodiscard]] Result<std::string> read_file_bytes(const std::filesystem::path& path);

// Moves `from` over `to`, replacing an existing target, in one step.
[[nodiscard]] Result<void> rename_over(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// The attributes kept when a file is rewritten: Windows file attributes, or the
// permission bits on Linux. Follows links.
[[nodiscard]] Result<std::uint32_t> file_attributes(const std::filesystem::path& path);
[[nodiscard]] Result<void> set_file_attributes(const std::filesystem::path& path,
                                               std::uint32_t attributes);
// Kept attributes for a file that is for the current user alone: on Linux the
// permission bits without those of group and others; Windows attributes say
// nothing about access (the access list does) and stay as they are.
std::uint32_t owner_only_attributes(std::uint32_t attributes);

// Creates the folder and its missing ancestors; a new last folder is for the current
// user alone when `access` says so.
[[nodiscard]] Result<void> create_dirs(const std::filesystem::path& path,
                                       FileAccess access = FileAccess::normal);

// Takes the group and other permission bits off `folder` and off every folder and
// file below it that the current user owns, so that folders an older build or a
// library made open become the user's alone. Links are never followed, neither at
// `folder` itself nor below it; what belongs to someone else is left as it is and not
// entered. An error only when `folder` cannot be opened as a folder; what fails below
// it is passed over. Windows: nothing to do (the folders carry the profile's access
// list, which is the user's alone).
[[nodiscard]] Result<void> restrict_to_owner(const std::filesystem::path& folder);

// A process environment variable; nullopt when unset or not valid Unicode.
std::optional<std::string> env_var(const char* name);

}  // namespace corvane::platform
