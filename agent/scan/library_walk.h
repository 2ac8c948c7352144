// The scan's walk: directories are listed, and their candidate files' status queried, on a
// pool of threads running ahead of the scan, and handed back one by one in walk order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace agent {

// A regular file (links followed) whose name ends with one of the extensions.
struct WalkFile {
  std::string name;
  std::int64_t size = 0;
  std::int64_t mtime = 0;  // whole seconds, truncated toward zero
  bool shared = false;     // the file has more than one name
};

// One listed directory: its path below the root ("" for the root itself, else "a/b") and its
// candidate files in listing order, with what a caller needs to tell a file that is gone from
// one the walk could not see.
struct WalkDirectory {
  std::string rel;
  std::vector<WalkFile> files;
  // Listed to its end. False when it could not be opened (missing, not a directory, no
  // permission) or its listing broke off: what lies below it is unknown, not gone.
  bool complete = true;
  // Listed and held no entries at all, of any kind: what an unmounted disk's mount point shows.
  bool empty = false;
  // Names of candidate files whose status query failed other than by the file being gone (no
  // permission, a loop, a name too long): they may well still be there.
  std::vector<std::string> unknown;
  // It holds a candidate name that is a link: a change to what it leads to may raise no event
  // in this directory.
  bool links = false;
  // It holds a file with more than one name: a change made through another name raises no
  // event here either.
  bool shared = false;
};

// Where the scan takes its directories from, one at a time in walk order: a walk of the whole
// library, or a pass that lists only what changed and takes the rest from the last walk.
class WalkSource {
 public:
  virtual ~WalkSource() = default;
  // The next directory in walk order, valid until the next call, or null once the walk is over.
  virtual const WalkDirectory* next() = 0;
};

// Lists the one directory `out.rel` below `root` as the walk does, its subdirectories' paths
// below the root going to `subdirs` in listing order. `entering` (may be empty) is called once
// it is open. A status query that fails other than by the file being gone stops the listing
// there and is returned, to be thrown once the directory's files so far have been handed out.
std::exception_ptr list_directory(const std::string& root,
                                  const std::vector<std::string>& extensions,
                                  const std::function<void(std::string_view)>& entering,
                                  WalkDirectory& out, std::vector<std::string>& subdirs);

// Walk order is pre-order and depth first: a directory's files in listing order, then its
// subdirectories in listing order, each walked completely before the next. The root may itself
// be a link; below it, a directory replaced by a link since it was listed is not followed, and
// links to directories are never entered. Skipped without a message: directories that cannot be
// listed (with everything below them), files that vanish, dangling links, links whose target
// cannot be reached, and anything that is not a regular file.
//
// Listing starts at construction, so the caller may do other work (load the state) meanwhile.
// Helpers take directories from a shared stack, most recently found first, which keeps them
// close to where the scan reads; they pause while what they listed ahead of it holds `lookahead`
// entries (files and directories: about 60 bytes each), and when the scan reaches a directory
// no helper has taken yet, it lists that one itself.
class LibraryWalk : public WalkSource {
 public:
  // Called with a directory's path below the root ("" for the root) once it is open for
  // listing and before its entries are read, on whichever thread lists it, one call at a time;
  // never for a directory that cannot be listed. What it throws ends the walk where that
  // directory comes in walk order, as a failed status query does.
  using EnteringDirectory = std::function<void(std::string_view)>;

  // `root` absolute; `extensions` compared with the lowered name, as they stand; `helpers`
  // threads list ahead (0: the caller's thread lists everything, one directory at a time).
  // Most of a 100,000-file library's walk fits while its state loads, in a few megabytes.
  static constexpr std::size_t LOOKAHEAD = 65536;
  // A serving agent's: what the helpers list ahead is freed by the scan's thread into their own
  // arenas, where it stays resident until the pass ends, and a pass in the background gains
  // little from listing far ahead. Half of LOOKAHEAD takes 3.5 MB off the peak of a pass over
  // 1,000,000 tracks, for 5 ms more in a no-change run over 100,000.
  static constexpr std::size_t SERVING_LOOKAHEAD = LOOKAHEAD / 2;
  // Entries listed ahead of it by which the scan is woken when it waits for a directory (see
  // scan_may_go_on).
  static constexpr std::size_t WAKE_AHEAD = 4096;

  // `quick_helpers` (0: no such limit) is how many of the helpers start while every listing is
  // quick, as when the tree is in the cache and they compete only for the CPUs; the rest start
  // once a helper's listing has taken long (see SLOW_LISTING), as when it waits on the device.
  LibraryWalk(std::string root, std::vector<std::string> extensions, unsigned helpers,
              EnteringDirectory entering = {}, std::size_t lookahead = LOOKAHEAD,
              unsigned quick_helpers = 0);
  ~LibraryWalk() override;
  LibraryWalk(const LibraryWalk&) = delete;
  LibraryWalk& operator=(const LibraryWalk&) = delete;

