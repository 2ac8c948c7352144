#include "agent/serve/keep_serving.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/file_io.h"
#include "agent/state_file.h"
#include "agent/scan/library_scan.h"
#include "agent/scan/library_tree.h"
#include "agent/serve/library_watch.h"
#include "agent/serve/mount_table.h"
#include "base/memory.h"
#include "base/output.h"
#include "agent/serve/pass_schedule.h"
#include "agent/serve/serve_signals.h"
#include "agent/serve/service_notify.h"

namespace agent {
namespace {

// Thrown through the scan when a stop signal arrives, to abandon the pass.
class PassStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "stopped"; }
};

// The wall clock's local time, `later` seconds from now: what a status line shows.
std::tm local_time(long long later = 0) {
  const std::time_t at = std::time(nullptr) + static_cast<std::time_t>(later);
  std::tm t{};
  ::localtime_r(&at, &t);
  return t;
}

// Counts on while the machine sleeps, so a suspended laptop does not postpone the rescan.
PassSchedule::Time now() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// One timer on the boot clock, set to the next time the schedule may have a pass due.
class WakeTimer {
 public:
  WakeTimer() : fd_(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  }
  int fd() const noexcept { return fd_.get(); }
  void set(PassSchedule::Time at) {
    itimerspec wake_at{};
    const auto ns = std::max<std::int64_t>(at.count(), 1);  // zero would disarm it
    wake_at.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    wake_at.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (::timerfd_settime(fd_.get(), TFD_TIMER_ABSTIME, &wake_at, nullptr) != 0) {
      throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }
  }
  void clear() noexcept {
    std::uint64_t expirations = 0;
    while (::read(fd_.get(), &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
  }

 private:
  base::UniqueFd fd_;
};

std::chrono::milliseconds g_root_check_interval = std::chrono::seconds(5);

// The library folder as the scan reaches it (through a link), by device and inode; nullopt
// when it is not there or not a directory.
struct RootId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const RootId&) const = default;
};

std::optional<RootId> root_id(const std::string& root) {
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return RootId{st.st_dev, st.st_ino};
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// What may tell that the library folder went or came, besides its own watch ending: an entry
// made, removed or renamed in the folder that holds it (and, when it is a link, in the one that
// holds the link's target), and any change of the mount table. Either only wakes the agent,
// which then looks at the folder's device and inode; what the events say is not read.
class RootSigns {
 public:
  explicit RootSigns(std::string root)
      : root_(std::move(root)),
        mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)),
        mounts_around_(mounts_around_root(root_)) {
    rewatch();
  }

  int parents_fd() const noexcept { return parents_.get(); }
  // Polled for POLLPRI: raised once for each change of the table.
  int mounts_fd() const noexcept { return mounts_.get(); }

  // After a change of the mount table: whether it changed a mount at, below or above the
  // library folder. One elsewhere (another disk, a container's file systems) changes nothing a
  // walk of the library sees, and costs no walk of the whole library.
  bool mounts_changed_around() {
    std::optional<std::string> now = mounts_around_root(root_);
    const bool changed = !now || !mounts_around_ || *now != *mounts_around_;
    mounts_around_ = std::move(now);
    return changed;
  }

  // Watches the parents as they are now: a fresh inotify instance, so that the watch on a
  // parent moved away or a link's former target's parent goes with the old one.
  void rewatch() {
    parents_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!parents_ || root_ == "/") return;
    constexpr std::uint32_t MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    // A parent that is not there cannot be watched: the periodic look finds the folder then.
    ::inotify_add_watch(parents_.get(), parent_of(root_).c_str(), MASK);
    char target[4096];
    const ssize_t n = ::readlink(root_.c_str(), target, sizeof target - 1);
    if (n > 0) {
      std::string to(target, static_cast<std::size_t>(n));
      if (to.front() != '/') to = parent_of(root_) + "/" + to;
      while (to.size() > 1 && to.back() == '/') to.pop_back();
      ::inotify_add_watch(parents_.get(), parent_of(to).c_str(), MASK);
    }
  }

  void drain_parents() noexcept {
    alignas(inotify_event) char buffer[16 * 1024];
    while (::read(parents_.get(), buffer, sizeof buffer) > 0) {
    }
  }

 private:
  std::string root_;
  base::UniqueFd mounts_;
  std::optional<std::string> mounts_around_;  // nullopt: the table could not be read
  base::UniqueFd parents_;
};

