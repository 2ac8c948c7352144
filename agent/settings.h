// The agent's settings: read from the environment once, after .env has been loaded, and passed
// down as a value.
#pragma once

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
};

// True for the names the agent reads as settings: the five above and every name beginning
// with AGENT_, where the agent's own settings go. The .env loader says when the environment
// overrides one of these.
bool is_setting_name(std::string_view name);

// Reads the settings from the environment. Throws std::runtime_error naming the first bad
// setting and its value (AGENT_PORT, AGENT_BYTE_RANGES, AGENT_PUBLIC_BASE_URL,
// AGENT_BIND_ADDRESS, in this order; see the parsers below), or when no home directory can be
// found.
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

}  // namespace agent
