/*
 * Drives the schedule with made-up times, so no test sleeps or reads a clock. Each test reports
 * events and pass ends, then compares due() and next_wake() at chosen seconds, often one just
 * before a limit and one on it. Tests that need another rescan interval or a clean history build
 * their own schedule instead of using the fixture's.
 */
#include "agent/serve/pass_schedule.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

using std::chrono::seconds;
using Time = PassSchedule::Time;

// Whole seconds convert implicitly to the schedule's nanoseconds, without loss.
Time at(long long s) { return seconds(s); }

TEST(RetryDelay, DoublesFromThirtySecondsUpToAnHourOrTheRescan) {
  const struct {
    int failures;
    long long rescan;
    long long wait;
  } cases[] = {
      {1, 3600, 30},   {2, 3600, 60},     {3, 3600, 120},   {7, 3600, 1920},
      {8, 3600, 3600},  // 3840 capped at the hour
      {1000, 3600, 3600},  // no overflow however long the outage
      {1, 10, 10},     {4, 100, 100},     {8, 604800, 3600}, {1, 1, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_delay(c.failures, seconds(c.rescan)), seconds(c.wait))
        << c.failures << " failures, rescan " << c.rescan;
  }
}

TEST(PassReasonText, IsTheLinesWording) {
  EXPECT_EQ(reason_text(PassReason::Resync), "resync");
  EXPECT_EQ(reason_text(PassReason::Retry), "retry");
  EXPECT_EQ(reason_text(PassReason::LibraryChanged), "library changed");
  EXPECT_EQ(reason_text(PassReason::RescanDue), "rescan due");
  EXPECT_EQ(reason_text(PassReason::Asked), "asked");
}

class Schedule : public testing::Test {
 protected:
  // Rescan every 100 s, quiet time 5 s. SetUp ends a successful pass at 1000, so without other
  // events the rescan falls due at 1100.
  PassSchedule s{seconds(100), seconds(5)};
  void SetUp() override {
    s.pass_started();
    s.pass_ended(at(1000), false);
  }
};

TEST_F(Schedule, NothingIsDueUntilTheRescan) {
  EXPECT_EQ(s.due(at(1099)), std::nullopt);
  EXPECT_EQ(s.next_wake(), at(1100));
  EXPECT_EQ(s.due(at(1100)), PassReason::RescanDue);
}

// A pass that listed only the folders events named cannot have seen what no event tells of:
// the rescan stays due where the last whole walk put it, and then asks for one.
TEST_F(Schedule, APassOverSomeFoldersDoesNotPutTheRescanOff) {
  s.change_seen(at(1050));
  ASSERT_EQ(s.due(at(1055)), PassReason::LibraryChanged);
  s.pass_started();
  // Not a whole walk: the rescan stays at 1000 + 100 = 1100 and does not move to 1156.
  s.pass_ended(at(1056), false, false);
  EXPECT_FALSE(s.rescan_due(at(1099)));
  EXPECT_EQ(s.next_wake(), at(1100));
  EXPECT_EQ(s.due(at(1100)), PassReason::RescanDue);
  EXPECT_TRUE(s.rescan_due(at(1100)));
  s.pass_started();
  // A whole walk moves it: 1101 + 100 = 1201.
  s.pass_ended(at(1101), false, true);
  EXPECT_EQ(s.next_wake(), at(1201));
  EXPECT_FALSE(s.rescan_due(at(1200)));
}

TEST_F(Schedule, AChangeWaitsForTheQuietTimeAndEachEventRestartsIt) {
  // The quiet time would be over at 1015, but the change at 1014 moves that to 1019.
  s.change_seen(at(1010));
  EXPECT_EQ(s.next_wake(), at(1015));
  s.change_seen(at(1014));  // still writing
  EXPECT_EQ(s.due(at(1015)), std::nullopt);
  EXPECT_EQ(s.next_wake(), at(1019));
  EXPECT_EQ(s.due(at(1019)), PassReason::LibraryChanged);
}

TEST_F(Schedule, AZeroQuietTimeStartsAtOnce) {
  PassSchedule quick{seconds(100), seconds(0)};
  // Ending a pass that was never started is fine here: starting one only clears or moves flags,
  // and all of them are still unset.
  quick.pass_ended(at(0), false);
  quick.change_seen(at(7));
  EXPECT_EQ(quick.due(at(7)), PassReason::LibraryChanged);
}

