// Loopback benchmark of the file server: large-file throughput and small-file request rate,
// each printed beside a baseline measured in the same run (a bare accept/read/sendfile loop
// with no HTTP parsing, access check or threads per connection: the floor of the machine).
// Traffic goes to 127.0.0.1 only; every loop is bounded.
//   file_server_bench [big_MiB=64] [rounds=5] [small_requests=2000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/loopback.h"
#include "file_server/local_file_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One GET; returns the bytes received (headers and body) until the server closes.
std::size_t fetch(int port, const std::string& target) {
  const int fd = connect_loopback(port);
  // HTTP/1.0 with no keep-alive header: the answer ends where the server closes, which is what the
  // receive loop waits for, so no Content-Length is parsed.
  const std::string req = "GET " + target + " HTTP/1.0\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
    throw std::runtime_error("send failed");
  static thread_local char buf[1 << 16];
  std::size_t total = 0;
  // Zero (the peer closed) and a negative result (an error) both end the loop, so the total is
  // what had arrived by then.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

// The baseline: answers each connection in turn with a fixed header and the file by sendfile.
class BareServer {
 public:
  // The port is left at 0, so the kernel picks a free one at bind and getsockname reads it back
  // for port().
  explicit BareServer(std::string dir) : dir_(std::move(dir)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, SOMAXCONN) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("baseline listen failed");
    port_ = ntohs(addr.sin_port);
    // Started last: serve() uses listen_fd_ and dir_ at once, and a throw above must not leave a
    // running thread behind, whose destruction would terminate the program.
    thread_ = std::thread([this] { serve(); });
  }
  ~BareServer() {
    // The flag is set before the waking connection is made. serve() accepts it, receives nothing,
    // closes it, then finds the flag set and returns; in the other order it could go back to a
    // blocking accept and join() would hang. The listener closes after the join, when no thread
    // uses it.
    stop_ = true;
    ::close(connect_loopback(port_));  // wakes accept
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char req[4096];
      const ssize_t n = ::recv(c, req, sizeof req - 1, 0);
      if (n > 4) {
        req[n] = '\0';
        // Skips the four bytes of "GET " and stops at the first space or '?'; the terminator just
        // written bounds the scan. "GET /small.mp3?key HTTP/1.0" opens dir_ + "/small.mp3", so the
        // auth query that main adds is ignored here.
        const std::string path = dir_ + std::string(req + 4, std::strcspn(req + 4, " ?"));
        const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (f >= 0 && ::fstat(f, &st) == 0) {
          const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " +
                                   std::to_string(st.st_size) + "\r\n\r\n";
          ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
          off_t off = 0;
          // sendfile may send less than asked and advances off by what it sent, so the loop asks
          // for the remainder; zero or an error abandons the file.
          while (off < st.st_size && ::sendfile(c, f, &off, static_cast<std::size_t>(st.st_size - off)) > 0) {
          }
        }
        if (f >= 0) ::close(f);
      }
      ::close(c);
    }
  }
  std::string dir_;
  int listen_fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double seconds(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t big_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int small_requests = argc > 3 ? std::atoi(argv[3]) : 2000;

  char tmpl[] = "/tmp/file_server_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  {
    // The inner scope destroys the stream, which flushes and closes the file before either server
    // reads it.
    std::ofstream big(dir + "/big.flac", std::ios::binary);
    const std::string chunk(1 << 20, 'x');
    for (std::size_t i = 0; i < big_mib; ++i) big << chunk;
    std::ofstream(dir + "/small.mp3", std::ios::binary) << std::string(1024, 's');
  }

  file_server::LocalFileServer server(dir, 0, "http://127.0.0.1", "bench");
  server.start();
  const std::string q = "?" + server.auth_query();
  BareServer bare(dir);

  // Runs the same fetches against each server, one after the other, and prints both rates. unit is
  // the work in one fetch: five fetches of 64 MiB in 2 s give 64 * 5 / 2 = 160 MiB/s. The ratio
  // divides baseline time by file server time, so 0.50 means the file server ran at half the
  // baseline's rate.
  const auto run_pair = [&](const char* what, const std::string& path, int count, double unit,
                            const char* unit_name) {
    std::size_t got = 0;
    const double ours = seconds([&] {
      for (int i = 0; i < count; ++i) got += fetch(server.port(), path + q);
    });
    const double base = seconds([&] {
      for (int i = 0; i < count; ++i) got += fetch(bare.port(), path + q);
    });
    std::printf("%-26s file server %9.1f %s   baseline (bare sendfile loop) %9.1f %s   ratio %.2f\n",
                what, unit * count / ours, unit_name, unit * count / base, unit_name,
                base / ours);
    return got;
  };
  std::printf("loopback 127.0.0.1, %zu MiB file x %d, %d small requests\n", big_mib, rounds,
              small_requests);
  run_pair("large file throughput", "/big.flac", rounds, static_cast<double>(big_mib),
           "MiB/s");
  run_pair("1 KiB file requests", "/small.mp3", small_requests, 1.0, "req/s");
  server.stop();
  fs::remove_all(dir);
  return 0;
}
