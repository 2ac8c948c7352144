// The server as a stranger on the network meets it: idle and dribbling connections by the
// hundred, requests far beyond any sane size, clients that hang up mid-transfer, paths that try
// to climb out of the root, and guessed tokens. Loopback only; every load is bounded in count
// and time, and each test prints the figures it measured.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "file_server/local_file_server.h"
#include "testing/listing_page.h"
#include "testing/test_support.h"
#include "base/unique_fd.h"

namespace file_server {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace testing_support;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory in quarantine and shadow every allocation.
constexpr long SANITIZER_SLACK_KB = 24 * 1024;
// Their instrumented code would take minutes over 60 pages of the full-size folder; a quarter
// of it still gives pages of megabytes, far beyond the socket buffers.
constexpr int HUGE_FOLDER_ENTRIES = 50000;
#else
constexpr long SANITIZER_SLACK_KB = 0;
constexpr int HUGE_FOLDER_ENTRIES = 200000;
#endif
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer gives every thread megabytes of its own: 60 slow readers, each with a file
// thread making its pages, grew by 118 MB on 2 CPUs and by 136 MB on 15 under it, against 19 MB
// without; a page for each reader would add 280 MB more.
constexpr long PER_READER_THREAD_SLACK_KB = 72 * 1024;
#else
constexpr long PER_READER_THREAD_SLACK_KB = 0;
#endif

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- what the process holds: memory, descriptor limit ----

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Starts the peak (VmHWM) afresh at the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Hundreds of connections on each side need more descriptors than the usual soft limit of 1024.
void raise_fd_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}
std::size_t fd_limit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// Runs `work(i)` for i in [0, count) on `parallel` threads.
void run_parallel(int count, int parallel, const std::function<void(int)>& work) {
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < parallel; ++t)
    workers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) work(i);
    });
  for (std::thread& w : workers) w.join();
}

// ---- fixture: a library below a temporary directory, with secrets beside it ----

constexpr const char* TOKEN = "h0st1le-Cl1ents_T0ken";
constexpr const char* SECRET = "SECRET BYTES OUTSIDE THE LIBRARY";
constexpr std::size_t BIG_SIZE = 8 << 20;

class HostileClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raise_fd_limit();
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "music-private");
    write_file(root_ / "song.mp3", "song bytes");
    write_file(root_ / "sub" / "inner.flac", "inner bytes");
    write_file(base_ / "secret.txt", SECRET);
    write_file(base_ / "music-private" / "secret.txt", SECRET);
    big_.resize(BIG_SIZE);
    std::mt19937 rng(7);
    for (char& c : big_) c = static_cast<char>('a' + rng() % 26);
    write_file(root_ / "big.flac", big_);
  }
  std::unique_ptr<LocalFileServer> started(ServerOptions options = {}) {
    auto server = std::make_unique<LocalFileServer>(root_.string(), 0, std::nullopt, TOKEN,
                                                    std::move(options));
    server->start();
    return server;
  }
  static std::string with_token(const std::string& path) { return path + "?token=" + TOKEN; }

  TempDir dir_{"hostile_clients_test"};
  const fs::path base_ = dir_.path(), root_ = base_ / "music";
  std::string big_;
};

