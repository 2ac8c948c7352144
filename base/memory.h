// Giving the memory of a finished piece of work back to the system, for a process that lives on
// and sits idle between pieces of work.
#pragma once

namespace base {

// Returns to the system what the allocator holds free: in the main heap, and at the top of the
// heap of every other arena, which malloc_trim alone leaves resident. Starts and joins short
// threads, two per CPU; call it while no other thread allocates much.
void give_back_free_memory();

}  // namespace base
