#include "base/memory.h"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "base/cpus.h"

namespace base {

namespace {

// glibc's malloc_trim releases the free pages inside each arena's free chunks, but trims only
// the main arena's top chunk: the other arenas keep theirs resident until a free of at least
// 64 KB in that very arena. A pass's threads (walk helpers, tag readers) leave the arenas they
// used with up to 1 MB free at the top of each, much of it freed there by other threads after
// they ended: 7 MB of a serving agent's idle RSS at 100,000 tracks on 15 CPUs.
//
// A thread takes an arena at its first allocation: one that no live thread holds while there is
// such an arena, else a new one while fewer than the most allowed exist, else the next of all
// of them in turn. So twice as many threads as there may be arenas, all alive at once, land on
// every one of them; each makes and frees a block large enough to set off its arena's trim.
constexpr std::size_t TRIM_BLOCK = 256 * 1024;  // over 64 KB, under the mmap threshold
// What a trim leaves at the top of an arena unless told otherwise: 128 KB in each of them.
constexpr int DEFAULT_TOP_PAD = 128 * 1024;

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned trimmed = 0;
  bool open = false;
};

void* trim_own_arena(void* arg) {
  auto& gate = *static_cast<Gate*>(arg);
  // One at a time: glibc hands out the next arena in turn without a lock, and threads that
  // ask at the same moment would all get the same one.
  std::unique_lock lock(gate.mutex);
  // Through a volatile, or the compiler drops the pair of calls as doing nothing.
  void* volatile block = std::malloc(TRIM_BLOCK);
  std::free(block);
  ++gate.trimmed;
  gate.changed.notify_all();
  gate.changed.wait(lock, [&] { return gate.open; });
  return nullptr;
}

void trim_arena_tops() {
  // A serving agent allows itself one arena per CPU, the main one among them.
  const unsigned wanted = 2 * usable_cpus() + 2;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  pthread_attr_setstacksize(&attr, 256 * 1024);
  Gate gate;
  std::vector<pthread_t> threads;
  try {
    threads.resize(wanted);
  } catch (const std::bad_alloc&) {  // malloc_trim alone, then
    pthread_attr_destroy(&attr);
    return;
  }
  ::mallopt(M_TOP_PAD, 0);
  unsigned started = 0;
  while (started < wanted && pthread_create(&threads[started], &attr, trim_own_arena, &gate) == 0) {
    ++started;
  }
  pthread_attr_destroy(&attr);
  {
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.trimmed == started; });
    gate.open = true;
  }
  gate.changed.notify_all();
  for (unsigned i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
  ::mallopt(M_TOP_PAD, DEFAULT_TOP_PAD);  // room to grow by during the next pass, as before
}

}  // namespace

void give_back_free_memory() {
  trim_arena_tops();
  // Then the free chunks: among them the blocks of threads that shared an arena and were not
  // next to its top when they were freed.
  ::malloc_trim(0);
}

}  // namespace base
