// The library folder as both the server and the scan see it: one absolute form, so the files
// served and the files scanned are the same ones.
#pragma once

#include <string>
#include <string_view>

namespace file_server {

// `folder_path` made absolute against the current directory, with ".", ".." and repeated or
// trailing "/" collapsed textually (links are not resolved); an empty path is the current
// directory. Throws std::system_error when the current directory cannot be read.
std::string absolute_folder_path(std::string_view folder_path);

}  // namespace file_server
