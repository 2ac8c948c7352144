#include "agent/serve/library_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/output.h"
#include "base/unique_dir.h"

namespace agent {
namespace {

// Writes, moves, deletions and metadata; never reads, so serving a file is no change.
constexpr std::uint32_t WATCHED_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                         IN_MOVE_SELF;

std::size_t g_watch_limit = std::numeric_limits<std::size_t>::max();

std::string reason_for(int error) {
  if (error == ENOSPC) return "the limit of inotify watches is reached (fs.inotify.max_user_watches)";
  if (error == EMFILE) return "the limit of inotify instances is reached (fs.inotify.max_user_instances)";
  return std::strerror(error);
}

}  // namespace

void set_watch_limit_for_tests(std::size_t limit) { g_watch_limit = limit; }

const WatchPaths::Watch* WatchPaths::live_at(int wd) const noexcept {
  const auto it = std::lower_bound(watches_.begin(), watches_.end(), wd,
                                   [](const Watch& w, int key) { return w.wd < key; });
  return it != watches_.end() && it->wd == wd && it->live ? &*it : nullptr;
}

std::optional<std::string_view> WatchPaths::find(int wd) const noexcept {
  const Watch* w = live_at(wd);
  if (w == nullptr) return std::nullopt;
  return path_of(*w);
}

void WatchPaths::set(int wd, std::string_view rel) {
  // The kernel hands out ever larger descriptors, so a new watch mostly goes at the end.
  auto it = std::lower_bound(watches_.begin(), watches_.end(), wd,
                             [](const Watch& w, int key) { return w.wd < key; });
  const bool known = it != watches_.end() && it->wd == wd;
  if (known && it->live && path_of(*it) == rel) return;
  if (paths_.size() + rel.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::bad_alloc();
  }
  const auto offset = static_cast<std::uint32_t>(paths_.size());
  if (!known) it = watches_.insert(it, Watch{wd, 0, 0, 0, 0});  // may throw: nothing changed yet
  try {
    paths_.append(rel);
  } catch (...) {
    if (!known) watches_.erase(it);
    throw;
  }
  if (!it->live) ++live_;  // a removed watch lost its mark with it
  it->live = 1;
  it->offset = offset;
  it->length = static_cast<std::uint32_t>(rel.size()) & 0x3fffffff;
}

void WatchPaths::kill(Watch& w) noexcept {
  w.live = 0;
  w.marked = 0;
  --live_;
}

void WatchPaths::erase(int wd) noexcept {
  if (Watch* w = live_at(wd)) kill(*w);
}

void WatchPaths::mark(int wd) noexcept {
  if (Watch* w = live_at(wd)) w->marked = 1;
}

void WatchPaths::clear_marks() noexcept {
  for (Watch& w : watches_) w.marked = 0;
}

void WatchPaths::compact() {
  std::size_t bytes = 0;
  for (const Watch& w : watches_) {
    if (w.live) bytes += w.length;
  }
  // Most passes leave nothing to take out: they are not made again then.
  if (watches_.size() == live_ && watches_.capacity() == live_ && paths_.size() == bytes &&
      paths_.capacity() - bytes < 16) {
    return;
  }
  std::vector<Watch> watches;
  watches.reserve(live_);
  std::string paths;
  paths.reserve(bytes);
  for (const Watch& w : watches_) {
    if (!w.live) continue;
    Watch moved = w;
    moved.offset = static_cast<std::uint32_t>(paths.size());
    paths += path_of(w);
    watches.push_back(moved);
  }
  watches_.swap(watches);
  paths_.swap(paths);
}

bool counts_as_change(std::uint32_t mask, std::string_view name,
                      const std::vector<std::string>& extensions) {
  if ((mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_ISDIR)) != 0) return true;
  // The watched directory itself was deleted or moved.
  if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) return true;
  if (name.empty()) return false;
  return std::any_of(extensions.begin(), extensions.end(),
                     [name](const std::string& ext) { return base::lowered_ends_with(name, ext); });
}

LibraryWatch::LibraryWatch(std::string root, std::vector<std::string> extensions,
                           std::chrono::seconds rescan)
    : root_(std::move(root)), extensions_(std::move(extensions)), rescan_(rescan) {
  inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) {
    report(root_, errno);
    print_report();
  }
}

