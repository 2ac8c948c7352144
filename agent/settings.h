// The agent's settings: read from the environment once, after .env has been loaded, and passed
// down as a value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// Where an unconfigured agent would post: a host under the reserved ".invalid" domain, which
// never resolves, so file paths and live stream URLs go nowhere until SERVER_URL is set.
constexpr const char* DEFAULT_SERVER_URL = "https://streaming-service.invalid/streamer/api/submit-scan";
constexpr const char* STATE_FILE_NAME = ".orvane_agent_state.json";
constexpr const char* TOKEN_FILE_NAME = ".orvane_agent_token";
constexpr const char* BASE_URL_FILE_NAME = ".orvane_agent_base_url";
constexpr const char* RECORD_CACHE_FILE_NAME = ".orvane_agent_record_cache";

struct Settings {
  std::string server_url;                     // SERVER_URL
  std::string user_id;                        // USER_ID
  std::string library_path;                   // LIBRARY_PATH, as given
  int agent_port = 8765;                      // AGENT_PORT
  std::vector<std::string> valid_extensions;  // VALID_AUDIO_EXTENSIONS split at ","
  std::string state_file;                     // STATE_FILE: "~/.orvane_agent_state.json" expanded
  std::string token_file;                     // "~/.orvane_agent_token" expanded
  bool byte_ranges = false;                   // AGENT_BYTE_RANGES
  std::optional<std::string> public_base_url; // AGENT_PUBLIC_BASE_URL; none when unset or empty
  std::string bind_address = "0.0.0.0";       // AGENT_BIND_ADDRESS
  bool keep_serving = false;                  // AGENT_KEEP_SERVING
  std::chrono::seconds rescan{3600};          // AGENT_RESCAN_SECONDS
  std::chrono::seconds settle{10};            // AGENT_SETTLE_SECONDS
  std::string base_url_file;                  // "~/.orvane_agent_base_url" expanded
  std::string record_cache_file;              // "~/.orvane_agent_record_cache" expanded
  bool send_removals = false;                 // AGENT_SEND_REMOVALS
  int removal_limit = 50;                     // AGENT_REMOVAL_LIMIT, a percentage
};

// True for the names the agent reads as settings: the five above and every name beginning
// with AGENT_, where the agent's own settings go. The .env loader says when the environment
// overrides one of these.
bool is_setting_name(std::string_view name);

// Reads the settings from the environment. Throws std::runtime_error naming the first bad
// setting and its value, checked in this order: AGENT_PORT (a whole number from 1 to 65535),
// AGENT_KEEP_SERVING (an on/off word), AGENT_RESCAN_SECONDS (1 to 604800), AGENT_SETTLE_SECONDS
// (0 to 3600), AGENT_BYTE_RANGES (an on/off word), AGENT_PUBLIC_BASE_URL, AGENT_BIND_ADDRESS,
// AGENT_SEND_REMOVALS (an on/off word), AGENT_REMOVAL_LIMIT (0 to 100); blanks around a value
// allowed and an empty one taking the default; or when no home directory can be found.
Settings read_settings();

// $HOME when set and not empty, else the password database's entry for this user.
std::string home_directory();

// AGENT_PORT's value as a port; throws std::runtime_error naming the setting and the value.
int parse_port(const std::string& text);

// AGENT_PUBLIC_BASE_URL's value without the blanks around it and its trailing "/"; nullopt
// when nothing is left. Throws std::runtime_error("AGENT_PUBLIC_BASE_URL must be an http:// or
// https:// URL with a host and no query, fragment or user, not '{text}'") unless it is one: the
// scheme in any case, a host (a name, dotted IPv4 or [IPv6]) with an optional port from 1 to
// 65535, an optional path, and no blank or control character anywhere.
std::optional<std::string> parse_public_base_url(const std::string& text);

// AGENT_BIND_ADDRESS's value without the blanks around it; "0.0.0.0" when nothing is left.
// Throws std::runtime_error("AGENT_BIND_ADDRESS must be an IPv4 address in dotted form, not
// '{text}'") unless it is four decimal numbers from 0 to 255 joined by ".".
std::string parse_bind_address(const std::string& text);
// "1", "true", "yes", "on" give true and "0", "false", "no", "off" give false, in any case and
// with blanks around them; blanks only, or nothing, give `fallback`. Every on/off setting reads
// its value with this. Anything else throws
// std::runtime_error("{name} must be one of 1, true, yes, on, 0, false, no, off, not '{text}'").
bool parse_on_off(const char* name, const std::string& text, bool fallback);

// A whole number from `min` to `max` in decimal digits, blanks around it allowed; blanks only,
// or nothing, give `fallback`. Anything else throws
// std::runtime_error("{name} must be a whole number from {min} to {max}, not '{text}'").
std::int64_t parse_whole_number(const char* name, const std::string& text, std::int64_t min,
                                std::int64_t max, std::int64_t fallback);

}  // namespace agent
