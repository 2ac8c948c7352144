// The server with part of its library on storage that stops answering: a FUSE file system
// below the root whose opens, reads and status calls stall until the test releases them. A
// request whose file stalls must wait alone; every other request is answered meanwhile, and
// stopping the server does not wait for the stalled calls. Loopback only; every wait is
// bounded, so a server that waits behind a stall fails a test instead of hanging it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_server/local_file_server.h"
#include "testing/stalling_fs_layout.h"
#include "testing/stalling_mount.h"
#include "testing/test_support.h"
#include "base/unique_fd.h"

namespace file_server {
namespace {

namespace fs = std::filesystem;
namespace layout = ::testing_support::stalling_fs;
using namespace testing_support;
using Clock = std::chrono::steady_clock;
using ::testing_support::StallingMount;
using Call = StallingMount::Call;

// How long a call is given to reach the file system, and a local request its answer, before
// the test counts it as waiting behind a stalled one. Far beyond what either takes on a loaded
// machine under the sanitizers, and far below the stalls, which last until released.
constexpr auto REACH = std::chrono::seconds(5);
// How long a released request is given to finish.
constexpr auto FINISH = std::chrono::seconds(20);
constexpr int LOCAL_REQUESTS = 20;
constexpr std::size_t LOCAL_SIZE = 128 * 1024;
constexpr const char* TOKEN = "st4ll-Is0lation_T0ken";

// Everything until the server closes, or nullopt when `deadline` comes first.
std::optional<std::string> read_to_eof_by(int fd, Clock::time_point deadline) {
  Received r = read_until_closed(fd, deadline);
  if (!r.closed) return std::nullopt;
  return std::move(r.data);
}

// One request on a connection of its own, read on a thread of its own until the server closes,
// so that a request the server holds back holds back nothing of the test. A connection the
// test began itself can be handed over with what arrived on it so far.
class BackgroundRequest {
 public:
  BackgroundRequest(int port, std::string target)
      : thread_([this, port, target = std::move(target)] {
          try {
            UniqueFd fd = connect_loopback(port);
            if (!send_all(fd.get(), "GET " + target + " HTTP/1.0\r\n\r\n")) {
              finish("");
              return;
            }
            finish(read_to_eof(fd.get()));
          } catch (const std::exception& e) {
            finish_with_error(e.what());
          }
        }) {}
  BackgroundRequest(UniqueFd fd, std::string received)
      : thread_([this, fd = std::move(fd), received = std::move(received)]() mutable {
          try {
            finish(received + read_to_eof(fd.get()));
          } catch (const std::exception& e) {
            finish_with_error(e.what());
          }
        }) {}
  ~BackgroundRequest() { thread_.join(); }
  BackgroundRequest(const BackgroundRequest&) = delete;
  BackgroundRequest& operator=(const BackgroundRequest&) = delete;

  // Everything the server sent, once it closed; nullopt when that does not happen by
  // `deadline` or the connection failed otherwise (error() tells).
  std::optional<std::string> result(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!done_.wait_until(lock, deadline, [&] { return finished_; }) || !error_.empty())
      return std::nullopt;
    return received_;
  }
  std::string error() {
    const std::lock_guard lock(mutex_);
    return finished_ ? error_ : "no end of the answer in time";
  }

