#include "agent/serve/mount_table.h"

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "agent/file_io.h"

namespace agent {
namespace {

// The kernel writes a blank, tab, newline and backslash in a path as \ and three octal digits.
std::string unescaped(std::string_view field) {
  // "My\040Music" yields 0*64 + 4*8 + 0 = 32, a blank. The first digit stops at 3 so that the
  // value fits one byte (\377 is 255); a backslash without three such digits is copied as it
  // stands.
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The views point into `line`, so its text must outlive them. Runs of blanks give no empty fields,
// which keeps the positions fixed.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = line.find(' ', start);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    if (stop > start) fields.push_back(line.substr(start, stop - start));
    start = stop + 1;
  }
  return fields;
}

// The first line of `text`, taken off it.
std::string_view take_line(std::string_view& text) {
  const std::size_t newline = text.find('\n');
  const std::string_view line = text.substr(0, newline);
  text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  return line;
}

// `mount_point` is `path` or one of the folders it lies in.
bool holds(std::string_view mount_point, std::string_view path) {
  // The root needs its own case: for "/srv" the character after "/" is 's', so the boundary test
  // below would refuse it.
  if (mount_point == "/") return true;
  return path.starts_with(mount_point) &&
         (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

std::string& mount_table_path() {
  static std::string path = "/proc/self/mountinfo";
  return path;
}

// `path` with its links resolved; nullopt when it cannot be.
std::optional<std::string> resolved(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The process's own mount table; nullopt when it cannot be read.
std::optional<std::string> read_mount_table() {
  try {
    return read_file_if_exists(mount_table_path());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void set_mount_table_for_tests(std::string path) { mount_table_path() = std::move(path); }

std::optional<std::string> mount_type_of(std::string_view path, std::string_view mountinfo) {
  std::optional<std::string> type;
  std::size_t best = 0;
  while (!mountinfo.empty()) {
    const std::string_view line = take_line(mountinfo);
    // id parent major:minor root mount-point options [optional fields...] - type source options
    const std::vector<std::string_view> fields = fields_of(line);
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
    const std::string mount_point = unescaped(fields[4]);
    if (!holds(mount_point, path) || mount_point.size() < best) continue;
    best = mount_point.size();
    type = std::string(fields[dash + 1]);
  }
  return type;
}

std::string mounts_around(std::string_view path, std::string_view mountinfo) {
  std::string around;
  while (!mountinfo.empty()) {
    const std::string_view line = take_line(mountinfo);
    const std::vector<std::string_view> fields = fields_of(line);
    // A line it cannot read may be about anything: it is kept.
    const bool kept = fields.size() < 5 || [&] {
      const std::string mount_point = unescaped(fields[4]);
      return holds(mount_point, path) || holds(path, mount_point);
    }();
    if (!kept) continue;
    around += line;
    around += '\n';
  }
  return around;
}

std::optional<std::string> mounts_around_root(const std::string& root) {
  const std::optional<std::string> table = read_mount_table();
  if (!table) return std::nullopt;
  return mounts_around(resolved(root).value_or(root), *table);
}

bool is_remote_type(std::string_view type) {
  for (const std::string_view remote : {"nfs", "nfs4", "cifs", "smb3", "9p", "fuse", "ceph",
                                        "glusterfs"}) {
    if (type == remote) return true;
  }
  // The dot matters: "fuseblk" and "fusectl" are not matched.
  return type.starts_with("fuse.");
}

std::optional<std::string> remote_type_of(const std::string& root) {
  const std::optional<std::string> real = resolved(root);
  if (!real) return std::nullopt;
  const std::optional<std::string> table = read_mount_table();
  if (!table) return std::nullopt;
  std::optional<std::string> type = mount_type_of(*real, *table);
  if (!type || !is_remote_type(*type)) return std::nullopt;
  return type;
}

}  // namespace agent
