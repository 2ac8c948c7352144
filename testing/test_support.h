// Support for the file server's tests: a tiny HTTP/1.0 client that sends exact bytes to
// 127.0.0.1 and reads everything until the server closes, counts of what the process holds
// (descriptors, threads), temporary directories, and a capture of the console. Loopback only, whatever a base URL says.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/unique_fd.h"
#include "testing/temp_dir.h"

namespace file_server::testing_support {

using base::UniqueFd;

// A hang guard only: a server that never answers fails the test instead of stalling the run.
inline constexpr int IO_GUARD_SECONDS = 30;

// A connected socket to 127.0.0.1:port; `rcvbuf` > 0 shrinks the receive buffer so that a
// transfer stalls on the server's side as soon as the client stops reading.
inline UniqueFd connect_loopback(int port, int rcvbuf = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  if (rcvbuf > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const timeval guard{IO_GUARD_SECONDS, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "connect");
  return fd;
}

// False when the server closed the connection before taking everything (a refusal may);
// throws for any other failure, the hang guard included.
[[nodiscard]] inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return false;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything until the server closes (a reset counts as a close); throws when the hang guard
// fires.
inline std::string read_to_eof(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      return out;
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "recv");
    }
  }
}

// What arrived until the server closed the connection (a reset counts as a close) or `end`
// came, whichever was first; `closed` tells which. A failure to receive ends it unclosed.
struct Received {
  std::string data;
  bool closed = false;
};
inline Received read_until_closed(int fd, std::chrono::steady_clock::time_point end) {
  Received r;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return r;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return r;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno == ECONNRESET) {
      r.closed = true;
      return r;
    } else if (errno != EINTR) {
      return r;
    }
  }
}
inline Received read_until_closed(int fd, std::chrono::milliseconds within) {
  return read_until_closed(fd, std::chrono::steady_clock::now() + within);
}

// Exactly `count` bytes; throws when the connection ends or the hang guard fires first.
inline std::string read_exactly(int fd, std::size_t count) {
  std::string out(count, '\0');
  std::size_t have = 0;
  while (have < count) {
    const ssize_t n = ::recv(fd, out.data() + have, count - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(n == 0 ? ECONNRESET : errno, std::generic_category(), "recv");
    have += static_cast<std::size_t>(n);
  }
  return out;
}

struct Response {
  int status = 0;           // 0: closed without an HTTP answer
  std::string status_line;  // "HTTP/1.0 200 OK"
  std::string head;         // status line and header lines as received
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Anything that is not a complete HTTP head gives the empty Response (status 0).
inline Response parse_response(const std::string& raw) {
  Response r;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return r;
  std::size_t line_end = raw.find("\r\n");
  const std::string status_line = raw.substr(0, line_end);
  if (status_line.size() < 12 || !std::isdigit(static_cast<unsigned char>(status_line[9])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[10])) ||
      !std::isdigit(static_cast<unsigned char>(status_line[11])))
    return r;
  r.status = std::stoi(status_line.substr(9, 3));
  r.status_line = status_line;
  r.head = raw.substr(0, head_end);
  while (line_end < head_end) {
    const std::size_t start = line_end + 2;
    line_end = raw.find("\r\n", start);
    const std::string line = raw.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t value = colon == std::string::npos
                                  ? std::string::npos
                                  : line.find_first_not_of(' ', colon + 1);
    r.headers[name] = value == std::string::npos ? "" : line.substr(value);
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

// One request on a fresh connection, as a browser or player sends it: the exact bytes, then
// everything the server answers until it closes.
inline Response round_trip(int port, std::string_view request) {
  UniqueFd fd = connect_loopback(port);
  // A server that closes before taking the whole request shows as a missing or refusing answer.
  static_cast<void>(send_all(fd.get(), request));
  return parse_response(read_to_eof(fd.get()));
}

inline Response request(int port, const std::string& method, const std::string& target,
                        const std::string& extra_headers = "") {
  return round_trip(port, method + " " + target + " HTTP/1.0\r\n" + extra_headers + "\r\n");
}

inline Response get(int port, const std::string& target) { return request(port, "GET", target); }

// ---- what the process holds, to show nothing is left behind ----

inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}
inline std::size_t open_fds() { return count_entries("/proc/self/fd"); }
inline std::size_t threads() { return count_entries("/proc/self/task"); }

// The count once it has come down to `expected` or after a generous wait: connection threads
// end on their own shortly after their client has gone, and joined threads may take a moment
// to leave /proc.
inline std::size_t settled(const std::function<std::size_t()>& count, std::size_t expected) {
  std::size_t n = count();
  for (int i = 0; i < 1000 && n > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = count();
  }
  return n;
}

// ---- files ----

using ::testing_support::TempDir;

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// ---- the console ----

// Sends what the process writes to standard output and error into a file while alive.
class ConsoleCapture {
 public:
  ConsoleCapture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_[0] = ::dup(1);
    saved_[1] = ::dup(2);
    ::dup2(::fileno(file_), 1);
    ::dup2(::fileno(file_), 2);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  ~ConsoleCapture() {
    restore();
    std::fclose(file_);
  }
  // Everything written so far; the console is restored from here on.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_[0] < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; ++i) {
      ::dup2(saved_[i], i + 1);
      ::close(saved_[i]);
      saved_[i] = -1;
    }
  }
  std::FILE* file_;
  int saved_[2] = {-1, -1};
};

}  // namespace file_server::testing_support
