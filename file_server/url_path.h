// URL path encoding, shared by the stream URLs the scan writes and the paths the server maps,
// so that whatever one side encodes the other decodes to the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace file_server {

// Keeps the bytes A-Z, a-z, 0-9, "_", ".", "-", "~" and "/"; writes every other byte as "%XX"
// with upper-case hex digits. Works on bytes: text is taken as already UTF-8, and bytes that
// are not valid UTF-8 are encoded like any other.
std::string url_path_encode(std::string_view bytes);

// The same encoding for writers that may not allocate: the length it comes to, and the bytes
// written to `out` (room for that length), returning the end of what was written.
std::size_t url_path_encoded_size(std::string_view bytes) noexcept;
char* url_path_encode_to(std::string_view bytes, char* out) noexcept;

// Turns each "%XX" (hex digits of either case) into its byte. A "%" not followed by two hex
// digits stays as it is. The result is raw bytes: no UTF-8 check, no normalisation.
// decode(encode(b)) == b for every byte string b.
std::string percent_decode(std::string_view text);

// The one form of a file's URL: base_url + "/" + url_path_encode(rel_path), then "?" +
// auth_query unless that is empty. `rel_path` is the file's real path below the root, so a
// backslash in a name goes out as "%5C" and the server returns that very file, not one in a
// folder of that name.
std::string file_url(std::string_view base_url, std::string_view rel_path,
                     std::string_view auth_query);

}  // namespace file_server
