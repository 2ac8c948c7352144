// UTF-8 validity, byte by byte: the state file, the JSON writers, track ids and the
// address probes all judge text by these rules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The UTF-8 sequence that starts at bytes[i] (i < bytes.size()): when `valid`, `length` bytes
// form one code point (1 for ASCII); otherwise `length` is the maximal invalid subpart there
// (at least 1), the stretch that a decoder replaces by one U+FFFD. Overlong forms, encoded
// surrogates, code points above U+10FFFF, stray continuation bytes and sequences cut off by
// the end are invalid.
struct Utf8Sequence {
  std::size_t length;
  bool valid;
};
Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t i) noexcept;

// Offset of the first byte of `bytes` that is not part of valid UTF-8, or npos when all are.
std::size_t invalid_utf8_offset(std::string_view bytes) noexcept;

// True when every byte of `bytes` is part of valid UTF-8.
inline bool is_utf8(std::string_view bytes) noexcept {
  return invalid_utf8_offset(bytes) == std::string_view::npos;
}

// The first `max_code_points` code points of `bytes` read as UTF-8, re-encoded as UTF-8, each
// maximal invalid subsequence replaced by one U+FFFD (as Python's "replace" handler does).
std::string utf8_prefix(std::string_view bytes, std::size_t max_code_points);

}  // namespace base
