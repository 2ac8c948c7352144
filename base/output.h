// Progress lines on standard output. Flushed line by line: the agent usually runs under a
// scheduler that captures its output, and a line must show before a long wait.
#pragma once

#include <cstdio>
#include <string_view>

namespace base {

inline void out_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace base
