// Which file system the library lies on, from the mount table: on some, changes made by other
// machines raise no inotify event here, and only the rescan finds them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace agent {

// The type (as the mount table spells it) of the mount that holds `path`, an absolute path
// with no link in it, read from `mountinfo` (the text of /proc/self/mountinfo): the entry whose
// mount point is the longest leading part of `path`, the later one of equal entries, since a
// later mount hides an earlier one at the same place. nullopt when no entry holds it.
std::optional<std::string> mount_type_of(std::string_view path, std::string_view mountinfo);

// True for the types on which other machines' changes raise no event: nfs, nfs4, cifs, smb3,
// 9p, fuse and every fuse.* (fuse.sshfs, fuse.rclone), ceph, glusterfs.
bool is_remote_type(std::string_view type);

// The remote type `root` lies on (its links resolved, the process's own mount table read), or
// nullopt for a local file system, or when either cannot be read.
std::optional<std::string> remote_type_of(const std::string& root);

// The lines of `mountinfo` whose mount point is `path`, lies below it or holds it, in their
// order: what a mount or unmount that changes what lies at `path` changes. A mount elsewhere
// (another disk, a container's file systems) leaves them as they are.
std::string mounts_around(std::string_view path, std::string_view mountinfo);

// mounts_around of `root` (its links resolved, else as it stands) in the process's own mount
// table; nullopt when the table cannot be read.
std::optional<std::string> mounts_around_root(const std::string& root);

// Tests only: the mount table is read from `path` instead.
void set_mount_table_for_tests(std::string path);

}  // namespace agent
