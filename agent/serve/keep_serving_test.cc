// The agent in keep-serving mode, end to end: the real binary with a temporary HOME, a
// receiver on 127.0.0.1 standing in for the service, short settle and rescan times.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <random>
#include <thread>

#include "testing/agent_run_fixture.h"
#include "base/unique_fd.h"
#include "testing/fake_notify_socket.h"
#include "agent/scan/audio_tags.h"
#include "agent/scan/library_scan.h"
#include "testing/test_support.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A generous bound on anything the agent should do within a second or two.
constexpr auto PATIENCE = 20s;

// Waits up to `limit` for `done`; true when it came.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = PATIENCE) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::size_t count_lines_starting(const std::string& out, const std::string& prefix) {
  std::size_t n = 0;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

// The path and query of a stream URL, to ask the agent's server on 127.0.0.1 for it.
std::string target_of(const std::string& url) {
  const auto host = url.find("://") + 3;
  return url.substr(url.find('/', host));
}

class KeepServing : public AgentRun {
 protected:
  void SetUp() override {
    AgentRun::SetUp();
    env_["AGENT_KEEP_SERVING"] = "1";
    env_["AGENT_SETTLE_SECONDS"] = "1";
    env_["AGENT_RESCAN_SECONDS"] = "3600";
  }
  void TearDown() override {
    if (pid_ > 0) {  // a failed test: do not leave the agent behind
      ::kill(pid_, SIGKILL);
      finish(pid_, child_);
    }
    AgentRun::TearDown();
  }

  void serve(RunChild child = {}) {
    child_ = std::move(child);
    pid_ = start(child_);
  }
  std::string out() const { return read_file(root_ / (child_.name + ".stdout")); }
  std::string err() const { return read_file(root_ / (child_.name + ".stderr")); }

  bool has_lines(const std::string& prefix, std::size_t n = 1,
                 std::chrono::milliseconds limit = PATIENCE) const {
    return eventually([&] { return count_lines_starting(out(), prefix) >= n; }, limit);
  }
  bool has_submissions(std::size_t n) const {
    return eventually([&] { return receiver_->submissions().size() >= n; });
  }
  // The agent has ended a pass and waits: its last line ends a pass.
  bool idle_after_pass(std::size_t passes) const {
    return eventually([&] {
      const std::string o = out();
      return count_lines_starting(o, "💾 ") + count_lines_starting(o, "👌 ") +
                 count_lines_starting(o, "⏳ ") >= passes;
    });
  }

  // Sends `signal` and collects the run; fails the test when it has not ended in 10 s.
  RunResult stop_with(int signal) {
    ::kill(pid_, signal);
    siginfo_t info{};
    const bool ended = eventually([&] {
      info.si_pid = 0;
      return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid_;
    }, 10s);
    EXPECT_TRUE(ended) << "the agent did not stop within 10 s";
    if (!ended) ::kill(pid_, SIGKILL);
    const RunResult r = finish(std::exchange(pid_, -1), child_);
    return r;
  }

  Json body(std::size_t i) const { return parse_json(receiver_->submissions().at(i).body); }

  file_server::testing_support::Response fetch(const std::string& stream_url) const {
    return file_server::testing_support::get(agent_port_, target_of(stream_url));
  }

  // A fake `tailscale` program answering with the address in ts_answer_.
  void fake_tailscale(const std::string& address) {
    const fs::path bin = root_ / "no-programs";
    fs::create_directories(bin);
    ts_answer_ = root_ / "ts_answer";
    write_file(ts_answer_, address + "\n");
    write_file(bin / "tailscale", "#!/bin/sh\nexec /bin/cat " + ts_answer_.string() + "\n");
    fs::permissions(bin / "tailscale", fs::perms::owner_all);
  }

  RunChild child_;
  pid_t pid_ = -1;
  fs::path ts_answer_;
};

const Json& record_named(const Json& body, const std::string& rel) {
  for (const auto& r : body.find("library")->as_array()) {
    if (r.find("rel_path")->as_string() == rel) return r;
  }
  throw std::runtime_error("no record for " + rel);
}

TEST_F(KeepServing, AFileCopiedInArrivesAloneAndItsStreamUrlServesIt) {
  put("a.mp3");
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  const fs::path b = put("Album/b.mp3", "tone.flac", 1600000100);
  ASSERT_TRUE(has_submissions(2)) << out();
  const Json second = body(1);
  EXPECT_EQ(rel_paths(second), std::vector<std::string>{"Album/b.mp3"});
  EXPECT_FALSE(second.find("replace")->as_bool());
  const auto got = fetch(record_named(second, "Album/b.mp3").find("stream_url")->as_string());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, read_file(b));
  ASSERT_TRUE(idle_after_pass(2)) << out();
  const RunResult r = stop_with(SIGTERM);
  EXPECT_NE(r.out.find("🔄 Scanning again: library changed\n🔍 Incremental scan of "), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0) << r.err;
}

// Every folder of a library watched for being opened, as listing a folder opens it.
class FolderOpenings {
 public:
  explicit FolderOpenings(const fs::path& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    add(root, "");
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_directory() && !e.is_symlink()) add(e.path(), e.path().lexically_relative(root).string());
    }
    take();  // the listings above
  }
  // The folders opened since the last call.
  std::set<std::string> take() {
    std::set<std::string> opened;
    alignas(inotify_event) char buffer[16 * 1024];
    for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if ((e->mask & IN_OPEN) == 0 || (e->mask & IN_ISDIR) == 0) continue;
        // A folder opened is named by its own watch and by its parent's, which also names one
        // made after the watching began.
        std::string rel = paths_.at(e->wd);
        if (e->len > 0) rel = rel.empty() ? std::string(e->name) : rel + "/" + e->name;
        opened.insert(rel);
      }
    }
    return opened;
  }

 private:
  void add(const fs::path& dir, const std::string& rel) {
    const int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), IN_OPEN | IN_ONLYDIR);
    ASSERT_GE(wd, 0) << dir;
    paths_[wd] = rel;
  }
  base::UniqueFd fd_;
  std::map<int, std::string> paths_;
};

