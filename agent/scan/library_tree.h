// What the last walk of the library found, kept between the passes of a serving agent, so that
// a pass started by watch events lists only the directories the events named and copies the
// entries of every other directory from the state file as they stand. They keep their places in
// walk order, so the state and the submission come out as a walk of the whole library would
// make them.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/scan/library_walk.h"
#include "agent/scan/state_index.h"

namespace agent {

// What the watch events since the last pass named.
struct DirtyDirectories {
  // Something only a walk of the whole library can be sure of (a lost event queue, a directory
  // renamed or moved, a watch that went away).
  bool full = false;
  // Directories whose entries changed: listed again, each file's status queried again.
  std::set<std::string> listed;
  // Directories that are new: listed with everything below them.
  std::set<std::string> fresh;

  void merge(const DirtyDirectories& other);
  bool operator==(const DirtyDirectories&) const = default;
};

struct StateSplice;

class LibraryTree {
 public:
  LibraryTree();
  LibraryTree(const LibraryTree& other);
  LibraryTree& operator=(const LibraryTree& other);
  LibraryTree(LibraryTree&&) noexcept;
  LibraryTree& operator=(LibraryTree&&) noexcept;
  ~LibraryTree();

  // It holds a walk that ran to its end, and nothing in it that only a whole walk can see
  // again (a directory that could not be listed completely, a file whose status is unknown):
  // a pass may take it with the directories that changed.
  bool usable() const noexcept { return complete_ && !gaps_; }
  void clear() noexcept;

  // Where the state file whose status is `st` holds each directory's entries, as the pass that
  // wrote it (or read it and found it in walk order) noted; false when nothing is known of that
  // very file, or when a directory's entries may be in it without a run of its own.
  bool knows_state(const struct stat& st) const noexcept;
  // The first entry's key in that file.
  std::uint32_t state_tracks_start() const noexcept { return layout_ ? layout_->tracks_start : 0; }
  std::size_t state_entries() const noexcept { return layout_ ? layout_->entries : 0; }
  // Nothing is known of any state file.
  void forget_state() noexcept { layout_.reset(); }
  // The file `st` now holds the directories' entries in walk order, `runs` one per directory in
  // the order directories() gives them, its first key at `tracks_start`, and between them the
  // entries of `orphans`, which no directory of the tree holds. False, and nothing known, when
  // the runs do not match the directories.
  bool note_state(const struct stat& st, std::uint32_t tracks_start,
                  const std::vector<StateRun>& runs, std::vector<StateRun> orphans = {});
  // After the pass that used `splice` saved the new file `st`: each directory's run there.
  // `listed_runs` are the runs of the listed directories, in the order they were handed out.
  void note_spliced_state(const struct stat& st, std::uint32_t tracks_start,
                          const StateSplice& splice, const std::vector<StateRun>& listed_runs);

  // Every directory in walk order with its marks, and of its files only those with more than
  // one name (the tree keeps no others), for tests.
  std::vector<WalkDirectory> directories() const;

 private:
  friend class RecordingWalk;
  friend class TargetedWalk;

 public:
  struct Node;  // defined where it is used

 private:
  struct StateLayout {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;
    std::uint32_t tracks_start;
    std::size_t entries;
    // Runs of the file that no directory of the tree holds (a directory listed again and found
    // gone or new, files a whole pass found gone, by a pass that saved nothing): a whole walk
    // would still read them.
    std::vector<StateRun> orphans;
  };

  std::unique_ptr<Node> root_;
  bool complete_ = false;
  bool gaps_ = false;
  std::optional<StateLayout> layout_;
};

// What a pass that lists only some directories needs to write the new state file from the one
// the last pass left: the entries of the other directories are copied as the bytes they are.
struct StateSplice {
  struct Item {
    LibraryTree::Node* node;
    // Its run in the old file, copied as it stands; or, when `listed`, the directory is the next
    // one the walk handed out, and its entries are the scan's.
    StateRun run;
    bool listed;
  };
  std::vector<Item> items;  // in walk order
  // Runs of the old file whose entries the listed directories may find again: their own, those
  // of directories gone from the tree, and those a pass that saved nothing left without one.
  std::vector<StateRun> loaded;
};

// Hands on the directories of `inner` (a walk of the whole library) and keeps them in `tree`,
// which is emptied now and holds them all once the walk is over.
class RecordingWalk : public WalkSource {
 public:
  RecordingWalk(WalkSource& inner, LibraryTree& tree);
  const WalkDirectory* next() override;

 private:
  WalkSource& inner_;
  LibraryTree& tree_;
  std::vector<LibraryTree::Node*> path_;  // from the root to the last directory handed out
  // The last directory's path, and how much of it is the path of each node of path_.
  std::string last_rel_;
  std::vector<std::size_t> path_lengths_;
};

// The directories that changed, in the order a walk of the whole library would hand them out:
// those `dirty` names, the new ones below them, and those that hold links or files with more
// than one name, each listed again; `splice` notes how the new state file is made from the old
// one, whose entries the other directories keep. `tree` must be usable and know the state file
// (LibraryTree::knows_state); it then holds the new walk, which is not usable when a file got
// another name (the folders of its other names are unknown). `entering` is called for each
// directory listed, as LibraryWalk calls it. On the one thread that calls next().
class TargetedWalk : public WalkSource {
 public:
  TargetedWalk(std::string root, std::vector<std::string> extensions,
               std::function<void(std::string_view)> entering, LibraryTree& tree,
               const DirtyDirectories& dirty, StateSplice& splice);
  const WalkDirectory* next() override;

  // Directories the walk had held that a directory listed again no longer holds.
  std::vector<std::string>& vanished() noexcept { return vanished_; }

 private:
  struct Step {
    LibraryTree::Node* node;
    // The length of its parent's path, which is where rel_ holds it when the step is taken
    // (everything taken since the parent lies below it).
    std::size_t parent_length;
    bool whole;  // new: listed with everything below it
  };
  // Takes the last step of order_, and makes rel_ its directory's path.
  Step take_step();
  bool names_shared_anew() const;
  // The runs of `node` and everything below it, which leave the tree, into the splice.
  void drop_runs(LibraryTree::Node& node);
  const std::string root_;
  const std::vector<std::string> extensions_;
  const std::function<void(std::string_view)> entering_;
  LibraryTree& tree_;
  const DirtyDirectories& dirty_;
  std::vector<Step> order_;
  std::exception_ptr rethrow_;
  std::vector<std::string> vanished_;
  WalkDirectory current_;  // the directory handed out last
  std::string rel_;  // the path of the directory of the step taken last
  bool gaps_ = false;
  StateSplice& splice_;
};

}  // namespace agent
