/*
 * Turns raw path bytes into percent-encoded URL text and back, and joins a base address, an
 * encoded path and an optional query into a file's URL. Encoding makes two passes, one to learn
 * the exact length and one to write, and both ask is_kept() so that the count and the output
 * agree. No state is kept between calls.
 */
#include "file_server/url_path.h"

namespace file_server {
namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

bool is_kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~' || c == '/';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t url_path_encoded_size(std::string_view bytes) noexcept {
  std::size_t size = bytes.size();
  for (const char ch : bytes)
    if (!is_kept(static_cast<unsigned char>(ch))) size += 2;
  return size;
}

char* url_path_encode_to(std::string_view bytes, char* out) noexcept {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_kept(c)) {
      *out++ = ch;
    } else {
      *out++ = '%';
      *out++ = HEX_DIGITS[c >> 4];
      *out++ = HEX_DIGITS[c & 0xF];
    }
  }
  return out;
}

std::string url_path_encode(std::string_view bytes) {
  std::string out(url_path_encoded_size(bytes), '\0');
  url_path_encode_to(bytes, out.data());
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: for "%4" i + 2 is 2, equal to the size, so the "%" is
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string file_url(std::string_view base_url, std::string_view rel_path,
                     std::string_view auth_query) {
  std::string url;
  // Room for escapes is a guess of a quarter of the path; a path that needs more only makes the
  // string grow.
  url.reserve(base_url.size() + rel_path.size() + rel_path.size() / 4 + auth_query.size() + 2);
  url += base_url;
  url += '/';
  url += url_path_encode(rel_path);
  if (!auth_query.empty()) {
    url += '?';
    url += auth_query;
  }
  return url;
}

}  // namespace file_server
