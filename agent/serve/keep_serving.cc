#include "agent/serve/keep_serving.h"

#include <malloc.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>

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

#include "agent/file_io.h"
#include "agent/scan/library_scan.h"
#include "agent/serve/library_watch.h"
#include "agent/serve/mount_table.h"
#include "base/output.h"
#include "agent/serve/pass_schedule.h"
#include "agent/serve/serve_signals.h"
#include "agent/serve/service_notify.h"
#include "file_server/folder_path.h"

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
        watch_(server.root_dir(), s.valid_extensions, s.rescan),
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
    if (run_pass(std::nullopt) == PassEnd::Stop) return stop();
    tell_if_remote();
    for (;;) {
      if (const auto reason = schedule_.due(now())) {
        if (run_pass(reason) == PassEnd::Stop) return stop();
        continue;
      }
      if (wait() == PassEnd::Stop) return stop();
    }
  }

 private:
  // Once, after the first pass: no inotify event says what another machine changed on a
  // network or FUSE file system.
  void tell_if_remote() const {
    const std::string root = file_server::absolute_folder_path(s_.library_path);
    if (const std::optional<std::string> type = remote_type_of(root)) {
      base::out_line("ℹ️ " + root + " is on " + *type +
                     ": changes made from other machines are found by the rescan every " +
                     std::to_string(s_.rescan.count()) + " s");
    }
  }

  void take_signals() {
    const ServeSignals::Asked asked = signals_.take_pending();
    if (asked.pass) schedule_.asked();
    if (asked.resync) schedule_.resync_asked();
  }

  // Sleeps until a signal, an event or the timer; no polling.
  PassEnd wait() {
    timer_.set(schedule_.next_wake());
    pollfd fds[3] = {{signals_.fd(), POLLIN, 0}, {watch_.fd(), POLLIN, 0}, {timer_.fd(), POLLIN, 0}};
    if (::ppoll(fds, 3, nullptr, nullptr) < 0) {
      if (errno == EINTR) return PassEnd::Done;
      throw std::system_error(errno, std::generic_category(), "ppoll");
    }
    if (fds[0].revents != 0) {
      take_signals();
      if (signals_.stop_signal()) return PassEnd::Stop;
    }
    if (fds[1].revents != 0 && watch_.take_events()) schedule_.change_seen(now());
    if (fds[2].revents != 0) timer_.clear();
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
    watch_.begin_pass();
    if (reason) base::out_line("🔄 Scanning again: " + std::string(reason_text(*reason)));
    const std::string base_url = first ? server_.base_url() : server_.reprobe_base_url();
    PassOptions options;
    options.post = post_;
    options.base_url_file = s_.base_url_file;
    options.entering_directory = [this](std::string_view rel) { watch_.add(rel); };
    options.check_stop = [this] {
      take_signals();
      if (signals_.stop_signal()) throw PassStopped();
    };
    if (!remembered_.empty() && remembered_ != base_url) {
      base::out_line("🔁 Base URL changed from " + remembered_ + " to " + base_url +
               ": submitting the whole library again");
      options.whole_library = true;
    }
    options.resync = schedule_.resync_in_pass();
    Attempt attempt;
    try {
      attempt.result = pass(s_, base_url, server_.auth_query(), options);
      tracks_ = attempt.result.tracks;
      // A held whole library leaves stale stream URLs at the service: the change is still due.
      if (attempt.result.outcome == PassResult::Sent && !attempt.result.held) remembered_ = base_url;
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
    return attempt;
  }

  // After a pass that was not stopped: its memory goes back, then the schedule says when the
  // next attempt is (after a failure) and the service manager hears how it went.
  PassEnd finish_pass(const Attempt& attempt, bool asked) {
    // Between passes nothing of the state or the records is kept: give the memory back.
    try {
      watch_.end_pass();
    } catch (const std::bad_alloc&) {  // the watches stay where they are, which costs only pages
    }
    ::malloc_trim(0);
    take_signals();
    if (signals_.stop_signal()) return PassEnd::Stop;
    const std::tm ended = local_time();
    if (const auto wait = schedule_.pass_ended(now(), attempt.failed)) {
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
  LibraryWatch watch_;
  PassSchedule schedule_;
  WakeTimer timer_;
  std::string remembered_;  // base URL of the last accepted submission, "" when unknown
  std::size_t tracks_ = 0;  // in the state after the last pass that ended, for status lines
};

}  // namespace

std::string read_remembered_base_url(const std::string& path) {
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(path, Symlinks::Refuse);
  } catch (const std::system_error&) {
    return "";  // unreadable: as if missing, nothing to compare with
  }
  if (!text) return "";
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ' || text->back() == '\r' ||
                            text->back() == '\t')) {
    text->pop_back();
  }
  return *text;
}

int keep_serving(const Settings& settings, file_server::LocalFileServer& server,
                 ServeSignals& signals, const PostOptions& post) {
  return ServingAgent(settings, server, signals, post).serve();
}

}  // namespace agent
