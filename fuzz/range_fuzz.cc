// Whatever a Range header says, the part chosen lies inside the file and is never empty, and
// the part written back as a header selects itself again: a wrong offset would send bytes of
// the wrong place, or beyond the file, under a 206.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "file_server/request_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks a file size: small ones, where the edges are, and huge ones.
  const std::uint64_t sizes[] = {0, 1, 2, 99, 100, 1000, UINT64_MAX / 2, UINT64_MAX};
  const std::uint64_t file_size = sizes[data[0] % std::size(sizes)];
  const std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);
  using Kind = file_server::RangeSelection::Kind;
  const file_server::RangeSelection r = file_server::select_range(header, file_size);
  switch (r.kind) {
    case Kind::Part: {
      if (r.length == 0 || r.first >= file_size || r.length > file_size - r.first) std::abort();
      const std::string again = "bytes=" + std::to_string(r.first) + "-" +
                                std::to_string(r.first + r.length - 1);
      if (!(file_server::select_range(again, file_size) == r)) std::abort();
      break;
    }
    case Kind::Unsatisfiable:
    case Kind::WholeFile:
      if (r.first != 0 || r.length != 0) std::abort();
      break;
  }
  if (header.find(',') != std::string_view::npos && r.kind != Kind::WholeFile) std::abort();
  return 0;
}
