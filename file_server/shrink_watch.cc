#include "file_server/shrink_watch.h"

#include <sys/socket.h>
#include <sys/stat.h>

namespace file_server {

ShrinkWatch::ShrinkWatch(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this] { run(); }) {}

ShrinkWatch::~ShrinkWatch() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ShrinkWatch::watch(const void* key, int socket, UniqueFd file, std::uint64_t answer_end) {
  bool asleep;
  {
    const std::lock_guard lock(mutex_);
    asleep = asleep_;
    entries_.insert_or_assign(key, Entry{socket, std::move(file), answer_end});
  }
  // Only from the untimed sleep: woken in its timed wait, the thread would look at every file
  // early, and a busy server would wake it for every answer that starts while none is open.
  if (asleep) wake_.notify_one();
}

void ShrinkWatch::unwatch(const void* key) noexcept {
  decltype(entries_)::node_type entry;  // closed after the lock is released
  const std::lock_guard lock(mutex_);
  entry = entries_.extract(key);
}

void ShrinkWatch::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (entries_.empty()) {
      asleep_ = true;
      wake_.wait(lock);
      asleep_ = false;
      continue;
    }
    wake_.wait_for(lock, interval_);
    // Under the lock: a socket is closed only after its unwatch, so it is still this
    // connection's when it is shut down.
    for (auto it = entries_.begin(); it != entries_.end();) {
      struct stat st;
      if (::fstat(it->second.file.get(), &st) == 0 &&
          static_cast<std::uint64_t>(st.st_size) < it->second.answer_end) {
        ::shutdown(it->second.socket, SHUT_RDWR);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace file_server
