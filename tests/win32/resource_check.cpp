/*
 * Reads a built program back the way the Windows loader and version functions see it, so tests can
 * check what the resource script and linker put into the file. The version block comes through the
 * version functions. The icon group and manifest come through Module, which maps the file as
 * resources only, and resource_bytes, which copies one resource out of it. The subsystem comes
 * from parsing the raw file bytes. Each function returns a Result: Windows failures carry the last
 * error's text through fail, and malformed data gives a parse error.
 */
#include "resource_check.hpp"

#include <cstring>
#include <fstream>

#include "platform/windows/wide.hpp"

namespace corvane::win32 {

namespace {

// Reads the thread's last Windows error, so it has to be called straight after the failing call,
// before any other call can overwrite that error.
Error fail(const std::string& what) {
  return make_error(ErrorKind::other, what + ": " + platform::win::last_error().text());
}

// The program's resources without running it.
class Module {
 public:
  // These flags map the file for its resources only, without running its entry point or resolving
  // its imports. h_ is null when loading fails, and callers must check get() before using it.
  explicit Module(const std::filesystem::path& p)
      : h_(::LoadLibraryExW(p.c_str(), nullptr,
                            LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
  ~Module() {
    if (h_) ::FreeLibrary(h_);
  }
  HMODULE get() const { return h_; }

 private:
  HMODULE h_;
};

// The bytes are copied into a std::string because the locked memory belongs to the module, which
// each caller frees when its Module leaves scope. FindResourceW takes the name before the type.
Result<std::string> resource_bytes(HMODULE module, LPCWSTR type, LPCWSTR name) {
  HRSRC res = ::FindResourceW(module, name, type);
  if (!res) return fail("no such resource");
  HGLOBAL data = ::LoadResource(module, res);
  // A zero size yields an empty string rather than an error, as long as the data still locks.
  const DWORD size = ::SizeofResource(module, res);
  const void* bytes = data ? ::LockResource(data) : nullptr;
  if (!bytes) return fail("cannot load the resource");
  return std::string(static_cast<const char*>(bytes), size);
}

}  // namespace

Result<VersionBlock> read_version_block(const std::filesystem::path& program) {
  DWORD ignored = 0;
  // Two-step read: ask for the size first, then fill a buffer of exactly that size.
  const DWORD size = ::GetFileVersionInfoSizeW(program.c_str(), &ignored);
  if (!size) return fail("no version block");
  std::vector<BYTE> block(size);
  if (!::GetFileVersionInfoW(program.c_str(), 0, size, block.data())) {
    return fail("cannot read the version block");
  }
  VersionBlock out;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The root path "\\" selects the fixed, numeric part of the block.
  if (!::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || !fixed) {
    return fail("no fixed version");
  }
  // Each 32-bit half holds two 16-bit parts, high word first. For example, MS 0x00000001 and LS 0
  // give {0, 1, 0, 0}.
  out.file_version = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                      HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
  out.product_version = {HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                         HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
  WORD* pairs = nullptr;
  if (::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                       reinterpret_cast<void**>(&pairs), &len)) {
    // len counts bytes, and each translation is two WORDs: language, then code page. For example,
    // len 4 gives 2 words and one pair. A trailing odd word is dropped by the i + 1 bound.
    for (UINT i = 0; i + 1 < len / sizeof(WORD); i += 2) {
      out.translations.emplace_back(pairs[i], pairs[i + 1]);
    }
  }
  // With no translation there is no StringFileInfo key to build, so only the numbers are returned.
  if (out.translations.empty()) return out;
  wchar_t prefix[64];
  // The key is four hex digits each of language and code page. For example, language 0 and code
  // page 1200 give \StringFileInfo\000004b0\.
  swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", out.translations[0].first,
           out.translations[0].second);
  // The names a version block may hold; whatever the block has of them is read.
  for (const char* name : {"Comments", "CompanyName", "FileDescription", "FileVersion",
                           "InternalName", "LegalCopyright", "LegalTrademarks", "OriginalFilename",
                           "PrivateBuild", "ProductName", "ProductVersion", "SpecialBuild"}) {
    const std::wstring path = prefix + platform::win::widen(name);
    wchar_t* value = nullptr;
    if (::VerQueryValueW(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &len) &&
        value) {
      std::string text;
      // For strings, len counts characters including the terminating NUL, so one is dropped; a
      // zero len gives an empty text.
      platform::win::narrow(std::wstring_view(value, len ? len - 1 : 0), text);
      out.strings[name] = text;
    }
  }
  return out;
}

Result<std::vector<IconGroupEntry>> read_icon_group(const std::filesystem::path& program, int id) {
  Module m(program);
  if (!m.get()) return fail("cannot open " + program.string());
  auto bytes = resource_bytes(m.get(), RT_GROUP_ICON, MAKEINTRESOURCEW(id));
  if (!bytes) return bytes.error();
  // GRPICONDIR: reserved, type, count; then 14 bytes per entry.
  if (bytes->size() < 6) return make_error(ErrorKind::parse, "short icon group");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
  // The entry count is little-endian in bytes 4 and 5 of the six-byte header.
  const int count = p[4] | (p[5] << 8);
  // Checks that every entry lies inside the resource before any entry is read.
  if (bytes->size() < 6 + 14u * count) return make_error(ErrorKind::parse, "short icon group");
  std::vector<IconGroupEntry> out;
  for (int i = 0; i < count; ++i) {
    const unsigned char* e = p + 6 + 14 * i;
    IconGroupEntry entry;
    // In an icon directory a width or height byte of 0 stands for 256.
    entry.width = e[0] ? e[0] : 256;
    entry.height = e[1] ? e[1] : 256;
    // Each entry is width, height, colour count, reserved, a two-byte plane count, then the
    // two-byte bit count at offset 6.
    entry.bit_count = e[6] | (e[7] << 8);
    out.push_back(entry);
  }
  return out;
}

Result<std::string> read_manifest(const std::filesystem::path& program) {
  Module m(program);
  if (!m.get()) return fail("cannot open " + program.string());
  // Resource ID 1 is the manifest the loader applies to an executable.
  return resource_bytes(m.get(), RT_MANIFEST, MAKEINTRESOURCEW(1));
}

Result<WORD> read_subsystem(const std::filesystem::path& program) {
  std::ifstream in(program, std::ios::binary);
  // Reads the whole file. A missing or unreadable file gives an empty string and so the "not a
  // program" error.
  std::string head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (head.size() < 0x40 || head.compare(0, 2, "MZ") != 0) {
    return make_error(ErrorKind::parse, "not a program");
  }
  std::uint32_t pe = 0;
  // The DOS header's field at 0x3c holds the file offset of the PE signature.
  std::memcpy(&pe, head.data() + 0x3c, 4);
  // "PE\0\0", the 20-byte file header, then the optional header with the subsystem at
  // offset 68.
  if (head.size() < pe + 24 + 70 || head.compare(pe, 4, std::string("PE\0\0", 4)) != 0) {
    return make_error(ErrorKind::parse, "no PE header");
  }
  WORD subsystem = 0;
  // Offset 24 skips the four-byte signature and the 20-byte file header. Subsystem sits at offset
  // 68 of the optional header in both the 32-bit and 64-bit layouts, and the size check above
  // covers bytes 68 and 69.
  std::memcpy(&subsystem, head.data() + pe + 24 + 68, 2);
  return subsystem;
}

}  // namespace corvane::win32
