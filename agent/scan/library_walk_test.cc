#include "agent/scan/library_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> EXTENSIONS{".mp3", ".flac"};

// One line per directory and one per file, in the order handed out, with each file's status.
std::vector<std::string> walked(LibraryWalk& walk) {
  std::vector<std::string> lines;
  while (const WalkDirectory* dir = walk.next()) {
    lines.push_back("dir " + dir->rel);
    for (const WalkFile& f : dir->files) {
      lines.push_back(f.name + " " + std::to_string(f.size) + " " + std::to_string(f.mtime));
    }
  }
  return lines;
}

// The order written out plainly: one thread, recursion, a directory's files before its
// subdirectories, both in listing order; directory links not entered, file links followed.
void expected_walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(path.c_str());
  ASSERT_NE(d, nullptr) << path;
  out.push_back("dir " + rel);
  std::vector<std::string> dirs;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) {
      dirs.push_back(rel.empty() ? name : rel + "/" + name);
      continue;
    }
    const bool audio = (name.size() >= 4 && name.compare(name.size() - 4, 4, ".mp3") == 0) ||
                       (name.size() >= 5 && name.compare(name.size() - 5, 5, ".flac") == 0);
    struct stat st {};
    if (!audio || ::stat((path + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(name + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec));
  }
  ::closedir(d);
  for (const std::string& sub : dirs) expected_walk(root, sub, out);
}

class WalkTest : public ::testing::Test {
 protected:
  void put(const fs::path& rel, std::size_t size = 0) {
    const fs::path to = root_ / rel;
    fs::create_directories(to.parent_path());
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << to;
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  }

  testing_support::TempDir temp_{"library_walk_test"};
  const fs::path root_ = temp_.path();
};

// More directories than helpers may list ahead, in deep and wide parts, with files that are not
// candidates and links of both kinds, walked by every number of helpers.
TEST_F(WalkTest, EveryNumberOfHelpersKeepsTheOneThreadOrderOverThousandsOfDirectories) {
  std::size_t n = 0;
  for (int a = 0; a < 60; ++a) {
    for (int b = 0; b < 5 + a % 7; ++b) {
      const fs::path album = fs::path("artist " + std::to_string(a)) / ("album " + std::to_string(b));
      for (int t = 0; t < 3 + (a + b) % 4; ++t) put(album / (std::to_string(t) + ".mp3"), n++ % 97);
      put(album / "cover.jpg");
      for (int d = 0; d < b % 3; ++d) put(album / ("disc " + std::to_string(d)) / "x.FLAC.flac", d);
    }
  }
  fs::path deep = "deep";
  for (int level = 0; level < 300; ++level) {
    deep /= std::to_string(level);
    put(deep / "track.flac", static_cast<std::size_t>(level));
  }
  for (int i = 0; i < 4000; ++i) fs::create_directories(root_ / "wide" / std::to_string(i) / "empty");
  put("wide/77/empty/late.mp3", 5);
  fs::create_directory_symlink(root_ / "artist 1", root_ / "artist 1 link");
  fs::create_symlink(root_ / "artist 2/album 0/0.mp3", root_ / "wide/9/link.mp3");
  fs::create_symlink(root_ / "missing.mp3", root_ / "wide/9/dangling.mp3");

  std::vector<std::string> expected;
  expected_walk(root_.string(), "", expected);
  ASSERT_GT(expected.size(), 10000u);

  for (const unsigned helpers : {0u, 1u, 2u, 8u, 32u}) {
    LibraryWalk walk(root_.string(), EXTENSIONS, helpers);
    EXPECT_EQ(walked(walk), expected) << helpers << " helpers";
  }
  // Helpers that keep pausing, far ahead or hardly at all; the scan woken for a stretch
  // shorter than, equal to and far beyond what may be listed ahead; paused helpers going on a
  // quarter below the lookahead, and where that would be below the stretch the scan waits for.
  for (const std::size_t lookahead : std::initializer_list<std::size_t>{
           1, 50, 3000, LibraryWalk::WAKE_AHEAD, LibraryWalk::WAKE_AHEAD + 1000,
           2 * LibraryWalk::WAKE_AHEAD, 100000}) {
    LibraryWalk walk(root_.string(), EXTENSIONS, 4, {}, lookahead);
    EXPECT_EQ(walked(walk), expected) << "lookahead " << lookahead;
  }
  // Fewer started while listings are quick, the rest once they are not.
  for (const unsigned quick : {1u, 2u}) {
    LibraryWalk walk(root_.string(), EXTENSIONS, 16, {}, LibraryWalk::LOOKAHEAD, quick);
    EXPECT_EQ(walked(walk), expected) << quick << " quick helpers";
  }
}

// Listings that keep waiting (here on the call before each; on the device in a cold walk) let
// the helpers held back for quick listings start, and only those.
TEST_F(WalkTest, SlowListingsStartTheHelpersHeldBack) {
  for (int i = 0; i < 40; ++i) put(fs::path(std::to_string(i)) / "a.mp3");
  const auto slow = [](std::string_view) {
    std::this_thread::sleep_for(LibraryWalk::SLOW_LISTING * 2);
  };
  LibraryWalk walk(root_.string(), EXTENSIONS, 6, slow, LibraryWalk::LOOKAHEAD, 2);
  std::vector<std::string> dirs;
  while (const WalkDirectory* dir = walk.next()) dirs.push_back(dir->rel);
  EXPECT_EQ(dirs.size(), 41u);
  EXPECT_GT(walk.started_helpers(), 2u);
  EXPECT_LE(walk.started_helpers(), 6u);
}

