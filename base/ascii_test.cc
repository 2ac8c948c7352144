/*
 * Checks the ASCII helpers at the edges of their rules: which bytes are changed or trimmed and
 * which pass through. The table tests print the input on failure, which shows the row at fault.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace base {
namespace {

TEST(AsciiLower, LowersOnlyTheLettersAToZ) {
  EXPECT_EQ(ascii_lower("Track.FLAC"), "track.flac");
  // Bytes of other scripts stay as they are, whatever the locale would do with them.
  EXPECT_EQ(ascii_lower("\xc3\x89T\xc3\x89.Mp3"), "\xc3\x89t\xc3\x89.mp3");
  // Neighbours of the letter ranges: a bound off by one would turn @ into ` or [ into {.
  EXPECT_EQ(ascii_lower("@[`{"), "@[`{");
}

TEST(AsciiSpace, TrimsTheSixBlanksAndNothingElse) {
  struct Case {
    std::string_view text;
    std::string_view both;
    std::string_view end;
  };
  const Case cases[] = {
      {" \t\n\v\f\rtoken \r\n", "token", " \t\n\v\f\rtoken"},
      {"", "", ""},
      {" \t ", "", ""},
      {"a b", "a b", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_ascii_space(c.text), c.both) << c.text;
    EXPECT_EQ(trim_ascii_space_end(c.text), c.end) << c.text;
  }
}

TEST(LoweredEndsWith, LowersTheNameButNotTheSuffix) {
  struct Case {
    std::string_view name;
    std::string_view suffix;
    bool expected;
  };
  // "mp3" is shorter than ".mp3", so it must fail before the sizes are subtracted, which would
  // wrap around. An empty suffix matches.
  const Case cases[] = {
      {"song.MP3", ".mp3", true},   {"song.mp3", ".mp3", true}, {"song.mp3", ".MP3", false},
      {"mp3", ".mp3", false},       {"x", "", true},            {"song.flac", ".mp3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lowered_ends_with(c.name, c.suffix), c.expected) << c.name << " " << c.suffix;
  }
}

}  // namespace
}  // namespace base
