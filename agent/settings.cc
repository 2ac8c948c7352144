#include "agent/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "base/ascii.h"

namespace agent {
namespace {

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
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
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
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (err != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    throw std::runtime_error("cannot find the home directory: HOME is not set and user " +
                             std::to_string(::getuid()) + " has no entry in the password database");
  }
  return found->pw_dir;
}

int parse_port(const std::string& text) {
  const std::string_view digits = base::trim_ascii_space(text);
  long port = 0;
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

Settings read_settings() {
  Settings s;
  s.server_url = env_or("SERVER_URL", DEFAULT_SERVER_URL);
  s.user_id = env_or("USER_ID", "test-user-001");
  s.library_path = env_or("LIBRARY_PATH", "./Music");
  s.agent_port = parse_port(env_or("AGENT_PORT", "8765"));
  s.valid_extensions = split_at_commas(env_or("VALID_AUDIO_EXTENSIONS", ".mp3,.flac,.wav,.m4a"));
  std::string home = home_directory();
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home == "/") home.clear();
  s.state_file = home + "/" + STATE_FILE_NAME;
  s.token_file = home + "/" + TOKEN_FILE_NAME;
  return s;
}

}  // namespace agent