enum class PassEnd { Done, Stop };

// The agent between its first pass and its stop: the schedule decides, this class waits and
// runs the passes, on the one main thread.
class ServingAgent {
 public:
  ServingAgent(const Settings& s, file_server::LocalFileServer& server, ServeSignals& signals,
               const PostOptions& post)
      : s_(s),
        server_(server),
        signals_(signals),
        post_(post),
        root_(server.root_dir()),
        signs_(root_),
        schedule_(s.rescan, s.settle),
        remembered_(read_remembered_base_url(s.base_url_file)) {
    post_.cancelled = [this] {
      take_signals();
      return signals_.stop_signal().has_value();
    };
  }

  int serve() {
    // Ready as soon as it serves: a long first pass must not run into the start time-out.
    service_notify::ready();
    service_notify::status(service_notify::first_pass_status(s_.library_path));
    if (const std::optional<RootId> id = root_id(root_)) {
      came_back(*id, false);
      if (run_pass(std::nullopt) == PassEnd::Stop) return stop();
      passed_once();
      check_root();
    } else {
      // A disk mounted after the agent started: the server already answers (404 below the
      // root), and the service manager has heard it is ready.
      went_away();
      schedule_.started_without_pass(now());
    }
    for (;;) {
      if (!watch_) {
        if (wait() == PassEnd::Stop) return stop();
        continue;
      }
      if (const auto reason = schedule_.due(now())) {
        // Gone since the last look, with its events not read yet: the pass waits after all.
        if (!check_root()) continue;
        if (run_pass(reason) == PassEnd::Stop) return stop();
        passed_once();
        check_root();
        continue;
      }
      if (wait() == PassEnd::Stop) return stop();
    }
  }

 private:
  // Once, after the first pass: no inotify event says what another machine changed on a
  // network or FUSE file system.
  void tell_if_remote() const {
    const std::string& root = root_;
    if (const std::optional<std::string> type = remote_type_of(root)) {
      base::out_line("ℹ️ " + root + " is on " + *type +
                     ": changes made from other machines are found by the rescan every " +
                     std::to_string(s_.rescan.count()) + " s");
    }
  }

  void passed_once() {
    if (std::exchange(told_remote_, true)) return;
    tell_if_remote();
  }

  // Whether the library folder is still the one watched; prints and acts on what changed. A
  // folder replaced by another (a mount over it, a link retargeted) went and came at once.
  // True when it is the one watched, as before.
  bool check_root() {
    const std::optional<RootId> id = root_id(root_);
    if (watch_ && id == id_) return true;
    if (watch_) went_away();
    if (id) came_back(*id, true);
    return false;
  }

  // The watches go with the folder: one moved elsewhere must not go on counting as the library.
  // Until it is back no pass starts; the ones that fall due meanwhile wait.
  void went_away() {
    watch_.reset();
    tree_.clear();
    base::out_line("⚠️  The library folder " + root_ + " is gone; serving on and waiting for it");
    signs_.rewatch();
  }

  void came_back(RootId id, bool say) {
    id_ = id;
    watch_.emplace(root_, s_.valid_extensions, s_.rescan);
    tree_.clear();
    // At once, not at the next pass: what is copied in meanwhile counts as a change.
    watch_->add("");
    signs_.rewatch();
    if (!say) return;
    base::out_line("📂 The library folder " + root_ + " is back");
    // The pass that walks it again also watches every folder below it.
    schedule_.library_back(now());
  }

  void take_signals() {
    const ServeSignals::Asked asked = signals_.take_pending();
    if (asked.pass) schedule_.asked();
    if (asked.resync) schedule_.resync_asked();
  }

