// The access token file in the home directory, and the lock on it that marks the home as taken
// by one run.
#pragma once

#include <string>

namespace agent {

// The access token in `token_file`, created (mode 0600) with a fresh random token when the
// file does not exist. An existing file with group or other permission bits is set to 0600,
// with the line "thin_agent: {file} was readable by others; set to 0600" on standard error
// (or "...; could not set it to 0600: {reason}", and the run goes on). Throws std::runtime_error when the file exists but cannot be read, is
// a symbolic link or does not hold a token: a new token would cut off every stream URL
// submitted before.
std::string load_or_create_token(const std::string& token_file);

// Takes the lock on `token_file` for the rest of the process. Two runs on one home would
// interleave their saves of the state file; the token file is there for every run, so its lock
// marks the home as taken. Throws std::runtime_error naming the home and the file when another
// run holds it.
void claim_home(const std::string& token_file);

}  // namespace agent