// Changes made while the agent serves: the pass each starts lists only the folders it touched
// (and the new ones), or every folder when a folder was renamed; the last one writes the state
// and the submission a pass over the whole library writes from the same state.
TEST_F(KeepServing, APassStartedByChangesListsOnlyTheirFoldersAndSendsWhatAWholeWalkSends) {
  put("A/a1.mp3", "tone.mp3", 1600000001);
  put("A/a2.mp3", "tone.mp3", 1600000002);
  put("B/b1.flac", "tone.flac", 1600000003);
  put("B/C/c1.mp3", "tone.mp3", 1600000004);
  put("top.mp3", "tone.mp3", 1600000005);
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  const struct Step {
    const char* why;
    std::function<void()> change;
    std::set<std::string> opened;  // as the folders were named when the watching began
  } steps[] = {
      // Named by the parent's watch as it is now, by its own as it was.
      {"a folder renamed: a whole walk", [&] { fs::rename(music_ / "A", music_ / "A2"); },
       {"", "A", "A2", "B", "B/C"}},
      // Opened by the watch added to it and by the pass; the folder in it is not watched here.
      {"an album in a new folder in a new folder",
       [&] {
         fs::create_directories(music_ / "B/New/Disc 1");
         put("B/New/Disc 1/n1.mp3", "tone.mp3", 1600000200);
       },
       {"B", "B/New"}},
      {"a file copied in", [&] { put("B/new.flac", "tone.flac", 1600000100); }, {"B"}},
  };
  std::size_t passes = 1;
  std::string state_before;
  for (const Step& step : steps) {
    state_before = read_file(state_file_);
    FolderOpenings openings(music_);
    const std::size_t sent = receiver_->submissions().size();
    step.change();
    ASSERT_TRUE(has_submissions(sent + 1)) << step.why << "\n" << out();
    ASSERT_TRUE(idle_after_pass(++passes)) << step.why << "\n" << out();
    EXPECT_EQ(openings.take(), step.opened) << step.why << "\n" << out() << err();
  }
  const std::string served_state = read_file(state_file_);
  const std::string served_body = receiver_->submissions().back().body;
  EXPECT_EQ(stop_with(SIGTERM).status, 0);

  write_file(state_file_, state_before);
  env_["AGENT_KEEP_SERVING"] = "off";
  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(read_file(state_file_), served_state);
  EXPECT_EQ(receiver_->submissions().back().body, served_body);
}

TEST_F(KeepServing, AStreamUrlOfTheFirstSubmissionServesWhileIdle) {
  const fs::path a = put("a.mp3");
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  std::this_thread::sleep_for(1500ms);  // past the settle time: nothing holds the pass open
  const auto got = fetch(body(0).find("library")->as_array()[0].find("stream_url")->as_string());
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, read_file(a));
  EXPECT_EQ(stop_with(SIGTERM).status, 0);
}

TEST_F(KeepServing, ABurstOfFiftyFilesOverTwoSecondsArrivesAsOneSubmission) {
  env_["AGENT_SETTLE_SECONDS"] = "2";
  put("first.mp3");
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  for (int i = 0; i < 50; ++i) {
    put("burst/" + std::to_string(i) + ".mp3");
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(has_submissions(2)) << out();
  ASSERT_TRUE(idle_after_pass(2)) << out();
  std::this_thread::sleep_for(3s);  // a second settle time: no straggler pass
  EXPECT_EQ(receiver_->submissions().size(), 2u) << out();
  EXPECT_EQ(body(1).find("library")->as_array().size(), 50u);
  EXPECT_EQ(stop_with(SIGTERM).status, 0);
}

TEST_F(KeepServing, ARenameArrivesAsANewKey) {
  put("old name.mp3");
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  fs::rename(music_ / "old name.mp3", music_ / "new name.mp3");
  ASSERT_TRUE(has_submissions(2)) << out();
  const Json second = body(1);
  EXPECT_EQ(rel_paths(second), std::vector<std::string>{"new name.mp3"});
  EXPECT_EQ(record_named(second, "new name.mp3").find("track_id")->as_string(),
            make_track_id("u1", "new name.mp3"));
  ASSERT_TRUE(idle_after_pass(2)) << out();
  const RunResult r = stop_with(SIGTERM);
  EXPECT_EQ(count_lines_starting(r.out, "📁 New tracks: 1"), 2u) << r.out;
}

TEST_F(KeepServing, ServingFilesStartsNoPass) {
  put("a.mp3");
  put("dir/b.mp3");
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  const Json first = body(0);
  for (int i = 0; i < 40; ++i) {
    for (const auto& r : first.find("library")->as_array()) {
      ASSERT_EQ(fetch(r.find("stream_url")->as_string()).status, 200);
    }
  }
  const std::string url = first.find("library")->as_array()[0].find("stream_url")->as_string();
  const std::string listing = "/dir/" + url.substr(url.find('?'));
  ASSERT_EQ(file_server::testing_support::get(agent_port_, listing).status, 200) << "a listing";
  std::this_thread::sleep_for(2500ms);  // more than the settle time
  const RunResult r = stop_with(SIGTERM);
  EXPECT_EQ(count_lines_starting(r.out, "🔄"), 0u) << r.out;
  EXPECT_EQ(receiver_->submissions().size(), 1u);
}

TEST_F(KeepServing, ThreeRefusalsThenOneSubmissionCarriesEveryChange) {
  env_["AGENT_RESCAN_SECONDS"] = "2";  // retries wait min(30 s, rescan)
  receiver::ReceiverOptions options;
  options.scripted_statuses = {503, 503, 503};
  start_receiver(std::move(options));
  put("a.mp3");
  serve();
  ASSERT_TRUE(has_lines("⏳ Next attempt in 2 s")) << out();
  put("during outage.mp3", "tone.wav", 1600000200);  // a change between the failures
  ASSERT_TRUE(has_submissions(4)) << out();
  ASSERT_TRUE(has_lines("💾 ")) << out();
  std::this_thread::sleep_for(2500ms);  // one more rescan: nothing left to send
  const RunResult r = stop_with(SIGTERM);
  EXPECT_EQ(r.status, 0);
  const auto subs = receiver_->submissions();
  ASSERT_EQ(subs.size(), 4u) << r.out;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(subs[i].status, 503);
  EXPECT_EQ(subs[3].status, 200);
  EXPECT_EQ(count_lines_starting(r.out, "❌ Error sending to server: 503 Server Error"), 3u) << r.out;
  EXPECT_EQ(count_lines_starting(r.out, "⏳ Next attempt in 2 s"), 3u) << r.out;
  EXPECT_EQ(count_lines_starting(r.out, "💾 State saved to "), 1u) << r.out;
  EXPECT_EQ(r.err, "") << "a refused submission is no failure of the run";
  const Json accepted = parse_json(subs[3].body);
  auto keys = rel_paths(accepted);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a.mp3", "during outage.mp3"}));
  EXPECT_TRUE(accepted.find("replace")->as_bool()) << "nothing was ever saved: still the first submission";
  const Json state = parse_json(read_file(state_file_));
  EXPECT_EQ(state.find("tracks")->as_object().size(), 2u);
  EXPECT_EQ(*state.find("library_version"), *accepted.find("library_version"));
}

TEST_F(KeepServing, SigtermOrSigintWhileIdleStopsAndReleasesThePort) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    put("a.mp3");
    RunChild child;
    child.name = signal == SIGTERM ? "term" : "int";
    serve(child);
    ASSERT_TRUE(idle_after_pass(1)) << out();
    const RunResult r = stop_with(signal);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), std::string("🛑 Stopped serving (") +
                                  (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
    EXPECT_EQ(r.err, "");
    // As a new agent would bind it: connections the server closed may linger in TIME_WAIT.
    base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(agent_port_));
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << "the port is still taken: " << std::strerror(errno);
  }
}

