#include "file_server/shrink_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/test_support.h"

namespace file_server {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// Whether the watch has shut the server's end down, as the client sees it: end of stream.
bool peer_sees_close(int client, int timeout_ms) {
  pollfd p{client, POLLIN, 0};
  char c;
  return ::poll(&p, 1, timeout_ms) == 1 && ::recv(client, &c, 1, MSG_DONTWAIT) == 0;
}

// The socket is shut down only for a file shorter than the answer's end, and never once the
// connection has been unwatched: by then its descriptor may belong to someone else.
TEST(ShrinkWatch, ShutsTheSocketDownOnlyWhileWatchedAndOnlyForAShorterFile) {
  enum class Change { Shrink, Grow, ShrinkAfterUnwatch, Unchanged };
  const struct {
    Change change;
    bool shut_down;
  } cases[] = {
      {Change::Shrink, true},
      {Change::Grow, false},
      {Change::ShrinkAfterUnwatch, false},
      {Change::Unchanged, false},
  };
  TempDir dir("shrink_watch_test");
  ShrinkWatch watch(std::chrono::milliseconds(20));
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.change));
    const fs::path file = dir.path() / "f";
    write_file(file, std::string(1000, 'a'));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd server(pair[0]), client(pair[1]);
    const int key = 0;
    watch.watch(&key, server.get(), UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), 1000);
    if (c.change == Change::ShrinkAfterUnwatch) watch.unwatch(&key);
    if (c.change == Change::Shrink || c.change == Change::ShrinkAfterUnwatch)
      fs::resize_file(file, 999);
    if (c.change == Change::Grow) std::ofstream(file, std::ios::app) << "more";
    EXPECT_EQ(peer_sees_close(client.get(), c.shut_down ? 10000 : 200), c.shut_down);
    watch.unwatch(&key);
  }
}

}  // namespace
}  // namespace file_server
