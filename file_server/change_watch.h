// Tells a file answer whether its file was written to since the answer began. A file rewritten
// in place and restored at once (an editor saving, a copy over it) passes any look at its size,
// and a body read across the two versions holds bytes that were never in either; the kernel's
// write notices are not missed however fast the change is undone.
//
// One inotify instance serves every answer: the kernel gives one watch per file however many
// answers send it, so each watch is counted. A watch whose last answer has ended stays for the
// next answers of the same file (a player's seeks, an album played again), since adding a new
// watch and removing it cost several times what finding one in place does; the least recently
// used beyond IDLE_WATCHES are removed. The lock is held only around the bookkeeping, a read
// that never waits and the removal of a watch; adding one, which looks the file up, happens
// outside it. A file whose inode is known (a local disk's, whose numbers name one file each)
// finds a watch held for it by that inode without asking the kernel, which looks the file up
// by a path through /proc for every watch added: a tenth of a served 64 KiB range's CPU.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/unique_fd.h"

namespace file_server {

using base::UniqueFd;

// A file's device and inode number, where they name one file each.
struct InodeId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const InodeId&) const = default;
};

class ChangeWatch {
 public:
  // One answer's watch of its file.
  struct Ticket {
    int wd = -1;
    std::uint64_t seen = 0;  // changes counted for the file when the ticket was taken
  };

  // How many watches without an answer are kept for later answers of their files.
  static constexpr std::size_t IDLE_WATCHES = 64;

  ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // Begins noticing writes to the open file `fd` (data written, the size set); a change of its
  // name, links, owner or times is not one, nor a writer that closes it having written nothing. nullopt when the file cannot
  // be watched (no inotify instance, the user's watch limit reached). With `inode` (the
  // file's, on a file system whose inode numbers are the kernel's own), a watch held for that
  // inode is taken as it is. Throws std::bad_alloc only.
  std::optional<Ticket> watch(int fd, const InodeId* inode = nullptr);
  // True when the file was written to after `ticket` was taken. Never waits.
  bool changed(const Ticket& ticket);
  // Takes the changes counted so far as seen: the ticket then tells only of later ones.
  void accept_changes(Ticket& ticket);
  // Ends `ticket`'s watch; every ticket taken is given back once. Never throws.
  void unwatch(const Ticket& ticket) noexcept;

 private:
  struct Entry {
    unsigned tickets = 0;
    std::uint64_t changes = 0;
    std::list<int>::iterator idle;  // its place in idle_ while it has no tickets
    std::optional<InodeId> inode;   // when by_inode_ finds it
  };
  struct InodeHash {
    std::size_t operator()(const InodeId& id) const noexcept {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.ino) * 0x9e3779b97f4a7c15u ^
                                        static_cast<std::uint64_t>(id.dev));
    }
  };
  void drain();  // under mutex_: counts every change the kernel has queued
  // Under mutex_: the watch may be gone, or its inode number another file's.
  void forget_inode(Entry& entry) noexcept;

  UniqueFd inotify_;
  std::mutex mutex_;
  std::unordered_map<int, Entry> entries_;  // by watch descriptor; guarded by mutex_
  // Watches whose inode is known, by it, until the watch is removed or its removal notice read.
  // A file that takes a freed inode's number was made after the notice was queued, so the
  // reading of the queue before each look here drops the old file's watch first. Guarded by
  // mutex_.
  std::unordered_map<InodeId, int, InodeHash> by_inode_;
  std::list<int> idle_;  // watches without tickets, least recently used first; guarded by mutex_
  // Watches removed whose removal notice has not been read yet: a watch() that got one of them
  // back may have added to the watch just before it went. Guarded by mutex_.
  std::unordered_set<int> removed_;
};

}  // namespace file_server
