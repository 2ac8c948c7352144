// Which file systems a connection's own thread may open and read files on without waiting for
// storage: those of local disks whose cached metadata and pages the kernel hands out without
// a call that can stall. A FUSE or network file system can wait in any call, cached or not,
// so its files are always opened and read on file threads.
//
// A device counts only once a file thread has opened a file on it and looked at its file
// system, and only for a while after that: a disk may be unmounted and its device mounted
// again through FUSE (ntfs-3g does so), and the device number alone does not tell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <vector>

namespace file_server {

class LocalDisks {
 public:
  // How reads change a file's access time on a device's file system.
  enum class AccessTimes {
    Never,      // noatime
    WhenStale,  // relatime: only when the access time is older than the last change or a day
  };

  // Looks at the file system of `fd` (a file a file thread opened) and remembers its device
  // when it is one of those. Returns whether reads of `fd` may be tried with RWF_NOWAIT on
  // a connection's thread. Makes status calls: on a file thread only.
  bool look(int fd);

  // How the device `dev` changes access times, when a file thread has found it a local disk
  // within the last while; false when not.
  bool find(dev_t dev, AccessTimes& times) const;

  // How long a device found stays known without another look.
  static constexpr std::chrono::seconds KEPT{30};

 private:
  struct Device {
    dev_t dev;
    AccessTimes times;
    std::chrono::steady_clock::time_point seen;
  };
  mutable std::mutex mutex_;
  std::vector<Device> devices_;  // guarded by mutex_; a few at most
};

}  // namespace file_server
