// Passes that list only the directories events named, each against a pass that walks the whole
// library from the same state at the same moment: the state file, the record cache, the
// submissions and the output must come out as the very same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/pass.h"
#include "agent/scan/library_tree.h"
#include "agent/serve/library_watch.h"
#include "testing/loopback_receiver.h"
#include "testing/temp_dir.h"
#include "testing/test_support.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using file_server::testing_support::ConsoleCapture;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;

const std::string MISSING = "(no file)";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return MISSING;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) {
  if (text == MISSING) {
    fs::remove(p);
    return;
  }
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

void set_mtime(const fs::path& p, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::string parent_of(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// The walk a tree holds, as text: a difference shows where the two walks part. Whether a
// folder holds links or files with other names is left to flags_of: a pass that lists only some
// folders may keep a mark a whole walk would drop (a second name deleted), never the reverse.
std::string describe(const LibraryTree& tree) {
  std::string out;
  for (const WalkDirectory& d : tree.directories()) {
    out += "[" + d.rel + "]" + (d.complete ? "" : " incomplete") + (d.empty ? " empty" : "") + "\n";
    for (const WalkFile& f : d.files) {
      out += "  " + f.name + " " + std::to_string(f.size) + " " + std::to_string(f.mtime) + "\n";
    }
    for (const std::string& u : d.unknown) out += "  ? " + u + "\n";
  }
  return out;
}

// The folders marked as holding links (the first set) and files with other names (the second).
std::pair<std::set<std::string>, std::set<std::string>> flags_of(const LibraryTree& tree) {
  std::pair<std::set<std::string>, std::set<std::string>> out;
  for (const WalkDirectory& d : tree.directories()) {
    if (d.links) out.first.insert(d.rel);
    if (d.shared) out.second.insert(d.rel);
  }
  return out;
}

bool includes(const std::set<std::string>& big, const std::set<std::string>& small) {
  return std::includes(big.begin(), big.end(), small.begin(), small.end());
}

std::string describe(const DirtyDirectories& d) {
  std::string out = d.full ? "full;" : "";
  for (const auto& l : d.listed) out += " listed[" + l + "]";
  for (const auto& f : d.fresh) out += " fresh[" + f + "]";
  return out;
}

struct Outcome {
  std::string state;
  std::string cache;
  std::string output;
  std::string error;
  std::vector<std::string> bodies;
  bool targeted = false;
  std::set<std::string> entered;  // directories listed
  std::string tree;               // what the tree holds after the pass
};

class TargetedPass : public ::testing::Test {
 protected:
  void SetUp() override {
    music_ = tmp_.path() / "music";
    fs::create_directories(music_);
    receiver::ReceiverOptions o;
    o.fetch_count = 0;
    receiver_ = std::make_unique<receiver::LoopbackReceiver>(o);
    receiver_->start();
    s_.server_url = receiver_->url();
    s_.user_id = "user-7";
    s_.library_path = music_.string();
    s_.valid_extensions = {".mp3", ".flac"};
    s_.state_file = (tmp_.path() / "state.json").string();
    s_.record_cache_file = (tmp_.path() / "record_cache").string();
  }

  // A copy of a fixture with `extra` bytes after it, with the given modification time.
  void put(const std::string& rel, std::size_t extra, std::int64_t mtime) {
    const fs::path p = music_ / rel;
    fs::create_directories(p.parent_path());
    const bool flac = rel.ends_with(".flac") || rel.ends_with(".FLAC");
    std::string bytes = slurp(fs::path(TA_SOURCE_DIR) / "testing/fixtures/audio" /
                              (flac ? "tone.flac" : "tone.mp3"));
    bytes.append(extra, 'x');
    spit(p, bytes);
    set_mtime(p, mtime);
  }

  // One pass with `tree` and `dirty` (null: the whole library), with `settings` (null: s_).
  Outcome run(LibraryTree& tree, const DirtyDirectories* dirty, LibraryWatch* watch = nullptr,
              const Settings* settings = nullptr) {
    const Settings& s = settings != nullptr ? *settings : s_;
    const std::size_t sent_before = receiver_->submissions().size();
    Outcome o;
    PassOptions options;
    options.tree = &tree;
    options.dirty = dirty;
    std::vector<std::string> vanished;
    options.vanished = &vanished;
    options.entering_directory = [&o, watch](std::string_view rel) {
      o.entered.emplace(rel);
      if (watch != nullptr) watch->add(rel);
    };
    {
      ConsoleCapture console;
      try {
        const PassResult r = pass(s, BASE_URL, "t=secret", options);
        o.targeted = r.targeted;
      } catch (const std::exception& e) {
        o.error = e.what();
      }
      o.output = console.text();
    }
    if (watch != nullptr) {
      for (const std::string& rel : vanished) watch->forget(rel);
    }
    o.state = slurp(s.state_file);
    o.cache = slurp(s.record_cache_file);
    const auto subs = receiver_->submissions();
    for (std::size_t i = sent_before; i < subs.size(); ++i) o.bodies.push_back(subs[i].body);
    o.tree = describe(tree);
    return o;
  }

  // The pass over the whole library that starts the tree.
  void first_pass(LibraryWatch* watch = nullptr) {
    if (watch != nullptr) watch->begin_pass(true);
    const Outcome o = run(tree_, nullptr, watch);
    if (watch != nullptr) watch->end_pass();
    ASSERT_EQ(o.error, "") << o.output;
    ASSERT_TRUE(tree_.usable()) << o.tree;
  }

  // A pass with `dirty` from the tree, and one over the whole library from the same state; both
  // must write the same. The library then stands where the first left it.
  Outcome compare(const DirtyDirectories& dirty, const std::string& context,
                  LibraryWatch* watch = nullptr) {
    const std::string state = slurp(s_.state_file);
    const std::string cache = slurp(s_.record_cache_file);
    const bool after_rewrite = rewritten_;
    LibraryTree tree = tree_;
    const bool whole = dirty.full || !tree_.usable();
    if (watch != nullptr) watch->begin_pass(whole);
    Outcome t = run(tree, &dirty, watch);
    if (watch != nullptr) watch->end_pass();
    LibraryTree fresh;
    Outcome f;
    if (twin_) {
      // The whole walk starts from a copy of the state elsewhere, so that the file the targeted
      // pass left stays the very file its tree knows, for the next pass to copy from.
      Settings twin = s_;
      twin.state_file = (tmp_.path() / "twin_state.json").string();
      twin.record_cache_file = (tmp_.path() / "twin_record_cache").string();
      spit(twin.state_file, state);
      spit(twin.record_cache_file, cache);
      f = run(fresh, nullptr, nullptr, &twin);
      for (std::size_t at; (at = f.output.find(twin.state_file)) != std::string::npos;) {
        f.output.replace(at, twin.state_file.size(), s_.state_file);
      }
    } else {
      spit(s_.state_file, state);
      // Written within the clock's tick of the write before, with the same bytes, the file would
      // show the status the tree knows: a time a second on tells it apart, as another program's
      // write at another moment is.
      if (fs::exists(s_.state_file)) {
        fs::last_write_time(s_.state_file,
                            fs::last_write_time(s_.state_file) + std::chrono::seconds(1));
      }
      spit(s_.record_cache_file, cache);
      f = run(fresh, nullptr);
      rewritten_ = true;
    }
    const std::string where = context + "\ndirty:" + describe(dirty);
    EXPECT_EQ(t.error, f.error) << where;
    EXPECT_EQ(t.state, f.state) << where;
    EXPECT_EQ(t.cache, f.cache) << where;
    EXPECT_EQ(t.bodies, f.bodies) << where;
    EXPECT_EQ(t.output, f.output) << where;
    EXPECT_EQ(t.tree, f.tree) << where;
    EXPECT_TRUE(!whole || !t.targeted) << where;
    open_passes_ += whole ? 0 : 1;
    targeted_passes_ += t.targeted ? 1 : 0;
    targeted_after_rewrite_ += t.targeted && after_rewrite ? 1 : 0;
    // What a whole walk would mark is marked, and a tree the next pass takes is one a whole walk
    // would give it too.
    const auto [t_links, t_shared] = flags_of(tree);
    const auto [f_links, f_shared] = flags_of(fresh);
    EXPECT_EQ(t_links, f_links) << where;
    if (tree.usable()) {
      EXPECT_TRUE(includes(t_shared, f_shared)) << where;
    }
    EXPECT_TRUE(fresh.usable() || !tree.usable()) << where;
    tree_ = std::move(tree);
    return t;
  }

  static constexpr const char* BASE_URL = "http://127.0.0.1:9/files";
  TempDir tmp_{"ta_targeted"};
  fs::path music_;
  std::unique_ptr<receiver::LoopbackReceiver> receiver_;
  Settings s_;
  LibraryTree tree_;
  int open_passes_ = 0;  // passes whose dirty set a targeted pass may take
  int targeted_passes_ = 0;
  // Of those, the ones after a whole walk that wrote the state file itself (see twin_).
  int targeted_after_rewrite_ = 0;
  bool rewritten_ = false;
  // See compare. False: the whole walk writes the state file itself, which is then no file the
  // tree knows, and the pass after walks the whole library too.
  bool twin_ = true;
};

// Hand-made dirty sets, no inotify: the directories listed are exactly those named, the new
// ones below them, those holding links, and those the last pass listed when it saved nothing
// (their entries in the file may be out of date); what was listed is what a whole walk would
// write.
TEST_F(TargetedPass, ListsOnlyWhatTheDirtySetNamesAndWritesWhatAWholeWalkWrites) {
  put("A/a1.mp3", 1, 1600000001);
  put("A/a2.flac", 2, 1600000002);
  put("B/b1.mp3", 3, 1600000003);
  put("B/Deep/d1.mp3", 4, 1600000004);
  put("C/c1.mp3", 5, 1600000005);
  put("top.mp3", 6, 1600000006);
  fs::create_directories(music_ / "Links");
  fs::create_symlink("../C/c1.mp3", music_ / "Links/c1 link.mp3");
  ASSERT_NO_FATAL_FAILURE(first_pass());

  const auto listed = [](std::set<std::string> l) {
    DirtyDirectories d;
    d.listed = std::move(l);
    return d;
  };
  const struct Case {
    const char* why;
    std::function<void()> change;
    DirtyDirectories dirty;
    std::set<std::string> entered;
  } cases[] = {
      {"a file added to a folder", [&] { put("A/a3.mp3", 7, 1600000007); }, listed({"A"}),
       {"A", "Links"}},
      {"a file touched", [&] { set_mtime(music_ / "B/b1.mp3", 1600000100); }, listed({"B"}),
       {"B", "Links"}},
      {"a file deleted at the top", [&] { fs::remove(music_ / "top.mp3"); }, listed({""}),
       {"", "Links"}},
      {"a new folder with a new folder in it",
       [&] {
         put("B/New/n1.mp3", 8, 1600000008);
         put("B/New/Newer/n2.flac", 9, 1600000009);
       },
       [] {
         DirtyDirectories d;
         d.listed = {"B"};
         d.fresh = {"B/New"};
         return d;
       }(),
       {"", "B", "B/New", "B/New/Newer", "Links"}},  // the top: the deletion saved nothing
      {"a link's target touched: only the target's folder is named, the link's is listed too",
       [&] { set_mtime(music_ / "C/c1.mp3", 1600000200); }, listed({"C"}), {"C", "Links"}},
      {"a folder deleted", [&] { fs::remove_all(music_ / "B/Deep"); }, listed({"B"}),
       {"B", "Links"}},
      {"nothing named", [] {}, DirtyDirectories{}, {"B", "Links"}},  // B: as above
      {"a folder renamed: a whole walk", [&] { fs::rename(music_ / "A", music_ / "A2"); },
       [] {
         DirtyDirectories d;
         d.full = true;
         return d;
       }(),
       {"", "A2", "B", "B/New", "B/New/Newer", "C", "Links"}},
  };
  for (const Case& c : cases) {
    c.change();
    const Outcome o = compare(c.dirty, c.why);
    EXPECT_EQ(o.entered, c.entered) << c.why;
  }
}

// The comparison above is not blind: a change in a folder the dirty set leaves out is not seen,
// and the two passes then differ.
TEST_F(TargetedPass, AChangeInAFolderNotNamedIsNotSeen) {
  put("A/a1.mp3", 1, 1600000001);
  put("B/b1.mp3", 2, 1600000002);
  ASSERT_NO_FATAL_FAILURE(first_pass());
  put("A/a2.mp3", 3, 1600000003);
  DirtyDirectories dirty;
  dirty.listed = {"B"};
  LibraryTree tree = tree_;
  const Outcome t = run(tree, &dirty);
  EXPECT_TRUE(t.targeted);
  EXPECT_EQ(t.entered, std::set<std::string>{"B"});
  EXPECT_EQ(t.state.find("A/a2.mp3"), std::string::npos) << t.state;
  EXPECT_TRUE(t.bodies.empty());
}

// A tree that did not see a whole walk (the walk failed part way, or never ran) is never taken:
// the pass walks the whole library.
TEST_F(TargetedPass, ATreeWithoutAWholeWalkIsNotTaken) {
  put("A/a1.mp3", 1, 1600000001);
  LibraryTree empty;
  DirtyDirectories dirty;
  dirty.listed = {"A"};
  const Outcome o = run(empty, &dirty);
  EXPECT_FALSE(o.targeted);
  EXPECT_EQ(o.entered, (std::set<std::string>{"", "A"}));
  EXPECT_TRUE(empty.usable());
}

// A serving agent's passes over the file the last one left: each copies the entries of the
// folders it does not list from that file, or says why not and reads it whole, and writes what a
// whole walk from the same state writes; also after passes that saved nothing, which leave
// entries in the file that the tree no longer lists.
struct SpliceStep {
  const char* why;
  std::function<void()> change;
  std::set<std::string> listed;
  std::set<std::string> fresh;
  bool spliced;
  std::size_t submissions;
};

class SplicedPasses : public TargetedPass {
 protected:
  void SetUp() override {
    TargetedPass::SetUp();
    put("A/a1.mp3", 1, 1600000001);
    put("A/a2.flac", 2, 1600000002);
    put("B/b1.mp3", 3, 1600000003);
    put("C/c1.mp3", 4, 1600000004);
    put("C/Deep/d1.mp3", 5, 1600000005);
    put("top.mp3", 6, 1600000006);
  }

  void take(const std::vector<SpliceStep>& steps) {
    for (const SpliceStep& step : steps) {
      step.change();
      DirtyDirectories dirty;
      dirty.listed = step.listed;
      dirty.fresh = step.fresh;
      const Outcome o = compare(dirty, step.why);
      EXPECT_EQ(o.targeted, step.spliced) << step.why << "\n" << o.output;
      EXPECT_EQ(o.bodies.size(), step.submissions) << step.why << "\n" << o.output;
      if (HasFailure()) return;
    }
  }
};

TEST_F(SplicedPasses, CopyWhatTheyDoNotListAndWriteWhatAWholeWalkWrites) {
  ASSERT_NO_FATAL_FAILURE(first_pass());
  const fs::path state = s_.state_file;
  take({
      {"a file added", [&] { put("A/a3.mp3", 7, 1600000007); }, {"A"}, {}, true, 1},
      {"a file deleted: nothing to send, so nothing saved", [&] { fs::remove(music_ / "A/a1.mp3"); },
       {"A"}, {}, true, 0},
      {"another folder's file touched: the deleted file's entry goes as well",
       [&] { set_mtime(music_ / "B/b1.mp3", 1600000100); }, {"B"}, {}, true, 1},
      {"a folder deleted: nothing saved", [&] { fs::remove_all(music_ / "C/Deep"); }, {"C"}, {},
       true, 0},
      {"the folder back as it was: its file is no new one",
       [&] { put("C/Deep/d1.mp3", 5, 1600000005); }, {"C"}, {"C/Deep"}, true, 0},
      {"a file at the top changed after all that", [&] { put("top.mp3", 9, 1600000009); }, {""},
       {}, true, 1},
      {"the state file touched by another program: read whole",
       [&] {
         set_mtime(state, 1600000300);
         put("A/a4.mp3", 8, 1600000008);
       },
       {"A"}, {}, false, 1},
      {"the file that pass wrote is spliced again", [&] { put("B/b2.mp3", 10, 1600000010); },
       {"B"}, {}, true, 1},
      {"a name with a backslash: read whole", [&] { put("B/x\\y.mp3", 11, 1600000011); }, {"B"},
       {}, false, 1},
      {"and so while it is there", [&] { put("A/a5.mp3", 12, 1600000012); }, {"A"}, {}, false, 1},
      {"gone again", [&] { fs::remove(music_ / "B/x\\y.mp3"); }, {"B"}, {}, false, 0},
      {"spliced again: the whole pass that found it gone saved nothing, and its entry lies "
       "between the runs of the file it read",
       [&] { put("C/c2.mp3", 13, 1600000013); }, {"C"}, {}, true, 1},
      {"and from the file that pass saved", [&] { put("C/c3.mp3", 14, 1600000014); }, {"C"}, {},
       true, 1},
  });
}

// A whole pass that finds files gone and has nothing to send saves nothing: the file it read
// still holds their entries, between the runs of the folders that are left, and the next pass
// copies from it all the same.
TEST_F(SplicedPasses, CopyFromTheFileAWholePassThatSavedNothingRead) {
  ASSERT_NO_FATAL_FAILURE(first_pass());
  fs::remove(music_ / "A/a1.mp3");
  fs::remove_all(music_ / "C/Deep");
  fs::remove(music_ / "top.mp3");
  DirtyDirectories full;
  full.full = true;
  const Outcome whole = compare(full, "a whole pass that saves nothing");
  EXPECT_FALSE(whole.targeted);
  EXPECT_TRUE(whole.bodies.empty()) << whole.output;
  take({
      {"a file added", [&] { put("B/b2.mp3", 7, 1600000007); }, {"B"}, {}, true, 1},
      {"and one more, from the file that pass saved", [&] { put("A/a3.mp3", 8, 1600000008); },
       {"A"}, {}, true, 1},
  });
}

TEST_F(SplicedPasses, WithRemovalsATrackLeftOutMakesThePassReadTheWholeFile) {
  s_.send_removals = true;
  ASSERT_NO_FATAL_FAILURE(first_pass());
  take({
      {"a file added", [&] { put("A/a3.mp3", 7, 1600000007); }, {"A"}, {}, true, 1},
      {"a file deleted: the whole library goes", [&] { fs::remove(music_ / "A/a1.mp3"); }, {"A"},
       {}, false, 1},
      {"a folder deleted: so too", [&] { fs::remove_all(music_ / "C/Deep"); }, {"C"}, {}, false,
       1},
      {"a file touched after the whole submission", [&] { set_mtime(music_ / "B/b1.mp3", 1600000100); },
       {"B"}, {}, true, 1},
  });
}

// Random libraries and random batches of changes, each pass compared with a whole walk from the
// same state. The dirty sets come from the changes themselves (as the events would name them)
// or from a real watch's events; with removals off and on, under two removal limits.
struct RandomCase {
  const char* name;
  bool from_watch;
  bool removals;
  int removal_limit;
  // Each whole walk writes the state file itself: no pass after one is targeted, and names with
  // a backslash (which no targeted pass takes) come in too.
  bool rewritten = false;
};

class RandomChanges : public TargetedPass, public ::testing::WithParamInterface<RandomCase> {
 protected:
  std::int64_t next_mtime() { return 1600000000 + static_cast<std::int64_t>(pick(5000)); }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Folders below the root ("" for it) and files (links too), never through links.
  std::vector<std::string> dirs() const {
    std::vector<std::string> out{""};
    for (auto it = fs::recursive_directory_iterator(music_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink()) out.push_back(it->path().lexically_relative(music_).string());
    }
    return out;
  }
  std::vector<std::string> files(bool links_only = false) const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(music_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink() || (!links_only && it->is_regular_file())) {
        out.push_back(it->path().lexically_relative(music_).string());
      }
    }
    return out;
  }

  std::string new_name() {
    static const char* const FORMS[] = {"t%d.mp3", "T%d.FLAC", "n%d.txt", "s %d ü.mp3", "b\\%d.mp3"};
    char buf[64];
    // A name with a backslash makes a key of a deeper folder: no pass over a library holding one
    // is targeted, so only the case that targets nothing takes them.
    std::snprintf(buf, sizeof buf, FORMS[pick(10) < 8 || twin_ ? pick(4) : 4], ++counter_);
    return buf;
  }

  void add_file(const std::string& dir) {
    put(joined(dir, new_name()), pick(40), next_mtime());
    log_.listed.insert(dir);
  }

  void new_nested(const std::string& dir) {
    std::string rel = joined(dir, "New " + std::to_string(++counter_));
    log_.listed.insert(dir);
    log_.fresh.insert(rel);
    fs::create_directories(music_ / rel);
    for (std::size_t depth = pick(3); ; --depth) {
      for (std::size_t n = pick(4); n > 0; --n) put(joined(rel, new_name()), pick(40), next_mtime());
      if (depth == 0) break;
      rel = joined(rel, "Sub " + std::to_string(++counter_));
      fs::create_directories(music_ / rel);
    }
  }

  // `d` is one of the folders made since the last pass, or below one.
  bool new_this_round(const std::string& d) const {
    for (const std::string& f : log_.fresh) {
      if (d == f || d.starts_with(f + "/")) return true;
    }
    return false;
  }

  // One random change, noted in log_ as its events would name it.
  void change() {
    const std::vector<std::string> ds = dirs();
    const std::vector<std::string> fs_ = files();
    const std::string dir = ds[pick(ds.size())];
    const std::size_t roll = pick(fs_.empty() ? 2 : 12);
    if (roll == 0) return add_file(dir);
    if (roll == 1) return new_nested(dir);
    const std::string file = fs_[pick(fs_.size())];
    const fs::path path = music_ / file;
    switch (roll) {
      case 2:
        if (made_names_.contains(file)) break;
        fs::remove(path);
        log_.listed.insert(parent_of(file));
        return;
      case 3: {  // renamed, maybe into another folder, maybe to another extension
        const std::string to = joined(dir, new_name());
        fs::rename(path, music_ / to);
        if (made_names_.erase(file) > 0) made_names_.insert(to);
        log_.listed.insert(parent_of(file));
        log_.listed.insert(dir);
        return;
      }
      case 4:
        if (fs::is_symlink(path)) break;
        set_mtime(path, next_mtime());
        log_.listed.insert(parent_of(file));
        return;
      case 5: {  // rewritten: another size, the same time
        if (fs::is_symlink(path)) break;
        const std::int64_t mtime = fs::file_time_type::clock::to_sys(fs::last_write_time(path))
                                       .time_since_epoch() / std::chrono::seconds(1);
        std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1 + pick(5), 'y');
        set_mtime(path, mtime);
        log_.listed.insert(parent_of(file));
        return;
      }
      case 6: {  // a link to a file, a folder, or nothing
        const std::string link = joined(dir, "l" + std::to_string(++counter_) + ".mp3");
        const std::size_t kind = pick(3);
        const fs::path target = kind == 0 ? path : kind == 1 ? music_ / ds[pick(ds.size())]
                                                             : music_ / "nowhere.mp3";
        fs::create_symlink(target, music_ / link);
        log_.listed.insert(dir);
        return;
      }
      case 7: {  // what a link leads to changes: no event in the link's folder
        const std::vector<std::string> links = files(true);
        if (links.empty()) break;
        const fs::path link = music_ / links[pick(links.size())];
        std::error_code ec;
        const fs::path target = fs::canonical(link, ec);
        if (ec || !fs::is_regular_file(target) || target.string().find(music_.string() + "/") != 0) break;
        set_mtime(target, next_mtime());
        log_.listed.insert(fs::relative(target, music_).parent_path().string());
        return;
      }
      case 8: {  // a second name for a file, then a change through the first
        if (fs::is_symlink(path)) break;
        const std::string second = joined(dir, "h" + std::to_string(++counter_) + ".mp3");
        fs::create_hard_link(path, music_ / second);
        made_names_.insert(second);
        log_.listed.insert(dir);  // the first name's folder hears nothing
        return;
      }
      case 9: {  // a folder deleted with everything in it
        if (dir.empty()) break;
        if (std::any_of(made_names_.begin(), made_names_.end(),
                        [&dir](const std::string& n) { return n.starts_with(dir + "/"); })) {
          break;
        }
        fs::remove_all(music_ / dir);
        log_.listed.insert(parent_of(dir));
        return;
      }
      case 10: {  // a folder renamed or moved: a whole walk
        if (dir.empty()) break;
        const std::string into = ds[pick(ds.size())];
        const std::string to = joined(into, "Moved " + std::to_string(++counter_));
        if (to.starts_with(dir + "/")) break;  // not into itself
        fs::rename(music_ / dir, music_ / to);
        // Between two folders made since the last pass, neither watched yet, the move raises
        // no event, and needs none: the new folder it lands in is walked whole.
        if (!new_this_round(parent_of(dir)) || !new_this_round(into)) log_.full = true;
        return;
      }
      default:
        return add_file(dir);
    }
    add_file(dir);
  }

  std::mt19937 rng_;
  int counter_ = 0;
  DirtyDirectories log_;
  // Second names made since the last pass. One of them is not deleted before the next pass: a
  // change made through it, then its deletion, raise events in its own folder only, and leave
  // no file with two names for any pass to see; nothing but a whole walk finds that change.
  std::set<std::string> made_names_;
};

