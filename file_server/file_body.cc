#include "file_server/file_body.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace file_server {
namespace {

// Blocks freed are kept for the next reads, a few of them: a block allocated on one thread and
// freed on another makes the allocator give its memory back to the system and fault it in again
// on the next answer, which cost more than the reads themselves.
class SpareBlocks {
 public:
  static constexpr std::size_t KEPT = 16;

  std::unique_ptr<char[]> take() noexcept {
    {
      const std::lock_guard lock(mutex_);
      if (count_ > 0) return std::move(kept_[--count_]);
    }
    return std::unique_ptr<char[]>(new (std::nothrow) char[FileBody::BLOCK_BYTES]);
  }
  void give(std::unique_ptr<char[]> block) noexcept {
    if (!block) return;
    const std::lock_guard lock(mutex_);
    if (count_ < KEPT) kept_[count_++] = std::move(block);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<char[]> kept_[KEPT];  // guarded by mutex_
  std::size_t count_ = 0;               // guarded by mutex_
};

SpareBlocks& spare_blocks() {
  static SpareBlocks* const blocks = new SpareBlocks;  // never destroyed: file threads may outlive exit
  return *blocks;
}

}  // namespace

std::shared_ptr<FileBody> FileBody::make(Answer& answer, std::shared_ptr<ChangeWatch> watch,
                                         std::shared_ptr<FileThreads> threads,
                                         std::function<void()> wake, bool read_cached) {
  return std::shared_ptr<FileBody>(new FileBody(answer, std::move(watch), std::move(threads),
                                                std::move(wake), read_cached));
}

FileBody::FileBody(Answer& answer, std::shared_ptr<ChangeWatch> watch,
                   std::shared_ptr<FileThreads> threads, std::function<void()> wake,
                   bool read_cached)
    : file_(std::move(answer.file)),
      offset_(answer.file_offset),
      size_(answer.file_size),
      length_(answer.file_length),
      modified_(answer.file_modified),
      watch_(std::move(watch)),
      ticket_(watch_ ? watch_->watch(file_.get(), answer.file_inode ? &*answer.file_inode : nullptr)
                     : std::nullopt),
      threads_(std::move(threads)),
      wake_(std::move(wake)),
      reads_cached_(threads_ && read_cached) {}

FileBody::~FileBody() {
  if (ticket_) watch_->unwatch(*ticket_);
  spare_blocks().give(std::move(spare_));
  for (Block& block : ready_) spare_blocks().give(std::move(block.data));
}

const char* FileBody::whole() noexcept {
  const std::lock_guard lock(mutex_);
  if (ready_.size() != 1 || ready_.front().pos != 0 || ready_.front().length != size_)
    return nullptr;
  return ready_.front().data.get();
}

void FileBody::read_first_block() noexcept {
  {
    const std::lock_guard lock(mutex_);
    if (reading_ || next_read_ >= size_) return;
    reading_ = true;
  }
  read_next();
}

void FileBody::read_first_block_cached() noexcept {
  {
    const std::lock_guard lock(mutex_);
    if (!reads_cached_ || reading_ || next_read_ != 0 || next_read_ >= size_) return;
    reading_ = true;
  }
  std::unique_ptr<char[]> buffer = spare_blocks().take();
  const ssize_t n = buffer ? read_cached(0, buffer.get(), BLOCK_BYTES) : -1;
  const std::lock_guard lock(mutex_);
  reading_ = false;
  if (n == FAILED) {
    failed_ = true;
  } else if (n > 0) {
    try {
      ready_.push_back(Block{std::move(buffer), 0, static_cast<std::size_t>(n)});
      next_read_ = static_cast<std::uint64_t>(n);
    } catch (const std::bad_alloc&) {
    }
  }
  // Nothing cached: the first copy() reads, on this thread or a file thread.
  spare_blocks().give(std::move(buffer));
}

void FileBody::abandon() noexcept {
  const std::lock_guard lock(mutex_);
  abandoned_ = true;
  waiting_ = false;
}

// False when the file may no longer hold what the answer began with.
bool FileBody::unchanged(bool last_part) {
  const bool noticed = ticket_ ? watch_->changed(*ticket_) : false;
  if (!noticed && !last_part && ticket_) return true;
  struct stat st;
  if (::fstat(file_.get(), &st) != 0) return false;
  const auto now_length = static_cast<std::uint64_t>(st.st_size);
  if (!noticed && now_length == length_ && st.st_mtim.tv_sec == modified_.tv_sec &&
      st.st_mtim.tv_nsec == modified_.tv_nsec)
    return true;
  // Cut short of the part, or written over at the same length (a rewrite in place, or a cut
  // already undone): the bytes still to send may not be the ones the answer began with.
  if (now_length < offset_ + size_ || now_length == length_) return false;
  // Appended to, or cut short past the part: taken for a change that left every byte still
  // to send where it was (a rewrite in place keeps the length; one that also changes it is
  // not told apart here). Later changes are measured from here.
  length_ = now_length;
  modified_ = st.st_mtim;
  if (ticket_) watch_->accept_changes(*ticket_);
  return true;
}

ssize_t FileBody::read_cached(std::uint64_t pos, char* buf, std::size_t max) noexcept {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, size_ - pos));
  iovec part{buf, want};
  ssize_t n;
  do {
    n = ::preadv2(file_.get(), &part, 1, static_cast<off_t>(offset_ + pos), RWF_NOWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EOPNOTSUPP) {
    const std::lock_guard lock(mutex_);
    reads_cached_ = false;
  }
  if (n <= 0) return -1;  // none cached, or the end: the file threads' read tells which
  bool kept = false;
  try {
    kept = unchanged(pos + static_cast<std::uint64_t>(n) == size_);
  } catch (const std::bad_alloc&) {
  }
  return kept ? n : FAILED;
}