  // Sleeps until a signal, an event or the timer. The one periodic wake-up is the look for a
  // library folder that is gone: its return may raise no event here at all.
  PassEnd wait() {
    timer_.set(watch_ ? schedule_.next_wake() : now() + g_root_check_interval);
    pollfd fds[5] = {{signals_.fd(), POLLIN, 0},
                     {watch_ ? watch_->fd() : -1, POLLIN, 0},
                     {timer_.fd(), POLLIN, 0},
                     {signs_.parents_fd(), POLLIN, 0},
                     {signs_.mounts_fd(), POLLPRI, 0}};
    if (::ppoll(fds, 5, nullptr, nullptr) < 0) {
      if (errno == EINTR) return PassEnd::Done;
      throw std::system_error(errno, std::generic_category(), "ppoll");
    }
    if (fds[0].revents != 0) {
      take_signals();
      if (signals_.stop_signal()) return PassEnd::Stop;
    }
    if (fds[1].revents != 0 && watch_ && watch_->take_events()) schedule_.change_seen(now());
    if (fds[2].revents != 0) {
      timer_.clear();
      // A parent that was not there to be watched may be there now.
      if (!watch_) signs_.rewatch();
    }
    if (fds[3].revents != 0) signs_.drain_parents();
    // Something mounted or unmounted below the library raises no event in its folders.
    if (fds[4].revents != 0 && signs_.mounts_changed_around()) mounts_changed_ = true;
    check_root();
    return PassEnd::Done;
  }

  // How a pass ended, short of a stop: the pass's result, or its failure (its "❌" line is out).
  struct Attempt {
    bool stopped = false;  // a stop signal abandoned it
    bool failed = false;
    std::string error;
    PassResult result;
  };

  // One pass: the first (no reason) or a later one. Its failures are retried; only the first
  // pass's failures other than the submission end the run, as they would in one-pass mode.
  PassEnd run_pass(std::optional<PassReason> reason) {
    const bool asked = reason == PassReason::Asked;
    if (asked) service_notify::reloading();
    const Attempt attempt = attempt_pass(reason);
    if (attempt.stopped) return PassEnd::Stop;
    return finish_pass(attempt, asked);
  }

  // The pass itself, with the lines that lead into it; what it throws becomes the attempt's
  // failure, except a first pass's failure other than the submission, which propagates.
  Attempt attempt_pass(std::optional<PassReason> reason) {
    const bool first = !reason;
    if (reason) {
      service_notify::status(service_notify::pass_running_status(tracks_, reason_text(*reason)));
    }
    schedule_.pass_started();
    // What changed since the last look belongs to this pass; the pass that would have followed
    // for it follows all the same (see finish_pass).
    try {
      late_change_ = watch_->take_events();
    } catch (const std::system_error&) {  // the next wait meets it again
      late_change_ = true;
      mounts_changed_ = true;
    }
    dirty_ = watch_->take_dirty();
    // A pass started by events alone lists what they named; the rest walk the whole library.
    const bool by_events = reason == PassReason::LibraryChanged || reason == PassReason::Retry;
    const bool targeted = by_events && !schedule_.rescan_due(now()) && !mounts_changed_ &&
                          !schedule_.resync_in_pass() && watch_->all_watched() &&
                          tree_.usable() && !dirty_.full;
    mounts_changed_ = false;
    whole_pass_ = !targeted;
    watch_->begin_pass(whole_pass_);
    if (reason) base::out_line("🔄 Scanning again: " + std::string(reason_text(*reason)));
    const std::string base_url = first ? server_.base_url() : server_.reprobe_base_url();
    PassOptions options;
    options.post = post_;
    options.base_url_file = s_.base_url_file;
    options.remembered_base_url = remembered_;
    options.resubmit_when_base_url_changes = true;
    options.entering_directory = [this](std::string_view rel) { watch_->add(rel); };
    options.check_stop = [this] {
      take_signals();
      if (signals_.stop_signal()) throw PassStopped();
    };
    options.resync = schedule_.resync_in_pass();
    options.tree = &tree_;
    options.dirty = targeted ? &dirty_ : nullptr;
    std::vector<std::string> vanished;
    options.vanished = &vanished;
    Attempt attempt;
    try {
      attempt.result = pass(s_, base_url, server_.auth_query(), options);
      whole_pass_ = !attempt.result.targeted;
      tracks_ = attempt.result.tracks;
      if (attempt.result.base_url_remembered) remembered_ = base_url;
    } catch (const PassStopped&) {
      attempt.stopped = true;
    } catch (const HttpPostCancelled&) {
      attempt.stopped = true;
    } catch (const HttpPostError& e) {
      attempt.failed = true;  // its "❌" line is out
      attempt.error = e.what();
    } catch (const std::exception& e) {
      if (first) throw;
      base::out_line(std::string("❌ Error in this pass: ") + e.what());
      attempt.failed = true;
      attempt.error = e.what();
    }
    for (const std::string& rel : vanished) watch_->forget(rel);
    // A pass that did not finish leaves what it was to list to the next one.
    if (attempt.stopped || attempt.failed) watch_->keep_dirty(dirty_);
    dirty_ = DirtyDirectories{};
    return attempt;
  }

