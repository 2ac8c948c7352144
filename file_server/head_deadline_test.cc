#include "file_server/head_deadline.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace file_server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A socket pair: the server's end, which the deadline may shut down, and the client's, which
// then reads the end of the stream.
struct Pair {
  Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      server = fds[0];
      client = fds[1];
    }
  }
  ~Pair() {
    if (server >= 0) ::close(server);
    if (client >= 0) ::close(client);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  // When the server's end was shut down, as the client sees it by `by`; nullopt when not.
  std::optional<Clock::time_point> ended_by(Clock::time_point by) const {
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(by - Clock::now()).count();
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return std::nullopt;
      char c;
      if (::read(client, &c, 1) == 0) return Clock::now();
    }
  }
  int server = -1, client = -1;
};

// Each connection gets the whole limit from its own start, whether the deadline's thread was
// waiting for nothing or for an earlier connection's deadline; a connection whose head came
// is never touched.
TEST(HeadDeadline, ShutsDownExactlyTheConnectionsPastTheirOwnLimit) {
  constexpr milliseconds LIMIT{300};
  const struct {
    int start_ms;  // after the first
    bool met;
  } cases[] = {
      {0, true},     // met: the thread still waits for its deadline ...
      {100, false},  // ... when this one starts, due 100 ms after it
      {150, true},
      {200, false},
      {700, false},  // starts after the thread found nothing due and waits without a time
  };
  HeadDeadline deadline(LIMIT);
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<Clock::time_point> started;
  const Clock::time_point t0 = Clock::now();
  for (const auto& c : cases) {
    std::this_thread::sleep_until(t0 + milliseconds(c.start_ms));
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_GE(pairs.back()->server, 0);
    started.push_back(Clock::now());
    deadline.start(pairs.back().get(), pairs.back()->server);
    if (c.met) deadline.met(pairs.back().get());
  }
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    SCOPED_TRACE("started at " + std::to_string(cases[i].start_ms) + " ms");
    // A met connection would have been shut down at its deadline at the latest.
    const auto ended =
        pairs[i]->ended_by(started[i] + LIMIT + milliseconds(cases[i].met ? 300 : 5000));
    if (cases[i].met) {
      EXPECT_FALSE(ended) << "a connection whose head came was shut down";
      continue;
    }
    ASSERT_TRUE(ended) << "never shut down";
    EXPECT_GE(*ended - started[i], LIMIT) << "shut down before its own limit";
  }
}

}  // namespace
}  // namespace file_server