TEST_F(KeepServing, SigtermWhileTheServiceHoldsItsAnswerCutsTheSubmission) {
  receiver::ReceiverOptions held;
  held.hold = 120s;
  start_receiver(std::move(held));
  put("a.mp3");
  put("b.mp3");
  serve();
  ASSERT_TRUE(has_submissions(1)) << out();
  const RunResult r = stop_with(SIGTERM);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_lines_starting(r.out, "❌"), 0u) << r.out;
  EXPECT_EQ(r.lines.back(), "🛑 Stopped serving (SIGTERM)");
  EXPECT_FALSE(fs::exists(state_file_));
  const Json cut = body(0);

  start_receiver(200);
  env_["AGENT_KEEP_SERVING"] = "0";
  const RunResult again = run();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(rel_paths(last_body()), rel_paths(cut)) << "the next run sends the same records";
}

TEST_F(KeepServing, SighupAsksForAPass) {
  put("a.mp3");
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  ::kill(pid_, SIGHUP);
  ASSERT_TRUE(has_lines("👌 No changes detected, nothing to send.")) << out();
  const RunResult r = stop_with(SIGTERM);
  EXPECT_NE(r.out.find("🔄 Scanning again: asked\n🔍 Incremental scan of "), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
}

// The status with the time of day after "last pass " put as "hh:mm", so that the rest compares
// as text.
std::string with_clock_hidden(std::string status) {
  constexpr std::string_view AFTER = "last pass ";
  const std::size_t at = status.find(AFTER);
  if (at == std::string::npos || status.size() < at + AFTER.size() + 5) return status;
  const std::size_t t = at + AFTER.size();
  const auto digit = [&](std::size_t i, char top) { return status[i] >= '0' && status[i] <= top; };
  if (digit(t, '2') && digit(t + 1, '9') && status[t + 2] == ':' && digit(t + 3, '5') &&
      digit(t + 4, '9')) {
    status.replace(t, 5, "hh:mm");
  }
  return status;
}

// What a service manager (a Type=notify unit) hears from a serving agent, in order.
TEST_F(KeepServing, TellsItsServiceManagerReadinessStatusReloadAndStop) {
  testing_support::FakeNotifySocket manager;
  env_["NOTIFY_SOCKET"] = manager.path();
  receiver::ReceiverOptions held;
  held.hold = 3s;  // the first answer only: later passes have nothing to send
  start_receiver(std::move(held));
  put("a.mp3");
  serve();
  const auto next = [&] { return manager.receive(20'000).value_or("(nothing within 20 s)"); };

  // Ready while the service still holds its answer to the first submission.
  ASSERT_TRUE(has_submissions(1)) << out();
  EXPECT_EQ(manager.everything_pending(),
            (std::vector<std::string>{"READY=1",
                                      "STATUS=First pass over " + music_.string() + " in progress"}));
  EXPECT_EQ(count_lines_starting(out(), "💾 "), 0u) << "the answer came too early for this test";
  EXPECT_EQ(with_clock_hidden(next()),
            "STATUS=Serving 1 track; last pass hh:mm: 1 new, 0 changed, accepted");

  ::kill(pid_, SIGHUP);
  const std::string reloading = next();
  EXPECT_TRUE(reloading.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << reloading;
  EXPECT_EQ(next(), "STATUS=Serving 1 track; scanning again: asked");
  EXPECT_EQ(with_clock_hidden(next()),
            "STATUS=Serving 1 track; last pass hh:mm: 0 new, 0 changed, nothing to send");
  EXPECT_EQ(next(), "READY=1");

  const RunResult r = stop_with(SIGTERM);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(manager.everything_pending(), std::vector<std::string>{"STOPPING=1"});
}

TEST_F(KeepServing, ASecondSignalEndsTheRunAtOnce) {
  put("a.mp3");
  RunChild child;
  child.test_options = {"--pause-at-save-step", "after-write"};
  serve(child);
  ASSERT_TRUE(has_submissions(1)) << out();
  std::this_thread::sleep_for(300ms);  // into the paused save
  ::kill(pid_, SIGTERM);
  std::this_thread::sleep_for(100ms);
  const RunResult r = stop_with(SIGINT);
  EXPECT_TRUE(r.status == 128 + SIGTERM || r.status == 128 + SIGINT) << r.status;
  EXPECT_EQ(count_lines_starting(r.out, "🛑"), 0u) << r.out;
  EXPECT_EQ(count_lines_starting(r.out, "💾 "), 1u) << "the save finished first\n" << r.out;
}

TEST_F(KeepServing, AStopDuringTheFirstScanAbandonsIt) {
  for (int i = 0; i < 4000; ++i) put("many/" + std::to_string(i / 100) + "/" + std::to_string(i) + ".mp3");
  // Each read a little slower: on many CPUs the readers got through the 4,000 files before the
  // signal arrived.
  RunChild child;
  child.test_options = {"--tag-read-pause-ms", "2"};
  serve(child);
  ASSERT_TRUE(has_lines("🔍 Incremental scan of ")) << out();
  const RunResult r = stop_with(SIGTERM);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_lines_starting(r.out, "📁"), 0u) << "the scan was abandoned\n" << r.out;
  EXPECT_EQ(r.lines.back(), "🛑 Stopped serving (SIGTERM)");
  EXPECT_TRUE(receiver_->submissions().empty());
}

TEST_F(KeepServing, ANewTailscaleAddressResubmitsTheWholeLibrary) {
  fake_tailscale("100.64.0.1");
  put("a.mp3");
  put("sub/b.mp3", "tone.flac");
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  const std::string old_base = "http://100.64.0.1:" + std::to_string(agent_port_);
  const std::string new_base = "http://100.64.0.2:" + std::to_string(agent_port_);
  EXPECT_TRUE(eventually([&] { return read_file(home_ / ".orvane_agent_base_url") == old_base + "\n"; }))
      << "remembered after the accepted submission";
  write_file(ts_answer_, "100.64.0.2\n");
  ::kill(pid_, SIGHUP);
  ASSERT_TRUE(has_submissions(2)) << out();
  ASSERT_TRUE(idle_after_pass(2)) << out();
  const RunResult r = stop_with(SIGTERM);
  EXPECT_NE(r.out.find("🔄 Scanning again: asked\n🔁 Base URL changed from " + old_base + " to " +
                       new_base + ": submitting the whole library again\n🔍 "),
            std::string::npos) << r.out;
  EXPECT_EQ(count_lines_starting(r.out, "🛠  Changed tracks: 2"), 1u) << r.out;
  const Json first = body(0), second = body(1);
  EXPECT_TRUE(second.find("replace")->as_bool());
  EXPECT_EQ(*second.find("library_version"), *first.find("library_version"));
  ASSERT_EQ(second.find("library")->as_array().size(), 2u);
  for (const auto& rec : second.find("library")->as_array()) {
    const std::string rel = rec.find("rel_path")->as_string();
    EXPECT_TRUE(rec.find("stream_url")->as_string().starts_with(new_base + "/")) << rel;
    EXPECT_EQ(rec.find("track_id")->as_string(),
              record_named(first, rel).find("track_id")->as_string()) << rel;
  }
  EXPECT_EQ(receiver_->submissions()[1].fetched, 2u) << receiver_->submissions()[1].summary;
  EXPECT_EQ(read_file(home_ / ".orvane_agent_base_url"), new_base + "\n");
}

// SIGUSR1: every file read again and the whole library submitted, a tag edit that kept the
// file's size and time included; a resync whose submission fails is what the retry does.
TEST_F(KeepServing, SigusrOneResyncsAndAFailedResyncIsRetried) {
  env_["AGENT_RESCAN_SECONDS"] = "2";  // retries wait min(30 s, rescan)
  receiver::ReceiverOptions options;
  options.scripted_statuses = {200, 503};
  start_receiver(std::move(options));
  const fs::path a = put("a.mp3");
  put("b.mp3", "tone.mp3", 1600000001);
  write_audio_tags(a.string(), std::string("Before"), std::nullopt, std::nullopt);
  set_mtime(a, 1600000000);
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  const auto size = fs::file_size(a);
  write_audio_tags(a.string(), std::string("Edited"), std::nullopt, std::nullopt);
  set_mtime(a, 1600000000);
  ASSERT_EQ(fs::file_size(a), size);
  ::kill(pid_, SIGUSR1);
  ASSERT_TRUE(has_submissions(3)) << out();
  ASSERT_TRUE(has_lines("💾 ", 2)) << out();
  const RunResult r = stop_with(SIGTERM);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string resync = "🔄 Scanning again: resync\n🔁 Resync: reading every file again and "
                             "submitting the whole library\n🔍 Incremental scan of ";
  std::size_t at = r.out.find(resync);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("⏳ Next attempt in 2 s\n" + resync, at), std::string::npos) << r.out;
  const auto subs = receiver_->submissions();
  ASSERT_EQ(subs.size(), 3u) << r.out;
  EXPECT_EQ(subs[1].status, 503);
  for (std::size_t i : {1u, 2u}) {
    const Json doc = parse_json(subs[i].body);
    EXPECT_TRUE(doc.find("replace")->as_bool());
    EXPECT_EQ(record_named(doc, "a.mp3").find("title")->as_string(), "Edited");
    EXPECT_EQ(doc.find("library")->as_array().size(), 2u);
  }
}

// A library folder that is gone (unmounted, removed, renamed) never wipes the service: the
// passes that a base URL change, SIGHUP or a resync ask for wait until it is back, and the new
// base URL is not remembered until then.
TEST_F(KeepServing, NothingIsSentWhileTheLibraryFolderIsMissing) {
  fake_tailscale("100.64.0.1");
  put("a.mp3");
  put("sub/b.mp3", "tone.mp3", 1600000001);
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  const std::string port = std::to_string(agent_port_);
  const std::string old_base = "http://100.64.0.1:" + port, new_base = "http://100.64.0.2:" + port;
  const fs::path away = root_ / "unmounted";
  fs::rename(music_, away);
  const std::string gone =
      "⚠️  The library folder " + music_.string() + " is gone; serving on and waiting for it";
  ASSERT_TRUE(has_lines(gone)) << out();
  // Neither a pass asked for, nor a new address, nor a resync walks the absent folder.
  write_file(ts_answer_, "100.64.0.2\n");
  ::kill(pid_, SIGHUP);
  std::this_thread::sleep_for(500ms);
  ::kill(pid_, SIGUSR1);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(count_lines_starting(out(), "🔄 "), 0u) << out();
  EXPECT_EQ(receiver_->submissions().size(), 1u);
  EXPECT_EQ(read_file(home_ / ".orvane_agent_base_url"), old_base + "\n");

  fs::rename(away, music_);
  ASSERT_TRUE(has_submissions(2)) << out();
  ASSERT_TRUE(idle_after_pass(2)) << out();
  const RunResult r = stop_with(SIGTERM);
  EXPECT_EQ(r.status, 0);
  const std::string changed = "🔁 Base URL changed from " + old_base + " to " + new_base +
                              ": submitting the whole library again\n";
  EXPECT_NE(r.out.find(gone + "\n📂 The library folder " + music_.string() + " is back\n" +
                       "🔄 Scanning again: resync\n" + changed +
                       "🔁 Resync: reading every file again and submitting the whole library\n"),
            std::string::npos) << r.out;
  EXPECT_EQ(count_lines_starting(r.out, "🛡️ "), 0u) << r.out;
  const Json back = body(1);
  EXPECT_TRUE(back.find("replace")->as_bool());
  EXPECT_EQ(back.find("library")->as_array().size(), 2u);
  EXPECT_EQ(read_file(home_ / ".orvane_agent_base_url"), new_base + "\n");
}

// The same after a restart, with the folder left as an unmounted disk leaves its mount point:
// there, but empty.
TEST_F(KeepServing, ARestartWithAnotherAddressOverAnEmptyFolderSendsNothing) {
  fake_tailscale("100.64.0.1");
  put("a.mp3");
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  ASSERT_EQ(stop_with(SIGTERM).status, 0);
  fs::remove(music_ / "a.mp3");
  write_file(ts_answer_, "100.64.0.9\n");
  child_.name = "second";
  serve(child_);
  ASSERT_TRUE(idle_after_pass(1)) << out();
  const RunResult r = stop_with(SIGTERM);
  const std::string port = std::to_string(agent_port_);
  ASSERT_GE(r.lines.size(), 8u) << r.out;
  EXPECT_EQ(r.lines[2], "🔁 Base URL changed from http://100.64.0.1:" + port +
                            " to http://100.64.0.9:" + port + ": submitting the whole library again");
  EXPECT_EQ(r.lines[6], "🛡️ Holding back 1 removals of 1 tracks: the library folder holds no audio "
                        "file. Run thin_agent --resync, or send SIGUSR1 to a serving agent, to "
                        "submit them.");
  EXPECT_EQ(r.lines[7], "👌 No changes detected, nothing to send.");
  EXPECT_EQ(receiver_->submissions().size(), 1u);
  EXPECT_EQ(read_file(home_ / ".orvane_agent_base_url"), "http://100.64.0.1:" + port + "\n");
}

// A library on a network file system: one line after the first pass says that the rescan is
// what finds other machines' changes.
TEST_F(KeepServing, ALibraryOnANetworkFileSystemIsNamedOnceAfterTheFirstPass) {
  env_["AGENT_RESCAN_SECONDS"] = "900";
  put("a.mp3");
  const fs::path table = root_ / "mountinfo";
  const std::string real = fs::canonical(music_).string();
  write_file(table, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                    "41 22 0:51 / " + real + " rw,relatime shared:20 - nfs4 nas:/music rw\n");
  RunChild child;
  child.test_options = {"--mount-table", table.string()};
  serve(child);
  ASSERT_TRUE(idle_after_pass(1)) << out();
  ::kill(pid_, SIGHUP);
  ASSERT_TRUE(idle_after_pass(2)) << out();
  const RunResult r = stop_with(SIGTERM);
  const std::string line = "ℹ️ " + music_.string() +
                           " is on nfs4: changes made from other machines are found by the rescan "
                           "every 900 s";
  EXPECT_NE(r.out.find("💾 State saved to " + state_file_.string() + "\n" + line + "\n🔄 "),
            std::string::npos) << r.out;
  EXPECT_EQ(count_lines_starting(r.out, "ℹ️ "), 1u) << r.out;

  start_receiver(200);
  child.name = "local";
  child.test_options = {"--mount-table", (root_ / "no-such-table").string()};
  serve(child);
  ASSERT_TRUE(idle_after_pass(1)) << out();
  EXPECT_EQ(count_lines_starting(stop_with(SIGTERM).out, "ℹ️ "), 0u);
}

TEST_F(KeepServing, AnAlbumCopiedIntoANewFolderArrivesAsOneSubmission) {
  env_["AGENT_SETTLE_SECONDS"] = "2";
  put("first.mp3");
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  for (int i = 0; i < 20; ++i) {  // the new folder's own files keep the quiet time from ending
    put("New Album/CD1/" + std::to_string(i) + ".mp3");
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(has_submissions(2)) << out();
  ASSERT_TRUE(idle_after_pass(2)) << out();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(receiver_->submissions().size(), 2u) << out();
  EXPECT_EQ(body(1).find("library")->as_array().size(), 20u);
  EXPECT_EQ(stop_with(SIGTERM).status, 0);
}

TEST_F(KeepServing, ARestartWithAnotherAddressResubmitsAtOnce) {
  fake_tailscale("100.64.0.1");
  put("a.mp3");
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  ASSERT_EQ(stop_with(SIGTERM).status, 0);

  write_file(ts_answer_, "100.64.0.9\n");
  child_.name = "second";
  serve(child_);
  ASSERT_TRUE(has_submissions(2)) << out();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  const RunResult r = stop_with(SIGTERM);
  const std::string port = std::to_string(agent_port_);
  ASSERT_GE(r.lines.size(), 3u) << r.out;
  EXPECT_EQ(r.lines[2], "🔁 Base URL changed from http://100.64.0.1:" + port +
                            " to http://100.64.0.9:" + port + ": submitting the whole library again");
  EXPECT_EQ(r.lines[3].rfind("🔍 Incremental scan of ", 0), 0u) << r.out;
  const Json second = body(1);
  EXPECT_TRUE(second.find("replace")->as_bool());
  EXPECT_TRUE(second.find("library")->as_array()[0].find("stream_url")->as_string().starts_with(
      "http://100.64.0.9:" + port + "/"));
}

// One-pass runs record the base URL only when the service holds it for every track: after a
// whole-library submission, or one made at the address the file already holds.
TEST_F(KeepServing, OnePassRunsRememberOnlyABaseUrlTheServiceHoldsEverywhere) {
  env_["AGENT_KEEP_SERVING"] = "off";
  fake_tailscale("100.64.0.1");
  const fs::path file = home_ / ".orvane_agent_base_url";
  const std::string port = std::to_string(agent_port_);
  const std::string first = "http://100.64.0.1:" + port;
  struct Step {
    const char* what;
    const char* address;
    const char* new_file;  // put before the run; "" for none
    std::string remembered_after;
  };
  const Step steps[] = {
      {"a first run carries the whole library", "100.64.0.1", "a.mp3", first + "\n"},
      {"an addition at the same address", "100.64.0.1", "b.mp3", first + "\n"},
      {"an addition at another address carries only itself", "100.64.0.2", "c.mp3", first + "\n"},
      {"nothing to send", "100.64.0.2", "", first + "\n"},
  };
  for (const Step& step : steps) {
    write_file(ts_answer_, std::string(step.address) + "\n");
    if (*step.new_file != '\0') put(step.new_file);
    const RunResult r = run();
    ASSERT_EQ(r.status, 0) << step.what << r.err;
    EXPECT_EQ(count_lines_starting(r.out, "🔁"), 0u) << step.what << r.out;
    EXPECT_EQ(read_file(file), step.remembered_after) << step.what;
  }
}

// A serving agent that takes over from one-pass runs, or finds the remembered base URL gone,
// emptied or replaced by a link, cannot know where the service's stream URLs point: it sends
// the whole library once, and from then on remembers the address as a file of its own.
TEST_F(KeepServing, AnUnknownRememberedBaseUrlResubmitsTheWholeLibrary) {
  fake_tailscale("100.64.0.1");
  const fs::path file = home_ / ".orvane_agent_base_url";
  const std::string base = "http://100.64.0.1:" + std::to_string(agent_port_);
  struct Case {
    const char* what;
    std::function<void()> make;
    bool resubmits;
  };
  const Case cases[] = {
      {"missing", [&] { fs::remove(file); }, true},
      {"empty", [&] { write_file(file, "\n"); }, true},
      {"a symbolic link to the right address",
       [&] {
         write_file(root_ / "elsewhere", base + "\n");
         fs::remove(file);
         fs::create_symlink(root_ / "elsewhere", file);
       },
       true},
      {"the right address", [&] { write_file(file, base + "\n"); }, false},
  };
  put("a.mp3");
  put("sub/b.mp3", "tone.flac");
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(state_file_);
    env_["AGENT_KEEP_SERVING"] = "off";
    ASSERT_EQ(run().status, 0);  // a state with tracks, as one-pass runs leave it
    c.make();
    const std::size_t before = receiver_->submissions().size();
    env_["AGENT_KEEP_SERVING"] = "on";
    child_.name = "serve" + std::to_string(round++);
    serve(child_);
    ASSERT_TRUE(idle_after_pass(1)) << out();
    const RunResult r = stop_with(SIGTERM);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GE(r.lines.size(), 4u) << r.out;
    if (!c.resubmits) {
      EXPECT_EQ(count_lines_starting(r.out, "🔁"), 0u) << r.out;
      EXPECT_EQ(receiver_->submissions().size(), before) << r.out;
      continue;
    }
    EXPECT_EQ(r.lines[2], "🔁 Base URL changed from (unknown) to " + base +
                              ": submitting the whole library again") << r.out;
    EXPECT_EQ(r.lines[3].rfind("🔍 Incremental scan of ", 0), 0u) << r.out;
    ASSERT_EQ(receiver_->submissions().size(), before + 1) << r.out;
    const Json sent = body(before);
    EXPECT_TRUE(sent.find("replace")->as_bool());
    EXPECT_EQ(sent.find("library")->as_array().size(), 2u);
    EXPECT_FALSE(fs::is_symlink(file)) << "replaced, not followed";
    EXPECT_EQ(read_file(file), base + "\n");
  }
}

TEST_F(KeepServing, AtTheWatchLimitTheRescanFindsChanges) {
  env_["AGENT_RESCAN_SECONDS"] = "2";
  put("a.mp3");
  put("deep/b.mp3");
  RunChild child;
  child.test_options = {"--watch-limit", "1"};
  serve(child);
  ASSERT_TRUE(idle_after_pass(1)) << out();
  put("deep/c.mp3");
  ASSERT_TRUE(has_submissions(2)) << out();
  const RunResult r = stop_with(SIGTERM);
  EXPECT_EQ(rel_paths(body(1)), std::vector<std::string>{"deep/c.mp3"});
  EXPECT_NE(r.out.find("🔄 Scanning again: rescan due"), std::string::npos) << r.out;
  const std::string line = "thin_agent: cannot watch " + music_.string() +
                           "/deep: the limit of inotify watches is reached "
                           "(fs.inotify.max_user_watches); changes below it are found by the "
                           "rescan every 2 s\n";
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.substr(0, line.size()), line) << "once in the first pass";
  EXPECT_EQ(r.status, 0);
}

TEST_F(KeepServing, BadSettingsEndTheRunBeforeAnything) {
  const struct {
    const char* name;
    const char* value;
    const char* line;
  } cases[] = {
      {"AGENT_KEEP_SERVING", "maybe",
       "thin_agent: AGENT_KEEP_SERVING must be one of 1, true, yes, on, 0, false, no, off, not 'maybe'"},
      {"AGENT_KEEP_SERVING", "2",
       "thin_agent: AGENT_KEEP_SERVING must be one of 1, true, yes, on, 0, false, no, off, not '2'"},
      {"AGENT_RESCAN_SECONDS", "0",
       "thin_agent: AGENT_RESCAN_SECONDS must be a whole number from 1 to 604800, not '0'"},
      {"AGENT_RESCAN_SECONDS", "604801",
       "thin_agent: AGENT_RESCAN_SECONDS must be a whole number from 1 to 604800, not '604801'"},
      {"AGENT_RESCAN_SECONDS", "1.5",
       "thin_agent: AGENT_RESCAN_SECONDS must be a whole number from 1 to 604800, not '1.5'"},
      {"AGENT_SETTLE_SECONDS", "-1",
       "thin_agent: AGENT_SETTLE_SECONDS must be a whole number from 0 to 3600, not '-1'"},
      {"AGENT_SETTLE_SECONDS", "3601",
       "thin_agent: AGENT_SETTLE_SECONDS must be a whole number from 0 to 3600, not '3601'"},
      {"AGENT_SETTLE_SECONDS", " ten ",
       "thin_agent: AGENT_SETTLE_SECONDS must be a whole number from 0 to 3600, not ' ten '"},
  };
  put("a.mp3");
  for (const auto& c : cases) {
    for (const char* mode : {"1", "0"}) {
      SCOPED_TRACE(std::string(c.name) + "=" + c.value + " with AGENT_KEEP_SERVING=" + mode);
      const auto saved = env_;
      env_["AGENT_KEEP_SERVING"] = mode;
      env_[c.name] = c.value;
      const RunResult r = run();
      env_ = saved;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string(c.line) + "\n");
    }
  }
  EXPECT_TRUE(fs::is_empty(home_)) << "nothing was started or written";
  EXPECT_TRUE(receiver_->submissions().empty());
}