  // After a pass that was not stopped: its memory goes back, then the schedule says when the
  // next attempt is (after a failure) and the service manager hears how it went.
  PassEnd finish_pass(const Attempt& attempt, bool asked) {
    // Between passes nothing of the state or the records is kept: give the memory back.
    try {
      watch_->end_pass();
    } catch (const std::bad_alloc&) {  // the watches stay where they are, which costs only pages
    }
    // A whole walk's tree was allocated among the pass's own data, and would keep those pages
    // resident between passes; copied now, it sits together. A pass over some folders adds
    // little to it.
    if (whole_pass_ && tree_.usable()) {
      try {
        LibraryTree compact(tree_);
        tree_ = std::move(compact);
      } catch (const std::bad_alloc&) {
      }
    }
    base::give_back_free_memory();
    take_signals();
    if (signals_.stop_signal()) return PassEnd::Stop;
    if (std::exchange(late_change_, false)) schedule_.change_seen(now());
    const std::tm ended = local_time();
    if (const auto wait = schedule_.pass_ended(now(), attempt.failed, whole_pass_)) {
      base::out_line("⏳ Next attempt in " + std::to_string(wait->count()) + " s");
      service_notify::status(service_notify::pass_failed_status(
          tracks_, ended, attempt.error, local_time(static_cast<long long>(wait->count()))));
    } else {
      service_notify::status(service_notify::pass_done_status(
          tracks_, ended, attempt.result.new_count, attempt.result.changed_count,
          attempt.result.outcome == PassResult::Sent
              ? service_notify::PassOutcome::Accepted
              : service_notify::PassOutcome::NothingToSend));
    }
    if (asked) service_notify::ready();
    return PassEnd::Done;
  }

  int stop() {
    service_notify::stopping();
    server_.stop();
    base::out_line("🛑 Stopped serving (" + signal_name(*signals_.stop_signal()) + ")");
    return 0;
  }

  const Settings& s_;
  file_server::LocalFileServer& server_;
  ServeSignals& signals_;
  PostOptions post_;
  const std::string root_;  // absolute, as the scan and the server see it
  RootSigns signs_;
  // The watch of the library folder, while it is there; and which folder it is.
  std::optional<LibraryWatch> watch_;
  RootId id_;
  bool told_remote_ = false;
  PassSchedule schedule_;
  WakeTimer timer_;
  // The base URL the service holds for every track; nullopt when unknown.
  std::optional<std::string> remembered_;
  std::size_t tracks_ = 0;  // in the state after the last pass that ended, for status lines
  // What the last walk found (emptied while the library folder is gone), and what the events
  // named since: a pass started by events lists only that.
  LibraryTree tree_;
  DirtyDirectories dirty_;
  bool mounts_changed_ = false;  // since the last pass began
  bool late_change_ = false;     // events read as the pass began counted as a change
  bool whole_pass_ = true;       // the pass that ran last walked the whole library
};

}  // namespace

void set_root_check_interval_for_tests(std::chrono::milliseconds interval) {
  g_root_check_interval = interval;
}

int keep_serving(const Settings& settings, file_server::LocalFileServer& server,
                 ServeSignals& signals, const PostOptions& post) {
  return ServingAgent(settings, server, signals, post).serve();
}

}  // namespace agent