void LibraryWatch::begin_pass(bool whole) noexcept {
  reported_this_pass_ = false;
  in_pass_ = true;
  whole_pass_ = whole;
  if (whole) unwatched_ = false;
  watched_.clear_marks();
}

DirtyDirectories LibraryWatch::take_dirty() { return std::exchange(dirty_, DirtyDirectories{}); }

void LibraryWatch::keep_dirty(const DirtyDirectories& dirty) { dirty_.merge(dirty); }

void LibraryWatch::note_dirty(std::uint32_t mask, int wd, std::string_view name) {
  // Events lost, a file system gone, a directory moved (its watches' paths and what lies below
  // it are no longer what the last walk saw).
  if ((mask & (IN_Q_OVERFLOW | IN_UNMOUNT | IN_MOVE_SELF)) != 0) {
    dirty_.full = true;
    return;
  }
  // A deleted directory's watch went with it; its parent heard of the deletion.
  if ((mask & IN_IGNORED) != 0) return;
  const std::optional<std::string_view> found = watched_.find(wd);
  if (!found) {
    dirty_.full = true;
    return;
  }
  const std::string dir(*found);
  if ((mask & IN_DELETE_SELF) != 0) {
    dirty_.listed.insert(dir);
    return;
  }
  if (name.empty()) {  // the directory's own metadata: whether it may be listed at all
    dirty_.full = true;
    return;
  }
  if ((mask & IN_ISDIR) != 0) {
    if ((mask & IN_CREATE) != 0) {
      dirty_.listed.insert(dir);
      dirty_.fresh.insert(dir.empty() ? std::string(name) : dir + "/" + std::string(name));
    } else if ((mask & IN_DELETE) != 0) {
      dirty_.listed.insert(dir);
    } else {
      // Renamed, moved in or out, or its permissions changed: only a whole walk is sure where
      // everything below it now is.
      dirty_.full = true;
    }
    return;
  }
  dirty_.listed.insert(dir);
}

void LibraryWatch::add(std::string_view rel) noexcept {
  if (!inotify_) return;
  std::string dir = root_;
  std::uint32_t mask = WATCHED_EVENTS | IN_ONLYDIR;
  if (!rel.empty()) {
    if (dir.back() != '/') dir += '/';
    dir += rel;
    // A directory swapped for a link since it was listed is not followed out of the library.
    mask |= IN_DONT_FOLLOW;
  }
  const bool limited = g_watch_limit != std::numeric_limits<std::size_t>::max();
  // Under a test's limit, a directory watched already must be told from a new one.
  if (limited && watched_.size() >= g_watch_limit) mask |= IN_MASK_CREATE;
  const int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), mask);
  if (wd < 0) {
    if (errno == EEXIST) return;
    // Gone or replaced since the walk listed it: the next pass no longer meets it.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return;
    report(dir, errno);
    return;
  }
  if (limited && watched_.size() >= g_watch_limit && !watched_.contains(wd)) {
    dropped_.insert(wd);
    ::inotify_rm_watch(inotify_.get(), wd);
    report(dir, ENOSPC);
    return;
  }
  try {
    watched_.set(wd, rel);
  } catch (const std::bad_alloc&) {
    // No path to name its events by: the watch goes, and until a whole walk adds it again only
    // a whole walk is sure of what changed.
    ::inotify_rm_watch(inotify_.get(), wd);
    unwatched_ = true;
    try {
      dropped_.insert(wd);
    } catch (const std::bad_alloc&) {  // its end then starts a pass, which finds nothing
    }
    return;
  }
  if (in_pass_) watched_.mark(wd);
}

void LibraryWatch::end_pass() {
  print_report();
  if (in_pass_) {
    in_pass_ = false;
    if (whole_pass_) {
      watched_.erase_if([this](int wd, std::string_view rel, bool added) {
        if (rel.empty() || added) return false;
        ::inotify_rm_watch(inotify_.get(), wd);
        dropped_.insert(wd);
        return true;
      });
    }
    watched_.clear_marks();
  }
  watched_.compact();
}