// 500 connections held open, half silent and half sending one byte a second, must not keep a
// player from its file. They come from the client's own address, so the server listens on
// loopback, where no limit per address applies (as behind a proxy on the same machine).
TEST_F(HostileClientsTest, IdleAndDribblingConnectionsDoNotStarveANormalClient) {
  constexpr int HELD = 500;
  ASSERT_GT(fd_limit(), static_cast<std::size_t>(2 * HELD + 100))
      << "descriptor limit too low for this test";
  ServerOptions on_loopback;
  on_loopback.bind_address = "127.0.0.1";
  auto server = started(on_loopback);
  const int port = server->port();

  std::vector<UniqueFd> held;
  for (int i = 0; i < HELD; ++i) held.push_back(connect_loopback(port));
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    const std::string request = "GET " + with_token("/song.mp3") + " HTTP/1.0\r\n\r\n";
    for (std::size_t byte = 0; !stop && byte < request.size(); ++byte) {
      for (std::size_t i = 1; i < held.size(); i += 2)
        ::send(held[i].get(), &request[byte], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int tick = 0; tick < 20 && !stop; ++tick)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  const auto start = Clock::now();
  constexpr int SMALL_REQUESTS = 50;
  int served = 0;
  for (int i = 0; i < SMALL_REQUESTS; ++i)
    served += get(port, with_token("/song.mp3")).body == "song bytes";
  const Response big = get(port, with_token("/big.flac"));
  served += big.body == big_;
  const double seconds = seconds_since(start);
  stop = true;
  dribbler.join();

  // Every held connection is still open: none was answered or dropped to make room.
  std::vector<pollfd> polls;
  for (const UniqueFd& fd : held) polls.push_back({fd.get(), POLLIN, 0});
  const int readable = ::poll(polls.data(), polls.size(), 0);
  std::printf("%d connections held (%d readable or closed); %d of %d requests served, "
              "8 MiB file included, in %.3f s\n",
              HELD, readable, served, SMALL_REQUESTS + 1, seconds);
  EXPECT_EQ(readable, 0);
  EXPECT_EQ(served, SMALL_REQUESTS + 1);
  EXPECT_LE(seconds, 10.0);
}

// A socket connected to 127.0.0.1:port from the loopback address `from` ("127.0.0.2");
// `rcvbuf` > 0 shrinks its receive buffer, as connect_loopback does.
UniqueFd connect_from(const char* from, int port, int rcvbuf = 0) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  if (rcvbuf > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  const timeval guard{IO_GUARD_SECONDS, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &source.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
    throw std::system_error(errno, std::generic_category(), std::string("bind ") + from);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "connect");
  return fd;
}

// The body of a GET from address `from`, "" when the connection is closed unanswered.
std::string get_from(const char* from, int port, const std::string& target) {
  UniqueFd fd = connect_from(from, port);
  if (!send_all(fd.get(), "GET " + target + " HTTP/1.0\r\n\r\n")) return "";
  return parse_response(read_to_eof(fd.get())).body;
}

// How many of `fds` the server has closed (end of stream or reset).
int closed_by_server(std::vector<pollfd>& polls) {
  return std::max(0, ::poll(polls.data(), polls.size(), 0));
}
int closed_by_server(const std::vector<UniqueFd>& fds) {
  std::vector<pollfd> polls;
  for (const UniqueFd& fd : fds) polls.push_back({fd.get(), POLLIN, 0});
  return closed_by_server(polls);
}

// One peer holding 800 idle connections, the whole overall limit, keeps nobody else out: it
// gets CONNECTIONS_PER_ADDRESS of them and the rest are closed unanswered, and requests from
// another address are all answered. Listening on loopback, where every client is a proxy on
// this machine, no limit per address applies.
TEST_F(HostileClientsTest, OnePeerHoldsAtMostItsShareOfConnections) {
  constexpr int HELD = 800;
  ASSERT_GT(fd_limit(), static_cast<std::size_t>(2 * HELD + 100))
      << "descriptor limit too low for this test";
  const struct {
    const char* bind_address;
    Threading threading;
    int held, kept;  // connections opened from 127.0.0.1, and how many the server keeps
  } cases[] = {
      {"0.0.0.0", Threading::Pool, HELD, static_cast<int>(CONNECTIONS_PER_ADDRESS)},
      {"0.0.0.0", Threading::PerConnection, HELD, static_cast<int>(CONNECTIONS_PER_ADDRESS)},
      {"127.0.0.1", Threading::Pool, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind_address) +
                 (c.threading == Threading::Pool ? " pool" : " per connection"));
    ServerOptions options;
    options.bind_address = c.bind_address;
    options.threading = c.threading;
    auto server = started(options);
    const int port = server->port();
    std::vector<UniqueFd> held;
    for (int i = 0; i < c.held; ++i) held.push_back(connect_from("127.0.0.1", port));
    int closed = closed_by_server(held);
    for (int i = 0; i < 500 && closed < c.held - c.kept; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      closed = closed_by_server(held);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closed = closed_by_server(held);
    EXPECT_EQ(c.held - closed, c.kept);
    int served = 0;
    constexpr int REQUESTS = 20;
    for (int i = 0; i < REQUESTS; ++i)
      served += get_from("127.0.0.2", port, with_token("/song.mp3")) == "song bytes";
    EXPECT_EQ(served, REQUESTS);
    // The peer itself: refused while it holds its share, answered where no share applies.
    EXPECT_EQ(get_from("127.0.0.1", port, with_token("/song.mp3")),
              c.kept < c.held ? "" : "song bytes");
    std::printf("%s: %d of %d connections from 127.0.0.1 kept, %d of %d requests from "
                "127.0.0.2 answered\n",
                c.bind_address, c.held - closed, c.held, served, REQUESTS);
    held.clear();
    // The peer's count comes back down with its connections.
    std::string body;
    for (int attempt = 0; attempt < 100 && body.empty(); ++attempt) {
      body = get_from("127.0.0.1", port, with_token("/song.mp3"));
      if (body.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(body, "song bytes");
  }
}

// Connections that never finish their request head, silent or sending a byte now and then
// (which resets any idle time-out), are closed once the head deadline passes after accept,
// with nothing sent; meanwhile requests from another address are all answered, and a request
// that finished its head in time is not cut by the deadline however long its answer takes.
TEST_F(HostileClientsTest, HeadsNotCompleteByTheDeadlineAreClosed) {
  constexpr auto DEADLINE = std::chrono::seconds(2);
  const struct {
    const char* bind_address;
    Threading threading;
    int idle, dribbling;  // connections from 127.0.0.1
  } cases[] = {
      {"0.0.0.0", Threading::Pool, 800, 800},
      {"127.0.0.1", Threading::Pool, 100, 100},
      {"127.0.0.1", Threading::PerConnection, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bind_address) +
                 (c.threading == Threading::Pool ? " pool" : " per connection"));
    ASSERT_GT(fd_limit(), static_cast<std::size_t>(2 * (c.idle + c.dribbling) + 100))
        << "descriptor limit too low for this test";
    ServerOptions options;
    options.bind_address = c.bind_address;
    options.threading = c.threading;
    options.head_deadline = DEADLINE;
    auto server = started(options);
    const int port = server->port();
    const auto opened = Clock::now();
    std::vector<UniqueFd> idle, dribbling;
    for (int i = 0; i < c.idle; ++i) idle.push_back(connect_from("127.0.0.1", port));
    for (int i = 0; i < c.dribbling; ++i) dribbling.push_back(connect_from("127.0.0.1", port));
    // A slow download whose head came at once.
    UniqueFd download = connect_from("127.0.0.2", port, 4096);
    ASSERT_TRUE(send_all(download.get(), "GET " + with_token("/big.flac") + " HTTP/1.0\r\n\r\n"));
    std::string downloaded = read_exactly(download.get(), 1000);

    // Every connection without a head is closed, by the deadline and not before it.
    std::vector<pollfd> all;
    for (const auto* group : {&idle, &dribbling})
      for (const UniqueFd& fd : *group) all.push_back({fd.get(), POLLIN, 0});
    const int early = closed_by_server(all);
    const bool looked_early = Clock::now() - opened < DEADLINE;

    std::atomic<bool> stop{false};
    std::thread dribbler([&] {
      const std::string request = "GET " + with_token("/song.mp3") + " HTTP/1.0\r\n\r\n";
      for (std::size_t byte = 0; !stop && byte + 2 < request.size(); ++byte) {
        for (const UniqueFd& fd : dribbling)
          ::send(fd.get(), &request[byte], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    int served = 0;
    constexpr int REQUESTS = 20;
    for (int i = 0; i < REQUESTS; ++i)
      served += get_from("127.0.0.2", port, with_token("/song.mp3")) == "song bytes";
    const double served_within = seconds_since(opened);

    int closed = closed_by_server(all);
    while (closed < static_cast<int>(all.size()) && seconds_since(opened) < 20) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      closed = closed_by_server(all);
    }
    const double closed_after = seconds_since(opened);
    stop = true;
    dribbler.join();
    std::size_t with_bytes = 0;
    for (const pollfd& p : all) {
      char c;
      with_bytes += ::recv(p.fd, &c, 1, MSG_DONTWAIT) > 0;
    }
    downloaded += read_to_eof(download.get());
    std::printf("%s: %d of %d requests from 127.0.0.2 answered within %.2f s; %d of %zu "
                "heads unfinished closed %.2f s after they opened\n",
                c.bind_address, served, REQUESTS, served_within, closed, all.size(),
                closed_after);
    EXPECT_EQ(served, REQUESTS);
    EXPECT_EQ(closed, static_cast<int>(all.size()));
    EXPECT_EQ(with_bytes, 0u);
    const std::size_t over_share =
        std::string(c.bind_address) == "0.0.0.0"
            ? all.size() - std::min<std::size_t>(all.size(), CONNECTIONS_PER_ADDRESS)
            : 0;
    if (looked_early) {
      EXPECT_LE(static_cast<std::size_t>(early), over_share) << "closed before the deadline";
    }
    EXPECT_EQ(parse_response(downloaded).body, big_) << "the download was cut";
  }
}

// A request line or header block of megabytes is refused once it outgrows the connection's
// buffer: never buffered whole, never answered with anything from the library.
TEST_F(HostileClientsTest, OversizedRequestLinesAndHeadersAreRefusedWithoutMemoryGrowth) {
  auto server = started();
  const int port = server->port();
  constexpr std::size_t MIB = 1 << 20, SIZE = 4 * MIB;
  std::string many_headers = "GET " + with_token("/song.mp3") + " HTTP/1.0\r\n";
  while (many_headers.size() < SIZE) many_headers += "X-Filler: " + std::string(50, 'f') + "\r\n";
  many_headers += "\r\n";
  const std::string requests[] = {
      "GET /" + std::string(SIZE, 'a') + "?token=" + TOKEN + " HTTP/1.0\r\n\r\n",
      "GET " + with_token("/song.mp3") + "&" + std::string(SIZE, 'q') + " HTTP/1.0\r\n\r\n",
      "GET " + with_token("/song.mp3") + " HTTP/1.0\r\nX-Big: " + std::string(SIZE, 'b') +
          "\r\n\r\n",
      many_headers,
      // No line end at all.
      std::string(SIZE, 'G'),
  };
  constexpr int ROUNDS = 8, PARALLEL = 16;
  std::atomic<int> refused_4xx{0}, closed{0}, other{0};
  auto attack = [&](int i) {
    const std::string& r = requests[static_cast<std::size_t>(i) % std::size(requests)];
    UniqueFd fd = connect_loopback(port);
    static_cast<void>(send_all(fd.get(), r));  // refusing, the server may stop reading
    ::shutdown(fd.get(), SHUT_WR);
    const Response reply = parse_response(read_to_eof(fd.get()));
    if (reply.status >= 400 && reply.status < 500 &&
        reply.body.find("song bytes") == std::string::npos)
      ++refused_4xx;
    else if (reply.status == 0)
      ++closed;
    else
      ++other;
  };
  const int total = ROUNDS * PARALLEL;
  run_parallel(PARALLEL, PARALLEL, attack);  // warm-up: thread stacks and pools exist now
  const long rss_before = status_kb("VmRSS");
  reset_peak_rss();
  run_parallel(total, PARALLEL, attack);
  const long peak = status_kb("VmHWM"), rss_after = status_kb("VmRSS");

  std::printf("%d oversized requests (%zu MiB each, %d at a time): %d refused with 4xx, %d closed "
              "unanswered, %d other; RSS %ld kB before, peak %ld kB, %ld kB after\n",
              total + PARALLEL, SIZE / MIB, PARALLEL, refused_4xx.load(), closed.load(),
              other.load(), rss_before, peak, rss_after);
  EXPECT_EQ(other, 0);
  // Buffering the requests in flight whole would take 64 MiB; the margin is for thread stacks
  // and allocator slack.
  EXPECT_LT(peak - rss_before, 16 * 1024 + SANITIZER_SLACK_KB);
  EXPECT_LT(rss_after - rss_before, 8 * 1024 + SANITIZER_SLACK_KB);
  EXPECT_EQ(get(port, with_token("/song.mp3")).body, "song bytes");
}

// Hundreds of clients that leave in every way a client can leave mid-answer cost nothing that
// lasts: no output, and descriptors and threads back where they were.
TEST_F(HostileClientsTest, HangUpsMidTransferLeaveNoOutputDescriptorsOrThreads) {
  auto console = std::make_unique<ConsoleCapture>();
  const std::size_t fds_unserved = open_fds();
  auto server = started();
  const int port = server->port();
  // The server closes a finished connection's socket on a later pass of its loop, so one may
  // still be open after any request: the counts start after a first one.
  get(port, with_token("/song.mp3"));
  const std::size_t fds = open_fds(), tasks = threads();

  enum Leave { BeforeReading, AfterHead, MidBody, ResetMidBody, HeadThenClose, Count };
  constexpr int CLIENTS = 300, PARALLEL = 10;
  std::atomic<int> broken{0};
  run_parallel(CLIENTS, PARALLEL, [&](int i) {
    const Leave leave = static_cast<Leave>(i % Count);
    UniqueFd fd = connect_loopback(port, 4096);
    const std::string method = leave == HeadThenClose ? "HEAD " : "GET ";
    if (!send_all(fd.get(), method + with_token("/big.flac") + " HTTP/1.0\r\n\r\n")) ++broken;
    char buf[16384];
    std::size_t want = leave == BeforeReading || leave == HeadThenClose ? 0
                       : leave == AfterHead                            ? 1
                                                                       : 100000 + 997 * i;
    while (want > 0) {
      const ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, want), 0);
      if (n <= 0) {
        ++broken;
        break;
      }
      want -= static_cast<std::size_t>(n);
    }
    if (leave == ResetMidBody) {
      const linger reset{1, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  });
  const bool tasks_settled = settled(threads, tasks) <= tasks;
  const Response after = get(port, with_token("/big.flac"));
  const bool fds_settled = settled(open_fds, fds) <= fds;
  const std::size_t fds_after = open_fds(), tasks_after = threads();
  server->stop();
  const std::size_t fds_stopped = open_fds();
  const std::string output = console->text();
  console.reset();

  std::printf("%d clients hung up mid-transfer; descriptors %zu -> %zu (%zu -> %zu around the "
              "server's life), threads %zu -> %zu\n",
              CLIENTS, fds, fds_after, fds_unserved, fds_stopped, tasks, tasks_after);
  EXPECT_EQ(fds_stopped, fds_unserved);
  EXPECT_EQ(broken, 0) << "clients cut off before they chose to leave";
  EXPECT_TRUE(fds_settled);
  EXPECT_TRUE(tasks_settled);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(after.body == big_) << "the transfer after the hang-ups differs";
}

// Every spelling of "climb out of the root" lands below it: the secret beside the root and the
// system's files never come back, whatever the status.
TEST_F(HostileClientsTest, EncodedTraversalNeverLeavesTheRoot) {
  auto server = started();
  const int port = server->port();
  const std::string q = std::string("?token=") + TOKEN;
  const struct {
    std::string target;
    int status;  // 0: any refusal (4xx or closed) will do
  } cases[] = {
      {"/../secret.txt", 404},
      {"/../../etc/passwd", 404},
      {"/%2e%2e/secret.txt", 404},
      {"/%2E%2E/%2e%2e/etc/passwd", 404},
      {"/.%2e/secret.txt", 404},
      {"/..%2fsecret.txt", 404},
      {"/..%2F..%2F..%2Fetc%2Fpasswd", 404},
      {"/sub/..%2f..%2f..%2fsecret.txt", 404},
      {"/%252e%252e/secret.txt", 404},
      {"/%252e%252e%252fsecret.txt", 404},
      {"/..\\secret.txt", 404},
      {"/..%5c..%5csecret.txt", 404},
      {"/%5c..%5c..%5cetc%5cpasswd", 404},
      {"/../music-private/secret.txt", 404},
      {"/..%2fmusic-private%2fsecret.txt", 404},
      {"/%2F%2Fetc%2Fpasswd", 404},
      {"//etc/passwd", 404},
      {"/song.mp3%00", 404},
      {"/%00/../secret.txt", 404},
      {"/..%00/secret.txt", 404},
      {"/%c0%ae%c0%ae/secret.txt", 404},  // overlong UTF-8 dots are just bytes
      {"http://127.0.0.1/../secret.txt", 0},
      {"http://127.0.0.1/../../etc/passwd", 0},
      {"file:///etc/passwd", 0},
      {"*", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = get(port, c.target + q);
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status);
    } else {
      EXPECT_TRUE(r.status == 0 || (r.status >= 400 && r.status < 500)) << r.status;
    }
    EXPECT_EQ(r.body.find(SECRET), std::string::npos);
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    EXPECT_EQ(r.head.find("secret"), std::string::npos);
  }
  // What climbs out and back in again stays a request below the root.
  EXPECT_EQ(get(port, "/sub/..%2fsong.mp3" + q).body, "song bytes");
  EXPECT_EQ(get(port, "/../../music/song.mp3" + q).status, 404);  // "music/song.mp3" below the root
  EXPECT_EQ(get(port, "/%73ub/inner.flac" + q).body, "inner bytes");
}

// ---- a listing of a huge folder, read slowly by many ----

// One client of a listing that reads it a little at a time and checks every byte against the
// page as it comes, keeping none of it.
struct SlowReader {
  UniqueFd fd;
  std::string head;
  bool head_done = false;
  std::size_t body_at = 0;  // bytes of the body received, all equal to the page's
  bool differs = false;
  bool ended = false;

  // Takes up to `max` bytes if there are any; false once the server has closed.
  bool read_some(const std::string& page, std::size_t max, int flags) {
    char buf[65536];
    const ssize_t n = ::recv(fd.get(), buf, std::min(max, sizeof buf), flags);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      ended = true;
      return false;
    }
    if (n < 0) return true;
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (head_done) {
      compare(page, got);
      return true;
    }
    head.append(got);
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    head_done = true;
    compare(page, std::string_view(head).substr(end + 4));
    head.resize(end);
    return true;
  }
  void compare(const std::string& page, std::string_view got) {
    if (body_at + got.size() > page.size() || page.compare(body_at, got.size(), got) != 0)
      differs = true;
    body_at += got.size();
  }
};

// 60 clients reading a listing of 200,000 entries (a quarter of it under the sanitizers) a
// little at a time, all at once, hold one sorted copy of the folder between them rather than a
// page each; a player's request is answered meanwhile, and every reader gets exactly the page.
TEST_F(HostileClientsTest, SlowReadersOfAHugeListingShareOneCopyOfIt) {
  constexpr int ENTRIES = HUGE_FOLDER_ENTRIES, FOLDERS = 20, READERS = 60;
  constexpr long MAX_GROWTH_KB = 100 * 1024;
  ASSERT_GT(fd_limit(), static_cast<std::size_t>(READERS + 100));
  const auto began = Clock::now();
  const fs::path huge = root_ / "huge";
  fs::create_directories(huge);
  std::vector<ListedName> names;
  const char* forms[] = {"Song %06d.flac", "song %06d.mp3", "SONG-%06d.ogg", "a&b <%d> 'x'.mp3",
                         "B\xC3\xB6rk %06d.m4a"};
  for (int i = 0; i < ENTRIES; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, forms[i % std::size(forms)], i);
    if (i < FOLDERS) {
      ASSERT_EQ(::mkdir((huge / name).c_str(), 0755), 0) << name;
      names.push_back({name, true});
      continue;
    }
    const int fd = ::open((huge / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
    names.push_back({name, false});
  }
  // Written long before it is listed, as a library's folders are: a folder changed moments
  // ago is read for each request until its modification time can tell a change from none.
  const timespec long_ago[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, huge.c_str(), long_ago, 0), 0);
  const std::string page =
      expected_listing_page("/huge/", std::move(names), std::string("token=") + TOKEN);
  const double made = seconds_since(began);

  auto server = started();
  const int port = server->port();
  const auto fetch_began = Clock::now();
  const Response whole = get(port, with_token("/huge/"));
  const double one_listing = seconds_since(fetch_began);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), std::to_string(page.size()));
  EXPECT_TRUE(whole.body == page) << "the listing differs from the sorted names";

  const long rss_before = status_kb("VmRSS");
  reset_peak_rss();
  std::vector<SlowReader> readers(READERS);
  for (SlowReader& r : readers) {
    r.fd = connect_loopback(port, 4096);
    ASSERT_TRUE(send_all(r.fd.get(), "GET " + with_token("/huge/") + " HTTP/1.0\r\n\r\n"));
  }
  // A little at a time until every reader is well into its answer (bounded: an answer that
  // never starts fails below).
  constexpr std::size_t SLOW_PART = 256 * 1024;
  const auto slow_began = Clock::now();
  auto all_under_way = [&] {
    return std::all_of(readers.begin(), readers.end(),
                       [&](const SlowReader& r) { return r.body_at >= SLOW_PART || r.ended; });
  };
  std::vector<double> file_seconds;
  while (!all_under_way() && seconds_since(slow_began) < 120) {
    for (SlowReader& r : readers)
      if (!r.ended && r.body_at < SLOW_PART) r.read_some(page, 2048, MSG_DONTWAIT);
    if (file_seconds.size() < 20) {
      const auto asked = Clock::now();
      EXPECT_EQ(get(port, with_token("/song.mp3")).body, "song bytes");
      file_seconds.push_back(seconds_since(asked));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double slow_phase = seconds_since(slow_began);
  const long rss_slow = status_kb("VmRSS");
  // Then each reads to the end.
  run_parallel(READERS, 8, [&](int i) {
    SlowReader& r = readers[static_cast<std::size_t>(i)];
    while (!r.ended && r.read_some(page, 65536, 0)) {
    }
  });
  const long peak = status_kb("VmHWM");
  std::sort(file_seconds.begin(), file_seconds.end());
  const double file_median = file_seconds.empty() ? -1 : file_seconds[file_seconds.size() / 2];

  int exact = 0;
  for (const SlowReader& r : readers)
    exact += r.head_done && r.head.starts_with("HTTP/1.0 200 ") && !r.differs &&
             r.body_at == page.size();
  std::printf("%d entries made in %.2f s; one listing of %zu bytes in %.3f s; %d slow readers "
              "under way after %.2f s: RSS %ld kB before, %ld kB then, peak %ld kB (growth "
              "%ld kB); local file meanwhile: median %.1f ms of %zu; %d of %d pages exact; "
              "%.1f s in all\n",
              ENTRIES, made, page.size(), one_listing, READERS, slow_phase, rss_before, rss_slow,
              peak, peak - rss_before, file_median * 1000, file_seconds.size(), exact, READERS,
              seconds_since(began));
  EXPECT_EQ(exact, READERS);
  EXPECT_FALSE(file_seconds.empty());
  EXPECT_LT(peak - rss_before, MAX_GROWTH_KB + SANITIZER_SLACK_KB + PER_READER_THREAD_SLACK_KB);
}

// Anything but the exact access query gets the same 403 for every path: no file, listing,
// redirect or difference between existing and missing paths to learn from.
TEST_F(HostileClientsTest, EveryWrongTokenGetsTheSame403) {
  auto server = started();
  const int port = server->port();
  const std::string token = TOKEN;
  const std::string queries[] = {
      "",
      "?",
      "?token",
      "?token=",
      "?token=wrong",
      "?token=" + token.substr(0, token.size() - 1),                 // truncated
      "?token=" + token.substr(1),                                   // first character missing
      "?token=" + token + "x",                                       // padded
      "?token=" + token + "%00",
      "?token=" + token + "%20",
      "?token=%20" + token,
      "?xtoken=" + token,
      "?TOKEN=" + token,
      "?token%3D" + token,                                           // encoded "="
      "?token=" + token.substr(0, 5) + "%" + token.substr(5),
      "?token=" + token + ";a=b",
      "?a=1;token=" + token,
      "?token=" + token.substr(0, 10) + "&" + token.substr(10),      // split across parts
      "#?token=" + token,                                            // only in the fragment
  };
  const std::string paths[] = {"/song.mp3", "/big.flac", "/sub", "/sub/", "/", "/missing.mp3",
                               "/../secret.txt", "/token=" + token + "/song.mp3"};
  std::string first_body;
  for (const std::string& path : paths) {
    for (const std::string& query : queries) {
      SCOPED_TRACE(path + query);
      for (const char* method : {"GET", "HEAD"}) {
        const Response r =
            round_trip(port, std::string(method) + " " + path + query + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.headers.count("location"), 0u);
        EXPECT_EQ(r.headers.count("last-modified"), 0u);
        if (std::string(method) == "HEAD") {
          EXPECT_EQ(r.body, "");
          continue;
        }
        if (first_body.empty()) first_body = r.body;
        EXPECT_EQ(r.body, first_body);
      }
    }
  }
  for (const std::string& name : {std::string("song"), std::string("big"), std::string("sub"),
                                  std::string("music"), std::string("secret"), root_.string()})
    EXPECT_EQ(first_body.find(name), std::string::npos) << name;
  EXPECT_EQ(get(port, with_token("/song.mp3")).body, "song bytes");
}

}  // namespace
}  // namespace file_server
