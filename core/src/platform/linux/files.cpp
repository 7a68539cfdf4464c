#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace corvane::platform {

namespace fs = std::filesystem;

namespace {
Error last_error() {
  return io_error_from_code(errno);
}
}  // namespace

Result<void> write_new_file(const fs::path& path, std::string_view bytes, bool flush,
                            FileAccess access) {
  int fd;
  if (access == FileAccess::owner_only) {
    // A file of that name (a leftover of a failed write) would keep its mode, and
    // whoever opened it while it was readable could read what goes in now. It is
    // removed, and the new file is made with the private mode in the same call that
    // creates it, so it is never readable by others, not even for a moment.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } else {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (fd < 0) return last_error();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = last_error();
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  if (flush && ::fsync(fd) != 0) {
    Error e = last_error();
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return last_error();
  return {};
}

Result<std::string> read_file_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = last_error();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Result<void> rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

Result<std::uint32_t> file_attributes(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return static_cast<std::uint32_t>(st.st_mode & 07777);
}

Result<void> set_file_attributes(const fs::path& path, std::uint32_t attributes) {
  if (::chmod(path.c_str(), static_cast<mode_t>(attributes & 07777)) != 0) return last_error();
  return {};
}

std::uint32_t owner_only_attributes(std::uint32_t attributes) {
  return attributes & ~std::uint32_t{077};
}

Result<void> create_dirs(const fs::path& path, FileAccess access) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return io_error_from_code(ENOTDIR);
  }
  if (path.has_parent_path() && path.parent_path() != path) {
    auto parent = create_dirs(path.parent_path(), FileAccess::normal);
    if (!parent) return parent.error();
  }
  const mode_t mode = access == FileAccess::owner_only ? 0700 : 0777;
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return last_error();
  return {};
}

namespace {

constexpr mode_t kGroupOther = S_IRWXG | S_IRWXO;

// The folder open as `fd`, when it is the user's and open to others.
void restrict_open_folder(int fd, uid_t me) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == me && (st.st_mode & kGroupOther) != 0) {
    (void)::fchmod(fd, st.st_mode & 07777 & ~kGroupOther);
  }
}

}  // namespace

Result<void> restrict_to_owner(const fs::path& folder) {
  // Deeper than anything of ours goes; each level holds one descriptor open.
  constexpr std::size_t kMaxLevels = 32;
  const uid_t me = ::geteuid();
  // O_NOFOLLOW: a link in the folder's place is refused, not followed.
  int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return last_error();
  struct stat root_st {};
  if (::fstat(root, &root_st) != 0 || root_st.st_uid != me) {
    ::close(root);
    return {};
  }
  restrict_open_folder(root, me);
  DIR* top = ::fdopendir(root);
  if (!top) {
    ::close(root);
    return {};
  }
  // Walked with a stack of open folders, not by recursion; each entry is looked at and
  // changed relative to its folder's descriptor, so a link swapped in for a folder
  // above it after the walk began leads nowhere else.
  std::vector<DIR*> open_dirs{top};
  while (!open_dirs.empty()) {
    DIR* cur = open_dirs.back();
    const dirent* e = ::readdir(cur);
    if (!e) {
      ::closedir(cur);
      open_dirs.pop_back();
      continue;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const int at = ::dirfd(cur);
    struct stat st {};
    if (::fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me) continue;
    if (S_ISDIR(st.st_mode)) {
      if (open_dirs.size() >= kMaxLevels) continue;
      int sub = ::openat(at, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      restrict_open_folder(sub, me);
      if (DIR* d = ::fdopendir(sub)) {
        open_dirs.push_back(d);
      } else {
        ::close(sub);
      }
    } else if (S_ISREG(st.st_mode) && (st.st_mode & kGroupOther) != 0) {
      // AT_SYMLINK_NOFOLLOW: should the file have become a link since it was looked
      // at, the change is refused rather than made to whatever the link names.
      (void)::fchmodat(at, e->d_name, st.st_mode & 07777 & ~kGroupOther, AT_SYMLINK_NOFOLLOW);
    }
  }
  return {};
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace corvane::platform
