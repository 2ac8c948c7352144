#include "agent/serve/library_watch.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "agent/scan/library_walk.h"
#include "testing/privilege_drop.h"
#include "testing/temp_dir.h"
#include "testing/test_support.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using file_server::testing_support::ConsoleCapture;
using testing_support::TempDir;

// Entries must be in lower case and carry their dot: the name is lowered before the comparison,
// the entry is not.
const std::vector<std::string> AUDIO{".mp3", ".flac"};

// The filter needs no descriptor, so masks are fed to it directly. Flags about directories and
// lost events are tested before the name: IN_ATTRIB | IN_ISDIR with an empty name counts, while
// IN_MODIFY with an empty name gets as far as the name check and does not.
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
  // The tree is made before a test creates its watch, so none of this set-up is in the event
  // queue.
  void SetUp() override {
    fs::create_directories(dir_.path() / "sub");
    file_server::testing_support::write_file(dir_.path() / "sub/old.mp3", "abc");
  }
  // Minus one converted to size_t is the largest value, which add takes to mean no limit. Without
  // this, a limit set by one test would still hold for the next one in the same process.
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

  // The temporary stream opens, reads and closes within this statement. Opening, reading and
  // closing without writing are not in WATCHED_EVENTS, so nothing is queued at all.
  std::ifstream(dir_.path() / "sub/old.mp3").get();  // a read, as serving a file does
  // This one does queue events, and they are turned down by extension. Both steps share one
  // take_events call, so either of them counting would fail it.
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
  // Only the creation of "New Album" is heard, through the watch on "sub": CD1 is made before its
  // parent has a watch. add_tree finds it by listing the new folder, which gives four watches: the
  // root, sub, New Album and CD1.
  fs::create_directories(dir_.path() / "sub/New Album/CD1");
  EXPECT_TRUE(watch.take_events());
  EXPECT_EQ(watch.watch_count(), 4u);
  file_server::testing_support::write_file(dir_.path() / "sub/New Album/CD1/01.mp3", "x");
  EXPECT_TRUE(watch.take_events()) << "a file in the new folder's new folder";
  // A sibling of the temporary directory, since a rename works only within one file system.
  const fs::path outside = dir_.path().string() + ".outside";
  fs::create_directories(outside / "Moved/Disc");
  // The arrival is a single IN_MOVED_TO on the root, with no departure to pair it with. Disc
  // causes no event of its own and is watched only because add_tree goes down into Moved.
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
  // No begin_pass came before, so end_pass skips the removal of watches and only copies the paths.
  // Had a whole pass been open, each watch not added during it would go, except the root's.
  watch.end_pass();
  EXPECT_EQ(watch.watch_count(), 2u);
  fs::create_directories(dir_.path() / "sub/New Album/CD1");
  EXPECT_TRUE(watch.take_events());
  EXPECT_EQ(watch.watch_count(), 4u);
  watch.end_pass();
  file_server::testing_support::write_file(dir_.path() / "sub/New Album/CD1/01.mp3", "x");
  EXPECT_TRUE(watch.take_events()) << "a file in a folder watched before the second end";
  // The path now lives in the copied map. The system returns the same descriptor for the same
  // directory, so the entry is found again and the count stays at four.
  watch.add("sub");
  EXPECT_EQ(watch.watch_count(), 4u);
}

// inotify gives one descriptor per directory however often it is added, and watched_ is keyed by
// that descriptor, so a repeated add lands on the entry already there.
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
  // Below the root, add asks for a directory and refuses to follow links. The link then fails with
  // one of the errors add returns on without reporting.
  watch.add("link");
  EXPECT_EQ(watch.watch_count(), 0u);
  EXPECT_EQ(console.text(), "") << "a link is skipped as the scan skips it, without a message";
}