void LibraryWatch::add_tree(const std::string& rel) {
  const std::string dir = root_ + (root_.back() == '/' ? "" : "/") + rel;
  // Gone again, not to be entered, or not to be listed (then the walk skips it too): the next
  // pass sees to it.
  const base::UniqueDir listing = base::open_directory(dir.c_str(), O_NOFOLLOW);
  if (!listing) return;
  add(rel);
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || e->d_type != DT_DIR) continue;
    subdirs.push_back(rel + "/" + std::string(name));
  }
  for (const auto& sub : subdirs) add_tree(sub);
}

void LibraryWatch::drop_tree(const std::string& rel) {
  watched_.erase_if([&](int wd, std::string_view path, bool /*added*/) {
    const bool below = path.size() > rel.size() && path.starts_with(rel) && path[rel.size()] == '/';
    if (path != rel && !below) return false;
    ::inotify_rm_watch(inotify_.get(), wd);
    dropped_.insert(wd);
    return true;
  });
}

bool LibraryWatch::take_events() {
  if (!inotify_) return false;
  bool changed = false;
  std::vector<std::string> new_dirs;
  // Directories moved away from a watched parent, by cookie, and the cookies of arrivals: a
  // departure with no arrival left the library.
  std::unordered_map<std::uint32_t, std::string> moved_away;
  std::unordered_set<std::uint32_t> arrived;
  std::vector<int> moved_itself;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "read inotify events");
      std::unordered_set<std::string> moved_within;
      for (const auto& [cookie, rel] : moved_away) {
        if (arrived.contains(cookie)) {
          moved_within.insert(rel);
        } else {
          drop_tree(rel);
        }
      }
      for (const int wd : moved_itself) {
        const std::optional<std::string_view> path = watched_.find(wd);
        if (!path || path->empty()) continue;
        const std::string rel(*path);  // (drop_tree erases it)
        if (moved_within.contains(rel)) continue;
        drop_tree(rel);
      }
      for (const auto& rel : new_dirs) add_tree(rel);
      print_report();
      return changed;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // The name is padded with NULs up to its length.
      const std::string_view name(event->name, event->len > 0 ? ::strnlen(event->name, event->len) : 0);
      if ((event->mask & IN_IGNORED) != 0) {
        watched_.erase(event->wd);
        if (dropped_.erase(event->wd) > 0) continue;
      } else if (dropped_.contains(event->wd)) {
        continue;  // queued before we removed its watch: about a directory no longer ours
      }
      if (counts_as_change(event->mask, name, extensions_)) changed = true;
      note_dirty(event->mask, event->wd, name);
      if ((event->mask & IN_MOVE_SELF) != 0) moved_itself.push_back(event->wd);
      if ((event->mask & IN_ISDIR) == 0) continue;
      const std::optional<std::string_view> parent = watched_.find(event->wd);
      if (!parent) continue;
      const std::string rel = parent->empty() ? std::string(name)
                                              : std::string(*parent) + "/" + std::string(name);
      if ((event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) new_dirs.push_back(rel);
      if ((event->mask & IN_MOVED_TO) != 0) arrived.insert(event->cookie);
      if ((event->mask & IN_MOVED_FROM) != 0) moved_away.emplace(event->cookie, rel);
    }
  }
}

// The limit is printed at once: it is the failure the README tells users to look for. Any
// other waits for the end of the pass, in case the limit is met meanwhile.
void LibraryWatch::report(const std::string& dir, int error) noexcept {
  unwatched_ = true;
  if (reported_this_pass_) return;
  if (error == ENOSPC) {
    pending_error_ = 0;
    print_line(dir, error);
    return;
  }
  if (pending_error_ != 0) return;
  try {
    pending_dir_ = dir;
    pending_error_ = error;
  } catch (const std::bad_alloc&) {
  }
}

void LibraryWatch::print_report() noexcept {
  if (pending_error_ == 0) return;
  const int error = std::exchange(pending_error_, 0);
  if (!reported_this_pass_) print_line(pending_dir_, error);
}

void LibraryWatch::print_line(const std::string& dir, int error) noexcept {
  reported_this_pass_ = true;
  base::err_line("cannot watch " + dir + ": " + reason_for(error) +
                 "; changes below it are found by the rescan every " +
                 std::to_string(static_cast<long long>(rescan_.count())) + " s");
}

}  // namespace agent
