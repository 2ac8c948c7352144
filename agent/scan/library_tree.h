// What the last walk of the library found, kept between the passes of a serving agent, so that
// a pass started by watch events lists only the directories the events named and takes every
// other directory as it was. The scan gets the same directories in the same order either way,
// so the state and the submission come out as a walk of the whole library would make them.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/scan/library_walk.h"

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

  // Every directory in walk order, for tests.
  std::vector<WalkDirectory> directories() const;

 private:
  friend class RecordingWalk;
  friend class TargetedWalk;

 public:
  struct Node;  // defined where it is used

 private:
  std::unique_ptr<Node> root_;
  bool complete_ = false;
  bool gaps_ = false;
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
};

// The directories of a walk of the whole library, in its order, from `tree` (which must be
// usable) and from listing again the directories `dirty` names, the new ones below them, and
// those that hold links or files with more than one name; `tree` then holds the new walk, which
// is not usable when a file got another name (the folders of its other names are unknown). `entering` is called for each
// directory listed, as LibraryWalk calls it. On the one thread that calls next().
class TargetedWalk : public WalkSource {
 public:
  TargetedWalk(std::string root, std::vector<std::string> extensions,
               std::function<void(std::string_view)> entering, LibraryTree& tree,
               const DirtyDirectories& dirty);
  const WalkDirectory* next() override;

  // Directories the walk had held that a directory listed again no longer holds.
  std::vector<std::string>& vanished() noexcept { return vanished_; }
  // Directories listed so far.
  std::size_t listed() const noexcept { return listed_; }

 private:
  struct Step {
    LibraryTree::Node* node;
    bool whole;  // new: listed with everything below it
  };
  bool names_shared_anew() const;
  const std::string root_;
  const std::vector<std::string> extensions_;
  const std::function<void(std::string_view)> entering_;
  LibraryTree& tree_;
  const DirtyDirectories& dirty_;
  std::vector<Step> order_;
  std::exception_ptr rethrow_;
  std::vector<std::string> vanished_;
  WalkDirectory current_;  // the directory handed out last
  std::size_t listed_ = 0;
  bool gaps_ = false;
};

}  // namespace agent
