/*
 * Builds one Settings value out of environment variables. read_settings fetches each raw text
 * through env_or and hands the ones with a fixed form to a parser, which trims the blanks and
 * returns a value or throws an error quoting the text as given. The first throw ends the reading,
 * so a caller never gets a half-filled Settings. The home directory is looked up last, and the
 * four file paths are built from it. Nothing is remembered between calls, so the environment must
 * be complete before read_settings runs.
 */
#include "agent/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "base/ascii.h"

namespace agent {
namespace {

// The fallback is for an unset variable; one set to nothing gives "". Callers that pass "" as
// fallback leave the default to the parser, which then treats unset and empty alike.
std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// Entries are kept exactly as they stand, empty ones included: "" matches every file name.
std::vector<std::string> split_at_commas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    // For the last entry `comma` is npos, and substr cuts the huge count down to what is left.
    // ".mp3,,.wav" gives ".mp3", "" and ".wav"; an empty text gives one empty entry.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// "host", "host:port" or "[v6]" with an optional ":port"; no user part, a port from 1 to 65535.
bool is_authority(std::string_view authority) {
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    // "[]" has its closing bracket at index 1 and is refused for having nothing inside.
    if (close == std::string_view::npos || close < 2) return false;
    const std::string_view after = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    // The split is at the first colon, so an IPv6 address without brackets fails: "::1" leaves an
    // empty host.
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return false;
  if (!port) return true;
  long value = 0;
  // "host:" has a port that is present but empty, which is an error and not the same as no port.
  // Five digits at most keep `value` below 100000 until the range check.
  if (port->empty() || port->size() > 5) return false;
  for (const char c : *port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool is_public_base_url(std::string_view url) {
  // Without "://" find gives npos, and adding 3 wraps round to 2: "https//host" yields "ht", which
  // is neither scheme.
  const std::string scheme = base::ascii_lower(url.substr(0, url.find("://") + 3));
  if (scheme != "http://" && scheme != "https://") return false;
  for (const char c : url) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters.
    // As unsigned they pass, so a host in raw UTF-8 is accepted.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '?' || c == '#' || c == '\\') return false;
  }
  const std::string_view rest = url.substr(scheme.size());
  return is_authority(rest.substr(0, rest.find('/')));
}

}  // namespace

bool is_setting_name(std::string_view name) {
  return name.starts_with("AGENT_") || name == "SERVER_URL" || name == "USER_ID" ||
         name == "LIBRARY_PATH" || name == "VALID_AUDIO_EXTENSIONS";
}

std::string home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  // getpwuid_r returns 0 with a null `found` when the user has no entry, so the return code alone
  // does not tell.
  if (err != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    throw std::runtime_error("cannot find the home directory: HOME is not set and user " +
                             std::to_string(::getuid()) + " has no entry in the password database");
  }
  // pw_dir points into `buffer`; the returned string is a copy and outlives it.
  return found->pw_dir;
}

int parse_port(const std::string& text) {
  const std::string_view digits = base::trim_ascii_space(text);
  long port = 0;
  // Leading zeros count towards the five digits: "00080" is port 80, but "000080" is refused.
  bool ok = !digits.empty() && digits.size() <= 5;
  for (const char c : digits) {
    ok = ok && c >= '0' && c <= '9';
    if (ok) port = port * 10 + (c - '0');
  }
  if (!ok || port < 1 || port > 65535) {
    throw std::runtime_error("AGENT_PORT must be a whole number from 1 to 65535, not '" + text + "'");
  }
  return static_cast<int>(port);
}

std::optional<std::string> parse_public_base_url(const std::string& text) {
  std::string_view url = base::trim_ascii_space(text);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // Only blank text means "not set". A lone "/" is also stripped to nothing, but it goes on to the
  // check below and throws.
  if (url.empty() && base::trim_ascii_space(text).empty()) return std::nullopt;
  if (!is_public_base_url(url)) {
    throw std::runtime_error("AGENT_PUBLIC_BASE_URL must be an http:// or https:// URL with a "
                             "host and no query, fragment or user, not '" + text + "'");
  }
  return std::string(url);
}

std::string parse_bind_address(const std::string& text) {
  // inet_pton reads up to a terminating NUL, which a view into the middle of `text` would not
  // have, hence the copy.
  const std::string address(base::trim_ascii_space(text));
  if (address.empty()) return "0.0.0.0";
  in_addr parsed{};
  // inet_pton takes exactly four decimal parts, without leading zeros.
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    throw std::runtime_error("AGENT_BIND_ADDRESS must be an IPv4 address in dotted form, not '" +
                             text + "'");
  }
  return address;
}

