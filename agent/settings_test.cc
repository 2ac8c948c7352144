#include "agent/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace agent {
namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(ParseOnOff, AcceptsEveryWordInAnyCaseWithBlanks) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {{"1", true},    {"true", true},   {"YES", true},   {" On\t", true},
               {"0", false},   {"False", false}, {"no", false},   {"  OFF ", false},
               {"tRuE", true}, {"nO", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_on_off("AGENT_X", c.text, !c.value), c.value) << "'" << c.text << "'";
  }
}

TEST(ParseOnOff, EmptyOrBlankTakesTheDefault) {
  EXPECT_TRUE(parse_on_off("AGENT_X", "", true));
  EXPECT_FALSE(parse_on_off("AGENT_X", "", false));
  EXPECT_FALSE(parse_on_off("AGENT_X", "  \t", false));
}

TEST(ParseOnOff, OtherWordsFailNamingSettingAndValueAsGiven) {
  for (const char* text : {"2", "y", "enable", "truee", "o n", "-1", " maybe "}) {
    EXPECT_EQ(error_of([&] { parse_on_off("AGENT_KEEP_SERVING", text, false); }),
              std::string("AGENT_KEEP_SERVING must be one of 1, true, yes, on, 0, false, no, off, not '") +
                  text + "'");
  }
}

TEST(ParseWholeNumber, AcceptsTheRangeWithBlanks) {
  EXPECT_EQ(parse_whole_number("AGENT_X", "1", 1, 604800, 3600), 1);
  EXPECT_EQ(parse_whole_number("AGENT_X", " 604800 ", 1, 604800, 3600), 604800);
  EXPECT_EQ(parse_whole_number("AGENT_X", "0", 0, 3600, 10), 0);
  EXPECT_EQ(parse_whole_number("AGENT_X", "007", 0, 3600, 10), 7);
  EXPECT_EQ(parse_whole_number("AGENT_X", "", 0, 3600, 10), 10);
  EXPECT_EQ(parse_whole_number("AGENT_X", "   ", 0, 3600, 10), 10);
}

TEST(ParseWholeNumber, RejectsOutOfRangeSignsFractionsAndHugeNumbers) {
  for (const char* text : {"0", "604801", "-5", "+5", "1.5", "1e3", "12 34", "abc",
                           "99999999999999999999999999"}) {
    EXPECT_EQ(error_of([&] { parse_whole_number("AGENT_RESCAN_SECONDS", text, 1, 604800, 3600); }),
              std::string("AGENT_RESCAN_SECONDS must be a whole number from 1 to 604800, not '") +
                  text + "'");
  }
}

}  // namespace
}  // namespace agent
