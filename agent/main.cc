#include <cstdlib>

#include "agent/command_line.h"
#include "agent/thin_agent.h"

int main(int argc, char** argv) {
  if (const auto status = agent::answer_command_line(argc, argv)) return *status;
  // Connection threads may still be sending: end without destroying statics under them.
  const bool resync = agent::command_of(argc, argv) == agent::Command::Resync;
  std::_Exit(agent::run_reporting_failure({}, resync));
}
