#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace base {

Utf8Sequence utf8_sequence_at(std::string_view bytes, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;  // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;  // overlong
    if (lead == 0xf4) high = 0x8f;  // above U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t k = 1;
  for (; k < length && i + k < bytes.size(); ++k) {
    const unsigned char b = byte(k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xbf)) break;
  }
  return {k, k == length};
}

std::size_t invalid_utf8_offset(std::string_view bytes) noexcept {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
  for (std::size_t i = 0; i < bytes.size();) {
    // Eight ASCII bytes at a time: a state file is all ASCII but for raw text written by hand
    // (our writer escapes everything else), and this check runs over every byte of it.
    std::uint64_t word;
    if (bytes.size() - i >= sizeof word) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & HIGH_BITS) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence sequence = utf8_sequence_at(bytes, i);
    if (!sequence.valid) return i;
    i += sequence.length;
  }
  return std::string_view::npos;
}

std::string utf8_prefix(std::string_view bytes, std::size_t max_code_points) {
  std::string out;
  for (std::size_t n = 0; n < max_code_points && !bytes.empty(); ++n) {
    const Utf8Sequence sequence = utf8_sequence_at(bytes, 0);
    if (sequence.valid) {
      out.append(bytes.substr(0, sequence.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(sequence.length);
  }
  return out;
}

}  // namespace base
