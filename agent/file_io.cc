#include "agent/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/unique_fd.h"

namespace agent {
namespace {

using base::UniqueFd;

[[noreturn]] void throw_errno(const std::string& what, int err = errno) {
  throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write " + name);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string parent_dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::function<int(int)>& directory_fsync() {
  static std::function<int(int)> fsync;
  return fsync;
}

// Without this the rename itself may be lost in a crash, leaving the old file behind.
void fsync_dir_of(const std::string& path) {
  const std::string dir = parent_dir(path);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_errno("open " + dir);
  const int synced = directory_fsync() ? directory_fsync()(fd.get()) : ::fsync(fd.get());
  // Some FUSE and network file systems have no directory sync and say so with EINVAL or
  // ENOTSUP: the rename is then as lasting as that file system makes it, and failing every
  // run over it would help no one.
  if (synced != 0 && errno != EINVAL && errno != ENOTSUP) throw_errno("fsync " + dir);
}

// Fills and closes the temporary file; close is checked because NFS reports write errors there.
void fill_temp(UniqueFd fd, const std::string& temp_path, std::string_view bytes) {
  write_all(fd.get(), bytes, temp_path);
  if (::fsync(fd.get()) != 0) throw_errno("fsync " + temp_path);
  if (::close(fd.release()) != 0) throw_errno("close " + temp_path);
}

// Removes the temporary file unless the rename has consumed it.
class TempFileGuard {
 public:
  explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void release() noexcept { path_.clear(); }

 private:
  std::string path_;
};

std::function<void(SaveStep)>& save_step_hook() {
  static std::function<void(SaveStep)> hook;
  return hook;
}

void reached(SaveStep step) {
  if (save_step_hook()) save_step_hook()(step);
}

}  // namespace

void set_save_step_hook(std::function<void(SaveStep)> hook) { save_step_hook() = std::move(hook); }

void set_directory_fsync_for_tests(std::function<int(int)> fsync) {
  directory_fsync() = std::move(fsync);
}

namespace {

// `path` opened for reading, or an empty descriptor when it does not exist.
UniqueFd open_to_read(const std::string& path, Symlinks symlinks) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (symlinks == Symlinks::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    if (errno == ENOENT) return fd;
    if (errno == ELOOP && symlinks == Symlinks::Refuse) {
      throw std::runtime_error("open " + path + ": is a symbolic link, and links are not followed here");
    }
    throw_errno("open " + path);
  }
  return fd;
}

// The size to expect: only a hint, since reading goes on to the end.
std::size_t expected_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    return static_cast<std::size_t>(st.st_size);
  }
  return 0;
}

}  // namespace

std::optional<std::string> read_file_if_exists(const std::string& path, Symlinks symlinks) {
  const UniqueFd fd = open_to_read(path, symlinks);
  if (!fd) return std::nullopt;
  std::string content;
  // Sized up front: a 100,000-track state file is 17 MB, and growing a string to that size by
  // doubling copies it several times over.
  content.reserve(expected_size(fd.get()));
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read " + path);
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

std::optional<base::FileBytes> read_file_bytes_if_exists(const std::string& path,
                                                         Symlinks symlinks) {
  const UniqueFd fd = open_to_read(path, symlinks);
  if (!fd) return std::nullopt;
  // A byte more than expected, so that the read that finds the end needs no larger block.
  std::size_t capacity = expected_size(fd.get()) + 1;
  base::FileBytes file{std::make_unique_for_overwrite<char[]>(capacity), 0};
  for (;;) {
    if (file.size == capacity) {  // grown since: read on into a block twice the size
      auto larger = std::make_unique_for_overwrite<char[]>(2 * capacity);
      std::memcpy(larger.get(), file.bytes.get(), file.size);
      file.bytes = std::move(larger);
      capacity *= 2;
    }
    const ssize_t n = ::read(fd.get(), file.bytes.get() + file.size, capacity - file.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read " + path);
    }
    if (n == 0) break;
    file.size += static_cast<std::size_t>(n);
  }
  return file;
}

void replace_file_atomically(const std::string& path, const std::string& temp_path,
                             std::string_view bytes) {
  replace_file_atomically(path, temp_path,
                          [bytes](const std::function<void(std::string_view)>& write) {
                            write(bytes);
                          });
}

void replace_file_atomically(
    const std::string& path, const std::string& temp_path,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
  UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) throw_errno("open " + temp_path);
  TempFileGuard guard(temp_path);
  reached(SaveStep::BeforeWrite);
  produce([&fd, &temp_path](std::string_view piece) { write_all(fd.get(), piece, temp_path); });
  fill_temp(std::move(fd), temp_path, {});
  reached(SaveStep::AfterWrite);
  if (::rename(temp_path.c_str(), path.c_str()) != 0) throw_errno("rename " + temp_path);
  guard.release();
  reached(SaveStep::AfterRename);
  fsync_dir_of(path);
}

