// When the next pass of a serving agent starts and why: the decisions alone, on times handed in,
// so that they are tested by value; the clock and the timer stay with the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent {

// Why a pass starts, in the order that picks one when several apply.
enum class PassReason { Resync, Retry, LibraryChanged, RescanDue, Asked };

// "resync", "retry", "library changed", "rescan due" or "asked": the text of the
// "🔄 Scanning again" line.
std::string_view reason_text(PassReason reason);

// The wait after the n-th failed pass in a row (n >= 1): 30 s doubled for each failure after the
// first, but never more than an hour or than the rescan interval. No jitter: one agent talks to
// the service, so there is no herd to spread.
std::chrono::seconds retry_delay(int failures_in_a_row, std::chrono::seconds rescan);

class PassSchedule {
 public:
  // Times are read from one monotonic clock that keeps counting during sleep; the schedule only
  // compares and adds them.
  using Time = std::chrono::nanoseconds;

  PassSchedule(std::chrono::seconds rescan, std::chrono::seconds settle)
      : rescan_(rescan), settle_(settle) {}

  // Serving started at `now` without a first pass (the library folder is not there yet): the
  // rescan counts from here.
  void started_without_pass(Time now) {
    ended_ = now;
    walked_ = now;
  }
  // A pass starts: what asked for it is taken care of, and whatever is noticed from now on
  // counts after it.
  void pass_started();
  // A pass ended at `now`. A failure counts towards the retry wait, and the wait is returned; a
  // pass that did not fail resets the count and returns nullopt. Only a pass that walked the
  // whole library (`whole`) puts the rescan off: one that listed only the directories events
  // named cannot see what no event tells of.
  std::optional<std::chrono::seconds> pass_ended(Time now, bool failed, bool whole = true);
  // The library folder came back at `now` after it was gone: the next pass is for the library
  // changed (or a resync asked for), once the quiet time has passed since the last change;
  // whatever else fell due meanwhile is done by that pass.
  void library_back(Time now);
  // A change was noticed at `now`: the quiet time starts again.
  void change_seen(Time now);
  // SIGHUP: a pass now.
  void asked() { asked_ = true; }
  // SIGUSR1: a resync now. One that fails is kept: the pass that retries it (or any other that
  // comes first) is a resync again, until one succeeds.
  void resync_asked() {
    resync_ = true;
    resync_fresh_ = true;
  }
  // The pass started last is a resync.
  bool resync_in_pass() const { return resync_in_pass_; }

  // The reason for a pass at `now`, or nullopt when none is due.
  std::optional<PassReason> due(Time now) const;
  // The earliest time at which due() may give a reason; at or before the last pass's end when a
  // pass is asked for.
  Time next_wake() const;

  int failures_in_a_row() const { return failures_; }

  // The rescan is due at `now`, whatever else is too: the pass then walks the whole library.
  bool rescan_due(Time now) const { return now >= walked_ + rescan_; }

 private:
  std::chrono::seconds rescan_;
  std::chrono::seconds settle_;
  Time ended_{0};
  Time walked_{0};  // the end of the last pass over the whole library
  int failures_ = 0;
  Time retry_at_{0};
  bool changed_ = false;
  Time last_change_{0};
  bool asked_ = false;
  bool resync_ = false;        // a resync waits for the next pass
  bool resync_fresh_ = false;  // ... asked for since the last pass: due at once
  bool resync_in_pass_ = false;
  bool back_ = false;  // the library folder came back and has not been passed since

  std::optional<PassReason> due_besides_resync(Time now) const;
};

}  // namespace agent