 private:
  void finish(std::string received) {
    const std::lock_guard lock(mutex_);
    received_ = std::move(received);
    finished_ = true;
    done_.notify_all();
  }
  void finish_with_error(std::string error) {
    const std::lock_guard lock(mutex_);
    error_ = std::move(error);
    finished_ = true;
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;  // guarded by mutex_, as are the two below
  std::string received_;
  std::string error_;
  std::thread thread_;  // last: starts once the members it uses exist
};

// The head and at least `body_bytes` of the body; throws when the connection ends or the hang
// guard fires first.
std::string read_head_and(int fd, std::size_t body_bytes) {
  std::string out;
  for (;;) {
    const std::size_t head_end = out.find("\r\n\r\n");
    if (head_end != std::string::npos && out.size() >= head_end + 4 + body_bytes) return out;
    out += read_exactly(fd, 1024);
  }
}

enum class Ending { Whole, WholeOrCut };

// An answer with the file `name` of the stalling file system: status 200 and every byte of it,
// or, when it may be cut, also no answer at all or a head and a prefix of the body, on a
// connection the server closed early. Never a byte that is not the file's.
void expect_file_answer(const std::string& raw, const std::string& name, std::uint64_t size,
                        Ending ending) {
  SCOPED_TRACE(name);
  const Response r = parse_response(raw);
  if (ending == Ending::WholeOrCut && r.status == 0) return;
  ASSERT_EQ(r.status, 200) << raw.substr(0, 200);
  EXPECT_EQ(r.header("content-length"), std::to_string(size));
  ASSERT_LE(r.body.size(), size);
  if (ending == Ending::Whole) {
    EXPECT_EQ(r.body.size(), size);
  }
  // Compared in blocks, so that a failure names where the bytes went wrong, not 16 MiB of them.
  constexpr std::size_t BLOCK = 64 * 1024;
  for (std::size_t at = 0; at < r.body.size(); at += BLOCK) {
    const std::size_t n = std::min(BLOCK, r.body.size() - at);
    if (r.body.compare(at, n, layout::content(name, at, n)) != 0) {
      ADD_FAILURE() << "wrong bytes in the block at " << at;
      return;
    }
  }
}

// The descriptors of this process open on files below `dir`.
int open_below(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(dir.string() + "/")) ++n;
  }
  return n;
}

// The same once it has come down to none, or at `deadline`: a file is closed a moment after
// its answer's last byte.
int open_below_by(const fs::path& dir, Clock::time_point deadline) {
  int n = open_below(dir);
  while (n > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = open_below(dir);
  }
  return n;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ---- fixture: a library with one local file and the stalling file system mounted below it ----

class StallIsolationTest : public ::testing::TestWithParam<Threading> {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "stalled");
    local_.resize(LOCAL_SIZE);
    std::mt19937 rng(21);
    for (char& c : local_) c = static_cast<char>(rng());
    write_file(root_ / "local.flac", local_);
    mount_ = std::make_unique<StallingMount>(STALLING_FS_PROGRAM, root_ / "stalled");
    if (!mount_->failure().empty())
      GTEST_SKIP() << "cannot mount a FUSE file system: " << mount_->failure();
  }
  // Released first: a request, a stop or a server still waiting on the mount then ends.
  void TearDown() override {
    if (mount_) static_cast<void>(mount_->release());
    requests_.clear();
    if (stopper_.joinable()) stopper_.join();
    server_.reset();
    mount_.reset();
  }

  std::unique_ptr<LocalFileServer> started() {
    ServerOptions options;
    options.threading = GetParam();
    auto server = std::make_unique<LocalFileServer>(root_.string(), 0, std::nullopt, TOKEN,
                                                    std::move(options));
    server->start();
    return server;
  }
  static std::string target(const std::string& name) {
    return "/stalled/" + name + "?token=" + TOKEN;
  }
  BackgroundRequest& request_in_background(int port, const std::string& name) {
    return *requests_.emplace_back(std::make_unique<BackgroundRequest>(port, target(name)));
  }

  TempDir dir_{"stall_isolation_test"};
  const fs::path root_ = dir_.path() / "music";
  std::string local_;
  std::unique_ptr<StallingMount> mount_;
  std::unique_ptr<LocalFileServer> server_;
  std::vector<std::unique_ptr<BackgroundRequest>> requests_;
  std::thread stopper_;
};