// A walk given up part way (the scan failed) stops and joins its helpers, whatever they were doing.
TEST_F(WalkTest, AWalkLeftPartWayEndsItsHelpers) {
  for (int i = 0; i < 2000; ++i) put(fs::path(std::to_string(i % 50)) / std::to_string(i) / "a.mp3");
  for (const int steps : {0, 1, 3, 40}) {
    LibraryWalk walk(root_.string(), EXTENSIONS, 4);
    for (int s = 0; s < steps; ++s) ASSERT_NE(walk.next(), nullptr);
  }
}

// A library of a folder or two must not pay for threads it cannot use: every run, even over an
// empty library, starts a walk with many helpers allowed.
TEST_F(WalkTest, HelpersStartOnlyAsDirectoriesTurnUp) {
  struct Case {
    const char* name;
    std::vector<std::string> dirs;
    unsigned at_most;
  };
  const std::vector<Case> cases{
      {"empty root", {}, 1},
      {"files only in the root", {""}, 1},
      {"two folders", {"a", "b"}, 3},
      {"a chain", {"a/b/c/d/e/f"}, 1 + 1},  // one waiting at a time, one helper enough
  };
  for (const Case& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    put("x.mp3");
    for (const std::string& d : c.dirs) put(fs::path(d) / "y.mp3");
    LibraryWalk walk(root_.string(), EXTENSIONS, 16);
    while (walk.next() != nullptr) {
    }
    EXPECT_LE(walk.started_helpers(), c.at_most) << c.name;
    EXPECT_GE(walk.started_helpers(), 1u) << c.name;
  }
  for (int i = 0; i < 64; ++i) put(fs::path(std::to_string(i)) / "z.mp3");
  LibraryWalk wide(root_.string(), EXTENSIONS, 16);
  while (wide.next() != nullptr) {
  }
  EXPECT_LE(wide.started_helpers(), 16u);
}

TEST_F(WalkTest, AMissingRootIsAnEmptyWalk) {
  for (const unsigned helpers : {0u, 3u}) {
    LibraryWalk walk((root_ / "missing").string(), EXTENSIONS, helpers);
    const WalkDirectory* dir = walk.next();
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(dir->files.empty());
    EXPECT_EQ(walk.next(), nullptr);
  }
}

// What the call before a directory's listing does to it shows in that listing (a watch added
// there misses nothing after it), each directory gets one call, and calls never overlap.
TEST_F(WalkTest, EachDirectoryIsAnnouncedOnceJustBeforeItIsListed) {
  for (int i = 0; i < 300; ++i) put(fs::path(std::to_string(i % 20)) / std::to_string(i) / "a.mp3");
  std::vector<std::string> dirs;
  for (const unsigned helpers : {0u, 4u}) {
    std::mutex mutex;
    std::multiset<std::string> announced;
    std::atomic<int> inside{0};
    bool overlapped = false;
    LibraryWalk walk(root_.string(), EXTENSIONS, helpers, [&](std::string_view rel) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::ofstream(root_ / rel / "announced.mp3");
      {
        const std::lock_guard lock(mutex);
        announced.emplace(rel);
      }
      inside.fetch_sub(1);
    });
    std::multiset<std::string> seen;
    while (const WalkDirectory* dir = walk.next()) {
      seen.insert(dir->rel);
      EXPECT_TRUE(std::any_of(dir->files.begin(), dir->files.end(),
                              [](const WalkFile& f) { return f.name == "announced.mp3"; }))
          << dir->rel;
    }
    EXPECT_EQ(announced, seen);
    EXPECT_EQ(seen.size(), 321u);
    EXPECT_FALSE(overlapped);
  }
}

// A call that throws ends the walk at that directory's place in walk order, after every
// directory before it, whoever listed it.
TEST_F(WalkTest, AFailedAnnouncementEndsTheWalkInWalkOrder) {
  for (int i = 0; i < 200; ++i) put(fs::path(std::to_string(i % 10)) / std::to_string(i) / "a.mp3");
  std::vector<std::string> order;
  {
    LibraryWalk walk(root_.string(), EXTENSIONS, 0);
    while (const WalkDirectory* dir = walk.next()) order.push_back(dir->rel);
  }
  const std::string failing = order[order.size() / 2];
  for (const unsigned helpers : {0u, 4u}) {
    LibraryWalk walk(root_.string(), EXTENSIONS, helpers, [&](std::string_view rel) {
      if (rel == failing) throw std::runtime_error("no more watches");
    });
    std::vector<std::string> got;
    try {
      while (const WalkDirectory* dir = walk.next()) got.push_back(dir->rel);
      ADD_FAILURE() << "no failure with " << helpers << " helpers";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no more watches");
    }
    EXPECT_EQ(got, std::vector<std::string>(order.begin(), order.begin() + order.size() / 2));
  }
}

}  // namespace
}  // namespace agent
