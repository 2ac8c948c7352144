// Ends connections whose request head has not arrived in time, counted from accept. The idle
// time-out alone lets a client that sends a byte now and then hold its connection for ever;
// this deadline is for the whole head, however it trickles in. Shutting the socket down makes
// the connection's next look at it see the end, which closes it like a client hang-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace file_server {

class HeadDeadline {
 public:
  explicit HeadDeadline(std::chrono::milliseconds limit);
  ~HeadDeadline();
  HeadDeadline(const HeadDeadline&) = delete;
  HeadDeadline& operator=(const HeadDeadline&) = delete;

  // From now, `socket` is shut down for both directions unless met(key) comes within the
  // limit. The caller keeps `socket` open until met(key) has returned. Throws std::bad_alloc.
  void start(const void* key, int socket);
  // The head arrived, or the connection ends: nothing more happens to its socket. Nothing when
  // `key` is not waited for. Never throws.
  void met(const void* key) noexcept;

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    const void* key;
    int socket;
    Clock::time_point deadline;
  };
  void run();

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  // Every deadline is the same time after its start, so the order of starts is the order of
  // deadlines: the list's front is always the next one due.
  std::list<Entry> due_;                                                 // guarded by mutex_
  std::unordered_map<const void*, std::list<Entry>::iterator> entries_;  // guarded by mutex_
  bool stopping_ = false;                                                // guarded by mutex_
  // When the thread wakes by itself next: the deadline it waits for, or max() when it waits
  // without one (or has not begun to wait). Guarded by mutex_.
  Clock::time_point waking_at_ = Clock::time_point::max();
  std::thread thread_;
};

}  // namespace file_server
