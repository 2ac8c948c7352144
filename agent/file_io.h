// Whole-file reads and crash-safe writes for the agent's small files in the home directory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/file_bytes.h"

namespace agent {

enum class Symlinks { Follow, Refuse };

// The whole content of `path`, or nullopt when it does not exist. With Symlinks::Refuse a
// link at `path` is an error, never followed. Throws std::system_error ("open PATH: reason",
// "read PATH: reason") for every other failure.
std::optional<std::string> read_file_if_exists(const std::string& path,
                                               Symlinks symlinks = Symlinks::Follow);

// read_file_if_exists into a block that is not filled first: for a large file read once and
// parsed where it lies, without a string's zeroing and a second copy.
std::optional<base::FileBytes> read_file_bytes_if_exists(const std::string& path,
                                                         Symlinks symlinks = Symlinks::Follow);

// Writes `bytes` to `temp_path` (created or truncated, so a left-over from an earlier failure
// is simply overwritten), fsyncs it, renames it over `path` and fsyncs the directory. The
// rename is the commit: on any failure `path` still holds its old content, the temporary
// file is removed and std::system_error is thrown. A failure of the directory fsync itself
// ("fsync DIR: reason") comes after the commit; EINVAL and ENOTSUP from it are not failures
// but a file system without directory sync (some FUSE and network file systems).
void replace_file_atomically(const std::string& path, const std::string& temp_path,
                             std::string_view bytes);
// The same with the bytes handed piece by piece by `produce` to the writer it is given, so that
// a large file is never held whole; an exception from `produce` fails the save as a write error
// does.
void replace_file_atomically(
    const std::string& path, const std::string& temp_path,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce);

// The points of replace_file_atomically where a crash or a failure leaves a different picture
// on disk: the temporary file created but empty, the temporary file whole but not renamed,
// the new file in place but its directory entry not yet synced.
enum class SaveStep { BeforeWrite, AfterWrite, AfterRename };

// For tests: `hook` is called at each SaveStep of every later replace_file_atomically in this
// process; it may throw (an injected failure) or end the process (a crash). An empty function
// removes it. Not for use while another thread saves.
void set_save_step_hook(std::function<void(SaveStep)> hook);

// For tests: `fsync` is called in place of ::fsync(2) for the directory syncs of every later
// replace_file_atomically and create_private_file_atomically in this process; it fails by
// returning -1 with errno set. An empty function restores ::fsync. Not for use while another
// thread saves.
void set_directory_fsync_for_tests(std::function<int(int)> fsync);

// Sets the existing file `path` to mode 0600 when any of its group or other permission bits
// is set; a symbolic link at `path` is not followed. Returns whether one was set; when the
// change of mode then fails (another user's file), `chmod_error` says why, else it is cleared.
// Throws std::system_error ("open PATH: reason") when the file cannot be opened or examined.
bool make_owner_only(const std::string& path, std::error_code& chmod_error);

// Takes an exclusive lock (flock) on the existing file `path`, without waiting, and keeps it
// until the process ends. Returns false when another process holds it. A symbolic link at
// `path` is not followed. Throws std::system_error when the file cannot be opened or locked.
bool lock_until_exit(const std::string& path);

// Replaces `path` with the bytes `produce` hands to its writer, as replace_file_atomically does,
// through a freshly made temporary file of mode 0600 next to it (O_EXCL, so nothing planted
// there is followed). The save-step hooks for tests are not called.
void replace_private_file_atomically(
    const std::string& path,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce);

// replace_private_file_atomically in two steps: the constructor writes and syncs the temporary
// file (throwing as that does), commit() renames it over `path` and syncs the directory. A file
// may so be written before it is known whether it is to replace the old one. Removed unless
// committed.
class PreparedPrivateFile {
 public:
  PreparedPrivateFile(
      std::string path,
      const std::function<void(const std::function<void(std::string_view)>&)>& produce);
  ~PreparedPrivateFile();
  PreparedPrivateFile(const PreparedPrivateFile&) = delete;
  PreparedPrivateFile& operator=(const PreparedPrivateFile&) = delete;
  void commit();

 private:
  std::string path_;
  std::string temp_path_;  // empty once renamed
};

// Removes what a run that ended mid-way (killed, or a power cut) may have left of a
// PreparedPrivateFile for `path`: regular files beside it named as its temporary files are,
// `path` then "." and six letters or digits. Only for a file no other process writes (a run's
// own in a home it has claimed). Failures are passed over: a leftover costs only room.
void remove_leftover_temporaries(const std::string& path);

// Creates `path` holding `bytes` with mode 0600, through a freshly made temporary file next
// to it (O_EXCL, so nothing planted there is followed) that is fsynced and renamed into place
// without replacing anything, and then fsyncs the directory (EINVAL and ENOTSUP passed over
// as above). Returns false, writing nothing, when `path` already exists (a concurrent run got
// there first). Throws std::system_error on other failures.
bool create_private_file_atomically(const std::string& path, std::string_view bytes);

}  // namespace agent
