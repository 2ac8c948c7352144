#include <cstdlib>

#include "agent/thin_agent.h"

int main() {
  // Connection threads may still be sending: end without destroying statics under them.
  std::_Exit(agent::run_reporting_failure());
}
