#include <cstdio>
#include <cstdlib>
#include <exception>

#include "agent/thin_agent.h"

int main() {
  int status = 1;
  try {
    status = agent::run();
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "thin_agent: %s\n", e.what());
  }
  // Connection threads may still be sending: end without destroying statics under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