TEST_F(Schedule, AskedIsDueAtOnceButYieldsToEveryOtherReason) {
  s.asked();
  // While a pass is asked for, the wake time is the end of the last pass, here 1000, so a timer
  // set to it fires at once.
  EXPECT_LE(s.next_wake(), at(1001));
  EXPECT_EQ(s.due(at(1001)), PassReason::Asked);
  s.change_seen(at(1001));
  EXPECT_EQ(s.due(at(1006)), PassReason::LibraryChanged);
  // By now the quiet time ended at 1006 and the rescan fell due at 1100; the request is still
  // pending too, as asking for the reason consumes nothing.
  EXPECT_EQ(s.due(at(1200)), PassReason::LibraryChanged);  // changed comes before rescan
}

TEST_F(Schedule, AStartedPassTakesCareOfChangesAndAsksBeforeIt) {
  s.change_seen(at(1010));
  s.asked();
  s.pass_started();
  s.pass_ended(at(1020), false);
  // Neither the change nor the request is left, although both would have been due long before
  // 1050.
  EXPECT_EQ(s.due(at(1050)), std::nullopt);
  EXPECT_EQ(s.next_wake(), at(1120));  // the rescan counts from the end of the last pass
}

TEST_F(Schedule, FailuresWaitLongerEachTimeAndASuccessResetsTheCount) {
  // The long rescan interval keeps the cap out of the way. The retries fall at 0 + 30 = 30, 31 +
  // 60 = 91 and 91 + 120 = 211, each counted from the end of the failed pass.
  PassSchedule r{seconds(3600), seconds(5)};
  r.pass_started();
  EXPECT_EQ(r.pass_ended(at(0), true), seconds(30));
  EXPECT_EQ(r.due(at(29)), std::nullopt);
  EXPECT_EQ(r.next_wake(), at(30));
  EXPECT_EQ(r.due(at(30)), PassReason::Retry);
  r.pass_started();
  EXPECT_EQ(r.pass_ended(at(31), true), seconds(60));
  EXPECT_EQ(r.next_wake(), at(91));
  r.pass_started();
  EXPECT_EQ(r.pass_ended(at(91), true), seconds(120));
  EXPECT_EQ(r.failures_in_a_row(), 3);
  r.pass_started();
  EXPECT_EQ(r.pass_ended(at(211), false), std::nullopt);
  EXPECT_EQ(r.failures_in_a_row(), 0);
  r.pass_started();
  // The success at 211 cleared the count, so this failure is a first one again and waits 30 s, not
  // 240.
  EXPECT_EQ(r.pass_ended(at(300), true), seconds(30));
}

// The change does not replace the retry time: the earlier of 40 + 5 = 45 and 90 is taken.
TEST_F(Schedule, AChangeBringsARetryForwardAfterTheQuietTime) {
  PassSchedule r{seconds(3600), seconds(5)};
  r.pass_started();
  r.pass_ended(at(0), true);
  r.pass_started();
  r.pass_ended(at(30), true);  // next attempt at 90
  r.change_seen(at(40));
  EXPECT_EQ(r.next_wake(), at(45));
  EXPECT_EQ(r.due(at(45)), PassReason::LibraryChanged);
}

TEST_F(Schedule, ARetryDueTogetherWithTheRescanIsCalledARetry) {
  // The interval of 20 s also caps the first retry wait of 30 s, so both fall due at 20. The
  // change has been quiet since 6 and a pass is asked for, so four reasons compete.
  PassSchedule r{seconds(20), seconds(5)};
  r.pass_started();
  EXPECT_EQ(r.pass_ended(at(0), true), seconds(20));
  r.change_seen(at(1));
  r.asked();
  EXPECT_EQ(r.due(at(20)), PassReason::Retry);
}

TEST_F(Schedule, AResyncIsDueAtOnceAndRankedFirst) {
  s.asked();
  s.change_seen(at(1001));
  s.resync_asked();
  EXPECT_LE(s.next_wake(), at(1001));
  // The change at 1001 is not quiet until 1006, yet the resync does not wait for it.
  EXPECT_EQ(s.due(at(1001)), PassReason::Resync);
  EXPECT_EQ(s.due(at(1200)), PassReason::Resync);
  // Starting the pass is what uses up the request; the two calls of due() before it left it in
  // place.
  s.pass_started();
  EXPECT_TRUE(s.resync_in_pass());
  EXPECT_EQ(s.pass_ended(at(1010), false), std::nullopt);
  EXPECT_FALSE(s.resync_in_pass());
  EXPECT_EQ(s.due(at(1050)), std::nullopt) << "done with";
  s.pass_started();
  EXPECT_FALSE(s.resync_in_pass());
}

