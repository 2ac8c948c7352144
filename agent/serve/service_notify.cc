/*
 * Tells the service manager how the process is doing, and builds the status texts for it. The text
 * builders only return strings; status() flattens and shortens one before it goes out, and send()
 * passes every message to sd_notify. The senders are noexcept and ignore the result, so a
 * notification that fails cannot disturb serving.
 */
#include "agent/serve/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "base/utf8.h"

namespace agent::service_notify {
namespace {

std::string clock_time(const std::tm& t) {
  // The remainders keep each number to two digits, so the text and its end mark fit the buffer.
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", t.tm_hour % 100, t.tm_min % 100);
  return text;
}

// A status is one line: an error's description may hold several.
std::string one_line(std::string_view text) {
  std::string line = base::utf8_prefix(text, MAX_STATUS_CODE_POINTS);
  // A newline separates assignments in a notification, so one left in the text would start
  // another. Going byte by byte is fine in UTF-8, where the bytes of longer characters are all
  // 0x80 or above.
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

std::string serving(std::size_t tracks) {
  return "Serving " + with_thousands_separators(tracks) + (tracks == 1 ? " track" : " tracks");
}

}  // namespace

void send(const std::string& message) noexcept {
  // Checked here too, so nothing at all happens without a service manager.
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  // Keep NOTIFY_SOCKET: a process that keeps serving tells its manager more than once.
  (void)sd_notify(0, message.c_str());
}

void ready() noexcept { send("READY=1"); }

void status(std::string_view text) noexcept {
  // Joining the strings can throw, and an exception leaving a noexcept function would end the
  // process.
  try {
    send("STATUS=" + one_line(text));
  } catch (const std::exception&) {
    // Out of memory for a status line: a status is worth no failure.
  }
}

void reloading() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The manager expects microseconds of the monotonic clock: 5 s and 2,000,000 ns become 5002000.
  const unsigned long long usec =
      static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
      static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  char message[64];
  std::snprintf(message, sizeof message, "RELOADING=1\nMONOTONIC_USEC=%llu", usec);
  send(message);
}

void stopping() noexcept { send("STOPPING=1"); }

std::string with_thousands_separators(std::size_t n) {
  std::string digits = std::to_string(n);
  // Works from the right, so positions still to come do not shift: 1234567 becomes 1234,567, then
  // 1,234,567.
  for (std::size_t i = digits.size(); i > 3; i -= 3) digits.insert(i - 3, 1, ',');
  return digits;
}

std::string one_pass_status(std::string_view library_path) {
  return "One pass over " + std::string(library_path) + " in progress";
}

std::string first_pass_status(std::string_view library_path) {
  return "First pass over " + std::string(library_path) + " in progress";
}

std::string pass_running_status(std::size_t tracks, std::string_view reason) {
  return serving(tracks) + "; scanning again: " + std::string(reason);
}

std::string pass_done_status(std::size_t tracks, const std::tm& ended, std::size_t new_count,
                             std::size_t changed_count, PassOutcome outcome) {
  // Gives, for example, "Serving 1,234 tracks; last pass 09:05: 3 new, 0 changed, accepted".
  return serving(tracks) + "; last pass " + clock_time(ended) + ": " +
         with_thousands_separators(new_count) + " new, " +
         with_thousands_separators(changed_count) + " changed, " +
         (outcome == PassOutcome::Accepted ? "accepted" : "nothing to send");
}

std::string pass_failed_status(std::size_t tracks, const std::tm& ended, std::string_view error,
                               const std::tm& next_attempt) {
  // The error goes in as it is, line breaks included; status() turns those into blanks.
  return serving(tracks) + "; last pass " + clock_time(ended) + " failed: " + std::string(error) +
         "; next attempt at " + clock_time(next_attempt);
}

}  // namespace agent::service_notify