TEST_F(WatchedLibrary, AtTheWatchLimitTheLineComesOncePerPass) {
  fs::create_directories(dir_.path() / "sub2");
  // The root takes the one place. "sub" is then watched, found to be over the limit, removed again
  // and reported as ENOSPC; "sub2" fails the same way but prints nothing, as this pass has had its
  // line.
  set_watch_limit_for_tests(1);
  ConsoleCapture console;
  LibraryWatch watch(root(), AUDIO, std::chrono::seconds(42));
  watch.begin_pass();
  watch.add("");
  watch.add("sub");
  watch.add("sub2");
  // Clears the mark that a line was printed, so the second pass may name a directory again, this
  // time sub2.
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
  // Removing a watch makes the system queue IN_IGNORED for it. take_events finds the descriptor in
  // dropped_ and skips the event, which would otherwise count as a change.
  EXPECT_FALSE(watch.take_events()) << "a watch we dropped ourselves is no change";
  file_server::testing_support::write_file(dir_.path() / "top.mp3", "x");
  EXPECT_TRUE(watch.take_events()) << "the root is still watched";
}

// Contains the rescan interval, so a test that compares with it must build its LibraryWatch with
// 42 seconds.
const std::string LIMIT_REASON =
    "the limit of inotify watches is reached (fs.inotify.max_user_watches); changes below it are "
    "found by the rescan every 42 s\n";

// A pass's walk adds the watches, as a serving agent's pass does. A directory the walk cannot
// list (lost+found at the root of a disk) is neither watched nor reported, so the pass's one
// line is left for what is worth it: the limit, when it is met.
TEST(WalkedLibrary, ADirectoryTheWalkCannotListIsNeitherWatchedNorReported) {
  struct Case {
    const char* what;
    std::size_t limit;        // 0: none
    std::size_t watches;      // after the pass
    bool limit_line;          // else no line at all
  };
  // Four watches are the root, Album A, Album B and Album B/CD1; lost+found is the fifth directory
  // and must not appear. With a limit of 2, the root and one other directory fit and the next one
  // brings the line.
  const Case cases[] = {
      {"no limit", 0, 4, false},
      {"the limit met at the third listed directory", 2, 2, true},
  };
  for (const Case& c : cases) {
    TempDir dir{"library_watch_test", TempDir::Access::Shared};
    const fs::path root = dir.path();
    for (const char* d : {"Album A", "Album B", "Album B/CD1", "lost+found"}) fs::create_directories(root / d);
    fs::permissions(root / "lost+found", fs::perms::none);  // root's own 0700 in real life
    // Permission bits do not stop root from listing a directory, so the case means something only
    // when run as an ordinary user.
    testing_support::run_unprivileged([&] {
      if (c.limit != 0) set_watch_limit_for_tests(c.limit);
      ConsoleCapture console;
      LibraryWatch watch(root.string(), AUDIO, std::chrono::seconds(42));
      watch.begin_pass();
      {
        // The walk has a scope of its own so that it is over before end_pass, which must not run
        // while a walk may still call add. The loop discards what next returns: only the calls
        // made on entering directories matter here.
        LibraryWalk walk(root.string(), AUDIO, 0, [&](std::string_view rel) { watch.add(rel); });
        while (walk.next() != nullptr) {
        }
      }
      watch.end_pass();
      const std::string text = console.text();
      // Which directory meets the limit is left open. The text must name something below the root,
      // end with the limit's reason and hold its only newline at the very end, which makes it
      // exactly one line.
      const bool line_ok = c.limit_line ? text.starts_with("thin_agent: cannot watch " + root.string() + "/") &&
                                              text.ends_with(": " + LIMIT_REASON) &&
                                              text.find('\n') == text.size() - 1
                                        : text.empty();
      if (!line_ok || watch.watch_count() != c.watches) {
        std::fprintf(stderr, "%s: %zu watches, printed: %s\n", c.what, watch.watch_count(), text.c_str());
        return false;
      }
      return true;
    });
    fs::permissions(root / "lost+found", fs::perms::owner_all);
  }
}

