/*
 * Feeds texts straight to the setting parsers and compares the value or the error that comes back.
 * The parsers take the text as an argument, so no test reads or changes the environment, and the
 * order of the tests does not matter. Names such as AGENT_X are just labels for the error message.
 * Where the message matters, error_of turns the exception into a string that can be compared
 * whole.
 */
#include "agent/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace agent {
namespace {

// Just std::runtime_error is caught, so another kind of exception fails the test. "(no error)"
// equals none of the expected messages, so a bad value that is accepted shows up as a mismatch.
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
  } cases[] = {{"1", true},      {"true", true},   {"yes", true},   {"on", true},
               {"YES", true},    {"ON", true},     {" On\t", true}, {" True\t", true},
               {"tRuE", true},   {"0", false},     {"false", false}, {"no", false},
               {"off", false},   {"False", false}, {"OFF", false},   {"  OFF ", false},
               {" No ", false},  {"nO", false}};
  for (const auto& c : cases) {
    // The fallback is the opposite of the expected value, so a word that wrongly fell through to
    // the fallback would be noticed.
    EXPECT_EQ(parse_on_off("AGENT_X", c.text, !c.value), c.value) << "'" << c.text << "'";
  }
}

TEST(ParseOnOff, EmptyOrBlankTakesTheDefault) {
  const struct {
    const char* text;
    bool fallback;
  } cases[] = {{"", true}, {"", false}, {"  \t", false}, {" \t", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse_on_off("AGENT_X", c.text, c.fallback), c.fallback) << "'" << c.text << "'";
  }
}

TEST(ParseOnOff, OtherWordsFailNamingSettingAndValueAsGiven) {
  // "o n" shows that blanks are trimmed at the ends but not inside, and " maybe " that the message
  // keeps the blanks that were trimmed for the comparison.
  for (const char* text : {"2", "y", "enable", "truee", "o n", "-1", " maybe "}) {
    EXPECT_EQ(error_of([&] { parse_on_off("AGENT_KEEP_SERVING", text, false); }),
              std::string("AGENT_KEEP_SERVING must be one of 1, true, yes, on, 0, false, no, off, not '") +
                  text + "'");
  }
}

TEST(ParseWholeNumber, AcceptsTheRangeWithBlanks) {
  // Both ends of the range belong to it: 1 and 604800 are accepted here, 0 and 604801 are refused
  // in the next test.
  EXPECT_EQ(parse_whole_number("AGENT_X", "1", 1, 604800, 3600), 1);
  EXPECT_EQ(parse_whole_number("AGENT_X", " 604800 ", 1, 604800, 3600), 604800);
  EXPECT_EQ(parse_whole_number("AGENT_X", "0", 0, 3600, 10), 0);
  EXPECT_EQ(parse_whole_number("AGENT_X", "007", 0, 3600, 10), 7);
  EXPECT_EQ(parse_whole_number("AGENT_X", "", 0, 3600, 10), 10);
  EXPECT_EQ(parse_whole_number("AGENT_X", "   ", 0, 3600, 10), 10);
}

TEST(ParseWholeNumber, RejectsOutOfRangeSignsFractionsAndHugeNumbers) {
  // "+5" would be in range without its sign, but signs are not read at all. The run of nines is
  // more than 64 bits can hold and must end in the ordinary message, not in an overflow.
  for (const char* text : {"0", "604801", "-5", "+5", "1.5", "1e3", "12 34", "abc",
                           "99999999999999999999999999"}) {
    EXPECT_EQ(error_of([&] { parse_whole_number("AGENT_RESCAN_SECONDS", text, 1, 604800, 3600); }),
              std::string("AGENT_RESCAN_SECONDS must be a whole number from 1 to 604800, not '") +
                  text + "'");
  }
}

TEST(ParsePort, AcceptsWholeNumbersInRangeWithBlanksAround) {
  EXPECT_EQ(parse_port("8765"), 8765);
  EXPECT_EQ(parse_port(" \t1\n"), 1);
  EXPECT_EQ(parse_port("65535"), 65535);
  // Five digits is the longest text taken, zeros included, and it is read as decimal.
  EXPECT_EQ(parse_port("00080"), 80);
}

TEST(ParsePublicBaseUrl, KeepsTheUrlWithoutTrailingSlashes) {
  const struct {
    const char* text;
    std::optional<std::string> url;
  } cases[] = {
      {"https://music.example.net/agent/", "https://music.example.net/agent"},
      {"https://music.example.net///", "https://music.example.net"},
      {"  http://127.0.0.1:8080/agent  ", "http://127.0.0.1:8080/agent"},
      {"HTTPS://Music.Example.net", "HTTPS://Music.Example.net"},
      {"http://[::1]:8765", "http://[::1]:8765"},
      {"http://m\xC3\xBCsic.example/a%20b", "http://m\xC3\xBCsic.example/a%20b"},
      {"", std::nullopt},
      {"  ", std::nullopt},
  };
  // The scheme is compared in lower case, yet the URL comes back in the case it was given.
  for (const auto& c : cases) EXPECT_EQ(parse_public_base_url(c.text), c.url) << c.text;
  for (const char* bad : {"http://", "http://:80", "http://host:", "http://host:65536",
                          "http://host:8x", "http://[::1", "http://[]", "http://@host",
                          "http://host\\x", "http://ho\tst", "https//host", "://host"})
    EXPECT_THROW(parse_public_base_url(bad), std::runtime_error) << bad;
}

TEST(ParseBindAddress, TakesDottedIpv4OrGivesEveryInterface) {
  EXPECT_EQ(parse_bind_address("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(parse_bind_address(" 192.168.1.20 "), "192.168.1.20");
  EXPECT_EQ(parse_bind_address(""), "0.0.0.0");
  EXPECT_EQ(parse_bind_address("\t"), "0.0.0.0");
  for (const char* bad : {"01.2.3.4", "1.2.3", "1.2.3.4.5", "a.b.c.d", "::", "1.2.3.4/24"})
    EXPECT_THROW(parse_bind_address(bad), std::runtime_error) << bad;
}

}  // namespace
}  // namespace agent
