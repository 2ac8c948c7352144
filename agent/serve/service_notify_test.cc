/*
 * Plays the service manager and reads back what the notify calls put on a socket, then compares
 * the status texts with their expected wording. The first three tests call the functions inside
 * this process and steer them through its own NOTIFY_SOCKET, so the variable has to be set or
 * unset before the calls. The last test hands the socket to a whole agent run through that run's
 * environment. The text tests need no socket, since those functions just return strings.
 */
#include "agent/serve/service_notify.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "testing/agent_run_fixture.h"
#include "testing/fake_notify_socket.h"

namespace agent {
namespace {

using testing::ElementsAre;
using testing_support::FakeNotifySocket;

TEST(ServiceNotify, SendsEachMessageAsOneDatagram) {
  FakeNotifySocket manager;
  manager.name_it_for_this_process();
  service_notify::ready();
  EXPECT_EQ(manager.receive(), "READY=1");
  service_notify::status("Serving 3 tracks");
  EXPECT_EQ(manager.receive(), "STATUS=Serving 3 tracks");

  timespec before{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  service_notify::reloading();
  const std::string reloading = manager.receive().value_or("");
  ASSERT_TRUE(reloading.starts_with("RELOADING=1\nMONOTONIC_USEC=")) << reloading;
  // "RELOADING=1" and its line break fill the first 12 characters, so the search from 12 passes
  // over the first "=" and finds the one after MONOTONIC_USEC.
  const unsigned long long usec = std::stoull(reloading.substr(reloading.find('=', 12) + 1));
  // The nanoseconds are dropped, which rounds the lower bound down to a whole second; the minute
  // above it leaves room for a slow machine.
  const unsigned long long before_usec = static_cast<unsigned long long>(before.tv_sec) * 1000000ULL;
  EXPECT_GE(usec, before_usec);
  EXPECT_LT(usec, before_usec + 60'000'000ULL) << "the monotonic clock, in microseconds";

  service_notify::stopping();
  EXPECT_EQ(manager.receive(), "STOPPING=1");
  // An empty queue here shows that no call sent a second datagram.
  EXPECT_THAT(manager.everything_pending(), testing::IsEmpty());
}

TEST(ServiceNotify, StatusIsOneLineCutAtACodePoint) {
  FakeNotifySocket manager;
  manager.name_it_for_this_process();
  service_notify::status("cannot connect:\nConnection refused\r\tnow");
  // Control characters are replaced one for one and not merged: "\r\t" leaves two blanks.
  EXPECT_EQ(manager.receive(), "STATUS=cannot connect: Connection refused  now");

  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "é";  // two bytes each
  service_notify::status(long_text);
  std::string expected = "STATUS=";
  // The limit counts code points: 200 of the 300 letters stay, which is 400 bytes. A cut at 200
  // bytes would keep just 100 of them.
  for (std::size_t i = 0; i < service_notify::MAX_STATUS_CODE_POINTS; ++i) expected += "é";
  EXPECT_EQ(manager.receive(), expected);
}

TEST(ServiceNotify, SendsNothingWithoutNotifySocketAndShrugsOffADeadOne) {
  FakeNotifySocket manager;
  ::unsetenv("NOTIFY_SOCKET");
  // The fake socket exists but nothing names it, so anything sent to it regardless would show up
  // below.
  service_notify::ready();
  service_notify::status("x");
  service_notify::reloading();
  service_notify::stopping();
  EXPECT_THAT(manager.everything_pending(), testing::IsEmpty());

  // A manager that went away: nothing is thrown and nothing waits.
  ::setenv("NOTIFY_SOCKET", (manager.path() + ".gone").c_str(), 1);
  service_notify::ready();
  service_notify::status("still here");
  ::setenv("NOTIFY_SOCKET", "relative/not-a-socket-path", 1);
  service_notify::stopping();
  EXPECT_THAT(manager.everything_pending(), testing::IsEmpty());
}

std::tm at(int hour, int minute) {
  std::tm t{};
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

TEST(ServiceStatusText, SaysWhatIsServedAndHowTheLastPassWent) {
  using namespace service_notify;
  struct Case {
    std::string text, expected;
  };
  // The rows cover the singular "1 track", the plural for 0, hours and minutes padded to two
  // digits, and separators in the counts of new tracks as well.
  const Case cases[] = {
      {pass_done_status(12345, at(14, 3), 3, 0, PassOutcome::Accepted),
       "Serving 12,345 tracks; last pass 14:03: 3 new, 0 changed, accepted"},
      {pass_done_status(1, at(0, 0), 0, 0, PassOutcome::NothingToSend),
       "Serving 1 track; last pass 00:00: 0 new, 0 changed, nothing to send"},
      {pass_done_status(100000, at(23, 59), 100000, 0, PassOutcome::Accepted),
       "Serving 100,000 tracks; last pass 23:59: 100,000 new, 0 changed, accepted"},
      {pass_failed_status(0, at(9, 5), "503 Server Error for url: http://x/", at(9, 6)),
       "Serving 0 tracks; last pass 09:05 failed: 503 Server Error for url: http://x/; next attempt at 09:06"},
      {pass_running_status(2500, "library changed"), "Serving 2,500 tracks; scanning again: library changed"},
      {first_pass_status("/srv/music"), "First pass over /srv/music in progress"},
      {one_pass_status("./Music"), "One pass over ./Music in progress"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(ServiceStatusText, GroupsThousands) {
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {12345, "12,345"}, {1234567, "1,234,567"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(service_notify::with_thousands_separators(n), text);
}

// One pass under a service manager (thin_agent-pass.service): a status while it runs, and
// no readiness, which belongs to keeping serving.
TEST_F(AgentRun, OnePassTellsItsManagerOnlyItsStatus) {
  FakeNotifySocket manager;
  env_["NOTIFY_SOCKET"] = manager.path();
  put("a.mp3");
  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  // ElementsAre wants exactly this one message, so a READY=1 or STOPPING=1 from the run would fail
  // the test.
  EXPECT_THAT(manager.everything_pending(),
              ElementsAre("STATUS=One pass over " + music_.string() + " in progress"));
  EXPECT_EQ(submissions().size(), 1U);
}

}  // namespace
}  // namespace agent