// One line per pass: the limit, when it is met, rather than whatever failed first.
TEST_F(WatchedLibrary, TheWatchLimitIsTheLineAPassPrintsWhateverFailedBefore) {
  fs::create_directories(dir_.path() / "sub2");
  // Well past the 255 bytes Linux allows for one name and the 4096 for a path, so adding it fails
  // whatever the watch limit is.
  const std::string too_long(5000, 'x');  // a path the system refuses (ENAMETOOLONG)
  struct Case {
    const char* what;
    std::vector<std::string> adds;
    std::string printed;
  };
  const std::string long_line = "thin_agent: cannot watch " + root() + "/" + too_long + ": " +
                                std::strerror(ENAMETOOLONG) + "; changes below it are found by the "
                                "rescan every 42 s\n";
  const std::string limit_line = "thin_agent: cannot watch " + root() + "/sub2: " + LIMIT_REASON;
  // With a limit of 2, "" and "sub" fit and "sub2" does not. In the first case the long path's
  // error is held back, then discarded when the limit is printed. In the second the line is
  // already out, so the later error is ignored. In the third nothing replaces the held error, and
  // end_pass prints it.
  const Case cases[] = {
      {"another failure, then the limit", {"", too_long, "sub", "sub2"}, limit_line},
      {"the limit, then another failure", {"", "sub", "sub2", too_long}, limit_line},
      {"another failure alone: at the end of the pass", {"", too_long, "sub"}, long_line},
  };
  for (const Case& c : cases) {
    set_watch_limit_for_tests(2);
    ConsoleCapture console;
    {
      LibraryWatch watch(root(), AUDIO, std::chrono::seconds(42));
      watch.begin_pass();
      for (const std::string& rel : c.adds) watch.add(rel);
      watch.end_pass();
    }
    EXPECT_EQ(console.text(), c.printed) << c.what;
  }
}

// Watches follow the library: a directory moved out of it, or no longer walked by a pass, is
// no longer watched, with everything below it, and what is written there is no change here.
TEST(WatchedMoves, DirectoriesThatLeaveTheLibraryLoseTheirWatches) {
  struct Case {
    const char* what;
    std::vector<std::string> watched;  // added in a first pass
    // Takes the watch as well, because the last case runs a pass instead of moving anything.
    std::function<void(const fs::path& root, const fs::path& outside, LibraryWatch&)> act;
    bool act_counts;          // take_events after the act
    std::size_t watches;      // after it
    const char* written;      // a file written afterwards, below root's parent
    bool write_counts;
  };
  const std::vector<std::string> all{"", "sub", "Albums", "Albums/A", "Albums/A/CD1", "Albums/B"};
  const Case cases[] = {
      {"moved out of the library", all,
       [](const fs::path& root, const fs::path& outside, LibraryWatch&) {
         // Albums reports a departure whose cookie no arrival shares, so drop_tree removes A and
         // A/CD1: 6 - 2 = 4. A's own IN_MOVE_SELF then finds its watch already gone.
         fs::rename(root / "Albums/A", outside / "A");
       },
       true, 4, "outside/A/CD1/01.mp3", false},
      {"two moved out at once", all,
       [](const fs::path& root, const fs::path& outside, LibraryWatch&) {
         // Each rename has its own cookie and is settled separately: A, A/CD1 and B go, 6 - 3 = 3.
         fs::rename(root / "Albums/A", outside / "A");
         fs::rename(root / "Albums/B", outside / "B");
       },
       true, 3, "outside/B/01.mp3", false},
      {"moved within the library", all,
       [](const fs::path& root, const fs::path&, LibraryWatch&) {
         // Departure and arrival share a cookie, so nothing is dropped. add_tree then adds sub/A
         // and sub/A/CD1, which are the same directories with the same descriptors: the count
         // stays 6 and only their paths change.
         fs::rename(root / "Albums/A", root / "sub/A");
       },
       true, 6, "library/sub/A/CD1/01.mp3", true},
      {"moved out from below a parent that is not watched", {"", "Albums/A", "Albums/A/CD1"},
       [](const fs::path& root, const fs::path& outside, LibraryWatch&) {
         // Albums has no watch, so no departure is seen and IN_MOVE_SELF on A is the only sign.
         // That alone drops A and A/CD1, leaving the root.
         fs::rename(root / "Albums/A", outside / "A");
       },
       true, 1, "outside/A/CD1/01.mp3", false},
      {"a pass that walks less: moved away unseen, or no longer listed", all,
       [](const fs::path&, const fs::path&, LibraryWatch& watch) {
         // A pass over the whole library by default, so end_pass removes the three directories not
         // added again. The events of those removals are our own, hence no change is expected from
         // take_events.
         watch.begin_pass();
         for (const char* rel : {"", "sub", "Albums"}) watch.add(rel);
         watch.end_pass();
       },
       false, 3, "library/Albums/A/CD1/01.mp3", false},
  };
  for (const Case& c : cases) {
    TempDir dir{"library_watch_test"};
    const fs::path root = dir.path() / "library";
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    for (const char* d : {"sub", "Albums/A/CD1", "Albums/B"}) fs::create_directories(root / d);
    LibraryWatch watch(root.string(), AUDIO, std::chrono::seconds(60));
    watch.begin_pass();
    for (const std::string& rel : c.watched) watch.add(rel);
    watch.end_pass();
    ASSERT_EQ(watch.watch_count(), c.watched.size()) << c.what;
    c.act(root, outside, watch);
    // Must come before the file is written: this call drops the watches, and it empties the queue
    // so that the next answer concerns the written file alone.
    EXPECT_EQ(watch.take_events(), c.act_counts) << c.what;
    EXPECT_EQ(watch.watch_count(), c.watches) << c.what;
    file_server::testing_support::write_file(dir.path() / c.written, "x");
    EXPECT_EQ(watch.take_events(), c.write_counts) << c.what << ": " << c.written;
    EXPECT_FALSE(watch.take_events()) << c.what;
  }
}

