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

InodeId inode_of(int fd) {
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  return InodeId{st.st_dev, st.st_ino};
}

// Writes are noticed however fast they are undone; what leaves the bytes as they were (a new
// name, a new file renamed over it, new times or mode) is not a change of the open file. The
// same whether the watch is found by the kernel or by the file's inode.
class ChangeWatchBy : public ::testing::TestWithParam<bool> {};

TEST_P(ChangeWatchBy, NoticesEveryWriteToTheOpenFileAndNothingElse) {
  const bool by_inode = GetParam();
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
    const InodeId inode = inode_of(fd.get());
    const InodeId* known = by_inode ? &inode : nullptr;
    // Two answers of the same file share the kernel's one watch of it.
    const std::optional<ChangeWatch::Ticket> first = watch.watch(fd.get(), known);
    const std::optional<ChangeWatch::Ticket> second = watch.watch(fd.get(), known);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->wd, second->wd);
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
  const InodeId inode = inode_of(fd.get());
  const std::optional<ChangeWatch::Ticket> fresh =
      watch.watch(fd.get(), by_inode ? &inode : nullptr);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(watch.changed(*fresh));
  watch.unwatch(*fresh);
}

INSTANTIATE_TEST_SUITE_P(KernelOrInode, ChangeWatchBy, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ByInode" : "ByKernel"; });

// A watch kept after its answers is found again by its inode only while the kernel holds it:
// once its file is deleted, the inode's number may be a new file's, and a watch of the old
// one would never tell of the new one's writes.
TEST(ChangeWatch, AnInodeWhoseFileWasDeletedIsWatchedAnew) {
  TempDir dir("change_watch_test");
  ChangeWatch watch;
  enum class Gone { Deleted, EvictedAsIdle };
  for (const Gone gone : {Gone::Deleted, Gone::EvictedAsIdle}) {
    SCOPED_TRACE(static_cast<int>(gone));
    const fs::path old_file = dir.path() / "old", new_file = dir.path() / "new";
    write_file(old_file, "old");
    InodeId reused;
    {
      UniqueFd old_fd(::open(old_file.c_str(), O_RDONLY | O_CLOEXEC));
      reused = inode_of(old_fd.get());
      const std::optional<ChangeWatch::Ticket> t = watch.watch(old_fd.get(), &reused);
      ASSERT_TRUE(t);
      watch.unwatch(*t);  // kept, idle
    }
    if (gone == Gone::Deleted) {
      fs::remove(old_file);
    } else {
      // Enough other files answered that the idle watch is removed.
      for (std::size_t i = 0; i <= ChangeWatch::IDLE_WATCHES; ++i) {
        const fs::path other = dir.path() / ("other" + std::to_string(i));
        write_file(other, "x");
        UniqueFd other_fd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
        const InodeId id = inode_of(other_fd.get());
        const std::optional<ChangeWatch::Ticket> t = watch.watch(other_fd.get(), &id);
        ASSERT_TRUE(t);
        watch.unwatch(*t);
        fs::remove(other);
      }
      fs::remove(old_file);
    }
    // A new file given the old number, as the file system may give it.
    write_file(new_file, "new");
    UniqueFd new_fd(::open(new_file.c_str(), O_RDWR | O_CLOEXEC));
    const std::optional<ChangeWatch::Ticket> t = watch.watch(new_fd.get(), &reused);
    ASSERT_TRUE(t);
    EXPECT_FALSE(watch.changed(*t));
    ASSERT_EQ(::pwrite(new_fd.get(), "N", 1, 0), 1);
    EXPECT_TRUE(watch.changed(*t));
    watch.unwatch(*t);
    fs::remove(new_file);
  }
}

}  // namespace
}  // namespace file_server
