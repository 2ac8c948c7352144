// A service manager's end of the notify protocol, for tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace testing_support {

// A service manager's notify socket: a datagram socket bound in a temporary folder, named by
// NOTIFY_SOCKET for this process, or passed on to an agent run as its NOTIFY_SOCKET.
class FakeNotifySocket {
 public:
  FakeNotifySocket() {
    path_ = (dir_.path() / "notify").string();
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot bind " + path_);
    }
  }
  ~FakeNotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }
  const std::string& path() const { return path_; }
  void name_it_for_this_process() const { ::setenv("NOTIFY_SOCKET", path_.c_str(), 1); }

  // The next datagram, or nullopt when none comes within `wait_ms`.
  std::optional<std::string> receive(int wait_ms = 5000) const {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }
  std::vector<std::string> everything_pending() const {
    std::vector<std::string> all;
    while (auto m = receive(0)) all.push_back(*m);
    return all;
  }

 private:
  testing_support::TempDir dir_{"thin_agent_notify"};
  std::string path_;
  base::UniqueFd fd_;
};

}  // namespace testing_support