TEST_F(KeepServing, TheFirstBadSettingInTableOrderIsNamed) {
  env_["AGENT_KEEP_SERVING"] = "x";
  env_["AGENT_RESCAN_SECONDS"] = "x";
  env_["AGENT_SETTLE_SECONDS"] = "x";
  EXPECT_NE(run().err.find("AGENT_KEEP_SERVING"), std::string::npos);
  env_["AGENT_KEEP_SERVING"] = "on";
  EXPECT_NE(run().err.find("AGENT_RESCAN_SECONDS"), std::string::npos);
}

TEST_F(KeepServing, OffOrEmptyMakesOnePass) {
  put("a.mp3");
  for (const char* value : {"off", "", " NO "}) {
    env_["AGENT_KEEP_SERVING"] = value;
    env_["AGENT_RESCAN_SECONDS"] = "";
    env_["AGENT_SETTLE_SECONDS"] = " 5 ";
    const RunResult r = run();  // ends by itself
    EXPECT_EQ(r.status, 0) << value << r.err;
    EXPECT_EQ(count_lines_starting(r.out, "🛑"), 0u);
  }
}

// The library folder goes away and comes back while the agent serves: each way it can go is
// noticed (by an event, a mount table change or the periodic look), nothing is passed or
// submitted while it is gone, and once it is back a pass finds what is new in it and the
// server serves from the folder that is there now.
struct ComesAndGoesCase {
  const char* name;
  bool needs_mounts;
  // Test options of the agent (a short periodic look), empty for the real binary.
  std::vector<std::string> test_options;
  // Makes the library (with a.mp3) and returns the path the agent is given.
  std::function<fs::path(const fs::path& base)> make;
  // Takes the folder away; null when it is replaced without a gap.
  std::function<void(const fs::path& base)> go;
  // Brings a folder back (or the other one) holding a.mp3 and b.mp3.
  std::function<void(const fs::path& base)> come;
};

