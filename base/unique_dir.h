// Owning handle of an open directory stream: closed on every path, including failures.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <memory>

#include "base/unique_fd.h"

namespace base {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// The directory at `path` opened for listing (close-on-exec, plus `extra_flags` such as
// O_NOFOLLOW); null with errno set when it cannot be opened. ::dirfd(dir.get()) gives its
// descriptor for the *at calls.
inline UniqueDir open_directory(const char* path, int extra_flags = 0) noexcept {
  UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags));
  if (!fd) return nullptr;
  UniqueDir dir(::fdopendir(fd.get()));
  if (dir) fd.release();  // now owned by `dir`
  return dir;
}

}  // namespace base
