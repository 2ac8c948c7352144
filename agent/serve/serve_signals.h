// SIGTERM, SIGINT, SIGHUP and SIGUSR1 for a serving agent, taken from a signalfd on the main
// thread, so that they never land in the middle of a library call.
#pragma once

#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace agent {

class ServeSignals {
 public:
  // Blocks the four signals in the calling thread and opens a signalfd for them. Must run
  // before any other thread starts, so that every thread inherits the mask and none of them
  // takes a signal. Throws std::system_error when the signalfd cannot be made.
  ServeSignals();
  ServeSignals(const ServeSignals&) = delete;
  ServeSignals& operator=(const ServeSignals&) = delete;

  // The descriptor to wait on.
  int fd() const noexcept { return fd_.get(); }

  // Reads the signals that have arrived, without waiting. The first SIGTERM or SIGINT is
  // remembered as the stop; from then on any of the four signals ends the process at once
  // with status 128 + its number, wherever the main thread is (a stop that hangs must not
  // need SIGKILL). Says whether a SIGHUP asked for a pass and a SIGUSR1 for a resync.
  struct Asked {
    bool pass = false;
    bool resync = false;
  };
  Asked take_pending();

  // SIGTERM or SIGINT, once one has arrived.
  std::optional<int> stop_signal() const noexcept { return stop_; }

 private:
  void note_stop(int signal);

  base::UniqueFd fd_;
  std::optional<int> stop_;
};

// "SIGTERM", "SIGINT", "SIGHUP", "SIGUSR1"; "signal {n}" for any other.
std::string signal_name(int signal);

}  // namespace agent