bool parse_on_off(const char* name, const std::string& text, bool fallback) {
  static constexpr std::array<std::string_view, 4> ON{"1", "true", "yes", "on"};
  static constexpr std::array<std::string_view, 4> OFF{"0", "false", "no", "off"};
  const std::string value = base::ascii_lower(base::trim_ascii_space(text));
  if (value.empty()) return fallback;
  for (const auto word : ON) {
    if (value == word) return true;
  }
  for (const auto word : OFF) {
    if (value == word) return false;
  }
  throw std::runtime_error(std::string(name) +
                           " must be one of 1, true, yes, on, 0, false, no, off, not '" + text + "'");
}

std::int64_t parse_whole_number(const char* name, const std::string& text, std::int64_t min,
                                std::int64_t max, std::int64_t fallback) {
  const std::string_view digits = base::trim_ascii_space(text);
  if (digits.empty()) return fallback;
  std::int64_t value = 0;
  bool ok = true;
  for (const char c : digits) {
    // Testing `value` before it is multiplied bounds it by ten times `max` plus 9. With a `max` of
    // 604800 a long run of nines stops at 999999, which the range check refuses. Leading zeros are
    // harmless here, whatever their number.
    ok = ok && c >= '0' && c <= '9' && value <= max;  // stops growing once past the range
    if (ok) value = value * 10 + (c - '0');
  }
  if (!ok || value < min || value > max) {
    throw std::runtime_error(std::string(name) + " must be a whole number from " +
                             std::to_string(min) + " to " + std::to_string(max) + ", not '" +
                             text + "'");
  }
  return value;
}

Settings read_settings() {
  // The parsers run in the order of these lines, so moving one changes which of several bad
  // settings is reported.
  Settings s;
  s.server_url = env_or("SERVER_URL", DEFAULT_SERVER_URL);
  s.user_id = env_or("USER_ID", "test-user-001");
  s.library_path = env_or("LIBRARY_PATH", "./Music");
  s.agent_port = parse_port(env_or("AGENT_PORT", "8765"));
  s.keep_serving = parse_on_off("AGENT_KEEP_SERVING", env_or("AGENT_KEEP_SERVING", ""), false);
  s.rescan = std::chrono::seconds(
      parse_whole_number("AGENT_RESCAN_SECONDS", env_or("AGENT_RESCAN_SECONDS", ""), 1, 604800, 3600));
  s.settle = std::chrono::seconds(
      parse_whole_number("AGENT_SETTLE_SECONDS", env_or("AGENT_SETTLE_SECONDS", ""), 0, 3600, 10));
  s.byte_ranges = parse_on_off("AGENT_BYTE_RANGES", env_or("AGENT_BYTE_RANGES", ""), false);
  s.public_base_url = parse_public_base_url(env_or("AGENT_PUBLIC_BASE_URL", ""));
  s.bind_address = parse_bind_address(env_or("AGENT_BIND_ADDRESS", ""));
  s.send_removals = parse_on_off("AGENT_SEND_REMOVALS", env_or("AGENT_SEND_REMOVALS", ""), false);
  // The range ends at 100, so the cast to int loses nothing.
  s.removal_limit = static_cast<int>(
      parse_whole_number("AGENT_REMOVAL_LIMIT", env_or("AGENT_REMOVAL_LIMIT", ""), 0, 100, 50));
  s.valid_extensions = split_at_commas(env_or("VALID_AUDIO_EXTENSIONS", ".mp3,.flac,.wav,.m4a"));
  std::string home = home_directory();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  // The loop above keeps a lone "/", so a home of "/" is emptied here and the paths start with one
  // slash instead of two.
  if (home == "/") home.clear();
  s.state_file = home + "/" + STATE_FILE_NAME;
  s.token_file = home + "/" + TOKEN_FILE_NAME;
  s.base_url_file = home + "/" + BASE_URL_FILE_NAME;
  s.record_cache_file = home + "/" + RECORD_CACHE_FILE_NAME;
  return s;
}

}  // namespace agent
