// How many threads can run at once: what sizes the walk's helpers, the tag-reading pool and the
// file server's pool.
#pragma once

namespace base {

// The CPUs this process may run on (sched_getaffinity, so `taskset -c 0` gives one); the
// machine's count when that cannot be asked; never 0.
unsigned usable_cpus();

}  // namespace base
