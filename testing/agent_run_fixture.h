// Test support for running the agent end to end: a temporary HOME, library and working
// directory, a receiver on 127.0.0.1 standing in for the streaming service, and the built
// binary (or run() itself, for what only a function argument can inject) in a child process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/thin_agent.h"
#include "base/unique_fd.h"
#include "json/json.h"
#include "testing/loopback_receiver.h"
#include "testing/temp_dir.h"

namespace agent {

namespace fs = std::filesystem;

inline bool write_proc(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

// Decided before any namespace is entered: inside a user namespace every uid reads as 0.
inline const bool g_really_root = ::getuid() == 0;
inline bool g_private_network = false;
inline bool g_private_mounts = false;

// A network namespace of our own holding only an active loopback interface: the agent's
// address probe then yields 127.0.0.1, and nothing can reach another machine even by mistake.
// A mount namespace of our own too, so a test may mount a small file system that vanishes
// with the test process. Needs a single-threaded process, so it runs before any test starts.
inline bool enter_loopback_only_network() {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const int flags = CLONE_NEWNET | CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER);
  if (::unshare(flags) != 0) return false;
  if (uid != 0 && !(write_proc("/proc/self/setgroups", "deny") &&
                    write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                    write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
    return false;
  }
  // Nothing mounted here may show outside.
  g_private_mounts = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  base::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) == 0;
}

class LoopbackOnlyNetwork : public testing::Environment {
 public:
  void SetUp() override {
    g_private_network = enter_loopback_only_network();
    if (!g_private_network) {
      std::printf("note: no private network namespace here (%s); stream URLs are fetched through "
                  "127.0.0.1 instead\n", std::strerror(errno));
    }
  }
};
inline const auto* const g_network = testing::AddGlobalTestEnvironment(new LoopbackOnlyNetwork);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  std::vector<std::string> lines;
  long max_rss_kb = 0;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline void set_mtime(const fs::path& p, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

inline int free_port() {
  base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

inline std::string version_in(const std::vector<std::string>& lines) {
  const std::string prefix = "🆕 Initial library_version set to ";
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) return l.substr(prefix.size());
  }
  return "";
}

// A state file as the agent writes it, for one version and "a.mp3" of tone.mp3 at 1600000000.
inline std::string state_with_a(const std::string& version, const std::string& extra_member = "") {
  return "{\n  \"user_id\": \"u1\",\n  \"library_version\": " + version +
         ",\n  \"tracks\": {\n    \"a.mp3\": {\n      \"file_size\": 648,\n      \"mtime\": 1600000000,\n"
         "      \"track_id\": \"1295ec1b951f574c\"" + extra_member + "\n    }\n  }\n}";
}

// How a run's child process is set up before the agent starts in it.
struct RunChild {
  std::string name = "run";     // names its output files, so runs may overlap
  mode_t umask = 022;
  uid_t uid = 0;                // with gid: the user to run as, when not 0
  gid_t gid = 0;
  // Options for the test build of the agent (test_agent), for knobs the program itself does
  // not offer; empty runs the real binary.
  std::vector<std::string> test_options;
  // Command-line arguments of the real binary (--resync).
  std::vector<std::string> args;
};

// What the service holds after `subs`: the records of the accepted submissions by key, a
// submission with `replace` true clearing what came before it.
inline std::map<std::string, Json> service_view(const std::vector<receiver::Submission>& subs) {
  std::map<std::string, Json> view;
  for (const auto& s : subs) {
    if (s.status != 200) continue;
    const Json doc = parse_json(s.body);
    if (doc.find("replace")->as_bool()) view.clear();
    for (const auto& r : doc.find("library")->as_array()) view[r.find("rel_path")->as_string()] = r;
  }
  return view;
}

class AgentRun : public testing::Test {
 protected:
  void SetUp() override {
    home_ = root_ / "home";
    music_ = root_ / "music";
    cwd_ = root_ / "cwd";
    for (const auto& d : {home_, music_, cwd_}) fs::create_directories(d);
    state_file_ = home_ / ".orvane_agent_state.json";
    token_file_ = home_ / ".orvane_agent_token";
    agent_port_ = free_port();
    env_ = {{"HOME", home_.string()},
            {"PATH", (root_ / "no-programs").string()},  // no tailscale command, whatever is installed
            {"USER_ID", "u1"},
            {"LIBRARY_PATH", music_.string()},
            {"AGENT_PORT", std::to_string(agent_port_)},
            {"NO_PROXY", "*"}};
    start_receiver(200);
  }
  void TearDown() override {
    receiver_.reset();
    if (g_private_mounts) ::umount2(home_.c_str(), MNT_DETACH);  // a test's small file system
  }

