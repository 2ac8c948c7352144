// Progress lines on standard output, and warnings and failures on standard error. Flushed line
// by line: the agent usually runs under a scheduler that captures its output, and a line must
// show before a long wait.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace base {

inline void out_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// "thin_agent: {text}" on standard error, in one write so that it never interleaves with
// another writer's line. Standard output is flushed first: where both go to one place, the
// line follows everything printed before it.
inline void err_line(std::string_view text) {
  std::fflush(stdout);
  std::string line = "thin_agent: ";
  line.append(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace base