  // The next directory in walk order, valid until the next call, or null once the walk is over.
  // A status query that fails other than by the file being gone throws std::system_error
  // ("stat {path}: reason") here, after the files of that directory listed before it.
  const WalkDirectory* next() override;

  // Helpers for a walk when none are asked for: 16, or one per CPU this process may use when
  // that is more. With a cold cache they wait on the device rather than compute, and a device
  // given many status queries at once answers them sooner than one at a time. Cold scans of
  // 100,000 files on a shared 2-CPU machine: no helper 4.7-8.7 s, 2 helpers 2.2-2.8 s, 8 1.3-2.3 s,
  // 16 1.1-1.5 s, 32 1.2-2.0 s.
  static unsigned default_helpers();
  // How many of them start while listings are quick: one per CPU this process may use, at most
  // MAX_QUICK_HELPERS. More threads than CPUs only take turns on them then, at a context switch
  // each time, and lose the CPU while holding the walk's lock; and past a few, the walk's lock
  // goes round among them more than they list (a warm no-change run over 100,000 files on 15
  // CPUs: 0.10 s and 0.37-0.41 s of CPU with 15 helpers, 0.05 s and 0.27 s with 8, 0.06 s and
  // 0.26 s with 4, 0.11 s and 0.24 s with 2).
  static unsigned quick_helpers();
  static constexpr unsigned MAX_QUICK_HELPERS = 8;

  // A listing that takes longer than this, plus the second part for each entry it found, is
  // taken for one that waited on the device (warm, a listing takes some microseconds an entry),
  // or for one whose thread lost the CPU to another program for a while.
  static constexpr std::chrono::microseconds SLOW_LISTING{2000};
  static constexpr std::chrono::microseconds SLOW_LISTING_PER_ENTRY{50};

  // Helpers started so far: no more than directories were waiting to be listed at any moment.
  unsigned started_helpers();

 private:
  struct Node;

  static std::size_t entries(const Node& node);

  void list(Node& node, const std::vector<std::string>& extensions) const;
  void listed(Node& node, std::unique_lock<std::mutex>& lock);
  void help(const std::stop_token& stop);
  bool scan_may_go_on() const;
  void wake_scan_if_due();

  const std::string root_;
  const std::vector<std::string> extensions_;
  const bool helped_;  // helpers list ahead (fixed before they start)
  const unsigned max_helpers_;
  const EnteringDirectory entering_;
  const std::size_t lookahead_;
  // Paused helpers go on once the scan has taken them this far below lookahead_, and then list
  // a stretch of directories. Woken as soon as the scan took one directory, every helper woke
  // to list that one between them, for each directory of a library far larger than the
  // lookahead: a first run over 1,000,000 files on 15 CPUs made 500,000 context switches, and
  // the scan spent a sixth of its time waking helpers (200,000 and 3.4 s instead of 5.5 s so).
  // Never below where the scan waits to be woken (see scan_may_go_on), which paused helpers
  // would then not reach.
  const std::size_t resume_below_;
  mutable std::mutex entering_mutex_;  // one call of entering_ at a time
  std::vector<std::shared_ptr<Node>> order_;  // the scan's own stack, in walk order
  std::shared_ptr<Node> current_;
  std::exception_ptr rethrow_;  // the current directory's failure, thrown by the next call

  std::mutex mutex_;  // guards what follows and every node's state
  std::vector<std::shared_ptr<Node>> todo_;  // directories found, most recent on top
  std::size_t ahead_ = 0;  // entries listed by helpers and not yet handed out
  // Set once ahead_ reaches lookahead_, cleared once it is below resume_below_: while set, only
  // listings already under way go on.
  bool paused_ = false;
  std::condition_variable_any work_ready_;
  std::condition_variable node_listed_;
  const Node* awaited_ = nullptr;  // the directory the scan waits for, while it waits
  std::size_t unlisted_ = 0;   // directories found and not yet taken by anyone (todo_ may hold more)
  unsigned idle_helpers_ = 0;  // waiting for work
  bool closing_ = false;       // no helper starts once set
  unsigned allowed_helpers_;   // quick_helpers until listings are slow, then max_helpers_
  // Up by SLOW_STEP for each slow listing, down by one for each quick one: all helpers start at
  // SLOW_RUN, which three slow listings in a row reach and a slow one in twenty barely moves.
  int slow_score_ = 0;
  static constexpr int SLOW_STEP = 4;
  static constexpr int SLOW_RUN = 12;

  void start_helpers(std::unique_lock<std::mutex>& lock);

  // Started only as directories to list turn up, so a small library costs a thread or two; grown
  // under mutex_ and never past max_helpers_, so it is not moved while anything uses it.
  std::vector<std::jthread> helpers_;  // last: stopped and joined before anything above goes
};

}  // namespace agent