// The watches' paths live in one array by descriptor: whatever order descriptors come in,
// paths set again, watches removed and come back, and the array compacted, each descriptor
// must name exactly the path it was last set to, or none.
TEST(WatchPaths, EachDescriptorNamesTheLastPathSetForItThroughRemovalsAndCompaction) {
  WatchPaths paths;
  std::map<int, std::string> want;
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(paths.size(), want.size());
    for (int wd = 0; wd <= 12; ++wd) {
      const std::optional<std::string_view> got = paths.find(wd);
      const auto it = want.find(wd);
      ASSERT_EQ(got.has_value(), it != want.end()) << "wd " << wd;
      EXPECT_EQ(paths.contains(wd), it != want.end()) << "wd " << wd;
      if (got) {
        EXPECT_EQ(*got, it->second) << "wd " << wd;
      }
    }
  };
  const auto set = [&](int wd, const std::string& rel) {
    paths.set(wd, rel);
    want[wd] = rel;
  };
  const auto erase = [&](int wd) {
    paths.erase(wd);
    want.erase(wd);
  };
  set(1, "");  // the root
  set(2, "Artist");
  set(5, "Artist/Album");
  set(3, "Other");  // below the last descriptor
  set(12, std::string(300, 'x'));
  check("set in any order");
  set(2, "Artist");
  set(5, "Moved/Album");
  check("set again, the same path and another");
  erase(3);
  erase(7);  // never watched
  check("removed");
  set(3, "Back");
  check("a removed descriptor set again");

  // Marks: only marked watches survive an erase_if that keeps the marked ones.
  paths.mark(2);
  paths.mark(3);
  paths.erase_if([&](int wd, std::string_view rel, bool marked) {
    EXPECT_EQ(rel, want.at(wd));
    if (rel.empty() || marked) return false;
    want.erase(wd);
    return true;
  });
  check("unmarked ones removed");
  EXPECT_EQ(want.size(), 3u);
  set(5, "Again");  // comes back unmarked
  paths.clear_marks();
  paths.erase_if([](int, std::string_view, bool marked) { return marked; });
  check("marks cleared");

  paths.compact();
  check("compacted");
  set(4, "After/Compaction");
  erase(1);
  paths.compact();
  check("compacted again");
}