TEST_P(RandomChanges, EveryPassWritesWhatAWholeWalkWrites) {
  const RandomCase& c = GetParam();
  s_.send_removals = c.removals;
  s_.removal_limit = c.removal_limit;
  twin_ = !c.rewritten;
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  if (const char* fixed = std::getenv("TA_TARGETED_SEED")) seed = static_cast<unsigned>(std::stoul(fixed));
  std::printf("targeted pass seed %u (TA_TARGETED_SEED=%u repeats it)\n", seed, seed);
  rng_.seed(seed);
  for (int i = 0; i < 4; ++i) new_nested("");
  for (int i = 0; i < 6; ++i) add_file(dirs()[pick(dirs().size())]);
  std::optional<LibraryWatch> watch;
  if (c.from_watch) watch.emplace(music_.string(), s_.valid_extensions, std::chrono::seconds(60));
  ASSERT_NO_FATAL_FAILURE(first_pass(watch ? &*watch : nullptr));
  if (watch) {
    watch->take_events();
    watch->take_dirty();
  }

  // Bounded in count and in time, whichever comes first.
  constexpr int ROUNDS = 60;
  const auto end = Clock::now() + std::chrono::seconds(20);
  int round = 0;
  for (; round < ROUNDS && Clock::now() < end; ++round) {
    log_ = DirtyDirectories{};
    made_names_.clear();
    for (std::size_t n = 1 + pick(5); n > 0; --n) change();
    DirtyDirectories dirty = log_;
    if (watch) {
      watch->take_events();
      dirty = watch->take_dirty();
      // What the events named holds at least what the changes touched.
      if (!dirty.full) {
        EXPECT_FALSE(log_.full) << "seed " << seed << " round " << round;
        const auto covered = [&dirty, this](const std::string& d) {
          if (dirty.listed.contains(d) || !fs::exists(music_ / d)) return true;
          for (const std::string& f : dirty.fresh) {
            if (d == f || d.starts_with(f + "/")) return true;
          }
          return false;
        };
        for (const auto& d : log_.listed) {
          EXPECT_TRUE(covered(d)) << "seed " << seed << " round " << round << ": " << d
                                  << " not named; events named" << describe(dirty);
        }
      }
    }
    compare(dirty, "seed " + std::to_string(seed) + " round " + std::to_string(round),
            watch ? &*watch : nullptr);
    if (HasFailure()) break;
  }
  std::printf("%d rounds, %d of them open to a targeted pass, %d targeted\n", round,
              open_passes_, targeted_passes_);
  // Without removals, and with no backslash in a name, a pass that may be targeted walks the
  // whole library only after a whole walk that saved nothing and found a file gone from between
  // others of its folder: the tree then knows no state file to copy from, until a pass saves one.
  if (c.rewritten) {
    // The first pass after the tree's own first walk may be targeted; none after a rewrite.
    EXPECT_EQ(targeted_after_rewrite_, 0);
  } else if (!c.removals && open_passes_ > 4) {
    EXPECT_GT(targeted_passes_, open_passes_ / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RandomChanges,
    ::testing::Values(RandomCase{"FromTheChanges", false, false, 50},
                      RandomCase{"FromTheChangesWithRemovals", false, true, 50},
                      RandomCase{"FromAWatch", true, false, 50},
                      RandomCase{"FromAWatchWithRemovals", true, true, 50},
                      RandomCase{"FromAWatchWithRemovalsUnlimited", true, true, 100},
                      RandomCase{"FromTheChangesOverAStateWrittenElsewhere", false, false, 50,
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace agent
