// What the server answers to one request, decided without any HTTP library: the caller hands
// in the method, the raw request target and two headers, and writes the Answer to the socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace file_server {

using base::UniqueFd;

struct Request {
  std::string_view method;
  std::string_view target;  // as sent on the request line: path, then "?" and the query
  std::optional<std::string_view> if_modified_since;
  bool has_if_none_match = false;
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  std::string body;     // used when `file` is not open
  UniqueFd file;        // an open regular file whose first `file_size` bytes are the body
  std::uint64_t file_size = 0;
};

// Serves the files below one root to requests that carry the access query. Touches nothing
// but the file system below `root_dir` and its own arguments, so any number of connection
// threads may share one handler.
class RequestHandler {
 public:
  RequestHandler(std::string root_dir, std::string auth_query);

  // Never throws for anything a client sends; only allocation failure escapes.
  Answer handle(const Request& request) const;

 private:
  Answer answer_directory(const std::string& fs_path, const std::string& rel_path,
                          const Request& request) const;
  Answer answer_file(const std::string& fs_path, const Request& request) const;

  std::string root_dir_;
  std::string auth_query_;
};

// True when one "&"-separated part of `raw_query` equals `auth_query` byte for byte. The
// comparison takes the same time wherever the first difference lies.
bool query_has_access(std::string_view raw_query, std::string_view auth_query);

// Percent-decodes `url_path` to bytes and normalises it: ".." climbs one segment but never
// above the top, and empty, "." and ".." segments are dropped. Returns the remaining segments
// joined with "/" ("" for the top), or nullopt when the decoded path holds a NUL byte (no file
// name can, and passing it on would cut the path short).
std::optional<std::string> normalize_url_path(std::string_view url_path);

// Content-Type for a file name, by its extension without regard to case;
// "application/octet-stream" for an extension the table does not know.
std::string_view content_type_for(std::string_view file_name);

// HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the process locale.
std::string http_date(std::time_t t);

// Reads an HTTP date in the preferred form, with or without the day name, with the zone
// "GMT", "UTC", "+0000" or none; nullopt for anything else.
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace file_server
