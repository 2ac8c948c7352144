// Threads that make the file-system calls of the server's answers, so that a call that stalls
// (a disk spinning up, a network share that dropped off, a FUSE file system that hangs) holds
// only its own thread, never one that other connections need. A few threads wait from the
// start; more are made when every one is busy, up to a bound, and those end after a while
// without work.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace file_server {

class FileThreads {
 public:
  // `core` threads at once (fewer if the system refuses them: the rest come when needed), at
  // most `most`; one beyond `core` idle for `idle_end` ends.
  FileThreads(unsigned core, unsigned most,
              std::chrono::milliseconds idle_end = std::chrono::seconds(2));
  // Drops the jobs no thread has begun and lets idle threads end. Never waits for a thread
  // busy in a job: that one ends when its call returns, and everything its job uses must be
  // owned by the job.
  ~FileThreads();
  FileThreads(const FileThreads&) = delete;
  FileThreads& operator=(const FileThreads&) = delete;

  // Runs `job` on a file thread: an idle one, else a new one while fewer than the bound run,
  // else the first to become free. `job` must not throw. Throws std::bad_alloc, or
  // std::system_error when no thread runs and none can be made (the job is then dropped).
  void run(std::function<void()> job);

  // Waits until no job is queued or running, for at most `most`; false when that time ran out
  // (a job is stalled in a call). Never throws.
  bool wait_until_idle(std::chrono::milliseconds most) noexcept;

  // Threads running now, busy or idle.
  unsigned threads() const;

 private:
  struct Shared;
  bool start_thread_locked();  // under the shared mutex; false when the system refused
  static void* thread_main(void* shared);  // takes a heap std::shared_ptr<Shared>
  std::shared_ptr<Shared> shared_;
};

}  // namespace file_server
