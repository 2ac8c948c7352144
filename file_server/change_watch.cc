#include "file_server/change_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace file_server {
namespace {

// Writes and a size set by truncate. Not the close of a writer: many programs that only read
// tags open the file for writing (TagLib does by default), and would end every answer of the
// file they look at. Writes through a mapping, which give no notice, change the modification
// time, which the answer looks at before its last part.
constexpr std::uint32_t CHANGE_EVENTS = IN_MODIFY;

}  // namespace

ChangeWatch::ChangeWatch() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

std::optional<ChangeWatch::Ticket> ChangeWatch::watch(int fd, const InodeId* inode) {
  if (!inotify_) return std::nullopt;
  if (inode) {
    const std::lock_guard lock(mutex_);
    drain();
    if (const auto found = by_inode_.find(*inode); found != by_inode_.end()) {
      const int wd = found->second;
      if (const auto it = entries_.find(wd); it != entries_.end()) {
        Entry& entry = it->second;
        if (entry.tickets == 0) idle_.erase(entry.idle);
        ++entry.tickets;
        return Ticket{wd, entry.changes};
      }
      by_inode_.erase(found);  // not reached: an entry forgets its inode before it goes
    }
  }
  // The open file itself, whatever became of its name since it was opened.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), CHANGE_EVENTS);
    if (wd < 0) return std::nullopt;
    const std::lock_guard lock(mutex_);
    drain();
    if (removed_.count(wd) != 0) continue;  // it may be gone: add it again
    const auto [it, added] = entries_.try_emplace(wd);
    Entry& entry = it->second;
    if (inode && !entry.inode) {
      try {
        if (by_inode_.emplace(*inode, wd).second) entry.inode = *inode;
      } catch (const std::bad_alloc&) {
        // Found by the kernel again next time.
      }
    }
    if (!added && entry.tickets == 0) idle_.erase(entry.idle);
    ++entry.tickets;
    return Ticket{wd, entry.changes};
  }
  return std::nullopt;
}

bool ChangeWatch::changed(const Ticket& ticket) {
  const std::lock_guard lock(mutex_);
  drain();
  const auto it = entries_.find(ticket.wd);
  return it == entries_.end() || it->second.changes != ticket.seen;
}

void ChangeWatch::accept_changes(Ticket& ticket) {
  const std::lock_guard lock(mutex_);
  drain();
  if (const auto it = entries_.find(ticket.wd); it != entries_.end())
    ticket.seen = it->second.changes;
}

void ChangeWatch::unwatch(const Ticket& ticket) noexcept {
  const std::lock_guard lock(mutex_);
  auto it = entries_.find(ticket.wd);
  if (it == entries_.end() || --it->second.tickets != 0) return;
  try {
    it->second.idle = idle_.insert(idle_.end(), ticket.wd);
    if (idle_.size() <= IDLE_WATCHES) return;
    it = entries_.find(idle_.front());
    idle_.pop_front();
  } catch (const std::bad_alloc&) {
    // Not kept: removed at once.
  }
  const int wd = it->first;
  forget_inode(it->second);
  entries_.erase(it);
  // Removing a watch touches only the kernel's own records, never the file system.
  if (::inotify_rm_watch(inotify_.get(), wd) == 0) {
    try {
      removed_.insert(wd);
    } catch (const std::bad_alloc&) {
      // Only the guard against a watch() racing this removal is lost.
    }
  }
}

void ChangeWatch::forget_inode(Entry& entry) noexcept {
  if (!entry.inode) return;
  by_inode_.erase(*entry.inode);
  entry.inode.reset();
}

void ChangeWatch::drain() {
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // EAGAIN: nothing more queued
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_IGNORED) {
        removed_.erase(event->wd);
        // Gone with its file (deleted) or its file system: whatever the file holds now is
        // unknown to its answers, and an idle watch is dropped.
        if (const auto it = entries_.find(event->wd); it != entries_.end()) {
          forget_inode(it->second);
          if (it->second.tickets == 0) {
            idle_.erase(it->second.idle);
            entries_.erase(it);
          } else {
            ++it->second.changes;
          }
        }
      } else if (event->mask & (CHANGE_EVENTS | IN_Q_OVERFLOW)) {
        if (event->mask & IN_Q_OVERFLOW) {
          // Any of them may have changed, and any may be gone with its notice lost.
          for (auto& [wd, entry] : entries_) {
            ++entry.changes;
            forget_inode(entry);
          }
        } else if (const auto it = entries_.find(event->wd); it != entries_.end()) {
          ++it->second.changes;
        }
      }
    }
  }
}

}  // namespace file_server
