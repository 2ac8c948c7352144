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
// outside it.
#pragma once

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
  // be watched (no inotify instance, the user's watch limit reached). Throws std::bad_alloc only.
  std::optional<Ticket> watch(int fd);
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
  };
  void drain();  // under mutex_: counts every change the kernel has queued

  UniqueFd inotify_;
  std::mutex mutex_;
  std::unordered_map<int, Entry> entries_;  // by watch descriptor; guarded by mutex_
  std::list<int> idle_;  // watches without tickets, least recently used first; guarded by mutex_
  // Watches removed whose removal notice has not been read yet: a watch() that got one of them
  // back may have added to the watch just before it went. Guarded by mutex_.
  std::unordered_set<int> removed_;
};

}  // namespace file_server
