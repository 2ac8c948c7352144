// The one temporary folder of the tests: a fresh directory below /tmp, removed with everything
// in it when its owner goes.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace testing_support {

class TempDir {
 public:
  // Private: only this user may enter. Shared: others may enter and read too, for tests whose
  // children drop their privileges and must still reach the files.
  enum class Access { Private, Shared };

  explicit TempDir(const std::string& prefix, Access access = Access::Private) {
    std::string name = "/tmp/" + prefix + ".XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    if (access == Access::Shared && ::chmod(name.c_str(), 0755) != 0)
      throw std::system_error(errno, std::generic_category(), "chmod " + name);
    path_ = name;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
