// Work cut into shares that run at once: what a large library's one-thread steps (counting a
// submission's bytes, reading a record cache, filling records from it) are made of.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cpus.h"

namespace base {

// How many shares `items` make: one per CPU, at most `most`, none smaller than `min_share`
// (below that a thread costs more than it saves), and at least one.
inline std::size_t shares_for(std::size_t items, std::size_t min_share,
                              std::size_t most = static_cast<std::size_t>(-1)) {
  return std::min<std::size_t>({usable_cpus(), most, std::max<std::size_t>(1, items / min_share)});
}

// Runs `work(k)` for every k in [0, shares): share 0 on the calling thread, the others on
// threads of their own (on the calling thread too when no thread is to be had). Once they are
// all done, what the lowest-numbered failing share threw is thrown: with consecutive shares,
// what doing them one after the other would have thrown first.
template <class Work>
void in_shares(std::size_t shares, const Work& work) {
  std::vector<std::exception_ptr> failures(shares);
  const auto run = [&](std::size_t k) {
    try {
      work(k);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(shares > 0 ? shares - 1 : 0);
    for (std::size_t k = 1; k < shares; ++k) {
      try {
        helpers.emplace_back(run, k);
      } catch (const std::system_error&) {
        run(k);
      }
    }
    if (shares > 0) run(0);
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace base
