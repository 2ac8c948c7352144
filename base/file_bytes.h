// A file's whole content in a block of its own, for a large file read once and parsed where it
// lies.
#pragma once

#include <cstddef>
#include <memory>

namespace base {

struct FileBytes {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

}  // namespace base
