/*
 * Finds an IPv4 address of this machine from a helper program's output, from a named interface, or
 * from the route the kernel picks. The first two give nullopt on failure so that a caller can go
 * on to the next; the last falls back to loopback. Running the program is the long path: a pipe is
 * opened, SpawnSetup describes the child, its output is read to the end, its exit is awaited, and
 * only then is the text parsed. One absolute deadline covers both waits.
 */
#include "file_server/address_probes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/ascii.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

extern char** environ;

namespace file_server {

using base::UniqueFd;
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t MAX_OUTPUT = 64 * 1024;  // far beyond a few addresses; the rest is drained
// Rounds up, so 0.4 ms left still waits 1 ms instead of timing out early. A past deadline gives 0,
// since poll takes a negative time-out as no limit.
int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads `fd` until end of file or `deadline`; false on time-out.
bool read_until_eof(int fd, Clock::time_point deadline, std::string& out) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    // The size is tested before appending, so the text can pass the limit by just under one
    // buffer. Reading goes on after that, or a child blocked on a full pipe could not exit.
    if (out.size() < MAX_OUTPUT) out.append(buf, static_cast<std::size_t>(n));
  }
}

// Waits for `pid` until `deadline`; false on time-out (the child is then still unreaped).
bool wait_until(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    // waitpid has no time-out of its own, hence the polling. It comes before the deadline test, so
    // a child that has already ended is reaped even when no time is left.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not our child any more: nothing left to reap
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  // A copy would destroy the same spawn objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Output to `out_fd`, no input, errors discarded; a process group of its own so that a time-out
  // can kill whatever it started too; signal mask and dispositions as for a fresh program.
  bool prepare(int out_fd) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default
    // explicitly.
    sigaddset(&defaults, SIGPIPE);
    // dup2 leaves close-on-exec off on descriptor 1, so the output survives exec although the
    // pipe's own ends do not. Process group 0 means the child's pid becomes its group id, which
    // the kill in tailscale_ip relies on.
    return ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           ::posix_spawn_file_actions_adddup2(&actions_, out_fd, 1) == 0 &&
           ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0 &&
           ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF) == 0 &&
           ::posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
           ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
           ::posix_spawnattr_setsigdefault(&attr_, &defaults) == 0;
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::optional<std::string> ipv4_text(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<std::string> parse_tailscale_output(std::string_view output) {
  std::string_view rest = base::trim_ascii_space(output);
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line = base::trim_ascii_space(rest.substr(0, newline));
    if (line.substr(0, 4) == "100.") return std::string(line);
    // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and repeat the
    // last line forever.
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return std::nullopt;
}

std::optional<std::string> tailscale_ip(const std::string& program,
                                        std::chrono::milliseconds timeout) noexcept {
  const Clock::time_point deadline = Clock::now() + timeout;
  int fds[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile; a stray copy of the
  // write end would hold back end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]), write_end(fds[1]);

  SpawnSetup setup;
  if (!setup.prepare(write_end.get())) return std::nullopt;
  // argv takes pointers to mutable characters, so these copies must live until the spawn call
  // returns.
  std::string arg0 = program, arg1 = "ip", arg2 = "-4";
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv, environ) != 0)
    return std::nullopt;
  write_end.reset();  // so that end of file comes once the child and its children close theirs

  std::string output;
  int status = 0;
  // Output is drained before the exit is awaited, since a child may be unable to exit until its
  // output is read. On either time-out the child is still unreaped, so its pid cannot have been
  // reused when the group is killed.
  if (!read_until_eof(read_end.get(), deadline, output) || !wait_until(pid, deadline, status)) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
  }
  // An address printed by a run that then failed is not used.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !base::is_utf8(output)) return std::nullopt;
  return parse_tailscale_output(output);
}

std::optional<std::string> tailscale_iface_ip(const std::string& name) noexcept {
  struct stat st;
  // The full name is looked up here, before the copy below cuts it to 15 characters.
  if (::stat(("/sys/class/net/" + name).c_str(), &st) != 0) return std::nullopt;
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  ifreq request;
  // Zeroing first keeps the name terminated, since strncpy adds no zero when it fills its limit.
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(sock.get(), SIOCGIFADDR, &request) != 0) return std::nullopt;
  if (request.ifr_addr.sa_family != AF_INET) return std::nullopt;
  sockaddr_in addr;
  std::memcpy(&addr, &request.ifr_addr, sizeof addr);
  return ipv4_text(addr);
}

std::string lan_ip_fallback() noexcept {
  const std::string loopback = "127.0.0.1";
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return loopback;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(80);
  peer.sin_addr.s_addr = htonl(0x08080808);  // 8.8.8.8: only routed, never sent to
  // Connecting a datagram socket makes the kernel choose a route and with it a local address,
  // which getsockname then reads back.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0)
    return loopback;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.sin_family != AF_INET)
    return loopback;
  return ipv4_text(local).value_or(loopback);
}

}  // namespace file_server
