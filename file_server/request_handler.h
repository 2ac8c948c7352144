// What the server answers to one request, decided without any HTTP library: the caller hands
// in the method, the raw request target and two headers, and writes the Answer to the socket.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "file_server/change_watch.h"
#include "file_server/folder_listing.h"
#include "file_server/local_disks.h"

namespace file_server {

using base::UniqueFd;

struct Request {
  std::string_view method;
  std::string_view target;  // as sent on the request line: path, then "?" and the query
  std::optional<std::string_view> if_modified_since;
  bool has_if_none_match = false;
  std::optional<std::string_view> range = std::nullopt;  // looked at only when byte ranges
  std::optional<std::string_view> if_range = std::nullopt;  // are served
};

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  std::string body;     // used when neither `file` nor `listing` is set
  std::unique_ptr<ListingBody> listing;  // a folder's listing page, made as it is sent
  UniqueFd file;        // an open regular file; its `file_size` bytes from `file_offset` are
  std::uint64_t file_offset = 0;  // the body (the whole file unless the answer is a 206)
  std::uint64_t file_size = 0;
  // The file's length and modification time when it was opened: a body checks against them
  // that it still sends the file the answer began with.
  std::uint64_t file_length = 0;
  timespec file_modified{};
  // Its device and inode where a local disk LocalDisks knows holds it: a watch of the file
  // may then be found by them.
  std::optional<InodeId> file_inode;
};

// Whether a Range header is answered with part of the file. Off, it is ignored and no answer
// says "Accept-Ranges".
enum class ByteRanges { Off, On };

// Serves the files below one root to requests that carry the access query. Touches nothing
// but the file system below `root_dir` and its own arguments, so any number of connection
// threads may share one handler; copies of it share the copies of folders being listed.
class RequestHandler {
 public:
  RequestHandler(std::string root_dir, std::string auth_query,
                 ByteRanges byte_ranges = ByteRanges::Off);

  // Never throws for anything a client sends; only allocation failure escapes.
  Answer handle(const Request& request) const;

  // The same answer as handle(), made without a call that can wait for storage: where the
  // request needs no look at the library, or asks for a file whose path the kernel has in its
  // caches and which lies on a disk `disks` knows, with nothing to write on reading it.
  // nullopt where that cannot be sure; handle() then answers, on a thread that may wait.
  std::optional<Answer> handle_cached(const Request& request, const LocalDisks& disks) const;

 private:
  // What handle() looks at in the library, once the request has passed every check that
  // needs none of it; or the answer those checks gave.
  struct Target {
    std::string fs_path;
    std::string rel_path;
    std::string_view query;
    bool trailing_slash = false;
  };
  std::optional<Answer> check(const Request& request, Target& target) const;

  Answer answer_directory(const std::string& fs_path, const std::string& rel_path,
                          const Request& request) const;
  Answer answer_file(const std::string& fs_path, const Request& request) const;
  enum class Opened {
    NonBlocking,     // by open_nonblocking(), anything at all
    OnACheckedDisk,  // a regular file on a disk LocalDisks knows, blocking
  };
  Answer answer_open_file(UniqueFd fd, const struct stat& st, const std::string& fs_path,
                          const Request& request, Opened opened = Opened::NonBlocking) const;

  Answer answer_range(Answer whole, const Request& request, std::time_t modified) const;

  std::string root_dir_;
  std::string auth_query_;
  ByteRanges byte_ranges_;
  std::shared_ptr<FolderCopies> folders_;
};

// The part of a file of `size` bytes that one Range header value selects.
struct RangeSelection {
  enum class Kind {
    WholeFile,      // no range that can be honoured: several, b < a, or not parsable (200)
    Part,           // the `length` bytes from `first` (206)
    Unsatisfiable,  // first byte at or past the end, "-0", or any range of an empty file (416)
  };
  Kind kind = Kind::WholeFile;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  bool operator==(const RangeSelection&) const = default;
};

// Reads "bytes=a-b", "bytes=a-" or "bytes=-n" (the unit in any case, blanks around the range
// allowed). A last byte past the end is clamped to it; "-n" with n beyond the size is the whole
// file as a part. Numbers too large for 64 bits count as past any end. Never throws.
RangeSelection select_range(std::string_view range_header, std::uint64_t size) noexcept;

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

// Reads an HTTP date in any of its three forms: the preferred one ("Sun, 06 Nov 1994 08:49:37
// GMT", also without the day name and with the zone "UTC", "+0000" or none), RFC 850
// ("Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year below 70 is 20xx) and asctime ("Sun Nov
// 6 08:49:37 1994"). Dates before 1970 and anything else give nullopt.
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace file_server
