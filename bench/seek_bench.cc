// A player seeking through a long track over a link with latency: the same eleven ranged
// requests, once on a new connection each ("Connection: close") and once on one connection kept
// open, through a proxy on 127.0.0.1 that holds every chunk back for a fixed time in each
// direction, as a tailnet's round trip would, and a new connection's first request for the
// round trip of its handshake.
//
// Two links: latency alone, and latency with TCP's slow start. The proxy's own connections run
// over loopback, where a congestion window opens at once; over a real link a new connection's
// sender starts with ten segments in flight and doubles that each round trip, so a fresh
// connection needs several round trips for a 256 KiB answer that one kept open sends in one.
// Prints, for each link, both times (median of the rounds) and their ratio.
//   seek_bench [delay_ms=25] [rounds=5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback.h"
#include "file_server/local_file_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t TRACK_BYTES = 71ull << 20;  // a long FLAC
constexpr std::size_t READ_BYTES = 256 << 10;       // what a player reads after each seek

int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port = ntohs(addr.sin_port);
  return fd;
}

// Without Nagle's wait, as players ask for their ranges.
int connect_player(int port) {
  const int fd = connect_loopback(port);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// How much a link's sender may have in flight: unbounded (latency alone), or TCP's slow
// start, ten segments of a 1500-byte path at first, twice as many for each round trip in which
// the window was filled. The window is never restarted after idle: the sequence's gaps are one
// round trip, shorter than any retransmission time-out.
struct Window {
  bool slow_start = false;
  std::chrono::milliseconds round_trip{0};
  std::size_t bytes = 10 * 1448;
  Clock::time_point flight_start{};
  std::size_t flight_used = 0;
  bool started = false;

  // Splits `n` bytes that reached the sender at `now` into the pieces the window lets go, each
  // with the time it leaves.
  std::vector<std::pair<Clock::time_point, std::size_t>> depart(Clock::time_point now,
                                                                 std::size_t n) {
    if (!slow_start) return {{now, n}};
    std::vector<std::pair<Clock::time_point, std::size_t>> pieces;
    while (n > 0) {
      if (!started) {
        started = true;
        flight_start = now;
      } else if (now >= flight_start + round_trip) {  // the last flight's acks are back
        if (flight_used == bytes) bytes *= 2;
        flight_start = now;
        flight_used = 0;
      } else if (flight_used == bytes) {  // wait for them
        bytes *= 2;
        flight_start += round_trip;
        flight_used = 0;
      }
      const std::size_t take = std::min(n, bytes - flight_used);
      pieces.emplace_back(std::max(now, flight_start), take);
      flight_used += take;
      n -= take;
    }
    return pieces;
  }
};

// Copies `from` to `to`, each chunk sent `delay` after it left the sender, however many are on
// the way (a link's latency, not a limit on its rate), the first also `handshake` later still;
// ends at either's end.
void pump(int from, int to, std::chrono::milliseconds delay, std::chrono::milliseconds handshake,
          bool slow_start) {
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Chunk> queue;
  bool ended = false;
  Window window;
  window.slow_start = slow_start;
  window.round_trip = 2 * delay;
  std::thread sender([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      arrived.wait(lock, [&] { return ended || !queue.empty(); });
      if (queue.empty()) break;
      Chunk chunk = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(chunk.due);
      const bool sent = ::send(to, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(chunk.bytes.size());
      lock.lock();
      if (!sent) break;
    }
    ::shutdown(to, SHUT_WR);
  });
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    const std::lock_guard lock(mutex);
    if (n <= 0) {
      ended = true;
      arrived.notify_one();
      break;
    }
    std::size_t at = 0;
    for (const auto& [leaves, size] : window.depart(Clock::now(), static_cast<std::size_t>(n))) {
      queue.push_back({leaves + delay + handshake, std::string(buf.data() + at, size)});
      at += size;
    }
    handshake = std::chrono::milliseconds(0);
    arrived.notify_one();
  }
  sender.join();
  ::shutdown(from, SHUT_RD);
}

