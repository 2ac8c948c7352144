/*
 * Gets the access token from its file, or creates it there, and locks that file for a run. The
 * file is read first, and a new token is generated only when it does not exist. A file that is
 * there but unusable ends in an exception instead of being replaced.
 */
#include "agent/token_file.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "agent/file_io.h"
#include "base/ascii.h"
#include "base/output.h"
#include "file_server/access_token.h"

namespace agent {
namespace {

// Whoever can read the token can fetch the whole library: a token file open to others (a copy
// made under umask 0, a restored backup) is made private before it is used.
void keep_private(const std::string& token_file) {
  std::error_code chmod_error;
  // A false result ends here without a message. A failed mode change is only reported, so the
  // caller still returns the token.
  if (!make_owner_only(token_file, chmod_error)) return;
  const std::string done =
      chmod_error ? "could not set it to 0600: " + chmod_error.message() : "set to 0600";
  base::err_line(token_file + " was readable by others; " + done);
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  // For "/token" the slash is at 0 and the substring would be empty, so "/" is returned.
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

std::string load_or_create_token(const std::string& token_file) {
  const std::string consequence =
      "; a new token would cut off the stream URLs already submitted, so fix the file, or remove "
      "it to start over";
  // The second pass reads the token of a run that created the file between this run's read and its
  // create.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<std::string> text;
    try {
      text = read_file_if_exists(token_file, Symlinks::Refuse);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("cannot read the access token file: ") + e.what() +
                               consequence);
    }
    if (text) {
      // Drops the newline written below; blanks at the front stay and go to the validity check.
      const std::string_view token = base::trim_ascii_space_end(*text);
      if (!file_server::is_valid_token(token)) {
        throw std::runtime_error("the access token file " + token_file +
                                 " does not hold a token (32 to 512 of A-Z a-z 0-9 - _ . ~)" +
                                 consequence);
      }
      keep_private(token_file);
      return std::string(token);
    }
    const std::string token = file_server::generate_token();
    if (create_private_file_atomically(token_file, token + "\n")) return token;
    // Another run created it in the meantime: use theirs.
  }
  throw std::runtime_error("the access token file " + token_file + " keeps disappearing");
}

void claim_home(const std::string& token_file) {
  if (!lock_until_exit(token_file)) {
    throw std::runtime_error("another thin_agent run is using " + parent_of(token_file) +
                             " (its access token file " + token_file +
                             " is locked); this run ends without starting");
  }
}

}  // namespace agent
