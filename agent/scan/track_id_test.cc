#include "agent/scan/track_id.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/scan/track_record.h"

namespace agent {
namespace {

using namespace std::string_literals;

// Lengths on both sides of the 16 held inline, and 16-byte ids whose last byte is or is not
// the one that marks the other form.
const std::string IDS[] = {"",
                           "t",
                           "0123456789abcde",      // 15
                           "0123456789abcdef",     // 16: held inline
                           "0123456789abcdef0",    // 17
                           "0123\0\0\0\0\0\0\0\0\0\0\0\0"s,  // 16, zero bytes where a word would be
                           "0123456789abcde\xff",  // 16, ending in the mark
                           "0123456789abcde\xfe",
                           std::string(70000, 'i')};

TEST(TrackId, HoldsEveryIdAsGiven) {
  for (const std::string& id : IDS) {
    SCOPED_TRACE(id.size());
    TrackId t;
    EXPECT_TRUE(t.empty());
    t = id;
    EXPECT_EQ(t.view(), id);
    EXPECT_EQ(t.size(), id.size());
    EXPECT_EQ(t.empty(), id.empty());
    EXPECT_EQ(std::string(t), id);
    EXPECT_EQ(Json(t), Json(id));
    EXPECT_TRUE(t == id);
    EXPECT_FALSE(t == id + "y");
    EXPECT_EQ(TrackId(id), t);
  }
}

// Every pair of forms: a copy, a move or an assignment over an id of either form must leave
// each id its own bytes, and free what it replaces (the sanitizer build sees any leak).
TEST(TrackId, CopiesMovesAndAssignmentsBetweenFormsKeepEachIdItsBytes) {
  for (const std::string& from : IDS) {
    for (const std::string& to : IDS) {
      SCOPED_TRACE(std::to_string(from.size()) + " over " + std::to_string(to.size()));
      auto original = std::make_unique<TrackId>(from);
      TrackId copied(to);
      copied = *original;
      TrackId moved(to);
      TrackId source(*original);
      moved = std::move(source);
      EXPECT_TRUE(source.empty() || source == from);
      TrackId constructed(std::move(moved));
      original->operator=(to);
      EXPECT_EQ(*original, to);
      original.reset();
      EXPECT_EQ(copied, from);
      EXPECT_EQ(constructed, from);
      constructed.swap(copied);
      copied = "x";
      EXPECT_EQ(constructed, from);
      EXPECT_EQ(copied, "x");
    }
  }
}

TEST(TrackId, RecordsOfAVectorKeepTheirIdsThroughItsGrowth) {
  std::vector<TrackRecord> records;
  for (int i = 0; i < 1000; ++i) {
    records.emplace_back();
    records.back().track_id = IDS[static_cast<std::size_t>(i) % std::size(IDS)];
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].track_id, IDS[i % std::size(IDS)]) << i;
  }
}

// A record's duration reads as the std::optional<double> it was given, NaNs of every sign and
// payload included: only the one pattern that stands for none may not be held as itself.
TEST(RecordDuration, ReadsAsTheOptionalItWasGiven) {
  const double none_bits = std::bit_cast<double>(std::uint64_t{0x7ff0000000000001});
  const std::optional<double> cases[] = {std::nullopt,
                                         0.0,
                                         -0.0,
                                         0.25,
                                         -1e300,
                                         std::numeric_limits<double>::denorm_min(),
                                         std::numeric_limits<double>::infinity(),
                                         std::numeric_limits<double>::quiet_NaN(),
                                         -std::numeric_limits<double>::quiet_NaN(),
                                         none_bits,
                                         -none_bits};
  for (const std::optional<double>& c : cases) {
    SCOPED_TRACE(c ? std::to_string(*c) : "none");
    RecordDuration d = c;
    TrackRecord r;
    EXPECT_FALSE(r.duration_sec.has_value());
    r.duration_sec = d;
    ASSERT_EQ(r.duration_sec.has_value(), c.has_value());
    ASSERT_EQ(static_cast<bool>(r.duration_sec), c.has_value());
    const std::optional<double> back = r.duration_sec;
    ASSERT_EQ(back.has_value(), c.has_value());
    if (!c) {
      EXPECT_TRUE(r.duration_sec == std::nullopt);
      continue;
    }
    if (std::isnan(*c)) {
      EXPECT_TRUE(std::isnan(*r.duration_sec));
      EXPECT_EQ(std::signbit(*r.duration_sec), std::signbit(*c));
      if (std::bit_cast<std::uint64_t>(*c) != 0x7ff0000000000001) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*r.duration_sec), std::bit_cast<std::uint64_t>(*c));
      }
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*r.duration_sec), std::bit_cast<std::uint64_t>(*c));
      EXPECT_TRUE(r.duration_sec == *c);
    }
  }
}

}  // namespace
}  // namespace agent