// The same against a plain map, over a long run of random changes of every kind: what a
// serving agent does to its watches over days of passes and events.
TEST(WatchPaths, ARandomRunOfChangesAgreesWithAMap) {
  struct Model {
    std::string path;
    bool marked;
  };
  std::map<int, Model> want;
  WatchPaths paths;
  std::mt19937 random(23);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  int next_wd = 1;
  for (int step = 0; step < 20000; ++step) {
    const int what = pick(100);
    // Mostly new descriptors above the others, as the kernel hands them out; some known ones.
    const int wd = pick(4) == 0 || want.empty() ? next_wd++ : pick(next_wd);
    if (what < 40) {
      const std::string rel =
          pick(10) == 0 ? ""
                        : "d" + std::to_string(pick(50)) + "/" +
                              std::string(static_cast<std::size_t>(pick(30)), 'x');
      paths.set(wd, rel);
      auto [it, added] = want.try_emplace(wd, Model{rel, false});
      if (!added) it->second.path = rel;
    } else if (what < 60) {
      paths.erase(wd);
      want.erase(wd);
    } else if (what < 80) {
      paths.mark(wd);
      if (const auto it = want.find(wd); it != want.end()) it->second.marked = true;
    } else if (what < 85) {
      paths.clear_marks();
      for (auto& [_, m] : want) m.marked = false;
    } else if (what < 92) {
      const int cut = pick(50);
      paths.erase_if([&](int w, std::string_view rel, bool marked) {
        const auto it = want.find(w);
        EXPECT_TRUE(it != want.end() && it->second.path == rel && it->second.marked == marked)
            << "step " << step << " wd " << w;
        return !marked && rel.starts_with("d" + std::to_string(cut) + "/");
      });
      std::erase_if(want, [&](const auto& kv) {
        return !kv.second.marked && kv.second.path.starts_with("d" + std::to_string(cut) + "/");
      });
    } else {
      paths.compact();
    }
    ASSERT_EQ(paths.size(), want.size()) << "step " << step;
    if (step % 97 != 0) continue;
    for (int w = 0; w < next_wd; ++w) {
      const std::optional<std::string_view> got = paths.find(w);
      const auto it = want.find(w);
      ASSERT_EQ(got.has_value(), it != want.end()) << "step " << step << " wd " << w;
      if (got) {
        ASSERT_EQ(*got, it->second.path) << "step " << step << " wd " << w;
      }
    }
  }
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// What the events name for the next pass: the folders whose entries changed, the new folders,
// or a whole walk when a folder moved, its own permissions changed or events were lost.
TEST(DirtySet, NamesTheFoldersEventsTouchedAndAWholeWalkForMoves) {
  namespace tfs = file_server::testing_support;
  const auto dirty = [](bool full, std::set<std::string> listed, std::set<std::string> fresh) {
    DirtyDirectories d;
    d.full = full;
    d.listed = std::move(listed);
    d.fresh = std::move(fresh);
    return d;
  };
  // For deleted folders, A reports the entry gone while A/B reports its own files and itself, so
  // both are listed. For new folders only A/New is fresh: Newer was made before A/New had a watch,
  // and lies below it anyway.
  const struct Case {
    const char* why;
    std::function<void(const fs::path&)> change;
    DirtyDirectories expected;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, dirty(false, {}, {})},
      {"a file written", [](const fs::path& r) { tfs::write_file(r / "A/new.mp3", "x"); },
       dirty(false, {"A"}, {})},
      {"a file that is no audio, at the top", [](const fs::path& r) { tfs::write_file(r / "notes.txt", "x"); },
       dirty(false, {""}, {})},
      {"a file touched", [](const fs::path& r) { fs::last_write_time(r / "A/B/b.mp3", fs::file_time_type{}); },
       dirty(false, {"A/B"}, {})},
      {"a file moved to another folder", [](const fs::path& r) { fs::rename(r / "A/a.mp3", r / "A/B/a.mp3"); },
       dirty(false, {"A", "A/B"}, {})},
      {"a file deleted", [](const fs::path& r) { fs::remove(r / "A/a.mp3"); }, dirty(false, {"A"}, {})},
      {"new folders", [](const fs::path& r) { fs::create_directories(r / "A/New/Newer"); },
       dirty(false, {"A"}, {"A/New"})},
      {"a folder deleted", [](const fs::path& r) { fs::remove_all(r / "A/B"); },
       dirty(false, {"A", "A/B"}, {})},
      {"a folder renamed", [](const fs::path& r) { fs::rename(r / "A/B", r / "A/C"); },
       dirty(true, {}, {})},
      {"a folder moved out", [](const fs::path& r) { fs::rename(r / "A/B", r.string() + ".out"); },
       dirty(true, {}, {})},
      {"a folder's permissions", [](const fs::path& r) { fs::permissions(r / "A/B", fs::perms::owner_all); },
       dirty(true, {}, {})},
  };
  for (const Case& c : cases) {
    TempDir dir("library_watch_test");
    const fs::path r = dir.path();
    fs::create_directories(r / "A/B");
    tfs::write_file(r / "A/a.mp3", "a");
    tfs::write_file(r / "A/B/b.mp3", "b");
    LibraryWatch watch(r.string(), AUDIO, std::chrono::seconds(60));
    for (const char* rel : {"", "A", "A/B"}) watch.add(rel);
    c.change(r);
    // The answer is ignored on purpose: notes.txt is no change by its extension, yet its folder is
    // still noted as dirty.
    watch.take_events();
    DirtyDirectories got = watch.take_dirty();
    // A whole walk needs nothing else named.
    if (got.full) got = dirty(true, {}, {});
    EXPECT_EQ(got, c.expected) << c.why;
    EXPECT_EQ(watch.take_dirty(), DirtyDirectories{}) << c.why << ": taken once";
    // Only the case that moves a folder out leaves something here; for the others there is nothing
    // to remove, which is not an error.
    fs::remove_all(r.string() + ".out");
  }
}

