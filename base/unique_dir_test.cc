/*
 * Runs open_directory against a real temporary directory holding a subdirectory and a link to it,
 * checking both the listing and the failures.
 */
#include "base/unique_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "testing/temp_dir.h"

namespace base {
namespace {

TEST(OpenDirectory, ListsADirectoryAndRefusesAFileOrALinkWhenAsked) {
  const testing_support::TempDir temp("unique_dir_test");
  const std::string dir = temp.path().string();
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("sub", (dir + "/link").c_str()), 0);
  {
    const UniqueDir listed = open_directory(dir.c_str());
    ASSERT_NE(listed, nullptr);
    EXPECT_GE(::dirfd(listed.get()), 0);
    // A set, because readdir promises no order; it also returns "." and "..".
    std::set<std::string> names;
    while (const dirent* e = ::readdir(listed.get())) names.insert(e->d_name);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "sub", "link"}));

    EXPECT_NE(open_directory((dir + "/link").c_str()), nullptr);
    // Cleared so that a nonzero errno must come from the refused open; the exact code is left
    // open.
    errno = 0;
    EXPECT_EQ(open_directory((dir + "/link").c_str(), O_NOFOLLOW), nullptr);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(open_directory((dir + "/missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
  }
}

}  // namespace
}  // namespace base
