// Every directory of the library under inotify, so that a serving agent hears of a change
// instead of looking for one. What counts as a change is decided by counts_as_change; reading
// and watching are the system's part.
//
// Threads: during a pass, `add` is called from whichever thread of the walk lists a directory
// (its helpers, or the scan's own thread), one call at a time: LibraryWalk makes its
// entering-directory calls under a lock of its own. Everything else, `take_events` in
// particular, is called from the main thread between passes, while no walk runs; so the class
// needs no lock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/scan/library_tree.h"
#include "base/unique_fd.h"

namespace agent {

// Whether one inotify event (its mask and the name it carries, empty for none) is a change the
// next pass must look at: anything about a directory, or about a name ending with one of
// `extensions` once lowered (as the scan matches names); and a lost queue or a watch that went
// away, since then something may have been missed. Reads are never watched at all, so serving
// a file never counts.
bool counts_as_change(std::uint32_t mask, std::string_view name,
                      const std::vector<std::string>& extensions);

// The paths below the library's root of the watches in place, by watch descriptor: one sorted
// array of 12 bytes a watch and one buffer of the paths' bytes. A hash map of strings took about
// 130 bytes a watch besides, 14 MB at 110,000 folders. A removed watch stays as a mark until
// compact(), so that removing many costs no moves.
class WatchPaths {
 public:
  std::size_t size() const noexcept { return live_; }
  bool contains(int wd) const noexcept { return live_at(wd) != nullptr; }
  // The path of `wd`, valid until the next set or compact; nullopt when it is not watched.
  std::optional<std::string_view> find(int wd) const noexcept;
  // `wd` watches `rel` now (a directory watched already keeps its bytes when its path is the
  // same). Throws std::bad_alloc, leaving everything as it was.
  void set(int wd, std::string_view rel);
  void erase(int wd) noexcept;
  // Marks: which watches a pass added.
  void mark(int wd) noexcept;
  void clear_marks() noexcept;
  // Removes each watch for which `drop(wd, path, marked)` is true.
  template <class Drop>
  void erase_if(Drop&& drop) {
    for (Watch& w : watches_) {
      if (w.live && drop(w.wd, path_of(w), w.marked != 0)) kill(w);
    }
  }
  // Takes the removed watches and the bytes of the paths no watch holds out. Throws
  // std::bad_alloc, leaving everything as it was.
  void compact();

 private:
  struct Watch {
    int wd;
    std::uint32_t offset;  // in paths_
    std::uint32_t length : 30;
    std::uint32_t live : 1;
    std::uint32_t marked : 1;
  };
  const Watch* live_at(int wd) const noexcept;
  Watch* live_at(int wd) noexcept {
    return const_cast<Watch*>(static_cast<const WatchPaths*>(this)->live_at(wd));
  }
  std::string_view path_of(const Watch& w) const noexcept {
    return std::string_view(paths_).substr(w.offset, w.length);
  }
  void kill(Watch& w) noexcept;

  std::vector<Watch> watches_;  // by wd, removed ones among them
  std::string paths_;
  std::size_t live_ = 0;
};

class LibraryWatch {
 public:
  // Starts inotify for the library at `root` (absolute). When it cannot, prints the
  // "cannot watch" line for the root and watches nothing: the rescan still finds changes.
  LibraryWatch(std::string root, std::vector<std::string> extensions,
               std::chrono::seconds rescan);
  LibraryWatch(const LibraryWatch&) = delete;
  LibraryWatch& operator=(const LibraryWatch&) = delete;

  // The descriptor to wait on for events, or -1 when inotify did not start (poll skips it).
  int fd() const noexcept { return inotify_.get(); }

  // A new pass: a failure to add a watch may be reported once more, and the directories the
  // pass's walk adds are noted. `whole`: it walks the whole library, so the watches end up
  // exactly where it went, and whether every directory is watched is known anew.
  void begin_pass(bool whole = true) noexcept;

  // The pass is over and its memory about to go back to the system. After a pass over the whole
  // library, watches on directories the pass did not add are removed (moved out of the library,
  // deleted, no longer listed): what stays is the directories the pass walked, and the root. A
  // pass over some directories removes nothing here (see forget). A failure to add a watch that is not
  // the watch limit is reported now, so that a limit met later in the pass is named instead.
  // The watches' paths were allocated during the pass, one or two on each page among the pass's
  // own data, and would keep those pages resident between passes (8 MB at 12,000 folders);
  // copied now, they sit together. Throws std::bad_alloc, leaving the paths where they were.
  void end_pass();

  // Watches the directory `rel` below the root ("" for the root itself) unless it is watched
  // already. The root is reached through a link as the scan reaches it; below it, links are
  // never followed. A failure prints, at most once per pass, on standard error:
  // "thin_agent: cannot watch {dir}: {reason}; changes below it are found by the rescan every
  // {n} s". Never throws.
  void add(std::string_view rel) noexcept;

  // Reads every event queued so far without waiting; true when one of them counts as a change.
  // A directory created or moved in is watched at once, with the directories below it, so
  // that the files copied into a new album keep the quiet time from running out. A directory
  // moved out of the library (moved away with no arrival inside, or moved itself with no move
  // seen from a watched parent) loses its watches with everything below it, so that what is
  // written there later is no change here.
  // Throws std::system_error when the descriptor cannot be read.
  bool take_events();

  std::size_t watch_count() const noexcept { return watched_.size(); }

  // What the events read so far named, since the last call; a pass takes it as it starts.
  DirtyDirectories take_dirty();
  // A pass that took them did not finish: they are named again for the next one.
  void keep_dirty(const DirtyDirectories& dirty);
  // Every directory the walks met is watched: none failed to be added (the watch limit, no
  // permission) since the last pass over the whole library began, and inotify started. Until
  // then only a walk of the whole library can be sure of what changed.
  bool all_watched() const noexcept { return inotify_ && !unwatched_; }
  // A pass found the directory `rel` gone: its watch goes, with those below it.
  void forget(const std::string& rel) { drop_tree(rel); }

 private:
  void report(const std::string& dir, int error) noexcept;
  void print_report() noexcept;
  void print_line(const std::string& dir, int error) noexcept;
  void add_tree(const std::string& rel);
  // Removes the watches of `rel` and of every directory below it.
  void drop_tree(const std::string& rel);

  std::string root_;
  std::vector<std::string> extensions_;
  std::chrono::seconds rescan_;
  base::UniqueFd inotify_;
  // Watch descriptors in place, with the path below the root they were last added for (a
  // directory moved since keeps its old path until a pass adds it again), marked when the
  // pass under way added them.
  WatchPaths watched_;
  std::unordered_set<int> dropped_;  // removed by us: their events are no change
  bool reported_this_pass_ = false;
  // A failure to add a watch other than the limit, printed at the end of the pass unless the
  // limit is met meanwhile.
  std::string pending_dir_;
  int pending_error_ = 0;
  bool in_pass_ = false;
  bool whole_pass_ = true;
  DirtyDirectories dirty_;
  bool unwatched_ = false;  // a watch failed to be added since the last whole pass began

  // Notes in dirty_ what one event (read past the watches we removed) names.
  void note_dirty(std::uint32_t mask, int wd, std::string_view name);
};

// For tests: from now on, adding a watch beyond `limit` watches fails as when the system's
// max_user_watches is reached.
void set_watch_limit_for_tests(std::size_t limit);

}  // namespace agent
