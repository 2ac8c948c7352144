/*
 * Checks hold_reason, which decides whether a submission of the whole library must be held back,
 * against a table of hand-built scan findings. No folder is walked and nothing is sent, since the
 * decision rests on counts and flags alone. Each row is judged twice, with the percentage limit in
 * force and with it lifted.
 */
#include "agent/pass.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace agent {
namespace {

ScanFindings findings(std::size_t loaded, std::size_t found, std::size_t left,
                      bool root_unlistable = false, bool emptied_folder = false) {
  ScanFindings f;
  f.loaded = loaded;
  f.found = found;
  f.left = left;
  // hold_reason never reads gone, so copying left here cannot sway a row.
  f.gone = left;
  f.root_unlistable = root_unlistable;
  f.emptied_folder = emptied_folder;
  return f;
}

// The first reason that applies is the one named; a resync lifts only the percentage.
TEST(HoldReason, NamesTheFirstThatAppliesInOrder) {
  const std::string missing = "the library folder is missing";
  const std::string no_audio = "the library folder holds no audio file";
  const std::string emptied = "a folder that held tracks is empty";
  const struct {
    ScanFindings f;
    int limit;
    // nullopt means the submission may go; resync is the answer when lift_limit is true.
    std::optional<std::string> plain, resync;
    const char* why;
  } cases[] = {
      {findings(10, 0, 10, true, true), 50, missing, missing, "missing comes first"},
      {findings(10, 0, 10, false, true), 50, no_audio, no_audio, "then no audio file"},
      {findings(10, 4, 6, false, true), 50, emptied, emptied, "then an emptied folder"},
      {findings(10, 4, 6), 50, "more than 50% at once", std::nullopt, "then the limit"},
      {findings(10, 5, 5), 50, std::nullopt, std::nullopt, "exactly the limit goes"},
      {findings(2, 1, 1), 50, std::nullopt, std::nullopt, "one of two at 50%"},
      {findings(3, 1, 2), 66, "more than 66% at once", std::nullopt, "200 > 198"},
      {findings(4, 3, 1), 0, "more than 0% at once", std::nullopt, "0: any removal holds"},
      {findings(4, 0, 4), 100, no_audio, no_audio, "100 lifts the limit, not the rest"},
      {findings(4, 4, 0), 0, std::nullopt, std::nullopt, "nothing to remove (a base URL change)"},
      {findings(0, 0, 0, false, false), 50, std::nullopt, std::nullopt, "nothing loaded"},
      {findings(100000, 99999, 1), 0, "more than 0% at once", std::nullopt, "no overflow"},
  };
  for (const auto& c : cases) {
    // The limit is compared as 100 * left > limit * loaded, without division: at 50, losing 5 of
    // 10 gives 500 > 500 and goes, losing 6 gives 600 > 500 and is held.
    EXPECT_EQ(hold_reason(c.f, c.limit, false), c.plain) << c.why;
    EXPECT_EQ(hold_reason(c.f, c.limit, true), c.resync) << c.why << " (resync)";
  }
}

}  // namespace
}  // namespace agent