// A track streaming from the mount when its status calls begin to stall, eight requests held
// in open and eight in read: twenty requests for a local file are each answered in full while
// every one of those calls is still held. Once released, each held request gets its file whole
// (the stream may instead be cut, should the change check take the stall for a change; never
// wrong bytes).
TEST_P(StallIsolationTest, LocalFileAnswersWhileOpenReadAndStatusCallsStall) {
  server_ = started();
  const int port = server_->port();

  // The stream's head and first part arrive; its status stalls once the server has read a
  // part of it.
  ASSERT_TRUE(mount_->hold_getattr());
  UniqueFd stream = connect_loopback(port);
  ASSERT_TRUE(send_all(stream.get(), "GET " + target(std::string(layout::STREAM_NAME)) +
                                         " HTTP/1.0\r\n\r\n"));
  std::string begun = read_head_and(stream.get(), 64 * 1024);
  ASSERT_EQ(parse_response(begun).status, 200);
  BackgroundRequest& streaming = *requests_.emplace_back(
      std::make_unique<BackgroundRequest>(std::move(stream), std::move(begun)));
  // Held before the others are sent, so that the stream is not kept from its status call by
  // them.
  bool all_held = mount_->wait_held(Call::Getattr, 1, Clock::now() + REACH);

  std::vector<std::pair<BackgroundRequest*, std::string>> stalled;  // and the file's name
  for (int i = 0; i < layout::OPEN_STALLS; ++i)
    stalled.emplace_back(nullptr, layout::open_stall_name(i));
  for (int i = 0; i < layout::READ_STALLS; ++i)
    stalled.emplace_back(nullptr, layout::read_stall_name(i));
  for (auto& [request, name] : stalled) request = &request_in_background(port, name);
  const auto reach = Clock::now() + REACH;
  all_held = mount_->wait_held(Call::Open, layout::OPEN_STALLS, reach) && all_held;
  all_held = mount_->wait_held(Call::Read, layout::READ_STALLS, reach) && all_held;
  const std::string held_before = std::to_string(mount_->held(Call::Open)) + " opens, " +
                                  std::to_string(mount_->held(Call::Read)) + " reads, " +
                                  std::to_string(mount_->held(Call::Getattr)) + " getattr";

  std::vector<double> latencies_ms;
  for (int i = 0; i < LOCAL_REQUESTS; ++i) {
    SCOPED_TRACE("local request " + std::to_string(i));
    const auto start = Clock::now();
    UniqueFd fd = connect_loopback(port);
    ASSERT_TRUE(send_all(fd.get(), "GET /local.flac?token=" + std::string(TOKEN) +
                                       " HTTP/1.0\r\n\r\n"));
    const std::optional<std::string> raw = read_to_eof_by(fd.get(), start + REACH);
    if (!raw) {
      ADD_FAILURE() << "no whole answer within " << REACH.count()
                    << " s while calls to the mount stalled (" << held_before << " held)";
      break;  // each further one would wait as long
    }
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    const Response r = parse_response(*raw);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == local_) << "a body of " << r.body.size() << " bytes";
  }
  // Every local answer above was complete while all of these were still held.
  EXPECT_TRUE(all_held) << "held when the local requests began: " << held_before;
  EXPECT_EQ(mount_->held(Call::Open), layout::OPEN_STALLS);
  EXPECT_EQ(mount_->held(Call::Read), layout::READ_STALLS);
  EXPECT_EQ(mount_->held(Call::Getattr), 1);
  const double median_ms = median(latencies_ms);
  std::printf("%zu of %d local requests answered while %s were held: median %.2f ms, max %.2f ms\n",
              latencies_ms.size(), LOCAL_REQUESTS, held_before.c_str(), median_ms,
              latencies_ms.empty() ? 0.0
                                   : *std::max_element(latencies_ms.begin(), latencies_ms.end()));
  RecordProperty("local_median_ms", std::to_string(median_ms));

  ASSERT_TRUE(mount_->release());
  const auto finish = Clock::now() + FINISH;
  for (const auto& [request, name] : stalled) {
    const std::optional<std::string> raw = request->result(finish);
    ASSERT_TRUE(raw) << name << ": " << request->error();
    expect_file_answer(*raw, name, layout::SMALL_SIZE, Ending::Whole);
  }
  const std::optional<std::string> raw = streaming.result(finish);
  ASSERT_TRUE(raw) << streaming.error();
  const Response r = parse_response(*raw);
  ASSERT_EQ(r.status, 200);
  std::printf("the stream, released: %zu of %llu bytes of its body\n", r.body.size(),
              static_cast<unsigned long long>(layout::STREAM_SIZE));
  expect_file_answer(*raw, std::string(layout::STREAM_NAME), layout::STREAM_SIZE,
                     Ending::WholeOrCut);
  EXPECT_EQ(open_below_by(mount_->mountpoint(), finish), 0)
      << "files on the mount still open after every answer ended";
}

