/*
 * Helpers shared by the core tests. TempDir gives each test its own folder under the system temp
 * folder, named with random_hex(8), and removes the whole tree when it is destroyed. read_file and
 * write_file move whole files as raw bytes.
 */
#pragma once
// Small helpers shared by the core tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shared/lib.hpp"

namespace corvane::testing {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() / ("corvane-test-" + random_hex(8));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Binary mode keeps "\r\n" and other bytes as written; a missing file gives an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  // Parent folders are created first, so a nested path can be written in one call; trunc replaces
  // any earlier contents.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace corvane::testing
