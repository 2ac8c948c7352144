// Ends answers that a file can no longer complete. A file that becomes shorter than the part
// being sent (a tag editor rewriting it in place) makes sendfile return 0 at the new end, and
// libmicrohttpd retries that without end: a core at 100% and a connection held for the life
// of the process. Shutting the connection's socket down turns the next send into an error,
// which ends the connection like a client hang-up. The sender keeps zero-copy; the cost is one
// fstat per open file answer per interval, and a second descriptor of each answer's file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/unique_fd.h"

namespace file_server {

using base::UniqueFd;

class ShrinkWatch {
 public:
  // Looks at every watched file once per `interval`; the thread sleeps without a timer once a
  // look finds nothing watched, and is woken only from that sleep.
  explicit ShrinkWatch(std::chrono::milliseconds interval);
  ~ShrinkWatch();
  ShrinkWatch(const ShrinkWatch&) = delete;
  ShrinkWatch& operator=(const ShrinkWatch&) = delete;

  // From now until unwatch(key): when `file` becomes shorter than `answer_end` bytes, `socket`
  // is shut down for both directions (once; the entry is then dropped). The caller keeps
  // `socket` open until unwatch(key) has returned. Throws std::bad_alloc only.
  void watch(const void* key, int socket, UniqueFd file, std::uint64_t answer_end);
  // Closes the watch's descriptor of the file; nothing when `key` is not watched. Never throws.
  void unwatch(const void* key) noexcept;

 private:
  struct Entry {
    int socket;
    UniqueFd file;
    std::uint64_t answer_end;
  };
  void run();

  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<const void*, Entry> entries_;  // guarded by mutex_
  bool stopping_ = false;                            // guarded by mutex_
  bool asleep_ = false;  // in the untimed sleep; guarded by mutex_
  std::thread thread_;
};

}  // namespace file_server
