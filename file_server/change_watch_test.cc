#include "file_server/change_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testing/test_support.h"

namespace file_server {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// Writes are noticed however fast they are undone; what leaves the bytes as they were (a new
// name, a new file renamed over it, new times or mode) is not a change of the open file.
TEST(ChangeWatch, NoticesEveryWriteToTheOpenFileAndNothingElse) {
  enum class Change {
    None, TruncateAndRestore, OverwriteInPlace, Append, WriterClosesUnchanged, ReplaceByRename,
    Rename, Chmod, SetTimes,
  };
  const struct {
    Change change;
    bool noticed;
  } cases[] = {
      {Change::None, false},
      {Change::TruncateAndRestore, true},
      {Change::OverwriteInPlace, true},
      {Change::Append, true},
      {Change::WriterClosesUnchanged, false},  // tag readers open files for writing
      {Change::ReplaceByRename, false},
      {Change::Rename, false},
      {Change::Chmod, false},
      {Change::SetTimes, false},
  };
  TempDir dir("change_watch_test");
  ChangeWatch watch;
  const std::string content(1000, 'a');
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.change));
    const fs::path file = dir.path() / "f";
    write_file(file, content);
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    // Two answers of the same file share the kernel's one watch of it.
    const std::optional<ChangeWatch::Ticket> first = watch.watch(fd.get());
    const std::optional<ChangeWatch::Ticket> second = watch.watch(fd.get());
    ASSERT_TRUE(first && second);
    switch (c.change) {
      case Change::None: break;
      case Change::TruncateAndRestore:
        fs::resize_file(file, 10);
        std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << content;
        break;
      case Change::OverwriteInPlace:
        std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << "b";
        break;
      case Change::Append: std::ofstream(file, std::ios::app) << "more"; break;
      case Change::WriterClosesUnchanged: {
        UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        break;
      }
      case Change::ReplaceByRename:
        write_file(dir.path() / "g", "other");
        fs::rename(dir.path() / "g", file);
        break;
      case Change::Rename: fs::rename(file, dir.path() / "h"); break;
      case Change::Chmod: ASSERT_EQ(::chmod(file.c_str(), 0600), 0); break;
      case Change::SetTimes: ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), nullptr, 0), 0); break;
    }
    EXPECT_EQ(watch.changed(*first), c.noticed);
    EXPECT_EQ(watch.changed(*second), c.noticed);
    // Once taken as seen, only later writes count; the other answer still sees them.
    ChangeWatch::Ticket accepted = *first;
    watch.accept_changes(accepted);
    EXPECT_FALSE(watch.changed(accepted));
    watch.unwatch(*first);
    EXPECT_EQ(watch.changed(*second), c.noticed);
    watch.unwatch(*second);
    fs::remove(dir.path() / "h");
    fs::remove(file);
  }
  // A file answered again starts with nothing noticed, its watch kept or not.
  write_file(dir.path() / "f", content);
  UniqueFd fd(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
  const std::optional<ChangeWatch::Ticket> fresh = watch.watch(fd.get());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(watch.changed(*fresh));
  watch.unwatch(*fresh);
}

}  // namespace
}  // namespace file_server
