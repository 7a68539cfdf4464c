#include "tools/adapters/toolfiles.hpp"

#include <system_error>

#include "platform/files.hpp"
#include "tools/shellenv.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

Error error_from(const std::error_code& ec) {
  return make_error(ErrorKind::io, ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

// Path comparison by component. Separators of both kinds split on Windows; repeated
// and trailing ones give no component. The drive letter's case is ignored there.
std::vector<std::string> path_components(std::string text, bool windows) {
  if (windows) {
    for (auto& c : text)
      if (c == '\\') c = '/';
    if (text.size() >= 2 && text[1] == ':' && text[0] >= 'a' && text[0] <= 'z')
      text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  std::vector<std::string> parts;
  // A leading separator is a component of its own, so "/a" and "a" differ.
  if (!text.empty() && text[0] == '/') parts.emplace_back("/");
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) parts.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

namespace detail {
bool same_path_text(std::string_view a, std::string_view b, bool windows) {
  return path_components(std::string(a), windows) == path_components(std::string(b), windows);
}
}  // namespace detail

fs::path app_dir(const UserDirs& dirs, std::string_view name) {
  fs::path base = dirs.local_data ? *dirs.local_data : dirs.home / ".config";
  return base / "corvane-connect" / fs::path(std::u8string(name.begin(), name.end()));
}

std::optional<MarkerBlock> find_marker_block(std::string_view text) {
  const std::size_t start = text.find(kMarkerStart);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end_marker = text.find(kMarkerEnd, start);
  if (end_marker == std::string_view::npos) return std::nullopt;
  MarkerBlock block;
  // The block takes the whole start-marker line. When an empty line stands before
  // it (the blank line the block was added with), that line goes too. The break
  // that ends the line before is never taken: without a blank line that line would
  // run into the line after the block.
  const std::size_t nl = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  block.begin = line_start;
  if (line_start > 0) {
    // The line before the marker line, without its break (a CR of a CRLF break
    // counts as part of the break).
    const std::size_t prev_nl =
        line_start < 2 ? std::string_view::npos : text.rfind('\n', line_start - 2);
    const std::size_t prev_start = prev_nl == std::string_view::npos ? 0 : prev_nl + 1;
    std::string_view prev = text.substr(prev_start, line_start - 1 - prev_start);
    if (prev.empty() || prev == "\r") block.begin = prev_start;
  }
  const std::size_t after = text.find('\n', end_marker);
  block.end = after == std::string_view::npos ? text.size() : after + 1;
  return block;
}

bool has_marker_block(std::string_view text) {
  return find_marker_block(text).has_value();
}

std::optional<std::string> strip_marker_block(std::string_view text) {
  auto block = find_marker_block(text);
  if (!block) return std::nullopt;
  std::string out(text.substr(0, block->begin));
  out.append(text.substr(block->end));
  return out;
}

std::string path_text(const fs::path& path) {
#ifdef _WIN32
  const std::wstring& w = path.native();
  std::string out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t c = static_cast<char16_t>(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
        w[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(w[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
#else
  return lossy_utf8(path.native());
#endif
}

bool same_path(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  return detail::same_path_text(path_text(a), path_text(b), true);
#else
  return detail::same_path_text(a.native(), b.native(), false);
#endif
}

std::optional<fs::path> resolve_own_home(std::string_view var, const fs::path& own_home) {
  const std::string saved_name = std::string(kPrevVarPrefix) + std::string(var);
  // The saved value lives in the user environment, where the app put it; a process
  // started while a connection was active also carries it in its own environment.
  std::optional<std::string> saved = default_user_environment().get(saved_name);
  if (!saved || saved->empty()) saved = platform::env_var(saved_name.c_str());
  std::optional<std::string> current = platform::env_var(std::string(var).c_str());
  for (const std::optional<std::string>* candidate : {&saved, &current}) {
    if (!*candidate || (*candidate)->empty()) continue;
    fs::path p(std::u8string((*candidate)->begin(), (*candidate)->end()));
    if (same_path(p, own_home)) continue;
    return p;
  }
  return std::nullopt;
}

bool is_present_file(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

Result<void> remove_if_exists(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return error_from(ec);
  return {};
}

Result<void> create_own_home(const fs::path& own_home) {
  if (auto r = platform::create_dirs(own_home.parent_path(), FileAccess::owner_only); !r) return r;
  return platform::create_dirs(own_home, FileAccess::owner_only);
}

Result<void> sync_optional_file(const fs::path& source, const fs::path& target) {
  if (!is_present_file(source)) return remove_if_exists(target);
  // Read and written here rather than with fs::copy_file, whose overwrite check
  // takes every pair of files for the same file on Windows builds of libstdc++.
  auto bytes = read_bytes(source);
  if (!bytes) return bytes.error();
  return platform::write_new_file(target, *bytes, /*flush=*/false, FileAccess::normal);
}

Result<void> rewrite_user_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    const fs::path target = fs::canonical(path, ec);
    if (!ec && write_keeping_attributes(target, bytes)) return {};
  }
  return write_keeping_attributes(path, bytes);
}

namespace detail {

std::vector<fs::path> collect_entries(const std::function<ListStep(fs::path&)>& next) {
  std::vector<fs::path> entries;
  // A source that can only repeat its error would never end; a run of failures
  // this long ends the listing.
  constexpr int kMaxFailuresInARow = 16;
  int failures = 0;
  for (;;) {
    fs::path entry;
    const ListStep step = next(entry);
    if (step == ListStep::end) break;
    if (step == ListStep::failed) {
      if (++failures >= kMaxFailuresInARow) break;
      continue;
    }
    failures = 0;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace detail

std::vector<fs::path> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  bool first = true;
  return detail::collect_entries([&](fs::path& out) {
    if (!first) {
      it.increment(ec);
      // The entry that failed is passed over. (libstdc++'s iterator cannot read on
      // past a failure of the folder's stream: it is at its end afterwards.)
      if (ec) return detail::ListStep::failed;
    }
    first = false;
    if (it == fs::directory_iterator()) return detail::ListStep::end;
    out = it->path();
    return detail::ListStep::entry;
  });
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

Result<std::string> read_bytes(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec) return error_from(ec);
  if (fs::is_directory(st)) return error_from(std::make_error_code(std::errc::is_a_directory));
  return platform::read_file_bytes(path);
}

Result<std::string> read_or_empty(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::string();
  auto bytes = read_bytes(path);
  if (!bytes) return bytes.error();
  if (!is_valid_utf8(*bytes))
    return make_error(ErrorKind::io, "stream did not contain valid UTF-8");
  return std::move(*bytes);
}

}  // namespace corvane
