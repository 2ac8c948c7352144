// Connections kept open between answers when byte ranges are served: players seek without a
// new connection each time, and everything that holds for a closing answer holds for these.
// Requests go to 127.0.0.1 only.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "file_server/local_file_server.h"
#include "testing/test_support.h"

namespace file_server {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Clock = std::chrono::steady_clock;

constexpr std::size_t BIG_SIZE = 4 << 20;
constexpr const char* TOKEN = "k33p-Al1ve";

std::string target(const std::string& path) { return path + "?token=" + TOKEN; }

// One answer read off a connection that may stay open: the head, then as many body bytes as
// Content-Length says (none for a HEAD or a 304). Empty (status 0) when the connection ended
// first.
Response read_answer(int fd, bool head_request = false) {
  std::string raw;
  char c;
  while (raw.size() < 4 || raw.compare(raw.size() - 4, 4, "\r\n\r\n") != 0) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return {};
    raw += c;
  }
  Response r = parse_response(raw);
  const std::string length = r.header("content-length");
  if (head_request || r.status == 304 || length.empty()) return r;
  const std::size_t want = std::stoull(length);
  r.body.resize(want);
  std::size_t have = 0;
  while (have < want) {
    const ssize_t n = ::recv(fd, r.body.data() + have, want - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  r.body.resize(have);
  return r;
}

// True when the server closes the connection within `within` without sending anything more.
bool closes_quietly(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return false;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class PersistentConnectionsTest : public ::testing::TestWithParam<Threading> {
 protected:
  void SetUp() override {
    fs::create_directories(root_);
    big_.resize(BIG_SIZE);
    std::mt19937 rng(7);
    for (char& c : big_) c = static_cast<char>(rng());
    write_file(root_ / "big.flac", big_);
    write_file(root_ / "song.mp3", "ID3 song bytes");
  }
  std::unique_ptr<LocalFileServer> started(ByteRanges ranges,
                                           std::chrono::milliseconds head_deadline =
                                               std::chrono::seconds(30)) {
    ServerOptions o;
    o.threading = GetParam();
    o.byte_ranges = ranges;
    o.head_deadline = head_deadline;
    auto server = std::make_unique<LocalFileServer>(root_.string(), 0, std::nullopt, TOKEN, o);
    server->start();
    return server;
  }

  TempDir dir_{"persistent_connections_test"};
  const fs::path root_ = dir_.path() / "music";
  std::string big_;
};

// A player's seeks, a HEAD and a 404 on one connection: each answer HTTP/1.1 and whole, until
// the client asks for the connection to be closed.
TEST_P(PersistentConnectionsTest, OneConnectionCarriesASequenceOfAnswers) {
  auto server = started(ByteRanges::On);
  UniqueFd fd = connect_loopback(server->port());
  const struct {
    const char* why;
    std::string request;
    int status;
    std::string body;
    bool head = false;
  } steps[] = {
      {"the start", "GET " + target("/big.flac") + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-99\r\n\r\n",
       206, big_.substr(0, 100)},
      {"a seek near the end",
       "GET " + target("/big.flac") + " HTTP/1.1\r\nHost: x\r\nRange: bytes=4000000-\r\n\r\n", 206,
       big_.substr(4000000)},
      {"a HEAD", "HEAD " + target("/big.flac") + " HTTP/1.1\r\nHost: x\r\n\r\n", 200, "", true},
      {"missing", "GET " + target("/none.mp3") + " HTTP/1.1\r\nHost: x\r\n\r\n", 404,
       "404 Not Found\n"},
      {"the whole of a small file", "GET " + target("/song.mp3") + " HTTP/1.1\r\nHost: x\r\n\r\n",
       200, "ID3 song bytes"},
      {"a whole large one", "GET " + target("/big.flac") + " HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       big_},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    ASSERT_TRUE(send_all(fd.get(), step.request));
    const Response r = read_answer(fd.get(), step.head);
    EXPECT_EQ(r.status_line.substr(0, 9), "HTTP/1.1 ");
    EXPECT_EQ(r.status, step.status);
    EXPECT_EQ(r.body.size(), step.body.size());
    EXPECT_TRUE(r.body == step.body) << "the bytes differ";
    EXPECT_NE(r.header("connection"), "close");
  }
  ASSERT_TRUE(send_all(fd.get(), "GET " + target("/song.mp3") +
                                      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(read_answer(fd.get()).body == "ID3 song bytes");
  EXPECT_TRUE(closes_quietly(fd.get(), std::chrono::seconds(10)));
}

// Only an HTTP/1.1 request with ranges on keeps its connection; everything else is answered
// as before, in HTTP/1.0, and closed. A 304 closes its connection too: with no way to send it
// without a length or a chunked body, that is how it goes out without a body.
TEST_P(PersistentConnectionsTest, WhichAnswersKeepTheirConnection) {
  const std::string not_modified = "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n";
  const struct {
    const char* why;
    ByteRanges ranges;
    std::string version_and_headers;
    std::string status_line;
    bool kept;
  } cases[] = {
      {"ranges off, HTTP/1.1", ByteRanges::Off, "HTTP/1.1\r\nHost: x\r\n", "HTTP/1.0 200 OK",
       false},
      {"ranges off, HTTP/1.0", ByteRanges::Off, "HTTP/1.0\r\n", "HTTP/1.0 200 OK", false},
      {"ranges on, HTTP/1.0", ByteRanges::On, "HTTP/1.0\r\n", "HTTP/1.0 200 OK", false},
      {"ranges on, HTTP/1.0 asking to keep it", ByteRanges::On,
       "HTTP/1.0\r\nConnection: keep-alive\r\n", "HTTP/1.0 200 OK", false},
      {"ranges on, HTTP/1.1", ByteRanges::On, "HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 200 OK",
       true},
      {"ranges on, HTTP/1.1, not modified", ByteRanges::On,
       "HTTP/1.1\r\nHost: x\r\n" + not_modified, "HTTP/1.1 304 Not Modified", false},
      {"ranges off, HTTP/1.1, not modified", ByteRanges::Off,
       "HTTP/1.1\r\nHost: x\r\n" + not_modified, "HTTP/1.0 304 Not Modified", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto server = started(c.ranges);
    UniqueFd fd = connect_loopback(server->port());
    ASSERT_TRUE(send_all(fd.get(), "GET " + target("/song.mp3") + " " + c.version_and_headers +
                                        "\r\n"));
    const Response r = read_answer(fd.get());
    EXPECT_EQ(r.status_line, c.status_line);
    EXPECT_EQ(r.body, r.status == 304 ? "" : "ID3 song bytes");
    EXPECT_EQ(closes_quietly(fd.get(), std::chrono::milliseconds(500)), !c.kept);
  }
}

// A kept connection that sends no next request, or dribbles it, is closed by the head deadline
// counted from the end of its last answer; one that keeps asking is not.
TEST_P(PersistentConnectionsTest, IdleKeptConnectionsAreClosedByTheHeadDeadline) {
  constexpr auto DEADLINE = std::chrono::milliseconds(600);
  auto server = started(ByteRanges::On, DEADLINE);
  const std::string request = "GET " + target("/song.mp3") + " HTTP/1.1\r\nHost: x\r\n\r\n";

  UniqueFd idle = connect_loopback(server->port());
  UniqueFd dribbling = connect_loopback(server->port());
  UniqueFd busy = connect_loopback(server->port());
  for (int fd : {idle.get(), dribbling.get(), busy.get()}) {
    ASSERT_TRUE(send_all(fd, request));
    ASSERT_EQ(read_answer(fd).status, 200);
  }
  const auto answered = Clock::now();
  // The busy one asks again well within each deadline, for longer than one deadline in all.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(DEADLINE / 3);
    static_cast<void>(send_all(dribbling.get(), "G"));  // refused once it is closed
    ASSERT_TRUE(send_all(busy.get(), request));
    ASSERT_EQ(read_answer(busy.get()).status, 200) << "request " << i;
  }
  EXPECT_TRUE(closes_quietly(idle.get(), std::chrono::seconds(10)));
  EXPECT_TRUE(closes_quietly(dribbling.get(), std::chrono::seconds(10)));
  EXPECT_GE(Clock::now() - answered, DEADLINE);
  ASSERT_TRUE(send_all(busy.get(), request));
  EXPECT_EQ(read_answer(busy.get()).body, "ID3 song bytes");
}

// A file cut short while its answer is on a kept connection ends that connection: the client
// must not take what follows for the rest of the body or for the next answer.
TEST_P(PersistentConnectionsTest, AFileCutShortEndsItsKeptConnection) {
  auto server = started(ByteRanges::On);
  UniqueFd fd = connect_loopback(server->port(), 4096);
  ASSERT_TRUE(send_all(fd.get(), "GET " + target("/big.flac") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string raw = read_exactly(fd.get(), 1 << 20);
  fs::resize_file(root_ / "big.flac", BIG_SIZE / 2);
  raw += read_to_eof(fd.get());
  const Response r = parse_response(raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.size(), BIG_SIZE);
  EXPECT_TRUE(big_.compare(0, r.body.size(), r.body) == 0) << "the bytes sent differ";
}

INSTANTIATE_TEST_SUITE_P(Threading, PersistentConnectionsTest,
                         ::testing::Values(Threading::Pool, Threading::PerConnection),
                         [](const auto& info) {
                           return info.param == Threading::Pool ? "Pool" : "PerConnection";
                         });

}  // namespace
}  // namespace file_server