// A pass that did not finish hands its dirty set back; a pass over some folders removes no
// watch, one over the whole library removes those it did not add; a watch that could not be
// added holds every pass to a whole walk until one over the whole library adds them all.
TEST_F(WatchedLibrary, APassOverSomeFoldersKeepsTheWatchesAndAFailedWatchAsksForWholeWalks) {
  LibraryWatch watch(root(), AUDIO, std::chrono::seconds(60));
  watch.add("");
  watch.add("sub");
  EXPECT_TRUE(watch.all_watched());
  file_server::testing_support::write_file(dir_.path() / "sub/new.mp3", "x");
  watch.take_events();
  DirtyDirectories taken = watch.take_dirty();
  EXPECT_EQ(taken.listed, std::set<std::string>{"sub"});
  // The set was emptied by take_dirty, so merging gives back exactly what was taken. Events read
  // in between would be joined to it.
  watch.keep_dirty(taken);
  EXPECT_EQ(watch.take_dirty(), taken) << "handed back for the next pass";

  // Nothing is added in this pass, yet both watches must stay: end_pass removes watches only when
  // the pass was a whole one.
  watch.begin_pass(false);
  watch.end_pass();
  EXPECT_EQ(watch.watch_count(), 2u) << "a pass over some folders removes no watch";
  watch.begin_pass(true);
  watch.add("");
  watch.end_pass();
  EXPECT_EQ(watch.watch_count(), 1u) << "a whole walk keeps what it walked";

  // The root's watch already fills this limit. Adding it again is no failure, so sub is the one
  // that fails and marks the library as not fully watched.
  set_watch_limit_for_tests(1);
  ConsoleCapture console;
  watch.begin_pass(true);
  watch.add("");
  watch.add("sub");
  watch.end_pass();
  EXPECT_FALSE(watch.all_watched());
  watch.begin_pass(false);
  EXPECT_FALSE(watch.all_watched()) << "only a whole walk finds out again";
  set_watch_limit_for_tests(static_cast<std::size_t>(-1));
  // Lifting the limit is not enough by itself. The mark is cleared when a whole pass begins, and
  // stays clear because both adds now succeed.
  watch.begin_pass(true);
  watch.add("");
  watch.add("sub");
  watch.end_pass();
  EXPECT_TRUE(watch.all_watched());
  (void)console.text();
}

}  // namespace
}  // namespace agent
