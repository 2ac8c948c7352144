#include "file_server/local_disks.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <iterator>

namespace file_server {
namespace {

constexpr unsigned long XFS_MAGIC = 0x58465342;  // not in every linux/magic.h

// File systems whose reads of cached pages take no lock that waits for the disk, and which may
// be asked not to wait with RWF_NOWAIT.
bool reads_may_not_wait(unsigned long type) {
  static constexpr unsigned long LOCAL[] = {EXT4_SUPER_MAGIC, XFS_MAGIC, BTRFS_SUPER_MAGIC,
                                            TMPFS_MAGIC};
  return std::find(std::begin(LOCAL), std::end(LOCAL), type) != std::end(LOCAL);
}

}  // namespace

bool LocalDisks::look(int fd) {
  struct statfs fs;
  struct stat st;
  if (::fstatfs(fd, &fs) != 0 || ::fstat(fd, &st) != 0) return false;
  const auto type = static_cast<unsigned long>(fs.f_type);
  if (!reads_may_not_wait(type)) return false;
  // A read that writes a new access time may wait for the file system's journal. Under
  // relatime only the first read of a while does, and a file thread has made that one.
  if (type != TMPFS_MAGIC && (fs.f_flags & (ST_NOATIME | ST_RELATIME)) == 0) return false;
  // Only a disk's own device number, which no other kind of file system takes while it is
  // mounted: Btrfs and tmpfs take numbers of the kind FUSE and NFS are given too.
  if ((type == EXT4_SUPER_MAGIC || type == XFS_MAGIC) && major(st.st_dev) != 0) {
    const AccessTimes times =
        (fs.f_flags & ST_NOATIME) != 0 ? AccessTimes::Never : AccessTimes::WhenStale;
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(mutex_);
    const auto it = std::find_if(devices_.begin(), devices_.end(),
                                 [&](const Device& d) { return d.dev == st.st_dev; });
    if (it != devices_.end()) {
      *it = Device{st.st_dev, times, now};
    } else {
      try {
        devices_.push_back(Device{st.st_dev, times, now});
      } catch (...) {
      }
    }
  }
  return true;
}

bool LocalDisks::find(dev_t dev, AccessTimes& times) const {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(mutex_);
  for (const Device& d : devices_) {
    if (d.dev != dev) continue;
    if (now - d.seen > KEPT) return false;
    times = d.times;
    return true;
  }
  return false;
}

}  // namespace file_server