bool make_owner_only(const std::string& path, std::error_code& chmod_error) {
  chmod_error.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw_errno("open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("stat " + path);
  if ((st.st_mode & 077) == 0) return false;
  if (::fchmod(fd.get(), 0600) != 0) chmod_error.assign(errno, std::generic_category());
  return true;
}

bool lock_until_exit(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw_errno("open " + path);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) throw_errno("lock " + path);
  }
  // Never closed: the lock belongs to this open file and ends with the process, also when it
  // is killed.
  static_cast<void>(fd.release());
  return true;
}

void replace_private_file_atomically(
    const std::string& path,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
  PreparedPrivateFile(path, produce).commit();
}

PreparedPrivateFile::PreparedPrivateFile(
    std::string path,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce)
    : path_(std::move(path)) {
  std::string temp_path = path_ + ".XXXXXX";
  // mkostemp creates with O_EXCL and mode 0600: private from the first byte, and nothing planted
  // at the temporary name is followed.
  UniqueFd fd(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (!fd) throw_errno("create a temporary file for " + path_);
  TempFileGuard guard(temp_path);
  produce([&fd, &temp_path](std::string_view piece) { write_all(fd.get(), piece, temp_path); });
  fill_temp(std::move(fd), temp_path, {});
  guard.release();
  temp_path_ = std::move(temp_path);
}

PreparedPrivateFile::~PreparedPrivateFile() {
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

void PreparedPrivateFile::commit() {
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) throw_errno("rename " + temp_path_);
  temp_path_.clear();
  fsync_dir_of(path_);
}

void remove_leftover_temporaries(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  UniqueFd dir(::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  const int listed = ::dup(dir.get());
  if (listed < 0) return;
  DIR* const listing = ::fdopendir(listed);
  if (listing == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view entry(e->d_name);
    const auto alnum = [](char c) { return base::is_ascii_alnum(c); };
    if (entry.size() != name.size() + 7 || !entry.starts_with(name) || entry[name.size()] != '.' ||
        !std::all_of(entry.end() - 6, entry.end(), alnum)) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dir.get(), e->d_name, 0);
    }
  }
  ::closedir(listing);
}

bool create_private_file_atomically(const std::string& path, std::string_view bytes) {
  std::string temp_path = path + ".XXXXXX";
  // mkostemp creates with O_EXCL and mode 0600: the content is private from the first byte.
  UniqueFd fd(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (!fd) throw_errno("create a temporary file for " + path);
  TempFileGuard guard(temp_path);
  fill_temp(std::move(fd), temp_path, bytes);
  if (::renameat2(AT_FDCWD, temp_path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    // Some file systems cannot rename without replacing; check, then rename plainly.
    if (errno != EINVAL && errno != ENOSYS) throw_errno("rename " + temp_path);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return false;
    if (::rename(temp_path.c_str(), path.c_str()) != 0) throw_errno("rename " + temp_path);
  }
  guard.release();
  fsync_dir_of(path);
  return true;
}

}  // namespace agent
