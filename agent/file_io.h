// Whole-file reads and crash-safe writes for the agent's small files in the home directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent {

enum class Symlinks { Follow, Refuse };

// The whole content of `path`, or nullopt when it does not exist. With Symlinks::Refuse a
// link at `path` is an error, never followed. Throws std::system_error ("open PATH: reason",
// "read PATH: reason") for every other failure.
std::optional<std::string> read_file_if_exists(const std::string& path,
                                               Symlinks symlinks = Symlinks::Follow);

// Writes `bytes` to `temp_path` (created or truncated, so a left-over from an earlier failure
// is simply overwritten), fsyncs it, renames it over `path` and fsyncs the directory. The
// rename is the commit: on any failure `path` still holds its old content, the temporary
// file is removed and std::system_error is thrown.
void replace_file_atomically(const std::string& path, const std::string& temp_path,
                             std::string_view bytes);

// Creates `path` holding `bytes` with mode 0600, through a freshly made temporary file next
// to it (O_EXCL, so nothing planted there is followed) that is fsynced and renamed into place
// without replacing anything. Returns false, writing nothing, when `path` already exists (a
// concurrent run got there first). Throws std::system_error on other failures.
bool create_private_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace agent
