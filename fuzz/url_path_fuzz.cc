// Whatever bytes a file name holds, its encoded form must decode back to the same bytes, or a
// stream URL would fetch another file (or none).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "file_server/url_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string encoded = file_server::url_path_encode(bytes);
  for (const char c : encoded) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u > 0x7E || c == '?' || c == '#') std::abort();  // never leaves the path
  }
  if (file_server::percent_decode(encoded) != bytes) std::abort();
  return 0;
}