void copy_audio(const fs::path& dir, const std::string& rel) {
  fs::create_directories(dir);
  fs::copy_file(fs::path(TA_SOURCE_DIR) / "testing/fixtures/audio/tone.mp3", dir / rel,
                fs::copy_options::overwrite_existing);
  set_mtime(dir / rel, 1600000000);
}

void fill(const fs::path& dir) {
  copy_audio(dir, "a.mp3");
  copy_audio(dir, "b.mp3");
}

bool mount_tmpfs(const fs::path& at) {
  return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") == 0;
}

const std::vector<ComesAndGoesCase>& comes_and_goes_cases() {
  static const std::vector<ComesAndGoesCase> cases = {
      {"removed and made again", false, {},
       [](const fs::path& b) { copy_audio(b / "lib", "a.mp3"); return b / "lib"; },
       [](const fs::path& b) { fs::remove_all(b / "lib"); },
       [](const fs::path& b) { fill(b / "lib"); }},
      {"moved away and another moved in", false, {},
       [](const fs::path& b) { copy_audio(b / "lib", "a.mp3"); return b / "lib"; },
       [](const fs::path& b) { fs::rename(b / "lib", b / "old"); },
       [](const fs::path& b) {
         fill(b / "new");
         fs::rename(b / "new", b / "lib");
         // What is written to the folder moved away is no longer the library's.
         copy_audio(b / "old", "stray.mp3");
       }},
      {"its parent removed and made again (the periodic look)", false, {"--root-check-ms", "300"},
       [](const fs::path& b) { copy_audio(b / "p/lib", "a.mp3"); return b / "p/lib"; },
       [](const fs::path& b) { fs::remove_all(b / "p"); },
       [](const fs::path& b) { fill(b / "p/lib"); }},
      {"a link to it retargeted", false, {},
       [](const fs::path& b) {
         copy_audio(b / "one", "a.mp3");
         fs::create_directory_symlink("one", b / "lib");
         return b / "lib";
       },
       nullptr,
       [](const fs::path& b) {
         fill(b / "two");
         fs::create_directory_symlink("two", b / "lib.new");
         fs::rename(b / "lib.new", b / "lib");
       }},
      {"a link's target removed and made again", false, {},
       [](const fs::path& b) {
         copy_audio(b / "t/one", "a.mp3");
         fs::create_directory_symlink("t/one", b / "lib");
         return b / "lib";
       },
       [](const fs::path& b) { fs::remove_all(b / "t/one"); },
       [](const fs::path& b) { fill(b / "t/one"); }},
      {"its disk unmounted and mounted again", true, {},
       [](const fs::path& b) {
         fs::create_directories(b / "disk");
         if (!mount_tmpfs(b / "disk")) return fs::path();
         copy_audio(b / "disk/lib", "a.mp3");
         return b / "disk/lib";
       },
       // Lazily, as `umount -l`: the server may still hold the file it served a moment ago.
       [](const fs::path& b) {
         ASSERT_EQ(::umount2((b / "disk").c_str(), MNT_DETACH), 0) << std::strerror(errno);
       },
       [](const fs::path& b) {
         ASSERT_TRUE(mount_tmpfs(b / "disk")) << std::strerror(errno);
         fill(b / "disk/lib");
       }},
      {"another disk mounted over it", true, {},
       [](const fs::path& b) { copy_audio(b / "lib", "a.mp3"); return b / "lib"; },
       nullptr,
       [](const fs::path& b) {
         ASSERT_TRUE(mount_tmpfs(b / "lib")) << std::strerror(errno);
         fill(b / "lib");
       }},
  };
  return cases;
}

