/*
 * Checks the encoder, the decoder and the URL builder against literal expected text, then runs
 * encoder and decoder against each other on random bytes. The tables hold std::string values,
 * built with an explicit length where a case contains a NUL, since a plain literal would end
 * there. A mismatch in a table prints the input that caused it.
 */
#include "file_server/url_path.h"

#include <gtest/gtest.h>

#include <random>

namespace file_server {
namespace {

TEST(UrlPathEncode, KeepsUnreservedAndSlashEncodesTheRest) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Artist/Album/01 Song.mp3", "Artist/Album/01%20Song.mp3"},
      {"a_b.c-d~e/", "a_b.c-d~e/"},
      {"AC\\DC", "AC%5CDC"},
      {"100%?#&+=;", "100%25%3F%23%26%2B%3D%3B"},
      {"Bj\xc3\xb6rk", "Bj%C3%B6rk"},                 // UTF-8 bytes, upper-case hex
      {std::string("\xff\x80\x00z", 4), "%FF%80%00z"},  // not UTF-8, and a NUL
  };
  for (const auto& c : cases) EXPECT_EQ(url_path_encode(c.in), c.out) << c.in;
}

TEST(PercentDecode, DecodesToRawBytesAndLeavesMalformedEscapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%2e%2E", ".."},
      {"%2F", "/"},
      {"%252e", "%2e"},  // decoded once, never twice
      {"%c3%B6", "\xc3\xb6"},
      {"%ff%C0%AF", "\xff\xc0\xaf"},  // invalid and overlong UTF-8 kept as bytes
      {"%00", std::string("\0", 1)},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"100%", "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(UrlPath, DecodeOfEncodeIsIdentityForAnyBytes) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int n = 0; n < 2000; ++n) {
    // Lengths run from 0 to 39 and a byte may take any value, so empty strings, NULs and broken
    // UTF-8 can occur.
    std::string bytes(rng() % 40, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
    ASSERT_EQ(percent_decode(url_path_encode(bytes)), bytes);
  }
}

TEST(FileUrl, EncodesTheRealPathAndAddsTheQueryOnlyWhenGiven) {
  EXPECT_EQ(file_url("http://10.0.0.2:8765", "AC\\DC/\xC3\xA9 #1?.mp3", "token=abc"),
            "http://10.0.0.2:8765/AC%5CDC/%C3%A9%20%231%3F.mp3?token=abc");
  EXPECT_EQ(file_url("https://music.example", "My Album/01 Intro.flac", ""),
            "https://music.example/My%20Album/01%20Intro.flac");
}

}  // namespace
}  // namespace file_server
