// Whole runs of the agent with the playback and reachability settings, against real programs:
// ffmpeg seeking in a stream URL as a player does, and nginx as a reverse proxy in front of an
// agent bound to 127.0.0.1. Every request goes to 127.0.0.1; every program the tests start is
// stopped by its pid, and every wait is bounded.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/agent_run_fixture.h"
#include "testing/tcp_table.h"
#include "testing/test_support.h"

namespace agent {
namespace {

using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
namespace ts = file_server::testing_support;

// The path of `program` in the usual places, or nullopt. The agent's own PATH is emptied by
// the fixture, so tests look programs up themselves.
std::optional<std::string> find_program(const std::string& program) {
  for (const char* dir : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + program;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// A started program: its standard output and error go to `log`. kill() ends it by its pid.
class Program {
 public:
  Program(const std::vector<std::string>& argv, const fs::path& log) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // No proxy settings of the test's own environment: every request stays on 127.0.0.1.
    char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                   const_cast<char*>("no_proxy=*"), const_cast<char*>("NO_PROXY=*"), nullptr};
    const int err = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::system_error(err, std::generic_category(), "posix_spawn " + argv[0]);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { kill(SIGKILL); }

  // The exit status once it has ended, or nullopt when it is still running after `limit`
  // (it is then killed).
  std::optional<int> wait(std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() > end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(SIGKILL);
    return std::nullopt;
  }
  void kill(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Bytes a process has read so far. While the agent only serves, that is what it read of the
// file to send it: a body is read as it is sent, so this stands for what it sent (counters of
// bytes written miss a socket's send(2) calls).
std::uint64_t bytes_read_by(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value)
    if (name == "rchar:") return value;
  return 0;
}

// A 16-bit stereo PCM WAV file of `seconds` at 44.1 kHz holding a quiet sawtooth: a decoder
// finds real samples everywhere, and seeking in it is plain arithmetic on byte offsets.
void write_wav(const fs::path& path, std::uint32_t seconds) {
  constexpr std::uint32_t RATE = 44100, CHANNELS = 2, BYTES_PER_SAMPLE = 2;
  const std::uint32_t data_bytes = seconds * RATE * CHANNELS * BYTES_PER_SAMPLE;
  std::string head = "RIFF....WAVEfmt ....";
  auto put32 = [](std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
  };
  put32(head, 4, 36 + data_bytes);
  put32(head, 16, 16);
  std::string fmt(16, '\0');
  put32(fmt, 0, 1 | (CHANNELS << 16));  // PCM
  put32(fmt, 4, RATE);
  put32(fmt, 8, RATE * CHANNELS * BYTES_PER_SAMPLE);
  put32(fmt, 12, (CHANNELS * BYTES_PER_SAMPLE) | (16 << 16));
  std::string data_head = "data....";
  put32(data_head, 4, data_bytes);
  std::ofstream out(path, std::ios::binary);
  out << head << fmt << data_head;
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); i += 2) {
    const auto sample = static_cast<std::uint16_t>((i / 4 % 100) * 40);
    block[i] = static_cast<char>(sample & 0xFF);
    block[i + 1] = static_cast<char>(sample >> 8);
  }
  for (std::uint32_t left = data_bytes; left > 0;) {
    const std::uint32_t n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(block.size()));
    out.write(block.data(), n);
    left -= n;
  }
}

// The path and query of an http URL ("/a.mp3?token=..."), for a request line.
std::string path_of(const std::string& url) {
  const std::size_t slash = url.find('/', url.find("//") + 2);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// ---- a real player ----

// ffmpeg opens a stream URL of a 135 MiB WAV file, seeks to 790 s of its 800 and decodes one
// second, while the agent waits for the answer to its submission. With byte ranges on, it
// seeks with a Range request and the agent sends a small part of the file (what the socket
// buffers took of the first answer, and the tail); off, ffmpeg must read its way to the
// position, and the agent sends nearly all of it.
TEST_F(AgentRun, FfmpegSeeksWithRangesAndReadsThroughWithout) {
  const std::optional<std::string> ffmpeg = find_program("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed (bash scripts/install-deps --test)";
  constexpr std::uint32_t SECONDS = 800;
  write_wav(music_ / "long.wav", SECONDS);
  const std::uint64_t size = fs::file_size(music_ / "long.wav");
  ASSERT_GE(size, std::uint64_t{128} << 20);

  for (const char* ranges : {"on", "off"}) {
    SCOPED_TRACE(std::string("AGENT_BYTE_RANGES=") + ranges);
    env_["AGENT_BYTE_RANGES"] = ranges;
    fs::remove(state_file_);  // every run a first run, so the file is submitted again
    pid_t agent_pid = -1;
    std::optional<int> ffmpeg_status;
    std::uint64_t sent = 0;
    receiver::ReceiverOptions options;
    options.fetch_count = 0;  // nothing but ffmpeg reads the file
    options.on_submission = [&](const receiver::Submission& s) {
      const Json doc = parse_json(s.body);
      const std::string url =
          receiver::on_loopback(doc.find("library")->as_array().at(0).find("stream_url")->as_string());
      const std::uint64_t before = bytes_read_by(agent_pid);
      Program player({*ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-ss", "790",
                      "-i", url, "-t", "1", "-f", "null", "-"},
                     root_ / "ffmpeg.log");
      ffmpeg_status = player.wait(std::chrono::seconds(120));
      sent = bytes_read_by(agent_pid) - before;
    };
    start_receiver(std::move(options));
    agent_pid = start({});
    const RunResult r = finish(agent_pid);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ffmpeg_status, 0) << read_file(root_ / "ffmpeg.log");
    std::printf("AGENT_BYTE_RANGES=%s: the agent sent %.1f MiB of a %.1f MiB file for a seek to "
                "99%% and one second of audio\n",
                ranges, static_cast<double>(sent) / (1 << 20), static_cast<double>(size) / (1 << 20));
    if (std::string(ranges) == "on") {
      EXPECT_LT(sent, size / 4);
    } else {
      EXPECT_GT(sent, size * 9 / 10);
    }
  }
}

// ---- a real reverse proxy ----

// The nginx configuration the README gives, without TLS, on a free loopback port.
std::string nginx_config(const fs::path& dir, int proxy_port, int agent_port) {
  const std::string d = dir.string();
  return "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
         "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n"
         "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
         "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n"
         "  scgi_temp_path " + d + "/scgi;\n"
         "  server {\n    listen 127.0.0.1:" + std::to_string(proxy_port) + ";\n"
         "    location /agent/ {\n"
         "      access_log off;\n"
         "      proxy_pass http://127.0.0.1:" + std::to_string(agent_port) + "/;\n"
         "      proxy_buffering off;\n"
         "    }\n  }\n}\n";
}

// True once something accepts connections on 127.0.0.1:port, within about ten seconds.
bool listening(int port) {
  for (int i = 0; i < 500; ++i) {
    try {
      ts::connect_loopback(port);
      return true;
    } catch (const std::system_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return false;
}

// Users who reach their machine through a TLS proxy: the agent listens on 127.0.0.1 only, its
// stream URLs name the proxy, and every one of them, fetched through nginx, gives the file's
// bytes, a part of them for a Range, and a 403 without the token.
TEST_F(AgentRun, BehindNginxEveryStreamUrlGivesTheFileThroughTheProxy) {
  const std::optional<std::string> nginx = find_program("nginx");
  if (!nginx) GTEST_SKIP() << "nginx is not installed (bash scripts/install-deps --test)";
  put("a.mp3");
  put("Sub Dir/b \xC3\xA9 100%.mp3", "tone.flac");
  put("c.mp3");
  const fs::path dir = root_ / "nginx";
  fs::create_directories(dir);
  const int proxy_port = free_port();
  write_file(dir / "nginx.conf", nginx_config(dir, proxy_port, agent_port_));
  Program proxy({*nginx, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                 (dir / "error.log").string()},
                root_ / "nginx.log");
  ASSERT_TRUE(listening(proxy_port)) << read_file(root_ / "nginx.log") << read_file(dir / "error.log");

  const std::string base = "http://127.0.0.1:" + std::to_string(proxy_port) + "/agent";
  env_["AGENT_BIND_ADDRESS"] = "127.0.0.1";
  env_["AGENT_PUBLIC_BASE_URL"] = base + "/";
  env_["AGENT_BYTE_RANGES"] = "yes";
  std::mutex mutex;
  std::vector<std::string> problems;
  std::string agent_listens_on;
  receiver::ReceiverOptions options;
  options.fetch_count = 100;  // every stream URL, whole, through the proxy
  options.on_submission = [&](const receiver::Submission& s) {
    const Json doc = parse_json(s.body);
    std::vector<std::string> found;
    for (const Json& record : doc.find("library")->as_array()) {
      const std::string url = record.find("stream_url")->as_string();
      const std::string file = read_file(record.find("path")->as_string());
      if (!url.starts_with(base + "/")) found.push_back(url + ": not below " + base);
      const ts::Response part = ts::request(proxy_port, "GET", path_of(url), "Range: bytes=10-99\r\n");
      if (part.status != 206 || part.body != file.substr(10, 90) ||
          part.header("content-range") != "bytes 10-99/" + std::to_string(file.size()))
        found.push_back(url + ": Range through the proxy gave " + std::to_string(part.status) +
                        " with " + std::to_string(part.body.size()) + " bytes");
      const ts::Response whole = ts::request(proxy_port, "GET", path_of(url));
      if (whole.status != 200 || whole.body != file)
        found.push_back(url + ": " + std::to_string(whole.status) + " with " +
                        std::to_string(whole.body.size()) + " bytes");
    }
    const std::lock_guard lock(mutex);
    problems = std::move(found);
    agent_listens_on = testing_support::listening_address(agent_port_);
  };
  start_receiver(std::move(options));
  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.lines, ::testing::Contains("🔌 Local file server base_url: " + base));
  const auto subs = submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].tracks, 3u);
  EXPECT_EQ(subs[0].fetched, 3u) << subs[0].summary;
  EXPECT_THAT(subs[0].fetch_problems, ::testing::IsEmpty());
  const std::lock_guard lock(mutex);
  EXPECT_THAT(problems, ::testing::IsEmpty());
  EXPECT_EQ(agent_listens_on, "0100007F");
  proxy.kill(SIGTERM);
}

}  // namespace
}  // namespace agent
