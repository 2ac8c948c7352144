#include "agent/serve/serve_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace agent {
namespace {

sigset_t serve_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

extern "C" void exit_at_once(int signal) { ::_exit(128 + signal); }

}  // namespace

std::string signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    default: return "signal " + std::to_string(signal);
  }
}

ServeSignals::ServeSignals() {
  const sigset_t set = serve_signal_set();
  if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    throw std::system_error(err, std::generic_category(), "block signals");
  }
  fd_.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_) throw std::system_error(errno, std::generic_category(), "signalfd");
}

ServeSignals::Asked ServeSignals::take_pending() {
  Asked asked;
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return asked;  // EAGAIN: nothing more
    const int signal = static_cast<int>(info.ssi_signo);
    if (stop_) ::_exit(128 + signal);  // a second signal while stopping
    if (signal == SIGHUP) {
      asked.pass = true;
    } else if (signal == SIGUSR1) {
      asked.resync = true;
    } else {
      note_stop(signal);
    }
  }
}

void ServeSignals::note_stop(int signal) {
  stop_ = signal;
  // From here on a signal is no longer waited for: it ends the process where it lands. Only
  // this thread has the signals unblocked, so it is the one that takes them.
  struct sigaction action {};
  action.sa_handler = exit_at_once;
  sigemptyset(&action.sa_mask);
  const sigset_t set = serve_signal_set();
  for (const int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) ::sigaction(s, &action, nullptr);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace agent
