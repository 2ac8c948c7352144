// What the agent tells the service manager that started it (systemd's notify protocol): when
// it is ready, a one-line status, when it reloads and when it stops. Every call does nothing
// unless the agent was started with NOTIFY_SOCKET, as systemd does for a Type=notify unit or
// one with NotifyAccess=; from a shell or cron nothing is sent.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace agent::service_notify {

// "READY=1": the file server serves. Sent before the first pass, so a long first pass over a
// large library never runs into the unit's start time-out. Also ends a reload.
void ready() noexcept;

// "STATUS={text}", shown by `systemctl status`. Line breaks and other control characters in
// `text` become blanks, and it is cut to MAX_STATUS_CODE_POINTS.
void status(std::string_view text) noexcept;

// "RELOADING=1" with the monotonic clock's time: a pass asked for by SIGHUP begins. ready()
// ends it.
void reloading() noexcept;

// "STOPPING=1": the agent is stopping after SIGTERM or SIGINT.
void stopping() noexcept;

// Failures to send are ignored: a service manager that stopped listening must not stop the
// agent. This is what the calls above send; tests use it directly.
void send(const std::string& message) noexcept;

constexpr std::size_t MAX_STATUS_CODE_POINTS = 200;

// The status texts. `tracks` is the number of tracks the service holds from this agent (the
// saved state's), times are local.

// "One pass over {library} in progress": one-pass mode, while the pass runs.
std::string one_pass_status(std::string_view library_path);
// "First pass over {library} in progress": keep-serving mode, until the first pass ends.
std::string first_pass_status(std::string_view library_path);
// "Serving 12,345 tracks; scanning again: {reason}": a later pass runs.
std::string pass_running_status(std::size_t tracks, std::string_view reason);
// "Serving 12,345 tracks; last pass 14:03: 3 new, 0 changed, accepted", or "..., nothing to
// send" when nothing changed.
enum class PassOutcome { Accepted, NothingToSend };
std::string pass_done_status(std::size_t tracks, const std::tm& ended, std::size_t new_count,
                             std::size_t changed_count, PassOutcome outcome);
// "Serving 12,345 tracks; last pass 14:03 failed: {error}; next attempt at 14:33".
std::string pass_failed_status(std::size_t tracks, const std::tm& ended, std::string_view error,
                               const std::tm& next_attempt);

// 12345 as "12,345".
std::string with_thousands_separators(std::size_t n);

}  // namespace agent::service_notify
