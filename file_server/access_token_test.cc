/*
 * Checks the shape of generated tokens, then runs is_valid_token over a table of accepted and
 * refused strings. Generated tokens are also fed to the check, so the two functions cannot drift
 * apart unnoticed.
 */
#include "file_server/access_token.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace file_server {
namespace {

TEST(GenerateToken, Is256RandomBitsInUrlSafeBase64) {
  const std::string a = generate_token(), b = generate_token();
  EXPECT_EQ(a.size(), 43u);
  // Equal results by chance have odds of 1 in 2^256, so a match means the bytes are not random.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The last character holds 4 bits and 2 zero bits of padding.
  EXPECT_EQ(std::string("AEIMQUYcgkosw048").find(a.back()) != std::string::npos, true);
}

TEST(IsValidToken, TakesEnoughUrlSafeCharactersOnly) {
  struct Case {
    const char* why;
    std::string token;
    bool valid;
  };
  // Lengths sit on both sides of each limit: 31 and 32, 512 and 513. The strings with a bad
  // character are 32 bytes long, so length cannot be what refuses them.
  const Case cases[] = {
      {"a generated token", generate_token(), true},
      {"the shortest", std::string(32, 'a'), true},
      {"the longest", std::string(512, '~'), true},
      {"too short to be safe", std::string(31, 'a'), false},
      {"too long", std::string(513, 'a'), false},
      {"all four marks", std::string(29, 'Z') + "-_.", true},
      {"a character that must be encoded in a query", std::string(31, 'a') + "&", false},
      {"a blank", std::string(31, 'a') + " ", false},
      {"non-ASCII", std::string(30, 'a') + "\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_token(c.token), c.valid) << c.why;
}

}  // namespace
}  // namespace file_server
