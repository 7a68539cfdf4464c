#pragma once
// Reads a built program's resources and header back, as Windows sees them: the
// version block (GetFileVersionInfoW), the icon group's directory, the manifest and
// the subsystem of the PE header.

#include <windows.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shared/lib.hpp"

namespace corvane::win32 {

struct VersionBlock {
  std::array<WORD, 4> file_version{};
  std::array<WORD, 4> product_version{};
  std::vector<std::pair<WORD, WORD>> translations;  // language, code page
  std::map<std::string, std::string> strings;       // of the first translation
};
[[nodiscard]] Result<VersionBlock> read_version_block(const std::filesystem::path& program);

struct IconGroupEntry {
  int width = 0;
  int height = 0;
  int bit_count = 0;
};
[[nodiscard]] Result<std::vector<IconGroupEntry>> read_icon_group(
    const std::filesystem::path& program, int id);

[[nodiscard]] Result<std::string> read_manifest(const std::filesystem::path& program);

// IMAGE_SUBSYSTEM_WINDOWS_GUI or _CUI, from the file's optional header.
[[nodiscard]] Result<WORD> read_subsystem(const std::filesystem::path& program);

}  // namespace corvane::win32
