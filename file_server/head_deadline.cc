#include "file_server/head_deadline.h"

#include <sys/socket.h>

namespace file_server {

HeadDeadline::HeadDeadline(std::chrono::milliseconds limit)
    : limit_(limit), thread_([this] { run(); }) {}

HeadDeadline::~HeadDeadline() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void HeadDeadline::start(const void* key, int socket) {
  bool first;
  {
    const std::lock_guard lock(mutex_);
    first = due_.empty();
    due_.push_back({key, socket, Clock::now() + limit_});
    try {
      entries_.insert_or_assign(key, std::prev(due_.end()));
    } catch (...) {
      due_.pop_back();
      throw;
    }
  }
  // A later entry never comes due before the front: only an empty list leaves the thread
  // waiting without a time.
  if (first) wake_.notify_one();
}

void HeadDeadline::met(const void* key) noexcept {
  const std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  due_.erase(it->second);
  entries_.erase(it);
}

void HeadDeadline::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const Clock::time_point next = due_.front().deadline;
    if (Clock::now() < next) {
      wake_.wait_until(lock, next);
      continue;
    }
    // Under the lock: a socket is closed only after its met(), so it is still this
    // connection's. Shutting a socket down never waits.
    while (!due_.empty() && due_.front().deadline <= Clock::now()) {
      ::shutdown(due_.front().socket, SHUT_RDWR);
      entries_.erase(due_.front().key);
      due_.pop_front();
    }
  }
}

}  // namespace file_server