void FileBody::read_next() noexcept {
  std::unique_ptr<char[]> buffer;
  std::uint64_t pos;
  {
    const std::lock_guard lock(mutex_);
    pos = next_read_;
    buffer = std::move(spare_);
  }
  if (!buffer) buffer = spare_blocks().take();
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_BYTES, size_ - pos));
  ssize_t n = -1;
  if (buffer) {
    do {
      n = ::pread(file_.get(), buffer.get(), want, static_cast<off_t>(offset_ + pos));
    } while (n < 0 && errno == EINTR);
  }
  bool kept = false;
  try {
    kept = n > 0 && unchanged(pos + static_cast<std::uint64_t>(n) == size_);
  } catch (const std::bad_alloc&) {
  }
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    reading_ = false;
    if (kept) {
      try {
        ready_.push_back(Block{std::move(buffer), pos, static_cast<std::size_t>(n)});
        next_read_ = pos + static_cast<std::uint64_t>(n);
      } catch (const std::bad_alloc&) {
        kept = false;
      }
    }
    if (!kept) failed_ = true;
    if (abandoned_) return;
    // Where the connection reads the page cache itself, only a connection already waiting
    // for the disk has the next block read ahead for it.
    if ((!reads_cached_ || waiting_) && !read_ahead_locked() && ready_.empty()) failed_ = true;
    wake = waiting_;
    waiting_ = false;
  }
  if (wake && wake_) wake_();
}

bool FileBody::read_ahead_locked() {
  if (!threads_ || reading_ || failed_ || abandoned_ || next_read_ >= size_ ||
      ready_.size() >= BLOCKS_AHEAD)
    return true;
  reading_ = true;
  try {
    threads_->run([self = shared_from_this()] { self->read_next(); });
  } catch (...) {
    reading_ = false;
    return false;
  }
  return true;
}

ssize_t FileBody::copy(std::uint64_t pos, char* buf, std::size_t max,
                       const std::function<bool()>& park) noexcept {
  if (pos >= size_) return END;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!ready_.empty()) {
      Block& block = ready_.front();
      if (pos < block.pos || pos >= block.pos + block.length) return FAILED;
      const auto at = static_cast<std::size_t>(pos - block.pos);
      const std::size_t n = std::min(max, block.length - at);
      std::memcpy(buf, block.data.get() + at, n);
      if (at + n == block.length) {
        spare_ = std::move(block.data);
        ready_.pop_front();
      }
      // Where the page cache is read on this thread, the file threads read only what it did
      // not hold, when asked; elsewhere they keep the next blocks coming. A failure to start
      // shows at the next copy.
      if (!reads_cached_) read_ahead_locked();
      return static_cast<ssize_t>(n);
    }
    if (failed_) return FAILED;
    // Nothing read ahead: what the page cache holds is read here, with no hand-over to a file
    // thread and back, and no copy; the rest is read ahead on the file threads as before.
    if (reads_cached_ && !reading_ && pos == next_read_) {
      reading_ = true;
      lock.unlock();
      const ssize_t n = read_cached(pos, buf, max);
      lock.lock();
      reading_ = false;
      if (n > 0) {
        next_read_ = pos + static_cast<std::uint64_t>(n);
        return n;
      }
      if (n == FAILED) {
        failed_ = true;
        return FAILED;
      }
    }
    if (!threads_) {
      reading_ = true;
      lock.unlock();
      read_next();
      lock.lock();
      continue;
    }
    if (!reading_ && (!read_ahead_locked() || !reading_)) return FAILED;
    if (!park()) return FAILED;
    waiting_ = true;
    return WAIT;
  }
}

}  // namespace file_server
