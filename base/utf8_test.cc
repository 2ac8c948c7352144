#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace base {
namespace {

// The check skips ASCII eight bytes at a time: a fault found on either side of a word's edge,
// or in the short tail after the last whole word, must still be found at its own offset.
TEST(InvalidUtf8Offset, FindsTheFirstBadByteWhereverItLies) {
  const std::string ascii(20, 'a');
  for (std::size_t at = 0; at < ascii.size(); ++at) {
    for (const std::string bad : {"\xff", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
      std::string text = ascii;
      text.insert(at, bad);
      EXPECT_EQ(invalid_utf8_offset(text), at) << "at " << at;
    }
    std::string fine = ascii;
    fine.insert(at, "\xc3\xa9\xf0\x9f\x8e\xb5");  // é and a four-byte sequence
    EXPECT_EQ(invalid_utf8_offset(fine), std::string_view::npos) << "at " << at;
  }
  EXPECT_EQ(invalid_utf8_offset(""), std::string_view::npos);
  EXPECT_EQ(invalid_utf8_offset(ascii + "\xe2\x82"), ascii.size());  // cut off by the end
}

TEST(Utf8Sequence, MeasuresTheMaximalInvalidSubpart) {
  struct Case {
    const char* why;
    std::string bytes;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"ASCII", "a", 1, true},
      {"two-byte sequence", "\xc3\xa9", 2, true},
      {"four-byte sequence", "\xf0\x9f\x8e\xb5", 4, true},
      {"overlong lead byte", "\xc0\xaf", 1, false},
      {"encoded surrogate stops after the lead", "\xed\xa0\x80", 1, false},
      {"above U+10FFFF stops after the lead", "\xf4\x90\x80\x80", 1, false},
      {"cut off by the end", "\xe2\x82", 2, false},
      {"stray continuation byte", "\x80", 1, false},
  };
  for (const Case& c : cases) {
    const Utf8Sequence seq = utf8_sequence_at(c.bytes, 0);
    EXPECT_EQ(seq.length, c.length) << c.why;
    EXPECT_EQ(seq.valid, c.valid) << c.why;
    EXPECT_EQ(is_utf8(c.bytes), c.valid && c.length == c.bytes.size()) << c.why;
  }
}

struct PrefixCase {
  std::string bytes;
  std::size_t max;
  std::string text;
};

TEST(Utf8Prefix, CountsCodePointsAndReplacesInvalidBytes) {
  const std::string e_acute = "\xC3\xA9", fffd = "\xEF\xBF\xBD";
  std::string five_hundred, four_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += e_acute;
  for (int i = 0; i < 400; ++i) four_hundred += e_acute;
  const PrefixCase cases[] = {
      {"hello", 3, "hel"},
      {"hello", 400, "hello"},
      {five_hundred, 400, four_hundred},
      {"a\xF0\x9F\x8E\xB5" "b", 2, "a\xF0\x9F\x8E\xB5"},
      {"\xFF" "a", 400, fffd + "a"},
      {"\xC0\xAF", 400, fffd + fffd},                  // overlong form
      {"\xED\xA0\x80", 400, fffd + fffd + fffd},       // surrogate
      {"\xF0\x9F\x8E" "A", 400, fffd + "A"},           // truncated sequence is one replacement
      {"x\xE2\x82", 400, "x" + fffd},                  // cut off at the end
      {"\xF4\x90\x80\x80", 400, fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {std::string("\0z", 2), 400, std::string("\0z", 2)},
  };
  for (const PrefixCase& c : cases) {
    EXPECT_EQ(utf8_prefix(c.bytes, c.max), c.text) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace base
