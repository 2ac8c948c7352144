/*
 * Checks the names given to signal numbers; no signal is raised or blocked. SIGUSR2's expected
 * text is built from the constant, because its number differs between platforms.
 */
#include "agent/serve/serve_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace agent {
namespace {

TEST(SignalName, NamesTheFourSignalsAndNumbersAnyOther) {
  const struct {
    int signal;
    std::string name;
  } cases[] = {
      {SIGTERM, "SIGTERM"},
      {SIGINT, "SIGINT"},
      {SIGHUP, "SIGHUP"},
      {SIGUSR1, "SIGUSR1"},
      {SIGUSR2, "signal " + std::to_string(SIGUSR2)},
      {0, "signal 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(signal_name(c.signal), c.name) << c.signal;
}

}  // namespace
}  // namespace agent
