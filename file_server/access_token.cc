/*
 * Draws random bytes from the kernel and spells them as text, and checks the form of a token given
 * from elsewhere. The check looks at length and characters alone, so it accepts well-formed text
 * that generate_token never made.
 */
#include "file_server/access_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace file_server {
namespace {

constexpr std::size_t TOKEN_BYTES = 32;
constexpr char BASE64URL[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url(const unsigned char* data, std::size_t size) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < size; ++i) {
    bits = (bits << 8) | data[i];
    count += 8;
    // Bytes come in eights and leave in sixes: count goes 8, 10, 12 before this loop and 2, 4, 0
    // after it, so three bytes give four characters.
    while (count >= 6) {
      count -= 6;
      out += BASE64URL[(bits >> count) & 0x3F];
    }
  }
  // 32 bytes end with 4 bits over; shifted left by 2, they make the 43rd character.
  if (count > 0) out += BASE64URL[(bits << (6 - count)) & 0x3F];
  return out;
}

}  // namespace

std::string generate_token() {
  unsigned char bytes[TOKEN_BYTES];
  std::size_t have = 0;
  // getrandom may be interrupted or return fewer bytes than asked for, so the rest is requested
  // until the buffer is full.
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    have += static_cast<std::size_t>(n);
  }
  return base64url(bytes, sizeof bytes);
}

bool is_valid_token(std::string_view token) noexcept {
  if (token.size() < 32 || token.size() > 512) return false;
  for (const char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == '~';
    if (!ok) return false;
  }
  return true;
}

}  // namespace file_server
