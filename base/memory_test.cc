#include "base/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cpus.h"

namespace base {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool GLIBC_MALLOC = false;  // the sanitizer's allocator stands in for glibc's
#else
constexpr bool GLIBC_MALLOC = true;
#endif

// What a pass leaves: threads that each filled an arena of their own with small blocks, all
// freed by another thread after they ended.
void leave_arenas_full(unsigned threads) {
  std::mutex mutex;
  std::vector<char*> blocks;
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<char*> mine;
      for (int i = 0; i < 20000; ++i) {
        mine.push_back(static_cast<char*>(std::malloc(64 + i % 256)));
        std::memset(mine.back(), 1, 64);
      }
      const std::lock_guard lock(mutex);
      blocks.insert(blocks.end(), mine.begin(), mine.end());
    });
  }
  for (auto& w : workers) w.join();
  for (char* b : blocks) std::free(b);
}

TEST(GiveBackFreeMemory, ReleasesWhatThreadsLeftAtTheTopOfTheirArenas) {
  if (!GLIBC_MALLOC) GTEST_SKIP() << "glibc's allocator is not the one in use";
  if (usable_cpus() < 2) GTEST_SKIP() << "one CPU: one arena, which malloc_trim trims alone";
  // As a serving agent sets it up.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_ARENA_MAX, static_cast<int>(usable_cpus()));
  const unsigned threads = std::min(usable_cpus(), 8u);
  for (int round = 0; round < 2; ++round) {  // and again, with the arenas it trimmed
    leave_arenas_full(threads);
    ::malloc_trim(0);
    const std::size_t trimmed_alone = ::mallinfo2().arena;
    give_back_free_memory();
    const std::size_t given_back = ::mallinfo2().arena;
    // 20,000 blocks of 64-320 bytes: some 3 MB an arena, which malloc_trim leaves.
    EXPECT_GT(trimmed_alone, threads * std::size_t{1 << 20}) << "round " << round;
    EXPECT_LT(given_back, trimmed_alone / 4) << "round " << round;
  }
}

TEST(GiveBackFreeMemory, LeavesLiveBlocksAndTheAllocatorWorking) {
  std::vector<std::vector<char>> live;
  for (int i = 0; i < 100; ++i) live.emplace_back(1000 + i, static_cast<char>(i));
  give_back_free_memory();
  give_back_free_memory();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(live[i].size(), 1000u + i);
    EXPECT_EQ(live[i].back(), static_cast<char>(i));
  }
  std::vector<char*> more;
  for (int i = 0; i < 1000; ++i) more.push_back(static_cast<char*>(std::malloc(300 * 1024)));
  for (char* m : more) {
    ASSERT_NE(m, nullptr);
    std::free(m);
  }
}

}  // namespace
}  // namespace base
