#include "file_server/request_handler.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/ascii.h"
#include "file_server/url_path.h"

namespace file_server {
namespace {

using base::ascii_lower;

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// Audio a player fetches, the cover art beside it, and the few page types a library may hold.
constexpr ContentType CONTENT_TYPES[] = {
    {"aac", "audio/aac"},         {"aif", "audio/aiff"},        {"aiff", "audio/aiff"},
    {"ape", "audio/x-ape"},       {"flac", "audio/flac"},       {"gif", "image/gif"},
    {"htm", "text/html"},         {"html", "text/html"},        {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},        {"json", "application/json"}, {"m4a", "audio/mp4"},
    {"m4b", "audio/mp4"},         {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},
    {"oga", "audio/ogg"},         {"ogg", "audio/ogg"},         {"opus", "audio/ogg"},
    {"png", "image/png"},         {"txt", "text/plain"},        {"wav", "audio/wav"},
    {"webp", "image/webp"},       {"wma", "audio/x-ms-wma"},    {"wv", "audio/x-wavpack"},
};
constexpr std::string_view OCTET_STREAM = "application/octet-stream";
constexpr std::string_view HTML_UTF8 = "text/html; charset=utf-8";

constexpr std::array<std::string_view, 7> DAY_NAMES = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> MONTH_NAMES = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

// Error bodies name the status only: a refused client learns nothing about the library.
Answer send_error(int status) {
  Answer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = std::to_string(status) + " " + std::string(reason_phrase(status)) + "\n";
  return a;
}

// O_NONBLOCK: opening a fifo must not wait for a writer; anything but a regular file is turned
// away once open.
UniqueFd open_nonblocking(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// The process or the machine is out of descriptors or memory: the file may well exist, and
// the client may try again later.
bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// File systems whose files are the kernel's views, not data: a size that is a page whatever
// they hold (sysfs says 4096 for 23 readable bytes), reads with side effects, or contents that
// change on every read. FUSE, tmpfs, NFS and CIFS hold data and are served.
bool on_pseudo_file_system(int fd) {
  constexpr std::uint32_t CONFIGFS_MAGIC = 0x62656570;  // not in every linux/magic.h
  static constexpr std::uint32_t PSEUDO[] = {
      PROC_SUPER_MAGIC,  SYSFS_MAGIC,        DEBUGFS_MAGIC,   TRACEFS_MAGIC,
      SECURITYFS_MAGIC,  CONFIGFS_MAGIC,     CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
      PSTOREFS_MAGIC,    BPF_FS_MAGIC,       EFIVARFS_MAGIC,
  };
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return true;  // what cannot be told is not served
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  return std::find(std::begin(PSEUDO), std::end(PSEUDO), type) != std::end(PSEUDO);
}

int parse_number(std::string_view s) {
  if (s.empty() || s.size() > 4) return -1;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Digits only, at least one; a value beyond 64 bits saturates (it lies past any file's end).
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
  }
  return n;
}

constexpr std::array<std::string_view, 7> FULL_DAY_NAMES = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

enum class DayName { Short, ShortOrFull };

bool is_day_name(std::string_view word, DayName form) {
  return std::find(DAY_NAMES.begin(), DAY_NAMES.end(), word) != DAY_NAMES.end() ||
         (form == DayName::ShortOrFull &&
          std::find(FULL_DAY_NAMES.begin(), FULL_DAY_NAMES.end(), word) != FULL_DAY_NAMES.end());
}

// The time of a date given as its words: day of the month, month name, year (four digits, or
// two as in RFC 850: 70 to 99 are 19xx, the rest 20xx), "hh:mm:ss". Nothing before 1970.
std::optional<std::time_t> to_time(std::string_view day, std::string_view month_name,
                                   std::string_view year_text, std::string_view clock) {
  const auto month = std::find(MONTH_NAMES.begin(), MONTH_NAMES.end(), month_name);
  if (month == MONTH_NAMES.end() || clock.size() != 8 || clock[2] != ':' || clock[5] != ':' ||
      (year_text.size() != 2 && year_text.size() != 4))
    return std::nullopt;
  std::tm tm{};
  tm.tm_mday = parse_number(day);
  tm.tm_mon = static_cast<int>(month - MONTH_NAMES.begin());
  int year = parse_number(year_text);
  if (year_text.size() == 2 && year >= 0) year += year < 70 ? 2000 : 1900;
  tm.tm_hour = parse_number(clock.substr(0, 2));
  tm.tm_min = parse_number(clock.substr(3, 2));
  tm.tm_sec = parse_number(clock.substr(6, 2));
  if (day.size() > 2 || tm.tm_mday < 1 || tm.tm_mday > 31 || year < 1970 || tm.tm_hour < 0 ||
      tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60)
    return std::nullopt;
  tm.tm_year = year - 1900;
  return ::timegm(&tm);
}

}  // namespace

bool query_has_access(std::string_view raw_query, std::string_view auth_query) {
  bool found = false;
  std::size_t start = 0;
  while (start <= raw_query.size()) {
    std::size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    const std::string_view part = raw_query.substr(start, end - start);
    if (part.size() == auth_query.size()) {
      unsigned char diff = 0;
      for (std::size_t i = 0; i < part.size(); ++i)
        diff |= static_cast<unsigned char>(part[i] ^ auth_query[i]);
      found |= diff == 0;
    }
    start = end + 1;
  }
  return found && !auth_query.empty();
}

std::optional<std::string> normalize_url_path(std::string_view url_path) {
  const std::string decoded = percent_decode(url_path);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string_view> kept;
  const std::string_view all = decoded;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find('/', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view segment = all.substr(start, end - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string_view segment : kept) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

std::string_view content_type_for(std::string_view file_name) {
  const std::size_t slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return OCTET_STREAM;
  const std::string extension = ascii_lower(file_name.substr(dot + 1));
  for (const ContentType& ct : CONTENT_TYPES)
    if (ct.extension == extension) return ct.type;
  return OCTET_STREAM;
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                DAY_NAMES[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                MONTH_NAMES[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  if (words.empty()) return std::nullopt;
  // asctime: "Sun Nov  6 08:49:37 1994", a day name without a comma and no zone.
  if (is_day_name(words[0], DayName::Short)) {
    if (words.size() != 5) return std::nullopt;
    return to_time(words[2], words[1], words[4], words[3]);
  }
  // The preferred form and RFC 850 begin with a day name and a comma: short in the first,
  // in full in the second; the preferred form may also come without it.
  if (words[0].back() == ',') {
    if (!is_day_name(words[0].substr(0, words[0].size() - 1), DayName::ShortOrFull))
      return std::nullopt;
    words.erase(words.begin());
  }
  if (!words.empty() && words[0].find('-') != std::string_view::npos) {
    // RFC 850: "06-Nov-94 08:49:37 GMT"; the date's three parts become three words.
    const std::string_view date = words[0];
    const std::size_t dash1 = date.find('-'), dash2 = date.find('-', dash1 + 1);
    if (dash2 == std::string_view::npos) return std::nullopt;
    words[0] = date.substr(dash2 + 1);
    words.insert(words.begin(), date.substr(dash1 + 1, dash2 - dash1 - 1));
    words.insert(words.begin(), date.substr(0, dash1));
  }
  if (words.size() == 5) {
    const std::string_view zone = words[4];
    if (zone != "GMT" && zone != "UTC" && zone != "+0000" && zone != "-0000") return std::nullopt;
  } else if (words.size() != 4) {
    return std::nullopt;
  }
  return to_time(words[0], words[1], words[2], words[3]);
}

RangeSelection select_range(std::string_view header, std::uint64_t size) noexcept {
  constexpr std::string_view UNIT = "bytes=";
  using Kind = RangeSelection::Kind;
  if (header.size() < UNIT.size()) return {};
  for (std::size_t i = 0; i < UNIT.size(); ++i)
    if (ascii_lower(header[i]) != UNIT[i]) return {};
  std::string_view range_set = trim_blanks(header.substr(UNIT.size()));
  // Several ranges are answered with the whole file, as HTTP allows.
  if (range_set.find(',') != std::string_view::npos) return {};
  const std::size_t dash = range_set.find('-');
  if (dash == std::string_view::npos) return {};
  const std::optional<std::uint64_t> a = parse_decimal(range_set.substr(0, dash));
  const std::optional<std::uint64_t> b = parse_decimal(range_set.substr(dash + 1));
  if (dash == 0) {  // "-n": the last n bytes
    if (!b) return {};
    if (*b == 0 || size == 0) return {Kind::Unsatisfiable};
    const std::uint64_t length = std::min(*b, size);
    return {Kind::Part, size - length, length};
  }
  if (!a || (dash + 1 < range_set.size() && !b)) return {};
  if (b && *b < *a) return {};
  if (*a >= size) return {Kind::Unsatisfiable};
  const std::uint64_t last = b ? std::min(*b, size - 1) : size - 1;
  return {Kind::Part, *a, last - *a + 1};
}

RequestHandler::RequestHandler(std::string root_dir, std::string auth_query,
                               ByteRanges byte_ranges)
    : root_dir_(std::move(root_dir)),
      auth_query_(std::move(auth_query)),
      byte_ranges_(byte_ranges),
      folders_(std::make_shared<FolderCopies>(auth_query_)) {}

std::optional<Answer> RequestHandler::check(const Request& request, Target& out) const {
  if (request.method != "GET" && request.method != "HEAD") return send_error(501);

  std::string_view target = request.target;
  target = target.substr(0, target.find('#'));
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  out.query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  // Nothing below looks at the library before this check.
  if (!query_has_access(out.query, auth_query_)) return send_error(403);

  std::optional<std::string> rel_path = normalize_url_path(path);
  if (!rel_path) return send_error(404);
  out.fs_path = rel_path->empty() ? root_dir_ : root_dir_ + "/" + *rel_path;
  out.rel_path = std::move(*rel_path);
  out.trailing_slash = !path.empty() && path.back() == '/';
  return std::nullopt;
}

std::optional<Answer> RequestHandler::handle_cached(const Request& request,
                                                    const LocalDisks& disks) const {
  Target t;
  if (std::optional<Answer> refused = check(request, t)) return refused;
  if (t.trailing_slash) return std::nullopt;  // a folder: its listing reads the library
  // The path as the kernel has it cached, every step of it, or no answer here. Opened for
  // its path only: no file system is asked to open anything yet.
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  const UniqueFd path_fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, t.fs_path.c_str(),
                                                    &how, sizeof how)));
  if (!path_fd) return std::nullopt;
  // What the kernel holds of the file, without asking its file system again.
  struct statx sx;
  constexpr unsigned NEEDED =
      STATX_TYPE | STATX_INO | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME;
  if (::statx(path_fd.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, NEEDED, &sx) != 0 ||
      (sx.stx_mask & NEEDED) != NEEDED || !S_ISREG(sx.stx_mode))
    return std::nullopt;
  LocalDisks::AccessTimes times;
  if (!disks.find(makedev(sx.stx_dev_major, sx.stx_dev_minor), times)) return std::nullopt;
  if (times == LocalDisks::AccessTimes::WhenStale) {
    // Reading would write a new access time (which may wait for the journal) when the last
    // one is not newer than the last change, or is close to a day old.
    const auto before = [](const statx_timestamp& a, const statx_timestamp& b) {
      return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
    };
    constexpr std::int64_t DAY = 24 * 60 * 60, MARGIN = 60 * 60;
    if (!before(sx.stx_mtime, sx.stx_atime) || !before(sx.stx_ctime, sx.stx_atime) ||
        std::time(nullptr) - sx.stx_atime.tv_sec >= DAY - MARGIN)
      return std::nullopt;
  }
  // Opened through the descriptor of the path, so that it is this file, on that disk: a
  // regular file, which opens without waiting for anyone.
  const std::string by_fd = "/proc/self/fd/" + std::to_string(path_fd.get());
  UniqueFd fd(::open(by_fd.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  st.st_mode = sx.stx_mode;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_mtim = {static_cast<std::time_t>(sx.stx_mtime.tv_sec), sx.stx_mtime.tv_nsec};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = static_cast<ino_t>(sx.stx_ino);
  return answer_open_file(std::move(fd), st, t.fs_path, request, Opened::OnACheckedDisk);
}

Answer RequestHandler::handle(const Request& request) const {
  Target t;
  if (std::optional<Answer> refused = check(request, t)) return std::move(*refused);
  const std::string& fs_path = t.fs_path;
  const std::string& rel_path = t.rel_path;
  const std::string_view query = t.query;
  const bool trailing_slash = t.trailing_slash;

  // Most requests are for files: open first, and stat by name only when that fails (a folder
  // that may be searched but not read) or the path asks for a folder.
  UniqueFd fd;
  struct stat st;
  bool is_dir;
  if (!trailing_slash && (fd = open_nonblocking(fs_path))) {
    if (::fstat(fd.get(), &st) != 0) return send_error(404);
    is_dir = S_ISDIR(st.st_mode);
  } else if (!trailing_slash && out_of_resources(errno)) {
    return send_error(503);
  } else {
    is_dir = ::stat(fs_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  if (is_dir) {
    if (!trailing_slash) {
      // Built from the normalised path rather than echoed: a target such as "//host" or
      // "/\host" would otherwise redirect the client to another site.
      Answer a = send_error(301);
      std::string path = "/";
      path += rel_path;
      std::string location = url_path_encode(path);
      if (!rel_path.empty()) location += '/';
      if (!query.empty()) {
        location += '?';
        location.append(query);
      }
      a.headers.emplace_back("Location", std::move(location));
      return a;
    }
    return answer_directory(fs_path, rel_path, request);
  }
  if (trailing_slash || !fd) return send_error(404);
  return answer_open_file(std::move(fd), st, fs_path, request);
}

Answer RequestHandler::answer_directory(const std::string& fs_path, const std::string& rel_path,
                                        const Request& request) const {
  for (const char* index : {"/index.html", "/index.htm"}) {
    const std::string index_path = fs_path + index;
    if (is_regular_file(index_path)) return answer_file(index_path, request);
  }
  std::shared_ptr<const FolderCopy> folder = folders_->get(fs_path);
  if (!folder) return send_error(out_of_resources(errno) ? 503 : 404);
  Answer a;
  a.headers.emplace_back("Content-Type", HTML_UTF8);
  a.listing = std::make_unique<ListingBody>(std::move(folder), rel_path);
  return a;
}

Answer RequestHandler::answer_file(const std::string& fs_path, const Request& request) const {
  UniqueFd fd = open_nonblocking(fs_path);
  if (!fd && out_of_resources(errno)) return send_error(503);
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) return send_error(404);
  return answer_open_file(std::move(fd), st, fs_path, request);
}

// `st` is the status of `fd`: its type, length and modification time at least.
Answer RequestHandler::answer_open_file(UniqueFd fd, const struct stat& st,
                                        const std::string& fs_path, const Request& request,
                                        Opened opened) const {
  if (opened == Opened::NonBlocking) {
    if (!S_ISREG(st.st_mode) || on_pseudo_file_system(fd.get())) return send_error(404);
    // Back to blocking for the transfer; of the flags F_SETFL changes, only O_NONBLOCK was set.
    if (::fcntl(fd.get(), F_SETFL, 0) != 0) return send_error(404);
  }

  if (request.if_modified_since && !request.has_if_none_match) {
    const std::optional<std::time_t> since = parse_http_date(*request.if_modified_since);
    if (since && st.st_mtim.tv_sec <= *since) {
      Answer a;
      a.status = 304;
      return a;
    }
  }
  Answer a;
  a.headers.emplace_back("Content-Type", content_type_for(fs_path));
  a.headers.emplace_back("Last-Modified", http_date(st.st_mtim.tv_sec));
  a.file = std::move(fd);
  a.file_size = static_cast<std::uint64_t>(st.st_size);
  a.file_length = a.file_size;
  a.file_modified = st.st_mtim;
  if (opened == Opened::OnACheckedDisk) a.file_inode = InodeId{st.st_dev, st.st_ino};
  if (byte_ranges_ == ByteRanges::Off) return a;
  a.headers.emplace_back("Accept-Ranges", "bytes");
  return answer_range(std::move(a), request, st.st_mtim.tv_sec);
}

// `whole` is the 200 answer with the whole file. A HEAD shows what a GET without Range gets,
// and a Range under an If-Range that is not the file's own Last-Modified date (an entity tag,
// or another date) is for a different version of the file than this one. Nor is a date that
// is not at least a second before the answer's Date a sure sign of this version: the file may
// have changed again within the same second, and the client would join parts of two versions.
Answer RequestHandler::answer_range(Answer whole, const Request& request,
                                    std::time_t modified) const {
  if (request.method != "GET" || !request.range) return whole;
  if (request.if_range &&
      (parse_http_date(*request.if_range) != modified || modified >= std::time(nullptr)))
    return whole;
  const std::uint64_t size = whole.file_size;
  const RangeSelection range = select_range(*request.range, size);
  switch (range.kind) {
    case RangeSelection::Kind::WholeFile:
      return whole;
    case RangeSelection::Kind::Unsatisfiable: {
      Answer a = send_error(416);
      a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return a;
    }
    case RangeSelection::Kind::Part:
      break;
  }
  whole.status = 206;
  whole.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                  std::to_string(range.first + range.length - 1) +
                                                  "/" + std::to_string(size));
  whole.file_offset = range.first;
  whole.file_size = range.length;
  return whole;
}

}  // namespace file_server
