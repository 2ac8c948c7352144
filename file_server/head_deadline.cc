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
  bool sooner;
  {
    const std::lock_guard lock(mutex_);
    const Clock::time_point deadline = Clock::now() + limit_;
    sooner = deadline < waking_at_;
    due_.push_back({key, socket, deadline});
    try {
      entries_.insert_or_assign(key, std::prev(due_.end()));
    } catch (...) {
      due_.pop_back();
      throw;
    }
  }
  // Every deadline is later than those before it, so the thread needs waking only when it
  // waits without a time, not when it waits for one due before this: a connection accepted
  // costs no wake-up of another thread while the one before it is still within its limit.
  if (sooner) wake_.notify_one();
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
      waking_at_ = Clock::time_point::max();
      wake_.wait(lock);
      continue;
    }
    const Clock::time_point next = due_.front().deadline;
    if (Clock::now() < next) {
      waking_at_ = next;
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