TEST_F(KeepServing, ALibraryFolderThatComesAndGoesIsWaitedForAndPassedAgain) {
  for (const ComesAndGoesCase& c : comes_and_goes_cases()) {
    SCOPED_TRACE(c.name);
    const fs::path base = root_ / ("case" + std::to_string(&c - comes_and_goes_cases().data()));
    fs::create_directories(base);
    if (c.needs_mounts && !g_private_mounts) {
      std::printf("skipped \"%s\": no mount namespace of the test's own to mount in\n", c.name);
      continue;
    }
    const fs::path lib = c.make(base);
    if (lib.empty()) {
      std::printf("skipped \"%s\": cannot mount a tmpfs: %s\n", c.name, std::strerror(errno));
      continue;
    }
    env_["LIBRARY_PATH"] = lib.string();
    env_["AGENT_SEND_REMOVALS"] = "1";
    env_["HOME"] = (base / "home").string();  // a state of the case's own
    fs::create_directories(base / "home");
    start_receiver(200);
    RunChild child;
    child.name = std::string("run") + std::to_string(&c - comes_and_goes_cases().data());
    child.test_options = c.test_options;
    serve(child);
    ASSERT_TRUE(has_submissions(1)) << out();
    ASSERT_TRUE(idle_after_pass(1)) << out();
    const std::string a_url = record_named(body(0), "a.mp3").find("stream_url")->as_string();
    ASSERT_EQ(fetch(a_url).status, 200);
    const std::string gone = "⚠️  The library folder " + lib.string() + " is gone; serving on and waiting for it";
    const std::string back = "📂 The library folder " + lib.string() + " is back";

    if (c.go) {
      c.go(base);
      ASSERT_TRUE(has_lines(gone, 1, 10s)) << "not noticed within 10 s\n" << out();
      // A pass asked for while it is gone waits: nothing walks an absent folder as empty.
      ::kill(pid_, SIGHUP);
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(count_lines_starting(out(), "🔄 "), 0u) << out();
      EXPECT_EQ(receiver_->submissions().size(), 1u);
      EXPECT_EQ(fetch(a_url).status, 404);
    }
    c.come(base);
    ASSERT_TRUE(has_lines(back, 1, 10s)) << "not noticed within 10 s\n" << out();
    ASSERT_TRUE(has_submissions(2)) << out();
    const Json second = body(1);
    ASSERT_EQ(second.find("library")->as_array().size(), 1u) << receiver_->submissions().at(1).body;
    const std::string b_url = record_named(second, "b.mp3").find("stream_url")->as_string();
    EXPECT_EQ(fetch(b_url).status, 200);
    EXPECT_EQ(fetch(a_url).status, 200);  // from the folder that is there now
    std::this_thread::sleep_for(1500ms);  // the stray file raises no pass
    const RunResult r = stop_with(SIGTERM);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(receiver_->submissions().size(), 2u) << r.out;
    // The lines in order, the pass that follows the return named for the change.
    const std::size_t at_gone = r.out.find(gone + "\n");
    const std::size_t at_back = r.out.find(back + "\n");
    ASSERT_NE(at_gone, std::string::npos) << r.out;
    EXPECT_LT(at_gone, at_back) << r.out;
    EXPECT_NE(r.out.find("🔄 Scanning again: library changed\n", at_back), std::string::npos) << r.out;
    EXPECT_EQ(count_lines_starting(r.out, "🔄 "), 1u) << r.out;
    EXPECT_EQ(count_lines_starting(r.out, "🛡️ "), 0u) << r.out;
    if (c.needs_mounts) ::umount2((base / (c.go ? "disk" : "lib")).c_str(), MNT_DETACH);
  }
}

