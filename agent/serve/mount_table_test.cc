#include "agent/serve/mount_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent {
namespace {

// Lines as the kernel writes them, optional fields and escaped blanks included.
const std::string TABLE =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:40 / /home rw,relatime shared:10 - ext4 /dev/sda2 rw\n"
    "41 30 0:51 / /home/alice/NAS rw,relatime shared:20 - nfs4 nas:/music rw,vers=4.2\n"
    "42 30 0:52 / /home/alice/My\\040Music rw - cifs //box/music rw\n"
    "43 30 0:53 / /home/alice/remote rw,nosuid master:3 - fuse.sshfs alice@box: rw\n"
    "44 30 0:54 / /home/alice/NASmusic rw - ext4 /dev/sdb1 rw\n"
    "45 41 0:55 / /home/alice/NAS/local rw - tmpfs tmpfs rw\n"
    "46 30 0:56 / /media/usb rw - vfat /dev/sdc1 rw\n"
    "47 30 0:57 / /media/usb rw - fuse /dev/fuse rw\n";

// "/home/alice/NAS/local/x" is held by mount points of 1, 5, 15 and 21 characters, and the 21 of
// the tmpfs wins. For "/media/usb/x" both candidates have the same length, so the order of the
// lines decides.
TEST(MountTypeOf, TakesTheLongestMountPointHoldingThePathAndTheLatestOfEqualOnes) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/", "ext4"},
      {"/srv/music", "ext4"},
      {"/home/alice/Music", "ext4"},
      {"/home/alice/NAS", "nfs4"},
      {"/home/alice/NAS/Jazz/a", "nfs4"},
      {"/home/alice/NASmusic", "ext4"},  // a longer name is not a folder below
      {"/home/alice/NAS/local/x", "tmpfs"},
      {"/home/alice/My Music/Album", "cifs"},
      {"/home/alice/remote", "fuse.sshfs"},
      {"/media/usb/x", "fuse"},  // mounted over the earlier one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mount_type_of(c.path, TABLE), std::optional<std::string>(c.type)) << c.path;
  }
  EXPECT_EQ(mount_type_of("/x", ""), std::nullopt);
  // These lines have two, no and three fields: each is skipped, and none may be indexed beyond its
  // end.
  EXPECT_EQ(mount_type_of("/x", "broken line\n\n1 2 3\n"), std::nullopt);
}

// A mount at the library, below it or holding it changes what a walk sees; one beside it
// (another disk, a name that only begins the same) does not.
TEST(MountsAround, KeepsTheMountsAtBelowAndAboveAPathAndNoOthers) {
  const struct {
    const char* path;
    std::vector<int> kept;  // the lines of TABLE, from 0
  } cases[] = {
      {"/home/alice/NAS", {0, 1, 2, 6}},
      {"/home/alice/NAS/Jazz", {0, 1, 2}},
      {"/home/alice/My Music", {0, 1, 3}},
      {"/home/alice/Music", {0, 1}},
      {"/media", {0, 7, 8}},
      {"/", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < TABLE.size();) {
    const std::size_t end = TABLE.find('\n', at);
    lines.push_back(TABLE.substr(at, end + 1 - at));
    at = end + 1;
  }
  for (const auto& c : cases) {
    std::string want;
    for (const int i : c.kept) want += lines[static_cast<std::size_t>(i)];
    EXPECT_EQ(mounts_around(c.path, TABLE), want) << c.path;
  }
  EXPECT_EQ(mounts_around("/x", "broken\n"), "broken\n") << "a line it cannot read is kept";
}

TEST(IsRemoteType, NetworkAndFuseTypesOnly) {
  for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "9p", "fuse", "fuse.sshfs",
                           "fuse.rclone", "ceph", "glusterfs"}) {
    EXPECT_TRUE(is_remote_type(type)) << type;
  }
  // "fuseblk", "nfsd" and "fusectl" begin like remote types, so a plain prefix test would fail
  // here.
  for (const char* type : {"ext4", "xfs", "btrfs", "tmpfs", "overlay", "vfat", "fuseblk", "nfsd",
                           "fusectl", ""}) {
    EXPECT_FALSE(is_remote_type(type)) << type;
  }
}

TEST(RemoteTypeOf, NothingForALocalFolderOrOneThatIsNotThere) {
  // /proc exists but its type is not in the list; the second path already fails when its links are
  // resolved.
  EXPECT_EQ(remote_type_of("/proc"), std::nullopt);
  EXPECT_EQ(remote_type_of("/no/such/folder/anywhere"), std::nullopt);
}

}  // namespace
}  // namespace agent
