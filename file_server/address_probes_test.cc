#include "file_server/address_probes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "file_server/local_file_server.h"
#include "testing/test_support.h"

namespace file_server {
namespace {

namespace fs = std::filesystem;

using testing_support::open_fds;

// True when this process has no child left to reap.
bool no_zombie_children() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

bool is_ipv4(const std::string& text) {
  in_addr addr;
  return ::inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

TEST(ParseTailscaleOutput, FirstLineStartingWith100AfterStrippingBlanks) {
  const struct {
    std::string output;
    std::optional<std::string> ip;
  } cases[] = {
      {"100.101.102.103\n", "100.101.102.103"},
      {"\n\n  \t100.64.0.1  \r\n  fd7a:115c::1 \n", "100.64.0.1"},
      {"192.168.1.5\n100.1.2.3\n", "100.1.2.3"},
      {"192.168.1.5\n10.0.0.1\n", std::nullopt},
      {"fd7a:115c:a1e0::1\n", std::nullopt},
      {" 1100.2.3.4\n", std::nullopt},
      {"", std::nullopt},
      {"   \n \n", std::nullopt},
      {"100.", "100."},  // the program is trusted for the form of what follows
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tailscale_output(c.output), c.ip) << c.output;
}

// A fake "tailscale" first on PATH. Every script checks that it was called with "ip -4".
class TailscaleProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
  }
  void fake_tailscale(const std::string& body) {
    const fs::path script = dir_ / "tailscale";
    std::ofstream(script) << "#!/bin/sh\n"
                             "[ \"$1 $2 $#\" = \"ip -4 2\" ] || exit 3\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }

  testing_support::TempDir temp_{"address_probes_test"};
  const fs::path dir_ = temp_.path();
  std::string saved_path_;
};

TEST_F(TailscaleProbeTest, ReadsTheAddressOnlyFromASuccessfulRun) {
  const std::size_t fds = open_fds();
  const struct {
    const char* script;
    std::optional<std::string> ip;
  } cases[] = {
      {"echo 100.101.102.103", "100.101.102.103"},
      {"printf '  \\n   100.64.0.7  \\n fd7a::7 \\n'", "100.64.0.7"},
      {"echo 192.168.1.5; echo 10.1.1.1", std::nullopt},
      {"echo 100.1.2.3; exit 1", std::nullopt},
      {"echo 100.1.2.3; kill -9 $$", std::nullopt},
      {"echo 100.9.9.9 >&2", std::nullopt},                // standard error is not the answer
      {"printf '100.1.2.3\\n\\377\\n'", std::nullopt},     // not text
      {"cat; echo 100.5.5.5", "100.5.5.5"},                // no input waits for it
  };
  for (const auto& c : cases) {
    fake_tailscale(c.script);
    EXPECT_EQ(tailscale_ip(), c.ip) << c.script;
    EXPECT_TRUE(no_zombie_children()) << c.script;
  }
  fs::remove(dir_ / "tailscale");
  ::setenv("PATH", dir_.c_str(), 1);  // nothing of that name anywhere
  EXPECT_EQ(tailscale_ip(), std::nullopt);
  EXPECT_EQ(open_fds(), fds);
}

TEST_F(TailscaleProbeTest, TimeOutKillsTheWholeGroupAndReapsIt) {
  const std::size_t fds = open_fds();
  // The script answers and exits at once, but the child it leaves holds the output open.
  fake_tailscale("echo 100.1.2.3\nsleep 5 &\necho $! > " + file("sleeper") + "\nexit 0");
  EXPECT_EQ(tailscale_ip("tailscale", std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_TRUE(no_zombie_children());
  EXPECT_EQ(open_fds(), fds);

  pid_t sleeper = 0;
  std::ifstream(file("sleeper")) >> sleeper;
  ASSERT_GT(sleeper, 0);
  // Killed, not left sleeping: once it has ended, its exit code (last field of its stat line
  // while a zombie) is SIGKILL. A new parent that reaps it at once leaves nothing to check.
  const std::string stat_path = "/proc/" + std::to_string(sleeper) + "/stat";
  for (int i = 0; i < 1000; ++i) {  // bounded: a live sleeper ends on its own after 5 s
    std::string stat;
    if (!std::getline(std::ifstream(stat_path), stat)) return;
    const std::string fields = stat.substr(stat.rfind(')') + 2);
    if (fields[0] == 'Z') {
      EXPECT_EQ(fields.substr(fields.rfind(' ') + 1), std::to_string(SIGKILL)) << stat;
      return;
    }
    ::usleep(10000);
  }
  ADD_FAILURE() << "the sleeping child is still running";
}

TEST_F(TailscaleProbeTest, TimeOutAlsoCoversAProgramThatNeverExits) {
  fake_tailscale("exec 1>&-; exec sleep 5");
  EXPECT_EQ(tailscale_ip("tailscale", std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_TRUE(no_zombie_children());
}

TEST(TailscaleIfaceIp, AnswersForAnExistingInterfaceOnly) {
  EXPECT_EQ(tailscale_iface_ip("lo"), "127.0.0.1");
  EXPECT_EQ(tailscale_iface_ip("no_such_if0"), std::nullopt);
  EXPECT_EQ(tailscale_iface_ip("../../../proc"), std::nullopt);  // exists, but no interface
  EXPECT_EQ(tailscale_iface_ip(std::string(40, 'x')), std::nullopt);
}

TEST(LanIpFallback, GivesAnIpv4Address) {
  const std::string ip = lan_ip_fallback();
  EXPECT_TRUE(is_ipv4(ip)) << ip;
}

// In a network namespace of its own a child has no route and no Tailscale: every probe fails
// and the base URL falls back to 127.0.0.1.
TEST(LanIpFallback, WithoutARouteFallsBackToLoopback) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    ServerOptions options;
    options.tailscale_program = "/nonexistent/tailscale";
    LocalFileServer server("/", 8765, std::nullopt, std::nullopt, options);
    const bool ok =
        lan_ip_fallback() == "127.0.0.1" && server.base_url() == "http://127.0.0.1:8765";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// base_url takes the probes in order, once per object.
TEST_F(TailscaleProbeTest, BaseUrlPrefersPublicThenCommandThenInterfaceAndProbesOnce) {
  const std::string runs = file("runs");
  fake_tailscale("echo run >> " + runs + "\necho 100.70.80.90");
  ServerOptions no_iface;
  no_iface.tailscale_interface = "no_such_if0";

  LocalFileServer public_url("/", 8765, "http://host.example:9/", std::nullopt, no_iface);
  EXPECT_EQ(public_url.base_url(), "http://host.example:9");
  EXPECT_FALSE(fs::exists(runs)) << "a probe ran although a public URL was given";

  LocalFileServer server("/", 8765, "", std::nullopt, no_iface);
  EXPECT_EQ(server.base_url(), "http://100.70.80.90:8765");
  fake_tailscale("echo 100.1.1.1");
  EXPECT_EQ(server.base_url(), "http://100.70.80.90:8765");
  std::ifstream in(runs);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) ++count;
  EXPECT_EQ(count, 1);

  fake_tailscale("echo 192.168.0.9");  // no "100." line: the interface is next
  ServerOptions loopback_iface;
  loopback_iface.tailscale_interface = "lo";
  EXPECT_EQ(LocalFileServer("/", 81, std::nullopt, std::nullopt, loopback_iface).base_url(),
            "http://127.0.0.1:81");
  fake_tailscale("exit 1");
  EXPECT_EQ(LocalFileServer("/", 82, std::nullopt, std::nullopt, no_iface).base_url(),
            "http://" + lan_ip_fallback() + ":82");
}

}  // namespace
}  // namespace file_server
