#include "agent/serve/library_watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_support.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using file_server::testing_support::ConsoleCapture;
using testing_support::TempDir;

const std::vector<std::string> AUDIO{".mp3", ".flac"};

TEST(CountsAsChange, AudioNamesDirectoriesAndLostEventsCountOthersDoNot) {
  const struct {
    std::uint32_t mask;
    const char* name;
    bool counts;
    const char* why;
  } cases[] = {
      {IN_CLOSE_WRITE, "a.mp3", true, "an audio file written"},
      {IN_MODIFY, "a.flac", true, "an audio file still being written"},
      {IN_CREATE, "Song.MP3", true, "names are lowered before matching, as the scan does"},
      {IN_MOVED_FROM, "a.mp3", true, "renamed away"},
      {IN_DELETE, "a.mp3", true, "deleted"},
      {IN_ATTRIB, "a.mp3", true, "touched"},
      {IN_CLOSE_WRITE, "cover.jpg", false, "not audio"},
      {IN_MOVED_TO, "a.mp3.part", false, "a download not yet renamed"},
      {IN_CREATE | IN_ISDIR, "Album", true, "a directory, whatever its name"},
      {IN_DELETE | IN_ISDIR, "Album", true, "a directory removed"},
      {IN_ATTRIB | IN_ISDIR, "", true, "the watched directory's own metadata"},
      {IN_DELETE_SELF, "", true, "the watched directory itself deleted"},
      {IN_MOVE_SELF, "", true, "the watched directory itself moved"},
      {IN_Q_OVERFLOW, "", true, "events were lost"},
      {IN_IGNORED, "", true, "a watch went away"},
      {IN_UNMOUNT, "", true, "the file system went away"},
      {IN_MODIFY, "", false, "no name and no directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counts_as_change(c.mask, c.name, AUDIO), c.counts) << c.why;
  }
  EXPECT_TRUE(counts_as_change(IN_CLOSE_WRITE, "notes.txt", {".mp3", ""}))
      << "an empty extension entry matches every name, as in the scan";
  EXPECT_FALSE(counts_as_change(IN_CLOSE_WRITE, "a.mp3", {".MP3"}))
      << "an entry in capitals matches nothing, as in the scan";
}

class WatchedLibrary : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "sub");
    file_server::testing_support::write_file(dir_.path() / "sub/old.mp3", "abc");
  }
  void TearDown() override { set_watch_limit_for_tests(static_cast<std::size_t>(-1)); }
  std::string root() const { return dir_.path().string(); }
  TempDir dir_{"library_watch_test"};
};

TEST_F(WatchedLibrary, AWrittenAudioFileCountsAReadOneDoesNot) {
  LibraryWatch watch(root(), AUDIO, std::chrono::seconds(60));
  watch.add("");
  watch.add("sub");
  ASSERT_GE(watch.fd(), 0);
  EXPECT_FALSE(watch.take_events());

  std::ifstream(dir_.path() / "sub/old.mp3").get();  // a read, as serving a file does
  file_server::testing_support::write_file(dir_.path() / "sub/notes.txt", "x");
  EXPECT_FALSE(watch.take_events());

  file_server::testing_support::write_file(dir_.path() / "sub/new.mp3", "x");
  EXPECT_TRUE(watch.take_events());
  EXPECT_FALSE(watch.take_events()) << "the queue is drained";

  fs::create_directory(dir_.path() / "Album");
  EXPECT_TRUE(watch.take_events());
}

TEST_F(WatchedLibrary, ANewDirectoryTreeIsWatchedAsSoonAsItIsSeen) {
  LibraryWatch watch(root(), AUDIO, std::chrono::seconds(60));
  watch.add("");
  watch.add("sub");
  fs::create_directories(dir_.path() / "sub/New Album/CD1");
  EXPECT_TRUE(watch.take_events());
  EXPECT_EQ(watch.watch_count(), 4u);
  file_server::testing_support::write_file(dir_.path() / "sub/New Album/CD1/01.mp3", "x");
  EXPECT_TRUE(watch.take_events()) << "a file in the new folder's new folder";
  const fs::path outside = dir_.path().string() + ".outside";
  fs::create_directories(outside / "Moved/Disc");
  fs::rename(outside / "Moved", dir_.path() / "Moved");
  fs::remove_all(outside);
  EXPECT_TRUE(watch.take_events());
  file_server::testing_support::write_file(dir_.path() / "Moved/Disc/02.flac", "x");
  EXPECT_TRUE(watch.take_events()) << "a tree moved in is watched too";
}

// The watches' paths are copied when a pass ends; a folder made afterwards below a watched
// one is still found by its parent's path.
TEST_F(WatchedLibrary, WatchesKeepTheirPathsPastTheEndOfAPass) {
  LibraryWatch watch(root(), AUDIO, std::chrono::seconds(60));
  watch.add("");
  watch.add("sub");
  watch.end_pass();
  EXPECT_EQ(watch.watch_count(), 2u);
  fs::create_directories(dir_.path() / "sub/New Album/CD1");
  EXPECT_TRUE(watch.take_events());
  EXPECT_EQ(watch.watch_count(), 4u);
  watch.end_pass();
  file_server::testing_support::write_file(dir_.path() / "sub/New Album/CD1/01.mp3", "x");
  EXPECT_TRUE(watch.take_events()) << "a file in a folder watched before the second end";
  watch.add("sub");
  EXPECT_EQ(watch.watch_count(), 4u);
}

TEST_F(WatchedLibrary, AddingAWatchedDirectoryAgainAddsNothing) {
  LibraryWatch watch(root(), AUDIO, std::chrono::seconds(60));
  watch.add("");
  watch.add("sub");
  watch.add("sub");
  watch.add("");
  EXPECT_EQ(watch.watch_count(), 2u);
}

TEST_F(WatchedLibrary, ALinkBelowTheRootIsNotWatched) {
  fs::create_directory_symlink(dir_.path() / "sub", dir_.path() / "link");
  ConsoleCapture console;
  LibraryWatch watch(root(), AUDIO, std::chrono::seconds(60));
  watch.add("link");
  EXPECT_EQ(watch.watch_count(), 0u);
  EXPECT_EQ(console.text(), "") << "a link is skipped as the scan skips it, without a message";
}

TEST_F(WatchedLibrary, AtTheWatchLimitTheLineComesOncePerPass) {
  fs::create_directories(dir_.path() / "sub2");
  set_watch_limit_for_tests(1);
  ConsoleCapture console;
  LibraryWatch watch(root(), AUDIO, std::chrono::seconds(42));
  watch.begin_pass();
  watch.add("");
  watch.add("sub");
  watch.add("sub2");
  watch.begin_pass();
  watch.add("");  // watched already: no failure
  watch.add("sub2");
  const std::string expected_sub =
      "thin_agent: cannot watch " + root() + "/sub: the limit of inotify watches is reached "
      "(fs.inotify.max_user_watches); changes below it are found by the rescan every 42 s\n";
  const std::string expected_sub2 =
      "thin_agent: cannot watch " + root() + "/sub2: the limit of inotify watches is reached "
      "(fs.inotify.max_user_watches); changes below it are found by the rescan every 42 s\n";
  EXPECT_EQ(console.text(), expected_sub + expected_sub2);
  EXPECT_EQ(watch.watch_count(), 1u);
  EXPECT_FALSE(watch.take_events()) << "a watch we dropped ourselves is no change";
  file_server::testing_support::write_file(dir_.path() / "top.mp3", "x");
  EXPECT_TRUE(watch.take_events()) << "the root is still watched";
}

}  // namespace
}  // namespace agent
