// The receiver program as a user runs it to see what an agent sends: its lines on standard
// output and its answer, which the agent copies into its own output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/http_post.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// Runs the built receiver binary as a child process, posts one submission to it through the
// agent's own HTTP client, and checks what it printed and answered. The child's output goes to
// files in a temporary directory, and the port it chose comes back through another file there.
// ReceiverProgram ties this together: the constructor returns once the port is known or the start
// has failed, the test posts to url(), and finish() waits for the child to exit before reading its
// output.
std::string slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The receiver started with `options`, taking one submission; ends when it has answered it.
class ReceiverProgram {
 public:
  explicit ReceiverProgram(std::vector<std::string> options) {
    const std::string binary = TA_BINARY_DIR "/tools/receiver";
    // A count of 1 makes the child exit by itself after the submission, which finish() relies on.
    std::vector<std::string> args{binary, "--port-file", (dir_.path() / "port").string(), "--count", "1"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Files rather than pipes: the child can't block on a full pipe while nobody reads.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* envp[] = {nullptr};
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Waits at most 200 × 25 ms, about 5 seconds, and stops early when the spawn failed or the
    // child has ended.
    for (int i = 0; i < 200 && pid_ > 0 && port_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::string text = slurp(dir_.path() / "port");
      // The newline is the last thing written after the port number, so its presence shows that
      // the number is complete.
      if (!text.empty() && text.back() == '\n') port_ = text.substr(0, text.size() - 1);
      int status = 0;
      // The child has been reaped by this call, so its pid must be forgotten: the destructor would
      // otherwise signal a number the system may have given to another process.
      if (port_.empty() && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;  // it ended
    }
  }
  ~ReceiverProgram() {
    // Reached with a live pid only when finish() has not reaped the child, for example after a
    // failed assertion.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return !port_.empty(); }
  std::string url() const { return "http://127.0.0.1:" + port_ + "/streamer/api/submit-scan"; }
  // Its standard output and error once it has ended.
  std::pair<std::string, std::string> finish() {
    // Blocks until the child exits, so a running child must have had its submission first.
    // Clearing pid_ keeps the destructor from waiting or signalling again.
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return {slurp(out_), slurp(err_)};
  }

 private:
  // Must stay above out_ and err_, whose initializers use its path; members are set up in order of
  // declaration.
  testing_support::TempDir dir_{"receiver_test"};
  const std::string out_ = (dir_.path() / "out").string();
  const std::string err_ = (dir_.path() / "err").string();
  pid_t pid_ = -1;
  std::string port_;
};

std::string record(const std::string& rel_path, const std::string& title, const std::string& url) {
  return "{\"title\": \"" + title + "\", \"artist\": \"A\", \"album\": \"B\", \"path\": \"/m/" + rel_path +
         "\", \"rel_path\": \"" + rel_path + "\", \"file_size\": 3, \"mtime\": 1, \"duration_sec\": null, "
         "\"track_id\": \"0123456789abcdef\", \"stream_url\": \"" + url + "\"}";
}

// Stream URLs the receiver cannot fetch back (nothing listens on port 1): each becomes a problem
// line, which must not carry the access token. --list adds a line per record, --bytes one with
// the body's size; --unkept changes none of it.
TEST(ReceiverProgram, ListsRecordsByKeyAndTitleAndNeverPrintsAccessTokens) {
  const std::string body =
      "{\"user_id\": \"u\", \"library\": [" +
      record("Caf\\u00e9/a.mp3", "Sp\\u00e4t", "http://127.0.0.1:1/Caf%C3%A9/a.mp3?token=SECRET-ONE") + ", " +
      record("b.flac", "two\\nlines", "http://127.0.0.1:1/b.flac?token=SECRET-TWO&x=1") +
      "], \"library_version\": 1, \"replace\": false}";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> lines;  // expected among the output's lines
  };
  const Case cases[] = {
      {{}, {"receiver: POST /streamer/api/submit-scan: 2 tracks, 0 stream URLs fetched back, 3 problems"}},
      {{"--list"},
       {"receiver: POST /streamer/api/submit-scan: 2 tracks, 0 stream URLs fetched back, 3 problems",
        "  Caf\xc3\xa9/a.mp3: Sp\xc3\xa4t", "  b.flac: two\\x0alines"}},
      {{"--bytes"},
       {"receiver: POST /streamer/api/submit-scan: 2 tracks, 0 stream URLs fetched back, 3 problems",
        "receiver: body of " + std::to_string(body.size()) + " bytes"}},
      // Checked as it came and let go: the same summary.
      {{"--unkept", "--bytes"},
       {"receiver: POST /streamer/api/submit-scan: 2 tracks, 0 stream URLs fetched back, 3 problems",
        "receiver: body of " + std::to_string(body.size()) + " bytes"}},
  };
  for (const Case& c : cases) {
    const std::string what = c.options.empty() ? "plain" : c.options[0];
    ReceiverProgram receiver(c.options);
    ASSERT_TRUE(receiver.started()) << what << ": " << receiver.finish().second;
    const agent::HttpAnswer answer = agent::http_post_json(receiver.url(), body);
    const auto [out, err] = receiver.finish();
    EXPECT_EQ(answer.status, 200) << what;
    EXPECT_EQ(err, "") << what;
    std::vector<std::string> lines;
    std::istringstream split(out);
    for (std::string l; std::getline(split, l);) lines.push_back(l);
    for (const std::string& expected : c.lines) EXPECT_THAT(lines, testing::Contains(expected)) << what << "\n" << out;
    EXPECT_THAT(out, HasSubstr("http://127.0.0.1:1/b.flac?token=(hidden)&x=(hidden): status 0")) << what;
    for (const std::string& text : {out, answer.body_start}) {
      EXPECT_THAT(text, Not(HasSubstr("SECRET"))) << what << "\n" << text;
    }
  }
}

}  // namespace
