#pragma once
// File helpers shared by the adapters: the app's folder for a tool's own home, the
// marker block, the user's own tool home, and tolerant file operations.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lib.hpp"
#include "tools/adapters/adapter.hpp"

namespace corvane {

inline constexpr std::string_view kMarkerStart = ">>> corvane-connect >>>";
inline constexpr std::string_view kMarkerEnd = "<<< corvane-connect <<<";
// Where the user's own value of a variable the app replaced is kept.
inline constexpr std::string_view kPrevVarPrefix = "CORVANE_CONNECT_PREV_";

// A tool's own home: local_data (else home/.config), then "corvane-connect", then
// `name`. Computes the path only.
std::filesystem::path app_dir(const UserDirs& dirs, std::string_view name);

// Byte range [begin, end) of the marker block, or nullopt. The block runs from the
// start of the start marker's line (or of an empty line directly before it) to just
// after the line break that ends the end marker's line (or the text's end).
struct MarkerBlock {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const MarkerBlock&) const = default;
};
std::optional<MarkerBlock> find_marker_block(std::string_view text);
bool has_marker_block(std::string_view text);
// The text without its first marker block (and one empty line before it), or
// nullopt when it has none. The lines around the block stay as they were.
std::optional<std::string> strip_marker_block(std::string_view text);

// The user's own tool home named by the environment: the saved value
// "CORVANE_CONNECT_PREV_<var>" first, then `var` itself. Values that are empty or
// name `own_home` itself are skipped. nullopt when both are skipped.
std::optional<std::filesystem::path> resolve_own_home(std::string_view var,
                                                      const std::filesystem::path& own_home);

// Whether two paths name the same folder by this platform's rules (Windows: drive
// letter case and slash kind ignored; both: repeated and trailing separators ignored).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the path's metadata, following links, can be read and it is not a folder.
bool is_present_file(const std::filesystem::path& path);

// Creates a tool's own home and the app's folder above it, each for the current user
// alone when it is new: the homes hold the local token.
[[nodiscard]] Result<void> create_own_home(const std::filesystem::path& own_home);

// Copies `source` over `target` when the source is a file, else removes the target.
[[nodiscard]] Result<void> sync_optional_file(const std::filesystem::path& source,
                                              const std::filesystem::path& target);
// Removes the file; "not found" counts as success.
[[nodiscard]] Result<void> remove_if_exists(const std::filesystem::path& path);
// True when the path's metadata can be read, following links (files and folders).
bool path_exists(const std::filesystem::path& path);
// The whole file as UTF-8 text; a missing file gives empty text; invalid UTF-8 and
// every other failure are errors.
[[nodiscard]] Result<std::string> read_or_empty(const std::filesystem::path& path);
// The entries of a folder, in listing order. An entry that cannot be read is
// skipped and the listing goes on; a folder that cannot be listed has none.
std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder);

namespace detail {
enum class ListStep { entry, failed, end };
// The entries a listing gives one step at a time, without those whose step failed.
std::vector<std::filesystem::path> collect_entries(
    const std::function<ListStep(std::filesystem::path&)>& next);
}  // namespace detail

// The whole file as bytes; every failure is an error (the system's own).
[[nodiscard]] Result<std::string> read_bytes(const std::filesystem::path& path);

// Rewrites a file of the user's with write_keeping_attributes. A file kept as a link
// (as dotfile managers keep them) stays one: the file it points to is rewritten, and
// only when that fails is the link replaced by a file of its own.
[[nodiscard]] Result<void> rewrite_user_file(const std::filesystem::path& path,
                                             std::string_view bytes);

// A path as UTF-8 text, with parts that are not valid Unicode replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace corvane
