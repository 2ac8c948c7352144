// A file answer's body, read from the file in blocks ahead of the connection that sends it.
// With file threads, every read (and the look at the file that follows it) happens on one of
// them, so a file whose reads stall holds up only its own answer; without, the connection's
// own thread reads when it needs the next block.
//
// A file that yields nothing before the promised length (it became shorter, or reports a size
// it cannot deliver) ends the answer: retrying would only spin. So does a file written to
// since the answer began, however briefly: each block is kept only after a look at the watch
// that follows its read, and the last one also after a look at the file's length and time,
// which covers a change before the watch began and writes through a mapping. A file that only
// grew, or was cut short past the part being sent, still holds every byte promised, and its
// answer goes on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/unique_fd.h"
#include "file_server/change_watch.h"
#include "file_server/file_threads.h"
#include "file_server/request_handler.h"

namespace file_server {

class FileBody : public std::enable_shared_from_this<FileBody> {
 public:
  // How much one read takes from the file: each read is a hand-over to a file thread and
  // back, so fewer, larger reads cost less CPU; two of them wait per connection at most.
  static constexpr std::size_t BLOCK_BYTES = 128 * 1024;
  // Blocks read and not yet sent, at most.
  static constexpr std::size_t BLOCKS_AHEAD = 2;

  // What copy() returns besides a count of bytes.
  static constexpr ssize_t END = -1;     // every byte promised was given
  static constexpr ssize_t FAILED = -2;  // the file changed, shrank or failed to read
  static constexpr ssize_t WAIT = 0;     // no block yet; `wake` comes when one is

  // Takes the answer's open file and the part of it to send. Without `threads`, copy() reads
  // itself. `wake` is called (from a file thread, under no lock of the caller's) when a block
  // arrives that a copy() returning WAIT was waiting for. With `read_cached` (and threads),
  // copy() first reads what the page cache holds itself, asking the file system not to wait
  // (LocalDisks::look() tells where that may be asked). Throws std::bad_alloc.
  static std::shared_ptr<FileBody> make(Answer& answer, std::shared_ptr<ChangeWatch> watch,
                                        std::shared_ptr<FileThreads> threads,
                                        std::function<void()> wake, bool read_cached = false);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uint64_t size() const noexcept { return size_; }

  // Reads the first block now, on the caller's thread (a file thread already), so that the
  // answer's head and first bytes go out together.
  void read_first_block() noexcept;
  // The same on a connection's thread, of what the page cache holds of the first block: a
  // body that fits in one block and is there whole can then go out from it (whole()). With
  // `read_cached` only.
  void read_first_block_cached() noexcept;

  // Copies up to `max` bytes of the body from `pos` (the sum of what earlier calls returned)
  // into `buf`. On WAIT, `park` has been called under the body's lock, before any `wake` can
  // come; when `park` returns false (the server is stopping), FAILED instead. Never throws.
  ssize_t copy(std::uint64_t pos, char* buf, std::size_t max,
               const std::function<bool()>& park) noexcept;

  // The whole body when it has been read in one block and has passed its checks, else null.
  // It lives as long as the body.
  const char* whole() noexcept;

  // The connection is gone: reads under way end without waking it or reading on.
  void abandon() noexcept;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::uint64_t pos = 0;  // of its first byte in the body
    std::size_t length = 0;
  };
  FileBody(Answer& answer, std::shared_ptr<ChangeWatch> watch,
           std::shared_ptr<FileThreads> threads, std::function<void()> wake, bool read_cached);

  // Reads from the page cache straight into `buf` on the caller's thread, without waiting for
  // storage: the part of `max` that is there, or a negative count when nothing is (or the file
  // cannot be read so). Only where reading_ has been set by the caller.
  ssize_t read_cached(std::uint64_t pos, char* buf, std::size_t max) noexcept;
  // Reads the next block into the queue, then reads on or wakes the connection as needed.
  void read_next() noexcept;
  // Under mutex_: starts a read on a file thread when there is room ahead and none runs.
  // Returns false when it could not be started.
  bool read_ahead_locked();
  bool unchanged(bool last_part);  // only ever on the one thread reading

  base::UniqueFd file_;
  const std::uint64_t offset_;  // of the body's first byte in the file
  const std::uint64_t size_;
  std::uint64_t length_;        // the file's, as last accepted; only the reading thread
  timespec modified_;           // touches these two
  const std::shared_ptr<ChangeWatch> watch_;
  std::optional<ChangeWatch::Ticket> ticket_;  // none: the file could not be watched
  const std::shared_ptr<FileThreads> threads_;  // none: copy() reads itself
  const std::function<void()> wake_;
  // The connection's thread reads what the page cache holds itself; false once the file
  // system turned the ask not to wait down.
  bool reads_cached_;  // guarded by mutex_

  std::mutex mutex_;
  std::deque<Block> ready_;                  // guarded by mutex_
  std::unique_ptr<char[]> spare_;            // a sent block's buffer, for the next read; mutex_
  std::uint64_t next_read_ = 0;              // body position of the next read; mutex_
  bool reading_ = false;                     // a read is under way; guarded by mutex_
  bool waiting_ = false;                     // a copy() returned WAIT; guarded by mutex_
  bool failed_ = false;                      // guarded by mutex_
  bool abandoned_ = false;                   // guarded by mutex_
};

}  // namespace file_server
