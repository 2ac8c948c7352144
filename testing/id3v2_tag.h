// A tag as a tag editor writes it, for the tag reader's and the scan's tests.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>

namespace testing_support {

// An ID3v2.4 tag holding the given text frames (id, UTF-8 value), e.g. {{"TIT2", "Title"}},
// byte for byte; alone it is an .mp3 file with a tag and no audio.
inline std::string id3v2_tag(std::initializer_list<std::pair<const char*, std::string>> frames) {
  const auto syncsafe = [](std::size_t n) {
    return std::string{static_cast<char>((n >> 21) & 0x7f), static_cast<char>((n >> 14) & 0x7f),
                       static_cast<char>((n >> 7) & 0x7f), static_cast<char>(n & 0x7f)};
  };
  std::string body;
  for (const auto& [id, value] : frames) {
    body += id + syncsafe(value.size() + 1) + std::string(2, '\0') + '\x03' + value;
  }
  return "ID3" + std::string{'\x04', '\0', '\0'} + syncsafe(body.size()) + body;
}

}  // namespace testing_support
