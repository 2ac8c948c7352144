/*
 * Decides when the next pass starts and for what reason, from flags and times that the caller's
 * events leave behind. Events set flags, pass_started() clears them, and pass_ended() records the
 * end, the retry time and a resync that has to be repeated. due() and next_wake() only read that
 * state and must agree: a wake time at which due() gives no reason would wake the caller for
 * nothing.
 */
#include "agent/serve/pass_schedule.h"

#include <algorithm>
#include <utility>

namespace agent {

std::string_view reason_text(PassReason reason) {
  switch (reason) {
    case PassReason::Resync: return "resync";
    case PassReason::Retry: return "retry";
    case PassReason::LibraryChanged: return "library changed";
    case PassReason::RescanDue: return "rescan due";
    case PassReason::Asked: return "asked";
  }
  return "";
}

std::chrono::seconds retry_delay(int failures_in_a_row, std::chrono::seconds rescan) {
  constexpr std::chrono::seconds FIRST{30};
  constexpr std::chrono::seconds LONGEST{3600};
  // Four failures give 30, 60, 120, 240 s; with a rescan interval of 100 s the result is 100.
  std::chrono::seconds wait = FIRST;
  // Seven doublings already pass the hour; stop there instead of shifting out of range.
  for (int n = 1; n < failures_in_a_row && wait < LONGEST; ++n) wait *= 2;
  return std::min({wait, LONGEST, rescan});
}

void PassSchedule::pass_started() {
  changed_ = false;
  back_ = false;
  asked_ = false;
  // The request moves from waiting to running, so one that arrives during the pass sets `resync_`
  // anew and survives the end of this pass.
  resync_in_pass_ = std::exchange(resync_, false);
  resync_fresh_ = false;
}

std::optional<std::chrono::seconds> PassSchedule::pass_ended(Time now, bool failed, bool whole) {
  ended_ = now;
  if (whole) walked_ = now;
  // `resync_fresh_` stays as it is: a repeated resync is not due at once, or a lasting failure
  // would loop without a wait.
  if (failed && resync_in_pass_) resync_ = true;
  resync_in_pass_ = false;
  if (!failed) {
    failures_ = 0;
    return std::nullopt;
  }
  ++failures_;
  const std::chrono::seconds wait = retry_delay(failures_, rescan_);
  retry_at_ = now + wait;
  return wait;
}

void PassSchedule::change_seen(Time now) {
  changed_ = true;
  last_change_ = now;
}

void PassSchedule::library_back(Time now) {
  back_ = true;
  change_seen(now);
}

std::optional<PassReason> PassSchedule::due(Time now) const {
  // Checked before all else, so an overdue retry or rescan cannot start a pass while files are
  // still arriving.
  if (back_) {
    if (now < last_change_ + settle_) return std::nullopt;
    return resync_ ? PassReason::Resync : PassReason::LibraryChanged;
  }
  const std::optional<PassReason> other = due_besides_resync(now);
  // A resync kept from a failed pass waits for the retry, or whatever else comes first.
  if (resync_ && (resync_fresh_ || other)) return PassReason::Resync;
  return other;
}

std::optional<PassReason> PassSchedule::due_besides_resync(Time now) const {
  if (failures_ > 0 && now >= retry_at_) return PassReason::Retry;
  if (changed_ && now >= last_change_ + settle_) return PassReason::LibraryChanged;
  if (rescan_due(now)) return PassReason::RescanDue;
  if (asked_) return PassReason::Asked;
  return std::nullopt;
}

PassSchedule::Time PassSchedule::next_wake() const {
  // Same precedence as in due(): an overdue rescan would otherwise give a time already past while
  // due() still holds back.
  if (back_) return last_change_ + settle_;
  if (asked_ || resync_fresh_) return ended_;
  // A resync kept from a failure needs no term of its own, since `failures_` is then above zero
  // and `retry_at_` counts.
  Time wake = walked_ + rescan_;
  if (failures_ > 0) wake = std::min(wake, retry_at_);
  if (changed_) wake = std::min(wake, last_change_ + settle_);
  return wake;
}

}  // namespace agent
