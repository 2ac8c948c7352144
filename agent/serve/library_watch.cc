#include "agent/serve/library_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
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
  if (!inotify_) report(root_, errno);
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
  // Assigned in place, so that a directory watched already keeps the path's old allocation.
  std::string& path = watched_[wd];
  if (path != rel) path.assign(rel);
}

void LibraryWatch::end_pass() {
  std::unordered_map<int, std::string> copy;
  copy.reserve(watched_.size());
  for (const auto& [wd, rel] : watched_) copy.emplace(wd, rel);
  watched_.swap(copy);
}

void LibraryWatch::add_tree(const std::string& rel) {
  add(rel);
  const std::string dir = root_ + (root_.back() == '/' ? "" : "/") + rel;
  const base::UniqueDir listing = base::open_directory(dir.c_str(), O_NOFOLLOW);
  if (!listing) return;  // gone again, or not to be entered: the next pass sees to it
  std::vector<std::string> subdirs;
  while (const dirent* e = ::readdir(listing.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || e->d_type != DT_DIR) continue;
    subdirs.push_back(rel + "/" + std::string(name));
  }
  for (const auto& sub : subdirs) add_tree(sub);
}

bool LibraryWatch::take_events() {
  if (!inotify_) return false;
  bool changed = false;
  std::vector<std::string> new_dirs;
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "read inotify events");
      for (const auto& rel : new_dirs) add_tree(rel);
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
      }
      if (counts_as_change(event->mask, name, extensions_)) changed = true;
      if ((event->mask & IN_ISDIR) != 0 && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        const auto parent = watched_.find(event->wd);
        if (parent != watched_.end()) {
          new_dirs.push_back(parent->second.empty() ? std::string(name)
                                                    : parent->second + "/" + std::string(name));
        }
      }
    }
  }
}

void LibraryWatch::report(const std::string& dir, int error) noexcept {
  if (reported_this_pass_) return;
  reported_this_pass_ = true;
  base::err_line("cannot watch " + dir + ": " + reason_for(error) +
                 "; changes below it are found by the rescan every " +
                 std::to_string(static_cast<long long>(rescan_.count())) + " s");
}

}  // namespace agent