  void start_receiver(int status) {
    receiver::ReceiverOptions options;
    options.answer_status = status;
    start_receiver(std::move(options));
  }
  void start_receiver(receiver::ReceiverOptions options) {
    receiver_.reset();  // at most one: the next one may take the same port
    receiver_ = std::make_unique<receiver::LoopbackReceiver>(std::move(options));
    receiver_->start();
    env_["SERVER_URL"] = receiver_->url();
  }

  // A copy of a fixture audio file in the library with a fixed modification time.
  fs::path put(const std::string& rel, const char* fixture = "tone.mp3", std::time_t mtime = 1600000000) {
    const fs::path p = music_ / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file(fs::path(TA_SOURCE_DIR) / "testing/fixtures/audio" / fixture, p,
                  fs::copy_options::overwrite_existing);
    set_mtime(p, mtime);
    return p;
  }

  RunResult run(const RunChild& child = {}) { return finish(start(child), child); }

  // Starts a run in a child process and returns its pid; finish() waits for it.
  pid_t start(const RunChild& child) {
    const std::string out_path = (root_ / (child.name + ".stdout")).string();
    const std::string err_path = (root_ / (child.name + ".stderr")).string();
    std::string binary =
        child.test_options.empty() ? TA_BINARY_DIR "/thin_agent" : TA_BINARY_DIR "/test_agent";
    if (child.uid != 0) binary = copy_for_others(binary);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env_) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& o : child.test_options) argv.push_back(const_cast<char*>(o.c_str()));
    for (const auto& a : child.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);  // or the child would write our buffered output again
    const pid_t pid = ::fork();
    if (pid == 0) {  // only async-signal-safe calls up to exec: the receiver has threads
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd_.c_str()) != 0) _exit(127);
      ::umask(child.umask);
      if (child.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(child.gid) != 0 ||
                             ::setuid(child.uid) != 0)) {
        _exit(126);
      }
      ::execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    if (pid < 0) throw std::runtime_error("cannot run the agent");
    return pid;
  }

  // The build tree may sit below a folder only its owner can enter (a checkout in a mktemp -d
  // folder): another user runs a copy placed in this test's own folder.
  std::string copy_for_others(const std::string& binary) const {
    const fs::path copy = root_ / "bin" / fs::path(binary).filename();
    // Copied once: a later run's copy over it can fail with "Text file busy" while the kernel
    // still tears down the memory of the run before, after it has been waited for.
    if (fs::exists(copy)) return copy.string();
    fs::create_directories(copy.parent_path());
    fs::copy_file(binary, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy.string();
  }

  RunResult finish(pid_t pid, const RunChild& child = {}) {
    RunResult r;
    int wstatus = 0;
    rusage usage{};
    if (::wait4(pid, &wstatus, 0, &usage) != pid) throw std::runtime_error("cannot wait for the agent");
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.max_rss_kb = usage.ru_maxrss;
    r.out = read_file(root_ / (child.name + ".stdout"));
    r.err = read_file(root_ / (child.name + ".stderr"));
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) r.lines.push_back(l);
    return r;
  }

  std::vector<receiver::Submission> submissions() const { return receiver_->submissions(); }
  Json last_body() const {
    const auto s = receiver_->submissions();
    if (s.empty()) throw std::runtime_error("nothing submitted");
    return parse_json(s.back().body);
  }
  static std::vector<std::string> rel_paths(const Json& body) {
    std::vector<std::string> out;
    for (const auto& r : body.find("library")->as_array()) out.push_back(r.find("rel_path")->as_string());
    return out;
  }

  std::string base_url_line() const {
    return g_private_network ? "🔌 Local file server base_url: http://127.0.0.1:" + std::to_string(agent_port_)
                             : "🔌 Local file server base_url: http://";
  }

  // Shared: runs as another user must reach their HOME and library below it.
  testing_support::TempDir temp_{"thin_agent_test", testing_support::TempDir::Access::Shared};
  const fs::path root_ = temp_.path();
  fs::path home_, music_, cwd_, state_file_, token_file_;
  int agent_port_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<receiver::LoopbackReceiver> receiver_;
};

}  // namespace agent