// Accepts connections on its own port and joins each to the server's through two delayed pumps.
class DelayProxy {
 public:
  DelayProxy(int upstream_port, std::chrono::milliseconds delay, bool slow_start)
      : listener_(listen_loopback(port_)), upstream_(upstream_port), delay_(delay),
        slow_start_(slow_start) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~DelayProxy() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void accept_loop() {
    std::vector<std::thread> pumps;
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      const int server = connect_player(upstream_);
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      pumps.emplace_back([=, this] {
        // Only the answers are large enough for the window to matter.
        std::thread back(pump, server, client, delay_, std::chrono::milliseconds(0), slow_start_);
        // The client's connect returned at once, here: its request waits the round trip a
        // TCP handshake over the link would have taken before it could be sent.
        pump(client, server, delay_, 2 * delay_, false);
        back.join();
        ::close(client);
        ::close(server);
      });
    }
    for (std::thread& t : pumps) t.join();
  }
  int port_ = 0;
  int listener_;
  int upstream_;
  std::chrono::milliseconds delay_;
  bool slow_start_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Reads one answer: the head, then Content-Length bytes.
void read_answer(int fd) {
  std::string head;
  char c;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) throw std::runtime_error("the answer ended early");
    head += c;
  }
  if (head.compare(9, 3, "206") != 0) throw std::runtime_error("not a 206: " + head);
  const std::size_t at = head.find("Content-Length: ");
  std::size_t left = std::stoull(head.substr(at + 16));
  std::vector<char> buf(1 << 16);
  while (left > 0) {
    const ssize_t n = ::recv(fd, buf.data(), std::min(left, buf.size()), 0);
    if (n <= 0) throw std::runtime_error("the body ended early");
    left -= static_cast<std::size_t>(n);
  }
}

// The seeks: the start, 90 % (where the player was asked to start), then back and forth.
std::vector<std::uint64_t> seek_points() {
  std::vector<std::uint64_t> points = {0, TRACK_BYTES * 9 / 10};
  std::mt19937_64 rng(11);
  while (points.size() < 11) points.push_back(rng() % (TRACK_BYTES - READ_BYTES));
  return points;
}

double play(int port, const std::string& target, bool keep_open) {
  const auto start = Clock::now();
  int fd = keep_open ? connect_player(port) : -1;
  for (const std::uint64_t first : seek_points()) {
    if (!keep_open) fd = connect_player(port);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\nRange: bytes=" +
                                std::to_string(first) + "-" +
                                std::to_string(first + READ_BYTES - 1) + "\r\n" +
                                (keep_open ? "" : "Connection: close\r\n") + "\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send failed");
    read_answer(fd);
    if (!keep_open) ::close(fd);
  }
  if (keep_open) ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const auto delay = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 25);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path dir = fs::temp_directory_path() / ("seek_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "track.flac", std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937 rng(3);
    for (char& b : block) b = static_cast<char>(rng());
    for (std::uint64_t i = 0; i < TRACK_BYTES / block.size(); ++i) out.write(block.data(), block.size());
  }
  int status = 0;
  try {
    file_server::ServerOptions options;
    options.bind_address = "127.0.0.1";
    options.byte_ranges = file_server::ByteRanges::On;
    file_server::LocalFileServer server(dir.string(), 0, std::string("http://127.0.0.1"),
                                        std::string("seek-bench"), options);
    server.start();
    const std::string target = "/track.flac?" + server.auth_query();
    for (const bool slow_start : {false, true}) {
      DelayProxy proxy(server.port(), delay, slow_start);
      std::vector<double> closing, open;
      for (int i = 0; i < rounds; ++i) {
        closing.push_back(play(proxy.port(), target, false));
        open.push_back(play(proxy.port(), target, true));
      }
      const double c = median(closing), o = median(open);
      std::printf("link=%s seeks=11 delay_ms=%lld closing_s=%.3f open_s=%.3f ratio=%.2f\n",
                  slow_start ? "slow-start" : "latency", static_cast<long long>(delay.count()), c,
                  o, o / c);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "seek_bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(dir);
  return status;
}