TEST_F(Schedule, AFailedResyncIsKeptForTheRetryAndWhateverPassComesFirst) {
  PassSchedule r{seconds(3600), seconds(5)};
  r.resync_asked();
  EXPECT_EQ(r.due(at(0)), PassReason::Resync);
  r.pass_started();
  ASSERT_TRUE(r.resync_in_pass());
  EXPECT_EQ(r.pass_ended(at(1), true), seconds(30));
  // The resync is still remembered, but with nothing else due it has to wait for 1 + 30 = 31.
  EXPECT_EQ(r.due(at(2)), std::nullopt) << "no pass at once after a failure";
  EXPECT_EQ(r.next_wake(), at(31));
  EXPECT_EQ(r.due(at(31)), PassReason::Resync) << "the retry is the resync";
  r.pass_started();
  EXPECT_TRUE(r.resync_in_pass());
  EXPECT_EQ(r.pass_ended(at(32), true), seconds(60));
  r.change_seen(at(40));  // comes before the retry at 92
  // The change sets the time, 40 + 5 = 45, but the kept resync gives the reason, so the failed
  // work is not put off until 92.
  EXPECT_EQ(r.due(at(45)), PassReason::Resync);
  r.pass_started();
  EXPECT_TRUE(r.resync_in_pass());
  EXPECT_EQ(r.pass_ended(at(46), false), std::nullopt);
  r.pass_started();
  EXPECT_FALSE(r.resync_in_pass()) << "one success ends it";
}

// The request comes after the flags were cleared, so the running pass does not count as a resync,
// and its success must not wipe the request out.
TEST_F(Schedule, AResyncAskedDuringAPassComesAfterIt) {
  s.pass_started();
  s.resync_asked();
  EXPECT_FALSE(s.resync_in_pass());
  s.pass_ended(at(1010), false);
  EXPECT_EQ(s.due(at(1010)), PassReason::Resync);
}

// What fell due while the library folder was gone (the rescan, a retry, a SIGHUP, a resync)
// is done by the one pass after its return, once it is quiet, and that pass is named for the
// change, a resync excepted, which ranks first.
TEST_F(Schedule, AfterTheLibraryFolderIsBackOnePassWaitsForTheQuietTime) {
  const struct {
    const char* name;
    bool fail, ask, resync;
    PassReason reason;
  } cases[] = {
      {"nothing else", false, false, false, PassReason::LibraryChanged},
      {"a retry and the rescan fell due", true, false, false, PassReason::LibraryChanged},
      {"a pass was asked for", false, true, false, PassReason::LibraryChanged},
      {"a resync was asked for", false, true, true, PassReason::Resync},
  };
  // The pass ends at 1000, so the rescan was due at 1100 and, in the failing case, the retry at
  // 1030. The return at 1200 holds everything until 1205, and the change at 1203 moves that to
  // 1208.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassSchedule p{seconds(100), seconds(5)};
    p.pass_started();
    p.pass_ended(at(1000), c.fail);
    if (c.ask) p.asked();
    if (c.resync) p.resync_asked();
    p.library_back(at(1200));  // the rescan and any retry are long due
    EXPECT_EQ(p.due(at(1204)), std::nullopt);
    EXPECT_EQ(p.next_wake(), at(1205));
    p.change_seen(at(1203));  // files still being copied in
    EXPECT_EQ(p.due(at(1207)), std::nullopt);
    EXPECT_EQ(p.next_wake(), at(1208));
    EXPECT_EQ(p.due(at(1208)), c.reason);
    p.pass_started();
    p.pass_ended(at(1210), false);
    // Nothing is left over, not even the earlier failure, because the success cleared it; only the
    // rescan remains, at 1210 + 100 = 1310.
    EXPECT_EQ(p.due(at(1300)), std::nullopt);
    EXPECT_EQ(p.next_wake(), at(1310));
  }
}

}  // namespace
}  // namespace agent