// A disk mounted anywhere changes the mount table. One beside the library changes nothing a walk
// of it sees: the next change still costs a pass over its folder only. One inside the library
// raises no event in its folders, so the pass after it walks the whole library.
TEST_F(KeepServing, AMountBesideTheLibraryCostsNoWholeWalkAndOneInsideItDoes) {
  if (!g_private_mounts) {
    GTEST_SKIP() << "no private mount namespace here: cannot mount a small file system";
  }
  put("A/a1.mp3", "tone.mp3", 1600000001);
  put("B/b1.mp3", "tone.mp3", 1600000002);
  fs::create_directories(music_ / "B/disk");
  const fs::path beside = root_ / "beside";
  fs::create_directories(beside);
  serve();
  ASSERT_TRUE(idle_after_pass(1)) << out();
  const struct Step {
    const char* why;
    fs::path at;
    bool whole;
  } steps[] = {
      {"a disk mounted beside the library", beside, false},
      {"a disk mounted in the library", music_ / "B/disk", true},
  };
  std::size_t passes = 1;
  int n = 0;
  for (const Step& step : steps) {
    FolderOpenings openings(music_);
    const std::size_t sent = receiver_->submissions().size();
    if (!mount_tmpfs(step.at)) {
      ::umount2(beside.c_str(), MNT_DETACH);
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    // The agent reads the changed mount table before the file below makes a pass.
    std::this_thread::sleep_for(300ms);
    ++n;
    put("A/new" + std::to_string(n) + ".mp3", "tone.mp3", 1600000100 + n);
    ASSERT_TRUE(has_submissions(sent + 1)) << step.why << "\n" << out();
    ASSERT_TRUE(idle_after_pass(++passes)) << step.why << "\n" << out();
    const std::set<std::string> opened = openings.take();
    if (step.whole) {
      EXPECT_TRUE(opened.contains("") && opened.contains("B")) << step.why << ": " << opened.size();
    } else {
      EXPECT_EQ(opened, std::set<std::string>{"A"}) << step.why << "\n" << out() << err();
    }
  }
  EXPECT_EQ(stop_with(SIGTERM).status, 0);
  ::umount2((music_ / "B/disk").c_str(), MNT_DETACH);
  ::umount2(beside.c_str(), MNT_DETACH);
}

// A disk mounted after the agent started: it serves and is ready at once, and passes when the
// folder is there.
TEST_F(KeepServing, StartsWithoutItsLibraryFolderAndPassesWhenItComes) {
  testing_support::FakeNotifySocket manager;
  env_["NOTIFY_SOCKET"] = manager.path();
  fs::remove_all(music_);
  serve();
  const std::string gone = "⚠️  The library folder " + music_.string() + " is gone; serving on and waiting for it";
  ASSERT_TRUE(has_lines(gone, 1, 10s)) << out() << err();
  EXPECT_EQ(manager.receive(10'000).value_or("(nothing)"), "READY=1");
  const std::string before = out();
  EXPECT_NE(before.find("\n🔌 Local file server base_url: "), std::string::npos) << before;
  EXPECT_TRUE(before.ends_with("\n" + gone + "\n")) << before;
  std::string token = read_file(token_file_);
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  EXPECT_EQ(file_server::testing_support::get(agent_port_, "/a.mp3?token=" + token).status, 404);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(receiver_->submissions().empty());

  put("a.mp3");
  ASSERT_TRUE(has_lines("📂 The library folder " + music_.string() + " is back", 1, 10s)) << out();
  ASSERT_TRUE(has_submissions(1)) << out();
  const std::string url = record_named(body(0), "a.mp3").find("stream_url")->as_string();
  EXPECT_EQ(fetch(url).status, 200);
  const RunResult r = stop_with(SIGTERM);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("🔄 Scanning again: library changed\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// What the service knows after applying every accepted submission in order: `replace` starts
// over, and each record replaces the one under its key. Removed files stay, as they are never
// reported.
struct FileFacts {
  std::int64_t size = 0;
  std::int64_t mtime = 0;
};

// Random adds, touches, renames, deletes and tag edits, with the service refusing at random;
// after each quiet period the service must know every file present as it is now, and with
// removals on, nothing else.
class KeepServingSoak : public KeepServing, public testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Removals, KeepServingSoak, testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST_P(KeepServingSoak, ModelSoak) {
  const bool removals = GetParam();
  if (removals) {
    env_["AGENT_SEND_REMOVALS"] = "on";
    env_["AGENT_REMOVAL_LIMIT"] = "100";  // a round may delete most of a small library
  }
  const unsigned seed = 20261215;
  std::printf("soak seed %u\n", seed);
  std::mt19937 rng(seed);
  const auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };

  receiver::ReceiverOptions options;
  options.fetch_count = 0;  // the test fetches every stream URL itself
  for (int i = 0; i < 2000; ++i) options.scripted_statuses.push_back(pick(10) < 3 ? 503 : 200);
  start_receiver(std::move(options));
  env_["AGENT_RESCAN_SECONDS"] = "1";  // retries after a refusal wait one second
  env_["AGENT_SETTLE_SECONDS"] = "1";

  const std::vector<std::string> dirs{"", "A/", "B/C/", "Live Set/"};
  const std::vector<std::string> names{"one", "two", "Three", "vier", "ünf", "six six"};
  const std::vector<std::pair<const char*, const char*>> kinds{{"tone.mp3", ".mp3"}, {"tone.flac", ".flac"}};
  std::map<std::string, FileFacts> model;
  std::time_t clock = 1600000000;
  const auto facts_of = [this](const std::string& rel) {
    struct stat st {};
    ::stat((music_ / rel).c_str(), &st);
    return FileFacts{st.st_size, st.st_mtim.tv_sec};
  };
  const auto add = [&] {
    const auto& kind = kinds[pick(kinds.size())];
    const std::string rel = dirs[pick(dirs.size())] + names[pick(names.size())] + kind.second;
    put(rel, kind.first, clock += 1 + static_cast<std::time_t>(pick(100)));
    model[rel] = facts_of(rel);
  };
  const auto any = [&] { return std::next(model.begin(), static_cast<long>(pick(model.size())))->first; };
  // A folder left with no entries at all looks like an unmounted disk, which holds removals
  // back: as a user tidying up would, the soak removes it.
  const auto tidy = [&](const std::string& rel) {
    if (!removals) return;
    for (fs::path dir = (music_ / rel).parent_path(); dir != music_ && fs::is_empty(dir);
         dir = dir.parent_path()) {
      fs::remove(dir);
    }
  };

  add();
  serve();
  constexpr int ROUNDS = 16, STEPS = 12;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int step = 0; step < STEPS; ++step) {
      // Weighted towards adding, so the library grows over the run.
      constexpr std::size_t ADD = 7, TOUCH = 10, RENAME = 14, DELETE = 16, WEIGHTS = 20;
      const std::size_t roll = model.empty() ? 0 : pick(WEIGHTS);
      if (roll < ADD) {
        add();
      } else if (roll < TOUCH) {
        const std::string rel = any();
        set_mtime(music_ / rel, clock += 1 + static_cast<std::time_t>(pick(100)));
        model[rel] = facts_of(rel);
      } else if (roll < RENAME) {  // maybe into another folder
        const std::string from = any();
        const std::string to = dirs[pick(dirs.size())] + "renamed " + std::to_string(round) + "-" +
                               std::to_string(step) + fs::path(from).extension().string();
        fs::create_directories((music_ / to).parent_path());
        fs::rename(music_ / from, music_ / to);
        tidy(from);
        model.erase(from);
        model[to] = facts_of(to);
      } else if (roll < DELETE) {
        const std::string rel = any();
        fs::remove(music_ / rel);
        tidy(rel);
        model.erase(rel);
      } else {  // a tag edit, then a time of our choosing
        const std::string rel = any();
        write_audio_tags((music_ / rel).string(), "Title " + std::to_string(step), "Artist", std::nullopt);
        set_mtime(music_ / rel, clock += 1 + static_cast<std::time_t>(pick(100)));
        model[rel] = facts_of(rel);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(40)));
    }
    std::string problem;
    const bool converged = eventually([&] {
      const auto view = service_view(receiver_->submissions());
      if (removals && view.size() != model.size()) {
        for (const auto& [rel, record] : view) {
          if (!model.contains(rel)) return problem = "a ghost record for " + rel, false;
        }
      }
      for (const auto& [rel, facts] : model) {
        const auto it = view.find(rel);
        if (it == view.end()) return problem = "no record for " + rel, false;
        if (it->second.find("file_size")->as_int() != facts.size ||
            it->second.find("mtime")->as_int() != facts.mtime) {
          return problem = "stale record for " + rel, false;
        }
      }
      return true;
    }, 30s);
    ASSERT_TRUE(converged) << "round " << round << " (seed " << seed << "): " << problem << "\n" << out();
    const auto view = service_view(receiver_->submissions());
    for (const auto& [rel, facts] : model) {
      const auto got = fetch(view.at(rel).find("stream_url")->as_string());
      ASSERT_EQ(got.status, 200) << rel;
      ASSERT_EQ(got.body, read_file(music_ / rel)) << rel;
    }
  }
  const RunResult r = stop_with(SIGTERM);
  EXPECT_EQ(r.status, 0);
  std::size_t refused = 0;
  for (const auto& s : receiver_->submissions()) refused += s.status != 200 ? 1 : 0;
  std::printf("soak: %zu submissions, %zu refused, %zu files at the end\n",
              receiver_->submissions().size(), refused, model.size());
}

}  // namespace
}  // namespace agent
