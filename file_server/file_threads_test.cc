// The file threads: a job that blocks holds only its own thread, up to the bound; past it,
// jobs wait for the first thread free; and the pool never waits for a blocked job to go.
#include "file_server/file_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace file_server {
namespace {

using namespace std::chrono_literals;

// A gate jobs wait at until the test opens it, as a stalled file system holds its callers.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // True once `n` jobs wait at the gate, within `most`.
  bool waiting(int n, std::chrono::milliseconds most) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, most, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// Waits for `done` to reach `n`, within `most`.
bool reaches(const std::atomic<int>& done, int n, std::chrono::milliseconds most) {
  const auto end = std::chrono::steady_clock::now() + most;
  while (done.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(FileThreadsTest, StalledJobsHoldOnlyTheirOwnThreadsUpToTheBound) {
  constexpr unsigned CORE = 2, MOST = 8;
  auto gate = std::make_shared<Gate>();
  std::atomic<int> done{0};
  {
    FileThreads threads(CORE, MOST);
    // More stalled jobs than the core: each gets a thread of its own, up to the bound.
    for (unsigned i = 0; i < MOST - 1; ++i) threads.run([gate, &done] { gate->wait(); ++done; });
    ASSERT_TRUE(gate->waiting(MOST - 1, 10s));
    // One thread is left: a job that does not stall is done at once.
    threads.run([&done] { done += 100; });
    ASSERT_TRUE(reaches(done, 100, 10s));
    EXPECT_EQ(threads.threads(), MOST);
    // At the bound, a job waits for the first thread free; none is lost.
    threads.run([gate, &done] { gate->wait(); ++done; });
    ASSERT_TRUE(gate->waiting(MOST, 10s));
    threads.run([&done] { done += 100; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(done.load(), 100) << "a job ran on a thread beyond the bound";
    EXPECT_EQ(threads.threads(), MOST);
    EXPECT_FALSE(threads.wait_until_idle(50ms));
    gate->open();
    ASSERT_TRUE(threads.wait_until_idle(10s));
    EXPECT_EQ(done.load(), 200 + static_cast<int>(MOST));
  }
}

// The pool goes while a job is still stalled: that job finishes later, with what it owns.
TEST(FileThreadsTest, GoingNeverWaitsForAStalledJob) {
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    FileThreads threads(1, 4);
    threads.run([gate, finished] {
      gate->wait();
      *finished = true;
    });
    ASSERT_TRUE(gate->waiting(1, 10s));
  }  // gone, with the job still at the gate
  EXPECT_FALSE(*finished);
  gate->open();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!*finished && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*finished);
}

}  // namespace
}  // namespace file_server
