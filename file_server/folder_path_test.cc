/*
 * Checks absolute_folder_path on absolute, relative and empty paths, none of which has to exist.
 */
#include "file_server/folder_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

namespace file_server {
namespace {

namespace fs = std::filesystem;

TEST(AbsoluteFolderPath, CollapsesTextuallyWithoutResolvingLinks) {
  const std::pair<const char*, const char*> cases[] = {
      {"/music", "/music"},       {"/music/", "/music"},   {"//music//a/", "/music/a"},
      {"/music/./a/../b", "/music/b"}, {"/..", "/"},      {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(absolute_folder_path(in), out) << in;
  const std::string cwd = fs::current_path().string();
  // When the current directory is "/", its slash is left out, as "/" + "/Music/x" would expect two
  // at the start.
  EXPECT_EQ(absolute_folder_path("Music/../Music/x"), (cwd == "/" ? "" : cwd) + "/Music/x");
  EXPECT_EQ(absolute_folder_path(""), cwd);
}

}  // namespace
}  // namespace file_server
