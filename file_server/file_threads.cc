#include "file_server/file_threads.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

namespace file_server {
namespace {

// A job opens, reads or lists one file or folder; the rest of the default 8 MiB is waste
// multiplied by every thread that may be stalled at once.
constexpr std::size_t FILE_THREAD_STACK_BYTES = 256 * 1024;

}  // namespace

// Owned jointly by the pool and each of its threads, so that a thread stalled in a call when
// the pool goes still has it when the call returns.
struct FileThreads::Shared {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;            // a job ended
  unsigned running = 0;                    // jobs begun and not ended; guarded by mutex
  std::deque<std::function<void()>> jobs;  // guarded by mutex
  unsigned threads = 0;                    // guarded by mutex
  unsigned idle = 0;                       // waiting for a job; guarded by mutex
  bool closing = false;                    // guarded by mutex
  unsigned core = 0;
  unsigned most = 0;
  std::chrono::milliseconds idle_end{0};
  int start_error = 0;  // of the last thread the system refused; guarded by mutex
};

FileThreads::FileThreads(unsigned core, unsigned most, std::chrono::milliseconds idle_end)
    : shared_(std::make_shared<Shared>()) {
  shared_->most = most == 0 ? 1 : most;
  shared_->core = core < shared_->most ? core : shared_->most;
  shared_->idle_end = idle_end;
  const std::lock_guard lock(shared_->mutex);
  while (shared_->threads < shared_->core && start_thread_locked()) {
  }
}

bool FileThreads::start_thread_locked() {
  auto start = std::make_unique<std::shared_ptr<Shared>>(shared_);
  pthread_attr_t attr;
  int err = ::pthread_attr_init(&attr);
  if (err == 0) {
    ::pthread_attr_setstacksize(&attr, FILE_THREAD_STACK_BYTES);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    err = ::pthread_create(&thread, &attr, &FileThreads::thread_main, start.get());
    ::pthread_attr_destroy(&attr);
  }
  if (err != 0) {
    shared_->start_error = err;
    return false;
  }
  start.release();  // the thread's own
  ++shared_->threads;
  return true;
}

FileThreads::~FileThreads() {
  std::deque<std::function<void()>> dropped;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    dropped.swap(shared_->jobs);
  }
  shared_->work.notify_all();
  // `dropped` is destroyed here, outside the lock: a job's captures may own anything.
}

bool FileThreads::wait_until_idle(std::chrono::milliseconds most) noexcept {
  std::unique_lock lock(shared_->mutex);
  return shared_->done.wait_for(lock, most, [this] {
    return shared_->running == 0 && shared_->jobs.empty();
  });
}

unsigned FileThreads::threads() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

void FileThreads::run(std::function<void()> job) {
  std::unique_lock lock(shared_->mutex);
  shared_->jobs.push_back(std::move(job));
  if (shared_->jobs.size() <= shared_->idle) {
    lock.unlock();
    shared_->work.notify_one();
    return;
  }
  if (shared_->threads >= shared_->most) return;  // the first thread free takes it
  if (start_thread_locked() || shared_->threads > 0) return;  // else one running takes it
  const int err = shared_->start_error;
  std::function<void()> dropped = std::move(shared_->jobs.back());
  shared_->jobs.pop_back();
  lock.unlock();
  throw std::system_error(err, std::generic_category(), "cannot start a file thread");
}

void* FileThreads::thread_main(void* arg) {
  const std::shared_ptr<Shared> shared =
      std::move(*std::unique_ptr<std::shared_ptr<Shared>>(static_cast<std::shared_ptr<Shared>*>(arg)));
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->jobs.empty()) {
      if (shared->closing) break;
      const auto has_work = [&] { return !shared->jobs.empty() || shared->closing; };
      ++shared->idle;
      bool woken = true;
      if (shared->threads > shared->core)
        woken = shared->work.wait_for(lock, shared->idle_end, has_work);
      else
        shared->work.wait(lock, has_work);  // no wake-up while the server is idle
      --shared->idle;
      if (!woken) break;
      continue;
    }
    std::function<void()> job = std::move(shared->jobs.front());
    shared->jobs.pop_front();
    ++shared->running;
    lock.unlock();
    job();
    job = nullptr;  // what it owns goes now, not when the next job comes
    lock.lock();
    --shared->running;
    shared->done.notify_all();
  }
  --shared->threads;
  return nullptr;
}

}  // namespace file_server
