/*
 * Turns a folder path into one absolute spelling by text alone: the current directory goes before
 * a relative path, then a stack of parts drops "." and undoes "..".
 */
#include "file_server/folder_path.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

namespace file_server {

std::string absolute_folder_path(std::string_view folder_path) {
  std::string joined;
  if (folder_path.empty() || folder_path.front() != '/') {
    std::array<char, PATH_MAX> buf{};
    if (::getcwd(buf.data(), buf.size()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "getcwd");
    }
    joined = buf.data();
    joined += '/';
  }
  joined += folder_path;

  // These parts are views into joined, which must stay unchanged until out is built.
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to undo, so "/.." gives "/".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

}  // namespace file_server