// Stopping the server, or destroying it, while calls to the mount are held (one open, one
// read with part of its answer sent) returns without waiting for them; once released, the
// calls' files are closed and the process goes on unharmed.
TEST_P(StallIsolationTest, StopDoesNotWaitForStalledCalls) {
  if (GetParam() == Threading::PerConnection)
    GTEST_SKIP() << "a thread per connection is joined when the server stops, stalled or not";
  const struct {
    const char* name;
    bool destroy;  // the destructor rather than stop()
  } cases[] = {{"stop()", false}, {"destruction", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mount_->hold());
    server_ = started();
    const int port = server_->port();
    // One at a time, so that each reaches the file system even where one stalled call holds
    // back the connections of its thread.
    BackgroundRequest& opening = request_in_background(port, layout::open_stall_name(0));
    ASSERT_TRUE(mount_->wait_held(Call::Open, 1, Clock::now() + REACH));
    BackgroundRequest& reading = request_in_background(port, layout::read_stall_name(1));
    ASSERT_TRUE(mount_->wait_held(Call::Read, 1, Clock::now() + REACH));

    std::mutex mutex;
    std::condition_variable stopped;
    bool returned = false;
    stopper_ = std::thread([&, destroy = c.destroy] {
      if (destroy) {
        server_.reset();
      } else {
        server_->stop();
      }
      const std::lock_guard lock(mutex);
      returned = true;
      stopped.notify_all();
    });
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(stopped.wait_for(lock, REACH, [&] { return returned; }))
          << c.name << " waited for the calls held in the file system";
    }
    EXPECT_TRUE(mount_->release());
    stopper_.join();

    const auto finish = Clock::now() + FINISH;
    for (const auto& [request, name] :
         {std::pair{&opening, layout::open_stall_name(0)},
          std::pair{&reading, layout::read_stall_name(1)}}) {
      const std::optional<std::string> raw = request->result(finish);
      ASSERT_TRUE(raw) << name << ": " << request->error();
      expect_file_answer(*raw, name, layout::SMALL_SIZE, Ending::WholeOrCut);
    }
    EXPECT_TRUE(mount_->wait_none_held(finish));
    EXPECT_EQ(open_below_by(mount_->mountpoint(), finish), 0)
        << "files on the mount still open after the stalled calls returned";
    server_.reset();
    requests_.clear();
  }
}

std::string threading_name(Threading threading) {
  return threading == Threading::Pool ? "Pool" : "PerConnection";
}

INSTANTIATE_TEST_SUITE_P(Threading, StallIsolationTest,
                         ::testing::Values(Threading::Pool, Threading::PerConnection),
                         [](const ::testing::TestParamInfo<Threading>& info) {
                           return threading_name(info.param);
                         });

}  // namespace

void PrintTo(Threading threading, std::ostream* out) {
  *out << (threading == Threading::Pool ? "Pool" : "PerConnection");
}

}  // namespace file_server
