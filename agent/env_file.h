// The `.env` loader: settings kept in a file next to where the agent runs, so a scheduler
// entry needs no environment of its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace agent {

struct EnvFileContents {
  std::vector<std::pair<std::string, std::string>> variables;  // in file order, keys unique
  std::vector<int> malformed_lines;                             // 1-based line numbers
};

// Parses KEY=VALUE lines: an optional "export " prefix, blank lines and "#" comment lines,
// values in single quotes (taken literally) or double quotes (\n, \t, \", \\ unescaped),
// unquoted values trimmed and cut at a blank followed by "#". A key given twice keeps its last
// value at the position of its first. Lines that fit none of this are skipped and listed.
// Never throws.
EnvFileContents parse_env_file(const std::string& text);

// Loads `path` into the process environment; a variable already set there wins, and when it
// is a setting (is_setting_name) with another value there, standard error gets the line
// "thin_agent: {NAME} is set in the environment, so {path}'s value is not used". A missing
// file is no error. Each malformed line gets a warning on standard error naming its line
// number (never its text: it may hold a secret). Throws std::system_error when the file
// exists but cannot be read.
void load_env_file(const std::string& path);

}  // namespace agent
